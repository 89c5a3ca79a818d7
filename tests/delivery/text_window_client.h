// The delivery tests' text windows (text_window.cpp, the GTK one, and
// xlib_text_window.cpp) as child processes, with their report lines.
//
//   TextWindow view("view", {"slow=10"}, VUMO_XLIB_TEXT_WINDOW);
//   ASSERT_TRUE(view.wait_ready());
//   ... type ...
//   EXPECT_EQ(view.wait_text("typed"), "typed");
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"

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

}  // namespace vumo
