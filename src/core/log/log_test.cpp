/*
 * Checks the level threshold of the log functions and the text of a written line, by capturing
 * standard error.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

namespace vumo::log {
namespace {

TEST(LogFacade, DefaultsToInfoAndAboveOnStandardError) {
  EXPECT_TRUE(enabled(Level::Error, "vumo_app_lib"));
  EXPECT_TRUE(enabled(Level::Info, "vumo_app_lib::settings"));
  EXPECT_FALSE(enabled(Level::Debug, "vumo_app_lib"));

  testing::internal::CaptureStderr();
  info("vumo_app_lib::settings", "loaded {} keys from {}", 3, "store.json");
  debug("vumo_app_lib::settings", "hidden {}", 1);
  std::string err = testing::internal::GetCapturedStderr();
  // The search starts at the target because the time stamp before it changes from run to run.
  EXPECT_NE(err.find("[vumo_app_lib::settings][INFO] loaded 3 keys from store.json\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace vumo::log
