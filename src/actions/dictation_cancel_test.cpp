// Cancels that meet back-to-back dictations at their most delicate moments,
// with the real coordinator, transcribe actions, microphone manager (over a
// scripted always-on device) and paste step (over a fake keyboard and
// clipboard). The test thread plays the coordinator's thread: it hands the
// coordinator each message the dictation sends, in order. Each cancel is
// made at its moment by a hook, on the thread that is there then, as the
// shortcut's or the command's thread would make it.
//
// What must hold whatever the moment: no recording runs that no binding
// holds, the next dictation arrives whole, a cancel's ending changes only
// the display of the dictation it ended, and a full cancel lets no text
// out after it (one waiting for the keys included, with the notice when a
// newer dictation had begun) while a text pasted before it stays pasted.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/manager_microphone.h"
#include "actions/transcribe_action.h"
#include "clipboard/paste.h"
#include "managers/audio/scripted_environment.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_keyboard.h"
#include "shortcut/fake_shortcut_services.h"
#include "shortcut/pello_keys.h"
#include "tests/support/dictation_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"

namespace vumo::actions {
namespace {

using namespace std::chrono_literals;
using Items = std::vector<std::string>;
using transcription_coordinator::CoordinatorCommand;
using transcription_coordinator::CoordinatorHost;

// The action table of the dictation, with a hook that runs once just
// before the coordinator's next action (a start, a stop, a take-over), or
// just after it: where a cancel meets the coordinator.
class HookedHost final : public CoordinatorHost {
 public:
  explicit HookedHost(CoordinatorHost& inner) : inner_(inner) {}

  std::function<void()> before_next_action;
  std::function<void()> after_next_action;

  std::uint64_t cancel_generation() override { return inner_.cancel_generation(); }
  bool start_action(const std::string& id, const std::string& s, std::uint64_t generation) override {
    return act([&] { return inner_.start_action(id, s, generation); });
  }
  bool stop_action(const std::string& id, const std::string& s) override {
    return act([&] { return inner_.stop_action(id, s); });
  }
  bool start_ahead(const std::string& id, const std::string& s, std::uint64_t generation) override {
    return act([&] { return inner_.start_ahead(id, s, generation); });
  }
  bool take_over_ahead(const std::string& id, const std::string& s) override {
    return act([&] { return inner_.take_over_ahead(id, s); });
  }
  void stop_ahead(const std::string& id, const std::string& s) override {
    act([&] {
      inner_.stop_ahead(id, s);
      return true;
    });
  }
  void drop_press(const std::string& id, const std::string& s, std::chrono::nanoseconds age) override {
    inner_.drop_press(id, s, age);
  }
  bool is_recording() override { return inner_.is_recording(); }
  void full_cancel() override { inner_.full_cancel(); }

 private:
  bool act(const std::function<bool()>& action) {
    if (auto hook = std::exchange(before_next_action, nullptr)) hook();
    const bool done = action();
    if (auto hook = std::exchange(after_next_action, nullptr)) hook();
    return done;
  }
  CoordinatorHost& inner_;
};

// The dictation's microphone, with a hook that runs once just before the
// next recording opens (tray and overlay show it already) and one just
// after it opened: where a cancel meets a start from within.
class HookedMicrophone final : public DictationMicrophone {
 public:
  explicit HookedMicrophone(std::shared_ptr<DictationMicrophone> inner) : inner_(std::move(inner)) {}

  std::function<void()> before_next_open;
  std::function<void()> after_next_open;

  bool is_recording() override { return inner_->is_recording(); }
  std::optional<std::string> recording_binding() override { return inner_->recording_binding(); }
  std::uint64_t cancel_generation() override { return inner_->cancel_generation(); }
  std::expected<void, RecordingStartFailure> try_start_recording(const std::string& id, VadMode vad) override {
    return open([&] { return inner_->try_start_recording(id, vad); });
  }
  std::expected<void, std::string> ensure_vad() override { return inner_->ensure_vad(); }
  void advance_recording_generation() override { inner_->advance_recording_generation(); }
  void restore_output_mute() override { inner_->restore_output_mute(); }
  std::optional<std::vector<float>> take_recording(const std::string& id, std::uint64_t generation) override {
    return inner_->take_recording(id, generation);
  }
  bool digital_silence() override { return inner_->digital_silence(); }
  std::optional<RecordingStartFailure> recording_failure() override { return inner_->recording_failure(); }
  std::expected<void, RecordingStartFailure> try_start_recording_ahead(const std::string& id, VadMode vad,
                                                                        std::chrono::nanoseconds wait) override {
    return open([&] { return inner_->try_start_recording_ahead(id, vad, wait); });
  }
  bool set_aside_recording(const std::string& id) override { return inner_->set_aside_recording(id); }
  bool holds_set_aside(const std::string& id) override { return inner_->holds_set_aside(id); }
  bool cancel_recording() override { return inner_->cancel_recording(); }
  bool discard_recording() override { return inner_->discard_recording(); }

