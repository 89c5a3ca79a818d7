#include "paste_tx/reliable_paste.h"

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/sync/echo_ledger.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_keyboard.h"
#include "tests/support/grabbed_chord.h"
#include "tests/support/log_capture.h"

namespace vumo::paste_tx {
namespace {

using namespace std::chrono_literals;
using platform::ClipboardItem;
using platform::Key;
using platform::KeyDirection;
using platform::KeyEvent;
using settings::PasteMethod;

const std::vector<ClipboardItem> kPrevious = {
    {"UTF8_STRING", "UTF8_STRING", 8, "old text"},
    {"image/png", "image/png", 8, std::string("\x89PNG\0data", 9)},
    {"application/x-private", "application/x-private", 32, std::string("\1\0\0\0\2\0\0\0", 8)},
};

// A fake clock that also counts the sleeps that have ended, so that a test
// can move time one settling tick at a time.
class TickClock final : public Clock {
 public:
  time_point now() const override { return fake.now(); }
  std::chrono::system_clock::time_point system_now() const override { return fake.system_now(); }
  bool sleep_until(time_point deadline, const CancelToken& cancel) override {
    const bool reached = fake.sleep_until(deadline, cancel);
    woken.fetch_add(1);
    return reached;
  }
  FakeClock fake;
  std::atomic<int> woken{0};
};

class ReliablePasteTest : public ::testing::Test {
 protected:
  ReliablePasteTest() {
    auto k = std::make_unique<platform::FakeKeyboard>();
    keyboard_ = k.get();
    input_.install(std::move(k));
  }

  // Released while the fake keyboard's window 1 had the focus.
  PasteTxRequest request(bool auto_submit = false, bool copy = false) {
    return {.text = "dictated", .auto_submit = auto_submit, .copy_to_clipboard = copy, .focus_at_release = 1};
  }

  // Runs `paste` to its return, moving the clock through the chord's wait.
  std::expected<void, PasteTxError> paste(const PasteTxRequest& r) { return paste_by(tx_, r); }
  std::expected<void, PasteTxError> paste_by(ReliablePaste& tx, const PasteTxRequest& r) {
    auto done = std::async(std::launch::async, [&] { return tx.paste(r); });
    while (done.wait_for(1ms) != std::future_status::ready) {
      // The chord's wait sleeps on the clock, beside the tick of an older
      // transaction still settling (this one's settling begins after it).
      const std::size_t sleepers = tx.settling() ? 2 : 1;
      if (clock_.fake.wait_for_sleepers(sleepers, 20ms)) clock_.fake.advance(100ms);
    }
    return done.get();
  }

