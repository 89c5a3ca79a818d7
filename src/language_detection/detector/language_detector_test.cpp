/*
 * Checks how a language plan turns into a decision: picking a label from the detector's
 * probabilities, falling back when detection can't run or fails, and loading, reusing and
 * unloading the detector. Small model files written by `detector_model` carry the labels and
 * probabilities that the fixture engine answers with, so the expected numbers are known in
 * advance. `Harness` hands the model path, the voice-activity detector and the `LanguageDetector`
 * to the code under test, and a test sets its fields before the call to choose the outcome.
 * Captured log lines and `is_loaded()` show which path was taken.
 */
#include "language_detection/detector/language_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "platform/transcribe/fixture_model.h"
#include "settings/settings_types.h"
#include "tests/support/engine_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vumo::language_detection {
namespace {

namespace fs = std::filesystem;
namespace fx = transcribe_fixture;

using vumo::testing::LogCapture;

// A detector that calls every whole frame speech, or fails.
class AllSpeechVad final : public vad::VoiceActivityDetector {
 public:
  explicit AllSpeechVad(std::size_t frame_size) : frame_size_(frame_size) {}
  std::expected<vad::VadFrame, std::string> push_frame(std::span<const float> frame) override {
    return vad::VadFrame::speech(frame);
  }
  std::size_t frame_size() const override { return frame_size_; }
  void reset() override {}

 private:
  std::size_t frame_size_;
};

fs::path test_dir() {
  return vumo::testing::process_test_dir("language_detector_test");
}

// A detector model of the fixture engine answering with `labels`/`probs`.
fs::path detector_model(const std::string& name, std::vector<std::string> labels, std::vector<float> probs,
                        const std::function<void(gguf::Writer&)>& more = {}) {
  auto path = test_dir() / (name + ".gguf");
  auto written = vumo::testing::write_fixture_model(
      path, {.languages = {}, .text = std::nullopt, .script = [&](gguf::Writer& w) {
               // With empty `labels` none of the language keys are written. The file is then still
               // a fixture model but not a language detector, which the "plain" failure case
               // relies on.
               if (!labels.empty()) {
                 w.set_string_array(fx::kLangidLabels, labels);
                 w.set_f32_array(fx::kLangidProbs, probs);
                 w.set_f32(fx::kLangidSpeechRatio, 0.9f);
               }
               // `more` runs last, so a test can add keys such as a failure or a delay to the
               // finished model. The check is needed because calling an empty std::function
               // throws.
               if (more) more(w);
             }});
  // This can't be an ASSERT, since gtest's fatal assertions need a function returning void. After
  // a failed write the path is still returned and the test goes on.
  EXPECT_TRUE(written) << written.error();
  return path;
}

// "de" comes first among the candidates, which is why the fallback decisions in these tests name
// "de".
LanguagePlan::Detect detect_plan(bool model_can_detect = false) {
  return {{"de", "en"}, {"de", "en"}, model_can_detect};
}

// Goes through the settings so that their limits on the window apply too: 0 s gives the samples of
// 2 s and 100 s those of 30 s.
std::uint64_t window_of(std::uint32_t secs) {
  settings::AppSettings s;
  s.language_detection_window_secs = secs;
  return s.language_detection_window_samples();
}

// Fields are read when a service is called, not when `services()` is. With `path` unset there is
// no detector file, and with `vad_error` set no voice-activity detector can be made. The lambdas
// hold `this` and the result points at `detector`, so the harness must stay in place and outlive
// the services.
struct Harness {
  std::optional<fs::path> path;
  std::size_t frame_size = 160;
  std::optional<std::string> vad_error;
  LanguageDetector detector;

