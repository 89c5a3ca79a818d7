// The transcription manager against a scripted engine thread: the same
// command channel and shared block as the real supervisor, answered by the
// test, so that events, guards and policies can be checked without worker
// processes.
#include "managers/transcription/transcription_manager.h"

#include <gtest/gtest.h>

#include <future>
#include <system_error>
#include <thread>

#include "base/log/log_setup.h"
#include "managers/transcription/transcription_control.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"

namespace vumo::transcription {
namespace {

using namespace std::chrono_literals;
using namespace vumo::model::testing;
using supervisor::SupervisorCommand;
using supervisor::SupervisorShared;
namespace cmd = supervisor::command;
namespace proto = engine_supervisor::protocol;

// Inherits from the lambdas it is given and brings their call operators into one overload set, so
// `std::visit` picks a handler by the command's type. A handler that names its type is preferred
// over a generic `auto&` one, which is why a catch-all can stand beside the specific handlers.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the braced lambdas, whose closure types have no names that could be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Answers the manager's commands the way the supervisor does: loads publish
// their record unless an unload came in between, unloads clear it, runs
// answer cancelled when the cancel generation moved.
engine::Transcript hello_transcript() {
  // The padding and the double space are deliberate: a test that then reads "hello world" has
  // shown that the text went through the clean-up and was not passed on raw.
  engine::Transcript t;
  t.text = " hello  world ";
  return t;
}

// The scripts below are called on the engine thread without `mutex_`, so a test has to replace
// them while no command is being answered. Waiting for a load or a run to return is enough,
// because a script has finished before its reply is sent.
class ScriptedEngine {
 public:
  // Decides the answer to a load. A value is published as the loaded model, while an error clears
  // the record, as after a load that lost the previous model.
  std::function<std::expected<LoadedInfo, TranscribeError>(const supervisor::LoadRequest&)> on_load =
      [](const supervisor::LoadRequest&) { return std::expected<LoadedInfo, TranscribeError>(default_info()); };
  // Decides the answer to a run that was not cancelled beforehand. It receives just the options,
  // so the samples play no part in the scripted transcript.
  std::function<std::expected<engine::Transcript, TranscribeError>(const engine::RunOptions&)> on_run =
      [](const engine::RunOptions&) {
        return std::expected<engine::Transcript, TranscribeError>(hello_transcript());
      };
  // When set, a load waits for this before it answers.
  std::shared_future<void> load_gate;

  // One language and otherwise default capabilities. With "en" as the sole choice, a run is made
  // in "en" with the source `Model`; tests of translation, detection or streaming start from this
  // record and widen it.
  static LoadedInfo default_info() {
    LoadedInfo info;
    info.arch = "fixture";
    info.backend = "cpu";
    info.device = "CPU";
    info.capabilities.languages = {"en"};
    return info;
  }

  // The returned function captures `this`, so the script has to outlive the thread it starts. That
  // is why the fixture declares its manager after its engine, and why tests with an engine of
  // their own declare it before the manager.
  EngineStarter starter() {
    return [this](std::shared_ptr<SupervisorShared> shared) {
      auto [tx, rx] = make_channel<SupervisorCommand>();
      // The receiver moves into the thread, and the lambda is `mutable` because receiving needs a
      // non-const receiver. Holding `shared` by value keeps the shared block alive for as long as
      // the loop uses it.
      std::jthread thread([this, shared, rx = std::move(rx)]() mutable { loop(*shared, rx); });
      return std::pair{std::move(tx), std::move(thread)};
    };
  }

  // Returns a copy made under the lock, so the test can look at the requests while the engine
  // thread is still adding to them.
  std::vector<supervisor::LoadRequest> loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  std::vector<engine::RunOptions> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  int unloads() {
    std::lock_guard lock(mutex_);
    return unloads_;
  }

 private:
  // Answers one command at a time in the order of arrival, and ends when the channel yields no
  // more. A load held at its gate therefore also holds back the commands queued behind it.
  void loop(SupervisorShared& shared, Receiver<SupervisorCommand>& rx) {
    while (auto c = rx.recv()) {
      std::visit(Overloaded{
                     [&](cmd::Load& load) {
                       {
                         // The inner block releases the lock before the gate is waited for.
                         // Otherwise a test that calls `loads()` during a held load would block
                         // until the gate opens.
                         std::lock_guard lock(mutex_);
                         loads_.push_back(load.request);
                       }
                       // A default-constructed shared future has no state and must not be waited
                       // on, so an unset gate is skipped. Once opened, the gate stays open for
                       // later loads too.
                       if (load_gate.valid()) load_gate.wait();
                       auto answer = on_load(load.request);
                       // The record is published before the reply goes out, so a caller that sees
                       // the load succeed also finds the model in the shared block. The publishing
                       // is conditional: an unload requested during the load keeps the record
                       // empty, although the reply still carries the load's answer.
                       if (answer) {
                         (void)shared.loaded_model().publish_if_current(*answer);
                       } else {
                         // A failed load leaves no model behind, not even the one that was loaded
                         // before it.
                         shared.loaded_model().clear();
                       }
                       (void)load.reply.send(std::move(answer));
                     },
                     [&](cmd::Unload& unload) {
                       {
                         std::lock_guard lock(mutex_);
                         ++unloads_;
                       }
                       // The record is cleared and the unload marked as carried out before the
                       // acknowledgement is sent. A caller that has waited for the acknowledgement
                       // can thus rely on `loaded_info()` being empty.
                       shared.loaded_model().clear();
                       shared.loaded_model().unload_carried_out();
                       (void)unload.reply.send(supervisor::Ack{});
                     },
                     [&](cmd::Transcribe& run) {
                       {
                         // The run is recorded before the cancel check, so `runs()` also counts
                         // requests that end up answered as cancelled.
                         std::lock_guard lock(mutex_);
                         runs_.push_back(run.options);
                       }
                       // Compares the generation the run was started under with the current one. A
                       // cancel issued before the request took its generation does not affect it;
                       // one issued afterwards makes it end here without calling `on_run`.
                       if (shared.is_cancelled(run.generation)) {
                         (void)run.reply.send(std::unexpected(TranscribeError{true, {}}));
                         // Leaves the visitor's handler, not the loop: the engine goes on to the
                         // next command.
                         return;
                       }
                       (void)run.reply.send(on_run(run.options));
                     },
                     [](auto&) {},
                 },
                 *c);
    }
  }