 private:
  std::expected<void, RecordingStartFailure> open(
      const std::function<std::expected<void, RecordingStartFailure>()>& start) {
    if (auto hook = std::exchange(before_next_open, nullptr)) hook();
    auto opened = start();
    if (auto hook = std::exchange(after_next_open, nullptr)) hook();
    return opened;
  }
  std::shared_ptr<DictationMicrophone> inner_;
};

// Runs every task at once on the posting thread.
class InlineMainThread final : public MainThread {
 public:
  void post(std::function<void()> task) override { task(); }
};

class DictationCancels : public ::testing::Test {
 protected:
  DictationCancels() {
    h_.configure([](settings::AppSettings& s) {
      s.vad_enabled = false;  // the scripted detector hears no speech
      s.audio_feedback = true;  // a stop sound shows in the trace
      s.paste_delay_ms = 0;
      s.paste_delay_after_ms = 0;
    });
    h_.c.microphone = hooked_microphone_;
    h_.c.schedule_cancel_shortcut = [this, traced = h_.c.schedule_cancel_shortcut] {
      if (auto hook = take(at_wish_)) hook();
      traced();
    };
    h_.c.focused_window = [this] {
      if (auto hook = std::exchange(at_focus_look_, nullptr)) hook();
      return std::optional<std::uint64_t>();
    };
    h_.transcriber_fake->on_transcribe = [this]() -> std::expected<transcription::TranscriptionResult,
                                                                   transcription::TranscribeError> {
      const int run = runs_++;
      if (auto held = std::exchange(hold_next_, nullptr)) {
        held->transcribing.set_value();
        held->answered.wait();
      }
      return transcription::TranscriptionResult{"words " + std::to_string(run), "en", history::LanguageSource::Model};
    };
    auto k = std::make_unique<platform::FakeKeyboard>();
    keyboard_ = k.get();
    input_.install(std::move(k));
    // The focused window reads the text when the paste key reaches it.
    keyboard_->on_sent([this](const platform::KeyEvent& e) {
      if (e != platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click)) return;
      if (auto text = clipboard_.paste_into_target("UTF8_STRING", keyboard_->focused_window().value_or(0))) {
        std::lock_guard lock(pasted_mutex_);
        pasted_.push_back(*text);
      }
    });
    paste_ = paste_services();
    h_.c.start_paste_thread = [this](clipboard::PasteRequest r) -> std::expected<void, std::string> {
      h_.trace.add("paste");
      std::lock_guard lock(paste_threads_mutex_);
      paste_threads_.emplace_back([this, r = std::move(r)]() mutable { clipboard::paste_transcription(paste_, std::move(r)); });
      return {};
    };
  }
  ~DictationCancels() override {
    keyboard_->hold_keys(false);
    join_pastes();
  }

  clipboard::PasteServices paste_services() {
    clipboard::PasteServices s;
    s.get_settings = h_.c.get_settings;
    s.cancel_counter = [this] {
      if (auto hook = std::exchange(at_paste_look_, nullptr)) hook();
      return microphone_->cancel_generation();
    };
    s.dictation_epoch = [this] { return h_.flags.dictation_epoch.load(); };
    s.followed_at_cancel = [this](std::uint64_t snapshot, std::uint64_t epoch) {
      return h_.flags.followed_at_cancel(snapshot, epoch);
    };
    s.clipboard = &clipboard_;
    s.input = &input_;
    s.main_thread = &main_thread_;
    s.clock = &SystemClock::instance();
    s.events = &h_.trace;
    s.paste_lock = &paste_lock_;
    s.read_check = 1ms;
    s.recording = [this] { return microphone_->is_recording(); };
    s.hide_overlay = h_.c.hide_overlay;
    s.show_waiting_for_keys = [this] { h_.trace.add("overlay:waiting_for_keys"); };
    s.raise_notice = h_.c.raise_notice;
    s.store_notice = h_.c.store_notice;
    s.clear_dictation_notices = [] {};
    s.set_tray_idle = [this] { h_.c.set_tray_icon_state(TrayIconState::Idle); };
    return s;
  }

