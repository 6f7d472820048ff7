// IKXLogConfig: the catalogue of categories and events, as clients see it.
#include "frame/server_object.h"

namespace kxls {

HRESULT CKXEInterface::AddCategory(BSTR, LONG, LONG*) { return E_NOTIMPL; }
HRESULT CKXEInterface::AddEvent(LONG, BSTR, LONG, LONG*) { return E_NOTIMPL; }
HRESULT CKXEInterface::EnumCategories(LONG**, BSTR**, LONG**, LONG*) { return E_NOTIMPL; }
HRESULT CKXEInterface::CatID2Name(LONG, BSTR*, LONG*) { return E_NOTIMPL; }
HRESULT CKXEInterface::EnumEvents(LONG, LONG**, BSTR**, LONG**, LONG*) { return E_NOTIMPL; }
HRESULT CKXEInterface::Event2Name(LONG, LONG, BSTR*, LONG*) { return E_NOTIMPL; }

}  // namespace kxls
