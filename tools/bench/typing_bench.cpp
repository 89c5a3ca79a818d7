// Times direct typing on a private X display (Xvfb), one text at a time
// into a fresh window: characters a second from the first key to the
// typing's return (a window that can be pinged has shown by then that it
// read them all), and whether the window then shows the text exact.
// Windows: the delivery tests' GTK and Xlib windows (the Xlib one with and
// without the ping) and a real Qt 5 editor (featherpad). Texts: 281
// characters of which 156 distinct (letters of four scripts, digits,
// punctuation: far more than the spare keys a keymap has), and one within
// the spare keys. Another connection's round trips to the display are
// timed meanwhile, back to back: their p99 while nothing types (idle) and
// while the text is typed (the display must never wait on the typing).
// Prints one line of JSON per run.
//
//   vumo-typing-bench [runs=3]     (tools/bench-typing.sh)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/text/unicode.h"
#include "paste_input/input.h"
#include "platform/input/keyboard.h"
#include "tests/delivery/text_window_client.h"
#include "tests/support/desktop_programs.h"
#include "tests/support/x_display.h"

// After the project's headers: Xlib's macros (None, Status) would change them.
#include <X11/Xlib.h>

namespace {

using namespace vumo;

// 156 distinct characters, then again from the start to 281.
std::string mixed_text() {
  std::u32string distinct;
  const auto add = [&](char32_t from, char32_t to) {
    for (char32_t c = from; c <= to; ++c) distinct += c;
  };
  add(U'a', U'z');
  add(U'A', U'Z');
  add(U'0', U'9');
  distinct += U" .,;:!?-'\"()";
  add(U'а', U'я');  // 32
  add(U'α', U'ω');  // 25 (with final sigma)
  for (const char32_t c : std::u32string(U"àáâäçèéêëìíîïñòóôöùúûüёß€")) distinct += c;  // 25
  if (distinct.size() != 156) std::abort();
  std::u32string text;
  while (text.size() < 281) text += distinct[text.size() % distinct.size()];
  return text::encode_utf8(text);
}

struct Result {
  double chars_per_second = 0;
  bool exact = false;
  std::string error;
  double round_trip_p99_idle_us = 0;
  double round_trip_p99_typing_us = 0;
};

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Another program's round trips to the display, back to back, while
// `during` runs: their p99 in microseconds.
template <typename F>
double round_trip_p99(F&& during) {
  std::atomic<bool> stop = false;
  std::vector<double> us;
  std::thread measure([&] {
    Display* other = XOpenDisplay(nullptr);
    if (!other) return;
    while (!stop.load()) {
      ::Window focus = 0;
      int revert = 0;
      const auto t0 = std::chrono::steady_clock::now();
      XGetInputFocus(other, &focus, &revert);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    XCloseDisplay(other);
  });
  during();
  stop = true;
  measure.join();
  return p99(std::move(us));
}

// `type` (which gives a Result) timed, with the display's round trips idle
// before it and while it types.
template <typename F>
Result timed(F&& type) {
  const double idle = round_trip_p99([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  Result r;
  const double typing = round_trip_p99([&] { r = type(); });
  r.round_trip_p99_idle_us = idle;
  r.round_trip_p99_typing_us = typing;
  return r;
}

// Into featherpad, read back once the typing returned (its save is not
// timed).
Result type_into_editor(const std::string& text, vumo::testing::QtTextEditor& editor) {
  auto keyboard = platform::open_x11_keyboard();
  if (!keyboard) return {0, false, keyboard.error()};
  const auto start = std::chrono::steady_clock::now();
  const auto typed = paste_input::type_text(**keyboard, text);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Result r;
  r.chars_per_second = static_cast<double>(text::decode_utf8(text).size()) / seconds;
  if (!typed) r.error = typed.error();
  r.exact = editor.wait_text(text) == text;
  return r;
}

// Into a test window (its report read meanwhile: it would stop on a full
// pipe), checked once it shows what the typing sent.
Result type_into_window(const std::string& text, TextWindow& window) {
  paste_input::InputSimulator input;
  auto keyboard = platform::open_x11_keyboard();
  if (!keyboard) return {0, false, keyboard.error()};
  input.install(std::move(*keyboard));
  double seconds = 0;
  const auto [typed, shown] = type_and_read(window, input, text, [] {}, {}, [&](std::chrono::nanoseconds took) {
    seconds = std::chrono::duration<double>(took).count();
  });
  Result r;
  r.chars_per_second = static_cast<double>(text::decode_utf8(text).size()) / seconds;
  if (!typed) r.error = typed.error().message;
  r.exact = shown == text;
  return r;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  auto display = vumo::testing::XDisplay::start();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  const std::string mixed = mixed_text();
  const std::string& within = kWithinSpares;
  struct Window {
    std::string name;
    std::string program;  // empty: featherpad
    std::vector<std::string> options;
  };
  const Window windows[] = {{"gtk", VUMO_TEXT_WINDOW, {}},
                            {"qt5-featherpad", "", {}},
                            {"xlib-ping", VUMO_XLIB_TEXT_WINDOW, {}},
                            {"xlib-no-ping", VUMO_XLIB_TEXT_WINDOW, {"no-ping"}}};
  for (int run = 0; run < runs; ++run) {
    std::string line = "{\"run\":" + std::to_string(run);
    for (const Window& w : windows) {
      for (const auto& [text_name, text] : {std::pair{"281-156", mixed}, std::pair{"within-spares", within}}) {
        Result r;
        if (w.program.empty()) {
          auto editor = vumo::testing::QtTextEditor::start();
          if (!editor) {
            r.error = editor.error();
          } else {
            r = timed([&] { return type_into_editor(text, **editor); });
          }
        } else {
          TextWindow window("view", w.options, w.program);
          if (!window.wait_ready()) {
            r.error = "window not ready";
          } else {
            r = timed([&] { return type_into_window(text, window); });
          }
        }
        line += ",\"" + w.name + "/" + text_name + "\":{\"chars_per_s\":" + std::to_string(static_cast<long>(r.chars_per_second)) +
                ",\"exact\":" + (r.exact ? "true" : "false") +
                ",\"rt_p99_idle_us\":" + std::to_string(static_cast<long>(r.round_trip_p99_idle_us)) +
                ",\"rt_p99_typing_us\":" + std::to_string(static_cast<long>(r.round_trip_p99_typing_us)) +
                (r.error.empty() ? "" : ",\"error\":" + json_string(r.error)) + "}";
      }
    }
    std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
