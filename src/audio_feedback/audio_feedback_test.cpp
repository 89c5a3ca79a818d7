// Feedback sounds against the fake sound output: which file, which device,
// which volume, and what is reported when a sound cannot play.
#include "audio_feedback/audio_feedback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/sound_output/fake_sound_output.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace fs = std::filesystem;
using namespace vumo::audio_feedback;
using vumo::platform::FakeSoundOutput;
using vumo::settings::AppSettings;
using vumo::settings::SoundTheme;

namespace {

// Gives each test a fresh folder with built-in sounds under bin/resources, an empty data folder
// and a fake output that records plays. The context reads the fixture's members at every call, so
// a test changes settings_ or clears a folder flag and the next sound sees it.
class AudioFeedbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vumo::testing::fresh_test_dir("audio_feedback");
    fs::create_directories(dir_ / "bin" / "resources");
    fs::create_directories(dir_ / "data");
    // A sound of three stereo frames at 22050 Hz.
    std::string pcm;
    // Six interleaved 16-bit samples form three frames of left and right. They include both
    // extremes, so the scaling to float can be checked at its limits.
    for (std::int16_t v : {16384, -16384, 8192, 0, -32768, 32767}) vumo::testing::put16(pcm, std::uint16_t(v));
    sound_ = vumo::testing::wav_bytes({.rate = 22050, .channels = 2}, pcm);
    for (const char* name : {"marimba_start.wav", "marimba_stop.wav", "pop_start.wav", "pop_stop.wav"}) {
      write(dir_ / "bin" / "resources" / name, sound_);
    }
    output_ = std::make_shared<FakeSoundOutput>();
    // Two devices share the name Headphones, which lets a test show that the first one is chosen.
    output_->devices = {{"sink.a", "Speakers"}, {"sink.b", "Headphones"}, {"sink.c", "Headphones"}};
    ctx_.get_settings = [this] { return settings_; };
    ctx_.resource_dir = [this]() -> std::expected<fs::path, std::string> {
      if (!resource_dir_ok_) return std::unexpected(std::string("no executable folder"));
      return dir_ / "bin";
    };
    ctx_.app_data_dir = [this]() -> std::expected<fs::path, std::string> {
      if (!data_dir_ok_) return std::unexpected(std::string("no data folder"));
      return dir_ / "data";
    };
    ctx_.output = output_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before a test opens it.
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

  fs::path dir_;
  std::string sound_;
  AppSettings settings_;
  bool resource_dir_ok_ = true;
  bool data_dir_ok_ = true;
  std::shared_ptr<FakeSoundOutput> output_;
  FeedbackContext ctx_;
};

// Built-in themes resolve below the resource folder and the custom one below the data folder. No
// custom file has been written here, so the paths are built without looking at the disk.
TEST_F(AudioFeedbackTest, ThemesNameTheirFilesAndAMissingFolderNamesNone) {
  EXPECT_EQ(resolve_sound_path(ctx_, SoundTheme::Marimba, SoundType::Start), dir_ / "bin/resources/marimba_start.wav");
  EXPECT_EQ(resolve_sound_path(ctx_, SoundTheme::Pop, SoundType::Stop), dir_ / "bin/resources/pop_stop.wav");
  EXPECT_EQ(resolve_sound_path(ctx_, SoundTheme::Custom, SoundType::Start), dir_ / "data/custom_start.wav");
  resource_dir_ok_ = data_dir_ok_ = false;
  EXPECT_EQ(resolve_sound_path(ctx_, SoundTheme::Pop, SoundType::Start), std::nullopt);
  EXPECT_EQ(resolve_sound_path(ctx_, SoundTheme::Custom, SoundType::Stop), std::nullopt);
}

