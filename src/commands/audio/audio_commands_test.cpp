// The audio commands against a fake microphone manager, a fake device list,
// settings in memory and the fake sound output.
#include "commands/audio/audio_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "ipc/json_codec.h"
#include "platform/sound_output/fake_sound_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace fs = std::filesystem;
using namespace vumo::commands;
using vumo::settings::AppSettings;

namespace {

// Records the manager calls and answers with the scripted outcome.
class FakeMicrophone : public MicrophoneControl {
 public:
  // A default-constructed expected<void> holds success, so the fake accepts calls until a test
  // scripts an error.
  std::expected<void, std::string> outcome;
  bool throws = false;
  std::vector<std::string> calls;

  std::expected<void, std::string> set_selected_channel(std::optional<std::uint16_t> c) override {
    return answer("channel " + (c ? std::to_string(*c) : std::string("none")));
  }
  std::expected<void, std::string> set_airpods_mode(bool enabled) override {
    return answer(std::string("airpods ") + (enabled ? "on" : "off"));
  }
  std::expected<void, std::string> set_selected_microphone(const std::string& device_name) override {
    return answer("microphone " + device_name);
  }
  std::expected<void, std::string> update_mode(bool close_after_recording) override {
    return answer(std::string("close after recording ") + (close_after_recording ? "yes" : "no"));
  }

