// A paste chord that the dictation shortcut, pressed again, meets: what the
// keyboard listeners and the focused window see of it, for the tests of the
// plain and the reliable paste.
//
// The fake keyboard notes each key of a Ctrl+V chord in the echo ledger, as
// the X keyboard does before it sends it. During the first chord the hand
// comes down on the shortcut at `grabbed_from`: the shortcut's grab takes
// that key and the rest of that chord, and the keys stay down for the next
// three looks at them. A V that reaches the target is pasted (read from the
// clipboard) `kReadDelay` later, when the test lets the target act; with
// `reads_while_held` the target also reads once while the keys are held.
//
// Thread safety: the chords may go out on another thread than the test's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "base/sync/echo_ledger.h"
#include "platform/input/fake_keyboard.h"

namespace vumo::testing {

class GrabbedChord {
 public:
  static constexpr std::chrono::milliseconds kReadDelay{300};

  // One case of the tests: where the grab starts, and how many chords and
  // pastes are right.
  struct Case {
    std::string name;
    platform::KeyEvent grabbed_from;  // the first key of the first chord the grab takes
    bool reads_while_held;
    int chords;
    int reads;
  };
  // Only a grab that took the chord's V kept the text from the target, and
  // only then does the chord go out again; a grab that took the chord's
  // Ctrl release came after the V reached the target, which pastes; a
  // target that read the text while the keys were held gets no second chord.
  static std::vector<Case> cases() {
    return {
        {"the grab took the Ctrl release, the target reads late", ctrl_up(), false, 1, 1},
        {"the grab took the V", v(), false, 2, 1},
        {"the grab took the V, the target reads while the keys are held", v(), true, 1, 1},
    };
  }

  // `read` reads the clipboard as the target does; true when it got a text.
  GrabbedChord(platform::FakeKeyboard& keyboard, EchoLedger& ledger, Clock& clock, const Case& c,
               std::function<bool()> read)
      : keyboard_(keyboard), ledger_(ledger), clock_(clock), case_(c), read_(std::move(read)), grab_(ledger.cursor()) {
    keyboard_.script_keys({});
    keyboard_.on_sent([this](const platform::KeyEvent& e) { sent(e); });
  }
  ~GrabbedChord() { keyboard_.on_sent({}); }
  GrabbedChord(const GrabbedChord&) = delete;
  GrabbedChord& operator=(const GrabbedChord&) = delete;

  // The target's part now.
  void target_acts() {
    std::lock_guard lock(mutex_);
    if (case_.reads_while_held && grabbing_ && reads_ == 0 && keyboard_.key_state_reads() > looks_at_grab_) read();
    const auto now = clock_.now();
    std::erase_if(reached_, [&](Clock::time_point at) {
      if (now - at < kReadDelay) return false;
      read();
      return true;
    });
  }
  // The target gets to every paste key it was sent.
  void catch_up() {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < reached_.size(); ++i) read();
    reached_.clear();
  }

  int chords() const {
    std::lock_guard lock(mutex_);
    return chords_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  static platform::KeyEvent ctrl_down() {
    return platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Press);
  }
  static platform::KeyEvent v() { return platform::KeyEvent::key_event(platform::Key::V, platform::KeyDirection::Click); }
  static platform::KeyEvent ctrl_up() {
    return platform::KeyEvent::key_event(platform::Key::Control, platform::KeyDirection::Release);
  }

  void read() {
    if (read_()) ++reads_;
  }

  void sent(const platform::KeyEvent& e) {
    constexpr std::uint32_t kCtrl = 37, kV = 55;
    std::lock_guard lock(mutex_);
    std::vector<EchoLedger::Event> keys;
    if (e == ctrl_down()) keys = {{kCtrl, true}};
    if (e == v()) keys = {{kV, true}, {kV, false}};
    if (e == ctrl_up()) keys = {{kCtrl, false}};
    for (const auto& k : keys) ledger_.note(k);
    if (e == ctrl_down()) ++started_;
    if (e == v()) ++chords_;
    if (started_ == 1 && e == case_.grabbed_from && !grabbing_) {
      grabbing_ = true;
      looks_at_grab_ = keyboard_.key_state_reads();
      keyboard_.script_keys({true, true, true});
    }
    if (grabbing_ && started_ == 1) {
      for (const auto& k : keys) EXPECT_TRUE(grab_.take_grabbed(k));
      return;
    }
    if (e == v()) reached_.push_back(clock_.now());
  }

  platform::FakeKeyboard& keyboard_;
  EchoLedger& ledger_;
  Clock& clock_;
  const Case case_;
  const std::function<bool()> read_;
  mutable std::mutex mutex_;
  EchoLedger::Cursor grab_;
  int started_ = 0;  // chords begun
  int chords_ = 0;   // chords whose V went out
  int reads_ = 0;
  bool grabbing_ = false;
  std::size_t looks_at_grab_ = 0;
  std::vector<Clock::time_point> reached_;  // the V presses the target got, not yet pasted
};

}  // namespace vumo::testing