TEST_F(AudioFeedbackTest, TheStoredDeviceNameChoosesTheDeviceByExactName) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> device;
    // Whether this case must ask the output for its device list; no name and "Default" must not.
    bool listed;
    const char* log;
  };
  // Matching is exact, so a change of case or a trailing space leaves the name unfound and the
  // sound goes to the default device with a warning.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "Using default device"},
      {"Default", std::nullopt, false, "Using default device"},
      {"default", std::nullopt, true, "Device 'default' not found, using default device"},
      {"Speakers", "sink.a", true, ""},
      {"speakers", std::nullopt, true, "Device 'speakers' not found, using default device"},
      {"Speakers ", std::nullopt, true, "Device 'Speakers ' not found, using default device"},
      {"Headphones", "sink.b", true, ""},  // the first of two
  };
  // The fake counts listings over the whole test, so the expected number is carried from case to
  // case.
  int lists = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)"));
    // A new capture for each case keeps an earlier case's message from satisfying this one.
    vumo::testing::LogCapture log;
    settings_.selected_output_device = c.stored;
    settings_.audio_feedback_volume = 0.25f;
    const auto before = output_->plays().size();
    ASSERT_TRUE(play_sound_file(ctx_, dir_ / "bin/resources/pop_start.wav"));
    const auto plays = output_->plays();
    ASSERT_EQ(plays.size(), before + 1);
    EXPECT_EQ(plays.back().device_id, c.device);
    EXPECT_EQ(plays.back().volume, 0.25f);
    if (c.listed) ++lists;
    EXPECT_EQ(output_->lists(), lists);
    // An empty text marks a case in which no message is checked.
    if (*c.log) {
      EXPECT_TRUE(log.contains(c.log)) << log.all();
    }
  }
  // The whole file reaches the output, in its own format.
  const auto play = output_->plays().back();
  EXPECT_EQ(play.format.rate, 22050u);
  EXPECT_EQ(play.format.channels, 2u);
  // Libsndfile scales 16-bit samples by 32768: 16384 becomes 0.5, -32768 becomes -1 and 32767
  // stays just below 1.
  EXPECT_EQ(play.samples, (std::vector<float>{0.5f, -0.5f, 0.25f, 0.0f, -1.0f, 32767.0f / 32768.0f}));
}

TEST_F(AudioFeedbackTest, EveryFailureToPlayIsReportedAndLogged) {
  write(dir_ / "not_audio.wav", "this is text, not sound");
  struct Case {
    const char* name;
    fs::path file;
    // Puts the failure in place for its case, after the resets at the top of the loop.
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"missing file", dir_ / "data/custom_start.wav", [] {}},
      {"not a sound", dir_ / "not_audio.wav", [] {}},
      {"device list fails", dir_ / "bin/resources/pop_start.wav",
       [this] {
         // Without a stored name the device list would not be asked for and its error would never
         // show.
         settings_.selected_output_device = "Speakers";
         output_->list_error = "the server went away";
       }},
      {"output fails", dir_ / "bin/resources/pop_start.wav", [this] { output_->play_error = "no default device"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before arranged, so that each failure has a single cause.
    settings_ = AppSettings{};
    output_->list_error.reset();
    output_->play_error.reset();
    c.arrange();
    vumo::testing::LogCapture log;
    EXPECT_FALSE(play_sound_file(ctx_, c.file));
    // Runs the same failure a second time through the logging wrapper, because play_sound_file
    // itself only returns it.
    play_sound_logged(ctx_, c.file);
    EXPECT_TRUE(log.contains("Failed to play sound '" + c.file.string() + "': ")) << log.all();
  }
  // Holds for all cases together: none of the failures may leave a recorded play behind.
  EXPECT_TRUE(output_->plays().empty());
}

// Relies on default settings having feedback off: the first two calls must play nothing before the
// switch is turned on.
TEST_F(AudioFeedbackTest, CuesPlayOnlyWhenFeedbackIsOnAndTheStopCueDoesNotBlock) {
  play_start_sound(ctx_);
  play_stop_sound(ctx_);
  EXPECT_TRUE(output_->plays().empty());

  settings_.audio_feedback = true;
  settings_.sound_theme = SoundTheme::Pop;
  play_start_sound(ctx_);
  // Can be checked at once, because the start cue has finished when the call returns.
  ASSERT_EQ(output_->plays().size(), 1u);
  play_stop_sound(ctx_);
  // The stop cue plays on its own thread, so the test polls for the second play and gives up after
  // five seconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (output_->plays().size() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(output_->plays().size(), 2u);

  // A custom theme whose start file is missing: the failure is logged.
  settings_.sound_theme = SoundTheme::Custom;
  vumo::testing::LogCapture log;
  play_start_sound(ctx_);
  EXPECT_TRUE(log.contains("Failed to play sound '" + (dir_ / "data/custom_start.wav").string() + "'")) << log.all();
}

TEST_F(AudioFeedbackTest, CustomSoundExistsForAnyEntryOfItsName) {
  EXPECT_FALSE(custom_sound_exists(ctx_, "start"));
  write(dir_ / "data/custom_start.wav", sound_);
  // A directory is enough: the check looks at the name and not at the kind of entry.
  fs::create_directory(dir_ / "data/custom_stop.wav");
  EXPECT_TRUE(custom_sound_exists(ctx_, "start"));
  EXPECT_TRUE(custom_sound_exists(ctx_, "stop"));
  // The entry still exists, but its folder can no longer be determined, which must read as absent.
  data_dir_ok_ = false;
  EXPECT_FALSE(custom_sound_exists(ctx_, "start"));
}

}  // namespace
