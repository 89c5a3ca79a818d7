#include "clipboard/paste.h"
#include "clipboard/prepared_paste.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/echo_ledger.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_keyboard.h"
#include "tests/support/grabbed_chord.h"
#include "tests/support/jump_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace vumo::platform {
// Readable failures: the target and the bytes of each item.
void PrintTo(const ClipboardItem& item, std::ostream* os) { *os << item.target << "=\"" << item.bytes << "\""; }
}  // namespace vumo::platform

namespace vumo::notices {
void PrintTo(const Notice& n, std::ostream* os) {
  *os << notice_code_name(n.code) << " (" << notice_source_name(n.source) << ", " << notice_level_name(n.level)
      << ", " << (n.detail ? "\"" + *n.detail + "\"" : std::string("no detail")) << ")";
}
}  // namespace vumo::notices

namespace vumo::clipboard {
namespace {

using platform::ClipboardItem;
using platform::Key;
using platform::KeyDirection;
using platform::KeyEvent;
using settings::PasteMethod;
using namespace std::chrono_literals;

// A clock whose sleeps return at once, moving time forward; after each sleep
// it runs `after_sleep` (the test's part of the world at that moment).
class StepClock final : public Clock {
 public:
  time_point now() const override { return inner.now(); }
  std::chrono::system_clock::time_point system_now() const override { return inner.system_now(); }
  bool sleep_until(time_point deadline, const CancelToken& cancel) override {
    inner.sleep_until(deadline, cancel);
    if (after_sleep) after_sleep(now());
    return true;
  }
  std::vector<std::chrono::milliseconds> sleeps() const { return inner.sleeps(); }

  testing::JumpClock inner;
  std::function<void(time_point)> after_sleep;
};

// Runs every task at once on the posting thread.
class InlineMainThread final : public MainThread {
 public:
  void post(std::function<void()> task) override {
    ++posted;
    task();
  }
  std::atomic<int> posted{0};
};

class PasteStepTest : public ::testing::Test {
 protected:
  PasteStepTest() {
    auto k = std::make_unique<platform::FakeKeyboard>();
    keyboard_ = k.get();
    input_.install(std::move(k));
    settings_.paste_delay_ms = 0;
    settings_.paste_delay_after_ms = 0;
    // The focused application reads the text when the paste key reaches it.
    keyboard_->on_sent([this](const KeyEvent& e) {
      if (e == KeyEvent::key_event(Key::V, KeyDirection::Click) ||
          e == KeyEvent::key_event(Key::Insert, KeyDirection::Click)) {
        chord_at_ = clock_.now();
        if (!target_reads_at_once_) return;
        offered_ = clipboard_.items();
        received_ = clipboard_.paste_into_target("UTF8_STRING", keyboard_->focused_window().value_or(0));
      }
    });
  }

  PasteServices services() {
    PasteServices s;
    s.get_settings = [this] { return settings_; };
    s.cancel_counter = [this] { return cancel_counter_(); };
    s.dictation_epoch = [this] { return epoch_now_; };
    s.followed_at_cancel = [this](std::uint64_t, std::uint64_t epoch) { return epoch_at_cancel_ != epoch; };
    s.clipboard = &clipboard_;
    s.primary = &primary_;
    s.input = &input_;
    s.main_thread = &main_thread_;
    s.reliable_paste = &reliable_;
    s.clock = &clock_;
    s.events = &events_;
    s.paste_lock = &paste_lock_;
    s.hide_overlay = [this] { calls_.push_back("hide_overlay"); };
    s.show_waiting_for_keys = [this] { calls_.push_back("waiting_for_keys"); };
    s.show_waiting_for_paste = [this] { waiting_for_paste_.push_back(clock_.now()); };
    s.show_waiting_for_keyboard = [this] { calls_.push_back("waiting_for_keyboard"); };
    s.show_waiting_for_release = [this](bool waiting) {
      calls_.push_back(waiting ? "waiting_for_release" : "waiting_for_release over");
    };
    s.raise_notice = [this](notices::Notice n) {
      calls_.push_back("raise " + std::string(notices::notice_code_name(n.code)));
      card_texts_.push_back(n.text);
      n.text.reset();
      told_.push_back(n);
    };
    s.store_notice = [this](notices::Notice n) {
      calls_.push_back("store " + std::string(notices::notice_code_name(n.code)));
      told_.push_back(n);
    };
    s.clear_dictation_notices = [this] { calls_.push_back("clear_notices"); };
    s.clear_notice = [this](notices::NoticeSource source, notices::NoticeCode code) {
      calls_.push_back("clear " + std::string(notices::notice_source_name(source)) + " " +
                       std::string(notices::notice_code_name(code)));
    };
    if (store_) {
      // As the application wires them: every notice goes to the store.
      s.raise_notice = s.store_notice = [this](notices::Notice n) { store_->store_notice(std::move(n)); };
      s.clear_dictation_notices = [this] {
        store_->clear_notice(notices::NoticeSource::Dictation, notices::kAnyNoticeCode);
      };
      s.clear_notice = [this](notices::NoticeSource source, notices::NoticeCode code) {
        store_->clear_notice(source, code);
      };
    }
    s.set_tray_idle = [this] { calls_.push_back("tray_idle"); };
    s.recording = [this] { return recording_; };
    s.own_keys = own_keys_.get();
    s.ending = [this] { return ending_; };
    s.hand_over_limit = hand_over_limit_;
    if (left_) {
      s.left_on_clipboard = &left_->texts;
      s.reliable_paste = &left_->reliable;
    }
    return s;
  }

  void paste(const std::string& text, const std::function<void(PasteRequest&)>& adjust = {}) {
    PasteRequest r;
    r.text = text;
    r.epoch = 7;
    r.sample_count = 32000;
    r.requested_at = r.stopped_at = clock_.now();
    // Released while the window focused now had the focus.
    r.focus_at_release = keyboard_->focused_window();
    if (adjust) adjust(r);
    paste_transcription(services(), r);
  }

  // A case of a table starts from nothing sent, said or received, with the
  // user's own text on the clipboard.
  void start_case() {
    calls_.clear();
    told_.clear();
    card_texts_.clear();
    events_.clear();
    keyboard_->clear();
    received_.reset();
    clipboard_.copy_from_other_program({{"UTF8_STRING", "UTF8_STRING", 8, "old text"}});
  }

  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (const auto& p : events_.payloads(kTranscriptionCompleteEvent)) out.push_back(p.substr(0, p.find(',')));
    return out;
  }

  std::vector<KeyEvent> ctrl_v() {
    return {KeyEvent::key_event(Key::Control, KeyDirection::Press), KeyEvent::key_event(Key::V, KeyDirection::Click),
            KeyEvent::key_event(Key::Control, KeyDirection::Release)};
  }

  testing::LogCapture logs_;
  settings::AppSettings settings_;
  std::function<std::uint64_t()> cancel_counter_ = [] { return std::uint64_t{0}; };
  // The newest dictation's epoch now, and when the cancel came.
  std::uint64_t epoch_now_ = 7;
  std::uint64_t epoch_at_cancel_ = 7;
  platform::FakeClipboard clipboard_;
  platform::FakeClipboard primary_;  // the PRIMARY selection
  paste_input::InputSimulator input_;
  platform::FakeKeyboard* keyboard_;
  InlineMainThread main_thread_;
  bool target_reads_at_once_ = true;
  bool ending_ = false;  // the application ends
  std::chrono::milliseconds hand_over_limit_{300};
  std::vector<ClipboardItem> offered_;      // the clipboard's fixed items when the target read
  std::optional<std::string> received_;     // what the target read
  std::optional<Clock::time_point> chord_at_;  // when the target got the paste chord
  StepClock clock_;
  paste_tx::ReliablePaste reliable_{clipboard_, input_, clock_, {}, &primary_};
  // Where a test wires the texts left on the clipboard in their order, as
  // the application does: the paste step and a reliable paste of their own
  // leave through them.
  struct Left {
    explicit Left(PasteStepTest& t) : reliable(t.clipboard_, t.input_, t.clock_, {}, &t.primary_, &texts) {}
    LeftOnClipboard texts;
    paste_tx::ReliablePaste reliable;
  };
  Left* left_ = nullptr;
  RecordingEventSink events_;
  clipboard::PasteLock paste_lock_;
  std::vector<std::string> calls_;
  std::vector<Clock::time_point> waiting_for_paste_;  // each time the overlay was told the paste waits
  std::vector<notices::Notice> told_;  // every notice raised or stored, in order (without its text)
  std::vector<std::optional<std::string>> card_texts_;  // the text of every notice raised
  notices::NoticeStore* store_ = nullptr;  // when set, the notices go there
  bool recording_ = false;
  std::shared_ptr<EchoLedger> own_keys_ = std::make_shared<EchoLedger>(clock_);
};

TEST(TranscriptionComplete, PayloadIsCompactJson) {
  EXPECT_EQ(transcription_complete_json(TranscriptionOutcome::Typed, 3.2, 0.84),
            R"({"outcome":"typed","audio_seconds":3.2,"wait_seconds":0.84})");
  EXPECT_EQ(transcription_complete_json(TranscriptionOutcome::Failed, 0, std::nan("")),
            R"({"outcome":"failed","audio_seconds":0,"wait_seconds":null})");
  testing::JumpClock clock;
  RecordingEventSink events;
  emit_transcription_complete(events, clock, TranscriptionOutcome::Empty, 8000, clock.now() + 1s);
  EXPECT_EQ(events.payloads(kTranscriptionCompleteEvent),
            std::vector<std::string>{R"({"outcome":"empty","audio_seconds":0.5,"wait_seconds":0})"});
}

TEST_F(PasteStepTest, ACancelBeforeOrWhileWaitingForThePasteLockDeliversNothing) {
  for (int cancelled_at_check : {1, 2}) {
    calls_.clear();
    auto checks = std::make_shared<int>(0);
    cancel_counter_ = [checks, cancelled_at_check] { return std::uint64_t(++*checks >= cancelled_at_check ? 1 : 0); };
    paste("words");
    EXPECT_TRUE(keyboard_->sent().empty());
    EXPECT_TRUE(clipboard_.empty());
    EXPECT_TRUE(events_.events().empty());
    EXPECT_EQ(calls_, (std::vector<std::string>{"hide_overlay", "tray_idle"})) << cancelled_at_check;
    EXPECT_TRUE(logs_.contains("Transcription operation cancelled before paste"));
  }
}

// The user cancels (the tray's item, the command, `--cancel`) while the
// text waits for the keys to come up: before the step's look at them, at
// the chord's own look (the keys came down during the paste delay: often
// the user's next dictation), or to send the chord again after a
// shortcut's grab took it; or the cancel reaches the main thread (the
// tray's item) just before the chord's turn there. Nothing is pasted after the cancel, and the
// clipboard is the user's again. The dictation's display goes back only
// while it is the newest; the user is told only of one that a newer
// dictation had followed before the cancel came.
TEST_F(PasteStepTest, ACancelWhileTheTextWaitsForTheKeysPastesNothingAfterIt) {
  struct Wait {
    const char* name;
    std::vector<bool> keys;  // the looks at the keys; then they are up
    bool grab_takes_first_chord;
    bool cancel_before_the_chords_turn = false;
  };
  const std::vector<bool> held(20, true);
  std::vector<bool> up_then_held{false};
  up_then_held.insert(up_then_held.end(), held.begin(), held.end());
  const Wait waits[] = {
      {"before the chord", held, false},
      {"at the chord's own look", up_then_held, false},
      {"to send the chord again", {false, false, false}, true},
      {"for the chord's turn on the main thread", {}, false, true},
  };
  struct Who {
    const char* name;
    std::uint64_t epoch, at_cancel, now;
    std::vector<std::string> calls;
  };
  const Who whos[] = {
      {"the newest dictation", 7, 7, 7, {"hide_overlay", "tray_idle"}},
      {"a newer dictation began before the cancel", 6, 7, 7, {"store PasteFailed"}},
      {"a newer dictation began after the cancel", 7, 7, 8, {}},
  };
  for (const Wait& wait : waits) {
    for (const Who& who : whos) {
      SCOPED_TRACE(std::string(wait.name) + ", " + who.name);
      start_case();
      epoch_at_cancel_ = who.at_cancel;
      epoch_now_ = who.now;
      EchoLedger::Cursor grab = own_keys_->cursor();
      constexpr EchoLedger::Event kV{55, true};
      auto cancel_at = std::make_shared<std::size_t>(SIZE_MAX);
      keyboard_->script_keys(wait.keys);
      if (!wait.grab_takes_first_chord && !wait.cancel_before_the_chords_turn)
        *cancel_at = keyboard_->key_state_reads() + 10;
      const int posted = main_thread_.posted;
      keyboard_->on_sent([&](const KeyEvent& e) {
        if (e != KeyEvent::key_event(Key::V, KeyDirection::Click)) return;
        own_keys_->note(kV);
        ASSERT_TRUE(grab.take_grabbed(kV));  // the hand back on the shortcut
        keyboard_->script_keys(held);
        *cancel_at = keyboard_->key_state_reads() + 10;
      });
      cancel_counter_ = [this, cancel_at, posted, &wait] {
        return std::uint64_t(keyboard_->key_state_reads() >= *cancel_at ||
                             (wait.cancel_before_the_chords_turn && main_thread_.posted > posted));
      };
      paste("words", [&](PasteRequest& r) { r.epoch = who.epoch; });
      EXPECT_EQ(keyboard_->sent(), wait.grab_takes_first_chord ? ctrl_v() : std::vector<KeyEvent>{});
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old text"));
      EXPECT_TRUE(events_.events().empty());
      std::erase(calls_, "waiting_for_keys");
      EXPECT_EQ(calls_, who.calls);
      EXPECT_TRUE(logs_.contains("Transcription operation cancelled before paste"));
    }
  }
}

// A cancel that comes once the target has read the text leaves it pasted,
// with its outcome, and nothing to tell.
TEST_F(PasteStepTest, ATextReadBeforeTheCancelStaysPasted) {
  start_case();
  epoch_now_ = 8;  // the next dictation records
  bool cancelled = false;
  keyboard_->on_sent([&](const KeyEvent& e) {
    if (e != KeyEvent::key_event(Key::V, KeyDirection::Click)) return;
    received_ = clipboard_.paste_into_target("UTF8_STRING");
    cancelled = true;
  });
  cancel_counter_ = [&] { return std::uint64_t(cancelled); };
  paste("words");
  EXPECT_EQ(received_, std::optional<std::string>("words"));
  EXPECT_EQ(keyboard_->sent(), ctrl_v());
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
  EXPECT_TRUE(calls_.empty()) << ::testing::PrintToString(calls_);  // the newer dictation's display is left to it
}

// A cancel that comes after the text went out (the target read it, or the
// typing was done), or as the submit key's turn comes on the main thread:
// the text stays pasted, but no submit key follows it, and nothing is said
// of a text left unsubmitted: the user cancelled.
TEST_F(PasteStepTest, ACancelAfterTheTextKeepsTheSubmitKeyBack) {
  struct Case {
    const char* name;
    PasteMethod method;
    bool at_the_keys_turn;  // else as the text's last key goes out
  };
  const Case cases[] = {
      {"pasted, the cancel as the target reads", PasteMethod::CtrlV, false},
      {"pasted, the cancel at the submit key's turn", PasteMethod::CtrlV, true},
      {"typed, the cancel at the last character", PasteMethod::Direct, false},
      {"typed, the cancel at the submit key's turn", PasteMethod::Direct, true},
  };
  settings_.auto_submit = true;
  const KeyEvent v = KeyEvent::key_event(Key::V, KeyDirection::Click);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    settings_.paste_method = c.method;
    bool cancelled = false;
    std::optional<int> posted_with_the_text;
    keyboard_->on_sent([&](const KeyEvent& e) {
      if (e != v && e != KeyEvent::character_event(U's')) return;
      if (e == v) received_ = clipboard_.paste_into_target("UTF8_STRING", keyboard_->focused_window().value_or(0));
      if (c.at_the_keys_turn) {
        posted_with_the_text = main_thread_.posted;
      } else {
        cancelled = true;
      }
    });
    cancel_counter_ = [&] {
      return std::uint64_t(cancelled || (posted_with_the_text && main_thread_.posted > *posted_with_the_text));
    };
    paste("words");
    if (c.method == PasteMethod::CtrlV) {
      EXPECT_EQ(received_, std::optional<std::string>("words"));
    }
    const auto sent = keyboard_->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), KeyEvent::key_event(Key::Return, KeyDirection::Press)), 0);
    EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
    EXPECT_EQ(calls_, (std::vector<std::string>{"clear_notices", "hide_overlay", "tray_idle"}));
  }
}

