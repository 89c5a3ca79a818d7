// The transcription manager driving the real engine supervisor and worker
// processes (vumo --transcribe-worker): the default English model hears a
// sentence spoken by flite, and fixture models script the engine's answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "managers/transcription/transcription_manager.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/speech.h"

namespace vumo::transcription {
namespace {

using namespace vumo::model::testing;
using vumo::testing::pad_with_silence;
using vumo::testing::read_wav_samples;
using vumo::testing::speak_to_wav;
using vumo::testing::words_of;
using namespace std::chrono_literals;

// Log records of one test; the console shows errors only.
class Logs : public vumo::testing::LogCapture {
 public:
  Logs() : LogCapture(1) {}
};

// Builds the expected payload with the application's own serializer, so the tests compare fields
// and not a hand-written JSON text. A null id or name must become nullopt here, since a
// std::string cannot be made from a null pointer.
std::string event(std::string_view type, const char* id, const char* name, std::optional<std::string> error = {}) {
  return model_state_event_json({std::string(type), id ? std::optional<std::string>(id) : std::nullopt,
                                 name ? std::optional<std::string>(name) : std::nullopt, std::move(error)});
}

// The manager is not built with the fixture but on the first call of manager(), so that a test can
// first write its models, choose settings and set the environment.
class TranscriptionManagerProcessTest : public ::testing::Test {
 protected:
  TranscriptionManagerProcessTest() : settings_(dir_.path() / "settings"), launcher_(dir_.path(), VUMO_TEST_EXECUTABLE) {
    ::setenv("TRANSCRIBE_CACHE_DIR", VUMO_TEST_CACHE_DIR, 1);
    ::unsetenv("TRANSCRIBE_FAKE_GPU");
  }

  // The manager is released first, since the check needs its workers gone: waitpid returns -1 only
  // when this process has no child left, neither running nor waiting to be reaped.
  ~TranscriptionManagerProcessTest() override {
    manager_.reset();
    // Nothing the supervisor started outlives the manager.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
  }

  // The stem becomes the model id and "Fixture " plus the stem its display name, as the events
  // show. The keys script how the engine behaves. A failed assertion leaves only this helper, not
  // the test that called it.
  void fixture_model(const std::string& stem, const std::vector<std::pair<std::string, gguf::Value>>& keys) {
    auto written = vumo::testing::write_fixture_model(models_dir() / (stem + ".gguf"),
                                                      {.name = "Fixture " + stem, .keys = keys});
    ASSERT_TRUE(written) << written.error();
  }

  fs::path models_dir() const { return dir_.path() / "data/models"; }

  // Builds the manager once and then returns the same one, so `emulated` has an effect only on the
  // first call of a test. Models and settings are prepared before that call.
  TranscriptionManager& manager(bool emulated = false) {
    if (manager_) return *manager_;
    auto o = local_manager_options(dir_.path() / "data", catalog_, detector_, settings_);
    models_ = *model::ModelManager::create(o);
    TranscriptionManagerOptions options;
    options.events = &events_;
    options.models = models_;
    options.settings = &settings_.store();
    // The launcher script stands in for the executable, which is what makes worker_starts() count.
    options.worker_launch.executable = launcher_.path().string();
    options.x64_under_arm64_emulation = emulated;
    manager_.emplace(TranscriptionManager::create(options).value());
    return *manager_;
  }

  int worker_starts() const { return launcher_.starts(); }

