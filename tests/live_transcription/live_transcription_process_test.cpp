// The live worker of a dictation driving real worker processes: the default
// English model streams a sentence spoken by flite as the microphone would
// deliver it, and scripted fixture models take the failure paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "managers/transcription/cepstral_mean_file.h"
#include "managers/transcription/live/live_transcription.h"
#include "managers/transcription/modules/long_form_decoder.h"
#include "managers/transcription/transcription_manager.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/poll.h"
#include "tests/support/speech.h"

namespace vumo::transcription {
namespace {

using namespace vumo::model::testing;
using namespace std::chrono_literals;

class Logs : public vumo::testing::LogCapture {
 public:
  Logs() : LogCapture(1) {}
};

constexpr std::size_t kPiece = 1600;  // 100 ms

class LiveTranscriptionTest : public ::testing::Test {
 protected:
  LiveTranscriptionTest() : settings_(dir_.path() / "settings") {
    ::setenv("TRANSCRIBE_CACHE_DIR", VUMO_TEST_CACHE_DIR, 1);
    ::unsetenv("TRANSCRIBE_FAKE_GPU");
    fs::create_directories(models_dir());
  }

  ~LiveTranscriptionTest() override {
    if (manager_) {
      manager_->stop_stream_worker();
      wait_for_worker_end();
    }
    manager_.reset();
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process was left behind";
  }

  fs::path models_dir() const { return dir_.path() / "data/models"; }
  fs::path cepstral_means_file() const { return dir_.path() / "data" / kCepstralMeanFileName; }

  void fixture_model(const std::string& stem, std::vector<std::pair<std::string, gguf::Value>> keys) {
    auto written = vumo::testing::write_fixture_model(models_dir() / (stem + ".gguf"),
                                                      {.name = "Fixture " + stem, .keys = std::move(keys)});
    ASSERT_TRUE(written) << written.error();
  }

  TranscriptionManager& manager() {
    if (manager_) return *manager_;
    auto o = local_manager_options(dir_.path() / "data", catalog_, no_detector_, settings_);
    models_ = *model::ModelManager::create(o);
    TranscriptionManagerOptions options;
    options.events = &events_;
    options.models = models_;
    options.settings = &settings_.store();
    options.worker_launch.executable = VUMO_TEST_EXECUTABLE;
    options.live_worker = live::make_live_worker();
    options.cepstral_means_file = cepstral_means_file();
    options.chunk_detectors = make_chunk_detectors([](std::string_view relative) {
      return std::expected<fs::path, std::string>(fs::path(VUMO_TEST_RESOURCE_DIR) / relative);
    });
    manager_.emplace(TranscriptionManager::create(options).value());
    return *manager_;
  }

  void load(const std::string& id) {
    settings_.set([&](settings::AppSettings& s) { s.selected_model = id; });
    auto loaded = manager().load_model(id);
    ASSERT_TRUE(loaded) << loaded.error();
  }

  // What the microphone does while a dictation records. `paced`: each piece
  // waits (a little while at most) for the engine to answer the one before,
  // as audio that comes in real time would; otherwise the pieces come all
  // at once, as after a model load.
  void feed(const std::vector<float>& samples, bool paced = false) {
    auto listener = manager().live_feed_listener();
    for (std::size_t at = 0; at < samples.size(); at += kPiece) {
      const std::size_t answered = events_.payloads(live::kStreamTextEvent).size();
      listener(std::span(samples).subspan(at, std::min(kPiece, samples.size() - at)));
      for (int i = 0; paced && i < 20 && events_.payloads(live::kStreamTextEvent).size() == answered; ++i)
        std::this_thread::sleep_for(5ms);
    }
  }

  // What the pipeline does at the stop: none when there was no feed or the
  // worker closed the reply without an answer.
  std::optional<LiveResult> finish(std::size_t total) {
    std::optional<LiveFeed> feed = manager().take_stream_worker();
    if (!feed) return std::nullopt;
    auto [reply, rx] = make_channel<LiveResult>();
    if (!feed->sender.send(live::Finish{total, std::move(reply)})) return std::nullopt;
    return rx.recv();
  }