  // Guards the three records below it, which the engine thread writes and the test thread reads.
  // The scripts and the gate are outside its protection.
  std::mutex mutex_;
  std::vector<supervisor::LoadRequest> loads_;
  std::vector<engine::RunOptions> runs_;
  int unloads_ = 0;
};

// Carries a plan out without listening to audio: a fixed plan keeps its language and source, a
// detection plan is answered with "de", and another plan leaves the choice to the model. Tests
// list "fr" before "de" as spoken languages, so the detector's answer can be told apart from the
// plan's fallback.
class FakeDetection final : public SpeechLanguageDetection {
 public:
  LanguageDecision decide(const TranscriptionManager&, const settings::AppSettings&, const LanguagePlan& plan,
                          std::span<const float>) override {
    if (const auto* fixed = std::get_if<LanguagePlan::Fixed>(&plan.value)) return {fixed->language, fixed->source};
    if (std::holds_alternative<LanguagePlan::Detect>(plan.value)) return {"de", LanguageSource::Detected};
    return {std::nullopt, LanguageSource::Model};
  }
  void unload() override { ++unloaded; }
  // Atomic because an unload can come from the idle watcher's thread as well as from the test's
  // own.
  std::atomic<int> unloaded{0};
};

// Log records of one test; the console shows errors only.
class Logs : public vumo::testing::LogCapture {
 public:
  Logs() : LogCapture(1) {}
};

// A fake clock whose wall-clock time can also be set back.
class ShiftableClock final : public Clock {
 public:
  time_point now() const override { return base.now(); }
  // The shift moves wall-clock time alone. `now()` and the sleeps keep running on the unshifted
  // base, so setting the clock back changes measured idle times without disturbing a sleeping
  // watcher.
  std::chrono::system_clock::time_point system_now() const override { return base.system_now() + shift.load(); }
  // Sleeps are passed to `base`, so a test has to ask `base` whether the watcher has gone to
  // sleep.
  bool sleep_until(time_point deadline, const CancelToken& cancel) override { return base.sleep_until(deadline, cancel); }
  void advance(duration d) { base.advance(d); }
  FakeClock base;
  std::atomic<std::chrono::milliseconds> shift{std::chrono::milliseconds(0)};
};

// Builds the expected payload with the same serializer the manager's events use; a null argument
// becomes an absent field. Tests compare whole strings, so a field that is wrongly filled in or
// left out also fails them.
std::string event(std::string_view type, const char* id = nullptr, const char* name = nullptr,
                  const char* error = nullptr) {
  return model_state_event_json({std::string(type), id ? std::optional<std::string>(id) : std::nullopt,
                                 name ? std::optional<std::string>(name) : std::nullopt,
                                 error ? std::optional<std::string>(error) : std::nullopt});
}

// The order of the members matters, as they are built from top to bottom and destroyed in reverse:
// the directory comes before the settings stored in it, the event sink before the notice store
// that refers to it, and the engine script before the manager whose thread uses it.
class TranscriptionManagerTest : public ::testing::Test {
 protected:
  TranscriptionManagerTest() : settings_(dir_.path() / "settings") {
    // The model file is in place before the registry is created over the same directory. Tests
    // address the model by the file's stem, "local-en", while events and notices show the name
    // from its metadata, "Local English".
    write_gguf(dir_.path() / "data/models/local-en.gguf",
               {.architecture = "fixture", .name = "Local English", .languages = std::vector<std::string>{"en"}});
    auto o = local_manager_options(dir_.path() / "data", catalog_, detector_, settings_);
    models_ = *model::ModelManager::create(o);
    settings_.set([](settings::AppSettings& s) { s.selected_model = "local-en"; });
  }

  // Builds a fresh set of options on each call, so a test can change one field for a manager of
  // its own. The pointers lead into the fixture, and a manager made from them must not outlive it.
  TranscriptionManagerOptions options() {
    TranscriptionManagerOptions o;
    o.events = &events_;
    o.models = models_;
    o.settings = &settings_.store();
    o.notices = &notices_;
    // Records the notice as raised and stores it as well. A notice found in `notices_` but not in
    // `raised_` was therefore stored directly, without going through the raiser.
    o.raise_notice = [this](notices::Notice n) {
      raised_.push_back(n);
      notices_.store_notice(std::move(n));
    };
    o.is_recording = [this] { return recording_.load(); };
    o.clock = &clock_;
    o.start_engine = engine_.starter();
    o.language_detection = detection_;
    // Fixed here so that the expected backends do not depend on the machine that runs the tests.
    o.x64_under_arm64_emulation = false;
    return o;
  }

  // Creates the manager on first use, so a test can prepare settings and engine scripts
  // beforehand. Later calls return the same manager, and `options()` is not consulted again.
  TranscriptionManager& manager() {
    if (!manager_) manager_.emplace(TranscriptionManager::create(options()).value());
    return *manager_;
  }

  std::vector<std::string> model_events() { return events_.payloads(kModelStateChangedEvent); }

