// The input events this process caused itself, for the observers of a
// stream that carries them back mixed with everybody else's.
//
// The X server reports every key event to the process's keyboard listeners,
// the keys the process injects (a paste chord, typed text) among the
// user's. The injector notes each event just before it sends it; each
// observer keeps a cursor and asks, for every event it sees, whether it is
// its own echo. The stream gives the injected events back in the order they
// were sent, so an observer matches the oldest noted event after its cursor
// and moves its cursor there.
//
//   auto ledger = std::make_shared<EchoLedger>();
//   ledger->note({keycode, true});             // injector, before sending
//   EchoLedger::Cursor seen = ledger->cursor(); // observer, once
//   if (seen.take({keycode, down})) return;     // our own key: not the user's
//
// A noted event that an observer never sees (it did not listen then) stops
// counting after `max_age`, so a key the user presses long after an
// injection is never taken for its echo.
//
// An observer that receives keys only through a grab of its own (a global
// shortcut held down takes every key until it is let go) takes its echoes
// with `take_grabbed`: an injected key it sees went to the grab, not to the
// focused window, and the injector can ask whether that happened to what it
// sent (`grabbed_since`) and send it again.
//
//   const auto before = ledger->last_serial();   // injector
//   ...send...
//   if (ledger->grabbed_since(before)) ...        // a grab took some of it
//
// `first_grabbed_since` tells which of the events was the first the grab
// took: everything sent before it reached the focused window.
//
// An observer that sees every key event in the server's order (a recording
// of the device events) and, on another connection, again the keys its own
// grab took, matches each event once, on the stream, and books a grabbed
// key on the event the stream matched for it (`StreamCursor`): a grab's
// cursor of its own would move only when a key reaches the grab, and would
// book that key on an older noted event of the same key, one that reached
// the focused window before the grab began.
//
//   EchoLedger::StreamCursor seen = ledger->stream_cursor();
//   if (seen.take({keycode, down}, time)) return;   // recorded event
//   seen.grabbed({keycode, down}, time);             // the grab's copy of one
//
// Another program may inject keys through the same device (the X server
// has one XTest keyboard for all its clients, and one state per key of
// it): a press of a key that is down there changes nothing, and a release
// by anyone lets go of it for everybody. So another program holds a key the
// injector pressed only when it pressed that key after the injector's own
// press and nobody has let go of it since, whether or not that program
// still runs (the server keeps the keys of a program that ended down). An
// observer that sees those programs' requests in the server's order says
// so (`note_held_by_others`, naming the injector's press by the serial its
// echo matched), telling the injector's own requests by their sender
// (`add_source`), never by when they are read; it takes back what it said
// when it stops. A key that was down on the device before the injector's
// press either showed on the core keyboard too, and the injector did not
// press it, or was down on the device alone (another device's release let
// go of it on the core keyboard), held by nobody: the injector lets go of
// it there before it presses it. The injector leaves a key held so down
// instead of releasing it (`held_by_others_since`, asked with its own
// press), because the release would let go of the other program's key too;
// what the user's keyboards hold the injector reads from the server
// itself. A key left so (`leave_down`) is still down on the injection
// device once the others let go, where a later injected press would change
// nothing; whoever first sees it free releases it there (`take_left_down`:
// the observer when the others let go, the injector before it presses the
// key again or when it closes).
//
// Thread safety: every member may be called from any thread; a cursor is
// used by one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/sync/clock.h"

namespace vumo {

class EchoLedger : public std::enable_shared_from_this<EchoLedger> {
 public:
  struct Event {
    std::uint32_t code = 0;  // the device's own number for the key
    bool down = false;       // a press (true) or a release
    friend bool operator==(const Event&, const Event&) = default;
  };

  static constexpr std::chrono::seconds kDefaultMaxAge{3};

  explicit EchoLedger(Clock& clock = SystemClock::instance(), Clock::duration max_age = kDefaultMaxAge)
      : clock_(clock), max_age_(max_age) {}