TEST_F(PasteStepTest, AFailedChordRestoresTheClipboardAndFailsThePaste) {
  clipboard_.write_text("old");
  keyboard_->fail_on(KeyEvent::key_event(Key::V, KeyDirection::Click), "boom");
  paste("words");
  auto text = clipboard_.read_text();
  EXPECT_EQ(*text, std::optional<std::string>("old"));
  EXPECT_EQ(keyboard_->sent(), (std::vector<KeyEvent>{KeyEvent::key_event(Key::Control, KeyDirection::Press),
                                                      KeyEvent::key_event(Key::Control, KeyDirection::Release)}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteFailed", "tray_idle"}));
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
  EXPECT_TRUE(logs_.contains("Failed to paste transcription: Failed to click V key: boom"));
}

TEST_F(PasteStepTest, AReliablePasteWhoseChordFailsIsAFailureWithoutASecondPaste) {
  settings_.reliable_paste = true;
  clipboard_.write_text("old");
  keyboard_->fail_on(KeyEvent::key_event(Key::V, KeyDirection::Click), "boom");
  paste("words");
  reliable_.wait_settled();
  EXPECT_EQ(keyboard_->sent().size(), 2u);  // one chord attempt, Control pressed and released
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
  EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old"));
}

TEST_F(PasteStepTest, ClipboardPasteHintsTheTextAndRestoresEveryTarget) {
  struct Case {
    std::string name;
    std::vector<ClipboardItem> before;
  };
  const std::vector<Case> cases = {
      {"rich copy", {{"UTF8_STRING", "UTF8_STRING", 8, "old text"},
                     {"text/html", "text/html", 8, "<b>old</b> text"},
                     {"image/png", "image/png", 8, std::string("\x89PNG\0data", 9)},
                     {"application/x-private", "application/x-private", 32, std::string("\1\0\0\0", 4)}}},
      {"image only", {{"image/png", "image/png", 8, "PNGDATA"}}},
      {"files only", {{"text/uri-list", "text/uri-list", 8, "file:///x"}}},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before.empty()) {
      clipboard_.clear();
    } else {
      clipboard_.copy_from_other_program(c.before);
    }
    paste("words");
    EXPECT_EQ(received_, std::optional<std::string>("words"));
    // While offered, the text sits beside the password-manager hint only.
    EXPECT_EQ(offered_, (std::vector<ClipboardItem>{{paste_tx::kPasswordManagerHintTarget,
                                                     paste_tx::kPasswordManagerHintTarget, 8, "secret"}}));
    EXPECT_EQ(clipboard_.items(), c.before);
    EXPECT_EQ(clipboard_.empty(), c.before.empty());
  }
  EXPECT_TRUE(logs_.contains("Restoring image to clipboard"));
  EXPECT_EQ(outcomes(), std::vector<std::string>(cases.size(), R"({"outcome":"typed")"));
}

// Terminals paste the PRIMARY selection on Shift+Insert (xterm, VTE), some
// on Ctrl+Shift+V: those chords offer the text there too, beside the
// password-manager hint, and PRIMARY gets back what the user had selected
// (or nothing) once the target read it, unless another program selected
// something meanwhile. A selection whose owner does not answer is not
// waited for: the text stays there as plain text. Ctrl+V neither reads nor
// takes PRIMARY. Both pastes.
TEST_F(PasteStepTest, TheTerminalsChordsPasteTheTextFromPrimaryAndGiveTheSelectionBack) {
  const std::vector<ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "rm -rf old\n"},
                                               {"STRING", "STRING", 8, "rm -rf old\n"}};
  const std::vector<ClipboardItem> theirs = {{"UTF8_STRING", "UTF8_STRING", 8, "selected since"}};
  std::vector<ClipboardItem> plain_words;
  for (const auto& t : platform::utf8_text_targets()) plain_words.push_back({t, t, 8, "words"});
  const std::vector<ClipboardItem> hint = {
      {paste_tx::kPasswordManagerHintTarget, paste_tx::kPasswordManagerHintTarget, 8, "secret"}};
  struct Case {
    std::string name;
    PasteMethod method;
    std::vector<ClipboardItem> before;
    bool reads_primary = true;       // else the target reads CLIPBOARD
    bool selected_meanwhile = false;  // another program takes PRIMARY after the read
    bool unanswering = false;         // PRIMARY's owner never answers
    std::vector<ClipboardItem> after;
  };
  const std::vector<Case> cases = {
      {"Shift+Insert", PasteMethod::ShiftInsert, selected, true, false, false, selected},
      {"Shift+Insert, nothing selected", PasteMethod::ShiftInsert, {}, true, false, false, {}},
      {"Ctrl+Shift+V reading PRIMARY", PasteMethod::CtrlShiftV, selected, true, false, false, selected},
      {"Ctrl+Shift+V reading CLIPBOARD", PasteMethod::CtrlShiftV, selected, false, false, false, selected},
      {"Shift+Insert, selected elsewhere meanwhile", PasteMethod::ShiftInsert, selected, true, true, false, theirs},
      {"Shift+Insert, the selection's owner does not answer", PasteMethod::ShiftInsert, selected, true, false, true,
       plain_words},
      {"Ctrl+V", PasteMethod::CtrlV, selected, false, false, true, selected},
  };
  for (const bool reliable : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reliable ? "reliable paste, " : "plain paste, ") + c.name);
      start_case();
      settings_.reliable_paste = reliable;
      settings_.paste_method = c.method;
      if (c.before.empty()) {
        primary_.clear();
      } else {
        primary_.copy_from_other_program(c.before);
      }
      primary_.set_owner_unanswering(c.unanswering);
      const auto primary_changes = primary_.changes();
      std::vector<ClipboardItem> on_primary;
      keyboard_->on_sent([&](const KeyEvent& e) {
        if (e != KeyEvent::key_event(Key::V, KeyDirection::Click) &&
            e != KeyEvent::key_event(Key::Insert, KeyDirection::Click))
          return;
        on_primary = primary_.items();
        received_ = (c.reads_primary ? primary_ : clipboard_)
                        .paste_into_target("UTF8_STRING", keyboard_->focused_window().value_or(0));
        if (c.selected_meanwhile) primary_.copy_from_other_program(theirs);
      });
      const int unsaved = logs_.count("Could not save the primary selection");
      paste("words");
      EXPECT_EQ(received_, std::optional<std::string>("words"));
      if (received_ != "words") {
        // Unread, the text would stay offered until other programs take
        // both selections.
        clipboard_.copy_from_other_program({});
        primary_.copy_from_other_program({});
      }
      reliable_.wait_settled();
      primary_.set_owner_unanswering(false);
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
      EXPECT_EQ(primary_.items(), c.after);
      EXPECT_EQ(primary_.empty(), c.after.empty());
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old text"));
      if (c.method == PasteMethod::CtrlV) {
        EXPECT_EQ(primary_.changes(), primary_changes);
        EXPECT_EQ(logs_.count("Could not save the primary selection"), unsaved);
      } else {
        EXPECT_EQ(on_primary, hint);
      }
    }
  }
}

TEST_F(PasteStepTest, TheClipboardComesBackOnlyAfterABusyTargetReadTheText) {
  const std::vector<ClipboardItem> before = {{"UTF8_STRING", "UTF8_STRING", 8, "old text"}};
  clipboard_.copy_from_other_program(before);
  settings_.paste_delay_after_ms = 60;
  // The target is busy for 3 s after the chord, then reads.
  target_reads_at_once_ = false;
  std::optional<Clock::time_point> chord_at;
  keyboard_->on_sent([&](const KeyEvent& e) {
    if (e == KeyEvent::key_event(Key::V, KeyDirection::Click)) chord_at = clock_.now();
  });
  clock_.after_sleep = [&](Clock::time_point now) {
    if (chord_at && !received_ && now - *chord_at >= 3s) received_ = clipboard_.paste_into_target("UTF8_STRING");
  };
  const auto start = clock_.now();
  paste("words");
  EXPECT_EQ(received_, std::optional<std::string>("words"));
  EXPECT_EQ(clipboard_.items(), before);
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
  EXPECT_TRUE(logs_.contains("Text pasted successfully"));
  // Restored once the reads were quiet, not at the end of the read wait.
  EXPECT_LT(clock_.now() - start, 3500ms);
}

// A target that has not read the text within the read wait may be frozen
// with the chord queued: the paste fails, and the text stays offered until
// the target reads it, so that it never pastes the old clipboard; a
// clipboard manager's reads meanwhile do not end the offer. The user is
// told that the window did not take the text and that it is on the
// clipboard; once the target has read it, that notice is withdrawn. A
// text that another program's copy took off the clipboard is told to be in
// History only, unless that program took the text itself over (a clipboard
// keeper): then it is on the clipboard.
TEST_F(PasteStepTest, ATextNobodyReadsIsAFailedPasteAndStaysOfferedUntilTheTargetReadsIt) {
  const std::vector<ClipboardItem> before = {{"UTF8_STRING", "UTF8_STRING", 8, "old text"}};
  clipboard_.copy_from_other_program(before);
  target_reads_at_once_ = false;
  const auto start = clock_.now();
  paste("words");
  EXPECT_GE(clock_.now() - start, paste_tx::kReadWait);
  EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteNotTaken", "tray_idle"}));
  EXPECT_EQ(told_, (std::vector<notices::Notice>{{notices::NoticeCode::PasteNotTaken, notices::NoticeLevel::Warning,
                                                  notices::NoticeSource::Delivery, std::nullopt}}));
  constexpr platform::ClipboardClient kManager = 99;
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING", kManager), std::optional<std::string>("words"));
  const auto read_at = clock_.now();
  // The settling's own sleeps move this clock: far past the quiet time.
  ASSERT_TRUE(testing::poll_until([&] { return clock_.now() - read_at >= 2s; }));
  EXPECT_TRUE(reliable_.settling());
  EXPECT_NE(clipboard_.items(), before);
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("words"));
  reliable_.wait_settled();
  EXPECT_EQ(clipboard_.items(), before);
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
  EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteNotTaken", "tray_idle", "clear delivery PasteNotTaken",
                                              "hide_overlay"}));
  EXPECT_TRUE(logs_.contains("Text not pasted (no application read the text within 8000 ms); left on the clipboard"));
  EXPECT_FALSE(logs_.contains("Text pasted successfully"));
  calls_.clear();

  // Another program's copy during the wait stays, and ends the wait.
  struct Case {
    std::string copied;
    std::string told;
  };
  for (const Case& c : {Case{"theirs", "raise PasteNotTakenInHistory"}, Case{"words", "raise PasteNotTaken"}}) {
    SCOPED_TRACE("another program copies \"" + c.copied + "\"");
    calls_.clear();
    const std::vector<ClipboardItem> theirs = {{"UTF8_STRING", "UTF8_STRING", 8, c.copied}};
    clock_.after_sleep = [&](Clock::time_point) {
      if (clipboard_.items() != theirs) clipboard_.copy_from_other_program(theirs);
    };
    const auto second = clock_.now();
    paste("words");
    EXPECT_LT(clock_.now() - second, 1s);
    EXPECT_EQ(clipboard_.items(), theirs);
    EXPECT_TRUE(logs_.contains("The clipboard changed during the paste; leaving it untouched"));
    EXPECT_EQ(calls_, (std::vector<std::string>{c.told, "tray_idle"}));
    EXPECT_EQ(outcomes().back(), R"({"outcome":"failed")");
  }
  EXPECT_TRUE(logs_.contains(
      "Text not pasted (no application read the text within 8000 ms); the clipboard holds something else"));
  clock_.after_sleep = {};
}

