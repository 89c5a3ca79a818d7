// The headless modes over a scripted backend and a fake clock: what reaches
// standard output and standard error, and the exit codes.
#include "cli/headless/headless.h"

// Designated initialisers below name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/temp_dir.h"
#include "tests/support/wav_bytes.h"

namespace vumo::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scripted answers; loads and runs move the fake clock by their durations.
class FakeBackend : public HeadlessBackend {
 public:
  // Only a reference is kept, so the clock must outlive the backend.
  explicit FakeBackend(FakeClock& clock) : clock_(clock) {}

  // The default is a successful empty list; a test sets nullopt to script a failed listing.
  std::optional<std::vector<engine::DeviceInfo>> devices = std::vector<engine::DeviceInfo>{};
  std::vector<model::ModelInfo> models;
  std::string selected;
  std::chrono::milliseconds load_time = 0ms;
  std::deque<std::expected<void, std::string>> load_results;  // empty: success
  // One entry is used up per transcription. Once the queue is empty, further runs take no time on
  // the clock.
  std::deque<std::chrono::milliseconds> run_times;
  std::string text = "hello world";
  // Unlike the queues this is not used up: while it is set, every transcription fails.
  std::optional<std::string> run_error;
  std::string backend_name = "CPU";
  std::string device_name = "AMD Ryzen 7 7840U";
  bool unload_after_each_run = false;
  bool throw_on_devices = false;

  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> loads;
  std::vector<std::size_t> run_sizes;
  int unloads = 0;

  std::optional<std::vector<engine::DeviceInfo>> list_compute_devices() override {
    if (throw_on_devices) throw std::runtime_error("supervisor state missing");
    return devices;
  }
  std::vector<model::ModelInfo> available_models() override { return models; }
  std::string selected_model() override { return selected; }
  std::expected<void, std::string> load_model(const std::string& id, std::optional<std::uint64_t> index) override {
    // The call is recorded and the time spent before the scripted result is looked at, so a
    // failing load also appears in `loads` and moves the clock.
    loads.emplace_back(id, index);
    clock_.advance(load_time);
    if (!load_results.empty()) {
      auto r = load_results.front();
      load_results.pop_front();
      // Returning here leaves `loaded_` as it was, so a failed first load leaves no model in
      // place.
      if (!r) return r;
    }
    loaded_ = true;
    return {};
  }
  std::optional<Compute> loaded_compute() override {
    return loaded_ ? std::optional<Compute>(Compute{backend_name, device_name}) : std::nullopt;
  }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples, Clock::time_point) override {
    run_sizes.push_back(samples.size());
    if (!run_times.empty()) {
      clock_.advance(run_times.front());
      run_times.pop_front();
    }
    if (run_error) return std::unexpected(*run_error);
    // Imitates the setting that unloads after each transcription: the next `loaded_compute` gives
    // nothing, which makes the run loop load again.
    if (unload_after_each_run) loaded_ = false;
    // No samples give no words, whatever text is scripted.
    return samples.empty() ? std::string() : text;
  }
  void unload_model() override {
    // Counts calls, including those made when no model is loaded, so tests can check that the
    // cleanup took place.
    ++unloads;
    loaded_ = false;
  }

 private:
  FakeClock& clock_;
  bool loaded_ = false;
};

// Only the fields that the table and its ordering use are set; the rest keep their defaults.
// Unless told otherwise a model is runnable and not recommended.
model::ModelInfo model_info(std::string id, std::string name, bool downloaded, bool recommended = false,
                            bool runnable = true) {
  model::ModelInfo m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.is_downloaded = downloaded;
  m.is_recommended = recommended;
  m.is_runnable = runnable;
  return m;
}

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vumo::testing::process_test_dir("vumo-headless");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A 16 kHz mono 16-bit file of `samples` samples (3 s by default).
  fs::path wav(std::size_t samples = 48000, vumo::testing::WavLayout layout = {}) {
    // The running number keeps files apart when one test writes several.
    fs::path p = dir_ / ("in-" + std::to_string(files_++) + ".wav");
    // A 16-bit mono sample takes two bytes, hence `samples * 2`. The temporary stream closes at
    // the end of the statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << vumo::testing::wav_bytes(layout, std::string(samples * 2, '\x01'));
    return p;
  }

  int run(const CliArgs& args) {
    // Clearing both streams lets each expectation see the latest run alone. The clock and the
    // backend's records are not reset, so counts add up over the runs of a test.
    out_.str("");
    err_.str("");
    return finish_headless_cli(args, backend_, clock_, out_, err_);
  }

  fs::path dir_;
  int files_ = 0;
  FakeClock clock_;
  // Members are built in declaration order, so the clock has to stay above the backend that refers
  // to it.
  FakeBackend backend_{clock_};
  std::ostringstream out_, err_;
};