  // Notes an event the process is about to send; returns its serial.
  std::uint64_t note(Event event) {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    while (!noted_.empty() && now - noted_.front().at > max_age_) noted_.pop_front();
    noted_.push_back({++last_serial_, event, now});
    return last_serial_;
  }

  // One observer's position in the ledger.
  class Cursor {
   public:
    Cursor() = default;
    // True when `event` is the echo of a noted event after the cursor (which
    // then moves to it); false for everybody else's event.
    bool take(Event event) {
      if (!ledger_) return false;
      return ledger_->take(event, last_) != 0;
    }
    // `take` for an observer that gets keys only through its grab: an echo
    // it takes is also recorded as gone to a grab.
    bool take_grabbed(Event event) {
      if (!ledger_) return false;
      const std::uint64_t serial = ledger_->take(event, last_);
      if (serial != 0) ledger_->note_grabbed(serial);
      return serial != 0;
    }

   private:
    friend class EchoLedger;
    Cursor(std::shared_ptr<EchoLedger> ledger, std::uint64_t last) : ledger_(std::move(ledger)), last_(last) {}
    std::shared_ptr<EchoLedger> ledger_;
    std::uint64_t last_ = 0;
  };

  // A cursor after every event noted so far.
  Cursor cursor() {
    std::lock_guard lock(mutex_);
    return Cursor(shared_from_this(), last_serial_);
  }

  // The cursor of an observer with two sightings of the keys: `take` for
  // every key event of the server, in its order; `grabbed` for the copy of
  // one that a grab of the observer's took, which arrives on its own path,
  // before or after the event's own sighting. Both give the server's time
  // of the event (ms, wraps), which with the key tells the grab's copy of
  // an event from an earlier press of the same key. The grab's copies come
  // in the server's order too, and only the events the stream shows can
  // reach the grab, so each copy belongs to the first event after the last
  // one paired that has its key and time.
  class StreamCursor {
   public:
    StreamCursor() = default;
    // The serial of the noted event after the cursor that `event` is the
    // echo of (the cursor moves to it); 0 for everybody else's event.
    std::uint64_t take(Event event, std::uint32_t time) {
      if (!cursor_.ledger_) return false;
      const std::uint64_t serial = cursor_.ledger_->take(event, cursor_.last_);
      forget_older_than(time);
      if (waiting_.empty()) {
        unpaired_.push_back({event, time, serial});
      } else if (waiting_.front().event == event && waiting_.front().time == time) {
        // The grab's copy came first; every event the stream shows before
        // it reached the focused window and is of no further use.
        waiting_.pop_front();
        book(serial);
      }
      return serial;
    }
    // A key event that reached the observer's grab. An echo is booked as
    // gone to a grab: the noted event the stream matched for it.
    void grabbed(Event event, std::uint32_t time) {
      if (!cursor_.ledger_) return;
      if (waiting_.empty()) {
        const auto same = std::find_if(unpaired_.begin(), unpaired_.end(),
                                       [&](const Sighting& s) { return s.event == event && s.time == time; });
        if (same != unpaired_.end()) {
          book(same->serial);
          unpaired_.erase(unpaired_.begin(), same + 1);
          return;
        }
      }
      unpaired_.clear();  // the stream has yet to show this one: what it showed went elsewhere
      waiting_.push_back({event, time, 0});
    }

   private:
    friend class EchoLedger;
    explicit StreamCursor(Cursor cursor) : cursor_(std::move(cursor)) {}

    struct Sighting {
      Event event;
      std::uint32_t time = 0;
      std::uint64_t serial = 0;  // the echo the stream matched, 0 for another's key
    };

    void book(std::uint64_t serial) {
      if (serial != 0) cursor_.ledger_->note_grabbed(serial);
    }

    // Sightings older than the ledger's age: their pair never came (the
    // stream or the grab lost it), and they are no longer worth keeping.
    void forget_older_than(std::uint32_t now) {
      const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(cursor_.ledger_->max_age_);
      const auto old = [&](const Sighting& s) { return static_cast<std::int32_t>(now - s.time) > age.count(); };
      while (!unpaired_.empty() && old(unpaired_.front())) unpaired_.pop_front();
      while (!waiting_.empty() && old(waiting_.front())) waiting_.pop_front();
    }