// A clipboard keeper (a program that takes over every new clipboard content,
// as clipboard managers do) reads the text as soon as it is offered and
// serves it itself; the window then reads it there, where the offer cannot
// see the read, but the display shows the window's request. The paste is
// not a failed one: it is reported typed and nothing says otherwise. No
// submit key follows a read whose answer the paste did not see (the user is
// told); the user's clipboard (and PRIMARY's selection) comes back once the
// window has read the keeper's copy, and the keeper keeps it. A clipboard
// the user copied something else to meanwhile stays theirs; asked to leave
// the text, the clipboard keeps it. A window that never reads (a terminal
// that takes Ctrl+V as a key) did not take the text: it stays with the
// keeper, on the clipboard, and the user is told so.
TEST_F(PasteStepTest, ATextAClipboardKeeperTookOverIsPastedAndTheUsersClipboardComesBack) {
  struct Case {
    const char* name;
    PasteMethod method;
    bool auto_submit = false;
    bool copy = false;
    bool copied_meanwhile = false;
    bool window_reads = true;
    // The keeper serves its own version of the text (its spaces trimmed).
    bool own_version = false;
  };
  const Case cases[] = {
      {"Ctrl+V", PasteMethod::CtrlV},
      {"a keeper that serves its own version", PasteMethod::CtrlV, false, false, false, true, true},
      {"Shift+Insert", PasteMethod::ShiftInsert},
      {"Ctrl+Shift+V", PasteMethod::CtrlShiftV},
      {"with the submit key", PasteMethod::CtrlV, true},
      {"the text left on the clipboard", PasteMethod::CtrlV, false, true},
      {"the user copies meanwhile", PasteMethod::CtrlV, false, false, true},
      {"a window that never reads", PasteMethod::CtrlV, false, false, false, false},
      {"a terminal that never reads", PasteMethod::ShiftInsert, false, false, false, false},
  };
  constexpr platform::ClipboardClient kKeeper = 99;
  const std::vector<ClipboardItem> before = {{"UTF8_STRING", "UTF8_STRING", 8, "old text"}};
  const std::vector<ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "selected"}};
  const std::vector<ClipboardItem> theirs = {{"UTF8_STRING", "UTF8_STRING", 8, "theirs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    primary_.copy_from_other_program(selected);
    settings_.paste_method = c.method;
    settings_.auto_submit = c.auto_submit;
    settings_.clipboard_handling =
        c.copy ? settings::ClipboardHandling::CopyToClipboard : settings::ClipboardHandling::DontModify;
    chord_at_.reset();
    target_reads_at_once_ = c.window_reads;
    // The reads' quiet time, in which the user may copy something else.
    settings_.paste_delay_after_ms = 200;
    // The keeper takes over whatever this program offers, at the next
    // moment anything happens (the paste's wait before its chord, the
    // settling's ticks), and notes what the clipboard held then. The user
    // copies once, after the window has read the keeper's copy.
    std::mutex keeper_mutex;
    std::optional<std::uint64_t> kept = clipboard_.changes();
    bool copied = false;
    std::vector<std::pair<Clock::time_point, std::optional<std::string>>> held;
    const auto keep = [&](Clock::time_point now) {
      std::lock_guard lock(keeper_mutex);
      if (c.copied_meanwhile && !copied && chord_at_ && now - *chord_at_ >= 150ms) {
        clipboard_.copy_from_other_program(theirs);
        copied = true;
      }
      if (clipboard_.changes() != kept) {
        if (c.own_version && clipboard_.paste_into_target("UTF8_STRING", kKeeper) == "words ") {
          clipboard_.copy_from_other_program({{"UTF8_STRING", "UTF8_STRING", 8, "words"}});
        } else {
          clipboard_.take_over_as_keeper(kKeeper);
        }
        kept = clipboard_.changes();
      }
      held.emplace_back(now, clipboard_.paste_into_target("UTF8_STRING", kKeeper));
    };
    clock_.after_sleep = keep;
    settings_.append_trailing_space = c.own_version;
    paste("words");
    reliable_.wait_settled();
    clock_.after_sleep = {};
    settings_.append_trailing_space = false;
    keep(clock_.now());

    ASSERT_TRUE(chord_at_);
    if (!c.window_reads) {
      EXPECT_EQ(received_, std::nullopt);
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
      EXPECT_EQ(calls_, std::vector<std::string>({"raise PasteNotTaken", "tray_idle"}));
      // The keeper's copy is the text for the whole read wait, and after.
      for (const auto& [at, text] : held)
        if (at >= *chord_at_) EXPECT_EQ(text, std::optional<std::string>("words"));
      EXPECT_GE(clock_.now() - *chord_at_, paste_tx::kReadWait);
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words"));
      if (c.method != PasteMethod::CtrlV) EXPECT_EQ(primary_.items(), selected);
      continue;
    }
    EXPECT_EQ(received_, std::optional<std::string>("words"));
    EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
    const auto sent = keyboard_->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), KeyEvent::key_event(Key::Return, KeyDirection::Press)), 0);
    std::vector<std::string> calls = {"clear_notices", "hide_overlay", "tray_idle"};
    if (c.auto_submit) calls.push_back("raise PasteNotSubmitted");
    EXPECT_EQ(calls_, calls);
    if (c.own_version) {
      // The window got the keeper's version; the clipboard stays the keeper's.
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words"));
    } else if (c.copy) {
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words"));
    } else if (c.copied_meanwhile) {
      EXPECT_EQ(clipboard_.items(), theirs);
      EXPECT_TRUE(logs_.contains("The clipboard changed during the paste; leaving it untouched"));
    } else {
      // Given back once the read was seen, not at the end of the read wait.
      EXPECT_LT(clock_.now() - *chord_at_, paste_tx::kReadWait);
      EXPECT_EQ(clipboard_.items(), before);
    }
    if (c.method != PasteMethod::CtrlV) {
      EXPECT_EQ(primary_.items(), selected);
    }
  }
  target_reads_at_once_ = true;
  settings_ = {};
  settings_.paste_delay_ms = 0;
  settings_.paste_delay_after_ms = 0;
}

// While the paste waits for its window to read the text, the overlay says
// so (once, after a moment without a read), unless a newer dictation shows
// there; a window that reads at once changes nothing on it.
TEST_F(PasteStepTest, TheOverlaySaysThePasteWaitsForItsWindowToTakeTheText) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> reads_after;  // none: never
    bool newer_dictation;
    bool shown;
  };
  const Case cases[] = {{"read at once", 0ms, false, false},
                        {"read after a second", 1000ms, false, true},
                        {"never read", std::nullopt, false, true},
                        {"never read, a newer dictation shows", std::nullopt, true, false}};
  // The target of the case under way; an unread text's settling thread
  // sleeps on the clock too, so both are set once and changed only while
  // no such thread runs.
  std::optional<std::chrono::milliseconds> reads_after;
  std::optional<Clock::time_point> chord_at;
  target_reads_at_once_ = false;
  keyboard_->on_sent([&](const KeyEvent& e) {
    if (e != KeyEvent::key_event(Key::V, KeyDirection::Click)) return;
    chord_at = clock_.now();
    if (reads_after == 0ms) received_ = clipboard_.paste_into_target("UTF8_STRING");
  });
  clock_.after_sleep = [&](Clock::time_point now) {
    if (reads_after && chord_at && !received_ && now - *chord_at >= *reads_after)
      received_ = clipboard_.paste_into_target("UTF8_STRING");
  };
  const auto settle = [&] {
    start_case();  // another program's copy ends an unread text's offer
    reliable_.wait_settled();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    waiting_for_paste_.clear();
    reads_after = c.reads_after;
    chord_at.reset();
    epoch_now_ = c.newer_dictation ? 8 : 7;
    paste("words");
    ASSERT_EQ(waiting_for_paste_.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_GE(waiting_for_paste_[0] - *chord_at, 400ms);
    }
    if (c.shown && c.reads_after) {
      // The text went in after all.
      EXPECT_EQ(calls_, (std::vector<std::string>{"clear_notices", "hide_overlay", "tray_idle"}));
    }
  }
  settle();
  clock_.after_sleep = {};
  epoch_now_ = 7;
}

// A text the user was told is on the clipboard stays there through the
// pastes that follow: each gives it back as the user's clipboard, as plain
// text, not the clipboard from before it. Both chords that paste the
// clipboard and those of terminals.
TEST_F(PasteStepTest, ATextToldToBeOnTheClipboardIsWhatTheNextPastesGiveBack) {
  for (const PasteMethod next : {PasteMethod::CtrlV, PasteMethod::ShiftInsert}) {
    SCOPED_TRACE(next == PasteMethod::CtrlV ? "then Ctrl+V" : "then Shift+Insert");
    start_case();
    settings_.paste_method = PasteMethod::CtrlV;
    target_reads_at_once_ = false;
    paste("first");
    EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteNotTaken", "tray_idle"}));
    target_reads_at_once_ = true;
    settings_.paste_method = next;
    paste("second");
    EXPECT_EQ(received_, std::optional<std::string>("second"));
    reliable_.wait_settled();
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("first"));
    for (const auto& item : clipboard_.items()) EXPECT_NE(item.target, paste_tx::kPasswordManagerHintTarget);
    paste("third");
    EXPECT_EQ(received_, std::optional<std::string>("third"));
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("first"));
    // Nothing took back what the first notice says.
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "clear delivery PasteNotTaken"), 0);
  }
  settings_.paste_method = PasteMethod::CtrlV;
}

// A text the plain paste leaves unread (told on the clipboard, kept offered)
// after it waited its turn behind a typing that stopped and left its rest
// there goes after that rest once the next paste finds it unread: both
// texts told to be on the clipboard are, in order. One that did not wait
// replaces what was there.
TEST_F(PasteStepTest, AnUnreadTextThatWaitedBehindARestGoesAfterItOnTheClipboard) {
  for (const bool waited : {true, false}) {
    SCOPED_TRACE(waited ? "it waited behind the typing" : "it came after the typing");
    start_case();
    Left left(*this);
    left_ = &left;
    // The earlier text's window goes as "two" is typed: its rest is left.
    settings_.paste_method = PasteMethod::Direct;
    keyboard_->fail_on(KeyEvent::character_event(U't'), "the window being typed into was closed");
    paste("one two");
    keyboard_->fail_on(KeyEvent::character_event(U'z'), "");
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("two"));
    // The window the next text goes to does not read it.
    settings_.paste_method = PasteMethod::CtrlV;
    target_reads_at_once_ = false;
    calls_.clear();
    if (waited) {
      // The typing's delivery holds the paste step still as the text comes.
      std::unique_lock typing(paste_lock_);
      const int waiting = logs_.count("Waiting for the text before this one to go out");
      std::thread unread([&] { paste("words"); });
      EXPECT_TRUE(testing::poll_until(
          [&] { return logs_.count("Waiting for the text before this one to go out") > waiting; }));
      typing.unlock();
      unread.join();
    } else {
      paste("words");
    }
    EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteNotTaken", "tray_idle"}));
    target_reads_at_once_ = true;
    paste("next");
    EXPECT_EQ(received_, std::optional<std::string>("next"));
    left.reliable.wait_settled();
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>(waited ? "two\nwords" : "words"));
    left_ = nullptr;
  }
}