  // A press of "transcribe" (toggle), a second after the last one.
  void press() {
    clock_.advance(1s);
    coordinator_.handle(testing::toggle_press(clock_.now()));
  }
  // A press or release of "transcribe" held down (push to talk), a second
  // after the last input.
  void hold(bool down) {
    clock_.advance(1s);
    coordinator_.handle(transcription_coordinator::Input{"transcribe", "ctrl+space", down,
                                                         settings::ShortcutActivation::PushToTalk, 0ns, false,
                                                         clock_.now(), std::nullopt});
  }
  // The held shortcut let go, and its release deferral over.
  void let_go() {
    hold(false);
    coordinator_.expire_deferred_release();
  }
  // Takes a hook that runs once, on whichever thread gets there first.
  std::function<void()> take(std::function<void()>& hook) {
    std::lock_guard lock(hooks_mutex_);
    return std::exchange(hook, nullptr);
  }
  // Hands the coordinator the next message sent to it (waiting for it).
  void handle_next() {
    auto m = h_.next_coordinator_message();
    ASSERT_TRUE(m) << "no message came";
    coordinator_.handle(std::move(*m));
  }
  // Hands the coordinator the messages the dictation sent so far.
  void handle_sent() {
    while (auto m = h_.coordinator_rx->try_recv()) coordinator_.handle(std::move(*m));
  }
  // Hands the coordinator every message up to the pipeline's report that it
  // is done, that one included.
  void handle_until_drained() {
    for (;;) {
      auto m = h_.next_coordinator_message();
      ASSERT_TRUE(m) << "the pipeline never reported";
      const bool drained = std::holds_alternative<transcription_coordinator::ProcessingFinished>(*m);
      coordinator_.handle(std::move(*m));
      if (drained) return;
    }
  }
  // The first dictation recorded and stopped; returns once it is being
  // transcribed, which waits for `first_answers`.
  void first_dictation_transcribing() {
    held_ = std::make_shared<Held>();
    hold_next_ = held_;
    press();
    press();
    ASSERT_EQ(held_->transcribing.get_future().wait_for(20s), std::future_status::ready);
  }
  void first_answers() {
    held_->answered_promise.set_value();
    ASSERT_NO_FATAL_FAILURE(handle_until_drained());
  }
  // The same, with the pipeline's report that it drained handed to the
  // coordinator before the messages sent ahead of it (a cancel's, whose
  // thread may send it after the pipeline saw the cancel).
  void first_answers_before_the_rest() {
    held_->answered_promise.set_value();
    std::vector<CoordinatorCommand> earlier;
    for (;;) {
      auto m = h_.next_coordinator_message();
      ASSERT_TRUE(m) << "the pipeline never reported";
      if (std::holds_alternative<transcription_coordinator::ProcessingFinished>(*m)) {
        coordinator_.handle(std::move(*m));
        break;
      }
      earlier.push_back(std::move(*m));
    }
    for (auto& m : earlier) coordinator_.handle(std::move(m));
  }
  // The next dictation, start to end, and its paste.
  void next_dictation_whole() {
    press();
    ASSERT_TRUE(microphone_->is_recording());
    press();
    ASSERT_NO_FATAL_FAILURE(handle_until_drained());
    join_pastes();
  }
  void join_pastes() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(paste_threads_mutex_);
      threads.swap(paste_threads_);
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(h_.wait_idle());
  }
  // The "cancel" binding (Escape), and the tray's cancel (also the command
  // and `--cancel`).
  void escape() { cancel_recording_dictation(h_.c); }
  void full_cancel() { cancel_current_operation(h_.c); }

  Items pasted() {
    std::lock_guard lock(pasted_mutex_);
    return pasted_;
  }
  bool idle() const { return std::holds_alternative<transcription_coordinator::Coordinator::Idle>(coordinator_.stage()); }
  // What the user saw since `from` (an index of the trace): the tray, the
  // overlay and the notices.
  Items shown_since(std::size_t from) const {
    const Items all = h_.trace.items();
    Items out;
    for (auto i = all.begin() + static_cast<std::ptrdiff_t>(from); i != all.end(); ++i)
      if (i->starts_with("tray:") || i->starts_with("overlay:") || *i == "hide" || i->starts_with("store:") ||
          i->starts_with("raise:"))
        out.push_back(*i);
    return out;
  }
  // The recording-state events since `from` (an index of the trace).
  Items phases_since(std::size_t from) const {
    const Items all = h_.trace.items();
    Items out;
    for (auto i = all.begin() + static_cast<std::ptrdiff_t>(from); i != all.end(); ++i)
      if (i->starts_with("event:recording-state-event")) out.push_back(*i);
    return out;
  }
  // The tray's and the overlay's last state: what shows now.
  std::pair<std::string, std::string> showing() const {
    std::string tray, overlay;
    for (const auto& i : h_.trace.items()) {
      if (i.starts_with("tray:")) tray = i;
      if (i.starts_with("overlay:") || i == "hide") overlay = i;
    }
    return {tray, overlay};
  }

  struct Held {
    std::promise<void> transcribing;
    std::promise<void> answered_promise;
    std::shared_future<void> answered = answered_promise.get_future().share();
  };

  vumo::testing::LogCapture log_;
  FakeClock clock_;
  testing::DictationHarness h_{clock_};
  audio::testing::FedMicrophone mic_{std::vector<float>(16, 0.25f)};
  std::shared_ptr<ManagerMicrophone> microphone_ = std::make_shared<ManagerMicrophone>(mic_.manager);
  std::shared_ptr<HookedMicrophone> hooked_microphone_ = std::make_shared<HookedMicrophone>(microphone_);
  std::atomic<int> runs_{0};
  std::shared_ptr<Held> held_;
  std::shared_ptr<Held> hold_next_;
  testing::ActionHost actions_{h_};
  HookedHost host_{actions_};
  transcription_coordinator::Coordinator coordinator_{host_, h_.trace};

  platform::FakeClipboard clipboard_;
  paste_input::InputSimulator input_;
  platform::FakeKeyboard* keyboard_ = nullptr;
  InlineMainThread main_thread_;
  clipboard::PasteLock paste_lock_;
  clipboard::PasteServices paste_;
  // Runs once, on the paste thread, at its next look at the cancel counter.
  std::function<void()> at_paste_look_;
  // Runs once at a stop's look at the focused window, its last step before
  // the recording is taken or set aside.
  std::function<void()> at_focus_look_;
  // Runs once as the next change of the wish for Escape goes out (after
  // the wish is set), on the thread that changes it.
  std::function<void()> at_wish_;
  std::mutex hooks_mutex_;
  std::mutex pasted_mutex_;
  Items pasted_;
  std::mutex paste_threads_mutex_;
  std::vector<std::thread> paste_threads_;
};