  TempDir dir_;
  SettingsHarness settings_;
  std::vector<catalog::CatalogEntry> catalog_ = small_catalog();
  std::optional<catalog::LanguageDetectorSpec> detector_;
  std::shared_ptr<model::ModelManager> models_;
  RecordingEventSink events_;
  notices::NoticeStore notices_{events_};
  std::vector<notices::Notice> raised_;
  std::atomic<bool> recording_{false};
  ShiftableClock clock_;
  std::shared_ptr<FakeDetection> detection_ = std::make_shared<FakeDetection>();
  ScriptedEngine engine_;
  std::optional<TranscriptionManager> manager_;  // destroyed before the engine script
};

// An exception from the thread's start must not escape `create`: it comes back as the manager's
// own message, without the system error's text.
TEST_F(TranscriptionManagerTest, AnEngineThreadThatCannotStartIsAnError) {
  auto o = options();
  o.start_engine = [](std::shared_ptr<supervisor::SupervisorShared>)
      -> std::pair<Sender<supervisor::SupervisorCommand>, std::jthread> {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto created = TranscriptionManager::create(std::move(o));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "failed to start the transcription engine thread");
}

TEST_F(TranscriptionManagerTest, AFreshManagerHasNoModel) {
  auto& m = manager();
  EXPECT_FALSE(m.get_current_model());
  EXPECT_FALSE(m.is_loading());
  EXPECT_FALSE(m.loaded_info());
  // The activity time starts at the moment of creation rather than at 0. The fake clock has not
  // moved since then, so both sides are equal.
  EXPECT_EQ(m.last_activity_ms(), now_ms(clock_));
  EXPECT_EQ(now_ms(clock_), 1704067200000u);
}

// An unknown id and a model that is not downloaded are refused before the engine is asked, yet
// they are still announced as a started and a failed load. The unknown id has no registry entry,
// so its failure event carries no name.
TEST_F(TranscriptionManagerTest, LoadFailuresAreAnnouncedAndReturned) {
  struct Case {
    const char* id;
    std::optional<TranscribeError> engine_error;
    const char* name;
    const char* text;
  } cases[] = {
      {"nope", {}, nullptr, "Model not found: nope"},
      {"acme/beta-gguf/beta-F16.gguf", {}, "Beta", "Model not downloaded"},
      {"local-en", TranscribeError::failed("bad model file"), "Local English", "bad model file"},
      {"local-en", TranscribeError{true, {}}, "Local English", "transcription was cancelled"},
  };
  auto& m = manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    events_.clear();
    // Reads the case's error without checking that there is one. This holds because the first two
    // cases, which have none, are turned down before a load command is sent; the count after the
    // loop confirms it.
    engine_.on_load = [&](const supervisor::LoadRequest&) -> std::expected<LoadedInfo, TranscribeError> {
      return std::unexpected(*c.engine_error);
    };
    auto r = m.load_model(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(model_events(), (std::vector<std::string>{event("loading_started", c.id),
                                                        event("loading_failed", c.id, c.name, c.text)}));
    EXPECT_FALSE(m.get_current_model());
  }
  EXPECT_EQ(engine_.loads().size(), 2u);  // only the last two reached the engine
}

TEST_F(TranscriptionManagerTest, ASuccessfulLoadSetsTheModelTouchesActivityAndClearsModelNotices) {
  using notices::NoticeCode;
  using notices::NoticeSource;
  // Three notices from different sources: the load has to clear the dictation and model ones and
  // keep the file job's, which a loaded model does not settle.
  notices_.store_notice({NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error, NoticeSource::Dictation, "x"});
  notices_.store_notice({NoticeCode::NoModelSelected, notices::NoticeLevel::Error, NoticeSource::Model, {}});
  notices_.store_notice({NoticeCode::FileTranscriptionFailed, notices::NoticeLevel::Error, NoticeSource::File, {}});
  engine_.on_load = [](const supervisor::LoadRequest&) -> std::expected<LoadedInfo, TranscribeError> {
    LoadedInfo info = ScriptedEngine::default_info();
    info.capabilities.languages = {"en", "zh-Hans", "de", "zh-Hant", "en"};
    info.capabilities.supports_translate = true;
    return info;
  };
  auto& m = manager();
  // Moves time on after the manager was made. Without this step the activity time would equal the
  // current time even if the load had not touched it.
  clock_.advance(90s);
  events_.clear();
  ASSERT_TRUE(m.load_model("local-en"));
  EXPECT_EQ(m.get_current_model(), "local-en");
  EXPECT_EQ(m.last_activity_ms(), now_ms(clock_));
  EXPECT_EQ(model_events(), (std::vector<std::string>{event("loading_started", "local-en"),
                                                      event("loading_completed", "local-en", "Local English")}));
  ASSERT_EQ(notices_.active().size(), 1u);
  EXPECT_EQ(notices_.active()[0].source, NoticeSource::File);
  // The load writes what the engine reported back to the registry: the file's own metadata lists
  // just "en". The merged list keeps the order in which languages first appear.
  auto info = models_->get_model_info("local-en");
  // Repeats dropped and the Chinese scripts folded into one language.
  EXPECT_EQ(info->supported_languages, (std::vector<std::string>{"en", "zh", "de"}));
  EXPECT_TRUE(info->supports_language_selection && info->supports_translation);
  EXPECT_EQ(engine_.loads().at(0).path, (dir_.path() / "data/models/local-en.gguf").string());
}

// The precedence runs from top to bottom: an explicit index wins over everything and leaves the
// backend on `Auto`, emulation then forces the CPU, and the accelerator setting comes last. A
// stored GPU key counts only with `Gpu`; under `Auto` it is ignored, and the engine chooses the
// device.
TEST_F(TranscriptionManagerTest, BackendAndDeviceOfALoad) {
  using Acc = settings::TranscribeAcceleratorSetting;
  struct Case {
    Acc accelerator;
    std::optional<std::string> gpu_device;
    bool emulated;
    std::optional<std::uint64_t> index;
    proto::DeviceSelection device;
    engine::Backend backend;
  } cases[] = {
      {Acc::Gpu, "gpu-key", false, {}, proto::DeviceSelection::by_key("gpu-key"), engine::Backend::Auto},
      {Acc::Gpu, {}, false, {}, proto::DeviceSelection::automatic(), engine::Backend::Auto},
      {Acc::Auto, "gpu-key", false, {}, proto::DeviceSelection::automatic(), engine::Backend::Auto},
      {Acc::Cpu, "gpu-key", false, {}, proto::DeviceSelection::automatic(), engine::Backend::Cpu},
      {Acc::Gpu, "gpu-key", true, {}, proto::DeviceSelection::automatic(), engine::Backend::Cpu},
      {Acc::Cpu, "gpu-key", true, 2, proto::DeviceSelection::by_index(2), engine::Backend::Auto},
  };
  for (const auto& c : cases) {
    // A separate engine for each case keeps the recorded loads apart, so exactly one is expected.
    // It is declared before the manager and so outlives the manager's engine thread.
    ScriptedEngine engine;
    settings_.set([&](settings::AppSettings& s) {
      s.transcribe_accelerator = c.accelerator;
      s.transcribe_gpu_device = c.gpu_device;
    });
    auto o = options();
    o.start_engine = engine.starter();
    o.x64_under_arm64_emulation = c.emulated;
    {
      TranscriptionManager m = TranscriptionManager::create(o).value();
      ASSERT_TRUE(m.load_model("local-en", c.index));
      // The permission follows the emulation flag alone. Choosing `Cpu` as the accelerator selects
      // the CPU backend for the load but leaves GPU use allowed.
      EXPECT_EQ(m.supervisor_shared().gpu_allowed(), !c.emulated);
    }
    ASSERT_EQ(engine.loads().size(), 1u);
    EXPECT_EQ(engine.loads()[0].device, c.device);
    EXPECT_EQ(engine.loads()[0].backend, c.backend);
  }
}

TEST_F(TranscriptionManagerTest, ConcurrentBackgroundLoadsGiveOneLoadAndTranscriptionWaitsForIt) {
  std::promise<void> gate;
  // Set before a load can start, because the engine thread reads it without a lock. While it is
  // closed, the load stays in progress for as long as the test needs.
  engine_.load_gate = gate.get_future().share();
  auto& m = manager();
  std::vector<std::thread> callers;
  std::atomic<int> started{0};
  // A call that starts the load adds 1 and a refused one adds 0, so a total of 1 after four
  // competing calls means that the loading guard let a single caller through.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { started += m.initiate_model_load(false); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(m.is_loading());
  EXPECT_FALSE(m.try_begin_loading());  // the model switch is refused meanwhile

  // Runs on another thread because the call is expected to block until the load ends. Called
  // directly, it would keep the test from ever opening the gate.
  auto result = std::async(std::launch::async, [&] { return m.transcribe(std::vector<float>(1600, 0.1f), clock_.now()); });
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  gate.set_value();
  auto r = result.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->text, "hello world");
  EXPECT_EQ(engine_.loads().size(), 1u);
  EXPECT_FALSE(m.is_loading());