// A terminal's chord (Shift+Insert, Ctrl+Shift+V) that the window does not
// take within the read wait is a failed paste: the user's selection comes
// back to PRIMARY then, not only once the text was read, while the text
// stays offered on the clipboard (a frozen target may still read it, and
// the user finds it there). Both pastes.
TEST_F(PasteStepTest, ATerminalPasteThatIsNotTakenGivesTheSelectionBack) {
  const std::vector<ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "rm -rf old\n"}};
  constexpr platform::ClipboardClient kManager = 99;
  target_reads_at_once_ = false;
  for (const bool reliable : {false, true}) {
    for (const PasteMethod method : {PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV}) {
      SCOPED_TRACE(std::string(reliable ? "reliable paste, " : "plain paste, ") +
                   (method == PasteMethod::ShiftInsert ? "Shift+Insert" : "Ctrl+Shift+V"));
      start_case();
      settings_.reliable_paste = reliable;
      settings_.paste_method = method;
      primary_.copy_from_other_program(selected);
      paste("words");
      // The reliable paste's own thread runs out the read wait.
      EXPECT_TRUE(testing::poll_until([&] { return primary_.items() == selected; })) << ::testing::PrintToString(
          primary_.items());
      EXPECT_EQ(primary_.paste_into_target("UTF8_STRING", kManager), std::optional<std::string>("rm -rf old\n"));
      EXPECT_TRUE(reliable_.settling());
      EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING", kManager), std::optional<std::string>("words"));
      if (!reliable) {
        EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteNotTaken", "tray_idle"}));
      }
      // The target wakes and reads the text: the clipboard comes back, and
      // PRIMARY keeps the selection given back; the failure told is
      // withdrawn. (The transaction told of its paste as gone out first.)
      EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("words"));
      reliable_.wait_settled();
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old text"));
      EXPECT_EQ(primary_.items(), selected);
      const std::vector<std::string> told = {"raise PasteNotTaken", "tray_idle", "clear delivery PasteNotTaken",
                                             "hide_overlay"};
      const std::vector<std::string> told_after_success = {"clear_notices", "hide_overlay", "tray_idle",
                                                           "raise PasteNotTaken", "clear delivery PasteNotTaken",
                                                           "hide_overlay"};
      EXPECT_EQ(calls_, reliable ? told_after_success : told);
    }
  }
}

// A reliable paste whose target reads the text only after the read wait (a
// frozen target) is told as not taken once the wait has run out; the late
// read withdraws that, and the text goes in without the submit key, which
// the user is told of.
TEST_F(PasteStepTest, AReliablePasteReadAfterTheReadWaitIsNotSubmittedAndSaysSo) {
  settings_.reliable_paste = true;
  settings_.auto_submit = true;
  target_reads_at_once_ = false;
  paste("words");
  ASSERT_TRUE(testing::poll_until([&] { return logs_.contains("keeping the transcript offered until it is read"); }));
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("words"));
  reliable_.wait_settled();
  EXPECT_EQ(keyboard_->sent(), ctrl_v());
  EXPECT_EQ(calls_, (std::vector<std::string>{"clear_notices", "hide_overlay", "tray_idle", "raise PasteNotTaken",
                                              "clear delivery PasteNotTaken", "hide_overlay",
                                              "raise PasteNotSubmitted"}));
}

// A dictation that delivered its text but had a failure to report (the
// microphone failed during the recording, the LLM step failed) shows it in
// place of hiding the overlay; the microphone's failure goes first.
TEST_F(PasteStepTest, ADictationsFailureIsShownOnceItsTextIsDelivered) {
  const notices::Notice lost{notices::NoticeCode::NoMicrophone, notices::NoticeLevel::Error,
                             notices::NoticeSource::Dictation, std::string("the device was disconnected")};
  paste("words", [&](PasteRequest& r) { r.notice = lost; });
  paste("words", [&](PasteRequest& r) { r.post_process_failed = true; });
  paste("words", [&](PasteRequest& r) {
    r.notice = lost;
    r.post_process_failed = true;
  });
  EXPECT_EQ(calls_, (std::vector<std::string>{"clear_notices", "raise NoMicrophone", "tray_idle", "clear_notices",
                                              "raise PostProcessFailed", "tray_idle", "clear_notices",
                                              "raise NoMicrophone", "tray_idle"}));
  EXPECT_EQ(outcomes(), (std::vector<std::string>(3, R"({"outcome":"typed")")));
}