  DetectionServices services() {
    return {[this] { return path; },
            [this]() -> std::expected<std::unique_ptr<vad::VoiceActivityDetector>, std::string> {
              if (vad_error) return std::unexpected(*vad_error);
              return std::make_unique<AllSpeechVad>(frame_size);
            },
            &detector};
  }
};

TEST(ChooseDetectedLanguage, TopCandidateUncertaintyAndUnusableResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<engine::LangidCandidate> candidates;
    std::optional<std::string> chosen;
    bool uncertain;
  } cases[] = {
      {"0.40 x 1.5 = 0.60 > 0.55", {{"de", "", 0, 0.55f}, {"en", "", 0, 0.40f}}, "de", true},
      {"0.60 is not below 0.60", {{"de", "", 0, 0.60f}, {"en", "", 0, 0.40f}}, "de", false},
      {"detector label selects the model's spelling", {{"iw", "", 0, 0.9f}}, "he", false},
      {"top label not among the labels", {{"fr", "", 0, 0.9f}, {"de", "", 0, 0.1f}}, std::nullopt, false},
      {"top probability not finite", {{"de", "", 0, nan}}, std::nullopt, false},
      {"no candidates", {}, std::nullopt, false},
  };
  // The two lists are parallel: the detector's label "iw" stands at index 1, so the choice is the
  // model's "he" at the same index.
  const LanguagePlan::Detect plan{{"de", "he"}, {"de", "iw"}, false};
  for (const auto& c : cases) {
    engine::LangidResult result{c.candidates, 1.0f};
    EXPECT_EQ(choose_detected_language(plan, result), c.chosen) << c.name;
    EXPECT_EQ(is_uncertain(result), c.uncertain) << c.name;
  }
}

// No recording is passed and `path` is unset. Even the plan that asks for detection therefore ends
// in its first candidate, and the detector is never loaded.
TEST(DecideLanguage, PlansWithoutDetectionAreLogged) {
  LogCapture logs;
  Harness setup;
  EXPECT_EQ(decide_language({LanguagePlan::Fixed{"de", LanguageSource::Selected}}, {}, window_of(5), setup.services()),
            (LanguageDecision{"de", LanguageSource::Selected}));
  EXPECT_EQ(decide_language({LanguagePlan::ModelDecides{}}, {}, window_of(5), setup.services()),
            (LanguageDecision{std::nullopt, LanguageSource::Model}));
  EXPECT_EQ(decide_language({detect_plan()}, {}, window_of(5), setup.services()),
            (LanguageDecision{"de", LanguageSource::Fallback}));
  EXPECT_EQ(logs.count("Transcription language: de (Selected)"), 1);
  EXPECT_EQ(logs.count("Transcription language: auto (Model)"), 1);
  EXPECT_EQ(logs.count("Transcription language: de (Fallback)"), 1);
  EXPECT_FALSE(setup.detector.is_loaded());
}

// The model file is written once for the suite, and the tests only read its path. `model_` is
// valid between suite setup and teardown, which frees the path object but doesn't remove the file.
class DetectSpokenLanguageWithDetector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model_ = new fs::path(detector_model("de_en", {"de", "en"}, {0.55f, 0.40f}));
  }
  static void TearDownTestSuite() { delete model_; }
  static fs::path* model_;
};
fs::path* DetectSpokenLanguageWithDetector::model_ = nullptr;

