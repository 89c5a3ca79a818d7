// Times direct typing on a private X display (Xvfb), one text at a time
// into a fresh window: characters a second from the first key to the
// typing's return (a window that can be pinged has shown by then that it
// read them all), and whether the window then shows the text exact.
// The typing runs in a typist process (vumo-bench-typist) of the build
// being measured; given several (two revisions' builds), each text goes
// into a fresh window from each in turn, so that both meet the same
// display, windows and load.
// Windows: the delivery tests' GTK 3 and Xlib windows (the Xlib one with
// and without the ping), a GTK 4 one (vumo-bench-gtk4-window) and a real
// Qt 5 editor (featherpad). Texts: 281 characters of which 156 distinct
// (letters of four scripts, digits, punctuation: far more than the spare
// keys a keymap has), and one within the spare keys. Another connection's
// round trips to the display are timed meanwhile, back to back: their p99
// while nothing types (idle) and while the text is typed (the display must
// never wait on the typing). Prints one line of JSON per run and build.
//
//   vumo-typing-bench [runs=3] [<name>=<typist> ...]     (tools/bench-typing.sh)
//
// Without typists named, the one of this build ("this").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text/unicode.h"
#include "platform/process/process.h"
#include "tests/delivery/text_window_client.h"
#include "tests/support/desktop_programs.h"
#include "tests/support/x_display.h"

// After the project's headers: Xlib's macros (None, Status) would change them.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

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

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A build's typist process (vumo-bench-typist): given a text, it types it
// into the focused window and answers how long that took.
class Typist {
 public:
  explicit Typist(const std::string& program) {
    auto child = process::Child::spawn({program, {program}, {}});
    if (!child) return;
    child_.emplace(std::move(*child));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
  }
  ~Typist() {
    if (!child_) return;
    in_ = {};  // its end of input: it ends
    if (!child_->wait_for(std::chrono::seconds(5))) child_->kill();
    (void)child_->wait();
  }
  bool running() const { return child_.has_value(); }

  bool type(const std::string& text) {
    const std::string line = hex(text) + "\n";
    for (std::size_t at = 0; at < line.size();) {
      const ssize_t n = ::write(in_.get(), line.data() + at, line.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The typist's answer line, when it comes within `limit`.
  std::optional<std::string> answer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<process::Child> child_;
  file::FileDescriptor in_, out_;
  std::string buffer_;
};

// What a typist's answer says: the time, the part of the text the window
// is to show, and the error.
struct Answer {
  double seconds = 0;
  std::string sent;
  std::string error;
};

Answer parse_answer(const std::optional<std::string>& line, const std::string& text) {
  if (!line) return {0, "", "the typist did not answer"};
  std::istringstream in(*line);
  std::string tag, rest, message;
  long long ns = 0;
  in >> tag >> ns;
  if (tag == "typed" && in) return {static_cast<double>(ns) / 1e9, text, ""};
  if (tag != "failed" || !in) return {0, "", *line};
  in >> rest;
  std::getline(in >> std::ws, message);
  rest = rest == "-" ? "" : unhex(rest);
  return {static_cast<double>(ns) / 1e9, text.substr(0, text.size() - std::min(text.size(), rest.size())), message};
}

Result result_of(const Answer& a, const std::string& text, const std::string& shown) {
  Result r;
  r.chars_per_second = a.seconds > 0 ? static_cast<double>(text::decode_utf8(text).size()) / a.seconds : 0;
  r.error = a.error;
  r.exact = shown == text;
  return r;
}

// Into featherpad, read back once the typing returned (its save is not
// timed).
Result type_into_editor(Typist& typist, const std::string& text, vumo::testing::QtTextEditor& editor) {
  if (!typist.type(text)) return {0, false, "the typist is gone"};
  const Answer a = parse_answer(typist.answer(std::chrono::minutes(2)), text);
  return result_of(a, text, editor.wait_text(a.sent));
}

// Into a test window (its report read meanwhile: it would stop on a full
// pipe), checked once it shows what the typing sent.
Result type_into_window(Typist& typist, const std::string& text, TextWindow& window) {
  if (!typist.type(text)) return {0, false, "the typist is gone"};
  std::optional<std::string> line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!(line = typist.answer(std::chrono::milliseconds(0))) && std::chrono::steady_clock::now() < deadline)
    window.wait_text(text, std::chrono::milliseconds(10));
  const Answer a = parse_answer(line, text);
  std::string shown = window.wait_text(a.sent, std::chrono::milliseconds(0));  // the last text read so far
  const auto shown_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (shown.size() < a.sent.size() && std::chrono::steady_clock::now() < shown_by)
    shown = window.wait_text(a.sent, std::chrono::milliseconds(100));
  return result_of(a, text, shown);
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::vector<std::pair<std::string, std::string>> builds;  // name, typist
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "a build is <name>=<typist>, not %s\n", arg.c_str());
      return 2;
    }
    builds.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
  }
  if (builds.empty()) builds.emplace_back("this", VUMO_BENCH_TYPIST);
  auto display = vumo::testing::XDisplay::start();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Typist>> typists;
  for (const auto& [name, program] : builds) {
    typists.push_back(std::make_unique<Typist>(program));
    if (!typists.back()->running()) {
      std::fprintf(stderr, "cannot start the typist %s\n", program.c_str());
      return 1;
    }
  }
  const std::string mixed = mixed_text();
  const std::string& within = kWithinSpares;
  struct Window {
    std::string name;
    std::string program;  // empty: featherpad
    std::vector<std::string> options;
  };
  const Window windows[] = {{"gtk3", VUMO_TEXT_WINDOW, {}},
                            {"gtk4", VUMO_GTK4_TEXT_WINDOW, {}},
                            {"qt5-featherpad", "", {}},
                            {"xlib-ping", VUMO_XLIB_TEXT_WINDOW, {}},
                            {"xlib-no-ping", VUMO_XLIB_TEXT_WINDOW, {"no-ping"}}};
  for (int run = 0; run < runs; ++run) {
    std::vector<std::string> lines;
    for (const auto& [name, program] : builds) lines.push_back("{\"run\":" + std::to_string(run) + ",\"build\":" + json_string(name));
    for (const Window& w : windows) {
      for (const auto& [text_name, text] : {std::pair{"281-156", mixed}, std::pair{"within-spares", within}}) {
        for (std::size_t b = 0; b < builds.size(); ++b) {
          Typist& typist = *typists[b];
          Result r;
          if (w.program.empty()) {
            auto editor = vumo::testing::QtTextEditor::start();
            if (!editor) {
              r.error = editor.error();
            } else {
              r = timed([&] { return type_into_editor(typist, text, **editor); });
            }
          } else {
            TextWindow window("view", w.options, w.program);
            if (!window.wait_ready()) {
              r.error = "window not ready";
            } else {
              r = timed([&] { return type_into_window(typist, text, window); });
            }
          }
          lines[b] += ",\"" + w.name + "/" + text_name + "\":{\"chars_per_s\":" +
                      std::to_string(static_cast<long>(r.chars_per_second)) + ",\"exact\":" + (r.exact ? "true" : "false") +
                      ",\"rt_p99_idle_us\":" + std::to_string(static_cast<long>(r.round_trip_p99_idle_us)) +
                      ",\"rt_p99_typing_us\":" + std::to_string(static_cast<long>(r.round_trip_p99_typing_us)) +
                      (r.error.empty() ? "" : ",\"error\":" + json_string(r.error)) + "}";
        }
      }
    }
    for (const auto& line : lines) std::printf("%s}\n", line.c_str());
    std::fflush(stdout);
  }
  return 0;
}
