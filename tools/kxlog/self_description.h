// What the command line itself says about kxlog, written for other readers:
// a man page per command group and a bash completion, both taken from the
// parser's own commands and options, so that they cannot fall behind it.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace kxlog {

// kxlog.1, and kxlog-COMMAND.1 for each visible command, into dir (which
// must exist). Returns an error text, empty on success.
std::string WriteManPages(const CLI::App& app, const std::string& version, const std::string& dir);

// A bash completion script for kxlog: commands at each level, then options.
std::string BashCompletion(const CLI::App& app);

}  // namespace kxlog
