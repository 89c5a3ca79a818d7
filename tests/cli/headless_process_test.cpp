// The headless modes as a caller runs them: a fresh data folder with the
// default English model in it, real worker processes, and speech
// synthesised by flite. No display and no sound server take part.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "tests/cli/vumo_process.h"
#include "tests/support/speech.h"
#include "tests/support/wav_bytes.h"

namespace {

namespace fs = std::filesystem;
using vumo::testing::ProcessResult;

// Drives the command-line modes end to end against a data folder built for each test. The fixture
// links the default model into that folder, and its `vumo` helper points the child's data, home
// and model cache variables there, so settings and models of the user running the tests play no
// part. The tests then compare exit code, standard output and standard error, with WAV files that
// are bundled, spoken by flite or written with a chosen header. This id is both the link's file
// name and the value given to `--model`, so the two have to stay equal.
constexpr const char* kModelId = "pocketsphinx-en-us";

using vumo::testing::word_edit_distance;
using vumo::testing::words_of;

class HeadlessProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Tests within one program
    // share the path, so it is cleared first, which also removes what an aborted run left.
    root_ = fs::temp_directory_path() / ("vumo-headless-process-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    const fs::path models = root_ / "data" / "com.vumo.dictation" / "models";
    fs::create_directories(models);
    fs::create_directories(root_ / "home");
    // The default model is placed as a user places it: in the models folder.
    fs::create_symlink(VUMO_DEFAULT_MODEL, models / (std::string(kModelId) + ".gguf"));
  }
  // The model in the folder is a symbolic link; `remove_all` deletes the link and does not follow
  // it, so the model file itself stays.
  void TearDown() override { fs::remove_all(root_); }

  // Variables not named here are inherited. The console level defaults to "info" because the
  // listing test expects log lines on standard error.
  ProcessResult vumo(const std::vector<std::string>& args, const std::string& console_level = "info") {
    return vumo::testing::run_process(
        VUMO_BINARY, args,
        {.env = {{"XDG_DATA_HOME", (root_ / "data").string()},
                 {"HOME", (root_ / "home").string()},
                 {"HF_HOME", (root_ / "hf").string()},
                 {"SPDLOG_LEVEL", console_level}}});
  }

  // The file is named after the voice alone: a second text by the same voice in one test would
  // overwrite the first.
  fs::path speak(const std::string& voice, const std::string& text) {
    fs::path wav = root_ / (voice + ".wav");
    auto spoken = vumo::testing::speak_to_wav(voice, text, wav);
    EXPECT_TRUE(spoken) << spoken.error();
    return wav;
  }

  // Writes 3200 zero bytes of sample data, which at 16 kHz, mono and 16 bits are 1600 samples or
  // 0.1 s of silence. The stream is a temporary, so the file is closed and complete before the
  // path is returned.
  fs::path write_wav(const std::string& name, vumo::testing::WavLayout layout) {
    fs::path wav = root_ / name;
    std::ofstream(wav, std::ios::binary) << vumo::testing::wav_bytes(layout, std::string(3200, '\0'));
    return wav;
  }

  fs::path root_;
};

