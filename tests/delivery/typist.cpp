// A typist that the delivery tests kill in the middle of its work: opens the
// XTest keyboard with a record of its spare keys and types a text into a
// window that never says it has read the keys, so that the spare keys stay
// bound while the keyboard waits for it, as in a process killed mid-text.
//
//   vumo_test_typist <record file> <text> [<times>]
//
// With <times>, types the text that many times, one batch each, as a long
// dictation (an empty record file: none kept). Reports on standard output,
// one line each:
//   typed         the text went out (the window answered after all), after each time
//   failed <why>  it did not
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text/unicode.h"
#include "platform/input/keyboard.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const int times = argc == 4 ? std::stoi(argv[3]) : 1;
  vumo::platform::X11KeyboardOptions options;
  options.spare_record = argv[1];
  // Far longer than the test takes to kill it.
  options.answer_limit = std::chrono::minutes(5);
  auto keyboard = vumo::platform::open_x11_keyboard(nullptr, nullptr, options);
  if (!keyboard) {
    std::printf("failed %s\n", keyboard.error().c_str());
    return 1;
  }
  std::vector<vumo::platform::KeyEvent> events;
  for (const char32_t c : vumo::text::decode_utf8(argv[2])) events.push_back(vumo::platform::KeyEvent::character_event(c));
  for (int i = 0; i < times; ++i) {
    const auto sent = (*keyboard)->send(events);
    std::printf(sent ? "typed\n" : "failed %s\n", sent ? "" : sent.error().c_str());
    std::fflush(stdout);
    if (!sent) break;
  }
  return 0;
}