  void wait_for_worker_end() {
    for (int i = 0; i < 3000 && manager_->live_stream_claimed(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(manager_->live_stream_claimed()) << "the live worker did not end";
  }

  void wait_for_stream() {
    for (int i = 0; i < 3000 && !manager().is_live_streaming(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(manager().is_live_streaming()) << "the engine stream did not begin";
  }

  std::vector<live::StreamTextEvent> stream_events() const {
    std::vector<live::StreamTextEvent> out;
    for (const auto& p : events_.payloads(live::kStreamTextEvent)) {
      auto j = nlohmann::ordered_json::parse(p);
      EXPECT_EQ(j.begin().key(), "committed") << p;
      out.push_back({j["committed"], j["tentative"]});
    }
    return out;
  }

  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_;
  std::optional<catalog::LanguageDetectorSpec> no_detector_;  // the manager keeps a pointer to it
  std::shared_ptr<model::ModelManager> models_;
  RecordingEventSink events_;
  std::optional<TranscriptionManager> manager_;
};

TEST_F(LiveTranscriptionTest, ASpokenSentenceStreamsAndEndsWithTheBatchWords) {
  Logs logs;
  fs::copy_file(VUMO_TEST_DEFAULT_MODEL, models_dir() / "pocketsphinx-en-us.gguf");
  // Two sentences with a pause between them: the first is committed while
  // the second is still being heard.
  std::vector<float> samples;
  for (const char* sentence : {"please call stella and ask her to bring these things",
                               "the weather today is sunny with a light breeze"}) {
    const auto wav = dir_.path() / "sentence.wav";
    auto said = vumo::testing::speak_to_wav("slt", sentence, wav);
    ASSERT_TRUE(said) << said.error();
    auto padded = vumo::testing::pad_with_silence(vumo::testing::read_wav_samples(wav), 12000);
    ASSERT_GT(padded.size(), 32000u);
    samples.insert(samples.end(), padded.begin(), padded.end());
  }
  load("pocketsphinx-en-us");
  auto& m = manager();

  m.start_stream();
  wait_for_stream();
  feed(samples, true);
  auto result = finish(samples.size());
  ASSERT_TRUE(result) << "no live result";
  ASSERT_TRUE(*result) << result->error().to_string();
  wait_for_worker_end();
  EXPECT_FALSE(m.is_live_streaming());

  // Tentative text first, committed text growing behind it.
  auto events = stream_events();
  ASSERT_FALSE(events.empty());
  std::size_t first_tentative = events.size(), first_committed = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!events[i].tentative.empty()) first_tentative = std::min(first_tentative, i);
    if (!events[i].committed.empty()) first_committed = std::min(first_committed, i);
    if (i > 0) {
      EXPECT_EQ(events[i].committed.rfind(events[i - 1].committed, 0), 0u) << "committed text shrank";
    }
  }
  ASSERT_LT(first_tentative, events.size());
  ASSERT_LT(first_committed, events.size());
  EXPECT_LE(first_tentative, first_committed);

  // The live answer stands in for the batch run and gives its words (the
  // live pass normalises by an estimate: a word may come out otherwise).
  const auto live = m.transcribe(samples, std::chrono::steady_clock::now(), (*result).value());
  const auto batch = m.transcribe(samples, std::chrono::steady_clock::now());
  ASSERT_TRUE(live && batch);
  EXPECT_FALSE(live->text.empty());
  EXPECT_LE(vumo::testing::word_edit_distance(vumo::testing::words_of(batch->text), vumo::testing::words_of(live->text)),
            1u)
      << "batch: " << batch->text << "\nlive:  " << live->text;

  const std::size_t pieces = (samples.size() + kPiece - 1) / kPiece;
  const int started = logs.find("Live streaming transcription started (model 'pocketsphinx-en-us', backend '");
  const int finalised = logs.find(fmt::format("{} frames fed, {} updates emitted", pieces, events.size()));
  EXPECT_GE(started, 0);
  EXPECT_GT(finalised, started) << logs.all();
  EXPECT_FALSE(logs.contains("please call")) << "transcript text reached the log";
}

// The speaker's mean a dictation ends with is kept for its input device, and
// the first dictation after the next load on that device starts from it:
// released right after its words, it hears them as the session that learnt
// the mean would ("drove it to the coast", where the model's mean hears
// "drove into the test"). Later dictations, and the first one on another
// device, start from their session's own.
TEST_F(LiveTranscriptionTest, TheFirstDictationAfterALoadStartsFromTheMeanKeptForItsDevice) {
  Logs logs;
  fs::copy_file(VUMO_TEST_DEFAULT_MODEL, models_dir() / "pocketsphinx-en-us.gguf");
  auto spoken = [&](const char* sentence) {
    const auto wav = dir_.path() / "sentence.wav";
    auto said = vumo::testing::speak_to_wav("slt", sentence, wav);
    EXPECT_TRUE(said) << said.error();
    return vumo::testing::pad_with_silence(vumo::testing::read_wav_samples(wav));
  };
  const auto earlier = spoken("we will meet at the station after lunch on friday afternoon");
  const char* const next_words = "my brother bought a new car and drove it to the coast";
  const auto next = spoken(next_words);
  auto dictated = [&](const std::vector<float>& samples) {
    manager().start_stream();
    wait_for_stream();
    feed(samples, true);
    auto result = finish(samples.size());
    wait_for_worker_end();
    EXPECT_TRUE(result && *result);
    return result && *result ? (*result)->text : std::string();
  };
  const char* const kept_line = "The stream starts from the cepstral mean kept for input device";
  const std::string model_id = "pocketsphinx-en-us";

  // The worker keeps the mean after it has answered.
  auto kept_for = [&](const char* device) {
    std::optional<std::vector<float>> kept;
    vumo::testing::poll_until(
        [&] { return (kept = load_cepstral_mean(cepstral_means_file(), device, model_id)).has_value(); }, 60s);
    return kept;
  };

  load(model_id);
  dictated(earlier);
  const auto kept = kept_for("default");
  ASSERT_TRUE(kept) << "no mean kept for the default device";
  EXPECT_EQ(kept->size(), 13u);
  EXPECT_EQ(logs.count(kept_line), 0);

  manager().unload_model();
  load(model_id);
  EXPECT_EQ(dictated(next), next_words);
  EXPECT_EQ(logs.count(kept_line), 1);
  dictated(next);
  EXPECT_EQ(logs.count(kept_line), 1) << "only the first dictation after a load";

  settings_.set([](settings::AppSettings& s) { s.selected_microphone = "USB headset"; });
  manager().unload_model();
  load(model_id);
  dictated(next);
  EXPECT_EQ(logs.count(kept_line), 1) << "nothing was kept for this device";
  EXPECT_TRUE(kept_for("USB headset"));
  EXPECT_TRUE(kept_for("default"));
}

TEST_F(LiveTranscriptionTest, EngineFailuresSendTheRecordingToBatchOrFailIt) {
  fixture_model("no-begin", {{"fixture.fail.stream_begin", gguf::Value::u32(4)}});
  fixture_model("no-finalize", {{"fixture.fail.stream_finalize", gguf::Value::u32(4)}});
  fixture_model("silent", {{"fixture.text", gguf::Value::string("   ")}});
  fixture_model("fine", {});
  const std::vector<float> audio(16000, 0.01f);
  struct Case {
    std::string model;
    bool cancel;
    const char* log;
    bool feed_left;  // the worker leaves its feed for the pipeline
    bool answered;
    bool cancelled;
  };
  const Case cases[] = {
      {"no-begin", false, "Failed to begin stream: ", false, false, false},
      {"no-finalize", false, "Live transcription could not be finalized; falling back to batch transcription", true,
       false, false},
      {"silent", false, "Live transcription produced no text; retrying in batch", true, false, false},
      {"fine", true, "Live transcription finalize stopped: transcription was cancelled", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    Logs logs;
    load(c.model);
    auto& m = manager();
    m.start_stream();
    if (c.feed_left) wait_for_stream();
    feed(audio);
    if (!c.feed_left) {
      wait_for_worker_end();
      EXPECT_FALSE(m.take_stream_worker()) << "the feed was not cleared";
    }
    if (c.cancel) m.supervisor_shared().cancel_running_request();
    auto result = finish(audio.size());
    EXPECT_EQ(result.has_value(), c.answered);
    if (result) {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().cancelled, c.cancelled);
    }
    wait_for_worker_end();
    EXPECT_TRUE(logs.contains(c.log)) << logs.all();
    EXPECT_FALSE(m.is_live_streaming());
  }
}

TEST_F(LiveTranscriptionTest, EndStopsTheWorkerAndAnotherDictationMayStream) {
  fixture_model("fine", {{"fixture.delay_ms.stream_begin", gguf::Value::u32(200)}});
  load("fine");
  auto& m = manager();
  Logs logs;
  m.start_stream();
  m.start_stream();  // the first worker is still active
  EXPECT_EQ(logs.count("start_stream called while a stream worker is already active"), 1);
  feed(std::vector<float>(8000, 0.01f));
  m.stop_stream_worker();
  EXPECT_FALSE(m.is_live_streaming());
  wait_for_worker_end();
  EXPECT_FALSE(m.is_live_streaming());

  // The next dictation gets its own stream and a live answer.
  events_.clear();
  m.start_stream();
  wait_for_stream();
  const std::vector<float> audio(32000, 0.01f);
  feed(audio);
  auto result = finish(audio.size());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->text, "hello from the fixture");
  EXPECT_FALSE(stream_events().empty());
}

// The first dictation after a start presses while its own press loads the
// model: the audio recorded meanwhile waits for the stream, which begins as
// soon as the model is in and decodes it while the dictation still records,
// so that its stop has only the rest left, first pieces included.
TEST_F(LiveTranscriptionTest, ADictationPressedWhileTheModelLoadsStreamsAllItsAudio) {
  const fs::path gate = dir_.path() / "load-gate";
  fixture_model("slow-load", {{"fixture.gate.load", gguf::Value::string(gate.string())}});
  settings_.set([&](settings::AppSettings& s) { s.selected_model = "slow-load"; });
  auto& m = manager();
  Logs logs;
  ASSERT_TRUE(m.initiate_model_load(false));
  m.start_stream();
  const std::vector<float> audio(32000, 0.01f);
  feed(audio);
  // The load is still held at its gate: every piece came before the model.
  for (int i = 0; i < 3000 && !fs::exists(gate.string() + ".waiting"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(gate.string() + ".waiting")) << logs.all();
  EXPECT_TRUE(m.is_loading());
  EXPECT_FALSE(m.is_live_streaming());
  std::ofstream(gate).flush();
  wait_for_stream();
  // Still recording: the engine gives the words of what came during the load.
  ASSERT_TRUE(vumo::testing::poll_until([&] { return !stream_events().empty(); })) << logs.all();
  feed(audio);  // and the rest of the recording once it streams
  auto result = finish(2 * audio.size());
  ASSERT_TRUE(result) << "no live result: " << logs.all();
  ASSERT_TRUE(*result) << result->error().to_string();
  EXPECT_EQ((*result)->text, "hello from the fixture");
  EXPECT_FALSE(stream_events().empty());
  const std::size_t pieces = 2 * ((audio.size() + kPiece - 1) / kPiece);
  EXPECT_TRUE(logs.contains(fmt::format("for {:.2f}s streamed audio", 4.0))) << logs.all();
  EXPECT_TRUE(logs.contains(fmt::format("{} frames fed", pieces))) << logs.all();
}

TEST_F(LiveTranscriptionTest, WithoutAStreamingModelTheWorkerLeavesTheRecordingToBatch) {
  fixture_model("batch-only", {{"stt.capability.streaming", gguf::Value::boolean(false)}});
  const std::vector<float> audio(16000, 0.01f);
  auto& m = manager();
  {
    Logs logs;
    m.start_stream();  // no model loaded
    wait_for_worker_end();
    EXPECT_TRUE(logs.contains("Live preview: model '' is not a loaded transcribe-cpp model; streaming is "
                              "unavailable, using batch transcription"));
    EXPECT_FALSE(finish(audio.size()));
  }
  load("batch-only");
  for (bool chunking : {false, true}) {
    SCOPED_TRACE(chunking);
    settings_.set([&](settings::AppSettings& s) {
      s.long_form_chunking = chunking;
      s.vad_backend = settings::VadBackend::Earshot;
    });
    Logs logs;
    m.start_stream();
    feed(audio);
    if (!chunking) {
      wait_for_worker_end();
      EXPECT_FALSE(finish(audio.size()));
      continue;
    }
    // Live chunks that missed part of the recording are not trusted.
    EXPECT_FALSE(finish(audio.size() + 1));
    EXPECT_TRUE(logs.contains("Live chunks saw 16000 of the recording's 16001 samples; transcribing it in batch"));
    wait_for_worker_end();
    m.start_stream();
    feed(audio);
    auto result = finish(audio.size());
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->text, "hello from the fixture");
    EXPECT_TRUE(logs.contains("Live long-form chunking started (model 'batch-only')"));
  }
}

}  // namespace
}  // namespace vumo::transcription