// In each case detection stops before the detector is needed, so it must stay unloaded. A plan
// whose model can detect leaves the language open (nullopt) instead of naming "de", yet its source
// is still Fallback.
TEST_F(DetectSpokenLanguageWithDetector, FallbacksAndTheirNotes) {
  struct Case {
    const char* name;
    bool model_can_detect;
    bool detector_on_disk;
    std::size_t samples;
    std::optional<std::string> vad_error;
    LanguageDecision decision;
    const char* line;
  } cases[] = {
      {"detector missing", false, false, 32'000, std::nullopt, {"de", LanguageSource::Fallback},
       "Language detection: the detector isn't downloaded; transcribing as de, the first preferred language"},
      {"detector missing, the model can detect", true, false, 32'000, std::nullopt,
       {std::nullopt, LanguageSource::Fallback},
       "Language detection: the detector isn't downloaded; using the model's own detection"},
      {"7 999 samples are too few", false, true, 7'999, std::nullopt, {"de", LanguageSource::Fallback},
       "Language detection: skipped, 0.50 s of speech is under the 0.5 s minimum; transcribing as de"},
      {"a live stream has no samples", true, true, 0, std::nullopt, {std::nullopt, LanguageSource::Fallback},
       "Language detection: skipped, 0.00 s of speech is under the 0.5 s minimum; using the model's own detection"},
      {"shorter than one voice-activity frame", false, true, 100, std::nullopt, {"de", LanguageSource::Fallback},
       "skipped, 0.00 s of speech"},
      {"the voice-activity detector cannot be made", false, true, 32'000, "no model file",
       {"de", LanguageSource::Fallback}, "Language detection: VAD failed: no model file"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Harness setup;
    // A frame of one sample makes all samples count as speech. 7 999 samples at 16 kHz are 0.49994
    // s, below the minimum although the log rounds them to 0.50; frames of 160 would keep only 49
    // × 160 = 7 840. The exception needs 160, as its 100 samples must not fill one frame. The
    // std::string makes this a comparison of text and not of pointers.
    setup.frame_size = c.name == std::string("shorter than one voice-activity frame") ? 160 : 1;
    if (c.detector_on_disk) setup.path = *model_;
    setup.vad_error = c.vad_error;
    std::vector<float> recording(c.samples, 0.1f);
    EXPECT_EQ(detect_spoken_language(detect_plan(c.model_can_detect), recording, window_of(5), setup.services()),
              c.decision)
        << c.name;
    EXPECT_EQ(logs.count(c.line), 1) << c.name << "\n" << logs.all();
    EXPECT_FALSE(setup.detector.is_loaded()) << c.name;
  }
}

TEST_F(DetectSpokenLanguageWithDetector, IdentifiesEnoughSpeechWithinTheClampedWindow) {
  struct Case {
    std::uint32_t window_secs;
    std::size_t samples;
    const char* seconds;
  } cases[] = {
      {5, 8'000, "0.50 s of speech"},
      {0, 40'000, "2.00 s of speech"},      // 0 counts as 2 s
      {100, 35 * 16'000, "30.00 s of speech"},  // at most 30 s
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Harness setup;
    setup.path = *model_;
    std::vector<float> recording(c.samples, 0.1f);
    EXPECT_EQ(detect_spoken_language(detect_plan(), recording, window_of(c.window_secs), setup.services()),
              (LanguageDecision{"de", LanguageSource::Detected}));
    // 0.40 × 1.5 = 0.60 exceeds 0.55, hence "uncertain", but the language still counts as
    // detected. The 90.0% matches the 0.9 written by `detector_model`, not the sum 0.95. The text
    // stops after a comma, so the rest of the line is not checked.
    EXPECT_EQ(logs.count(fmt::format("Language detection: de (de 55.0%, en 40.0%; {}, allowed mass 90.0%, uncertain, ",
                                     c.seconds)),
              1)
        << logs.all();
  }
}

// One second of speech passes the minimum, so these cases get as far as the detector and fail
// there. Whatever goes wrong, the caller gets a usable decision, and the cause shows only in the
// log.
TEST(DetectSpokenLanguageFailures, EndInTheFallback) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    fs::path model;
    const char* line;
  } cases[] = {
      {"not a finite probability", detector_model("nan", {"de", "en"}, {nan, 0.1f}),
       "Language detection returned no usable language; transcribing as de, the first preferred language"},
      {"top label outside the plan", detector_model("fr", {"fr"}, {0.9f}),
       "Language detection returned no usable language"},
      {"identification fails",
       detector_model("fails", {"de"}, {0.9f},
                      [](gguf::Writer& w) { w.set_u32(std::string(fx::kFailPrefix) + "langid", 7); }),
       "Language detection failed: "},
      {"not a language detector", detector_model("plain", {}, {}),
       "Language detection failed: Model is not a language detector: "},
      {"file that does not load", test_dir() / "missing.gguf",
       "Language detection failed: Failed to load the language detector: "},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Harness setup;
    setup.path = c.model;
    setup.frame_size = 1;
    std::vector<float> recording(16'000, 0.1f);
    EXPECT_EQ(detect_spoken_language(detect_plan(), recording, window_of(5), setup.services()),
              (LanguageDecision{"de", LanguageSource::Fallback}))
        << c.name;
    EXPECT_EQ(logs.count(c.line), 1) << c.name << "\n" << logs.all();
  }
}

// The counts add up over the whole test. The second call must leave the count at 1, the call after
// `unload()` raises it to 2, and the one with another path to 3.
TEST(LanguageDetector, ReusesTheLoadedDetectorUntilUnloaded) {
  LogCapture logs;
  auto model = detector_model("reuse", {"de", "en"}, {0.7f, 0.2f});
  LanguageDetector detector;
  std::vector<float> speech(8'000, 0.1f);
  ASSERT_TRUE(detector.identify(model, speech, {"de", "en"}));
  ASSERT_TRUE(detector.identify(model, speech, {"de", "en"}));
  EXPECT_EQ(logs.count("Loaded the language detector"), 1);
  detector.unload();
  EXPECT_FALSE(detector.is_loaded());
  EXPECT_EQ(logs.count("Language detector unloaded"), 1);
  ASSERT_TRUE(detector.identify(model, speech, {"de", "en"}));
  EXPECT_EQ(logs.count("Loaded the language detector"), 2);

  // A detector file at another path replaces the loaded one.
  auto other = detector_model("reuse_other", {"de", "en"}, {0.7f, 0.2f});
  ASSERT_TRUE(detector.identify(other, speech, {"de", "en"}));
  EXPECT_EQ(logs.count("Loaded the language detector"), 3);
}

// The constructor takes a check that returns an error text when the backend is unusable. The model
// file itself is valid, so the error can only come from that check, and nothing may stay loaded.
TEST(LanguageDetector, NoLoadWithoutTheEngineBackend) {
  LanguageDetector detector([] { return std::optional<std::string>("no CPU backend"); });
  auto r = detector.identify(detector_model("no_backend", {"de"}, {0.9f}), std::vector<float>(8'000), {"de"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to initialize transcribe.cpp CPU backend: no CPU backend");
  EXPECT_FALSE(detector.is_loaded());
}

TEST(LanguageDetector, UnloadDuringADetectionLeavesItToThatDetection) {
  auto model = detector_model("slow", {"de"}, {0.9f},
                              [](gguf::Writer& w) { w.set_u32(std::string(fx::kDelayPrefix) + "langid", 500); });
  LanguageDetector detector;
  std::vector<float> speech(8'000, 0.1f);
  ASSERT_TRUE(detector.identify(model, speech, {"de"}));  // loaded, quick path

  // The promise only tells that the task has begun, not that it is inside `identify`. That is why
  // the loop below also polls `detecting()`; the delay written into the model keeps that state
  // visible long enough.
  std::promise<void> started;
  auto running = std::async(std::launch::async, [&] {
    started.set_value();
    return detector.identify(model, speech, {"de"});
  });
  started.get_future().wait();
  // Wait until the detection holds the detector (it runs for 500 ms).
  while (!detector.detecting()) std::this_thread::yield();
  detector.unload();  // returns at once
  // A wait of zero only asks for the state. The detection must still be running here, which proves
  // that `unload()` didn't wait for it.
  EXPECT_NE(running.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The running detection still succeeds after the unload. When it ends it must not put the
  // detector back, so nothing is loaded afterwards.
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(detector.is_loaded());
}

}  // namespace
}  // namespace vumo::language_detection
