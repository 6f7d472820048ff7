// Who a kernel client is: its user and its machine, by client identifier.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "kx/types.h"

namespace kxrt {

class ClientDirectory {
 public:
  void Register(ULONG client, std::u16string user, std::u16string machine);
  // False when the client was not known.
  bool Unregister(ULONG client);
  bool User(ULONG client, std::u16string* user) const;
  bool Machine(ULONG client, std::u16string* machine) const;

 private:
  struct Entry {
    std::u16string user;
    std::u16string machine;
  };
  mutable std::mutex mu_;
  std::map<ULONG, Entry> clients_;
};

}  // namespace kxrt