  // A model is loaded: nothing to do, unless a reload was asked for.
  EXPECT_FALSE(m.initiate_model_load(false));
  // The request overrides the rule that a loaded model makes a new load unnecessary. The gate is
  // already open, so this second load is answered at once.
  m.request_reload();
  EXPECT_TRUE(m.initiate_model_load(false));
  // `initiate_model_load` returns while the load is still running on its own thread, and that
  // thread clears the reload request. Checking the flag before this wait would be a race.
  m.wait_while_loading();
  EXPECT_FALSE(m.reload_requested());
  EXPECT_EQ(engine_.loads().size(), 2u);
}

// The flag decides whether there is a notice at all, and the overlay decides how it travels: with
// a dictation on display it is stored without being raised. The failure is logged in each of the
// three cases.
TEST_F(TranscriptionManagerTest, BackgroundLoadFailureNotices) {
  struct Case {
    bool notice_flag;
    bool overlay_active;
    std::size_t raised;
    std::size_t stored;
  } cases[] = {{true, false, 1, 1}, {true, true, 0, 1}, {false, false, 0, 0}};
  engine_.on_load = [](const supervisor::LoadRequest&) -> std::expected<LoadedInfo, TranscribeError> {
    return std::unexpected(TranscribeError::failed("no memory"));
  };
  for (const auto& c : cases) {
    raised_.clear();
    // Removes the notice the previous case left in the shared store, which would otherwise be
    // counted as this case's.
    notices_.clear_notice(notices::NoticeSource::Dictation, notices::kAnyNoticeCode);
    auto o = options();
    o.overlay_active = [&] { return c.overlay_active; };
    TranscriptionManager m = TranscriptionManager::create(o).value();
    Logs logs;
    ASSERT_TRUE(m.initiate_model_load(c.notice_flag));
    // The log entry and the notice are written on the model-load thread before it gives the
    // loading guard back, so both can be checked once this returns.
    m.wait_while_loading();
    EXPECT_EQ(logs.count("Failed to load model local-en: no memory"), 1);
    EXPECT_EQ(raised_.size(), c.raised);
    auto active = notices_.active();
    ASSERT_EQ(active.size(), c.stored);
    if (c.stored) {
      EXPECT_EQ(active[0], (notices::Notice{notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error,
                                            notices::NoticeSource::Dictation, "Local English: no memory"}));
    }
  }
}

TEST_F(TranscriptionManagerTest, UnloadAndTheImmediatePolicy) {
  auto& m = manager();
  ASSERT_TRUE(m.load_model("local-en"));
  events_.clear();
  m.unload_model();
  EXPECT_FALSE(m.get_current_model());
  EXPECT_FALSE(m.loaded_info());
  EXPECT_EQ(model_events(), std::vector<std::string>{event("unloaded")});
  // The language detector is freed along with the speech model, so an unload has to reach both.
  EXPECT_EQ(detection_->unloaded.load(), 1);
  EXPECT_EQ(engine_.unloads(), 1);

  // The immediate policy needs three things at once: the setting, a loaded model and no file job.
  // Each of the last three cases breaks exactly one of them.
  struct Case {
    settings::ModelUnloadTimeout policy;
    bool loaded;
    bool file_busy;
    bool unloads;
  } cases[] = {
      {settings::ModelUnloadTimeout::Immediately, true, false, true},
      {settings::ModelUnloadTimeout::Immediately, true, true, false},
      {settings::ModelUnloadTimeout::Immediately, false, false, false},
      {settings::ModelUnloadTimeout::Sec15, true, false, false},
  };
  for (const auto& c : cases) {
    settings_.set([&](settings::AppSettings& s) { s.model_unload_timeout = c.policy; });
    if (c.loaded) {
      ASSERT_TRUE(m.load_model("local-en"));
    }
    std::optional<FileJobsBusyGuard> busy;
    if (c.file_busy) busy.emplace(m.mark_file_jobs_busy());
    events_.clear();
    Logs logs;
    m.maybe_unload_immediately("cancellation");
    EXPECT_EQ(!model_events().empty(), c.unloads);
    EXPECT_EQ(logs.count("Immediately unloading model after cancellation"), c.unloads ? 1 : 0);
    // The guard goes first, then an explicit unload, which does not depend on the policy. The next
    // case thus starts without a model and without a busy queue.
    busy.reset();
    m.unload_model();
  }
}

TEST_F(TranscriptionManagerTest, ForgettingALostModel) {
  auto& m = manager();
  ASSERT_TRUE(m.load_model("local-en"));
  events_.clear();
  // The engine still has it, or another model is named: nothing changes.
  m.forget_lost_model("local-en", "worker crashed");
  // Clears the supervisor's record behind the manager's back, as a crashed worker would. The
  // manager still names the model at this point, which is the mismatch that `forget_lost_model`
  // looks for.
  m.supervisor_shared().loaded_model().clear();
  m.forget_lost_model("other", "worker crashed");
  EXPECT_TRUE(model_events().empty());
  EXPECT_EQ(m.get_current_model(), "local-en");
  m.forget_lost_model("local-en", "worker crashed");
  EXPECT_FALSE(m.get_current_model());
  EXPECT_EQ(model_events(), std::vector<std::string>{event("unloaded", nullptr, nullptr, "worker crashed")});
}

// The idle time has to exceed the limit: 15000 ms is not enough for a limit of 15 s, while 15001
// ms is. Recording or transcribing renews the activity time instead of unloading, but a policy
// without an idle limit does neither, even during a recording. A clock set back by 60 s must count
// as no idle time, not as a huge unsigned difference.
TEST_F(TranscriptionManagerTest, IdleWatcherPeriods) {
  using T = settings::ModelUnloadTimeout;
  enum class Busy { No, Recording, Transcribing };
  struct Case {
    const char* name;
    T policy;
    std::chrono::milliseconds idle;  // negative: the clock went back
    bool loaded;
    Busy busy;
    bool unloads;
    bool touches;
  } cases[] = {
      {"limit exactly reached", T::Sec15, 15000ms, true, Busy::No, false, false},
      {"limit exceeded", T::Sec15, 15001ms, true, Busy::No, true, false},
      {"five minutes", T::Min5, 300001ms, true, Busy::No, true, false},
      {"hour not reached", T::Hour1, 3599999ms, true, Busy::No, false, false},
      {"no model", T::Sec15, 60000ms, false, Busy::No, false, false},
      {"never", T::Never, 99999999ms, true, Busy::No, false, false},
      {"immediately", T::Immediately, 99999999ms, true, Busy::Recording, false, false},
      {"recording", T::Sec15, 60000ms, true, Busy::Recording, false, true},
      // A transcription that has run longer than the limit keeps its model.
      {"transcribing", T::Sec15, 60000ms, true, Busy::Transcribing, false, true},
      {"clock went back", T::Sec15, -60000ms, true, Busy::No, false, false},
  };
  // The watcher thread stays asleep; the test runs its periods itself.
  auto o = options();
  // The cases together advance the clock by about 57 hours, far less than this period, so the
  // watcher thread does not wake and interfere with the calls made here.
  o.idle_period = std::chrono::hours(100000);
  TranscriptionManager m = TranscriptionManager::create(o).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.set([&](settings::AppSettings& s) { s.model_unload_timeout = c.policy; });
    if (c.loaded) {
      ASSERT_TRUE(m.load_model("local-en"));
    }
    // Read after the load, because loading itself touches the activity time.
    const auto before = m.last_activity_ms();
    if (c.idle.count() >= 0) {
      clock_.advance(c.idle);
    } else {
      clock_.shift = c.idle;  // the wall clock was set back
    }
    recording_.store(c.busy == Busy::Recording);
    std::optional<EngineInUse> in_use;
    if (c.busy == Busy::Transcribing) in_use.emplace(m.mark_engine_in_use());
    events_.clear();
    Logs logs;
    EXPECT_EQ(idle_watcher_check(m), c.unloads);
    in_use.reset();
    EXPECT_EQ(!model_events().empty(), c.unloads);
    EXPECT_EQ(logs.count("Model unloaded due to inactivity"), c.unloads ? 1 : 0);
    if (c.unloads) {
      // Whole seconds, rounded down: 15001 ms is logged as 15s and 300001 ms as 300s.
      EXPECT_EQ(logs.count("Model idle for " + std::to_string(c.idle.count() / 1000) + "s"), 1);
    }
    if (c.touches) {
      EXPECT_EQ(m.last_activity_ms(), now_ms(clock_));
    } else {
      EXPECT_EQ(m.last_activity_ms(), before);
    }
    recording_.store(false);
    // The shift is taken back before the activity time is touched. In the other order the activity
    // would be stamped 60 s early, and a following case would start with idle time already on it.
    clock_.shift = std::chrono::milliseconds(0);
    m.unload_model();
    m.touch_activity();
  }
}

