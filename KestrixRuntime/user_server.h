// The user server: users and their full names. User names compare without
// regard to ASCII case. AddUser/RemoveUser also change the project database
// when the server has one.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kestrix/runtime.h"
#include "module_state.h"
#include "project_database.h"

namespace kxrt {

class UserServer final : public IKXUserServer, RefCounted {
 public:
  // A server with one reference; db may be null.
  static UserServer* Create(const std::vector<UserRow>& users,
                            std::shared_ptr<ProjectDatabase> db);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT UserExists(BSTR user, VARIANT_BOOL* exists) override;
  HRESULT EnumUsers(BSTR** users, LONG* count) override;
  HRESULT AddUser(BSTR user, BSTR fullName) override;
  HRESULT RemoveUser(BSTR user) override;
  // S_OK and the full name (possibly empty) of a known user; S_FALSE and
  // null otherwise.
  HRESULT GetFullUserName(BSTR user, BSTR* fullName) override;

 private:
  explicit UserServer(std::shared_ptr<ProjectDatabase> db) : db_(std::move(db)) {}
  ~UserServer() override = default;

  std::mutex mu_;
  std::map<std::string, UserRow> users_;  // by lower-cased UTF-8 name
  std::shared_ptr<ProjectDatabase> db_;
};

}  // namespace kxrt