// While a key is down the shortcut's grab may take every key sent, so no
// key goes out: the paste waits for the keys to come up (however long a
// dictation records meanwhile) and sends the chord as soon as they are;
// keys that stay down leave the text on the clipboard with a notice saying
// so.
// While the text waits, the overlay says what for: another program's grab
// of the keyboard before the chord or in the middle of a typed text, a
// busy window in the middle of a typed text; each once. A newer dictation
// that records keeps its own card.
TEST_F(PasteStepTest, TheOverlaySaysWhatTheTextWaitsFor) {
  using Wait = platform::KeyboardSimulator::Wait;
  struct Case {
    const char* name;
    PasteMethod method;
    std::optional<Wait> typing_waits;  // before the typed "b"
    bool grabbed_before;               // for a few looks before the delivery
    bool newer_records;
    bool for_keyboard;
    bool for_window;
  };
  const Case cases[] = {
      {"a grab before the chord", PasteMethod::CtrlV, std::nullopt, true, false, true, false},
      {"a grab before a typed text", PasteMethod::Direct, std::nullopt, true, false, true, false},
      {"a grab in the middle of a typed text", PasteMethod::Direct, Wait::Grab, false, false, true, false},
      {"a busy window in the middle of a typed text", PasteMethod::Direct, Wait::Window, false, false, false, true},
      {"a grab while a newer dictation records", PasteMethod::Direct, Wait::Grab, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    waiting_for_paste_.clear();
    settings_.paste_method = c.method;
    recording_ = c.newer_records;
    keyboard_->wait_before(KeyEvent::character_event(c.typing_waits ? U'b' : U'\0'), c.typing_waits.value_or(Wait::Grab));
    keyboard_->grab_elsewhere(c.grabbed_before ? 3 : 0);
    paste("abc");
    EXPECT_EQ(std::ranges::count(calls_, std::string("waiting_for_keyboard")), c.for_keyboard ? 1 : 0);
    EXPECT_EQ(waiting_for_paste_.size(), c.for_window ? 1u : 0u);
    EXPECT_EQ(outcomes(), (std::vector<std::string>{R"({"outcome":"typed")"})) << ::testing::PrintToString(calls_);
  }
  recording_ = false;
}

// A typed text whose window may not have read all of it (the keyboard
// tells so later, once its keys went unread for their whole keep time) is
// left whole on the clipboard and told once: on the dictation's card while
// it is the newest, in the store once a newer one began.
TEST_F(PasteStepTest, ATypedTextItsWindowMayNotHaveReadIsLeftWholeOnTheClipboardAndToldOnce) {
  struct Case {
    const char* name;
    bool newer_began;
    std::string told;
  };
  const Case cases[] = {
      {"the dictation is the newest", false, "raise TypingMayNotHaveArrived"},
      {"a newer dictation began since", true, "store TypingMayNotHaveArrived"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    settings_.paste_method = PasteMethod::Direct;
    paste("abc");
    EXPECT_EQ(outcomes(), (std::vector<std::string>{R"({"outcome":"typed")"}));
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old text"));
    const auto unread = keyboard_->unread_hook();
    ASSERT_TRUE(unread);
    epoch_now_ = c.newer_began ? 8 : 7;
    calls_.clear();
    unread();
    unread();
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("abc"));
    EXPECT_EQ(calls_, std::vector<std::string>{c.told});
  }
  epoch_now_ = 7;
}

// The whole of a typed text its window may not have read is told of only
// once its keys' keep time ran out, seconds after its typing: a text a
// later dictation left on the clipboard meanwhile (told of a moment before)
// stays there, with the typed text after it, and so does the rest it waited
// its turn behind. After a rest it did not wait behind, or once the user
// copied something, it is left on its own, as any text left by itself.
TEST_F(PasteStepTest, ATypedTextToldLateAsMayNotHaveArrivedGoesAfterTheTextsLeftForTheUser) {
  enum class Before { Nothing, Rest, RestItWaitedBehind };
  enum class Since { Nothing, Rest, TextKeptBack, RestThenTheUsersCopy, TypedTextToldWithIt };
  struct Case {
    const char* name;
    Before before;
    Since since;
    std::string clipboard;
  };
  const Case cases[] = {
      {"a later dictation's rest", Before::Nothing, Since::Rest, "two\nabc"},
      {"a later dictation's text kept back", Before::Nothing, Since::TextKeptBack, "later\nabc"},
      {"the rest it waited its turn behind", Before::RestItWaitedBehind, Since::Nothing, "two\nabc"},
      {"a rest it came after", Before::Rest, Since::Nothing, "abc"},
      {"the user copied after a later rest", Before::Nothing, Since::RestThenTheUsersCopy, "abc"},
      // Keys both texts pressed run out together: both are told at once.
      {"a later typed text told right after it", Before::Nothing, Since::TypedTextToldWithIt, "abc\nlater"},
  };
  settings_.paste_method = PasteMethod::Direct;
  // An earlier text's window goes as "two" is typed: its rest is left.
  const auto typing_stops = [&] {
    keyboard_->fail_on(KeyEvent::character_event(U't'), "the window being typed into was closed");
    paste("one two");
    keyboard_->fail_on(KeyEvent::character_event(U'z'), "");
    ASSERT_EQ(*clipboard_.read_text(), std::optional<std::string>("two"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    Left left(*this);
    left_ = &left;
    if (c.before == Before::Rest) typing_stops();
    if (c.before == Before::RestItWaitedBehind) {
      typing_stops();
      // The earlier typing's delivery holds the paste step as the text comes.
      std::unique_lock typing(paste_lock_);
      const int waiting = logs_.count("Waiting for the text before this one to go out");
      std::thread typed([&] { paste("abc"); });
      EXPECT_TRUE(testing::poll_until(
          [&] { return logs_.count("Waiting for the text before this one to go out") > waiting; }));
      typing.unlock();
      typed.join();
    } else {
      paste("abc");
    }
    EXPECT_EQ(outcomes().back(), R"({"outcome":"typed")");
    const auto unread = keyboard_->unread_hook();
    ASSERT_TRUE(unread);
    if (c.since == Since::Rest || c.since == Since::RestThenTheUsersCopy) typing_stops();
    if (c.since == Since::TextKeptBack) {
      // Its turn came long after its release, in another window.
      paste("later", [](PasteRequest& r) {
        r.long_overdue = true;
        r.focus_at_release = 99;
      });
      ASSERT_EQ(*clipboard_.read_text(), std::optional<std::string>("later"));
    }
    if (c.since == Since::RestThenTheUsersCopy)
      clipboard_.copy_from_other_program({{"UTF8_STRING", "UTF8_STRING", 8, "theirs"}});
    std::function<void()> later_unread;
    if (c.since == Since::TypedTextToldWithIt) {
      paste("later");
      later_unread = keyboard_->unread_hook();
      ASSERT_TRUE(later_unread);
    }
    calls_.clear();
    unread();
    if (later_unread) later_unread();
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>(c.clipboard));
    EXPECT_EQ(calls_, std::vector<std::string>(later_unread ? 2 : 1, "raise TypingMayNotHaveArrived"));
    left_ = nullptr;
  }
}

// Texts left on the clipboard one behind the other (the rest of a typing
// that stopped, then texts that waited their turn behind it and were kept
// back) are all on it, in order, each on a line of its own; a text left on
// its own, or after the clipboard changed, replaces what was there.
TEST(LeftOnClipboardTest, TextsLeftOneBehindTheOtherAreAllOnTheClipboardInOrder) {
  struct Left {
    std::string text;
    bool waited_turn;
  };
  struct Case {
    const char* name;
    std::vector<Left> left;
    bool copied_before_the_last = false;
    std::string clipboard;
  };
  const Case cases[] = {
      {"one text", {{"one", false}}, false, "one"},
      {"a rest and two texts behind it", {{" rest", false}, {"two", true}, {"three", true}}, false,
       " rest\ntwo\nthree"},
      {"a text left on its own later", {{"one", false}, {"two", false}}, false, "two"},
      {"the user copied in between", {{"one", false}, {"two", true}}, true, "two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FakeClipboard clipboard;
    LeftOnClipboard left;
    for (std::size_t i = 0; i < c.left.size(); ++i) {
      if (c.copied_before_the_last && i + 1 == c.left.size())
        clipboard.copy_from_other_program({{"UTF8_STRING", "UTF8_STRING", 8, "theirs"}});
      ASSERT_TRUE(left.leave(clipboard, c.left[i].text, c.left[i].waited_turn));
    }
    EXPECT_EQ(clipboard.read_text().value_or(std::nullopt), std::optional<std::string>(c.clipboard));
  }
}

TEST_F(PasteStepTest, NoKeyGoesOutWhileAKeyIsHeld) {
  const std::size_t past_the_limit = kKeyReleaseWait / paste_tx::kReadCheckPeriod + 40;
  struct Case {
    std::string name;
    std::vector<bool> key_reads;  // the first reads of the key state; then `held`
    bool held;
    bool recording;  // a dictation records meanwhile
    bool pasted;
    // The next dictation's recording begins only after the first look found
    // its keys down (its microphone opens as the text comes).
    bool records_late = false;
  };
  const std::vector<Case> cases = {
      {"the keys are up", {}, false, false, true},
      {"the keys come up after a while", std::vector<bool>(8, true), false, false, true},
      {"the next dictation records with its keys held past the limit", std::vector<bool>(past_the_limit, true), false,
       true, true},
      {"the next dictation begins recording while the text waits", std::vector<bool>(8, true), false, false, true,
       true},
      {"the keys never come up", {}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    recording_ = c.recording;
    std::optional<Clock::time_point> chord_at;
    keyboard_->on_sent([&](const KeyEvent& e) {
      if (!chord_at) chord_at = clock_.now();
      if (e == KeyEvent::key_event(Key::V, KeyDirection::Click)) received_ = clipboard_.paste_into_target("UTF8_STRING");
    });
    keyboard_->script_keys(c.key_reads, c.held);
    const std::size_t downs = std::count(c.key_reads.begin(), c.key_reads.end(), true);
    const auto start = clock_.now();
    const int waits = logs_.count("Waiting for the keys to be released before pasting");
    if (c.records_late) clock_.after_sleep = [&](Clock::time_point) { recording_ = true; };
    paste("words");
    clock_.after_sleep = {};
    EXPECT_EQ(logs_.count("Waiting for the keys to be released before pasting") - waits, downs > 0 || c.held ? 1 : 0);
    if (c.pasted) {
      EXPECT_EQ(keyboard_->sent(), ctrl_v());
      EXPECT_EQ(received_, std::optional<std::string>("words"));
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old text"));
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
      // The overlay said why the text waited; while a dictation records,
      // that dictation's card said the text follows the release of its
      // keys, until they were let go.
      const bool told = std::find(calls_.begin(), calls_.end(), "waiting_for_keys") != calls_.end();
      EXPECT_EQ(told, downs > 0 && !c.recording);
      const auto release_told = std::ranges::find(calls_, std::string("waiting_for_release"));
      EXPECT_EQ(release_told != calls_.end(), downs > 0 && (c.recording || c.records_late));
      if (release_told != calls_.end())
        EXPECT_EQ(std::find(release_told, calls_.end(), "waiting_for_release over"), release_told + 1);
      // At the first look that finds the keys up, not later.
      ASSERT_TRUE(chord_at);
      EXPECT_EQ(*chord_at - start, paste_tx::kReadCheckPeriod * static_cast<int>(downs));
    } else {
      EXPECT_TRUE(keyboard_->sent().empty());
      EXPECT_GE(clock_.now() - start, kKeyReleaseWait);
      EXPECT_LT(clock_.now() - start, kKeyReleaseWait + 1s);
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words"));
      EXPECT_EQ(calls_, (std::vector<std::string>{"waiting_for_keys", "raise PasteKeysHeld", "tray_idle"}));
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
      EXPECT_TRUE(logs_.contains("Text not pasted (keys stayed held down for 30000 ms); left on the clipboard"));
    }
  }
  keyboard_->hold_keys(false);
  recording_ = false;
}

// The shortcut pressed again in the instant between the look at the keys
// and the chord: its grab takes the chord (the keyboard listener sees the
// chord's own V come to the grab), the target never asks for the text, and
// the chord goes out again once the keys are up; the target gets the text
// once.
TEST_F(PasteStepTest, AChordAShortcutsGrabTookIsSentAgainOnceTheKeysAreUp) {
  start_case();
  EchoLedger::Cursor grab = own_keys_->cursor();
  constexpr EchoLedger::Event kV{55, true};
  int chords = 0;
  keyboard_->on_sent([&](const KeyEvent& e) {
    if (e != KeyEvent::key_event(Key::V, KeyDirection::Click)) return;
    own_keys_->note(kV);
    if (++chords == 1) {
      ASSERT_TRUE(grab.take_grabbed(kV));
      keyboard_->script_keys({true, true, true});  // the hand on the shortcut, then let go
      return;
    }
    received_ = clipboard_.paste_into_target("UTF8_STRING");
  });
  paste("words");
  EXPECT_EQ(chords, 2);
  std::vector<KeyEvent> twice = ctrl_v();
  for (const KeyEvent& e : ctrl_v()) twice.push_back(e);
  EXPECT_EQ(keyboard_->sent(), twice);
  EXPECT_EQ(received_, std::optional<std::string>("words"));
  EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old text"));
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
  EXPECT_TRUE(logs_.contains("A shortcut held again took the paste chord; sending it again once the keys are up"));
}

// The shortcut pressed again while the chord goes out: its grab takes the
// chord's keys from that moment on. The chord goes out again only when the
// grab took its V (`testing::GrabbedChord::cases`); one V that reached the
// target is one paste, and a second chord would paste the text twice.
TEST_F(PasteStepTest, AChordGoesOutAgainOnlyWhenAGrabTookItsV) {
  for (const auto& c : testing::GrabbedChord::cases()) {
    SCOPED_TRACE(c.name);
    start_case();
    testing::GrabbedChord chord(*keyboard_, *own_keys_, clock_, c,
                                [&] { return clipboard_.paste_into_target("UTF8_STRING").has_value(); });
    clock_.after_sleep = [&](Clock::time_point) { chord.target_acts(); };
    paste("words");
    clock_.after_sleep = nullptr;
    chord.catch_up();
    EXPECT_EQ(chord.chords(), c.chords);
    EXPECT_EQ(chord.reads(), c.reads);
    EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
  }
}

// A hand that comes back to a key between the look at the keys and the
// chord (the chord is posted to the main thread, which may be late) would
// turn Ctrl+V into Ctrl+Shift+V, which pastes nothing: the chord looks at
// the keys once more as it goes out, and waits for them again.
TEST_F(PasteStepTest, AKeyDownWhenTheChordWouldGoOutSendsItBackToWaiting) {
  start_case();
  // The looks before the chord find the keys up (the step's and the
  // chord's own wait); the hand is back on Shift from then until a read has
  // seen it (the third); later reads find the keys up again.
  keyboard_->script_keys({false, false, true});
  int chords = 0;
  keyboard_->on_sent([&](const KeyEvent& e) {
    if (e != KeyEvent::key_event(Key::V, KeyDirection::Click)) return;
    ++chords;
    const bool hand_on_shift = keyboard_->key_state_reads() < 3;
    if (!hand_on_shift) received_ = clipboard_.paste_into_target("UTF8_STRING");
  });
  paste("words");
  EXPECT_EQ(chords, 1);
  EXPECT_EQ(keyboard_->sent(), ctrl_v());
  EXPECT_EQ(received_, std::optional<std::string>("words"));
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
}

// While another program holds the keyboard (a screen locker, a password
// prompt), every key sent would go to it: the text stays on the clipboard
// and the user is told at once. A grab that ends within the wait (the key
// listener's own, while it decides a press) only delays the paste; one
// that begins after the look before the delivery is seen by the chord's
// own look.
TEST_F(PasteStepTest, NoKeyGoesIntoAKeyboardAnotherProgramHolds) {
  struct Case {
    std::string name;
    PasteMethod method;
    int grabbed_looks;         // looks that find the keyboard grabbed (or for good)
    bool grab_after_delivery;  // the grab begins once the text is on the clipboard
    bool pasted;
  };
  constexpr int kForGood = platform::FakeKeyboard::kGrabbedForGood;
  const std::vector<Case> cases = {
      {"held for good, paste", PasteMethod::CtrlV, kForGood, false, false},
      {"held for good, typing", PasteMethod::Direct, kForGood, false, false},
      {"held for good, Shift+Insert", PasteMethod::ShiftInsert, kForGood, false, false},
      {"held from after the look", PasteMethod::CtrlV, kForGood, true, false},
      {"let go within the wait", PasteMethod::CtrlV, 3, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    settings_.paste_method = c.method;
    if (c.grab_after_delivery) {
      clock_.after_sleep = [&](Clock::time_point) {
        if (!clipboard_.read_text()->value_or("").starts_with("old")) keyboard_->grab_elsewhere(c.grabbed_looks);
      };
    } else {
      keyboard_->grab_elsewhere(c.grabbed_looks);
    }
    const auto start = clock_.now();
    paste("words");
    clock_.after_sleep = nullptr;
    if (c.pasted) {
      EXPECT_EQ(keyboard_->sent(), ctrl_v());
      EXPECT_EQ(received_, std::optional<std::string>("words"));
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
    } else {
      EXPECT_TRUE(keyboard_->sent().empty());
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words"));
      // Told in the user's language, after the overlay said what the text
      // waited for: the code says it all, the detail nothing.
      EXPECT_EQ(calls_, (std::vector<std::string>{"waiting_for_keyboard", "raise PasteKeyboardGrabbed", "tray_idle"}));
      EXPECT_EQ(told_, (std::vector<notices::Notice>{{notices::NoticeCode::PasteKeyboardGrabbed,
                                                      notices::NoticeLevel::Warning, notices::NoticeSource::Delivery,
                                                      std::nullopt}}));
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
      EXPECT_TRUE(logs_.contains("Text not pasted (another program holds the keyboard); left on the clipboard"));
      EXPECT_LT(clock_.now() - start, kGrabbedKeyboardWait + 1s);
    }
    keyboard_->grab_elsewhere(0);
  }
  settings_.paste_method = PasteMethod::CtrlV;
}

// A text that comes long after the release goes where the user dictated it,
// or, when another window has the focus by then, to the clipboard only.
TEST_F(PasteStepTest, AVeryLateTextIsNotTypedIntoAnotherWindow) {
  struct Case {
    std::string name;
    bool long_overdue;
    std::uint64_t focus_now;
    bool pasted;
  };
  const std::vector<Case> cases = {
      {"late, the same window", true, 11, true},
      {"in time, another window", false, 12, true},
      {"late, another window", true, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    keyboard_->focus(c.focus_now);
    paste("words", [&](PasteRequest& r) {
      r.long_overdue = c.long_overdue;
      r.focus_at_release = 11;
    });
    if (c.pasted) {
      EXPECT_EQ(received_, std::optional<std::string>("words"));
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
    } else {
      EXPECT_TRUE(keyboard_->sent().empty());
      EXPECT_EQ(received_, std::nullopt);
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words"));
      EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteFocusMoved", "tray_idle"}));
      EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
    }
  }
}

// A text that waited its turn (behind an earlier text still going out, for
// the keys to come up, before the delivery or at the chord after the wait
// before it, for another program to let go of the keyboard, or to go out
// again once a shortcut's grab took its chord or its first typed keys)
// goes only into the window that had the focus at its release: when
// another window has the focus by then, the user has moved on (an
// Alt+Tab), and the text is left on the clipboard and told, whichever
// method would send its keys, by the plain paste or the reliable one. The
// method None sends nothing and is delivered as ever. The reliable paste
// has told of its first chord as gone out before it sends one again: the
// text's notice follows.
TEST_F(PasteStepTest, ATextThatWaitedGoesOnlyIntoTheWindowFocusedAtItsRelease) {
  enum class Wait { EarlierText, Keys, KeysAtTheChord, Grab, GrabAtTheFirstKey, TakenChord };
  const std::pair<Wait, const char*> waits[] = {
      {Wait::EarlierText, "behind an earlier text"},
      {Wait::Keys, "for the keys"},
      {Wait::KeysAtTheChord, "for the keys at the chord"},
      {Wait::Grab, "for another program's grab"},
      // The text came in time, while another window had the focus already
      // (it goes there when it need not wait).
      {Wait::GrabAtTheFirstKey, "for another program's grab at the first typed key"},
      // Last: the target's reads are played here from then on.
      {Wait::TakenChord, "to go out again after a shortcut's grab took its first keys"},
  };
  const std::pair<PasteMethod, const char*> methods[] = {
      {PasteMethod::CtrlV, "CtrlV"},         {PasteMethod::ShiftInsert, "ShiftInsert"},
      {PasteMethod::CtrlShiftV, "CtrlShiftV"}, {PasteMethod::Direct, "Direct"},
      {PasteMethod::None, "None"},
  };
  // The keys of the text that reach the window: the chord's own key, or a
  // typed character.
  const auto keys_in = [&] {
    return std::ranges::count_if(keyboard_->sent(), [](const KeyEvent& e) {
      return e == KeyEvent::key_event(Key::V, KeyDirection::Click) ||
             e == KeyEvent::key_event(Key::Insert, KeyDirection::Click) || e.kind == KeyEvent::Kind::Character;
    });
  };
  for (const auto& [wait, wait_name] : waits) {
    for (const auto& [method, method_name] : methods) {
      for (const bool reliable : {false, true}) {
        if (reliable && !pastes_through_clipboard(method)) continue;
        // The chord's own wait is the clipboard paste's (the transaction's
        // first chord follows the step's look at the keys at once); a
        // typing goes on after a wait only into the window it began in
        // (the keyboard's batch stops when another one has the focus).
        if (wait == Wait::KeysAtTheChord && (method == PasteMethod::Direct || reliable)) continue;
        if (wait == Wait::GrabAtTheFirstKey && method != PasteMethod::Direct) continue;
        for (const bool moved : {false, true}) {
          SCOPED_TRACE(std::string(wait_name) + ", " + method_name + (reliable ? ", reliable" : "") +
                       (moved ? ", the focus moved" : ", the same window"));
          start_case();
          settings_.paste_method = method;
          settings_.reliable_paste = reliable;
          keyboard_->focus(1);
          const std::uint64_t focus_then = moved ? 2 : 1;
          if (wait == Wait::Keys) keyboard_->script_keys({true, true, true});
          // Up at the look before the delivery, down once the text is out.
          if (wait == Wait::KeysAtTheChord) keyboard_->script_keys({false, true, true});
          if (wait == Wait::Grab) keyboard_->grab_elsewhere(3);
          if (wait == Wait::GrabAtTheFirstKey) {
            keyboard_->focus(focus_then);
            keyboard_->wait_before(KeyEvent::character_event(U'w'), platform::KeyboardSimulator::Wait::Grab);
          }
          std::atomic<bool> taken{false};
          if (wait == Wait::TakenChord) {
            // The hand back on the shortcut: its grab takes the first chord,
            // or the typed text from its first character on.
            keyboard_->on_sent([&, grab = std::make_shared<EchoLedger::Cursor>(own_keys_->cursor())](const KeyEvent& e) {
              const bool chord_key = e == KeyEvent::key_event(Key::V, KeyDirection::Click) ||
                                     e == KeyEvent::key_event(Key::Insert, KeyDirection::Click);
              if (!chord_key && e.kind != KeyEvent::Kind::Character) return;
              constexpr EchoLedger::Event kKey{55, true};
              own_keys_->note(kKey);
              if (!taken) {
                ASSERT_TRUE(grab->take_grabbed(kKey));
                keyboard_->script_keys({true, true, true});
                taken = true;
                return;
              }
              if (chord_key)
                received_ = clipboard_.paste_into_target("UTF8_STRING", keyboard_->focused_window().value_or(0));
            });
          }
          // The user moves on while the text waits.
          if (wait != Wait::EarlierText)
            clock_.after_sleep = [&](Clock::time_point) {
              if (wait != Wait::TakenChord || taken) keyboard_->focus(focus_then);
            };
          const auto dictate = [&] { paste("words", [](PasteRequest& r) { r.focus_at_release = 1; }); };
          if (wait == Wait::EarlierText) {
            std::unique_lock earlier(paste_lock_);
            const int waiting = logs_.count("Waiting for the text before this one to go out");
            std::thread paste_thread(dictate);
            EXPECT_TRUE(testing::poll_until(
                [&] { return logs_.count("Waiting for the text before this one to go out") > waiting; }));
            keyboard_->focus(focus_then);
            earlier.unlock();
            paste_thread.join();
          } else {
            dictate();
          }
          reliable_.wait_settled();
          if (wait == Wait::TakenChord) keyboard_->on_sent({});
          clock_.after_sleep = {};
          keyboard_->script_keys({});
          keyboard_->grab_elsewhere(0);
          keyboard_->wait_before(KeyEvent::character_event(U'\0'), platform::KeyboardSimulator::Wait::Grab);
          // What the overlay says while the text waits is told of elsewhere.
          std::erase(calls_, "waiting_for_keys");
          std::erase(calls_, "waiting_for_keyboard");
          if (method == PasteMethod::None) {
            EXPECT_TRUE(keyboard_->sent().empty());
            EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
            continue;
          }
          // The keys the shortcut's grab took: the chord's, or the whole
          // first batch of the typing.
          const int taken_keys = wait != Wait::TakenChord ? 0 : method == PasteMethod::Direct ? 5 : 1;
          if (moved) {
            EXPECT_EQ(keys_in(), taken_keys);
            EXPECT_EQ(received_, std::nullopt);
            EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words"));
            if (reliable && wait == Wait::TakenChord) {
              EXPECT_EQ(calls_, (std::vector<std::string>{"clear_notices", "hide_overlay", "tray_idle",
                                                          "raise PasteFocusMoved"}));
              EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
            } else {
              EXPECT_EQ(calls_, (std::vector<std::string>{"raise PasteFocusMoved", "tray_idle"}));
              EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
            }
            EXPECT_TRUE(logs_.contains(
                "Text not pasted (the text waited its turn and another window has the focus now); left on the clipboard"));
          } else {
            if (method == PasteMethod::Direct) {
              EXPECT_EQ(keys_in(), taken_keys + 5);
            } else {
              EXPECT_EQ(keys_in(), taken_keys + 1);
              EXPECT_EQ(received_, std::optional<std::string>("words"));
              EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("old text"));
            }
            EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
          }
        }
      }
    }
  }
  settings_.paste_method = PasteMethod::CtrlV;
  settings_.reliable_paste = false;
}

// A text that did not wholly reach its window stays told of while newer
// dictations go on, whether it was shown at once or kept while a newer one
// recorded: neither a newer dictation's success (which clears the dictation
// notices) nor that dictation's own notice takes it away. A newer text that
// did not reach its window either is told of in its place.
TEST_F(PasteStepTest, AnUndeliveredTextStaysToldOfThroughTheDictationsThatFollow) {
  using notices::Notice;
  using notices::NoticeCode;
  using notices::NoticeLevel;
  using notices::NoticeSource;
  const Notice incomplete{NoticeCode::PasteIncomplete, NoticeLevel::Warning, NoticeSource::Delivery,
                          "4/13 \"one \" | \"two three\""};
  const Notice interrupted{NoticeCode::RecordingInterrupted, NoticeLevel::Warning, NoticeSource::Dictation,
                           std::string("the sound server went away")};
  for (const bool newer_began : {false, true}) {
    SCOPED_TRACE(newer_began ? "a newer dictation records meanwhile" : "the newest dictation");
    start_case();
    RecordingEventSink notice_events;
    notices::NoticeStore store(notice_events);
    store_ = &store;
    const auto dictate = [&](std::uint64_t epoch, const std::function<void(PasteRequest&)>& adjust = {}) {
      paste("words", [&](PasteRequest& r) {
        r.epoch = epoch;
        if (adjust) adjust(r);
      });
    };

    // The window goes away as "two" is typed.
    settings_.paste_method = PasteMethod::Direct;
    keyboard_->fail_on(KeyEvent::character_event(U't'), "the window being typed into was closed");
    epoch_now_ = newer_began ? 8 : 7;
    paste("one two three", [](PasteRequest& r) { r.epoch = 7; });
    EXPECT_EQ(store.active(), std::vector<Notice>{incomplete});
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("two three"));
    keyboard_->fail_on(KeyEvent::character_event(U'z'), "");
    settings_.paste_method = PasteMethod::CtrlV;

    // The next dictation is pasted.
    epoch_now_ = 8;
    dictate(8);
    EXPECT_EQ(received_, std::optional<std::string>("words"));
    EXPECT_EQ(store.active(), std::vector<Notice>{incomplete});
    // The one after has a failure of its own to tell.
    epoch_now_ = 9;
    dictate(9, [&](PasteRequest& r) { r.notice = interrupted; });
    EXPECT_EQ(store.active(), (std::vector<Notice>{interrupted, incomplete}));
    epoch_now_ = 10;
    dictate(10);
    EXPECT_EQ(store.active(), std::vector<Notice>{incomplete});
    // A cancel meant for a newer dictation ends one released before it: that
    // one is told of beside the first text, whose rest is still on the
    // clipboard.
    epoch_now_ = epoch_at_cancel_ = 12;
    cancel_counter_ = [] { return std::uint64_t{1}; };
    dictate(11);
    cancel_counter_ = [] { return std::uint64_t{0}; };
    epoch_at_cancel_ = 7;
    EXPECT_EQ(store.active(), (std::vector<Notice>{earlier_dictation_cancelled_notice(true), incomplete}));
    dictate(12);
    EXPECT_EQ(store.active(), std::vector<Notice>{incomplete});
    // The rest of the first text is still where the notice says.
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("two three"));

    // A text that comes too late for its window is told of in its place.
    epoch_now_ = 13;
    keyboard_->focus(2);
    dictate(13, [](PasteRequest& r) {
      r.long_overdue = true;
      r.focus_at_release = 1;
    });
    keyboard_->focus(1);
    EXPECT_EQ(store.active(), (std::vector<Notice>{{NoticeCode::PasteFocusMoved, NoticeLevel::Warning,
                                                    NoticeSource::Delivery, std::nullopt}}));
    store_ = nullptr;
  }
  epoch_now_ = 7;
}

TEST_F(PasteStepTest, MethodNoneCopiesWithoutKeysAndIgnoresAutoSubmit) {
  keyboard_->hold_keys(true);  // no key is sent: nothing to wait for
  settings_.paste_method = PasteMethod::None;
  settings_.auto_submit = true;
  settings_.append_trailing_space = true;
  settings_.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
  paste("words");
  EXPECT_TRUE(keyboard_->sent().empty());
  EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("words "));
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
}

// A text whose typing stops half way (its window lost the focus, say, or
// the user cancelled) is not a typed one: what was not typed, and nothing
// else, is on the clipboard, and the user is told how far the typing got.
// Nothing typed at all is a text the window did not take, on the clipboard
// whole; a cancel before the first character withdraws the text as any
// cancel before the paste does. A typing that stopped is never submitted.
// The dictation's display goes back only while it is the newest; a cancel
// ends it as a cancel, its notice only stored.
// A typing the application's end stops leaves its rest on the clipboard,
// which outlives the application only in a clipboard manager's keeping: it
// is handed over within the limit, and without a manager that keeps it the
// notice says the typing stopped at the end, with the window holding the
// text up to there and nothing of it on the clipboard (History has it
// whole). A typing stopped otherwise hands nothing over.
TEST_F(PasteStepTest, ATypingTheEndStopsIsToldAsOnTheClipboardOnlyWhereAManagerKeepsItsRest) {
  using HandOver = platform::Clipboard::HandOver;
  using notices::NoticeCode;
  const std::string part = "3/8 \"ab \" | \"cdé f\"";
  const struct {
    const char* name;
    bool ending;
    HandOver manager;
    char32_t stops_at;  // the first character not typed
    NoticeCode told;
    const char* clipboard;  // what it holds after
    int hand_overs;
    std::optional<std::string> detail;
    std::optional<std::string> card;  // the text on the dictation's card
  } cases[] = {
      {"a manager keeps the rest", true, HandOver::Kept, U'c', NoticeCode::PasteIncomplete, "cdé f", 1, part, "ab "},
      {"no manager runs", true, HandOver::NoManager, U'c', NoticeCode::TypingStoppedByQuit, "cdé f", 1, part, "ab "},
      {"the manager refuses the rest", true, HandOver::Refused, U'c', NoticeCode::TypingStoppedByQuit, "cdé f", 1,
       part, "ab "},
      {"the manager does not answer", true, HandOver::TimedOut, U'c', NoticeCode::TypingStoppedByQuit, "cdé f", 1,
       part, "ab "},
      // The window took none of it: the text was not pasted, and is only in
      // History.
      {"nothing typed, no manager runs", true, HandOver::NoManager, U'a', NoticeCode::PasteNotTakenInHistory,
       "ab cdé f", 1, std::nullopt, "ab cdé f"},
      {"the application goes on", false, HandOver::NoManager, U'c', NoticeCode::PasteIncomplete, "cdé f", 0, part,
       "ab "},
  };
  const std::string text = "ab cdé f";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    settings_.paste_method = PasteMethod::Direct;
    ending_ = c.ending;
    clipboard_.set_manager(c.manager);
    const int before = clipboard_.hand_overs();
    keyboard_->fail_on(KeyEvent::character_event(c.stops_at), "typing was stopped",
                       platform::KeyboardSimulator::StopCause::Stopped);
    paste(text);
    EXPECT_EQ(clipboard_.hand_overs() - before, c.hand_overs);
    EXPECT_EQ(*clipboard_.read_text(), c.clipboard);
    ASSERT_EQ(told_.size(), 1u);
    EXPECT_EQ(told_[0].code, c.told);
    EXPECT_EQ(told_[0].detail, c.detail);
    EXPECT_EQ(card_texts_, std::vector<std::optional<std::string>>{c.card});
  }
  EXPECT_TRUE(logs_.contains("Text typed only in part (Failed to send text directly: typing was stopped; no clipboard "
                             "manager keeps the rest at the end); the rest is not kept on the clipboard, the text is in "
                             "History"));
  ending_ = false;
  clipboard_.set_manager(HandOver::NoManager);
}

TEST_F(PasteStepTest, TypingThatStopsLeavesTheRestOnTheClipboardAndSaysHowFarItGot) {
  const std::string text = "ab\r\ncdé f";
  const std::vector<KeyEvent> all = {KeyEvent::character_event(U'a'),
                                     KeyEvent::character_event(U'b'),
                                     KeyEvent::key_event(Key::Return, KeyDirection::Click),
                                     KeyEvent::character_event(U'c'),
                                     KeyEvent::character_event(U'd'),
                                     KeyEvent::character_event(U'é'),
                                     KeyEvent::character_event(U' '),
                                     KeyEvent::character_event(U'f')};
  const auto first = [&](std::size_t n) { return std::vector<KeyEvent>(all.begin(), all.begin() + n); };
  const std::string lost_focus = "the window being typed into lost the keyboard focus";
  // The calls of the cancel counter before the first typed character's
  // look at it: a cancel at the next call stops the typing before it.
  std::size_t looks_before_typing = 0;
  {
    start_case();
    settings_.paste_method = PasteMethod::Direct;
    auto looks = std::make_shared<std::size_t>(0);
    cancel_counter_ = [looks] {
      ++*looks;
      return std::uint64_t{0};
    };
    keyboard_->on_sent([&](const KeyEvent&) {
      if (looks_before_typing == 0) looks_before_typing = *looks - 1;
    });
    paste("a");
    ASSERT_GT(looks_before_typing, 0u);
    keyboard_->on_sent({});
  }
  struct Case {
    const char* name;
    std::optional<KeyEvent> fails_at;   // the window is gone at this key
    std::optional<KeyEvent> cancel_at;  // the user cancels as this key goes out
    bool cancel_before_typing = false;
    std::uint64_t epoch_now = 7;  // a newer dictation began: 8
    std::size_t typed;            // keys the window got
    std::optional<std::string> clipboard;
    std::vector<std::string> calls;
    std::optional<notices::Notice> notice;
    bool outcome_failed;
    platform::KeyboardSimulator::StopCause cause = platform::KeyboardSimulator::StopCause::NotStopped;
  };
  using Cause = platform::KeyboardSimulator::StopCause;
  using notices::Notice;
  using notices::NoticeCode;
  using notices::NoticeLevel;
  using notices::NoticeSource;
  const Notice incomplete{NoticeCode::PasteIncomplete, NoticeLevel::Warning, NoticeSource::Delivery,
                          "6/9 \"ab\r\ncd\" | \"é f\""};
  const Notice cancelled_after_c{NoticeCode::TypingCancelled, NoticeLevel::Warning, NoticeSource::Delivery,
                                 "5/9 \"ab\r\nc\" | \"dé f\""};
  const Notice not_taken{NoticeCode::PasteNotTaken, NoticeLevel::Warning, NoticeSource::Delivery, std::nullopt};
  const Case cases[] = {
      {"the window lost the focus part way", KeyEvent::character_event(U'é'), {}, false, 7, 5, "é f",
       {"raise PasteIncomplete", "tray_idle"}, incomplete, true},
      {"the window lost the focus part way, a newer dictation began", KeyEvent::character_event(U'é'), {}, false, 8,
       5, "é f", {"store PasteIncomplete"}, incomplete, true},
      {"the window lost the focus before the first character", KeyEvent::character_event(U'a'), {}, false, 7, 0,
       text, {"raise PasteNotTaken", "tray_idle"}, not_taken, true},
      {"the user cancelled part way", {}, KeyEvent::character_event(U'c'), false, 7, 4, "dé f",
       {"raise TypingCancelled", "tray_idle"}, cancelled_after_c, false},
      {"the user cancelled part way, a newer dictation began", {}, KeyEvent::character_event(U'c'), false, 8, 4,
       "dé f", {"store TypingCancelled"}, cancelled_after_c, false},
      {"the user cancelled before the first character", {}, {}, true, 7, 0, "old", {"hide_overlay", "tray_idle"},
       std::nullopt, false},
      // The notice names what stopped the typing: its title, or the end of
      // its detail where no title names it.
      {"another program grabbed the keyboard part way", KeyEvent::character_event(U'é'), {}, false, 7, 5, "é f",
       {"raise PasteKeyboardGrabbed", "tray_idle"},
       Notice{NoticeCode::PasteKeyboardGrabbed, NoticeLevel::Warning, NoticeSource::Delivery,
              "6/9 \"ab\r\ncd\" | \"é f\""},
       true, Cause::KeyboardGrabbed},
      {"the focus moved to another window part way", KeyEvent::character_event(U'é'), {}, false, 7, 5, "é f",
       {"raise TypingFocusMoved", "tray_idle"},
       Notice{NoticeCode::TypingFocusMoved, NoticeLevel::Warning, NoticeSource::Delivery,
              "6/9 \"ab\r\ncd\" | \"é f\""},
       true, Cause::FocusMoved},
      {"the window went part way", KeyEvent::character_event(U'é'), {}, false, 7, 5, "é f",
       {"raise TypingWindowClosed", "tray_idle"},
       Notice{NoticeCode::TypingWindowClosed, NoticeLevel::Warning, NoticeSource::Delivery,
              "6/9 \"ab\r\ncd\" | \"é f\""},
       true, Cause::WindowClosed},
      {"the layout changed part way", KeyEvent::character_event(U'é'), {}, false, 7, 5, "é f",
       {"raise TypingLayoutChanged", "tray_idle"},
       Notice{NoticeCode::TypingLayoutChanged, NoticeLevel::Warning, NoticeSource::Delivery,
              "6/9 \"ab\r\ncd\" | \"é f\""},
       true, Cause::LayoutChanged},
      {"a key was pressed part way", KeyEvent::character_event(U'é'), {}, false, 7, 5, "é f",
       {"raise TypingStoppedByKey", "tray_idle"},
       Notice{NoticeCode::TypingStoppedByKey, NoticeLevel::Warning, NoticeSource::Delivery,
              "6/9 \"ab\r\ncd\" | \"é f\""},
       true, Cause::KeyPressed},
      {"the user's keys stayed down before the first character", KeyEvent::character_event(U'a'), {}, false, 7, 0,
       text, {"raise PasteKeysHeld", "tray_idle"},
       Notice{NoticeCode::PasteKeysHeld, NoticeLevel::Warning, NoticeSource::Delivery, std::nullopt}, true,
       Cause::KeysHeld},
      {"another program grabbed the keyboard before the first character", KeyEvent::character_event(U'a'), {}, false,
       7, 0, text, {"raise PasteKeyboardGrabbed", "tray_idle"},
       Notice{NoticeCode::PasteKeyboardGrabbed, NoticeLevel::Warning, NoticeSource::Delivery, std::nullopt}, true,
       Cause::KeyboardGrabbed},
      {"the focus moved before the first character", KeyEvent::character_event(U'a'), {}, false, 7, 0, text,
       {"raise TypingFocusMoved", "tray_idle"},
       Notice{NoticeCode::TypingFocusMoved, NoticeLevel::Warning, NoticeSource::Delivery, std::nullopt}, true,
       Cause::FocusMoved},
      {"the window stopped reading before the first character", KeyEvent::character_event(U'a'), {}, false, 7, 0,
       text, {"raise PasteNotTaken", "tray_idle"},
       Notice{NoticeCode::PasteNotTaken, NoticeLevel::Warning, NoticeSource::Delivery,
              "window stopped reading the keys"},
       true, Cause::NoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    clipboard_.write_text("old");
    settings_.paste_method = PasteMethod::Direct;
    settings_.auto_submit = true;
    epoch_now_ = epoch_at_cancel_ = c.epoch_now;
    // A key the text never types: no failure.
    keyboard_->fail_on(c.fails_at.value_or(KeyEvent::character_event(U'z')), lost_focus, c.cause);
    // Keys the user holds down from the typing's first look on, past the
    // wait for them.
    keyboard_->script_keys({false}, c.cause == Cause::KeysHeld);
    auto cancelled = std::make_shared<bool>(false);
    auto looks = std::make_shared<std::size_t>(0);
    keyboard_->on_sent([&, cancelled](const KeyEvent& e) {
      if (c.cancel_at && e == *c.cancel_at) *cancelled = true;
    });
    cancel_counter_ = [cancelled, looks, &c, looks_before_typing] {
      ++*looks;
      return std::uint64_t(*cancelled || (c.cancel_before_typing && *looks > looks_before_typing));
    };
    paste(text);
    EXPECT_EQ(keyboard_->sent(), first(c.typed));
    EXPECT_EQ(*clipboard_.read_text(), c.clipboard);
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(told_, c.notice ? std::vector<Notice>{*c.notice} : std::vector<Notice>{});
    // A notice shown on the overlay shows the text as far as the window got
    // it, so that its card ends where the typing stopped; the whole text
    // when none of it went out.
    if (c.calls.front().starts_with("raise ")) {
      const std::string card = c.clipboard == text ? text : text.substr(0, text.size() - c.clipboard->size());
      EXPECT_EQ(card_texts_, std::vector<std::optional<std::string>>{card});
    }
    EXPECT_EQ(outcomes(), c.outcome_failed ? std::vector<std::string>{R"({"outcome":"failed")"}
                                           : std::vector<std::string>{});
  }
  EXPECT_TRUE(logs_.contains("Text typed only in part (Failed to send text directly: the window being typed into "
                             "lost the keyboard focus); the rest of the text is on the clipboard"));
  EXPECT_TRUE(logs_.contains("Text not pasted (Failed to send text directly: the window being typed into lost the "
                             "keyboard focus); left on the clipboard"));
  EXPECT_TRUE(logs_.contains("Transcription operation cancelled while its text was typed"));
  EXPECT_TRUE(logs_.contains("Transcription operation cancelled before paste"));
  keyboard_->on_sent({});
  keyboard_->hold_keys(false);
  cancel_counter_ = [] { return std::uint64_t{0}; };
  epoch_now_ = epoch_at_cancel_ = 7;
}

// A text that a hook program changed is not the one History keeps: each
// notice of it left on the clipboard says so.
TEST_F(PasteStepTest, ANoticeOfAHookedTextLeftOnTheClipboardSaysItIsTheHooks) {
  struct Case {
    std::string name;
    PasteMethod method;
    std::string told;
  };
  const Case cases[] = {{"typing stopped", PasteMethod::Direct, "raise PasteIncomplete"},
                        {"the window did not take the paste", PasteMethod::CtrlV, "raise PasteNotTaken"}};
  for (const Case& c : cases) {
    for (const bool hooked : {false, true}) {
      SCOPED_TRACE(c.name + (hooked ? ", hooked" : ""));
      start_case();
      reliable_.wait_settled();
      settings_.paste_method = c.method;
      target_reads_at_once_ = false;
      keyboard_->fail_on(KeyEvent::character_event(U't'), "the window being typed into was closed");
      paste("one two", [&](PasteRequest& r) { r.hooked = hooked; });
      keyboard_->fail_on(KeyEvent::character_event(U'z'), "");
      ASSERT_EQ(calls_.front(), c.told);
      EXPECT_EQ(told_.back().hooked, hooked);
    }
  }
  target_reads_at_once_ = true;
  settings_.paste_method = PasteMethod::CtrlV;
}

// Each cause a typing stops for that a notice's title names has that
// title; a cause no title names falls back to the partial typing, its
// reason at the end of the detail, or to the window that took nothing when
// not one character arrived.
TEST(TypingStopNoticeTest, TypingStopsAreToldByTheirCause) {
  using C = notices::NoticeCode;
  using S = platform::KeyboardSimulator::StopCause;
  const struct {
    S cause;
    bool cancelled;
    bool nothing_typed;
    TypingStopNotice told;
  } cases[] = {
      {S::NotStopped, false, false, {C::PasteIncomplete, ""}},
      {S::NotStopped, false, true, {C::PasteNotTaken, ""}},
      {S::Stopped, true, false, {C::TypingCancelled, ""}},
      {S::Stopped, false, false, {C::PasteIncomplete, ""}},
      {S::FocusMoved, false, false, {C::TypingFocusMoved, ""}},
      {S::FocusMoved, false, true, {C::TypingFocusMoved, ""}},
      {S::WindowClosed, false, false, {C::TypingWindowClosed, ""}},
      {S::WindowClosed, false, true, {C::TypingWindowClosedWholeText, ""}},
      {S::NoAnswer, false, false, {C::TypingWindowSilent, ""}},
      {S::SpareKeysRunOut, false, false, {C::TypingSpareKeysRunOut, ""}},
      {S::SpareKeysRunOut, false, true, {C::TypingSpareKeysRunOut, ""}},
      {S::Click, false, false, {C::TypingStoppedByClick, ""}},
      {S::KeyboardGrabbed, false, false, {C::PasteKeyboardGrabbed, ""}},
      {S::KeysHeld, false, true, {C::PasteKeysHeld, ""}},
      {S::KeyPressed, false, false, {C::TypingStoppedByKey, ""}},
      {S::KeyPressed, false, true, {C::TypingStoppedByKey, ""}},
      {S::LayoutChanged, false, false, {C::TypingLayoutChanged, ""}},
      {S::LayoutChanged, false, true, {C::TypingLayoutChanged, ""}},
      {S::NoAnswer, false, true, {C::PasteNotTaken, "window stopped reading the keys"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typing_stop_notice(c.cause, c.cancelled, c.nothing_typed), c.told)
        << static_cast<int>(c.cause) << (c.cancelled ? " cancelled" : "") << (c.nothing_typed ? " nothing typed" : "");
}

// Where typing stopped, in no language of its own: the characters typed of
// all, then the last words typed and the first words left, at most three
// words and 24 characters on each side, an ellipsis where the text goes on;
// the white space at the stop is quoted as it is.
TEST(TypingStoppedDetail, SaysHowMuchWasTypedAndQuotesAroundTheStop) {
  struct Case {
    const char* name;
    std::string text, rest, detail;
  };
  const Case cases[] = {
      {"between words", "Hello wonderful world", "world", R"(16/21 "Hello wonderful " | "world")"},
      {"the rest begins with a space", "Hello wonderful world", " world", R"(15/21 "Hello wonderful" | " world")"},
      {"inside a word", "Hello wonderful world", "ful world", R"(12/21 "Hello wonder" | "ful world")"},
      {"more than three words on each side", "one two three four five six seven eight", "five six seven eight",
       "19/39 \"\u2026two three four \" | \"five six seven\u2026\""},
      {"line breaks and runs of spaces stay as they are", "ab\r\n\ncd  \tef gh", "ef gh",
       "10/15 \"ab\r\n\ncd  \t\" | \"ef gh\""},
      {"characters, not bytes", "Grüße aus Köln", "Köln", R"(10/14 "Grüße aus " | "Köln")"},
      {"a long word is cut away from the stop", "Donaudampfschifffahrtsgesellschaftskapitän ist da", "ist da",
       "43/49 \"\u2026rtsgesellschaftskapitän \" | \"ist da\""},
      {"text without spaces is cut by characters",
       "今天天气很好我们下午一起去公园散步然后去湖边喝杯咖啡"
       "晚上再回家做饭休息一下看看书早点睡觉明天早上还要去上班",
       "晚上再回家做饭休息一下看看书早点睡觉明天早上还要去上班",
       "26/53 \"\u2026天气很好我们下午一起去公园散步然后去湖边喝杯咖啡\" | "
       "\"晚上再回家做饭休息一下看看书早点睡觉明天早上还要\u2026\""},
      {"nothing typed", "Hello world", "Hello world", R"(0/11 "" | "Hello world")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(typing_stopped_detail(c.text, c.rest), c.detail);
  }
}

TEST_F(PasteStepTest, DirectTypingThenSubmitKey) {
  settings_.paste_method = PasteMethod::Direct;
  settings_.auto_submit = true;
  paste("hi");
  EXPECT_EQ(keyboard_->sent(),
            (std::vector<KeyEvent>{KeyEvent::character_event(U'h'), KeyEvent::character_event(U'i'),
                                   KeyEvent::key_event(Key::Return, KeyDirection::Press),
                                   KeyEvent::key_event(Key::Return, KeyDirection::Release)}));
  EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::milliseconds>{50ms});
}

// The submit key goes only into the window that had the focus at the
// release and still has it when the text went out: a Return into a window
// the user turned to meanwhile could send something there. A text that
// comes after the user moved on is pasted where the focus is, without the
// Return. The user hears of a text left unsubmitted.
TEST_F(PasteStepTest, TheSubmitKeyGoesOnlyIntoTheWindowTheTextWentTo) {
  struct Case {
    std::string name;
    PasteMethod method;
    bool moved_before;  // between the release and the paste
    bool focus_moves;   // right after the text's keys
    bool submitted;
  };
  const std::vector<Case> cases = {
      {"pasted, the focus stays", PasteMethod::CtrlV, false, false, true},
      {"pasted, the focus moves", PasteMethod::CtrlV, false, true, false},
      {"pasted, the focus moved before the paste", PasteMethod::CtrlV, true, false, false},
      {"typed, the focus stays", PasteMethod::Direct, false, false, true},
      {"typed, the focus moves", PasteMethod::Direct, false, true, false},
      {"typed, the focus moved before the paste", PasteMethod::Direct, true, false, false},
  };
  settings_.auto_submit = true;
  const KeyEvent submit_press = KeyEvent::key_event(Key::Return, KeyDirection::Press);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_case();
    settings_.paste_method = c.method;
    keyboard_->focus(1);
    keyboard_->on_sent([&](const KeyEvent& e) {
      if (e == KeyEvent::key_event(Key::V, KeyDirection::Click))
        received_ = clipboard_.paste_into_target("UTF8_STRING", keyboard_->focused_window().value_or(0));
      const bool last_key = e == KeyEvent::key_event(Key::Control, KeyDirection::Release) ||
                            e == KeyEvent::character_event(U's');
      if (c.focus_moves && last_key) keyboard_->focus(2);
    });
    paste("words", [&](PasteRequest& r) {
      if (c.moved_before) r.focus_at_release = 3;
    });
    // The text goes where the focus is.
    if (c.method == PasteMethod::CtrlV) {
      EXPECT_EQ(received_, std::optional<std::string>("words"));
    }
    const auto sent = keyboard_->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), submit_press), c.submitted ? 1 : 0);
    EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
    if (c.submitted) {
      EXPECT_EQ(calls_, (std::vector<std::string>{"clear_notices", "hide_overlay", "tray_idle"}));
    } else {
      EXPECT_EQ(calls_,
                (std::vector<std::string>{"clear_notices", "hide_overlay", "tray_idle", "raise PasteNotSubmitted"}));
    }
  }
}