TEST_F(TranscriptionManagerTest, TheIdleWatcherThreadUnloadsAfterTheLimitAndStopsWithTheLastHandle) {
  settings_.set([](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Sec15; });
  // Declared outside the inner block so that it still records when the last handle goes and the
  // watcher writes its closing lines.
  Logs logs;
  {
    TranscriptionManager m = TranscriptionManager::create(options()).value();
    ASSERT_TRUE(m.load_model("local-en"));
    {
      TranscriptionManager copy = m;  // dropping a copy leaves the watcher running
    }
    events_.clear();
    // The watcher must already be asleep when the clock moves. If it went to sleep afterwards, its
    // deadline would be counted from the later time, and no period would end.
    ASSERT_TRUE(clock_.base.wait_for_sleepers(1));
    // 16 s passes both marks with one step: the default period of 10 s, which wakes the watcher,
    // and the limit of 15 s, which makes it unload.
    clock_.advance(16s);  // one period ends 16 s after the last activity
    // The watcher unloads on its own thread, so the test polls in real time for at least 10 s
    // (2000 steps of 5 ms) before it gives up.
    for (int i = 0; i < 2000 && model_events().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(model_events(), std::vector<std::string>{event("unloaded")});
    EXPECT_FALSE(m.get_current_model());
  }
  // The last handle stopped and joined the watcher without waiting a period.
  EXPECT_EQ(logs.count("Idle watcher thread joined successfully"), 1);
  EXPECT_EQ(logs.count("Idle watcher thread shutting down gracefully"), 1);
}

TEST_F(TranscriptionManagerTest, BatchTranscription) {
  auto& m = manager();
  Logs logs;
  // Empty audio needs no model.
  auto empty = m.transcribe({}, clock_.now());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TranscriptionResult{});
  EXPECT_EQ(logs.count("Empty audio vector"), 1);

  auto none = m.transcribe(std::vector<float>(160, 0.f), clock_.now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Model is not loaded for transcription.");

  ASSERT_TRUE(m.load_model("local-en"));
  // 32000 samples are logged as 2.00 s of audio, which is 16000 samples a second. The fake clock
  // stands still during the run, so both the elapsed time and the real-time factor come out as
  // 0.00.
  auto ok = m.transcribe(std::vector<float>(32000, 0.f), clock_.now());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, (TranscriptionResult{"hello world", "en", LanguageSource::Model}));
  EXPECT_EQ(logs.count("Transcription completed in 0.00s for 2.00s of audio (0.00x real-time)"), 1);
  EXPECT_EQ(logs.count("Transcription result: [REDACTED]"), 1);
  EXPECT_EQ(logs.count("hello"), 0);  // the text never reaches the log
  // Comparing the whole structure also shows that the remaining options stay at their defaults
  // when the settings ask for nothing special.
  engine::RunOptions expected;
  expected.language = "en";
  EXPECT_EQ(engine_.runs().back(), expected);

  // A live result skips the engine.
  RawTranscript live{PreparedRun{}, "from the stream", std::string("fr")};
  auto from_live = m.transcribe(std::vector<float>(16, 0.f), clock_.now(), live);
  ASSERT_TRUE(from_live);
  EXPECT_EQ(*from_live, (TranscriptionResult{"from the stream", "fr", LanguageSource::Model}));
  EXPECT_EQ(engine_.runs().size(), 1u);

  // A cancelled run, then a failure after the engine lost the model.
  m.supervisor_shared().cancel_running_request();  // before the next run reads it: not cancelled
  // Cancels while the run is already being answered, after the engine's own check has passed. The
  // manager has to recognise the cancelled answer itself, and it keeps the model, since a
  // cancellation says nothing about the engine's state.
  engine_.on_run = [&](const engine::RunOptions&) -> std::expected<engine::Transcript, TranscribeError> {
    m.supervisor_shared().cancel_running_request();
    return std::unexpected(TranscribeError{true, {}});
  };
  auto cancelled = m.transcribe(std::vector<float>(160, 0.f), clock_.now());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().cancelled);
  EXPECT_EQ(cancelled.error().to_string(), "transcription was cancelled");
  EXPECT_EQ(m.get_current_model(), "local-en");

  engine_.on_run = [&](const engine::RunOptions&) -> std::expected<engine::Transcript, TranscribeError> {
    // The record is gone before the error is returned, so when `transcribe` handles the failure it
    // finds that the engine has lost the model and forgets it too.
    m.supervisor_shared().loaded_model().clear();
    return std::unexpected(TranscribeError::failed("transcription worker crashed (signal: 9 (SIGKILL))"));
  };
  events_.clear();
  auto failed = m.transcribe(std::vector<float>(160, 0.f), clock_.now());
  ASSERT_FALSE(failed);
  // The caller gets the message with a prefix, whereas the "unloaded" event below carries the bare
  // reason.
  EXPECT_EQ(failed.error().to_string(),
            "transcribe-cpp transcription failed: transcription worker crashed (signal: 9 (SIGKILL))");
  EXPECT_FALSE(m.get_current_model());
  EXPECT_EQ(model_events(),
            std::vector<std::string>{event("unloaded", nullptr, nullptr,
                                           "transcription worker crashed (signal: 9 (SIGKILL))")});
}