  // Ticks the clock, one settling tick at a time, until `done` holds.
  void tick_until(const std::function<bool()>& done) {
    while (!done()) {
      if (!clock_.fake.wait_for_sleepers(1, 20ms)) continue;
      const int woken = clock_.woken.load();
      clock_.fake.advance(25ms);
      const auto limit = std::chrono::steady_clock::now() + 5s;
      while (clock_.woken.load() == woken && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    }
  }

  // Moves the clock on a tick whenever the settling sleeps (for its ticks,
  // for the keys, for a chord's own wait, longer than a tick), running
  // `each` (the world's part) before each tick, until every transaction
  // settled; false when they have not within 30 s of fake time.
  bool tick_while_settling(const std::function<void()>& each = [] {}) {
    const auto start = clock_.now();
    const auto real_limit = std::chrono::steady_clock::now() + 20s;
    while (tx_.settling() && clock_.now() - start < 30s && std::chrono::steady_clock::now() < real_limit) {
      if (!clock_.fake.wait_for_sleepers(1, 20ms)) continue;
      each();
      const int woken = clock_.woken.load();
      clock_.fake.advance(25ms);
      const auto until = std::chrono::steady_clock::now() + 50ms;
      while (clock_.woken.load() == woken && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    if (tx_.settling()) return false;
    tx_.wait_settled();
    return true;
  }

  // Ticks the clock until every transaction settled; returns the fake time it took.
  Clock::duration settle() {
    const auto start = clock_.now();
    tick_until([&] { return !tx_.settling(); });
    tx_.wait_settled();
    return clock_.now() - start;
  }

  std::vector<KeyEvent> chord() {
    return {KeyEvent::key_event(Key::Control, KeyDirection::Press), KeyEvent::key_event(Key::V, KeyDirection::Click),
            KeyEvent::key_event(Key::Control, KeyDirection::Release)};
  }

  testing::LogCapture logs_;
  TickClock clock_;
  platform::FakeClipboard clipboard_;
  platform::FakeClipboard primary_;  // the PRIMARY selection
  paste_input::InputSimulator input_;
  platform::FakeKeyboard* keyboard_;
  LeftOnClipboard left_;  // what the deliveries left on the clipboard
  ReliablePaste tx_{clipboard_, input_, clock_, {}, &primary_, &left_};
};

TEST_F(ReliablePasteTest, TheTextIsOfferedOnlyToReadersWithTheHintAndThePreviousContentComesBack) {
  clipboard_.copy_from_other_program(kPrevious);
  ASSERT_TRUE(paste(request(/*auto_submit=*/true)));
  // Published: the hint is there, the text only on request.
  auto items = clipboard_.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].target, kPasswordManagerHintTarget);
  EXPECT_EQ(items[0].bytes, "secret");
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
  EXPECT_TRUE(logs_.contains("[reliable-paste] clipboard read "));  // the chord's wait moved the clock
  EXPECT_TRUE(logs_.contains("ms after chord"));

  const auto took = settle();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(logs_.contains("[reliable-paste] settling: reads went quiet"));
  EXPECT_TRUE(logs_.contains("[reliable-paste] restored previous clipboard"));
  EXPECT_EQ(clipboard_.items(), kPrevious);
  auto sent = chord();
  sent.push_back(KeyEvent::key_event(Key::Return, KeyDirection::Press));
  sent.push_back(KeyEvent::key_event(Key::Return, KeyDirection::Release));
  EXPECT_EQ(keyboard_->sent(), sent);
}

// A clipboard keeper (a program that takes over every new clipboard content,
// as clipboard managers do) reads the text as soon as it is offered, before
// the chord, and serves it itself; the target then reads it there, where the
// offer cannot see it, but the display shows the target's request. That is
// no other program's copy: the user's clipboard comes back once the target
// has read the keeper's copy, or when the next paste begins, and the keeper
// keeps it then. No submit key follows a read whose answer is not seen, and
// the paste says so. A clipboard the user copied something else to
// meanwhile stays theirs; asked to leave the text, the clipboard keeps it.
// A target that never reads (a terminal given Ctrl+V as a key) did not take
// the text: it stays with the keeper, and the user hears it is on the
// clipboard, also when the next paste comes first (which gives it back).
TEST_F(ReliablePasteTest, AClipboardKeeperThatTookTheTextOverGetsTheUsersClipboardBack) {
  struct Case {
    const char* name;
    bool auto_submit = false;
    bool copy = false;
    bool copied_meanwhile = false;
    bool next_paste = false;
    bool target_reads = true;
  };
  const Case cases[] = {
      {"the target reads"},
      {"with the submit key", true},
      {"the text left on the clipboard", false, true},
      {"the user copies meanwhile", false, false, true},
      {"the next paste comes first", false, false, false, true},
      {"a target that never reads", true, false, false, false, false},
      {"a target that never reads, the next paste comes first", false, false, false, true, false},
  };
  constexpr platform::ClipboardClient kKeeper = 99;
  const std::vector<ClipboardItem> theirs = {{"UTF8_STRING", "UTF8_STRING", 8, "theirs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard_->clear();
    clipboard_.copy_from_other_program(kPrevious);
    std::vector<std::optional<std::string>> received;
    bool first_chord = true;
    keyboard_->on_sent([&](const KeyEvent& e) {
      if (e == KeyEvent::key_event(Key::Control, KeyDirection::Press)) clipboard_.take_over_as_keeper(kKeeper);
      // Only the first paste's target is deaf.
      if (e == KeyEvent::key_event(Key::V, KeyDirection::Click) && (c.target_reads || !first_chord))
        received.push_back(clipboard_.paste_into_target("UTF8_STRING"));
      if (e == KeyEvent::key_event(Key::Control, KeyDirection::Release)) first_chord = false;
    });
    std::atomic<int> unsubmitted = 0, unread = 0, unread_on_clipboard = 0;
    auto r = request(c.auto_submit, c.copy);
    r.on_unsubmitted = [&] { ++unsubmitted; };
    r.on_unread = [&](bool on_clipboard) {
      ++unread;
      unread_on_clipboard += on_clipboard ? 1 : 0;
    };
    const int restored = logs_.count("[reliable-paste] restored previous clipboard");
    const auto start = clock_.now();
    ASSERT_TRUE(paste(r));
    if (c.next_paste) {
      // Its snapshot is the user's clipboard, given back first.
      ASSERT_TRUE(paste(request()));
      EXPECT_LT(clock_.now() - start, 8s);
    }
    ASSERT_TRUE(tick_while_settling([&] {
      if (c.copied_meanwhile && clock_.now() - start >= 100ms && clipboard_.items() != theirs)
        clipboard_.copy_from_other_program(theirs);
    }));
    clipboard_.take_over_as_keeper(kKeeper);  // what was given back

    const std::size_t reads = (c.next_paste ? 2 : 1) - (c.target_reads ? 0 : 1);
    EXPECT_EQ(received, std::vector<std::optional<std::string>>(reads, "dictated"));
    auto sent = chord();
    if (c.next_paste) sent.insert(sent.end(), sent.begin(), sent.end());
    EXPECT_EQ(keyboard_->sent(), sent);
    EXPECT_EQ(unsubmitted.load(), c.auto_submit && c.target_reads ? 1 : 0);
    EXPECT_EQ(unread.load(), c.target_reads ? 0 : 1);
    EXPECT_EQ(unread_on_clipboard.load(), unread.load());
    EXPECT_TRUE(logs_.contains("[reliable-paste] a clipboard keeper took the transcript over; the target reads its copy"));
    if (!c.target_reads) {
      // The text given back by the next paste, or still with the keeper
      // after the read wait.
      EXPECT_EQ(clipboard_.read_text().value_or(std::nullopt), std::optional<std::string>("dictated"));
      EXPECT_EQ(logs_.count("[reliable-paste] restored previous clipboard"), restored + (c.next_paste ? 1 : 0));
      if (!c.next_paste) EXPECT_GE(clock_.now() - start, 8s);
    } else if (c.copy) {
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("dictated"));
    } else if (c.copied_meanwhile) {
      EXPECT_EQ(clipboard_.items(), theirs);
      EXPECT_EQ(logs_.count("[reliable-paste] restored previous clipboard"), restored);
    } else {
      EXPECT_EQ(clipboard_.items(), kPrevious);
      // Once the target's read has had the quiet time, well before the end
      // of the read wait.
      EXPECT_GE(clock_.now() - start, 200ms);
      EXPECT_LT(clock_.now() - start, 8s);
    }
  }
}

// A target frozen past the read wait may still hold the chord: when it
// wakes it must read the text, not the old clipboard. The text stays offered
// until that first read, and the clipboard comes back once reads are quiet.
TEST_F(ReliablePasteTest, WithoutAReadTheTextStaysOfferedUntilTheFrozenTargetReadsIt) {
  clipboard_.copy_from_other_program(kPrevious);
  const auto start = clock_.now();
  ASSERT_TRUE(paste(request(/*auto_submit=*/true)));
  const std::string kept = "[reliable-paste] no read within timeout; keeping the transcript offered until it is read";
  tick_until([&] { return logs_.contains(kept); });
  EXPECT_GE(clock_.now() - start, 8s);
  tick_until([&] { return clock_.now() - start >= 20s; });
  EXPECT_TRUE(tx_.settling());
  EXPECT_EQ(keyboard_->sent(), chord());
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
  settle();
  EXPECT_TRUE(logs_.contains("[reliable-paste] settling: reads went quiet"));
  EXPECT_EQ(clipboard_.items(), kPrevious);

  // A text still waiting for its reader gives the clipboard back before the
  // next paste saves it, and another program's copy ends the wait.
  ASSERT_TRUE(paste(request()));
  tick_until([&] { return logs_.count(kept) == 2; });
  ASSERT_TRUE(paste(request()));
  clipboard_.paste_into_target("UTF8_STRING");
  settle();
  EXPECT_EQ(clipboard_.items(), kPrevious);
  ASSERT_TRUE(paste(request()));
  tick_until([&] { return logs_.count(kept) == 3; });
  const std::vector<ClipboardItem> theirs = {{"UTF8_STRING", "UTF8_STRING", 8, "theirs"}};
  clipboard_.copy_from_other_program(theirs);
  settle();
  EXPECT_EQ(clipboard_.items(), theirs);
}

// The user hears once of a text nobody read within the read wait, and that
// it waits on the clipboard; a late read withdraws that. A text they were
// told of stays on the clipboard when the next paste comes before its
// reader: it is what that paste gives back. A text read in time is not told.
TEST_F(ReliablePasteTest, AnUnreadTextIsToldOfOnceAndALateReadWithdrawsIt) {
  clipboard_.copy_from_other_program(kPrevious);
  std::atomic<int> unread = 0, on_clipboard = 0, read_late = 0;
  auto told = request();
  told.on_unread = [&](bool clipboard) {
    ++unread;
    on_clipboard += clipboard ? 1 : 0;
  };
  told.on_read_after_wait = [&] { ++read_late; };
  // Ticks until the user was told `n` times, or 30 s of fake time passed.
  const auto until_told = [&](int n) {
    const auto start = clock_.now();
    tick_until([&] { return unread.load() >= n || clock_.now() - start > 30s; });
    return unread.load();
  };

  ASSERT_TRUE(paste(told));
  ASSERT_EQ(until_told(1), 1);
  EXPECT_EQ(on_clipboard.load(), 1);
  EXPECT_EQ(read_late.load(), 0);
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
  settle();
  EXPECT_EQ(unread.load(), 1);
  EXPECT_EQ(read_late.load(), 1);
  EXPECT_EQ(clipboard_.items(), kPrevious);

  ASSERT_TRUE(paste(told));
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
  settle();
  EXPECT_EQ(unread.load(), 1);
  EXPECT_EQ(read_late.load(), 1);

  ASSERT_TRUE(paste(told));
  ASSERT_EQ(until_told(2), 2);
  auto next = request();
  next.text = "the next one";
  ASSERT_TRUE(paste(next));
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("the next one"));
  settle();
  EXPECT_EQ(read_late.load(), 1);
  EXPECT_EQ(clipboard_.read_text().value_or(std::nullopt), std::optional<std::string>("dictated"));
}

// The older transaction's own settling wakes while the newer paste that
// finishes it looks at the clipboard (here: as it asks whether the offer is
// still there): it leaves the ending to that paste, so the text the user was
// told is on the clipboard stays there, and the next paste gives it back.
TEST_F(ReliablePasteTest, AnUnreadTextToldOnTheClipboardStaysThereWhenItsSettlingWakesAsTheNextPasteFinishesIt) {
  clipboard_.copy_from_other_program(kPrevious);
  std::atomic<int> unread = 0;
  auto told = request();
  told.on_unread = [&](bool) { ++unread; };
  ASSERT_TRUE(paste(told));
  tick_until([&] { return unread.load() == 1; });

  clipboard_.before_next_owns([&] {
    if (!clock_.fake.wait_for_sleepers(1, 5s)) return;
    clock_.fake.advance(25ms);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (tx_.settling() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  });
  auto next = request();
  next.text = "the next one";
  ASSERT_TRUE(paste(next));
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("the next one"));
  settle();
  EXPECT_EQ(clipboard_.read_text().value_or(std::nullopt), std::optional<std::string>("dictated"));
}

// The submit key goes out only right after the target read the text within
// the read wait, into the window that had the focus at the release and at
// the chord; a Return after a frozen target's late read, or into another
// window, could send something the user never meant to. The user hears of
// a text left unsubmitted.
TEST_F(ReliablePasteTest, TheSubmitKeyGoesOnlyRightAfterTheTargetsReadIntoTheWindowFocusedAtTheChord) {
  struct Case {
    std::string name;
    Clock::duration read_after;  // since the paste returned
    bool moved_before;           // another window had the focus at the release
    bool focus_moves;            // another window has the focus when the reads are quiet
    bool submitted;
  };
  const Case cases[] = {
      {"read at once", 0ms, false, false, true},
      {"read 20 s late by a frozen target", 20s, false, false, false},
      {"focus moved between the release and the chord", 0ms, true, false, false},
      {"focus moved before the reads went quiet", 0ms, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard_->clear();
    keyboard_->focus(1);
    std::atomic<int> unsubmitted{0};
    PasteTxRequest r = request(/*auto_submit=*/true);
    if (c.moved_before) r.focus_at_release = 3;
    r.on_unsubmitted = [&] { ++unsubmitted; };
    ASSERT_TRUE(paste(r));
    const auto returned = clock_.now();
    tick_until([&] { return clock_.now() - returned >= c.read_after; });
    EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
    if (c.focus_moves) keyboard_->focus(2);
    settle();
    auto sent = chord();
    if (c.submitted) {
      sent.push_back(KeyEvent::key_event(Key::Return, KeyDirection::Press));
      sent.push_back(KeyEvent::key_event(Key::Return, KeyDirection::Release));
    }
    EXPECT_EQ(keyboard_->sent(), sent);
    EXPECT_EQ(unsubmitted.load(), c.submitted ? 0 : 1);
  }
}

// A clipboard manager reads every new owner: its reads, before or after the
// read wait, neither end the offer nor count as the paste. Only the target
// (the program of the window focused at the chord) does.
TEST_F(ReliablePasteTest, ReadsByAnotherProgramDoNotEndTheOffer) {
  constexpr platform::ClipboardClient kManager = 99;
  clipboard_.copy_from_other_program(kPrevious);
  const auto start = clock_.now();
  ASSERT_TRUE(paste(request()));
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING", kManager), std::optional<std::string>("dictated"));
  // Each wait also ends when the transaction settles, which it must not.
  tick_until([&] { return clock_.now() - start >= 12s || !tx_.settling(); });
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING", kManager), std::optional<std::string>("dictated"));
  tick_until([&] { return clock_.now() - start >= 13s || !tx_.settling(); });
  EXPECT_TRUE(tx_.settling());
  EXPECT_FALSE(logs_.contains("[reliable-paste] clipboard read "));
  EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
  settle();
  EXPECT_TRUE(logs_.contains("[reliable-paste] settling: reads went quiet"));
  EXPECT_EQ(clipboard_.items(), kPrevious);
}

// The shortcut pressed again in the instant before the chord: its grab
// takes the chord (the listener that holds the grab sees the chord's V come
// back to it), the target never asks for the text, and the chord goes out
// again once the keys are up; the target gets the text once and the
// clipboard comes back. The text has waited by then: when the user moved to
// another window while the keys were down, the chord goes nowhere, the text
// is left on the clipboard as plain text (PRIMARY gets the user's selection
// back) and the request tells of it; a later paste saves that text.
TEST_F(ReliablePasteTest, AChordAShortcutsGrabTookIsSentAgainOnceTheKeysAreUp) {
  const std::vector<ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "selected"}};
  struct Case {
    const char* name;
    PasteMethod method;
    bool moves;  // to another window while the keys are down
  };
  const Case cases[] = {
      {"the same window", PasteMethod::CtrlV, false},
      {"another window since", PasteMethod::CtrlV, true},
      {"another window since, a terminal's chord", PasteMethod::ShiftInsert, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard_->clear();
    keyboard_->focus(1);
    clipboard_.copy_from_other_program(kPrevious);
    primary_.copy_from_other_program(selected);
    auto own_keys = std::make_shared<EchoLedger>(clock_);
    EchoLedger::Cursor grab = own_keys->cursor();
    constexpr EchoLedger::Event kV{55, true};
    std::atomic<int> chords{0};
    std::optional<std::string> received;
    keyboard_->on_sent([&](const KeyEvent& e) {
      if (e != KeyEvent::key_event(Key::V, KeyDirection::Click) &&
          e != KeyEvent::key_event(Key::Insert, KeyDirection::Click))
        return;
      own_keys->note(kV);
      if (++chords == 1) {
        EXPECT_TRUE(grab.take_grabbed(kV));
        keyboard_->script_keys({true, true, true});  // the hand on the shortcut, then let go
        if (c.moves) keyboard_->focus(2);
        return;
      }
      received = clipboard_.paste_into_target("UTF8_STRING");
    });
    int told_moved = 0;
    PasteTxRequest r = request();
    r.method = c.method;
    r.own_keys = own_keys.get();
    r.on_focus_moved = [&] { ++told_moved; };
    ASSERT_TRUE(paste(r));
    // Unread, the text would stay offered for good.
    ASSERT_TRUE(tick_while_settling());
    EXPECT_TRUE(logs_.contains("a shortcut held again took the paste chord; sending it again once the keys are up"));
    EXPECT_EQ(primary_.items(), selected);
    if (!c.moves) {
      EXPECT_EQ(chords.load(), 2);
      std::vector<KeyEvent> twice = chord();
      for (const KeyEvent& e : chord()) twice.push_back(e);
      EXPECT_EQ(keyboard_->sent(), twice);
      EXPECT_EQ(received, std::optional<std::string>("dictated"));
      EXPECT_TRUE(logs_.contains("[reliable-paste] settling: reads went quiet"));
      EXPECT_EQ(clipboard_.items(), kPrevious);
      EXPECT_EQ(told_moved, 0);
      continue;
    }
    EXPECT_EQ(chords.load(), 1);
    EXPECT_EQ(received, std::nullopt);
    EXPECT_EQ(told_moved, 1);
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("dictated"));
    EXPECT_EQ(clipboard_.paste_into_target(kPasswordManagerHintTarget), std::nullopt);
    // The next paste gives back the text left, as the user's clipboard.
    keyboard_->on_sent([&](const KeyEvent& e) {
      if (e == KeyEvent::key_event(Key::V, KeyDirection::Click) ||
          e == KeyEvent::key_event(Key::Insert, KeyDirection::Click))
        received = clipboard_.paste_into_target("UTF8_STRING", 2);
    });
    PasteTxRequest next = request();
    next.text = "next";
    next.focus_at_release = 2;
    ASSERT_TRUE(paste(next));
    settle();
    EXPECT_EQ(received, std::optional<std::string>("next"));
    EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("dictated"));
  }
}