// The shortcut pressed again while the text is typed: its grab takes the
// keys from that moment on (the keyboard listener sees them come to the
// grab), and the focused window gets only the start of the text. Once the
// keys are up the rest is typed again, so the window gets the text once.
TEST_F(PasteStepTest, TypedKeysAShortcutsGrabTookAreTypedAgainOnceTheKeysAreUp) {
  start_case();
  settings_.paste_method = PasteMethod::Direct;
  EchoLedger::Cursor grab = own_keys_->cursor();
  std::string window;  // what the focused window got
  bool grabbing = false;
  keyboard_->on_sent([&](const KeyEvent& e) {
    // The keyboard notes each key of a character before it sends it.
    const EchoLedger::Event down{static_cast<std::uint32_t>(e.character), true};
    const EchoLedger::Event up{static_cast<std::uint32_t>(e.character), false};
    own_keys_->note(down);
    own_keys_->note(up);
    // The hand comes down on the shortcut as the first batch types "l".
    if (keyboard_->batches() == 0 && e.character == U'l' && !grabbing) {
      grabbing = true;
      keyboard_->script_keys({true, true, true});  // held for three looks, then let go
    }
    if (grabbing && keyboard_->batches() == 0) {
      ASSERT_TRUE(grab.take_grabbed(down));
      ASSERT_TRUE(grab.take_grabbed(up));
      return;
    }
    window += static_cast<char>(e.character);
  });
  paste("hello");
  EXPECT_EQ(window, "hello");
  EXPECT_EQ(keyboard_->batches(), 2u);
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"typed")"});
  EXPECT_TRUE(
      logs_.contains("A shortcut held again took some of the typed keys; typing the rest again once the keys are up"));
}