// The model is loaded once and the settings change between runs, so the cases also show that
// settings are read anew for each transcription and need no reload.
TEST_F(TranscriptionManagerTest, RunsFollowTheSettingsAndTheLoadedModel) {
  engine_.on_load = [](const supervisor::LoadRequest&) -> std::expected<LoadedInfo, TranscribeError> {
    LoadedInfo info = ScriptedEngine::default_info();
    info.capabilities.languages = {"en", "de", "fr"};
    info.capabilities.supports_translate = true;
    info.supports_vocabulary = true;
    return info;
  };
  auto& m = manager();
  ASSERT_TRUE(m.load_model("local-en"));
  struct Case {
    const char* name;
    std::string selected;
    std::vector<std::string> spoken;
    bool translate;
    engine::Task task;
    std::optional<std::string> language;
    std::optional<LanguageSource> source;
  } cases[] = {
      {"selected language", "de", {}, false, engine::Task::Transcribe, "de", LanguageSource::Selected},
      {"translation", "de", {}, true, engine::Task::Translate, "de", LanguageSource::Selected},
      {"english is not translated", "en", {}, true, engine::Task::Transcribe, "en", LanguageSource::Selected},
      // Two spoken languages: a detection plan; the detection module decides.
      {"detected", "auto", {"fr", "de"}, false, engine::Task::Transcribe, "de", LanguageSource::Detected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.set([&](settings::AppSettings& s) {
      s.selected_language = c.selected;
      s.spoken_languages = c.spoken;
      s.translate_to_english = c.translate;
      s.custom_words = {"Vumo"};
    });
    auto r = m.transcribe(std::vector<float>(160, 0.f), clock_.now());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->language, c.language);
    EXPECT_EQ(r->language_source, c.source);
    const auto run = engine_.runs().back();
    EXPECT_EQ(run.task, c.task);
    EXPECT_EQ(run.language, c.language);
    // A target language is set just for translation. `language` stays the spoken language in both
    // tasks: the translated case runs with "de" as its source and "en" as its target.
    EXPECT_EQ(run.target_language, c.task == engine::Task::Translate ? std::optional<std::string>("en") : std::nullopt);
    // The custom words reach the run because this model reports support for a vocabulary.
    EXPECT_EQ(run.vocabulary, std::vector<std::string>{"Vumo"});
  }
}

// Chunked decoding needs the setting to be on and a model that supports neither long form nor
// streaming. Each of the last three cases changes one of these and goes through a single engine
// run instead.
TEST_F(TranscriptionManagerTest, OnlyModelsThatNeedItAreDecodedInChunks) {
  struct Case {
    bool chunking;
    bool long_form;
    bool streaming;
    bool chunked;
  } cases[] = {
      {true, false, false, true},
      {false, false, false, false},
      {true, true, false, false},
      {true, false, true, false},
  };
  for (const auto& c : cases) {
    ScriptedEngine engine;
    engine.on_load = [&](const supervisor::LoadRequest&) -> std::expected<LoadedInfo, TranscribeError> {
      LoadedInfo info = ScriptedEngine::default_info();
      info.supports_long_form = c.long_form;
      info.capabilities.supports_streaming = c.streaming;
      return info;
    };
    settings_.set([&](settings::AppSettings& s) {
      s.long_form_chunking = c.chunking;
      s.translate_to_english = true;  // the model cannot translate
    });
    int decoded = 0;
    auto o = options();
    o.start_engine = engine.starter();
    o.long_form_decoder = [&](const TranscriptionManager&, std::uint64_t, const PreparedRun&, const std::string&,
                              settings::VadBackend, std::vector<float> samples)
        -> std::expected<JoinedTranscript, TranscribeError> {
      ++decoded;
      // The decoder receives the complete recording, since the cutting is its own task.
      EXPECT_EQ(samples.size(), 48000u);
      return JoinedTranscript{"in chunks", std::nullopt};
    };
    TranscriptionManager m = TranscriptionManager::create(o).value();
    ASSERT_TRUE(m.load_model("local-en"));
    Logs logs;
    auto r = m.transcribe(std::vector<float>(48000, 0.f), clock_.now());
    ASSERT_TRUE(r);
    EXPECT_EQ(decoded, c.chunked ? 1 : 0);
    EXPECT_EQ(r->text, c.chunked ? "in chunks" : "hello world");
    // The decoder takes the place of the manager's own run. This scripted one sends nothing to the
    // engine, so a chunked case must leave no run behind.
    EXPECT_EQ(engine.runs().size(), c.chunked ? 0u : 1u);
    if (!c.chunked) {
      EXPECT_EQ(engine.runs()[0].task, engine::Task::Transcribe);
    }
    EXPECT_EQ(logs.count("of audio (0.00x real-time) (translated)"), 1);
  }
}

