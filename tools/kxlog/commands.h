// The subcommands of kxlog. Each adds itself to the application and returns
// its exit code through the runner it installs.
#pragma once

#include <cstddef>

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>

namespace kxlog {

// Names of categories and events as the server keeps them: at most 255
// UTF-16 units.
inline constexpr size_t kMaxNameUnits = 255;

// What a subcommand does once its arguments are parsed; returns the exit code.
using Runner = std::function<int()>;

void AddRegistrationCommands(CLI::App& app, Runner* runner);
void AddServerCommands(CLI::App& app, Runner* runner);
void AddRuntimeLogCommand(CLI::App& app, Runner* runner);
void AddVarCommands(CLI::App& app, Runner* runner);
void AddInitCommand(CLI::App& app, Runner* runner);
void AddConfigCommands(CLI::App& app, Runner* runner);
void AddCatalogCommands(CLI::App& app, Runner* runner);
void AddLogCommands(CLI::App& app, Runner* runner);
void AddFileCommands(CLI::App& app, Runner* runner);
void AddQueryCommand(CLI::App& app, Runner* runner);
void AddNotesCommands(CLI::App& app, Runner* runner);
void AddTextCommands(CLI::App& app, Runner* runner);
void AddVerifyCommand(CLI::App& app, Runner* runner);
// Adds enable and disable to the catalog command (AddCatalogCommands first).
void AddCatalogSwitchCommands(CLI::App& app, Runner* runner);

// kxlog register / unregister: checks the registry file, then runs every
// installed module's own registration; prints what it did. Returns the exit
// code.
int RunRegistration(bool registering);

// Prints "kxlog: <message>" to standard error and returns 1.
int Fail(const std::string& message);

// The same for a command line that cannot mean anything (options that
// exclude each other, a value of the wrong form, a range that holds
// nothing): returns 2, the exit code of a usage error.
int UsageError(const std::string& message);

// "0x%08X" of a result code, for messages.
std::string HexResult(int32_t hr);

// The server's reports go to a file of this run's own (unless -v or
// KX_MESSAGE_LOG say otherwise); a failure's message quotes the newest one
// that says why sealing failed, empty when there is none.
void KeepServerReports();
std::string SealingReport();
// Why a query's logbook could not be read, for a failure's message: the
// logbook and the store's words where the kept reports name them.
std::string UnreadableLogbookText();

}  // namespace kxlog
