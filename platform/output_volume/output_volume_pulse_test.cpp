// The PulseAudio mute against a private daemon with a null sink.
#include <gtest/gtest.h>

#include "platform/output_volume/output_volume.h"
#include "tests/support/pulse_daemon.h"

namespace vumo::platform {
namespace {

TEST(PulseOutputVolume, ReadsAndSetsTheDefaultSinkMute) {
  auto daemon = testing::PulseDaemon::start();
  ASSERT_TRUE(daemon) << daemon.error();
  auto volume = pulse_output_volume();
  EXPECT_EQ(volume->default_output_muted(), false);
  EXPECT_TRUE(volume->set_default_output_mute(true));
  EXPECT_EQ(volume->default_output_muted(), true);
  auto listed = (*daemon)->pactl({"get-sink-mute", "@DEFAULT_SINK@"});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(listed->find("yes"), std::string::npos) << *listed;
  EXPECT_TRUE(volume->set_default_output_mute(false));
  EXPECT_EQ(volume->default_output_muted(), false);
  (*daemon)->stop();
  EXPECT_EQ(volume->default_output_muted(), std::nullopt);
  EXPECT_FALSE(volume->set_default_output_mute(true));
}

}  // namespace
}  // namespace vumo::platform