TEST_F(TranscriptionManagerTest, DetectionPlansWithoutTheDetectionModuleRunOnTheirFallback) {
  engine_.on_load = [](const supervisor::LoadRequest&) -> std::expected<LoadedInfo, TranscribeError> {
    LoadedInfo info = ScriptedEngine::default_info();
    info.capabilities.languages = {"en", "de", "fr"};
    return info;
  };
  // Two spoken languages that the model knows lead to a detection plan, and the first of them,
  // "fr", is its fallback. The fixture's detector would have answered "de", so the result shows
  // which path was taken.
  settings_.set([](settings::AppSettings& s) { s.spoken_languages = {"fr", "de"}; });
  auto o = options();
  o.language_detection = nullptr;
  TranscriptionManager m = TranscriptionManager::create(o).value();
  ASSERT_TRUE(m.load_model("local-en"));
  auto r = m.transcribe(std::vector<float>(160, 0.f), clock_.now());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->language, "fr");
  EXPECT_EQ(r->language_source, LanguageSource::Fallback);
}

// Translation is decided first. A run language is then user-selected when it fits the request
// ("en" for "en-US"), detected when detection chose it, and otherwise constrained by the model. A
// model with the single language "ja" is constrained to it even when the run says "auto". Without
// a run language the model's report counts, and a reported "auto" names no language.
TEST(TranscriptionLanguageTest, ResolvedLanguage) {
  auto run = [](std::optional<std::string> language, LanguageSource source, bool translating = false,
                std::vector<std::string> model = {"en", "de"}) {
    PreparedRun r;
    r.run_language = std::move(language);
    r.language_source = source;
    r.translating = translating;
    r.model_languages = std::move(model);
    return r;
  };
  struct Case {
    PreparedRun run;
    std::string requested;
    std::optional<std::string> reported;
    std::string expected;
  } cases[] = {
      {run("de", LanguageSource::Selected, true), "de", {}, "TranslatedToEnglish"},
      {run("en", LanguageSource::Selected), "en-US", {}, "UserSelected(\"en\")"},
      {run("de", LanguageSource::Fallback), "auto", {}, "ModelConstrained(\"de\")"},
      {run("de", LanguageSource::Detected), "auto", {}, "Detected(\"de\")"},
      {run("de", LanguageSource::Selected), "fr", {}, "ModelConstrained(\"de\")"},
      {run("auto", LanguageSource::Model, false, {"ja"}), "auto", {}, "ModelConstrained(\"ja\")"},
      {run({}, LanguageSource::Model), "auto", "fr", "ModelDetected(\"fr\")"},
      {run({}, LanguageSource::Model), "auto", "auto", "Unknown"},
      {run({}, LanguageSource::Model), "auto", "", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_transcript_language(c.run, c.requested, c.reported).fmt_debug(), c.expected);
  }

  // The evidence language of the run comes before the language the model reported: "sv" is used
  // until the evidence says "de". A reported "auto" is stored as no language at all.
  RawTranscript raw{run({}, LanguageSource::Model), "t", std::string("auto")};
  EXPECT_EQ(result_language(raw), std::pair(std::optional<std::string>(), LanguageSource::Model));
  raw.language = "sv";
  EXPECT_EQ(result_language(raw), std::pair(std::optional<std::string>("sv"), LanguageSource::Model));
  raw.run.evidence_language = "de";
  raw.run.language_source = LanguageSource::Detected;
  EXPECT_EQ(result_language(raw), std::pair(std::optional<std::string>("de"), LanguageSource::Detected));
}

// A language has to match the model's list exactly, so "DE" does not pass for "de". One that does
// not match is dropped, the source becomes `Model`, and a warning is logged unless the user
// selected it. A decision without a language keeps its source, because nothing was dropped.
TEST(TranscriptionLanguageTest, RunsOnlyInAdvertisedLanguages) {
  LoadedInfo info;
  info.capabilities.languages = {"en", "de"};
  settings::AppSettings settings;
  // Plain pointers (null: none) rather than optional strings in the table:
  // GCC 12 takes the clean-up path of an array of optional strings for a
  // read of an empty one's value.
  struct Case {
    const char* decided;
    LanguageSource decided_by;
    const char* language;
    LanguageSource source;
    int warnings;
  } cases[] = {
      {"de", LanguageSource::Selected, "de", LanguageSource::Selected, 0},
      {"fr", LanguageSource::Selected, nullptr, LanguageSource::Model, 0},
      {"fr", LanguageSource::Detected, nullptr, LanguageSource::Model, 1},
      {"DE", LanguageSource::Fallback, nullptr, LanguageSource::Model, 1},
      {"auto", LanguageSource::Selected, nullptr, LanguageSource::Model, 0},
      {nullptr, LanguageSource::Fallback, nullptr, LanguageSource::Fallback, 0},
  };
  const auto text = [](const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; };
  for (const auto& c : cases) {
    Logs logs;
    PreparedRun run = fill_prepared_run(LanguageDecision{text(c.decided), c.decided_by}, info, settings);
    const std::optional<std::string> language = text(c.language);
    EXPECT_EQ(run.run_language, language);
    EXPECT_EQ(run.evidence_language, language);
    EXPECT_EQ(run.run_options.language, language);
    EXPECT_EQ(run.language_source, c.source);
    EXPECT_EQ(logs.count("isn't one the loaded model advertises"), c.warnings);
  }
}

