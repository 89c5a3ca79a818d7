// Direct typing on an X display (tools/bench-typing.sh): the XTest keyboard
// types a text into a test window, and another program's round trips to
// the display are timed meanwhile.
//
//   vumo-typing-bench <runs> <text: mixed|spares> <window program> [window options...]
//
// Starts the window (one of the delivery tests' windows: it reports "ready"
// and then "text <hex>" after each change), types the text `runs` times
// (the window's text emptied in between by starting it anew), and prints
// one line:
//   chars=<n> distinct=<n> cps_median=<x> typed=<ok>/<runs> rt_p99_idle_us=<x> rt_p99_typing_us=<x>
// cps: characters a second, from the typing's start to the whole text in
// the window. rt: another connection's XGetInputFocus round trips, back to
// back, while nothing types (idle) and while the text is typed.
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text/unicode.h"
#include "platform/input/keyboard.h"

namespace {

using Steady = std::chrono::steady_clock;

// A test window as a child process, read line by line.
class TestWindow {
 public:
  explicit TestWindow(std::vector<std::string> argv) {
    int out[2];
    if (pipe(out) != 0) return;
    int in[2];
    if (pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(in[0], 0);
      close(out[0]);
      close(in[1]);
      setenv("NO_AT_BRIDGE", "1", 1);
      setenv("GDK_BACKEND", "x11", 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~TestWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  // The next line, within `limit`; none at the end or past it.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto deadline = Steady::now() + limit;
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string l = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  std::string buffer_;
};

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// 281 characters, 156 of them distinct: every printable ASCII character,
// the Russian and Greek alphabets and a few accented letters, then words.
std::string mixed_text() {
  std::u32string t;
  for (char32_t c = 0x20; c < 0x7f; ++c) t += c;
  for (char32_t c = U'а'; c <= U'я'; ++c) t += c;
  t += U'ё';
  for (char32_t c = U'α'; c <= U'ω'; ++c)
    if (c != U'ς') t += c;
  t += U"äöüé";
  const std::u32string words = U" the quick brown fox jumps over the lazy dog";
  while (t.size() < 281) t += words[t.size() % words.size()];
  return vumo::text::encode_utf8(t);
}

// A text of 281 characters whose characters beyond the US layout fit the
// spare keys at once.
std::string spares_text() {
  const std::u32string pattern = U"Grüße aus Köln — é ß « » and plain words in between ";
  std::u32string t;
  while (t.size() < 281) t += pattern[t.size() % pattern.size()];
  return vumo::text::encode_utf8(t);
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Round trips of another connection, back to back, until `stop`.
std::vector<double> round_trips(const std::atomic<bool>& stop) {
  std::vector<double> us;
  Display* other = XOpenDisplay(nullptr);
  if (!other) return us;
  while (!stop.load()) {
    ::Window focus = 0;
    int revert = 0;
    const auto t0 = Steady::now();
    XGetInputFocus(other, &focus, &revert);
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  XCloseDisplay(other);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <runs> mixed|spares <window program> [options...]\n", argv[0]);
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::string text = std::string(argv[2]) == "spares" ? spares_text() : mixed_text();
  const std::u32string chars = vumo::text::decode_utf8(text);
  const std::string want = "text " + hex(text);
  std::vector<std::string> window_argv = {argv[3], "view"};
  for (int i = 4; i < argc; ++i) window_argv.push_back(argv[i]);

  std::vector<vumo::platform::KeyEvent> events;
  for (const char32_t c : chars) events.push_back(vumo::platform::KeyEvent::character_event(c));

  std::vector<double> cps, idle, typing;
  int typed = 0;
  for (int run = 0; run < runs; ++run) {
    TestWindow window(window_argv);
    bool ready = false;
    while (auto l = window.line(std::chrono::seconds(30)))
      if (*l == "ready") {
        ready = true;
        break;
      }
    if (!ready) {
      std::fprintf(stderr, "the window did not start\n");
      return 1;
    }
    auto keyboard = vumo::platform::open_x11_keyboard();
    if (!keyboard) {
      std::fprintf(stderr, "%s\n", keyboard.error().c_str());
      return 1;
    }
    {
      std::atomic<bool> stop = false;
      std::vector<double> sample;
      std::thread measure([&] { sample = round_trips(stop); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
      measure.join();
      idle.insert(idle.end(), sample.begin(), sample.end());
    }
    std::atomic<bool> stop = false;
    std::vector<double> sample;
    std::thread measure([&] { sample = round_trips(stop); });
    const auto start = Steady::now();
    std::atomic<bool> sent_ok = false, sent = false;
    std::thread send([&] {
      sent_ok = (*keyboard)->send(events).has_value();
      sent = true;
    });
    bool whole = false;
    Steady::time_point end;
    // Until the whole text shows, or a typing that failed has nothing more
    // to show.
    for (auto last = Steady::now(); Steady::now() - last < std::chrono::seconds(60);) {
      const auto l = window.line(std::chrono::milliseconds(100));
      if (l) last = Steady::now();
      if (l && *l == want) {
        whole = true;
        end = Steady::now();
        break;
      }
      if (!l && sent && !sent_ok) break;
    }
    send.join();
    stop = true;
    measure.join();
    typing.insert(typing.end(), sample.begin(), sample.end());
    if (whole && sent_ok) {
      ++typed;
      cps.push_back(static_cast<double>(chars.size()) / std::chrono::duration<double>(end - start).count());
    }
  }
  std::sort(cps.begin(), cps.end());
  const std::set<char32_t> distinct(chars.begin(), chars.end());
  std::printf("chars=%zu distinct=%zu cps_median=%.0f typed=%d/%d rt_p99_idle_us=%.0f rt_p99_typing_us=%.0f\n",
              chars.size(), distinct.size(), cps.empty() ? 0.0 : cps[cps.size() / 2], typed, runs, p99(idle),
              p99(typing));
  return 0;
}
