// A test suite whose tests share one private X display, started before the
// suite's first test and stopped after its last:
//
//   class TypingTest : public vumo::testing::XDisplaySuite {
//    protected:
//     void SetUp() override { ASSERT_NE(display_, nullptr); ... }
//   };
//
// A suite whose display failed to start fails each of its tests at the
// check above instead of running them without one.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "tests/support/x_display.h"

namespace vumo::testing {

class XDisplaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto display = XDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display).release();
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  static inline XDisplay* display_ = nullptr;
};

}  // namespace vumo::testing