 private:
  // The call is noted before the outcome is decided, so refused and throwing calls appear in the
  // list too. throws takes precedence over outcome.
  std::expected<void, std::string> answer(std::string call) {
    calls.push_back(std::move(call));
    if (throws) throw std::runtime_error("the worker was cancelled");
    return outcome;
  }
};

// Holds the settings in memory and counts the writes, so a test can tell "stored the same value"
// from "not stored at all".
class AudioCommandsTest : public ::testing::Test {
 protected:
  // The returned function captures the fixture and reads write_error_ at each call, so a test may
  // set or clear the error later.
  SettingsUpdate update() {
    return [this](const std::function<void(AppSettings&)>& change) -> std::expected<void, std::string> {
      // A scripted failure leaves both settings_ and the write count as they were.
      if (write_error_) return std::unexpected(*write_error_);
      change(settings_);
      ++writes_;
      return {};
    };
  }
  AppSettings settings_;
  int writes_ = 0;
  std::optional<std::string> write_error_;
  FakeMicrophone mic_;
};

// Walks change_then_store through acceptance, refusal, exception, failed write and a null manager,
// using the two setters built on it.
TEST_F(AudioCommandsTest, ChannelAndAirpodsSettersStoreOnlyWhatTheManagerAccepted) {
  // Accepted: the manager holds it and so does the setting.
  ASSERT_TRUE(set_selected_channel(&mic_, update(), 1));
  EXPECT_EQ(settings_.selected_channel, std::optional<std::uint16_t>(1));
  ASSERT_TRUE(set_selected_channel(&mic_, update(), std::nullopt));
  EXPECT_EQ(settings_.selected_channel, std::nullopt);
  ASSERT_TRUE(change_airpods_mode_setting(&mic_, update(), true));
  EXPECT_TRUE(settings_.airpods_mode);
  // The list also fixes the order and shows that an empty channel reaches the manager as "none"
  // and is not skipped.
  EXPECT_EQ(mic_.calls, (std::vector<std::string>{"channel 1", "channel none", "airpods on"}));

  // Refused or failed: the prefixed text, and the setting unchanged.
  settings_.selected_channel = 3;
  mic_.outcome = std::unexpected(std::string("Cannot change the input channel while recording"));
  EXPECT_EQ(set_selected_channel(&mic_, update(), 0).error(),
            "Failed to update channel selection: Cannot change the input channel while recording");
  mic_.outcome = std::unexpected(std::string("Cannot change AirPods mode while recording"));
  EXPECT_EQ(change_airpods_mode_setting(&mic_, update(), false).error(),
            "Failed to update AirPods mode: Cannot change AirPods mode while recording");
  mic_.throws = true;
  // outcome still holds the AirPods refusal, but the exception comes first, and its text carries
  // no "Failed to update" prefix.
  EXPECT_EQ(set_selected_channel(&mic_, update(), 0).error(), "audio task join failed: the worker was cancelled");
  EXPECT_EQ(settings_.selected_channel, std::optional<std::uint16_t>(3));
  EXPECT_TRUE(settings_.airpods_mode);
  // Three accepted changes made three writes. The two refusals and the exception added none, and
  // the direct assignment of 3 above is not counted.
  EXPECT_EQ(writes_, 3);

  // A failed write is reported; without a manager yet the setting alone is stored.
  mic_.throws = false;
  mic_.outcome = {};
  write_error_ = "disk full";
  // The manager accepts this time, so the text after the prefix is the store's error.
  EXPECT_EQ(change_airpods_mode_setting(&mic_, update(), false).error(), "Failed to update AirPods mode: disk full");
  write_error_.reset();
  ASSERT_TRUE(set_selected_channel(nullptr, update(), 2));
  EXPECT_EQ(settings_.selected_channel, std::optional<std::uint16_t>(2));
}

// The microphone choice is the manager's to store (only once the stream runs
// on it); the mode is stored first whatever the manager answers.
TEST_F(AudioCommandsTest, MicrophoneChoiceGoesToTheManagerAndTheModeIsStoredFirst) {
  settings_.selected_microphone = "before";
  ASSERT_TRUE(set_selected_microphone(&mic_, update(), "USB Mic"));
  ASSERT_TRUE(update_microphone_mode(&mic_, update(), true));
  EXPECT_TRUE(settings_.always_on_microphone);
  // Always-on true arrives as "close after recording no", because the handler inverts the flag.
  EXPECT_EQ(mic_.calls, (std::vector<std::string>{"microphone USB Mic", "close after recording no"}));
  EXPECT_EQ(writes_, 1);  // the mode only

  mic_.outcome = std::unexpected(std::string("Cannot change the microphone while recording"));
  EXPECT_EQ(set_selected_microphone(&mic_, update(), "Gone").error(),
            "Failed to update selected device: Cannot change the microphone while recording");
  // The fake manager stores nothing, so "before" surviving both the accepted and the refused
  // choice shows that the handler itself did not write it.
  EXPECT_EQ(settings_.selected_microphone, std::optional<std::string>("before"));
  EXPECT_EQ(update_microphone_mode(&mic_, update(), false).error(),
            "Failed to update microphone mode: Cannot change the microphone while recording");
  // The refused mode change was written all the same: the setting went from true to false before
  // the manager was asked.
  EXPECT_FALSE(settings_.always_on_microphone);
  EXPECT_EQ(mic_.calls.back(), "close after recording yes");

  // Before the manager exists only the setting is stored ("default": none).
  struct Case {
    const char* name;
    std::optional<std::string> stored;
  };
  // Only the exact text "default" clears the choice. A capital letter or a leading space makes it
  // an ordinary name that is stored as given.
  for (const Case& c : {Case{"default", std::nullopt}, Case{"Default", "Default"}, Case{" default", " default"},
                        Case{"USB Mic", "USB Mic"}}) {
    // Put back for each case, so that a value left by the previous one cannot pass for a write.
    settings_.selected_microphone = "before";
    ASSERT_TRUE(set_selected_microphone(nullptr, update(), c.name));
    EXPECT_EQ(settings_.selected_microphone, c.stored) << c.name;
  }
  write_error_ = "disk full";
  EXPECT_EQ(set_selected_microphone(nullptr, update(), "USB Mic").error(),
            "Failed to update selected device: disk full");
}

TEST_F(AudioCommandsTest, DeviceListsStartWithTheDefaultEntry) {
  // Both devices share a name and the first is the system's default: the list must keep them apart
  // by id and still flag only its own first entry.
  std::vector<InputDeviceEntry> inputs = {{"pulseaudio:a", "Mic", true, 2}, {"pulseaudio:b", "Mic", false, 1}};
  std::optional<std::string> list_error;
  // Captures by reference, so the later changes to inputs and list_error alter what the same
  // lister answers.
  InputDeviceLister list = [&]() -> std::expected<std::vector<InputDeviceEntry>, std::string> {
    if (list_error) return std::unexpected(*list_error);
    return inputs;
  };
  auto mics = get_available_microphones(list);
  ASSERT_TRUE(mics) << mics.error();
  EXPECT_EQ(vumo::ipc::to_json_text(*mics),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"pulseaudio:a","name":"Mic","is_default":false},)"
            R"({"index":"pulseaudio:b","name":"Mic","is_default":false}])");
  inputs.clear();
  // An empty listing is no error; the default entry alone remains.
  EXPECT_EQ(get_available_microphones(list)->size(), 1u);
  list_error = "the sound server is not running";
  EXPECT_EQ(get_available_microphones(list).error(), "Failed to list audio devices: the sound server is not running");

  vumo::platform::FakeSoundOutput output;
  output.devices = {{"sink.a", "Speakers"}, {"sink.b", ""}};
  auto outs = get_available_output_devices(output);
  ASSERT_TRUE(outs) << outs.error();
  // The ids "sink.a" and "sink.b" do not appear: outputs are numbered 0 and 1, and the empty name
  // becomes "Unknown".
  EXPECT_EQ(*outs, (std::vector<AudioDevice>{{"default", "Default", true}, {"0", "Speakers", false},
                                             {"1", "Unknown", false}}));
  output.list_error = "connection refused";
  EXPECT_EQ(get_available_output_devices(output).error(), "Failed to list output devices: connection refused");
}