// Escape in the recording begun ahead, as the first dictation's pipeline
// drains: just before the coordinator has the dictation take the recording
// on, or just after. Either way the recording is gone and nothing records
// again (a new recording would run with nobody holding the shortcut, and
// its release long past); the first text, released before, is pasted, and
// the next dictation arrives whole.
TEST_F(DictationCancels, EscapeAsThePipelineDrainsLeavesNoRecordingWithoutAHolder) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "just before the take-over" : "just after the take-over");
    const Items pasted_before = pasted();
    ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
    press();  // records ahead
    ASSERT_TRUE(microphone_->is_recording());
    (before ? host_.before_next_action : host_.after_next_action) = [this] { escape(); };
    ASSERT_NO_FATAL_FAILURE(first_answers());
    handle_sent();  // Escape's Cancel
    EXPECT_FALSE(microphone_->is_recording());
    EXPECT_TRUE(idle());
    EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Idle", "hide"}));
    join_pastes();  // the first's text

    ASSERT_NO_FATAL_FAILURE(next_dictation_whole());
    EXPECT_FALSE(microphone_->is_recording());
    const Items now = pasted();
    ASSERT_EQ(now.size(), pasted_before.size() + 2) << ::testing::PrintToString(now);
    EXPECT_EQ(now[now.size() - 2], "words " + std::to_string(runs_ - 2));  // the first, released before
    EXPECT_EQ(now.back(), "words " + std::to_string(runs_ - 1));
  }
}

