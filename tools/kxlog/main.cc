// kxlog: registers the log server and its runtime, and drives the server
// from the command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "commands.h"

namespace kxlog {

int Fail(const std::string& message) {
  std::cerr << "kxlog: " << message << "\n";
  return 1;
}

}  // namespace kxlog

int main(int argc, char** argv) {
  CLI::App app{"kxlog - the Kestrix log server tool"};
  app.require_subcommand(1);
  app.fallthrough();
  std::string registry;
  app.add_option("--registry", registry,
                 "registry file to use instead of $KX_REGISTRY or the default location");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "print the reports of the runtime's message sink");

  kxlog::Runner runner;
  kxlog::AddRegistrationCommands(app, &runner);
  kxlog::AddServerCommands(app, &runner);
  kxlog::AddRuntimeLogCommand(app, &runner);
  kxlog::AddVarCommands(app, &runner);
  kxlog::AddInitCommand(app, &runner);
  kxlog::AddConfigCommands(app, &runner);
  kxlog::AddCatalogCommands(app, &runner);
  kxlog::AddCatalogSwitchCommands(app, &runner);
  kxlog::AddLogCommands(app, &runner);
  kxlog::AddFileCommands(app, &runner);
  kxlog::AddQueryCommand(app, &runner);
  kxlog::AddNotesCommands(app, &runner);
  kxlog::AddTextCommands(app, &runner);
  kxlog::AddVerifyCommand(app, &runner);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!registry.empty()) ::setenv("KX_REGISTRY", registry.c_str(), 1);
  // The runtime's message sink writes to standard error unless told
  // otherwise; without -v its reports are not wanted on the terminal.
  if (!verbose && !std::getenv("KX_MESSAGE_LOG")) ::setenv("KX_MESSAGE_LOG", "/dev/null", 1);
  return runner ? runner() : 0;
}
