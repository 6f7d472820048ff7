// kxlog catalog enable|disable: switches logging of a category, or of some of
// its events, on or off through the running server (IKXLogging's
// StartStopLog), which stores the switch in the project and tells every
// client.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "log_server_client.h"

namespace kxlog {
namespace {

// Names or numbers as typed. Leaving events empty switches the category itself.
struct SwitchOptions {
  std::string category;
  std::vector<std::string> events;
};

// Starts or reaches the server, then asks it for two interfaces: one resolves the names to
// identifiers and the other switches logging. The category is resolved first, because each event
// is looked up within it. The first unknown name stops the command before anything is switched.
int Switch(const SwitchOptions& opt, bool start) {
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  kx::ComPtr<IKXLogConfig> config;
  kx::ComPtr<IKXLogging> logging;
  if (FAILED(server->Query(IID_IKXLogConfig, &config)) ||
      FAILED(server->Query(IID_IKXLogging, &logging))) {
    return Fail("cannot reach the log server's logging interfaces");
  }
  auto category = CategoryOf(config.get(), opt.category);
  if (!category) return Fail("no category named \"" + opt.category + "\" ('kxlog catalog list' shows them)");
  std::vector<LONG> events;
  for (const std::string& e : opt.events) {
    auto id = EventOf(config.get(), *category, e);
    if (!id) return Fail("no event named \"" + e + "\" in category " + std::to_string(*category));
    events.push_back(*id);
  }
  // An empty list goes as nullptr with count 0, which the help text gives as switching the whole
  // category.
  const HRESULT hr = logging->StartStopLog(0, *category, static_cast<LONG>(events.size()),
                                           events.empty() ? nullptr : events.data(),
                                           start ? VARIANT_TRUE : VARIANT_FALSE);
  // Any result other than S_OK counts as failure, other success codes included.
  if (hr != S_OK) {
    return Fail("the server knows no category " + std::to_string(*category) +
                (events.empty() ? "" : " with events") + " (" + HexResult(hr) + ")");
  }
  std::cout << (events.empty() ? "category " : "events of category ") << *category
            << (start ? " enabled" : " disabled") << "\n";
  return 0;
}

}  // namespace

// Looks up the catalog subcommand that AddCatalogCommands created. One loop body builds both
// enable and disable, and each gets its own options object.
void AddCatalogSwitchCommands(CLI::App& app, Runner* runner) {
  CLI::App* catalog = app.get_subcommand("catalog");
  for (bool start : {true, false}) {
    auto opt = std::make_shared<SwitchOptions>();
    CLI::App* c = catalog->add_subcommand(start ? "enable" : "disable",
                                          start ? "log a category (or some of its events) again"
                                                : "stop logging a category (or some of its events)");
    c->add_option("CAT", opt->category, "the category (id or name)")->required();
    c->add_option("EVENT", opt->events, "events of the category (numbers or names); none: the category itself");
    // Parsing only installs the runner, and the switch runs when the caller calls it. The lambda
    // holds the shared options, so they outlive this function.
    c->callback([runner, opt, start] { *runner = [opt, start] { return Switch(*opt, start); }; });
  }
}

}  // namespace kxlog
