// The throwaway PostgreSQL server of the test run. test.sh starts it and
// names it in KX_TEST_PG_SERVER ("<socket directory>:<port>"). Without it a
// server test is skipped, except in CI, where it fails: CI must test both
// engines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace kxtest

// In a test body or SetUp: skips (or, in CI, fails) when no server runs.
#define KX_REQUIRE_PG()                                                          \
  do {                                                                           \
    if (!kxtest::PgAvailable()) {                                                \
      if (kxtest::InCi()) FAIL() << "KX_TEST_PG_SERVER is not set in CI";        \
      GTEST_SKIP() << "no PostgreSQL test server (KX_TEST_PG_SERVER unset)";    \
    }                                                                            \
  } while (0)