TEST_F(HeadlessTest, DeviceListingLinesAndFailure) {
  // Each memory figure is named for what it is: a graphics device's own
  // memory, the system memory a processor uses; none when none is known.
  using engine::DeviceType;
  constexpr std::uint64_t MB = 1024 * 1024;
  const std::vector<engine::DeviceInfo> devices{
      {.name = "Vulkan0", .description = "Radeon 780M", .kind = "GPU", .device_type = DeviceType::Gpu,
       .memory_total = 3 * 1024 * MB + 1, .index = 1},
      {.name = "Vulkan1", .kind = "GPU", .device_type = DeviceType::Igpu, .memory_total = 512 * MB, .index = 2},
      {.name = "CPU", .description = "", .kind = "CPU", .device_type = DeviceType::Cpu, .memory_total = 24099 * MB},
      {.name = "NPU0", .kind = "ACCEL", .device_type = DeviceType::Accel, .memory_total = 64 * MB, .index = 3},
      {.name = "CPU", .kind = "CPU", .device_type = DeviceType::Cpu, .memory_total = 0}};
  backend_.devices = devices;
  // The JSON flag is set to show that the device listing stays plain text.
  CliArgs args{.list_devices = true, .list_models = true, .json = true};
  EXPECT_EQ(run(args), 0);
  // Model listing asked as well, but without a file only the devices are listed.
  EXPECT_EQ(out_.str(),
            "transcribe-cpp compute devices:\n"
            "  index=1 kind=GPU name=Radeon 780M vram=3072MB\n"
            "  index=2 kind=GPU name=Vulkan1 vram=512MB\n"
            "  index=- kind=CPU name=CPU ram=24099MB\n"
            "  index=3 kind=ACCEL name=NPU0 memory=64MB\n"
            "  index=- kind=CPU name=CPU\n");
  EXPECT_EQ(err_.str(), "");

  backend_.devices = std::vector<engine::DeviceInfo>{};
  EXPECT_EQ(run(args), 0);
  EXPECT_EQ(out_.str(), "No transcribe-cpp compute devices registered.\n");

  // Unlike the empty list above, no list at all is a failure: the output stays empty and the code
  // is 1.
  backend_.devices = std::nullopt;
  EXPECT_EQ(run(args), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "error: compute devices could not be listed (see the log for why)\n");
}

TEST_F(HeadlessTest, ModelTableListsUsableModelsFirstLinesUpIdsAndMarksInstalledModels) {
  // "turbo" is recommended but not runnable, so it moves to the end and carries the unsupported
  // mark instead; the others keep their order. The accented id has three bytes but two characters,
  // so it is padded with 16 spaces to the 18 of the longest id.
  backend_.models = {model_info("small", "Whisper Small", false, true),
                     model_info("turbo", "Whisper Turbo", false, true, false),
                     model_info("pocketsphinx-en-us", "Pocketsphinx En Us", true),
                     model_info("t\u00e9", "Accented", false)};
  EXPECT_EQ(run({.list_models = true}), 0);
  EXPECT_EQ(out_.str(),
            "Available models (\u2713 = installed):\n"
            "     small               Whisper Small  [recommended]\n"
            "  \u2713  pocketsphinx-en-us  Pocketsphinx En Us\n"
            "     t\u00e9                  Accented\n"
            "     turbo               Whisper Turbo  [not supported by this engine]\n");

  // A name read from a model file cannot steer the terminal.
  backend_.models = {model_info("evil\x1b", "Name\x1b]0;title\x07", true)};
  // ESC and BEL appear as the visible text \x1b and \x07, in the id as well as in the name.
  EXPECT_EQ(run({.list_models = true}), 0);
  EXPECT_EQ(out_.str(),
            "Available models (\u2713 = installed):\n"
            "  \u2713  evil\\x1b  Name\\x1b]0;title\\x07\n");

  backend_.models.clear();
  EXPECT_EQ(run({.list_models = true}), 0);
  EXPECT_EQ(out_.str(), "No models available.\n");
  // With JSON asked for, an empty list is still a valid document, not the sentence used by the
  // table.
  EXPECT_EQ(run({.list_models = true, .json = true}), 0);
  EXPECT_EQ(out_.str(), "[]\n");
}