TEST_F(AudioCommandsTest, ChannelCountOfTheNamedOrDefaultMicrophone) {
  // Two devices share a name, only the second is the default, and the third reports no count, so
  // each lookup rule gives a different result.
  const std::vector<InputDeviceEntry> devices = {
      {"a", "Desk Mic", false, 4}, {"b", "Desk Mic", true, 2}, {"c", "Headset", false, std::nullopt}};
  InputDeviceLister list = [&] { return std::expected<std::vector<InputDeviceEntry>, std::string>(devices); };
  struct Case {
    const char* name;
    std::uint16_t channels;
  };
  // "Desk Mic" stops at the first device (4) and "DeFaUlT" finds the flagged one (2). "Headset" is
  // found but has no count; "desk mic", "Nobody" and "default " match nothing. These last four
  // answer 1.
  for (const Case& c : {Case{"Desk Mic", 4}, Case{"DeFaUlT", 2}, Case{"desk mic", 1}, Case{"Headset", 1},
                        Case{"Nobody", 1}, Case{"default ", 1}}) {
    auto got = get_microphone_channels(list, c.name);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.channels) << c.name;
  }
  InputDeviceLister none_default = [] {
    return std::expected<std::vector<InputDeviceEntry>, std::string>(std::vector<InputDeviceEntry>{{"a", "X", false, 6}});
  };
  // The single device has 6 channels but is not flagged as default, so the fallback of 1 applies
  // and not its count.
  EXPECT_EQ(get_microphone_channels(none_default, "default"), 1);
  InputDeviceLister failing = [] { return std::expected<std::vector<InputDeviceEntry>, std::string>(std::unexpected("boom")); };
  EXPECT_EQ(get_microphone_channels(failing, "Desk Mic").error(), "Failed to list audio devices: boom");
}

TEST_F(AudioCommandsTest, TheTestSoundPlaysWithoutTheCueSettingAndReportsAFailureToPlay) {
  const fs::path dir = vumo::testing::fresh_test_dir("audio_commands");
  fs::create_directories(dir / "resources");
  std::string pcm;
  vumo::testing::put16(pcm, 1000);
  // Only the stop sound is written; the absent start file serves the failure case below. The
  // temporary stream closes at the end of the statement, so the file is complete before it is
  // played.
  std::ofstream(dir / "resources/marimba_stop.wav", std::ios::binary) << vumo::testing::wav_bytes({}, pcm);
  auto output = std::make_shared<vumo::platform::FakeSoundOutput>();
  vumo::audio_feedback::FeedbackContext ctx{
      [this] { return settings_; }, [&]() -> std::expected<fs::path, std::string> { return dir; },
      []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("none")); }, output};

  // With the cues switched off, the play counted below shows that the test sound does not depend
  // on that setting.
  settings_.audio_feedback = false;
  ASSERT_TRUE(play_test_sound(ctx, "stop"));
  EXPECT_EQ(output->plays().size(), 1u);
  {
    vumo::testing::LogCapture log;
    // The type is compared with its letter case: "STOP" is unknown, which succeeds, leaves a
    // warning and adds no play.
    ASSERT_TRUE(play_test_sound(ctx, "STOP"));
    EXPECT_TRUE(log.contains("Unknown sound type: STOP"));
  }
  EXPECT_EQ(output->plays().size(), 1u);

  // The missing start file and a failing output are reported, not answered as success.
  auto missing = play_test_sound(ctx, "start");
  ASSERT_FALSE(missing);
  // Only the beginning is compared, since the rest is the reader's own error text for a missing
  // file.
  EXPECT_TRUE(missing.error().starts_with("Failed to play sound '" + (dir / "resources/marimba_start.wav").string() + "': "))
      << missing.error();
  output->play_error = "no output device";
  EXPECT_EQ(play_test_sound(ctx, "stop").error(),
            "Failed to play sound '" + (dir / "resources/marimba_stop.wav").string() + "': no output device");
  fs::remove_all(dir);
}

TEST(AudioCommandsJson, PermissionStatusKeysAndTexts) {
  using vumo::ipc::PermissionAccess;
  // The values follow the order supported, overall, device, app, desktop app, as the expected JSON
  // shows; the enum values are written in lower case.
  vumo::ipc::WindowsMicrophonePermissionStatus status{true, PermissionAccess::Denied, PermissionAccess::Allowed,
                                                      PermissionAccess::Denied, PermissionAccess::Unknown};
  EXPECT_EQ(vumo::ipc::to_json_text(status),
            R"({"supported":true,"overall_access":"denied","device_access":"allowed","app_access":"denied",)"
            R"("desktop_app_access":"unknown"})");
}

}  // namespace
