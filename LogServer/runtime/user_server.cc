/*
 * One mutex-guarded pointer holds the process-wide user server and owns one reference; a replace
 * swaps it under the lock, then releases the old one.
 */
#include "runtime/user_server.h"

#include <mutex>

namespace kxls {
namespace {

std::mutex g_userServerMu;
IKXUserServer* g_userServer = nullptr;  // guarded by g_userServerMu; owning

}  // namespace

void ReplaceUserServer(IKXUserServer* server) {
  IKXUserServer* old;
  {
    std::lock_guard<std::mutex> lock(g_userServerMu);
    old = g_userServer;
    g_userServer = server;
  }
  if (old) old->Release();
}

kx::ComPtr<IKXUserServer> UserServer() {
  std::lock_guard<std::mutex> lock(g_userServerMu);
  return kx::ComPtr<IKXUserServer>(g_userServer);
}

void SetUserServerForTesting(IKXUserServer* server) {
  // The replace takes this reference over, so the caller keeps its own.
  if (server) server->AddRef();
  ReplaceUserServer(server);
}

}  // namespace kxls