TEST_F(HeadlessProcessTest, ListingsLeaveStandardOutputToTheirResults) {
  ProcessResult devices = vumo({"--list-devices"});
  EXPECT_EQ(devices.exit_code, 0) << devices.err;
  EXPECT_TRUE(devices.out.starts_with("transcribe-cpp compute devices:\n")) << devices.out;
  // The processor's line names the system memory it works in, not video
  // memory it does not have.
  const auto cpu = devices.out.find(" kind=CPU ");
  ASSERT_NE(cpu, std::string::npos) << devices.out;
  // Cuts from the match to the end of that line, so the memory fields of other devices cannot
  // satisfy or fail the checks. The assertion before it is needed: `substr` throws when the start
  // is `npos`.
  const std::string cpu_line = devices.out.substr(cpu, devices.out.find('\n', cpu) - cpu);
  EXPECT_EQ(cpu_line.find("vram="), std::string::npos) << cpu_line;
  EXPECT_NE(cpu_line.find(" ram="), std::string::npos) << cpu_line;
  // Log lines went to standard error.
  EXPECT_NE(devices.err.find("[vumo_app_lib]"), std::string::npos) << devices.err;

  ProcessResult models = vumo({"--list-models", "--json"});
  ASSERT_EQ(models.exit_code, 0) << models.err;
  auto list = vumo::json::Value::parse(models.out);  // only the listing: it parses as a whole
  ASSERT_TRUE(list.is_array());
  auto entry = std::find_if(list.begin(), list.end(), [](const auto& m) { return m["id"] == kModelId; });
  ASSERT_NE(entry, list.end()) << models.out;
  EXPECT_EQ((*entry)["is_downloaded"], true);
  EXPECT_EQ((*entry)["source"], "Local");
  // Pins the number of fields of an entry; a field added to the listing has to be counted here.
  EXPECT_EQ(entry->size(), 19u);
  // What the shipped engine runs: the bundled model, and no catalog family.
  EXPECT_EQ((*entry)["is_runnable"], true);
  auto parakeet = std::find_if(list.begin(), list.end(), [](const auto& m) {
    return m["id"] == "pello-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf";
  });
  ASSERT_NE(parakeet, list.end());
  EXPECT_EQ((*parakeet)["is_runnable"], false);

  ProcessResult table = vumo({"--list-models"});
  EXPECT_EQ(table.exit_code, 0);
  EXPECT_NE(table.out.find("  \u2713  pocketsphinx-en-us "), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Parakeet Unified English 0.6B  [not supported by this engine]"), std::string::npos)
      << table.out;
}

TEST_F(HeadlessProcessTest, SynthesisedSpeechIsTranscribedWithFewWordErrors) {
  std::ifstream sample_text(fs::path(VUMO_SAMPLE_DIR) / "english.txt");
  std::string bundled_text;
  std::getline(sample_text, bundled_text);

  ProcessResult bundled = vumo({"--transcribe-file", (fs::path(VUMO_SAMPLE_DIR) / "english.wav").string(),
                                "--model", kModelId, "--repeat", "3", "--json"});
  ASSERT_EQ(bundled.exit_code, 0) << bundled.err;
  // Exactly one newline means the JSON result is a single line and nothing else was printed beside
  // it.
  ASSERT_EQ(std::count(bundled.out.begin(), bundled.out.end(), '\n'), 1) << bundled.out;
  auto run = vumo::json::Value::parse(bundled.out);
  EXPECT_EQ(run["model"], kModelId);
  EXPECT_EQ(run["requested_device"], "settings");
  EXPECT_TRUE(run["bound_backend"].is_string());
  // The device the model runs on, as the device listing names it.
  ASSERT_TRUE(run["bound_device"].is_string()) << bundled.out;
  const std::string bound_device = run["bound_device"].get<std::string>();
  ProcessResult devices = vumo({"--list-devices"});
  EXPECT_NE(devices.out.find(" name=" + bound_device), std::string::npos) << bound_device << "\n" << devices.out;
  EXPECT_GT(run["audio_secs"].get<double>(), 3.0);
  ASSERT_EQ(run["transcribe_ms"].size(), 3u);
  auto runs = run["transcribe_ms"].get<std::vector<std::uint64_t>>();
  // The three runs asked for by `--repeat 3` are listed one by one, and the reported best has to
  // be the smallest of them. The size check above also ensures that `min_element` has an element
  // to point to.
  EXPECT_EQ(run["best_ms"].get<std::uint64_t>(), *std::min_element(runs.begin(), runs.end()));
  EXPECT_GT(run["rtf"].get<double>(), 0.0);

  struct Spoken {
    std::string reference, heard;
  };
  std::vector<Spoken> spoken{{bundled_text, run["text"].get<std::string>()}};
  for (auto [voice, text] : {std::pair<std::string, std::string>{"awb", "the weather today is sunny with a light breeze from the west"},
                             {"slt", "please call stella and ask her to bring these things with her from the store"}}) {
    ProcessResult r = vumo({"-f", speak(voice, text).string(), "--model", kModelId});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.starts_with("model=pocketsphinx-en-us device=" + bound_device + " backend=")) << r.out;
    const auto line = r.out.find("\ntext: ");
    ASSERT_NE(line, std::string::npos) << r.out;
    // Skips the 7 characters of the marker, the newline and "text: ", and takes everything after
    // it as the transcript.
    spoken.push_back({text, r.out.substr(line + 7)});
  }

  std::size_t errors = 0, words = 0;
  for (const auto& s : spoken) {
    errors += word_edit_distance(words_of(s.reference), words_of(s.heard));
    words += words_of(s.reference).size();
  }
  // Errors are pooled over all texts, not averaged per text, so one poor sentence can be made up
  // for by the others. The two flite sentences have 12 and 15 words: on those 27 alone, 6 errors
  // would pass (0.22) and 7 would not (0.26).
  const double wer = static_cast<double>(errors) / static_cast<double>(words);
  EXPECT_LE(wer, 0.25) << "word error rate " << wer;
}

