// What a second launch of the program does to the running instance: the
// single-instance service hands the new process's arguments here (on the
// main thread), and they become a dictation toggle, a cancel, or bringing
// the main window forward.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vumo::signal_handle {

// The coordinator input a command-line toggle sends: a press in toggle mode
// with no hold threshold, marked as coming from the command line.
struct ToggleInput {
  std::string binding_id;             // "transcribe" or "transcribe_with_post_process"
  std::string shortcut_text = "CLI";
  bool pressed = true;
  bool toggle_mode = true;            // whatever the activation setting says
  std::chrono::milliseconds hold_threshold{0};
  bool from_command_line = true;
};

struct SecondInstanceHooks {
  std::function<void()> show_main_window;
  std::function<void()> cancel_current_operation;
  // Hands the input to the transcription coordinator; false when there is
  // no coordinator (a headless instance, or before setup created it).
  std::function<bool(const ToggleInput&)> send_toggle;
};

inline constexpr std::string_view kToggleTranscription = "--toggle-transcription";
inline constexpr std::string_view kTogglePostProcess = "--toggle-post-process";
inline constexpr std::string_view kCancel = "--cancel";

// `args` is the second launch's whole argument vector; `cwd` is not used.
void handle_second_instance(const std::vector<std::string>& args, const std::string& cwd,
                            const SecondInstanceHooks& hooks);

}  // namespace vumo::signal_handle