// Escape as the user ends the recording begun ahead while the first
// dictation is still transcribed: just before that stop, or between its
// display (the transcribing card) and the recording set aside for later;
// and just before that stop when the first's report that it is done comes
// to the coordinator before Escape's cancel does. The discarded recording
// leaves nothing set aside, nothing of it shows or sounds once its stop is
// through (the coordinator hands nothing on), and the next dictation of
// the binding records and is pasted whole.
TEST_F(DictationCancels, EscapeRacingTheStopOfARecordingBegunAheadLeavesNothingSetAside) {
  struct Case {
    const char* name;
    bool at_the_stops_display;  // else just before the stop
    bool first_done_first;
  };
  const Case cases[] = {
      {"just before the stop", false, false},
      {"between the stop's display and the set-aside", true, false},
      {"just before the stop, the first's report before the cancel", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Items pasted_before = pasted();
    ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
    press();  // records ahead
    ASSERT_TRUE(microphone_->is_recording());
    std::optional<CoordinatorCommand> first_done;
    if (c.first_done_first) {
      held_->answered_promise.set_value();
      first_done = h_.next_coordinator_message();
      ASSERT_TRUE(first_done && std::holds_alternative<transcription_coordinator::ProcessingFinished>(*first_done));
    }
    if (c.at_the_stops_display) {
      at_focus_look_ = [this] { escape(); };
    } else {
      host_.before_next_action = [this] { escape(); };
    }
    press();  // ends it
    const std::size_t stopped_at = h_.trace.items().size();
    if (first_done) {
      coordinator_.handle(std::move(*first_done));
      ASSERT_NO_FATAL_FAILURE(handle_until_drained());  // the hand-on frees the coordinator
    }
    handle_sent();  // Escape's Cancel
    EXPECT_FALSE(microphone_->is_recording());
    EXPECT_FALSE(microphone_->holds_set_aside("transcribe"));
    EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Idle", "hide"}));
    if (!first_done) {
      ASSERT_NO_FATAL_FAILURE(first_answers());
    }
    EXPECT_TRUE(idle());
    join_pastes();  // the first's text
    const Items all = h_.trace.items();
    const Items since(all.begin() + static_cast<std::ptrdiff_t>(stopped_at), all.end());
    for (const char* after : {"tray:Transcribing", "sound", "event:transcription-complete-event {\"outcome\":\"empty\""})
      EXPECT_TRUE(std::none_of(since.begin(), since.end(), [&](const std::string& i) { return i.starts_with(after); }))
          << after << " once the stop was through: " << ::testing::PrintToString(since);

    ASSERT_NO_FATAL_FAILURE(next_dictation_whole());
    EXPECT_FALSE(microphone_->is_recording());
    const Items now = pasted();
    ASSERT_EQ(now.size(), pasted_before.size() + 2) << ::testing::PrintToString(now);
    EXPECT_EQ(now.back(), "words " + std::to_string(runs_ - 1));
  }
}

// The tray's cancel (also the command and `--cancel`), then at once a new
// press, before the cancelled dictation has ended: still transcribed (its
// pipeline ends it), or handed to its paste (which ends it at its first
// look). That ending leaves the new recording's tray and overlay alone, and
// tells of nothing: the cancel ended the dictation the user saw then.
TEST_F(DictationCancels, AFullCancelsEndingLeavesADictationBegunAfterItAlone) {
  for (const bool transcribed : {true, false}) {
    SCOPED_TRACE(transcribed ? "the first still transcribed" : "the first handed to its paste");
    const Items pasted_before = pasted();
    std::size_t from = 0;
    if (transcribed) {
      ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
      full_cancel();
      handle_sent();
      press();  // records ahead
      from = h_.trace.items().size();
      ASSERT_NO_FATAL_FAILURE(first_answers());  // its pipeline sees the cancel
    } else {
      std::promise<void> looking;
      std::promise<void> go_on;
      at_paste_look_ = [&] {
        looking.set_value();
        go_on.get_future().wait();
      };
      press();
      press();
      ASSERT_EQ(looking.get_future().wait_for(20s), std::future_status::ready);
      ASSERT_NO_FATAL_FAILURE(handle_until_drained());
      full_cancel();
      handle_sent();
      press();  // records
      from = h_.trace.items().size();
      go_on.set_value();
      join_pastes();
    }
    ASSERT_TRUE(microphone_->is_recording());
    EXPECT_EQ(shown_since(from), Items{}) << "the cancelled dictation's ending touched the new one's display";
    EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Recording", "overlay:recording"}));

    press();  // the new dictation's stop
    ASSERT_NO_FATAL_FAILURE(handle_until_drained());
    join_pastes();
    const Items now = pasted();
    ASSERT_EQ(now.size(), pasted_before.size() + 1) << ::testing::PrintToString(now);
    EXPECT_EQ(now.back(), "words " + std::to_string(runs_ - 1));
    EXPECT_FALSE(h_.trace.has("store:PasteFailed"));
  }
}

// The tray's cancel (also the command and `--cancel`) while a second
// dictation records, pressed after the first one was released and done
// with its pipeline: the first text waits for the keys the user holds
// (before its chord, or at the chord's own look: the keys came down after
// the step's look), or was pasted already. A text still waiting is never
// pasted after the cancel, and the user is told, since a newer dictation
// had begun; a text pasted before stays, with nothing to tell.
TEST_F(DictationCancels, AFullCancelDropsEveryTextStillWaitingForTheKeysWithTheNoticeAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<bool> keys;  // the paste's first looks at the keys; then held
    bool pasted_before_the_cancel;
  };
  const Case cases[] = {
      {"waiting for the keys before its chord", {}, false},
      {"waiting for the keys at its chord's own look", {false}, false},
      {"pasted before the cancel", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Items pasted_before = pasted();
    h_.trace.clear();
    const auto reads = keyboard_->key_state_reads();
    keyboard_->script_keys(c.keys, /*held=*/!c.pasted_before_the_cancel);
    press();
    press();
    ASSERT_NO_FATAL_FAILURE(handle_until_drained());
    if (c.pasted_before_the_cancel) {
      join_pastes();
    } else {
      // The paste looks at the keys again and again: it waits.
      ASSERT_TRUE(vumo::testing::poll_until([&] { return keyboard_->key_state_reads() > reads + c.keys.size() + 1; }));
    }
    press();  // the second dictation records
    ASSERT_TRUE(microphone_->is_recording());
    full_cancel();
    handle_sent();
    keyboard_->hold_keys(false);  // the user lets go
    join_pastes();
    const Items now = pasted();
    EXPECT_EQ(Items(now.begin() + static_cast<std::ptrdiff_t>(pasted_before.size()), now.end()),
              c.pasted_before_the_cancel ? Items{"words " + std::to_string(runs_ - 1)} : Items{});
    EXPECT_EQ(h_.trace.with("store:"), c.pasted_before_the_cancel ? Items{} : Items{"store:PasteFailed"});
    EXPECT_FALSE(microphone_->is_recording());
    if (!c.pasted_before_the_cancel) {
      EXPECT_EQ(*clipboard_.read_text(), std::nullopt);  // the user's clipboard again (empty)
    }

    ASSERT_NO_FATAL_FAILURE(next_dictation_whole());
    EXPECT_EQ(pasted().back(), "words " + std::to_string(runs_ - 1));
  }
}

// How a dictation is started: its shortcut held down (push to talk), or
// toggled, at rest or while the previous dictation is still transcribed
// (its recording begins ahead, and the full cancel ends that one too).
enum class Way { Held, Toggle, Ahead };

// The tray's cancel (also the command and `--cancel`) while the coordinator
// starts a dictation it has decided on: as its start begins, just before the
// recording opens (tray and overlay show it already), just after it opened,
// or as the start returns, before "started" goes out. Until the recording
// opens the cancel finds nothing to discard. Whatever the point, nothing
// records once the cancel's message and the start are through; coordinator,
// tray, overlay and the cancel binding end idle; and the next press starts
// a fresh dictation that is pasted whole. A recording begun ahead meets the
// cancel with the previous dictation's report that it drained coming to the
// coordinator after the cancel's message, or before it.
TEST_F(DictationCancels, AFullCancelDuringAStartLeavesNothingRecordingAndEverythingIdle) {
  enum class Point { StartBegins, BeforeTheOpen, AfterTheOpen, StartReturns };
  const std::pair<const char*, Point> points[] = {
      {"as the start begins", Point::StartBegins},
      {"just before the recording opens", Point::BeforeTheOpen},
      {"just after the recording opened", Point::AfterTheOpen},
      {"as the start returns", Point::StartReturns},
  };
  struct Start {
    const char* name;
    Way way;
    bool drained_before_the_cancels_message = false;
  };
  const Start starts[] = {
      {"held", Way::Held},
      {"toggled", Way::Toggle},
      {"ahead", Way::Ahead},
      {"ahead, the drain before the cancel's message", Way::Ahead, true},
  };
  for (const Start& start : starts) {
    for (const auto& [point_name, point] : points) {
      SCOPED_TRACE(std::string(start.name) + ", " + point_name);
      const Items pasted_before = pasted();
      if (start.way == Way::Ahead) {
        ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
      }
      const std::size_t from = h_.trace.items().size();
      const auto cancel = [this] { full_cancel(); };
      switch (point) {
        case Point::StartBegins: host_.before_next_action = cancel; break;
        case Point::BeforeTheOpen: hooked_microphone_->before_next_open = cancel; break;
        case Point::AfterTheOpen: hooked_microphone_->after_next_open = cancel; break;
        case Point::StartReturns: host_.after_next_action = cancel; break;
      }
      if (start.way == Way::Held) {
        hold(true);
      } else {
        press();
      }
      if (start.drained_before_the_cancels_message) {
        ASSERT_NO_FATAL_FAILURE(first_answers_before_the_rest());
      } else {
        handle_sent();  // the cancel's Cancel
        if (start.way == Way::Ahead) {
          ASSERT_NO_FATAL_FAILURE(first_answers());
        }
      }
      if (start.way == Way::Held) let_go();
      EXPECT_FALSE(microphone_->is_recording());
      EXPECT_TRUE(idle());
      EXPECT_FALSE(coordinator_.has_remembered_press());
      EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Idle", "hide"}));
      EXPECT_FALSE(h_.flags.cancel_shortcut_wanted);
      if (point == Point::StartBegins) {
        // Nothing shows of a start that the cancel came before.
        const Items shown = shown_since(from);
        EXPECT_TRUE(std::ranges::none_of(
            shown, [](const std::string& i) { return i == "tray:Recording" || i == "overlay:recording"; }))
            << ::testing::PrintToString(shown);
      }
      const Items phases = phases_since(from);
      EXPECT_TRUE(phases.empty() || phases.back().ends_with("\"cancelled\"}")) << ::testing::PrintToString(phases);
      join_pastes();
      EXPECT_EQ(pasted(), pasted_before);  // a dictation transcribed then was cancelled too

      ASSERT_NO_FATAL_FAILURE(next_dictation_whole());
      EXPECT_FALSE(microphone_->is_recording());
      EXPECT_EQ(std::ranges::count(shown_since(from), std::string("raise:RecordingFailed")), 0);
      const Items now = pasted();
      ASSERT_EQ(now.size(), pasted_before.size() + 1) << ::testing::PrintToString(now);
      EXPECT_EQ(now.back(), "words " + std::to_string(runs_ - 1));
    }
  }
}

// A full cancel whose message reaches the coordinator only after it decided
// on a newer dictation: the cancel came before the press was handled (its
// message waited behind the press), or it overtook a start and the user
// pressed again at once. The newer dictation, begun after the cancel,
// records on until its own stop, and its text is pasted; a dictation
// transcribed when the cancel came stays cancelled.
TEST_F(DictationCancels, AFullCancelsLateMessageLeavesADictationDecidedAfterItAlone) {
  struct Case {
    const char* name;
    Way way;
    bool overtook_a_start;  // else made before the press was handled
  };
  const Case cases[] = {
      {"held, the cancel before the press was handled", Way::Held, false},
      {"toggled, the cancel before the press was handled", Way::Toggle, false},
      {"ahead, the cancel before the press was handled", Way::Ahead, false},
      {"held, pressed again once the cancel overtook a start", Way::Held, true},
      {"toggled, pressed again once the cancel overtook a start", Way::Toggle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Items pasted_before = pasted();
    if (c.way == Way::Ahead) {
      ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
    }
    const auto start = [&] {
      if (c.way == Way::Held) {
        hold(true);
      } else {
        press();
      }
    };
    if (c.overtook_a_start) {
      host_.before_next_action = [this] { full_cancel(); };
      start();
      ASSERT_FALSE(microphone_->is_recording());
      if (c.way == Way::Held) hold(false);
    } else {
      full_cancel();
    }
    start();  // the cancel's message still waits
    ASSERT_TRUE(microphone_->is_recording());
    handle_sent();
    if (c.way == Way::Ahead) {
      ASSERT_NO_FATAL_FAILURE(first_answers());  // the first ends cancelled
    }
    EXPECT_TRUE(microphone_->is_recording());
    EXPECT_TRUE(std::holds_alternative<transcription_coordinator::Coordinator::Recording>(coordinator_.stage()));
    EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Recording", "overlay:recording"}));
    EXPECT_TRUE(h_.flags.cancel_shortcut_wanted);

    if (c.way == Way::Held) {
      let_go();
    } else {
      press();
    }
    ASSERT_NO_FATAL_FAILURE(handle_until_drained());
    join_pastes();
    EXPECT_FALSE(microphone_->is_recording());
    EXPECT_TRUE(idle());
    const Items now = pasted();
    ASSERT_EQ(now.size(), pasted_before.size() + 1) << ::testing::PrintToString(now);
    EXPECT_EQ(now.back(), "words " + std::to_string(runs_ - 1));
  }
}

// The shortcut layer's pello-keys side over a hotkey registry in memory,
// delivering to the coordinator's channel that the test hands on, as the
// application wires it: presses and releases, and how far the keys are read.
class ShortcutPath {
 public:
  explicit ShortcutPath(testing::DictationHarness& h) : input_(h) {
    settings_.change([](settings::AppSettings& s) {
      s.keyboard_implementation = settings::KeyboardImplementation::PelloKeys;
    });
    shortcut::ShortcutServices services;
    services.get_settings = [this] { return settings_.get(); };
    services.write_settings = [this](settings::AppSettings s) { return settings_.write(std::move(s)); };
    services.coordinator = [this]() -> shortcut::DictationInputSink* { return &input_; };
    services.start_hotkey_manager =
        [this]() -> std::expected<std::unique_ptr<shortcut::HotkeyRegistry>, pello_keys::HotkeyError> {
      return std::make_unique<shortcut::FakeHotkeyRegistry>(hotkeys_);
    };
    app_ = std::make_unique<shortcut::ShortcutApp>(std::move(services));
    EXPECT_TRUE(shortcut::init_pello_keys_shortcuts(*app_));
  }

  const shortcut::ShortcutApp& app() const { return *app_; }
  void use(settings::ShortcutActivation activation) {
    settings_.change([&](settings::AppSettings& s) { s.shortcut_activation = activation; });
  }
  // The listener reads a press or release of "transcribe" (ctrl+space).
  bool key(bool pressed, std::uint32_t time) {
    return shortcut::FakeHotkeyRegistry::fire(
        *hotkeys_, "ctrl+space", pressed ? pello_keys::HotkeyState::Pressed : pello_keys::HotkeyState::Released, time);
  }
  // The listener's reading of the clock at `until`, the last one asked for.
  void read(std::uint32_t until) {
    std::uint64_t asked = 0;
    {
      std::lock_guard lock(hotkeys_->mutex);
      asked = hotkeys_->readings_asked;
    }
    shortcut::FakeHotkeyRegistry::read(*hotkeys_, until, asked);
  }

 private:
  class ChannelInput final : public shortcut::DictationInputSink {
   public:
    explicit ChannelInput(testing::DictationHarness& h) : h_(h) {}
    void send_input(shortcut::DictationInput in) override {
      h_.coordinator->send_input(std::move(in.binding_id), std::move(in.shortcut), in.is_pressed, in.activation,
                                 in.hold_threshold, in.from_cli, in.key_time, in.keys_read_reported);
    }
    std::chrono::milliseconds release_wait() const override { return transcription_coordinator::kReleaseDeferral; }
    void keys_read(std::uint32_t until, std::uint64_t reading) override {
      h_.coordinator->send(transcription_coordinator::KeysRead{until, reading});
    }

   private:
    testing::DictationHarness& h_;
  };

  shortcut::FakeSettings settings_;
  ChannelInput input_;
  std::shared_ptr<shortcut::FakeHotkeyRegistry::Shared> hotkeys_ =
      std::make_shared<shortcut::FakeHotkeyRegistry::Shared>();
  std::unique_ptr<shortcut::ShortcutApp> app_;
};

// The tray's cancel (also the command and `--cancel`) reaching the process
// a few milliseconds after the user pressed the shortcut, before the
// keyboard listener has read that press: tapped, held down, or tapped
// while the previous dictation is transcribed. The cancel waits until the
// listener has read the keys up to its arrival, so the press starts its
// dictation and the cancel ends it: nothing records (no toggled recording
// that nobody stops), everything is idle, nothing of it is pasted, and the
// next dictation pastes its own words. A listener that never reads that
// far holds the cancel no longer than its limit.
TEST_F(DictationCancels, AFullCancelEndsTheDictationOfAPressTheListenerReadAfterIt) {
  using settings::ShortcutActivation;
  struct Case {
    const char* name;
    ShortcutActivation activation;
    bool ahead;
    bool listener_reads;
  };
  const Case cases[] = {
      {"tapped", ShortcutActivation::Toggle, false, true},
      {"held", ShortcutActivation::PushToTalk, false, true},
      {"tapped while the previous dictation is transcribed", ShortcutActivation::Toggle, true, true},
      {"tapped, the listener reading no further", ShortcutActivation::Toggle, false, false},
  };
  ShortcutPath keys(h_);
  std::uint32_t server_time = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keys.use(c.activation);
    h_.c.read_keys_to_present = [&keys] { return shortcut::read_keys_to_present(keys.app()); };
    const Items pasted_before = pasted();
    if (c.ahead) {
      ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
    }
    const std::size_t from = h_.trace.items().size();
    clock_.advance(1s);
    server_time += 1000;

    full_cancel();  // the press below was made before it, and is read after it
    ASSERT_TRUE(keys.key(true, server_time - 5));
    if (c.listener_reads) keys.read(server_time + 1);
    handle_next();  // the cancel, which waits
    EXPECT_TRUE(coordinator_.holds_full_cancel());
    handle_next();  // the press
    ASSERT_TRUE(microphone_->is_recording());
    if (c.listener_reads) {
      handle_next();  // the reading
    } else {
      clock_.advance(transcription_coordinator::kFullCancelKeysLimit - 1ms);
      coordinator_.expire(clock_.now());
      EXPECT_TRUE(coordinator_.holds_full_cancel());
      clock_.advance(1ms);
      coordinator_.expire(clock_.now());
    }
    EXPECT_FALSE(coordinator_.holds_full_cancel());
    handle_sent();  // the cancel's Cancel
    if (c.activation == ShortcutActivation::PushToTalk) {
      ASSERT_TRUE(keys.key(false, server_time + 300));  // the user lets go
      handle_next();
    }
    if (c.ahead) {
      ASSERT_NO_FATAL_FAILURE(first_answers());
    }

    EXPECT_FALSE(microphone_->is_recording());
    EXPECT_TRUE(idle());
    EXPECT_FALSE(coordinator_.has_remembered_press());
    EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Idle", "hide"}));
    EXPECT_FALSE(h_.flags.cancel_shortcut_wanted);
    const Items phases = phases_since(from);
    ASSERT_FALSE(phases.empty());
    EXPECT_TRUE(phases.back().ends_with("\"cancelled\"}")) << ::testing::PrintToString(phases);
    join_pastes();
    EXPECT_EQ(pasted(), pasted_before);

    h_.c.read_keys_to_present = nullptr;
    ASSERT_NO_FATAL_FAILURE(next_dictation_whole());
    EXPECT_FALSE(microphone_->is_recording());
    const Items now = pasted();
    ASSERT_EQ(now.size(), pasted_before.size() + 1) << ::testing::PrintToString(now);
    EXPECT_EQ(now.back(), "words " + std::to_string(runs_ - 1));
  }
}

// The tray's cancel (also the command and `--cancel`) across a start on
// the coordinator's thread: the cancel has let go of Escape (its first
// step) when the start opens its recording, wants Escape and looks at the
// cancel counter, which the cancel moves on only after that, discarding
// the recording. Once both are through, nothing records and Escape is not
// wanted (a wanted Escape would be taken from every window while nothing
// records); the next dictation arrives whole.
TEST_F(DictationCancels, AFullCancelAcrossAStartLeavesEscapeUnwanted) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "a recording begun ahead" : "a toggled start");
    const Items pasted_before = pasted();
    if (ahead) {
      ASSERT_NO_FATAL_FAILURE(first_dictation_transcribing());
    }
    std::promise<void> let_go;
    std::promise<void> go_on;
    std::shared_future<void> going = go_on.get_future().share();
    {
      std::lock_guard lock(hooks_mutex_);
      at_wish_ = [&let_go, going] {
        let_go.set_value();
        going.wait();
      };
    }
    std::thread cancel([this] { full_cancel(); });
    const bool paused = let_go.get_future().wait_for(20s) == std::future_status::ready;
    if (paused) press();  // the start: it records, wants Escape and finds the counter unmoved
    const bool recorded = microphone_->is_recording();
    go_on.set_value();
    cancel.join();
    ASSERT_TRUE(paused) << "the cancel never let go of Escape";
    EXPECT_TRUE(recorded);
    handle_sent();  // the cancel's Cancel
    if (ahead) {
      ASSERT_NO_FATAL_FAILURE(first_answers());
    }
    EXPECT_FALSE(microphone_->is_recording());
    EXPECT_FALSE(h_.flags.cancel_shortcut_wanted);
    const Items wishes = h_.trace.with("cancel-shortcut:");
    ASSERT_FALSE(wishes.empty());
    EXPECT_EQ(wishes.back(), "cancel-shortcut:off");
    EXPECT_TRUE(idle());
    EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Idle", "hide"}));
    join_pastes();
    EXPECT_EQ(pasted(), pasted_before);

    ASSERT_NO_FATAL_FAILURE(next_dictation_whole());
    EXPECT_EQ(pasted().back(), "words " + std::to_string(runs_ - 1));
  }
}

