// What the client of the focused window has read of the keys sent to it.
//
// A client translates a key press with the keymap it holds when it reads the
// press. The window manager's ping (_NET_WM_PING), which a client answers
// from its event loop in turn with its other events, tells when it has read
// every event the server sent it before the ping: the keyboard pings after
// each typed key, without waiting, and reads the answers as they come.
//
//   WindowReading reading(display);
//   reading.follow(focus);                 // at the start of a text
//   ... send event 0; reading.mark(1); send event 1; reading.mark(2); ...
//   reading.proven();                      // events surely read so far
//   reading.wait_for(n, limit, wake, stop) // until the first n are read
//   reading.end();
//
// A client that does not announce the ping, or a window of this process
// (whose event loop may be the very thread that waits), cannot be asked.
// Every call is a few requests on the caller's connection, which must
// swallow errors (the window may close at any moment). Thread safety: as
// the connection's.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

namespace vumo::platform::x11 {

// Adds `mask` to the events this connection selected on `window`, or takes
// it away again, and leaves the rest of the connection's selection there as
// it is: the window reading and the text watch (x11_text_watch.h) each
// select what they follow on the same window through the typing's
// connection, and neither may miss an event for the other's selection.
// What the connection selected there is kept with the connection (every
// selection on such a window goes through here), not asked of the server:
// no round trip.
void select_also(Display* display, ::Window window, long mask, bool on);

// How a wait for the client ended.
// HeldBack: a grab held the keys back for longer than the wait allows it.
enum class CaughtUp { Yes, NoAnswer, CannotAsk, Interrupted, HeldBack };

class WindowReading {
 public:
  explicit WindowReading(Display* display) : display_(display) {}
  ~WindowReading() { end(); }
  WindowReading(const WindowReading&) = delete;
  WindowReading& operator=(const WindowReading&) = delete;

  // Follows the client of window `focus` (none: no window has the focus)
  // from now on; no event is counted read yet. False when it cannot be
  // asked.
  bool follow(std::optional<::Window> focus);
  bool askable() const { return target_ != None; }

  // Pings the client after the first `sent` events: once it answers, it has
  // read them. Nothing is waited for.
  void mark(std::size_t sent);

  // How many events the client has surely read, from the answers that have
  // come (read without waiting).
  std::size_t proven();

  // Waits until the client has read the first `sent` events, at most
  // `limit`; ends at once (Interrupted) when `wake` becomes readable or
  // `stopped` holds (looked at every few milliseconds). With `held_back`:
  // while it holds (a grab freezes the keyboard: the keys wait in the
  // server, and the client would answer before it sees them), no answer
  // proves anything; a new ping goes once nothing holds the keys back, and
  // only its answer counts; a grab that holds them back for `held_limit`
  // ends the wait (HeldBack): a grab is no busy window. Without it, earlier
  // answers count (a pace, not a proof against grabs).
  CaughtUp wait_for(std::size_t sent, std::chrono::milliseconds limit, int wake, const std::function<bool()>& stopped,
                    const std::function<bool()>& held_back,
                    std::chrono::milliseconds held_limit = std::chrono::milliseconds::max());

  // Whether the window followed has gone (closed, or its program ended;
  // hidden, as a program hides a window it closes), also one that cannot
  // be asked.
  bool gone();

  // How many events the client had surely read when the first notice of
  // the keyboard extension (a changed layout, say) still in the queue, or
  // taken from it since `forget_notice`, came: an answer that came after it
  // may be to a key the client read under the new layout. None while no
  // notice came.
  std::optional<std::size_t> proven_at_notice() {
    read_answers();
    return proven_at_notice_;
  }
  // The notices taken so far changed nothing that matters.
  void forget_notice() { proven_at_notice_.reset(); }

  // Stops following: no answer is read any more.
  void end();

 private:
  void read_answers();

  Display* display_;
  ::Window target_ = None;    // the window whose client is pinged
  ::Window followed_ = None;  // the focused window followed (target or a child of it)
  struct Ping {
    long token;          // random: only the pinged client can answer it
    std::size_t sent;    // the events before it
    std::uint64_t number;  // counts the pings sent
  };
  std::deque<Ping> pending_;
  std::uint64_t pings_ = 0;
  std::size_t proven_ = 0;
  std::optional<std::size_t> proven_at_notice_;
  std::uint64_t last_answer_ = 0;  // the number of the newest ping answered
  bool gone_ = false;
};

}  // namespace vumo::platform::x11
