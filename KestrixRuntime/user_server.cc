/*
 * Keeps the user list in a map keyed by each name lower-cased as UTF-8, so look-ups ignore ASCII
 * case while each row keeps its own spelling. Create fills the map from the given rows. AddUser
 * and RemoveUser change the optional project database first and change the map only when that
 * succeeds. Each interface method that reads or changes the map holds mu_.
 */
#include "user_server.h"

#include "kx/utf.h"
#include "kx/bstr.h"

namespace kxrt {
namespace {

// For example, "Ann" and "ANN" both become the key "ann".
std::string UserKey(std::u16string_view user) { return kx::ToLowerAscii(kx::Utf16ToUtf8(user)); }


}  // namespace

UserServer* UserServer::Create(const std::vector<UserRow>& users,
                               std::shared_ptr<ProjectDatabase> db) {
  auto* server = new UserServer(std::move(db));
  // When rows collide case-insensitively, the later row replaces the earlier one.
  for (const UserRow& u : users) server->users_[UserKey(u.user)] = u;
  return server;
}

HRESULT UserServer::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IKXUserServer) return E_NOINTERFACE;
  *ppv = static_cast<IKXUserServer*>(this);
  AddRef();
  return S_OK;
}

HRESULT UserServer::UserExists(BSTR user, VARIANT_BOOL* exists) {
  if (!exists) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  *exists = users_.count(UserKey(kx::AsView(user))) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT UserServer::EnumUsers(BSTR** users, LONG* count) {
  if (!users || !count) return E_POINTER;
  *users = nullptr;
  *count = 0;
  std::lock_guard<std::mutex> lock(mu_);
  // An empty list returns S_OK with a null array and a count of 0, and allocates nothing.
  if (users_.empty()) return S_OK;
  auto* out = static_cast<BSTR*>(CoTaskMemAlloc(users_.size() * sizeof(BSTR)));
  if (!out) return E_OUTOFMEMORY;
  LONG n = 0;
  // Names come out in key order but with their stored spelling, not lower-cased.
  for (const auto& [key, row] : users_) out[n++] = kx::NewBstr(row.user);
  *users = out;
  *count = n;
  return S_OK;
}

HRESULT UserServer::AddUser(BSTR user, BSTR fullName) {
  UserRow row{std::u16string(kx::AsView(user)), std::u16string(kx::AsView(fullName))};
  if (row.user.empty()) return E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  // A database failure returns its HRESULT and leaves the map unchanged.
  if (db_) {
    kx::Status s = db_->PutUser(row);
    if (!s.ok()) return s.ToHResult();
  }
  // Adding an existing name in another case replaces that row, including its spelling.
  users_[UserKey(row.user)] = row;
  return S_OK;
}

HRESULT UserServer::RemoveUser(BSTR user) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(UserKey(kx::AsView(user)));
  if (it == users_.end()) return S_FALSE;
  if (db_) {
    // Deletes by the stored spelling, not by the caller's casing.
    kx::Status s = db_->DeleteUser(it->second.user);
    if (!s.ok()) return s.ToHResult();
  }
  users_.erase(it);
  return S_OK;
}

HRESULT UserServer::GetFullUserName(BSTR user, BSTR* fullName) {
  if (!fullName) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = users_.find(UserKey(kx::AsView(user)));
  *fullName = it == users_.end() ? nullptr : kx::NewBstr(it->second.fullName);
  return *fullName ? S_OK : S_FALSE;
}

}  // namespace kxrt