// The shortcut pressed again while the chord goes out: its grab takes the
// chord's keys from that moment on. The chord goes out again only when the
// grab took its V (`testing::GrabbedChord::cases`); one V that reached the
// target is one paste, and a second chord would paste the text twice.
TEST_F(ReliablePasteTest, AChordGoesOutAgainOnlyWhenAGrabTookItsV) {
  auto own_keys = std::make_shared<EchoLedger>(clock_);
  for (const auto& c : testing::GrabbedChord::cases()) {
    SCOPED_TRACE(c.name);
    keyboard_->clear();
    clipboard_.copy_from_other_program(kPrevious);
    testing::GrabbedChord chord(*keyboard_, *own_keys, clock_, c,
                                [&] { return clipboard_.paste_into_target("UTF8_STRING").has_value(); });
    PasteTxRequest r = request();
    r.own_keys = own_keys.get();
    ASSERT_TRUE(paste(r));
    ASSERT_TRUE(tick_while_settling([&] { chord.target_acts(); }));
    chord.catch_up();
    EXPECT_EQ(chord.chords(), c.chords);
    EXPECT_EQ(chord.reads(), c.reads);
  }
}

TEST_F(ReliablePasteTest, AnEmptyClipboardIsEmptyAgainAndCopyLeavesOnlyTheText) {
  ASSERT_TRUE(paste(request()));
  clipboard_.paste_into_target("UTF8_STRING");
  settle();
  EXPECT_TRUE(clipboard_.empty());

  clipboard_.copy_from_other_program(kPrevious);
  ASSERT_TRUE(paste(request(false, /*copy=*/true)));
  clipboard_.paste_into_target("UTF8_STRING");
  settle();
  EXPECT_TRUE(logs_.contains("[reliable-paste] left transcript on clipboard as plain text"));
  for (const auto& item : clipboard_.items()) EXPECT_EQ(item.bytes, "dictated") << item.target;
  EXPECT_EQ(clipboard_.paste_into_target(kPasswordManagerHintTarget), std::nullopt);
}