    Cursor cursor_;
    std::deque<Sighting> unpaired_;  // the stream's events that no grabbed copy has reached yet
    std::deque<Sighting> waiting_;   // the grab's copies the stream has yet to show
  };

  // A stream cursor after every event noted so far.
  StreamCursor stream_cursor() { return StreamCursor(cursor()); }

  // The serial of the newest noted event (0 before any); events noted later
  // have greater serials.
  std::uint64_t last_serial() {
    std::lock_guard lock(mutex_);
    return last_serial_;
  }

  // Whether an event noted after `serial` reached a grab instead of the
  // focused window.
  bool grabbed_since(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    return last_grabbed_ > serial;
  }

  // Another program pressed the key `code` on the injection device after
  // the injector's own press of it whose noted event has the serial
  // `press`, and nobody has let go of it there since, as an observer of
  // their requests has read them; `press` 0: nobody holds it so.
  void note_held_by_others(std::uint32_t code, std::uint64_t press) {
    std::lock_guard lock(mutex_);
    if (press != 0) {
      held_by_others_[code] = press;
    } else {
      held_by_others_.erase(code);
    }
  }
  // Whether another program holds the key `code` so since the injector's
  // press with the serial `press`. An observer that has yet to read that
  // press knows nothing of what came after it.
  bool held_by_others_since(std::uint32_t code, std::uint64_t press) {
    std::lock_guard lock(mutex_);
    const auto held = held_by_others_.find(code);
    return press != 0 && held != held_by_others_.end() && held->second == press;
  }

  // The senders the injector sends from (an X client's resource base, say),
  // while it sends from them: every request from one is the injector's,
  // however late it is read.
  void add_source(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sources_.insert(id);
  }
  void remove_source(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sources_.erase(id);
  }
  // Whether requests from sender `id` are the injector's; none while the
  // injector has named no sender.
  std::optional<bool> from_own_source(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (sources_.empty()) return std::nullopt;
    return sources_.contains(id);
  }

  // The injector did not release the key `code`, which others hold.
  void leave_down(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    left_down_.insert(code);
  }
  // Whether the key `code` was left down and not yet taken; true once, for
  // the one who then releases it on the injection device.
  bool take_left_down(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    return left_down_.erase(code) != 0;
  }

  // A noted event that reached a grab, with its serial.
  struct Grabbed {
    std::uint64_t serial = 0;
    Event event;
  };
  // The oldest event noted after `serial` that reached a grab, while it is
  // younger than `max_age`.
  std::optional<Grabbed> first_grabbed_since(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    for (const Noted& n : noted_)
      if (n.serial > serial && n.grabbed) return Grabbed{n.serial, n.event};
    return std::nullopt;
  }

 private:
  struct Noted {
    std::uint64_t serial = 0;
    Event event;
    Clock::time_point at{};
    bool grabbed = false;  // its echo came through a grab
  };

  // The serial of the echo taken, 0 for none.
  std::uint64_t take(Event event, std::uint64_t& last) {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    for (const Noted& n : noted_) {
      if (n.serial <= last || now - n.at > max_age_ || !(n.event == event)) continue;
      last = n.serial;
      return n.serial;
    }
    return 0;
  }

  void note_grabbed(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    last_grabbed_ = std::max(last_grabbed_, serial);
    for (Noted& n : noted_)
      if (n.serial == serial) n.grabbed = true;
  }

  Clock& clock_;
  const Clock::duration max_age_;
  std::mutex mutex_;
  std::deque<Noted> noted_;
  std::uint64_t last_serial_ = 0;
  std::uint64_t last_grabbed_ = 0;  // the newest noted event seen through a grab
  std::map<std::uint32_t, std::uint64_t> held_by_others_;  // by key: the injector's press another program's followed
  std::set<std::uint32_t> left_down_;  // keys the injector left down under others' hold
  std::set<std::uint64_t> sources_;    // the senders of the injector's requests
};

}  // namespace vumo
