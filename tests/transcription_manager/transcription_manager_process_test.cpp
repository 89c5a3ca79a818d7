// The transcription manager driving the real engine supervisor and worker
// processes (vumo --transcribe-worker): the default English model hears a
// sentence spoken by flite, and fixture models script the engine's answers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/log/log_setup.h"
#include "managers/model/model_test_support.h"
#include "managers/transcription/transcription_manager.h"

namespace vumo::transcription {
namespace {

using namespace vumo::model::testing;
using namespace std::chrono_literals;

// The samples of a 16-bit mono PCM WAV file as floats.
std::vector<float> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + at + 8 + 2 * i, 2);
        out.push_back(float(s) / 32768.0f);
      }
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) {
    std::string clean;
    for (char c : w)
      if (std::isalnum(static_cast<unsigned char>(c))) clean += char(std::tolower(static_cast<unsigned char>(c)));
    if (!clean.empty()) out.push_back(clean);
  }
  return out;
}

// Collects the log records of one test.
class Logs {
 public:
  Logs() {
    log::configure(log::Config{.console_to_stderr = true, .console_filter = log::ConsoleFilter({{"", 1}})});
    log::RUNTIME_LOG_LEVEL = 4;
    log::WEBVIEW_LOGGING_ENABLED = true;
    log::set_webview_hook([this](std::string p) {
      std::lock_guard lock(mutex_);
      records_.push_back(std::move(p));
    });
  }
  ~Logs() { log::reset(); }
  // Position of the first record holding `text`, or -1.
  int find(std::string_view text) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < records_.size(); ++i)
      if (records_[i].find(text) != std::string::npos) return int(i);
    return -1;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> records_;
};

std::string event(std::string_view type, const char* id, const char* name, std::optional<std::string> error = {}) {
  return model_state_event_json({std::string(type), id ? std::optional<std::string>(id) : std::nullopt,
                                 name ? std::optional<std::string>(name) : std::nullopt, std::move(error)});
}

class TranscriptionManagerProcessTest : public ::testing::Test {
 protected:
  TranscriptionManagerProcessTest() : settings_(dir_.path() / "settings") {
    ::setenv("TRANSCRIBE_CACHE_DIR", VUMO_TEST_CACHE_DIR, 1);
    ::unsetenv("TRANSCRIBE_FAKE_GPU");
    // Every worker start goes through this script, which counts it.
    launcher_ = dir_.path() / "worker.sh";
    std::ofstream(launcher_) << "#!/bin/sh\necho x >> '" << (dir_.path() / "starts").string() << "'\nexec '"
                             << VUMO_TEST_EXECUTABLE << "' \"$@\"\n";
    fs::permissions(launcher_, fs::perms::owner_all);
  }

  ~TranscriptionManagerProcessTest() override {
    manager_.reset();
    // Nothing the supervisor started outlives the manager.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
  }

  void fixture_model(const std::string& stem, const std::vector<std::pair<std::string, gguf::Value>>& keys) {
    gguf::Writer w;
    w.set_string("general.architecture", "fixture");
    w.set_string("general.name", "Fixture " + stem);
    w.set_string_array("general.languages", {"en"});
    w.set_string("fixture.text", "hello from the fixture");
    for (const auto& [k, v] : keys) w.set(k, v);
    fs::create_directories(models_dir());
    ASSERT_TRUE(w.write(models_dir() / (stem + ".gguf")));
  }

  fs::path models_dir() const { return dir_.path() / "data/models"; }

