// Types texts into the focused window as a dictation's direct typing does
// (the typing step over the XTest keyboard, with its default options), one
// text per line of standard input, each given as hex of its UTF-8. Each
// text gets a keyboard of its own, opened before its time starts. Answers
// one line for each text:
//   typed <ns>                         all of it went out, in <ns> nanoseconds
//   failed <ns> <rest hex> <message>   it stopped; <rest> is what the window did not
//                                      get ("-": nothing)
//   no-keyboard <message>              the keyboard could not be opened
// An empty line or the end of its input ends it.
//
//   vumo-bench-typist        (driven by vumo-typing-bench)
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "base/sync/clock.h"
#include "paste_input/input.h"
#include "platform/input/keyboard.h"

namespace {

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

void answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  using namespace vumo;
  for (std::string line; std::getline(std::cin, line) && !line.empty();) {
    const std::string text = unhex(line);
    auto keyboard = platform::open_x11_keyboard();
    if (!keyboard) {
      answer("no-keyboard " + keyboard.error());
      continue;
    }
    paste_input::InputSimulator input;
    input.install(std::move(*keyboard));
    const auto start = std::chrono::steady_clock::now();
    const auto typed = paste_input::type_text_directly(input, text, SystemClock::instance(), {}, nullptr);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    if (typed) {
      answer("typed " + std::to_string(ns));
    } else {
      answer("failed " + std::to_string(ns) + " " + (typed.error().rest.empty() ? std::string("-") : hex(typed.error().rest)) + " " + typed.error().message);
    }
  }
  return 0;
}