TEST_F(ReliablePasteTest, AFailedChordIsAFailureThatRestoresQuicklyWithModifiersReleased) {
  clipboard_.copy_from_other_program(kPrevious);
  keyboard_->fail_on(KeyEvent::key_event(Key::V, KeyDirection::Click), "refused");
  auto pasted = paste(request());
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().kind, PasteTxError::Kind::ChordFailed);
  EXPECT_EQ(pasted.error().message, "Failed to click V key: refused");
  EXPECT_EQ(keyboard_->sent(), (std::vector<KeyEvent>{KeyEvent::key_event(Key::Control, KeyDirection::Press),
                                                      KeyEvent::key_event(Key::Control, KeyDirection::Release)}));
  const auto took = settle();
  EXPECT_LT(took, 700ms);
  EXPECT_TRUE(logs_.contains("[reliable-paste] settling: chord injection failed, restoring quickly"));
  EXPECT_EQ(clipboard_.items(), kPrevious);
}

TEST_F(ReliablePasteTest, AnotherProgramsCopyIsLeftAlone) {
  clipboard_.copy_from_other_program(kPrevious);
  ASSERT_TRUE(paste(request()));
  const std::vector<ClipboardItem> theirs = {{"UTF8_STRING", "UTF8_STRING", 8, "theirs"}};
  clipboard_.copy_from_other_program(theirs);
  settle();
  EXPECT_TRUE(logs_.contains("[reliable-paste] settling: clipboard ownership lost"));
  EXPECT_TRUE(logs_.contains("[reliable-paste] clipboard changed externally; leaving it untouched"));
  EXPECT_EQ(clipboard_.items(), theirs);
}