// The engine's configuration, printed at each model load (some 120 lines),
// is debug detail: standard error shows it only when asked for debug.
TEST_F(HeadlessProcessTest, TheEnginesConfigurationAtAModelLoadIsDebugDetail) {
  const std::string wav = (fs::path(VUMO_SAMPLE_DIR) / "english.wav").string();
  for (const std::string level : {"info", "debug"}) {
    SCOPED_TRACE(level);
    ProcessResult r = vumo({"--transcribe-file", wav, "--model", kModelId}, level);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.err);
    int configuration = 0;
    for (std::string line; std::getline(lines, line);) {
      // Two marks stand for the whole configuration print: its heading and the `-hmm` entry. Other
      // lines are skipped.
      if (line.find("-hmm") == std::string::npos && line.find("Current configuration") == std::string::npos) continue;
      ++configuration;
      EXPECT_NE(line.find("][DEBUG]"), std::string::npos) << line;
    }
    // Works both ways: no such line at "info", at least one at "debug". Without the second half,
    // the level check in the loop would pass when nothing was printed at all.
    EXPECT_EQ(configuration > 0, level == "debug") << r.err;
  }
}

TEST_F(HeadlessProcessTest, BadInputEndsWithItsMessageAndExitCode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  // Code 2 is for input or arguments that cannot be used, 1 for a model that fails to load. The
  // last two cases use a WAV with the default layout, so that they get past the format check to
  // the error they are about.
  const Case cases[] = {
      {{"-f", write_wav("cd.wav", {44100, 1, 16, 1}).string(), "--model", kModelId}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 1 ch / 16-bit Int\n"},
      {{"-f", write_wav("stereo.wav", {16000, 2, 16, 1}).string(), "--model", kModelId}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 2 ch / 16-bit Int\n"},
      {{"-f", (root_ / "absent.wav").string(), "--model", kModelId}, 2, "error: cannot open "},
      // No --model and nothing selected yet.
      {{"-f", write_wav("ok.wav", {}).string()}, 2,
       "error: no model selected (pass --model or pick one in the app)\n"},
      // A catalog model that is not on disk.
      {{"-f", write_wav("ok2.wav", {}).string(), "--model", "small"}, 1,
       "error: load_model('small') failed: Model not downloaded\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = vumo(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.err_start;
    EXPECT_EQ(r.out, "") << c.err_start;
    // Error lines are the only lines without the log layout.
    std::istringstream lines(r.err);
    std::string line, errors;
    while (std::getline(lines, line))
      if (!line.starts_with("[")) errors += line + "\n";
    // Compared as a beginning because the "cannot open" message goes on after the expected text.
    // The other expectations end in a newline and so fix their whole line; the count below allows
    // no second one.
    EXPECT_TRUE(errors.starts_with(c.err_start)) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
  }
}

}  // namespace
