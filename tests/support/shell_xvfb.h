// A private Xvfb display for the desktop shell's tests (header only).
//
//   auto display = vumo::testing::ShellXvfb::start();   // error text when Xvfb fails
//   display->export_display();                           // DISPLAY=:<n>
//
// Xvfb picks a free display number itself (-displayfd) and listens only on
// its Unix socket. The destructor kills and reaps it.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>
#include <utility>

#include "platform/process/process.h"

namespace vumo::testing {

class ShellXvfb {
 public:
  static std::expected<ShellXvfb, std::string> start(
      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto child = process::Child::spawn(
        {.program = "/usr/bin/Xvfb",
         .args = {"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                  "-noreset"},
         .env_set = {}});
    if (!child) return std::unexpected("cannot start Xvfb: " + child.error().message());
    auto out = child->take_stdout();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        child->kill();
        (void)child->wait();
        return std::unexpected("Xvfb named no display in time");
      }
      char buf[64];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) {
        (void)child->wait();
        return std::unexpected("Xvfb ended before naming its display");
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
    return ShellXvfb(std::move(*child), ":" + text.substr(0, text.find('\n')));
  }

  ShellXvfb(ShellXvfb&&) noexcept = default;
  ShellXvfb& operator=(ShellXvfb&&) noexcept = default;
  ~ShellXvfb() {
    if (name_.empty()) return;
    child_.kill();
    (void)child_.wait();
  }

  const std::string& name() const { return name_; }
  void export_display() const { ::setenv("DISPLAY", name_.c_str(), 1); }

 private:
  ShellXvfb(process::Child child, std::string name) : child_(std::move(child)), name_(std::move(name)) {}
  process::Child child_;
  std::string name_;
};

}  // namespace vumo::testing
