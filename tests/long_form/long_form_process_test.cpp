// The transcription manager with its long-form and language-detection parts
// plugged in, driving real worker processes: a long recording of sentences
// spoken by flite is decoded in chunks cut at its silences and joined, and a
// plan that asks for detection runs the in-process language detector
// (a scripted fixture model) before the run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "managers/transcription/modules/long_form_decoder.h"
#include "managers/transcription/modules/speech_language_detection.h"
#include "managers/transcription/transcription_manager.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/speech.h"

namespace vumo::transcription {
namespace {

using namespace vumo::model::testing;

using vumo::testing::LogCapture;
using vumo::testing::words_of;

// Drives a real TranscriptionManager through load, transcribe and unload and judges it by the
// returned text, language and error and by counts of log lines. Each test first puts its model
// files into models_dir() and changes the settings, then calls manager(), which builds the model
// manager and the transcription manager on first use and returns the same one afterwards. The
// resolver here turns a relative name into a path under the test resource directory, for the
// language detector and the long-form decoder alike. When a test ends, the fixture takes the
// manager down and checks that no child process remains.
vad::ResourceResolver test_resources() {
  return [](std::string_view relative) -> std::expected<fs::path, std::string> {
    return fs::path(VUMO_TEST_RESOURCE_DIR) / relative;
  };
}

class LongFormProcessTest : public ::testing::Test {
 protected:
  // setenv and unsetenv act on the whole process, so they run here, before manager() creates
  // anything that could read these variables.
  LongFormProcessTest() : settings_(dir_.path() / "settings") {
    ::setenv("TRANSCRIBE_CACHE_DIR", VUMO_TEST_CACHE_DIR, 1);
    ::unsetenv("TRANSCRIBE_FAKE_GPU");
    fs::create_directories(models_dir());
  }

  ~LongFormProcessTest() override {
    // The manager has to go first: a worker it still kept would be a child of this process and
    // fail the check below.
    manager_.reset();
    errno = 0;
    // With WNOHANG, waitpid returns 0 while a child is still running and a process id for one that
    // has exited but wasn't reaped. Only -1 means that there is no child of either kind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
  }

  fs::path models_dir() const { return dir_.path() / "data/models"; }

  std::vector<float> speak(const std::string& voice, const std::string& text) {
    // The file is named after the voice, so a second sentence by the same voice overwrites the
    // first. That does no harm, as the samples are read into memory before speak returns.
    const auto wav = dir_.path() / (voice + ".wav");
    auto said = vumo::testing::speak_to_wav(voice, text, wav);
    EXPECT_TRUE(said) << said.error();
    auto samples = vumo::testing::read_wav_samples(wav);
    EXPECT_GT(samples.size(), 16000u) << "flite produced no speech";
    return samples;
  }

  // The options receive plain pointers to events_ and to the settings store, so those members must
  // outlive manager_.
  TranscriptionManager& manager() {
    if (manager_) return *manager_;
    auto o = local_manager_options(dir_.path() / "data", catalog_, detector_, settings_);
    models_ = *model::ModelManager::create(o);
    TranscriptionManagerOptions options;
    options.events = &events_;
    options.models = models_;
    options.settings = &settings_.store();
    options.worker_launch.executable = VUMO_TEST_EXECUTABLE;
    options.language_detection = make_speech_language_detection(test_resources());
    options.long_form_decoder = make_long_form_decoder(test_resources());
    manager_.emplace(TranscriptionManager::create(options).value());
    return *manager_;
  }