  TempDir dir_;
  SettingsHarness settings_;
  // Every worker start goes through this script, which counts it.
  vumo::testing::CountingLauncher launcher_;
  std::vector<catalog::CatalogEntry> catalog_;
  std::optional<catalog::LanguageDetectorSpec> detector_;
  std::shared_ptr<model::ModelManager> models_;
  RecordingEventSink events_;
  std::optional<TranscriptionManager> manager_;
};

TEST_F(TranscriptionManagerProcessTest, TheDefaultModelTranscribesASpokenSentence) {
  fs::create_directories(models_dir());
  fs::copy_file(VUMO_TEST_DEFAULT_MODEL, models_dir() / "pocketsphinx-en-us.gguf");
  const std::string sentence = "the quick brown fox jumps over the lazy dog";
  const auto wav = dir_.path() / "sentence.wav";
  auto said = speak_to_wav("slt", sentence, wav);
  ASSERT_TRUE(said) << said.error();
  auto spoken = read_wav_samples(wav);
  // More than a second of audio, so that an empty or broken recording fails here and not as a poor
  // transcript.
  ASSERT_GT(spoken.size(), 16000u);
  auto samples = pad_with_silence(spoken);  // half a second of silence on both sides
  settings_.set([](settings::AppSettings& s) { s.selected_model = "pocketsphinx-en-us"; });

  auto& m = manager();
  auto loaded = m.load_model("pocketsphinx-en-us");
  ASSERT_TRUE(loaded) << loaded.error();
  const char* name = "PocketSphinx English (US)";
  // The whole list is compared, so an extra or missing event fails as well. The display name is
  // expected only once loading has completed.
  EXPECT_EQ(events_.payloads(kModelStateChangedEvent),
            (std::vector<std::string>{event("loading_started", "pocketsphinx-en-us", nullptr),
                                      event("loading_completed", "pocketsphinx-en-us", name)}));
  ASSERT_TRUE(m.loaded_info());
  EXPECT_EQ(m.loaded_info()->arch, "pocketsphinx");

  auto result = m.transcribe(samples, std::chrono::steady_clock::now());
  ASSERT_TRUE(result) << result.error().to_string();
  auto heard = words_of(result->text);
  auto reference = words_of(sentence);
  std::size_t matched = 0;
  // Counts the reference words heard anywhere, whatever their order. Of the nine words at least
  // seven must be found, which leaves room for two mistakes; "the" occurs twice and counts both
  // times.
  for (const auto& w : reference) matched += std::find(heard.begin(), heard.end(), w) != heard.end();
  EXPECT_GE(matched, reference.size() - 2) << result->text;
  EXPECT_EQ(result->language, "en");
  EXPECT_EQ(result->language_source, LanguageSource::Model);

  m.unload_model();
  EXPECT_FALSE(m.loaded_info());
  EXPECT_EQ(events_.payloads(kModelStateChangedEvent).back(), event("unloaded", nullptr, nullptr));
  // Loading, transcribing and unloading together used a single worker process.
  EXPECT_EQ(worker_starts(), 1);
}

TEST_F(TranscriptionManagerProcessTest, ConcurrentLoadRequestsStartOneWorker) {
  // The slow load keeps the first request in progress while the other callers arrive.
  fixture_model("slow", {{"fixture.delay_ms.load", gguf::Value::u32(300)}});
  settings_.set([](settings::AppSettings& s) { s.selected_model = "slow"; });
  auto& m = manager();
  std::vector<std::thread> callers;
  std::atomic<int> started{0};
  // Each call returns whether it started a load, and true adds 1. Four callers with a sum of 1
  // mean that exactly one of them started it.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { started += m.initiate_model_load(false); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  // A transcription asked for meanwhile waits for that load.
  auto result = m.transcribe(std::vector<float>(16000, 0.0f), std::chrono::steady_clock::now());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "hello from the fixture");
  // With the model already loaded, a further request starts nothing either.
  EXPECT_FALSE(m.initiate_model_load(false));
  EXPECT_EQ(worker_starts(), 1);
  EXPECT_EQ(m.get_current_model(), "slow");
}

// Covers two failures: a model that cannot be loaded, reported by the load call and an event, and
// a worker that dies during a transcription, reported by the transcribe call.
TEST_F(TranscriptionManagerProcessTest, EngineFailuresReachTheCaller) {
  fixture_model("broken", {{"fixture.fail.load", gguf::Value::u32(4)}});
  fixture_model("crashing", {{"fixture.abort_at", gguf::Value::string("run")}});
  auto& m = manager();
  auto failed = m.load_model("broken");
  ASSERT_FALSE(failed);
  // Read before the second model is loaded, so the list holds just the start and the failure of
  // the first load.
  auto events = events_.payloads(kModelStateChangedEvent);
  ASSERT_EQ(events.size(), 2u);
  // The event carries the same error text that the caller got.
  EXPECT_EQ(events[1], event("loading_failed", "broken", "Fixture broken", failed.error()));
  EXPECT_FALSE(m.get_current_model());

  // This model loads normally, because its abort is scripted for the run and not for the load.
  ASSERT_TRUE(m.load_model("crashing"));
  auto crashed = m.transcribe(std::vector<float>(16000, 0.0f), std::chrono::steady_clock::now());
  ASSERT_FALSE(crashed);
  // rfind with position 0 matches only at the start, so the test fixes the beginning of the
  // message and leaves the details of the crash open.
  EXPECT_EQ(crashed.error().to_string().rfind("transcribe-cpp transcription failed: transcription worker crashed", 0),
            0u)
      << crashed.error().to_string();
}

// The variable is set before the manager exists, so the worker inherits it. If an assertion ends
// the test early, the next fixture's constructor clears it.
TEST_F(TranscriptionManagerProcessTest, EnginePreparationListsTheDevicesOnceAndOffersTheGpus) {
  ::setenv("TRANSCRIBE_FAKE_GPU", "1", 1);
  Logs logs;
  auto& m = manager();
  prepare_transcription_engine(m);
  // find gives a position in the log, so 0 or more means that the line was written.
  EXPECT_GE(logs.find("transcribe-cpp initialized with 2 compute device(s): [Vulkan0 (Vulkan), CPU (CPU)]"), 0);
  auto offer = m.available_accelerators();  // from the cache
  EXPECT_EQ(offer.transcribe, (std::vector<std::string>{"auto", "cpu", "gpu"}));
  ASSERT_EQ(offer.gpu_devices.size(), 1u);
  EXPECT_EQ(offer.gpu_devices[0].name, "Simulated GPU");
  EXPECT_EQ(offer.gpu_devices[0].total_vram_mb, 8192u);
  EXPECT_FALSE(offer.gpu_devices[0].id.empty());
  // Still one start after the offer was read: the device list was not fetched by a second worker.
  EXPECT_EQ(worker_starts(), 1);
  ::unsetenv("TRANSCRIBE_FAKE_GPU");
}

// The flag is passed on the first manager() call, the only one that builds the manager.
TEST_F(TranscriptionManagerProcessTest, UnderEmulationOnlyTheCpuIsOffered) {
  Logs logs;
  auto& m = manager(true);
  m.initialize_engine();
  int warning = logs.find("running under emulation on an ARM64 host; disabling transcribe.cpp GPU acceleration");
  int listing = logs.find("transcribe-cpp initialized with 1 compute device(s): [CPU (CPU)]");
  EXPECT_GE(warning, 0);
  // Compares positions in the log: the warning must come before the device listing.
  EXPECT_GT(listing, warning);
  // The offer is "cpu" alone, without "auto" or "gpu", and the device list is empty.
  EXPECT_EQ(m.available_accelerators(), (AvailableAccelerators{{"cpu"}, {}}));
}

}  // namespace
}  // namespace vumo::transcription