TEST_F(PasteStepTest, ExternalScriptGetsTheTextAndItsExitCodeCounts) {
  const auto dir = testing::fresh_test_dir("vumo-paste-script");
  const auto out = dir / "received";
  const auto script = dir / "deliver.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\nprintf '%s' \"$1\" > '" << out.string() << "'\nexit ${EXIT_CODE:-2}\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  settings_.paste_method = PasteMethod::ExternalScript;
  settings_.append_trailing_space = true;
  settings_.external_script_path = script.string();
  paste("two words");
  std::ifstream in(out);
  std::string received((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(received, "two words ");
  EXPECT_EQ(outcomes(), std::vector<std::string>{R"({"outcome":"failed")"});
  EXPECT_TRUE(logs_.contains("External script '" + script.string() + "' failed with exit code 2"));

  settings_.external_script_path = "";
  paste("x");
  EXPECT_TRUE(logs_.contains("Failed to paste transcription: External script path is not configured"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vumo::clipboard

namespace vumo::clipboard {
namespace {

const std::vector<ClipboardItem> kRichCopy = {{"UTF8_STRING", "UTF8_STRING", 8, "old text"},
                                              {"text/html", "text/html", 8, "<b>old</b> text"},
                                              {"image/png", "image/png", 8, std::string("\x89PNG\0data", 9)}};
// Logged once the clipboard is ready for the paste at the release.
constexpr std::string_view kPrepared = "for the paste at the release in";

// The clipboard paste made ready at the release of the dictation shortcut.
class PreparedPasteTest : public PasteStepTest {
 protected:
  // The release: returns once the clipboard is ready for the paste.
  std::shared_ptr<PreparedPaste> release() {
    const int ready = logs_.count(kPrepared);
    preparer_.prepare();
    EXPECT_TRUE(testing::poll_until([&] { return logs_.count(kPrepared) > ready; }));
    return preparer_.take();
  }
  bool paste_lock_free() {
    if (!paste_lock_.try_lock()) return false;
    paste_lock_.unlock();
    return true;
  }

  PasteServices services_ = services();
  PastePreparer preparer_{services_};
};

// The paste restores what the clipboard held at the release without asking
// its owner again (here it no longer answers), unless another copy was made
// since: then that copy is what comes back.
TEST_F(PreparedPasteTest, ThePasteRestoresTheClipboardSavedAtTheReleaseUnlessCopiedSince) {
  const std::vector<ClipboardItem> newer = {{"UTF8_STRING", "UTF8_STRING", 8, "newer text"}};
  for (const bool copied_since : {false, true}) {
    SCOPED_TRACE(copied_since);
    clipboard_.copy_from_other_program(kRichCopy);
    auto prepared = release();
    ASSERT_TRUE(prepared);
    if (copied_since) {
      clipboard_.copy_from_other_program(newer);
    } else {
      clipboard_.set_owner_unanswering(true);
    }
    paste("words", [&](PasteRequest& r) { r.prepared = std::move(prepared); });
    clipboard_.set_owner_unanswering(false);
    EXPECT_EQ(received_, std::optional<std::string>("words"));
    EXPECT_EQ(clipboard_.items(), copied_since ? newer : kRichCopy);
    EXPECT_TRUE(paste_lock_free());
  }
  EXPECT_EQ(outcomes(), (std::vector<std::string>(2, R"({"outcome":"typed")")));
}

// The wait before the chord gives a target that sees the clipboard late the
// text first: it runs from the clipboard write, however long the text took
// after the release and whether or not the release saved the clipboard. The
// fake clipboard answers at once, so the write is the moment the paste starts.
TEST_F(PreparedPasteTest, TheWaitBeforeTheChordRunsFromTheClipboardWrite) {
  struct Case {
    std::string name;
    bool prepared;
    std::chrono::milliseconds transcribed_in;
    std::uint64_t paste_delay_ms;
  };
  for (const Case& c : std::vector<Case>{{"text within the wait", true, 20ms, 60},
                                         {"text after the wait", true, 200ms, 60},
                                         {"long wait", true, 1500ms, 1000},
                                         {"no wait", true, 200ms, 0},
                                         {"not prepared", false, 200ms, 60}}) {
    SCOPED_TRACE(c.name);
    settings_.paste_delay_ms = c.paste_delay_ms;
    clipboard_.copy_from_other_program(kRichCopy);
    auto prepared = c.prepared ? release() : nullptr;
    clock_.inner.sleep_for(c.transcribed_in, CancelToken());
    const auto written = clock_.now();
    chord_at_.reset();
    paste("words", [&](PasteRequest& r) { r.prepared = std::move(prepared); });
    ASSERT_TRUE(chord_at_);
    EXPECT_EQ(*chord_at_ - written, std::chrono::milliseconds(c.paste_delay_ms));
    EXPECT_EQ(received_, std::optional<std::string>("words"));
  }
}

// A dictation that pastes nothing never takes the clipboard: while its paste
// is only prepared and after it ends (a bounce within the release
// deferral, a cancel, a result without text, a paste method that types),
// the user's program keeps the clipboard and readers get every target.
TEST_F(PreparedPasteTest, ADictationThatPastesNothingLeavesTheClipboardToItsOwner) {
  constexpr platform::ClipboardClient kManager = 99;
  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<PreparedPaste>)> end;
    std::vector<KeyEvent> keys;
  };
  const std::vector<Case> cases = {
      {"bounce", [&](std::shared_ptr<PreparedPaste>) { preparer_.give_back(); }, {}},
      {"empty result", [](std::shared_ptr<PreparedPaste>) {}, {}},
      {"cancelled", [&](std::shared_ptr<PreparedPaste> p) {
         cancel_counter_ = [] { return std::uint64_t{1}; };
         paste("words", [&](PasteRequest& r) { r.prepared = std::move(p); });
         cancel_counter_ = [] { return std::uint64_t{0}; };
       }, {}},
      {"direct", [&](std::shared_ptr<PreparedPaste> p) {
         settings_.paste_method = PasteMethod::Direct;
         paste("ab", [&](PasteRequest& r) { r.prepared = std::move(p); });
         settings_.paste_method = PasteMethod::CtrlV;
       }, {KeyEvent::character_event('a'), KeyEvent::character_event('b')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clipboard_.copy_from_other_program(kRichCopy);
    keyboard_->clear();
    const auto owner = clipboard_.changes();
    const int ready = logs_.count(kPrepared);
    preparer_.prepare();
    ASSERT_TRUE(testing::poll_until([&] { return logs_.count(kPrepared) > ready; }));
    EXPECT_EQ(clipboard_.items(), kRichCopy);
    EXPECT_EQ(clipboard_.paste_into_target("image/png", kManager), kRichCopy[2].bytes);
    c.end(c.name == "bounce" ? nullptr : preparer_.take());
    EXPECT_EQ(clipboard_.changes(), owner);
    EXPECT_EQ(clipboard_.items(), kRichCopy);
    EXPECT_EQ(keyboard_->sent(), c.keys);
    EXPECT_TRUE(paste_lock_free());
  }
}

// The coordinator's thread prepares, drops and hands on preparations at
// once while the clipboard's owner takes its time to answer the save.
TEST_F(PreparedPasteTest, TheCoordinatorNeverWaitsForTheSave) {
  clipboard_.copy_from_other_program(kRichCopy);
  clipboard_.hold_reads();
  std::atomic<bool> returned = false;
  std::jthread coordinator([&] {
    preparer_.prepare();    // a release
    preparer_.prepare();    // a bounce, and the release after it
    preparer_.give_back();  // a cancel
    preparer_.prepare();
    preparer_.take().reset();  // a stop whose dictation brings no text
    returned = true;
  });
  EXPECT_TRUE(testing::poll_until([&] { return returned.load(); }, 5s));
  clipboard_.release_reads();
  coordinator.join();
  EXPECT_EQ(clipboard_.items(), kRichCopy);
}

// A release while another delivery runs prepares nothing: that delivery
// owns the clipboard until it is done.
TEST_F(PreparedPasteTest, NothingIsPreparedWhileAnotherDeliveryRunsOrForAnotherMethod) {
  clipboard_.copy_from_other_program(kRichCopy);
  paste_lock_.lock();
  preparer_.prepare();
  EXPECT_FALSE(preparer_.take());
  paste_lock_.unlock();
  settings_.paste_method = PasteMethod::Direct;
  preparer_.prepare();
  EXPECT_FALSE(preparer_.take());
  EXPECT_EQ(clipboard_.items(), kRichCopy);
}

}  // namespace
}  // namespace vumo::clipboard
