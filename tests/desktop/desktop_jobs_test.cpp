// Background jobs in the running application give way to a dictation by the
// tray's state, whatever the overlay shows. With the overlay style none and
// the model unloaded "immediately", a job that ends while a dictation waits
// for its transcription leaves the model to the dictation.
//
// The engine is the scripted fixture architecture, whose runs each wait at a
// gate the test opens, so that the dictation's transcription waits behind
// the job's run: the order of the two is the test's, not the machine's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/desktop_app.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/speech.h"
#include "tests/support/xdnd_source.h"

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

class DesktopJobsTest : public OnPrivateDesktop<> {
 protected:
  std::string file_log() const { return read_text(profile_.data_dir() / "logs" / "vumo.log"); }
  bool logged(const std::string& line) const { return file_log().find(line) != std::string::npos; }

  FreshProfile profile_;
  XReader x_;
};

TEST_F(DesktopJobsTest, AJobEndingWhileADictationIsTranscribedLeavesTheModelWithoutAnOverlay) {
  auto pulse = PulseDaemon::start();
  ASSERT_TRUE(pulse) << pulse.error();
  auto mic = (*pulse)->add_pipe_source({.source_name = "vumo_mic", .rate = 16000, .channels = 1});
  ASSERT_TRUE(mic) << mic.error();
  ASSERT_TRUE((*pulse)->set_default_source("vumo_mic"));

  const fs::path data = profile_.data_dir();
  // Each engine run waits until the test puts this file in place (and takes
  // it away), with "run-gate.waiting" beside it while it waits.
  const fs::path gate = profile_.path() / "run-gate";
  const auto waiting_at_gate = [&] { return fs::exists(profile_.path() / "run-gate.waiting"); };
  const auto open_gate = [&] { std::ofstream(gate).flush(); };
  ASSERT_TRUE(write_fixture_model(
      data / "models" / "fixture-slow.gguf",
      {.name = "Slow Fixture",
       .keys = {{"fixture.gate.run", gguf::Value::string(gate.string())},
                {"stt.capability.streaming", gguf::Value::boolean(false)}}}));
  std::ofstream(data / "settings_store.json")
      << json{{"settings",
               {{"onboarding_completed", true},
                {"selected_model", "fixture-slow"},
                {"overlay_style", "none"},
                {"model_unload_timeout", "immediately"},
                {"long_form_chunking", false},
                {"vad_enabled", false},
                {"vad_backend", "earshot"},
                {"log_level", "debug"}}}}
             .dump();
  const fs::path talk = profile_.path() / "talk.wav";
  auto spoken = speak_to_wav("slt", "the quick brown fox jumps over the lazy dog", talk);
  ASSERT_TRUE(spoken) << spoken.error();

  App app(profile_.path() / "vumo.log", {});
  std::optional<XReader::Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main) && x_.drawn(*main); }, 120s))
      << app.log();

  // A file dropped on the window becomes a job, whose engine run waits.
  XdndSource drag;
  ASSERT_TRUE(drag.ok());
  ASSERT_TRUE(drag.enter(*main, 420, 300, {talk.string()})) << app.log();
  ASSERT_TRUE(drag.drop()) << app.log();
  ASSERT_TRUE(eventually([&] { return logged("Queued file transcription for history entry"); })) << file_log();
  ASSERT_TRUE(eventually(waiting_at_gate, 120s)) << file_log();

  // Meanwhile the user dictates a sentence: its transcription waits for the
  // job's run to end.
  App start(profile_.path() / "start.log", {"--toggle-transcription"});
  ASSERT_TRUE(eventually([&] { return logged("Recording request accepted"); })) << file_log();
  (*pulse)->feeder("vumo_mic").write(read_wav_samples(talk));
  ASSERT_TRUE((*pulse)->feeder("vumo_mic").wait_until_written());
  App stop(profile_.path() / "stop.log", {"--toggle-transcription"});
  ASSERT_TRUE(eventually([&] { return logged("Recording stopped and samples retrieved"); }, 120s)) << file_log();

  // The job's run ends, and the job with it, while the dictation waits; the
  // jobs' tray update follows the job's choice about the model.
  open_gate();
  ASSERT_TRUE(eventually([&] {
    const std::string log = file_log();
    const auto job_ended = log.find("Background transcription of");
    return job_ended != std::string::npos && log.find("tray apply: ", job_ended) != std::string::npos;
  }, 120s)) << file_log();
  open_gate();
  ASSERT_TRUE(eventually([&] { return logged("Transcription completed in"); }, 120s)) << file_log();

  const std::string log = file_log();
  const auto job_ended = log.find("Background transcription of");
  ASSERT_NE(job_ended, std::string::npos) << log;
  ASSERT_LT(job_ended, log.find("Transcription completed in")) << "the job did not end while the dictation waited\n"
                                                               << log;
  // The model stayed for the dictation, which unloaded it once it was done.
  EXPECT_EQ(log.find("Immediately unloading model after background transcription"), std::string::npos) << log;
  EXPECT_TRUE(eventually([&] { return logged("Immediately unloading model after transcription"); })) << file_log();
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace vumo::testing