  TranscriptionManager& manager(bool emulated = false) {
    if (manager_) return *manager_;
    model::ModelManagerOptions o;
    o.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return dir_.path() / "data"; };
    o.hub_roots = [] { return std::vector<fs::path>{}; };
    o.catalog_entries = &catalog_;
    o.language_detector = &detector_;
    o.settings = &settings_.store();
    models_ = *model::ModelManager::create(o);
    TranscriptionManagerOptions options;
    options.events = &events_;
    options.models = models_;
    options.settings = &settings_.store();
    options.worker_launch.executable = launcher_.string();
    options.x64_under_arm64_emulation = emulated;
    manager_.emplace(options);
    return *manager_;
  }

  int worker_starts() const {
    std::ifstream in(dir_.path() / "starts");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) ++n;
    return n;
  }

  TempDir dir_;
  SettingsHarness settings_;
  fs::path launcher_;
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
  const std::string command = "flite -voice slt -t '" + sentence + "' -o '" + wav.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<float> samples(8000, 0.0f);  // half a second of silence on both sides
  auto spoken = read_wav(wav);
  ASSERT_GT(spoken.size(), 16000u);
  samples.insert(samples.end(), spoken.begin(), spoken.end());
  samples.insert(samples.end(), 8000, 0.0f);
  settings_.set([](settings::AppSettings& s) { s.selected_model = "pocketsphinx-en-us"; });

  auto& m = manager();
  auto loaded = m.load_model("pocketsphinx-en-us");
  ASSERT_TRUE(loaded) << loaded.error();
  const char* name = "PocketSphinx English (US)";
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
  for (const auto& w : reference) matched += std::find(heard.begin(), heard.end(), w) != heard.end();
  EXPECT_GE(matched, reference.size() - 2) << result->text;
  EXPECT_EQ(result->language, "en");
  EXPECT_EQ(result->language_source, LanguageSource::Model);

  m.unload_model();
  EXPECT_FALSE(m.loaded_info());
  EXPECT_EQ(events_.payloads(kModelStateChangedEvent).back(), event("unloaded", nullptr, nullptr));
  EXPECT_EQ(worker_starts(), 1);
}

TEST_F(TranscriptionManagerProcessTest, ConcurrentLoadRequestsStartOneWorker) {
  fixture_model("slow", {{"fixture.delay_ms.load", gguf::Value::u32(300)}});
  settings_.set([](settings::AppSettings& s) { s.selected_model = "slow"; });
  auto& m = manager();
  std::vector<std::thread> callers;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { started += m.initiate_model_load(false); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  // A transcription asked for meanwhile waits for that load.
  auto result = m.transcribe(std::vector<float>(16000, 0.0f), std::chrono::steady_clock::now());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->text, "hello from the fixture");
  EXPECT_FALSE(m.initiate_model_load(false));
  EXPECT_EQ(worker_starts(), 1);
  EXPECT_EQ(m.get_current_model(), "slow");
}

TEST_F(TranscriptionManagerProcessTest, EngineFailuresReachTheCaller) {
  fixture_model("broken", {{"fixture.fail.load", gguf::Value::u32(4)}});
  fixture_model("crashing", {{"fixture.abort_at", gguf::Value::string("run")}});
  auto& m = manager();
  auto failed = m.load_model("broken");
  ASSERT_FALSE(failed);
  auto events = events_.payloads(kModelStateChangedEvent);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], event("loading_failed", "broken", "Fixture broken", failed.error()));
  EXPECT_FALSE(m.get_current_model());

  ASSERT_TRUE(m.load_model("crashing"));
  auto crashed = m.transcribe(std::vector<float>(16000, 0.0f), std::chrono::steady_clock::now());
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().to_string().rfind("transcribe-cpp transcription failed: transcription worker crashed", 0),
            0u)
      << crashed.error().to_string();
}

TEST_F(TranscriptionManagerProcessTest, EnginePreparationListsTheDevicesOnceAndOffersTheGpus) {
  ::setenv("TRANSCRIBE_FAKE_GPU", "1", 1);
  Logs logs;
  auto& m = manager();
  prepare_transcription_engine(m);
  EXPECT_GE(logs.find("transcribe-cpp initialized with 2 compute device(s): [Vulkan0 (Vulkan), CPU (CPU)]"), 0);
  auto offer = m.available_accelerators();  // from the cache
  EXPECT_EQ(offer.transcribe, (std::vector<std::string>{"auto", "cpu", "gpu"}));
  ASSERT_EQ(offer.gpu_devices.size(), 1u);
  EXPECT_EQ(offer.gpu_devices[0].name, "Simulated GPU");
  EXPECT_EQ(offer.gpu_devices[0].total_vram_mb, 8192u);
  EXPECT_FALSE(offer.gpu_devices[0].id.empty());
  EXPECT_EQ(worker_starts(), 1);
  ::unsetenv("TRANSCRIBE_FAKE_GPU");
}

TEST_F(TranscriptionManagerProcessTest, UnderEmulationOnlyTheCpuIsOffered) {
  Logs logs;
  auto& m = manager(true);
  m.initialize_engine();
  int warning = logs.find("running under emulation on an ARM64 host; disabling transcribe.cpp GPU acceleration");
  int listing = logs.find("transcribe-cpp initialized with 1 compute device(s): [CPU (CPU)]");
  EXPECT_GE(warning, 0);
  EXPECT_GT(listing, warning);
  EXPECT_EQ(m.available_accelerators(), (AvailableAccelerators{{"cpu"}, {}}));
}

}  // namespace
}  // namespace vumo::transcription
