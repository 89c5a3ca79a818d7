#include "base/sync/echo_ledger.h"

#include <gtest/gtest.h>

namespace vumo {
namespace {

using Event = EchoLedger::Event;

// A paste chord noted while the user holds keys of their own: each observer
// passes over exactly the chord's events, in order, whatever the user's
// events between them, and takes no user event for an echo.
TEST(EchoLedger, EachObserverPassesOverTheNotedEventsAndNothingElse) {
  FakeClock clock;
  auto ledger = std::make_shared<EchoLedger>(clock);
  EchoLedger::Cursor hook = ledger->cursor();
  EchoLedger::Cursor shortcuts = ledger->cursor();
  const Event ctrl_down{37, true}, ctrl_up{37, false}, v_down{55, true}, v_up{55, false}, space_up{65, false};
  for (Event e : {ctrl_down, v_down, v_up, ctrl_up}) ledger->note(e);

  struct Seen {
    Event event;
    bool echo;
  };
  // The user's Space release arrives between the chord's events.
  const Seen stream[] = {{ctrl_down, true}, {v_down, true}, {space_up, false}, {v_up, true}, {ctrl_up, true}};
  for (const auto& s : stream) EXPECT_EQ(hook.take(s.event), s.echo) << s.event.code << " " << s.event.down;
  // Each noted event is one echo per observer: the user's next Ctrl release
  // is theirs.
  EXPECT_FALSE(hook.take(ctrl_up));
  // The other observer has its own cursor.
  EXPECT_TRUE(shortcuts.take(ctrl_up));
  EXPECT_FALSE(shortcuts.take(ctrl_down)) << "before its cursor";
}

TEST(EchoLedger, ACursorStartsAfterWhatWasNotedAndOldEventsStopCounting) {
  FakeClock clock;
  auto ledger = std::make_shared<EchoLedger>(clock, std::chrono::seconds(3));
  ledger->note({37, false});
  EchoLedger::Cursor late = ledger->cursor();
  EXPECT_FALSE(late.take({37, false})) << "noted before the observer listened";

  EchoLedger::Cursor seen = ledger->cursor();
  ledger->note({37, false});
  clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(seen.take({37, false})) << "a user's key long after an echo that never came";
  ledger->note({37, false});
  EXPECT_TRUE(seen.take({37, false}));

  EchoLedger::Cursor none;
  EXPECT_FALSE(none.take({37, false}));
}

// A chord sent while the user holds a shortcut again: the grab's observer
// sees its V press, and the injector learns that what it sent after its
// mark went to the grab; an earlier chord's echo does not count for a later
// mark.
TEST(EchoLedger, AnEchoSeenThroughAGrabTellsTheInjectorItsKeysWentThere) {
  FakeClock clock;
  auto ledger = std::make_shared<EchoLedger>(clock);
  EchoLedger::Cursor grab = ledger->cursor();
  const Event v_down{55, true}, space_up{65, false};
  const auto before_first = ledger->last_serial();
  ledger->note(v_down);
  EXPECT_FALSE(ledger->grabbed_since(before_first));
  EXPECT_FALSE(grab.take_grabbed(space_up)) << "the user's own key";
  EXPECT_FALSE(ledger->grabbed_since(before_first));
  EXPECT_TRUE(grab.take_grabbed(v_down));
  EXPECT_TRUE(ledger->grabbed_since(before_first));

  const auto before_second = ledger->last_serial();
  ledger->note(v_down);
  EXPECT_FALSE(ledger->grabbed_since(before_second));
  EXPECT_FALSE(ledger->first_grabbed_since(before_second));

  // Of a run of keys, the first the grab took tells where the focused
  // window stopped getting them.
  const Event a_down{38, true}, a_up{38, false}, b_down{56, true}, b_up{56, false};
  const auto before_run = ledger->last_serial();
  for (const Event& e : {a_down, a_up, b_down, b_up}) ledger->note(e);
  EXPECT_TRUE(grab.take_grabbed(b_up));
  EXPECT_FALSE(grab.take_grabbed(b_up));
  const auto first = ledger->first_grabbed_since(before_run);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->serial, before_run + 4);
  EXPECT_EQ(first->event, b_up);
}

}  // namespace
}  // namespace vumo