// A toggled recording that a cancel discarded (the tray's, also the
// command's and `--cancel`, or Escape), stopped by the user's next press
// before the cancel's message reached the coordinator. The stop finds
// nothing to stop and ends quietly: no stop sound, no transcribing display,
// no completion event (a cancel is followed by none); the coordinator ends
// idle and the next dictation arrives whole.
TEST_F(DictationCancels, AStopOfARecordingACancelDiscardedEndsQuietly) {
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "the tray's cancel" : "Escape");
    const Items pasted_before = pasted();
    press();
    ASSERT_TRUE(microphone_->is_recording());
    if (full) {
      full_cancel();
    } else {
      escape();
    }
    const std::size_t stopped_at = h_.trace.items().size();
    press();  // the stop, before the cancel's message
    ASSERT_NO_FATAL_FAILURE(handle_until_drained());
    join_pastes();
    const Items all = h_.trace.items();
    const Items since(all.begin() + static_cast<std::ptrdiff_t>(stopped_at), all.end());
    for (const char* shown : {"tray:Transcribing", "overlay:transcribing", "sound", "event:transcription-complete-event"})
      EXPECT_TRUE(std::none_of(since.begin(), since.end(), [&](const std::string& i) { return i.starts_with(shown); }))
          << shown << " after the cancel: " << ::testing::PrintToString(since);
    EXPECT_FALSE(microphone_->is_recording());
    EXPECT_TRUE(idle());
    EXPECT_EQ(showing(), (std::pair<std::string, std::string>{"tray:Idle", "hide"}));
    EXPECT_EQ(pasted(), pasted_before);

    ASSERT_NO_FATAL_FAILURE(next_dictation_whole());
    const Items now = pasted();
    ASSERT_EQ(now.size(), pasted_before.size() + 1) << ::testing::PrintToString(now);
    EXPECT_EQ(now.back(), "words " + std::to_string(runs_ - 1));
  }
}

}  // namespace
}  // namespace vumo::actions