TEST_F(ReliablePasteTest, UnavailableWhenTheSnapshotOrTheSimulatorFails) {
  clipboard_.copy_from_other_program(kPrevious);
  clipboard_.set_owner_unanswering(true);
  auto pasted = paste(request());
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().kind, PasteTxError::Kind::Unavailable);
  clipboard_.set_owner_unanswering(false);
  EXPECT_EQ(clipboard_.items(), kPrevious);
  EXPECT_TRUE(keyboard_->sent().empty());

  paste_input::InputSimulator none;
  ReliablePaste without(clipboard_, none, clock_);
  auto refused = without.paste(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PasteTxError::Kind::Unavailable);
  EXPECT_EQ(refused.error().message, "Input simulator state is not initialized");
}

// A terminal reads the text from PRIMARY on Shift+Insert: that read is the
// target's, so the reads go quiet and the submit key follows it. PRIMARY
// gets back what the user had selected, also when the text is left on the
// clipboard. A PRIMARY that cannot be taken leaves no paste at all (the
// terminal would paste the old selection), and the clipboard as it was.
TEST_F(ReliablePasteTest, AShiftInsertPasteIsReadFromPrimaryWhichGetsTheSelectionBack) {
  const std::vector<ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "rm -rf old\n"}};
  for (const bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "the text left on the clipboard" : "the clipboard restored");
    keyboard_->clear();
    clipboard_.copy_from_other_program(kPrevious);
    primary_.copy_from_other_program(selected);
    PasteTxRequest r = request(/*auto_submit=*/true, copy);
    r.method = PasteMethod::ShiftInsert;
    ASSERT_TRUE(paste(r));
    EXPECT_EQ(primary_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
    // Unread, the text would stay offered for good.
    ASSERT_TRUE(tick_while_settling());
    EXPECT_TRUE(logs_.contains("[reliable-paste] settling: reads went quiet"));
    const auto sent = keyboard_->sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.back(), KeyEvent::key_event(Key::Return, KeyDirection::Release));
    EXPECT_EQ(primary_.items(), selected);
    if (copy) {
      EXPECT_EQ(*clipboard_.read_text(), std::optional<std::string>("dictated"));
    } else {
      EXPECT_EQ(clipboard_.items(), kPrevious);
    }
  }

  keyboard_->clear();
  clipboard_.copy_from_other_program(kPrevious);
  primary_.set_refuse_own(true);
  PasteTxRequest r = request();
  r.method = PasteMethod::ShiftInsert;
  auto refused = paste(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, PasteTxError::Kind::Unavailable);
  EXPECT_TRUE(keyboard_->sent().empty());
  EXPECT_EQ(clipboard_.items(), kPrevious);
  EXPECT_EQ(primary_.items(), selected);
}

