#include "base/sync/echo_ledger.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The grab's copies of key events and the stream of every key event come
// on two connections, in either order. Of two chords, only the second's V
// went to the grab, and of a typed "hello" only the keys from the second
// "l" on, all in one millisecond: each grabbed key is booked on the noted
// event it is, never on an earlier one of the same key that reached the
// window, whichever sighting comes first.
TEST(EchoLedger, AGrabbedKeyIsBookedOnTheEventItIsWhicheverSightingComesFirst) {
  struct Seen {
    Event event;
    std::uint32_t time;
    bool own;      // noted by the injector
    bool grabbed;  // a copy reached the grab too
  };
  const Event ctrl_down{37, true}, ctrl_up{37, false}, v_down{55, true}, v_up{55, false}, hand_down{75, true};
  const auto key = [](std::uint32_t code) { return std::pair{Event{code, true}, Event{code, false}}; };
  const auto [h_down, h_up] = key(43);
  const auto [e_down, e_up] = key(26);
  const auto [l_down, l_up] = key(46);
  const auto [o_down, o_up] = key(32);
  struct Case {
    const char* name;
    std::vector<Seen> seen;
  };
  const Case cases[] = {
      {"two chords, the grab took the second's V",
       {{ctrl_down, 100, true, false}, {v_down, 101, true, false}, {v_up, 101, true, false},
        {ctrl_up, 201, true, false}, {ctrl_down, 900, true, false}, {hand_down, 901, false, true},
        {v_down, 901, true, true}, {v_up, 902, true, true}, {ctrl_up, 1002, true, true}}},
      {"typed hello, the grab took it from the second l",
       {{h_down, 300, true, false}, {h_up, 300, true, false}, {e_down, 300, true, false},
        {e_up, 300, true, false}, {l_down, 300, true, false}, {l_up, 300, true, false},
        {hand_down, 300, false, true}, {l_down, 300, true, true}, {l_up, 300, true, true},
        {o_down, 300, true, true}, {o_up, 300, true, true}}},
  };
  enum class Order { StreamFirst, GrabFirst, Alternating };
  for (const Case& c : cases) {
    for (Order order : {Order::StreamFirst, Order::GrabFirst, Order::Alternating}) {
      SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(static_cast<int>(order)));
      FakeClock clock;
      auto ledger = std::make_shared<EchoLedger>(clock);
      EchoLedger::StreamCursor seen = ledger->stream_cursor();
      const auto before = ledger->last_serial();
      std::optional<std::uint64_t> first_grabbed;
      std::map<const Seen*, std::uint64_t> serials;  // of the noted events; the stream names each echo by its own
      for (const Seen& s : c.seen) {
        if (!s.own) continue;
        serials[&s] = ledger->note(s.event);
        if (s.grabbed && !first_grabbed) first_grabbed = serials[&s];
      }
      std::vector<const Seen*> grab;
      for (const Seen& s : c.seen)
        if (s.grabbed) grab.push_back(&s);
      std::size_t next_grab = 0;
      const auto copy_to_grab = [&] {
        seen.grabbed(grab[next_grab]->event, grab[next_grab]->time);
        ++next_grab;
      };
      if (order == Order::GrabFirst)
        while (next_grab < grab.size()) copy_to_grab();
      for (const Seen& s : c.seen) {
        // Alternating: each grabbed copy just ahead of its event.
        if (order == Order::Alternating && s.grabbed) copy_to_grab();
        EXPECT_EQ(seen.take(s.event, s.time), s.own ? serials[&s] : 0)
            << s.event.code << " " << s.event.down << " at " << s.time;
      }
      while (next_grab < grab.size()) copy_to_grab();

      const auto first = ledger->first_grabbed_since(before);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->serial, first_grabbed);
    }
  }
}

}  // namespace
}  // namespace vumo