TEST(TranscriptionDevicesTest, AcceleratorOffer) {
  auto device = [](const char* name, const char* description, engine::DeviceType type, std::uint64_t memory) {
    engine::DeviceInfo d;
    d.name = name;
    d.description = description;
    d.device_type = type;
    d.memory_total = memory;
    d.key = std::string("key-") + name;
    return d;
  };
  // The list covers what the offer has to sort out: CPU and accelerator entries are left out, an
  // empty description gives way to the name, and memory is rounded down to whole megabytes. One
  // byte less than 8 GiB therefore gives 8191, and 512 MiB gives 512.
  std::vector<engine::DeviceInfo> devices = {
      device("CPU", "The processor", engine::DeviceType::Cpu, 1ull << 34),
      device("GPU0", "Big GPU", engine::DeviceType::Gpu, (8ull << 30) - 1),
      device("IGPU", "", engine::DeviceType::Igpu, 512ull << 20),
      device("NPU", "Accelerator", engine::DeviceType::Accel, 1ull << 30),
  };
  auto offer = accelerators_for(false, devices);
  EXPECT_EQ(offer.transcribe, (std::vector<std::string>{"auto", "cpu", "gpu"}));
  EXPECT_EQ(offer.gpu_devices, (std::vector<GpuDeviceOption>{{"key-GPU0", "Big GPU", 8191}, {"key-IGPU", "IGPU", 512}}));
  EXPECT_EQ(available_accelerators_json(offer),
            R"({"transcribe":["auto","cpu","gpu"],"gpu_devices":[{"id":"key-GPU0","name":"Big GPU","total_vram_mb":8191},)"
            R"({"id":"key-IGPU","name":"IGPU","total_vram_mb":512}]})");
  // Under emulation the offer is the CPU alone, and it does not need a device list to say so.
  auto emulated = accelerators_for(true, std::nullopt);
  EXPECT_EQ(emulated.transcribe, std::vector<std::string>{"cpu"});
  EXPECT_TRUE(emulated.gpu_devices.empty());
}

TEST_F(TranscriptionManagerTest, TheModelSwitchGoesThroughTheManager) {
  auto& m = manager();
  ManagerTranscriptionControl control(m);
  engine_.on_load = [](const supervisor::LoadRequest&) -> std::expected<LoadedInfo, TranscribeError> {
    return std::unexpected(TranscribeError::failed("unsupported file"));
  };
  auto r = model::set_active_model(*models_, settings_.store(), control, events_, "local-en");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported file");
  // The failed switch has to give the loading guard back, or later loads would be refused.
  EXPECT_FALSE(m.is_loading());
  ASSERT_EQ(raised_.size(), 1u);
  // The source is `Model` here, while a failed background load for a dictation uses `Dictation`.
  EXPECT_EQ(raised_[0], (notices::Notice{notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error,
                                         notices::NoticeSource::Model, "Local English: unsupported file"}));
  // The control keeps the guard inside itself until `end_loading`. It is the manager's own guard,
  // so a load started directly through the manager is refused meanwhile.
  ASSERT_TRUE(control.try_begin_loading());
  EXPECT_FALSE(m.try_begin_loading());
  EXPECT_FALSE(control.try_begin_loading());  // a refused attempt keeps the held guard
  EXPECT_TRUE(m.is_loading());
  control.end_loading();
  EXPECT_FALSE(m.is_loading());
  {
    auto queue = m.mark_file_jobs_busy();
    {
      // The guards are counted: dropping this second one leaves the queue's guard in force, and
      // the manager stays busy until that one goes as well.
      auto other = m.mark_file_jobs_busy();
    }
    EXPECT_TRUE(control.is_file_busy());
  }
  EXPECT_FALSE(control.is_file_busy());
}

TEST_F(TranscriptionManagerTest, LiveFeedCallback) {
  auto& m = manager();
  auto& slot = m.live_feed();
  auto [tx, rx] = make_channel<LiveCommand>();
  {
    // The feed is replaced under the slot's lock, while `active` is a separate atomic flag. A feed
    // in the slot gets no audio until that flag is set.
    std::lock_guard lock(slot.mutex);
    slot.feed = LiveFeed{tx, std::make_shared<std::atomic<bool>>(false)};
  }
  std::vector<float> chunk{0.5f, -0.5f};
  live_feed_callback(slot, chunk);  // not active: dropped
  EXPECT_FALSE(rx.try_recv());
  slot.active->store(true);
  // The listener works on the manager's own slot, so setting `active` above is enough to make it
  // forward audio.
  m.live_feed_listener()(chunk);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<live::Audio>(*got).samples, chunk);
  rx.close();
  live_feed_callback(slot, chunk);  // the worker has gone: ignored

  // The first channel's receiver is closed, so a second one is needed to see the command that ends
  // the worker.
  auto [tx2, rx2] = make_channel<LiveCommand>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(slot.mutex);
    slot.feed = LiveFeed{tx2, stop};
  }
  slot.active->store(true);
  auto claim = m.claim_live_stream();
  ASSERT_TRUE(claim);
  claim->set_streaming(true);
  // Stopping reaches the worker in two ways: the stop flag can be seen at once, and the end
  // command arrives after the audio already queued. The streaming flag is cleared even though the
  // claim is still held.
  m.stop_stream_worker();
  EXPECT_FALSE(m.is_live_streaming());
  EXPECT_FALSE(slot.active->load());
  EXPECT_TRUE(stop->load());
  auto end = rx2.try_recv();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<live::End>(*end));
  // The feed was taken out when the worker was stopped, so a second taker finds an empty slot and
  // cannot end the same worker twice.
  EXPECT_FALSE(m.take_stream_worker());
}

TEST_F(TranscriptionManagerTest, OneLiveStreamHoldsTheLiveMachinery) {
  auto& m = manager();
  EXPECT_FALSE(m.live_stream_claimed());
  auto first = m.claim_live_stream();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->number(), 1u);
  first->set_streaming(true);
  EXPECT_FALSE(m.claim_live_stream());  // spends number 2
  EXPECT_TRUE(m.is_live_streaming());
  // Dropping the claim has to undo both effects: the machinery becomes free, and the streaming
  // flag set through the claim goes off.
  first.reset();
  EXPECT_FALSE(m.live_stream_claimed());
  EXPECT_FALSE(m.is_live_streaming());
  auto next = m.claim_live_stream();
  ASSERT_TRUE(next);
  // Numbers are not reused: 1 went to the first claim and 2 to the refused attempt, so this one is
  // 3. A late release by an older stream can thus be told from the current holder.
  EXPECT_EQ(next->number(), 3u);
  EXPECT_TRUE(m.live_stream_claimed());
}

}  // namespace
}  // namespace vumo::transcription