// A keyboard whose first look at the focus takes `delay` on `clock`: the
// display (or the main thread) slow to get to the chord once the text is
// offered.
class SlowToLook final : public platform::KeyboardSimulator {
 public:
  SlowToLook(FakeClock& clock, Clock::duration delay) : clock_(clock), delay_(delay) {}
  std::expected<void, std::string> send_batch(std::span<const KeyEvent> events, const BatchHooks& hooks) override {
    return keys.send_batch(events, hooks);
  }
  std::expected<bool, std::string> any_key_down() override { return keys.any_key_down(); }
  std::optional<std::uint64_t> focused_window() override {
    if (!looked_.exchange(true)) clock_.advance(delay_);
    return keys.focused_window();
  }
  platform::FakeKeyboard keys;

 private:
  FakeClock& clock_;
  const Clock::duration delay_;
  std::atomic<bool> looked_{false};
};

// However late the chord goes out after the text was offered, the read
// wait counts from the chord: a terminal that reads at once reads the text
// from PRIMARY (never the selection given back before its chord came), and
// the submit key follows.
TEST_F(ReliablePasteTest, TheReadWaitBeginsAtTheChordHoweverLateItGoesOut) {
  const std::vector<ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "rm -rf old\n"}};
  primary_.copy_from_other_program(selected);
  paste_input::InputSimulator input;
  auto slow = std::make_unique<SlowToLook>(clock_.fake, 9s);
  platform::FakeKeyboard& keys = slow->keys;
  input.install(std::move(slow));
  ReliablePaste tx(clipboard_, input, clock_, {}, &primary_);
  PasteTxRequest r = request(/*auto_submit=*/true);
  r.method = PasteMethod::ShiftInsert;
  ASSERT_TRUE(paste_by(tx, r));
  EXPECT_EQ(primary_.paste_into_target("UTF8_STRING"), std::optional<std::string>("dictated"));
  // Read, the text would not stay offered for long.
  const auto read_at = clock_.now();
  tick_until([&] { return !tx.settling() || clock_.now() - read_at >= 10s; });
  ASSERT_FALSE(tx.settling());
  tx.wait_settled();
  EXPECT_FALSE(logs_.contains("[reliable-paste] no read within timeout"));
  EXPECT_TRUE(logs_.contains("[reliable-paste] settling: reads went quiet"));
  EXPECT_EQ(keys.sent().back(), KeyEvent::key_event(Key::Return, KeyDirection::Release));
  EXPECT_EQ(primary_.items(), selected);
}