  // Members are destroyed in reverse order, so the directory, being first, outlasts everything
  // that keeps files in it. settings_ is also built from its path, which needs dir_ to exist
  // already.
  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_;
  std::optional<catalog::LanguageDetectorSpec> detector_ = small_detector();
  std::shared_ptr<model::ModelManager> models_;
  RecordingEventSink events_;
  // Being last, this is destroyed before the event sink and the settings it points to, even
  // without the explicit reset in the destructor.
  std::optional<TranscriptionManager> manager_;
};

TEST_F(LongFormProcessTest, ALongRecordingIsDecodedInChunksCutAtSilencesAndJoined) {
  LogCapture logs;
  fs::copy_file(VUMO_TEST_BATCH_MODEL, models_dir() / "pocketsphinx-batch.gguf");
  const std::pair<std::string, std::string> sentences[] = {
      {"slt", "the quick brown fox jumps over the lazy dog"},
      {"rms", "please call stella and ask her to bring these things"},
      {"awb", "the weather today is sunny with a light breeze"},
      {"slt", "we will meet at the station at seven"},
      {"awb", "the children played in the park after school"},
      {"rms", "a large dog barked at the mail carrier"},
  };
  // Each sentence after half a second of silence, in an 11 s slot: 66 s in all.
  std::vector<float> recording;
  for (const auto& [voice, text] : sentences) {
    // Taken before anything is appended, so the slot is 176000 samples long including its leading
    // silence. With 8000 zeros and less than 160000 samples of speech, at least 8000 remain, so
    // the resize below pads with silence and can't cut a sentence.
    const std::size_t slot_end = recording.size() + 11 * 16000;
    recording.insert(recording.end(), 8000, 0.0f);
    auto spoken = speak(voice, text);
    ASSERT_LT(spoken.size(), 10u * 16000u) << text;
    recording.insert(recording.end(), spoken.begin(), spoken.end());
    recording.resize(slot_end, 0.0f);
  }
  ASSERT_EQ(recording.size(), 66u * 16000u);
  settings_.set([](settings::AppSettings& s) {
    s.selected_model = "pocketsphinx-batch";
    s.long_form_chunking = true;
  });

  auto& m = manager();
  ASSERT_TRUE(m.load_model("pocketsphinx-batch"));
  // The model offers neither long-form nor streaming decoding of its own, so the chunks counted
  // below are the work of the decoder plugged in by the fixture.
  ASSERT_FALSE(m.loaded_info()->supports_long_form);
  ASSERT_FALSE(m.loaded_info()->capabilities.supports_streaming);
  auto result = m.transcribe(recording, std::chrono::steady_clock::now());
  ASSERT_TRUE(result) << result.error().to_string();

  // Two chunks: the first cut in the middle of the silence after the third
  // sentence, the one nearest to 30 s.
  EXPECT_EQ(logs.count("Decoded long-form chunk 2 ("), 1);
  EXPECT_EQ(logs.count("Decoded 66.0s of audio in 2 chunks"), 1);
  const std::string first = logs.first("Long-form chunk: 0.0-");
  ASSERT_FALSE(first.empty());
  // The number follows the four characters "0.0-", and stod stops at the first character that
  // can't belong to it.
  const double cut = std::stod(first.substr(first.find("0.0-") + 4));
  // The third slot runs from 22 to 33 s and the fourth opens with half a second of silence, so the
  // gap after the third sentence ends at 33.5 s.
  EXPECT_GT(cut, 26.0) << first;
  EXPECT_LT(cut, 33.5) << first;

  // Every sentence, from both chunks, is in the joined text.
  const auto heard = words_of(result->text);
  for (const auto& [voice, text] : sentences) {
    const auto reference = words_of(text);
    std::size_t matched = 0;
    // A word counts if it was heard anywhere, whatever its order. Half of them are enough, as
    // recognition isn't exact: the first sentence has nine words and needs five, since 4 * 2 is
    // less than 9.
    for (const auto& w : reference) matched += std::find(heard.begin(), heard.end(), w) != heard.end();
    EXPECT_GE(matched * 2, reference.size()) << text << "\nheard: " << result->text;
  }
  EXPECT_EQ(result->language, "en");
  m.unload_model();
}

TEST_F(LongFormProcessTest, AFailingChunkFailsTheTranscriptionAndStopsTheRest) {
  LogCapture logs;
  auto written = vumo::testing::write_fixture_model(
      models_dir() / "failing.gguf",
      {.name = "Fixture failing",
       .text = std::nullopt,
       .keys = {{"stt.capability.streaming", gguf::Value::boolean(false)}, {"fixture.fail.run", gguf::Value::u32(7)}}});
  ASSERT_TRUE(written) << written.error();
  // long_form_chunking is left at its default here, unlike in the test above, and the recording is
  // still split.
  settings_.set([](settings::AppSettings& s) { s.selected_model = "failing"; });

  auto& m = manager();
  ASSERT_TRUE(m.load_model("failing"));
  // 100 s of silence: four chunks, of which only the first reaches the engine.
  auto result = m.transcribe(std::vector<float>(100 * 16000, 0.0f), std::chrono::steady_clock::now());
  ASSERT_FALSE(result);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // engine's own message open.
  EXPECT_EQ(result.error().to_string().rfind("transcribe-cpp transcription failed: ", 0), 0u)
      << result.error().to_string();
  // All four chunks are laid out and logged before decoding begins, which is why the failure of
  // the first doesn't lower this count, while no chunk is reported as decoded.
  EXPECT_EQ(logs.count("Long-form chunk: "), 4);
  EXPECT_EQ(logs.count("Chunk decoding stopped: "), 1);
  EXPECT_EQ(logs.count("Decoded long-form chunk"), 0);
  m.unload_model();
}

TEST_F(LongFormProcessTest, TheSpokenLanguageIsDetectedBeforeTheRun) {
  LogCapture logs;
  // The model knows two languages but is marked as unable to detect them, so the choice between
  // them falls to the separate detector.
  auto bilingual = vumo::testing::write_fixture_model(
      models_dir() / "bilingual.gguf",
      {.name = "Fixture bilingual",
       .languages = {"en", "de"},
       .text = "hallo welt",
       .keys = {{"stt.capability.lang_detect", gguf::Value::boolean(false)}}});
  ASSERT_TRUE(bilingual) << bilingual.error();
  auto detector = vumo::testing::write_fixture_model(models_dir() / detector_->filename,
                                                     {.languages = {}, .text = std::nullopt, .script = [](gguf::Writer& w) {
                                                        w.set_string_array("fixture.langid.labels", {"de", "en"});
                                                        w.set_f32_array("fixture.langid.probs", {0.8f, 0.15f});
                                                      }});
  ASSERT_TRUE(detector) << detector.error();
  settings_.set([](settings::AppSettings& s) {
    s.selected_model = "bilingual";
    s.selected_language = "auto";
    // The order matters: en comes first and is therefore the language used when detection isn't
    // possible, at the end of this test.
    s.spoken_languages = {"en", "de"};
  });
  // The speech is English, but the scripted detector gives de 0.8 and en 0.15. A result of "de"
  // can therefore come neither from the sound nor from the fallback, only from the detector's
  // answer.
  auto recording = speak("slt", "good morning everybody and welcome");

  auto& m = manager();
  ASSERT_TRUE(m.load_model("bilingual"));
  for (int run = 0; run < 2; ++run) {
    auto result = m.transcribe(recording, std::chrono::steady_clock::now());
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->language, "de");
    EXPECT_EQ(result->language_source, LanguageSource::Detected);
  }
  EXPECT_EQ(logs.count("Transcription language: de (Detected)"), 2);
  // Loaded once, kept between runs, and unloaded with the speech model.
  EXPECT_EQ(logs.count("Loaded the language detector"), 1);
  m.unload_model();
  EXPECT_EQ(logs.count("Language detector unloaded"), 1);

  // Without the detector file the plan's first language stands.
  fs::remove(models_dir() / detector_->filename);
  ASSERT_TRUE(m.load_model("bilingual"));
  auto result = m.transcribe(recording, std::chrono::steady_clock::now());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->language, "en");
  EXPECT_EQ(result->language_source, LanguageSource::Fallback);
  EXPECT_EQ(logs.count("the detector isn't downloaded; transcribing as en, the first preferred language"), 1);
  m.unload_model();
}

}  // namespace
}  // namespace vumo::transcription
