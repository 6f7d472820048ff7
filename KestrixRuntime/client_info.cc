/*
 * Keeps, under one mutex, a map from client identifier to that client's user and machine names;
 * registering an identifier again replaces its entry, and each lookup copies a field out only when
 * the identifier is present.
 */
#include "client_info.h"

namespace kxrt {

void ClientDirectory::Register(ULONG client, std::u16string user, std::u16string machine) {
  std::lock_guard<std::mutex> lock(mu_);
  clients_[client] = Entry{std::move(user), std::move(machine)};
}

bool ClientDirectory::Unregister(ULONG client) {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.erase(client) != 0;
}

// Leaves *user untouched when the client is unknown; Machine below follows the same rule.
bool ClientDirectory::User(ULONG client, std::u16string* user) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return false;
  *user = it->second.user;
  return true;
}

bool ClientDirectory::Machine(ULONG client, std::u16string* machine) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return false;
  *machine = it->second.machine;
  return true;
}

}  // namespace kxrt
