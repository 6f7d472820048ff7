// kxlog: registers the log server and its runtime, and drives the server
// from the command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "kx/registry.h"
#include "pager.h"
#include "self_description.h"
#include "project_lookup.h"
#include "remote_client.h"

namespace kxlog {

int Fail(const std::string& message) {
  std::cerr << "kxlog: " << message << "\n";
  return 1;
}

int UsageError(const std::string& message) {
  std::cerr << "kxlog: " << message << "\n";
  return 2;
}

}  // namespace kxlog

int main(int argc, char** argv) {
  CLI::App app{"kxlog - the Kestrix log server tool"};
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", "kxlog " KXLOG_VERSION);
  std::string registry;
  app.add_option("--registry", registry,
                 "registry file to use instead of $KX_REGISTRY or the default location");
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "print the reports of the runtime's message sink");
  std::string url;
  app.add_option("--url", url,
                 "talk to a running kxlogd at http[s]://HOST[:PORT][/BASE] instead of the local "
                 "server (log, query, notes, files; token in $KXLOGD_TOKEN)");
  bool noPager = false;
  app.add_flag("--no-pager", noPager,
               "print query, notes, files and runtime-log output directly, not through $PAGER "
               "(which a terminal gets otherwise)");
  bool inProcess = false;
  app.add_flag("--local", inProcess,
               "run the server in this process even where a kxlogd serves the project on this "
               "machine (log, query, notes and files otherwise go through it)");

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
  // Made from the parser above, so they describe what it accepts.
  CLI::App* completion = app.add_subcommand(
      "completion", "print the bash completion of kxlog: source <(kxlog completion bash)");
  completion->add_option("SHELL", "bash, the one shell it knows")
      ->required()
      ->check(CLI::IsMember({"bash"}));
  completion->callback([&] {
    runner = [&] {
      std::cout << kxlog::BashCompletion(app);
      return 0;
    };
  });
  std::string manDir;
  CLI::App* man = app.add_subcommand("man-pages", "")->group("");  // for the build
  man->add_option("DIR", manDir)->required();
  man->callback([&] {
    runner = [&] {
      const std::string error = kxlog::WriteManPages(app, KXLOG_VERSION, manDir);
      return error.empty() ? 0 : kxlog::Fail(error);
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and --version print and succeed; any other usage error is 2, as
    // shells and scripts expect of a command line they got wrong.
    return app.exit(e) == 0 ? 0 : 2;
  }
  const std::string command = app.get_subcommands().front()->get_name();
  const bool served = command == "log" || command == "query" || command == "notes" || command == "files";
  if (!url.empty()) {
    // The other commands work on the local project only; quietly doing so
    // with a URL given would mislead.
    if (!served) return kxlog::UsageError("--url works with log, query, notes and files, not with " + command);
    if (inProcess) return kxlog::UsageError("--url and --local exclude each other");
    kxlog::SetRemoteUrl(url);
  }
  if (!registry.empty()) ::setenv("KX_REGISTRY", registry.c_str(), 1);
  // A daemon that serves the project on this machine owns its current
  // logbook and seal chain: the commands that use the server go through it
  // rather than race it with a second server.
  if (url.empty() && !inProcess && served) {
    kxrt::ProjectLocation project;
    if (kxrt::FindActiveProject(kx::reg::Registry(), &project).ok()) {
      const std::string socket = kxrt::DaemonSocketPath(project);
      if (kxlog::DaemonAnswers(socket)) kxlog::SetDaemonSocket(socket);
    }
  }
  // The runtime's message sink writes to standard error unless told
  // otherwise; without -v its reports are not wanted on the terminal.
  if (!verbose && !std::getenv("KX_MESSAGE_LOG")) kxlog::KeepServerReports();
  if (!runner) return 0;
  const std::vector<CLI::App*> inner = app.get_subcommands().front()->get_subcommands();
  const std::string sub = inner.empty() ? "" : inner.front()->get_name();
  const bool longOutput = command == "query" || command == "files" || command == "runtime-log" ||
                          (command == "notes" && (sub == "list" || sub == "history"));
  const std::unique_ptr<kxlog::Pager> pager =
      longOutput ? kxlog::Pager::StartOnTerminal(!noPager) : nullptr;
  return runner();
}