TEST_F(HeadlessTest, ModelJsonIsPrettyWithTheRecordsFieldOrder) {
  auto m = model_info("pocketsphinx-en-us", "Pocketsphinx En Us", true);
  // NaN has no JSON form and must come out as null without failing the listing.
  m.accuracy_score = std::numeric_limits<float>::quiet_NaN();
  // One half is exact in binary, so the float prints without stray digits.
  m.speed_score = 0.5f;
  m.supported_languages = {"en"};
  backend_.models = {m};
  EXPECT_EQ(run({.list_models = true, .json = true}), 0);
  // The whole text is compared, so a field added, renamed or moved in the model record shows up
  // here.
  EXPECT_EQ(out_.str(),
            "[\n"
            "  {\n"
            "    \"id\": \"pocketsphinx-en-us\",\n"
            "    \"name\": \"Pocketsphinx En Us\",\n"
            "    \"description\": \"\",\n"
            "    \"filename\": \"\",\n"
            "    \"source\": \"Local\",\n"
            "    \"size_mb\": 0,\n"
            "    \"is_downloaded\": true,\n"
            "    \"is_downloading\": false,\n"
            "    \"partial_size\": 0,\n"
            "    \"accuracy_score\": null,\n"
            "    \"speed_score\": 0.5,\n"
            "    \"supports_translation\": false,\n"
            "    \"is_recommended\": false,\n"
            "    \"supported_languages\": [\n"
            "      \"en\"\n"
            "    ],\n"
            "    \"supports_language_selection\": false,\n"
            "    \"is_custom\": false,\n"
            "    \"supports_streaming\": false,\n"
            "    \"supports_language_detection\": false,\n"
            "    \"is_runnable\": true\n"
            "  }\n"
            "]\n");
}

TEST_F(HeadlessTest, RepeatedRunsAreTimedAndReportedAsJsonAndText) {
  backend_.load_time = 1234ms;
  // The best of the three is 600 ms, so the 3 s file gives a rate of 3.0 / 0.6 = 5.0. The report
  // keeps the times in run order, not sorted.
  backend_.run_times = {800ms, 600ms, 700ms};
  CliArgs args{.transcribe_file = wav(), .model = "pocketsphinx-en-us", .device_index = 2, .repeat = 3,
               .json = true};
  EXPECT_EQ(run(args), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "{\"audio_secs\":3.0,\"best_ms\":600,\"bound_backend\":\"CPU\",\"bound_device\":\"AMD Ryzen 7 7840U\",\"load_ms\":1234,"
            "\"model\":\"pocketsphinx-en-us\",\"requested_device\":\"index 2\",\"rtf\":5.0,"
            "\"text\":\"hello world\",\"transcribe_ms\":[800,600,700]}\n");
  EXPECT_EQ(err_.str(), "");
  // The model stays loaded between runs, so three runs need a single load.
  ASSERT_EQ(backend_.loads.size(), 1u);
  EXPECT_EQ(backend_.loads[0].second, std::optional<std::uint64_t>(2));
  EXPECT_EQ(backend_.run_sizes, (std::vector<std::size_t>{48000, 48000, 48000}));
  EXPECT_EQ(backend_.unloads, 1);

  // Text form: the device the load bound, not the request ("settings");
  // the selected model when none is given; 0 runs count as one.
  backend_.selected = "small";
  // 40000 samples last 2.5 s, and 2.5 / 0.7 prints as 3.57.
  backend_.run_times = {700ms};
  EXPECT_EQ(run({.transcribe_file = wav(40000), .repeat = 0}), 0);
  EXPECT_EQ(out_.str(),
            "model=small device=AMD Ryzen 7 7840U backend=CPU audio=2.50s load=1234ms best=700ms rtf=3.57x\n"
            "text: hello world\n");
  // Three runs from the first call and one from this, which shows that a repeat count of 0 still
  // ran once.
  EXPECT_EQ(backend_.run_sizes.size(), 4u);
}

TEST_F(HeadlessTest, AnEmptyFileGivesEmptyTextAndZeroRate) {
  // A file without samples is still loaded for and run once, so the list holds a single 0. The
  // zero best time takes the branch that avoids the division.
  EXPECT_EQ(run({.transcribe_file = wav(0), .model = "m", .json = true}), 0);
  EXPECT_EQ(out_.str(),
            "{\"audio_secs\":0.0,\"best_ms\":0,\"bound_backend\":\"CPU\",\"bound_device\":\"AMD Ryzen 7 7840U\",\"load_ms\":0,\"model\":\"m\","
            "\"requested_device\":\"settings\",\"rtf\":0.0,\"text\":\"\",\"transcribe_ms\":[0]}\n");
}

