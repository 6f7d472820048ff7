// Test assertions on kx::Status that say what failed, and the status as
// gtest prints it.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "kx/status.h"

namespace kx {

inline void PrintTo(const Status& status, std::ostream* os) { *os << status.ToString(); }

namespace testing {

inline ::testing::AssertionResult IsOk(const char* expr, const Status& status) {
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << status.ToString();
}

}  // namespace testing
}  // namespace kx

#define ASSERT_KX_OK(expr) ASSERT_PRED_FORMAT1(::kx::testing::IsOk, expr)
#define EXPECT_KX_OK(expr) EXPECT_PRED_FORMAT1(::kx::testing::IsOk, expr)
