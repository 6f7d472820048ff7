#include "log_server_client.h"

#include "commands.h"

namespace kxlog {

kx::ComPtr<IKXService> CreateLogServer(std::string* error) {
  kx::ComPtr<IKXService> service;
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kLogServerProgId, &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKXService,
                          service.PutVoid());
  }
  if (FAILED(hr)) {
    *error = "cannot create the log server (" + HexResult(hr) + "); run 'kxlog register' first";
  }
  return service;
}

kx::ComPtr<IKXRunningObjects> CreateController(std::string* error) {
  CLSID clsid;
  kx::ComPtr<IKXRunningObjects> rot;
  HRESULT hr = CLSIDFromProgID(kControllerProgId, &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKXRunningObjects,
                          rot.PutVoid());
  }
  if (FAILED(hr)) {
    *error = "cannot create the runtime's controller (" + HexResult(hr) + "); run 'kxlog register'";
  }
  return rot;
}

kx::ComPtr<IKXKernel> OpenKernel(std::string* error) {
  kx::ComPtr<IKXKernel> kernel;
  kx::ComPtr<IKXRunningObjects> rot = CreateController(error);
  if (!rot) return kernel;
  kx::ComPtr<IUnknown> object;
  if (rot->GetRunningObject(CLSID_KXKernel, object.Put()) != S_OK || !object ||
      FAILED(object.As(IID_IKXKernel, &kernel))) {
    *error = "the runtime has no kernel";
  }
  return kernel;
}

std::unique_ptr<RunningLogServer> RunningLogServer::Start(std::string* error) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::unique_ptr<RunningLogServer> server(new RunningLogServer);
  server->service_ = CreateLogServer(error);
  if (!server->service_) return nullptr;
  tagSERVER_STATE state = SERVER_DOWN;
  HRESULT hr = server->service_->SInitServer(0, &state);
  server->initialised_ = true;  // SExitServer is due whatever the answer
  if (hr != S_OK) {
    *error = "the log server did not initialise (" + HexResult(hr) +
             "); is there a project? run 'kxlog init'";
    return nullptr;
  }
  hr = server->service_->SStartServer(0, &state);
  if (hr != S_OK) {
    *error = "the log server did not start (" + HexResult(hr) + ")";
    return nullptr;
  }
  server->started_ = true;
  return server;
}

RunningLogServer::~RunningLogServer() {
  if (service_) {
    if (started_) service_->SStopServer();
    if (initialised_) service_->SExitServer();
    service_.Reset();
  }
  CoUninitialize();
}

}  // namespace kxlog
