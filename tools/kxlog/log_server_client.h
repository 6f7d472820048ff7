// The log server and the runtime's kernel as a client program reaches them:
// created through the registry, the server by its ProgID, and driven through
// its lifecycle as the runtime drives it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kestrix/logserver.h"
#include "kestrix/runtime.h"
#include "kx/com_ptr.h"

namespace kxlog {

// The server, created by its ProgID; null with *error when it cannot be.
kx::ComPtr<IKXService> CreateLogServer(std::string* error);

// The runtime's controller; creating it starts the runtime of the active
// project when nothing runs yet. Null with *error.
kx::ComPtr<IKXRunningObjects> CreateController(std::string* error);

// The kernel published by the controller; creating the controller starts the
// runtime of the active project when nothing runs yet. Null with *error.
kx::ComPtr<IKXKernel> OpenKernel(std::string* error);

// The runtime's text server, the same way. Null with *error.
kx::ComPtr<IKXTextServer2> OpenTextServer(std::string* error);

// A category or event given as its identifier or its name, as the running
// server's catalogue knows it; nullopt when it names none.
// None for an unknown name; *failed (when given) is set when the catalogue
// could not be read at all, which is no answer about the name.
std::optional<LONG> CategoryOf(IKXLogConfig* config, const std::string& text,
                               HRESULT* failed = nullptr);
std::optional<LONG> EventOf(IKXLogConfig* config, LONG category, const std::string& text,
                            HRESULT* failed = nullptr);

// A log server that is initialised and started for the life of the object,
// then stopped and ended.
class RunningLogServer {
 public:
  // Null with *error when the server cannot be created or does not come up.
  static std::unique_ptr<RunningLogServer> Start(std::string* error);
  ~RunningLogServer();
  RunningLogServer(const RunningLogServer&) = delete;
  RunningLogServer& operator=(const RunningLogServer&) = delete;

  template <typename T>
  HRESULT Query(const IID& iid, kx::ComPtr<T>* out) const {
    return service_.As(iid, out);
  }

 private:
  RunningLogServer() = default;

  kx::ComPtr<IKXService> service_;
  bool initialised_ = false;
  bool started_ = false;
};

// This process as a client of the kernel, under the account that runs the
// tool (or the user given), for as long as the object lives. Without a
// kernel the cookie is 0: the server then knows no user of this client.
class KernelClient {
 public:
  // How the server turns the cookie into the kernel's client identifier:
  // entries take a cookie with any of its top 8 bits set as it is; notes
  // always take its low 24 bits with bit 27 set.
  enum Use { kForEntries, kForNotes };
  explicit KernelClient(Use use, const std::string& user = "");
  ~KernelClient();
  KernelClient(const KernelClient&) = delete;
  KernelClient& operator=(const KernelClient&) = delete;

  ULONG cookie() const { return cookie_; }

 private:
  kx::ComPtr<IKXClientInfo> info_;
  ULONG id_ = 0;
  ULONG cookie_ = 0;
};

}  // namespace kxlog
