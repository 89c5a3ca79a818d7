// The delivery tests' text windows (text_window.cpp, the GTK one, and
// xlib_text_window.cpp) as child processes, with their report lines, and
// texts typed into them.
//
//   TextWindow view("view", {"slow=10"}, VUMO_XLIB_TEXT_WINDOW);
//   ASSERT_TRUE(view.wait_ready());
//   ... type ...
//   EXPECT_EQ(view.wait_text("typed"), "typed");
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <fstream>
#include <thread>
#include <utility>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/clock.h"
#include "paste_input/input.h"
#include "platform/process/process.h"
#include "tests/support/poll.h"

namespace vumo {

using namespace std::chrono_literals;

inline std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The GTK test window as a child process, with its report lines.
class TextWindow {
 public:
  // `options` as the window program takes them: "busy=<ms>", "deaf", "watch-hint".
  // `program`: the GTK window, or the Xlib one (which takes no mode).
  explicit TextWindow(const std::string& mode, const std::vector<std::string>& options = {},
                      const std::string& program = VUMO_TEXT_WINDOW) {
    std::vector<std::string> args = {program, mode};
    args.insert(args.end(), options.begin(), options.end());
    // No accessibility bus: the window needs no session bus.
    auto child = process::Child::spawn({program, args, {{"NO_AT_BRIDGE", "1"}, {"GDK_BACKEND", "x11"}}});
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~TextWindow() {
    if (!child_) return;
    child_->kill();
    (void)child_->wait();
  }

  // Waits (within `limit`) for a report line for which `match` holds.
  std::optional<std::string> wait_for(const std::function<bool(const std::string&)>& match,
                                      std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t at; (at = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        lines_.push_back(line);
        if (match(line)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_.get() < 0) return std::nullopt;
      pollfd p{out_.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Stops the window's process (SIGSTOP), as a target that hangs: the keys
  // sent meanwhile wait in its queue; `thaw` lets it go on.
  void freeze() { EXPECT_EQ(::kill(static_cast<pid_t>(child_->pid()), SIGSTOP), 0); }
  void thaw() { EXPECT_EQ(::kill(static_cast<pid_t>(child_->pid()), SIGCONT), 0); }
  // Waits until the window's process has stopped itself (stop-after=<n>),
  // which it does just after reporting its text: a `thaw` sent before
  // would be lost.
  bool wait_stopped(std::chrono::milliseconds limit = 30s) {
    const std::string stat = "/proc/" + std::to_string(child_->pid()) + "/stat";
    return testing::poll_until([&] {
      std::ifstream in(stat);
      std::string line;
      std::getline(in, line);
      // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
      const auto close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
    }, limit);
  }

  // GTK's start-up is slow on a busy machine.
  bool wait_ready() { return wait_for([](const std::string& l) { return l == "ready"; }, 30s).has_value(); }

  // Waits until the widget's text is `want`; returns the last text seen.
  std::string wait_text(const std::string& want, std::chrono::milliseconds limit = 5s) {
    std::string last = last_text_;
    wait_for([&](const std::string& l) {
      if (l.rfind("text ", 0) != 0) return false;
      last = last_text_ = unhex(l.substr(5));
      return last == want;
    }, limit);
    return last;
  }

  std::string all_lines() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::optional<process::Child> child_;
  file::FileDescriptor in_, out_;
  std::string buffer_;
  std::string last_text_;
  std::vector<std::string> lines_;
};

// Far more characters beyond the US layout than spare keys, and letters
// between them: spare keys are bound again and again in the middle.
inline const std::string kBeyondSpares = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя αβγδεζηθικλμ and back";

// Types `text` through `input` on another thread while `window`'s report
// is read; once the typing is over, waits until the window shows what the
// typing says it sent (the whole text, or the text less the rest it
// reports), and returns the outcome and what the window shows. `rest`: how
// the typing waits for the user's keys to come up; `took` is told how long
// the typing took; `waiting` what the text waited for.
inline std::pair<std::expected<paste_input::Typed, paste_input::TypingFailed>, std::string> type_and_read(
    TextWindow& window, paste_input::InputSimulator& input, const std::string& text,
    const std::function<void()>& meanwhile = [] {}, const paste_input::KeyRest& rest = {},
    const std::function<void(std::chrono::nanoseconds)>& took = [](std::chrono::nanoseconds) {},
    const std::function<void(platform::KeyboardSimulator::Wait)>& waiting = {}) {
  std::expected<paste_input::Typed, paste_input::TypingFailed> typed;
  std::atomic<bool> done = false;
  std::thread typing([&] {
    const auto start = std::chrono::steady_clock::now();
    typed = paste_input::type_text_directly(input, text, SystemClock::instance(), rest, nullptr, {}, waiting);
    took(std::chrono::steady_clock::now() - start);
    done = true;
  });
  meanwhile();
  // The window is read meanwhile, or it would stop on a full pipe.
  while (!done) window.wait_text(text, 100ms);
  typing.join();
  const std::string sent = typed ? text : text.substr(0, text.size() - typed.error().rest.size());
  std::string shown = window.wait_text(sent, 0ms);  // the last text read so far
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (shown.size() < sent.size() && std::chrono::steady_clock::now() < deadline) shown = window.wait_text(sent, 100ms);
  return {std::move(typed), shown};
}

// Fewer characters beyond the US layout than spare keys, each many times:
// a text that needs no spare key bound again.
inline const std::string kWithinSpares = "ǈ Ǉ ǉ Москва, ß «Grüße» — é ǈ Ǉ ǉ Москва, ß «Grüße» — é";

}  // namespace vumo
