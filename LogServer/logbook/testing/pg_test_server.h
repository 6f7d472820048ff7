// The throwaway PostgreSQL server of the test run. test.sh starts it and
// names it in KX_TEST_PG_SERVER ("<socket directory>:<port>"). Without it a
// server test is skipped, except in CI, where it fails: CI must test both
// engines.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kx/utf.h"

namespace kxtest {

inline bool PgAvailable() {
  const char* s = std::getenv("KX_TEST_PG_SERVER");
  return s && *s;
}

inline std::u16string PgServer() {
  const char* s = std::getenv("KX_TEST_PG_SERVER");
  return kx::Utf8ToUtf16(s ? s : "");
}

inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

#ifdef KX_SOURCE_DIR
// Runs a command and returns what it printed, or nullopt when it failed.
inline std::optional<std::string> CommandOutput(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// A throwaway server of its own, made by the test server's script with
// further initdb options; stopped and removed again on destruction. With a
// password it also listens on TCP at [::1] (its port is free there), where
// the calling account logs in with that password.
class ExtraPgServer {
 public:
  explicit ExtraPgServer(const std::string& initdbOptions, const std::string& tcpPassword = "") {
    std::string command = std::string(KX_SOURCE_DIR) + "/scripts/pg-test-server.sh start " +
                          initdbOptions + " 2>&1";
    if (!tcpPassword.empty()) command = "KX_TEST_PG_PASSWORD='" + tcpPassword + "' " + command;
    std::optional<std::string> out = CommandOutput(command);
    const std::string prefix = "export KX_TEST_PG_SERVER='";
    if (!out || out->rfind(prefix, 0) != 0) return;
    server_ = out->substr(prefix.size(), out->find('\'', prefix.size()) - prefix.size());
  }
  ~ExtraPgServer() {
    if (server_.empty()) return;
    CommandOutput("KX_TEST_PG_SERVER='" + server_ + "' " + KX_SOURCE_DIR +
                  "/scripts/pg-test-server.sh stop");
  }
  ExtraPgServer(const ExtraPgServer&) = delete;
  ExtraPgServer& operator=(const ExtraPgServer&) = delete;

  // "<socket directory>:<port>"; empty when it did not start.
  const std::string& server() const { return server_; }
  std::string port() const { return server_.substr(server_.rfind(':') + 1); }

 private:
  std::string server_;
};
#endif  // KX_SOURCE_DIR

}  // namespace kxtest

// In a test body or SetUp: skips (or, in CI, fails) when no server runs.
#define KX_REQUIRE_PG()                                                          \
  do {                                                                           \
    if (!kxtest::PgAvailable()) {                                                \
      if (kxtest::InCi()) FAIL() << "KX_TEST_PG_SERVER is not set in CI";        \
      GTEST_SKIP() << "no PostgreSQL test server (KX_TEST_PG_SERVER unset)";    \
    }                                                                            \
  } while (0)
