/*
 * Checks that the build runs on a thread other than the caller's, and that a throwing build ends
 * the process with the expected code and message.
 */
#include "lib/setup/context_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace vumo::app {
namespace {

TEST(ContextThread, BuildsOnItsOwnThreadAndAFailedBuildEndsTheProcessWith101) {
  std::thread::id built_on;
  build_context_on_thread([&] { built_on = std::this_thread::get_id(); },
                          [](std::string_view, std::string_view) { FAIL() << "the thread did not start"; });
  // A default-constructed id stands for no thread, so this fails if the build never ran.
  EXPECT_NE(built_on, std::thread::id());
  EXPECT_NE(built_on, std::this_thread::get_id());

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalError no_fatal = [](std::string_view, std::string_view) {};
  EXPECT_EXIT(build_context_on_thread([] { throw std::runtime_error("the asset table is damaged"); }, no_fatal),
              ::testing::ExitedWithCode(101),
              "the generated application context failed during its creation: the asset table is damaged");
  // An int is not a std::exception, so this takes the catch-all handler, where the cause stays
  // "unknown failure".
  EXPECT_EXIT(build_context_on_thread([] { throw 7; }, no_fatal), ::testing::ExitedWithCode(101),
              "the generated application context failed during its creation");
}

}  // namespace
}  // namespace vumo::app
