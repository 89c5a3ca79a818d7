/*
 * Checks that the arguments of a second launch lead to one action, using hooks that write down
 * what was called instead of doing it. The table test covers the choice of action, and the last
 * test covers a toggle that no coordinator accepts.
 */
#include "signal_handle/signal_handle.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace vumo::signal_handle {
namespace {

// Its hooks capture `this`, so the recorder must outlive the `SecondInstanceHooks` it hands out.
struct Recorder {
  std::vector<std::string> actions;
  // What `send_toggle` answers; false plays an instance without a coordinator.
  bool coordinator = true;
  SecondInstanceHooks hooks() {
    return {.show_main_window = [this] { actions.push_back("show"); },
            .cancel_current_operation = [this] { actions.push_back("cancel"); },
            .send_toggle = [this](const ToggleInput& in) {
              // These fields are the same for both toggles; only `binding_id` differs, and it goes
              // into the recorded action.
              EXPECT_EQ(in.shortcut_text, "CLI");
              EXPECT_TRUE(in.pressed);
              EXPECT_TRUE(in.toggle_mode);
              EXPECT_EQ(in.hold_threshold.count(), 0);
              EXPECT_TRUE(in.from_command_line);
              actions.push_back("toggle " + in.binding_id);
              return coordinator;
            }};
  }
};

TEST(SecondInstance, ArgumentsBecomeOneAction) {
  struct Case {
    std::vector<std::string> args;
    std::string action;
  };
  const std::vector<Case> cases = {
      {{}, "show"},
      {{"/usr/bin/vumo"}, "show"},
      {{"vumo", "--toggle-transcription"}, "toggle transcribe"},
      {{"vumo", "--toggle-post-process"}, "toggle transcribe_with_post_process"},
      {{"vumo", "--cancel"}, "cancel"},
      // Precedence follows the checks, not the argument order.
      {{"vumo", "--cancel", "--toggle-transcription"}, "toggle transcribe"},
      {{"vumo", "--toggle-post-process", "--toggle-transcription"}, "toggle transcribe"},
      // Only exact matches count.
      {{"vumo", "--toggle-transcription=1"}, "show"},
      {{"vumo", "--Toggle-Transcription"}, "show"},
      {{"vumo", "--start-hidden", "--debug"}, "show"},
  };
  for (const Case& c : cases) {
    Recorder r;
    handle_second_instance(c.args, "/", r.hooks());
    // Comparing the whole list also fails a case that runs a second action after the right one.
    EXPECT_EQ(r.actions, std::vector<std::string>{c.action}) << ::testing::PrintToString(c.args);
  }
}

TEST(SecondInstance, ToggleWithoutCoordinatorOnlyWarns) {
  testing::LogCapture log;
  Recorder r;
  r.coordinator = false;
  handle_second_instance({"vumo", "--toggle-post-process"}, "/", r.hooks());
  // The toggle is still offered once, and no other action takes its place when it is refused.
  EXPECT_EQ(r.actions, std::vector<std::string>{"toggle transcribe_with_post_process"});
  EXPECT_EQ(log.count("TranscriptionCoordinator not initialized"), 1);
}

}  // namespace
}  // namespace vumo::signal_handle
