// kxlog: registers the log server and its runtime, and drives the server
// from the command line.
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
  std::string registry;
  app.add_option("--registry", registry,
                 "registry file to use instead of $KX_REGISTRY or the default location");

  kxlog::Runner runner;
  kxlog::AddRegistrationCommands(app, &runner);
  kxlog::AddServerCommands(app, &runner);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (!registry.empty()) ::setenv("KX_REGISTRY", registry.c_str(), 1);
  return runner ? runner() : 0;
}
