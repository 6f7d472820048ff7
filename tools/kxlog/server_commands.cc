// kxlog version / status: create the log server through the registry, as the
// runtime does, and ask it.
#include <iostream>

#include "commands.h"
#include "kestrix/logserver.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "log_server_client.h"

namespace kxlog {
namespace {

// Maps each listed server state to its enumerator's name; any other value leaves the switch and
// gives "unknown".
const char* StateName(tagSERVER_STATE s) {
  switch (s) {
    case SERVER_DOWN:
      return "SERVER_DOWN";
    case SERVER_PASSIVE:
      return "SERVER_PASSIVE";
    case SERVER_ACTIVE:
      return "SERVER_ACTIVE";
    case SERVER_ON_INIT:
      return "SERVER_ON_INIT";
    case SERVER_ON_EXIT:
      return "SERVER_ON_EXIT";
  }
  return "unknown";
}

// Only an exact S_OK counts as an answer, so other success codes are reported as failures too.
int Version() {
  std::string error;
  auto service = CreateLogServer(&error);
  if (!service) return Fail(error);
  kx::BStr description, version;
  HRESULT hr = service->SVersionInfo(description.Put(), version.Put());
  if (hr != S_OK) return Fail("the log server has no version information (" + HexResult(hr) + ")");
  // The module's own description is the German name its version record
  // has always carried; a person reading the terminal gets the English one.
  std::cout << "Kestrix log server " << version.Utf8() << " (" << description.Utf8() << ")\n";
  return 0;
}

int Status() {
  // COM is initialised before the server is created and uninitialised only after the last
  // interface call.
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string error;
  auto service = CreateLogServer(&error);
  if (!service) return Fail(error);
  std::cout << "created   Kestrix7.LogServer.LogInterface.3\n";

  tagSERVER_STATE state = SERVER_DOWN;
  HRESULT hr = service->SInitServer(0, &state);
  std::cout << "init      " << StateName(state) << " (" << HexResult(hr) << ")\n";
  // Start and stop are tried only after init returned exactly S_OK. Ping and exit run either way,
  // so a failed init still shows the states the server reaches.
  const bool up = hr == S_OK;
  if (up) {
    hr = service->SStartServer(0, &state);
    std::cout << "start     " << StateName(state) << " (" << HexResult(hr) << ")\n";
  }
  LONG live = 0;
  service->SPing(&live, &state);
  std::cout << "ping      " << StateName(state) << "\n";
  if (up) {
    service->SStopServer();
    std::cout << "stop      done\n";
  }
  hr = service->SExitServer();
  // Exit reports no state itself, so a second ping reads the state that exit left behind.
  service->SPing(&live, &state);
  std::cout << "exit      " << StateName(state) << " (" << HexResult(hr) << ")\n";
  // The interface is released before CoUninitialize, while COM is still initialised on this
  // thread.
  service.Reset();
  CoUninitialize();
  // The failure is returned only after the whole sequence has been printed.
  if (!up) return Fail("the log server did not start: no runtime kernel was found");
  return 0;
}

}  // namespace

void AddServerCommands(CLI::App& app, Runner* runner) {
  app.add_subcommand("version", "print the log server's name and file version")
      ->callback([runner] { *runner = Version; });
  app.add_subcommand("status", "create the log server, run it through its lifecycle, print states")
      ->callback([runner] { *runner = Status; });
}

}  // namespace kxlog