TEST_F(HeadlessTest, AModelUnloadedAfterARunIsLoadedAgainUntimed) {
  backend_.unload_after_each_run = true;
  backend_.load_time = 50ms;
  EXPECT_EQ(run({.transcribe_file = wav(), .model = "m", .repeat = 3, .json = true}), 0) << err_.str();
  // One load at the start and one before each of runs 2 and 3. The reported time stays at 50 ms
  // and does not add up to 150.
  EXPECT_EQ(backend_.loads.size(), 3u);
  EXPECT_NE(out_.str().find("\"load_ms\":50,"), std::string::npos) << out_.str();

  backend_.loads.clear();
  // The first load succeeds and the second fails. Unloading after each run is still on, so the
  // error strikes before run 2, and the first run's finished result is not printed.
  backend_.load_results = {{}, std::unexpected(std::string("worker crashed"))};
  EXPECT_EQ(run({.transcribe_file = wav(), .model = "m", .repeat = 3}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "error: reload before run 2 failed: worker crashed\n");
}

TEST_F(HeadlessTest, FailuresGiveOneErrorLineAndTheirExitCode) {
  const fs::path good = wav();
  // A FIFO nobody writes to would block the open forever; a folder is no file.
  const fs::path fifo = dir_ / "pipe.wav";
  // Asserted because the FIFO case below means nothing if the pipe was not created.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder.wav");
  struct Case {
    const char* name;
    CliArgs args;
    // Left empty by cases that need no special backend; the loop checks for that before calling
    // it.
    std::function<void(FakeBackend&)> script;
    int code;
    std::string err;
  };
  // Code 2 stands for bad input found before a load, 1 for a failure of the backend. The layout
  // braces give rate, channels, bits and the WAV format tag, where 1 is integer PCM and 3 is
  // float. The `wav` calls run while the table is built, so those files exist before the first
  // case starts.
  const Case cases[] = {
      {"no model", {.transcribe_file = good}, {}, 2,
       "error: no model selected (pass --model or pick one in the app)\n"},
      {"load", {.transcribe_file = good, .model = "gone"},
       [](FakeBackend& b) { b.load_results = {std::unexpected(std::string("Model not downloaded"))}; }, 1,
       "error: load_model('gone') failed: Model not downloaded\n"},
      {"run", {.transcribe_file = good, .model = "m"}, [](FakeBackend& b) { b.run_error = "engine fault"; }, 1,
       "error: transcribe failed: engine fault\n"},
      {"44.1 kHz", {.transcribe_file = wav(10, {44100, 1, 16, 1}), .model = "m"}, {}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 1 ch / 16-bit Int\n"},
      {"stereo", {.transcribe_file = wav(10, {16000, 2, 16, 1}), .model = "m"}, {}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 2 ch / 16-bit Int\n"},
      {"24-bit", {.transcribe_file = wav(10, {16000, 1, 24, 1}), .model = "m"}, {}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 24-bit Int\n"},
      {"float", {.transcribe_file = wav(10, {16000, 1, 32, 3}), .model = "m"}, {}, 2,
       "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
      {"missing", {.transcribe_file = dir_ / "nope.wav", .model = "m"}, {}, 2,
       "error: cannot open " + (dir_ / "nope.wav").string() + ": No such file or directory\n"},
      {"FIFO", {.transcribe_file = fifo, .model = "m"}, {}, 2,
       "error: cannot open " + fifo.string() + ": not a regular file\n"},
      {"folder", {.transcribe_file = dir_ / "folder.wav", .model = "m"}, {}, 2,
       "error: cannot open " + (dir_ / "folder.wav").string() + ": not a regular file\n"},
      {"panic", {.list_devices = true}, [](FakeBackend& b) { b.throw_on_devices = true; }, 1,
       "error: headless transcription panicked: supervisor state missing\n"},
  };
  for (const auto& c : cases) {
    // A fresh backend per case keeps one script from affecting the next and makes the unload count
    // below that of a single call.
    FakeBackend backend(clock_);
    if (c.script) c.script(backend);
    std::ostringstream out, err;
    EXPECT_EQ(finish_headless_cli(c.args, backend, clock_, out, err), c.code) << c.name;
    // Nothing may reach standard output on failure, so a program reading it never takes an error
    // for a result.
    EXPECT_EQ(out.str(), "") << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    EXPECT_EQ(backend.unloads, 1) << c.name << ": the model is unloaded whatever the outcome";
  }
}

TEST_F(HeadlessTest, ListingsComeBeforeTheTranscriptionWhenAFileIsGiven) {
  backend_.models = {model_info("m", "M", true)};
  // With a file present a successful listing no longer ends the call, so all three modes write in
  // turn. No run time is scripted, hence the best time of 0 ms and the rate of 0.00.
  EXPECT_EQ(run({.transcribe_file = wav(), .model = "m", .list_devices = true, .list_models = true}), 0);
  EXPECT_EQ(out_.str(),
            "No transcribe-cpp compute devices registered.\n"
            "Available models (\u2713 = installed):\n"
            "  \u2713  m  M\n"
            "model=m device=AMD Ryzen 7 7840U backend=CPU audio=3.00s load=0ms best=0ms rtf=0.00x\n"
            "text: hello world\n");
  // With no mode asked for, the call succeeds and prints nothing.
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace vumo::cli
