#include "catalogue/catalogue.h"

#include "frame/server_object.h"

namespace kxls {

void LoadCatalogue(CKXEInterface& /*server*/) {
  // The catalogue arrives with the store layer, which reads the project
  // database's TlogCategories and TlogEvents.
}

}  // namespace kxls