TEST_F(ReliablePasteTest, ANewerPasteFinishesTheOlderOneFirst) {
  clipboard_.copy_from_other_program(kPrevious);
  ASSERT_TRUE(paste(request()));
  // The second snapshot sees the restored clipboard, not the first text.
  ASSERT_TRUE(paste(request()));
  clipboard_.paste_into_target("UTF8_STRING");
  settle();
  EXPECT_TRUE(logs_.contains("[reliable-paste] clipboard changed externally; leaving it untouched"));
  EXPECT_EQ(clipboard_.items(), kPrevious);
}

// A text the reliable paste leaves on the clipboard (its chord kept back as
// the focus moved, or unread and told on the clipboard until the next paste
// finishes it, its own or one the paste step's plain paste handed over)
// goes after the text left just before it, the rest of a typing that
// stopped, when it waited its turn behind that typing; a paste that did not
// wait leaves its text alone.
TEST_F(ReliablePasteTest, ATextItLeavesGoesAfterTheOneLeftBeforeItWhenItWaitedItsTurn) {
  enum class Left { ChordKeptBack, UnreadUntilTheNextPaste, HandedOverUnreadUntilTheNextPaste };
  struct Case {
    const char* name;
    Left left;
    bool waited_turn;
    std::string clipboard;
  };
  const Case cases[] = {
      {"its chord kept back, behind the typing", Left::ChordKeptBack, true, " rest\ndictated"},
      {"its chord kept back, on its own", Left::ChordKeptBack, false, "dictated"},
      {"unread until the next paste, behind the typing", Left::UnreadUntilTheNextPaste, true, " rest\ndictated"},
      {"unread until the next paste, on its own", Left::UnreadUntilTheNextPaste, false, "dictated"},
      {"handed over unread until the next paste, behind the typing", Left::HandedOverUnreadUntilTheNextPaste, true,
       " rest\ndictated"},
      {"handed over unread until the next paste, on its own", Left::HandedOverUnreadUntilTheNextPaste, false,
       "dictated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keyboard_->clear();
    keyboard_->focus(1);
    keyboard_->on_sent({});
    ASSERT_TRUE(left_.leave(clipboard_, " rest", false));
    PasteTxRequest r = request();
    r.waited_turn = c.waited_turn;
    auto own_keys = std::make_shared<EchoLedger>(clock_);
    std::atomic<int> unread = 0;
    if (c.left == Left::ChordKeptBack) {
      // A shortcut's grab takes the chord, and the user moves to another
      // window before letting go.
      EchoLedger::Cursor grab = own_keys->cursor();
      constexpr EchoLedger::Event kV{55, true};
      keyboard_->on_sent([&, grab](const KeyEvent& e) mutable {
        if (e != KeyEvent::key_event(Key::V, KeyDirection::Click)) return;
        own_keys->note(kV);
        EXPECT_TRUE(grab.take_grabbed(kV));
        keyboard_->script_keys({true, true, true});
        keyboard_->focus(2);
      });
      r.own_keys = own_keys.get();
      ASSERT_TRUE(paste(r));
      ASSERT_TRUE(tick_while_settling());
    } else {
      if (c.left == Left::UnreadUntilTheNextPaste) {
        r.on_unread = [&](bool) { ++unread; };
        ASSERT_TRUE(paste(r));
        tick_until([&] { return unread.load() == 1; });
      } else {
        // The plain paste's offer, its chord gone out and its read wait
        // over with no read.
        auto offer = TextOffer::create(clipboard_, clock_, r.text, clipboard_.read_all().value_or(
                                                                       std::vector<ClipboardItem>{}));
        ASSERT_TRUE(offer->publish());
        offer->chord_at_now();
        tx_.keep_until_read(offer, {}, c.waited_turn);
      }
      PasteTxRequest next = request();
      next.text = "the next one";
      ASSERT_TRUE(paste(next));
      EXPECT_EQ(clipboard_.paste_into_target("UTF8_STRING"), std::optional<std::string>("the next one"));
      settle();
    }
    EXPECT_EQ(clipboard_.read_text().value_or(std::nullopt), std::optional<std::string>(c.clipboard));
  }
}

}  // namespace
}  // namespace vumo::paste_tx
