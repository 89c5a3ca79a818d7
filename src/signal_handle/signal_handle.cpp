#include "signal_handle/signal_handle.h"

#include <algorithm>

#include "base/log/log.h"

namespace vumo::signal_handle {

namespace {

constexpr std::string_view kLog = "vumo_app_lib::signal_handle";

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

void handle_second_instance(const std::vector<std::string>& args, const std::string& /*cwd*/,
                            const SecondInstanceHooks& hooks) {
  if (args.empty()) {
    hooks.show_main_window();
    return;
  }
  // Each flag is looked for in the whole list before the next: the order of
  // these checks, not of the arguments, decides.
  std::string binding;
  if (has(args, kToggleTranscription)) {
    binding = "transcribe";
  } else if (has(args, kTogglePostProcess)) {
    binding = "transcribe_with_post_process";
  } else if (has(args, kCancel)) {
    hooks.cancel_current_operation();
    return;
  } else {
    hooks.show_main_window();
    return;
  }
  ToggleInput input;
  input.binding_id = binding;
  if (!hooks.send_toggle(input)) log::warn(kLog, "TranscriptionCoordinator not initialized");
}

}  // namespace vumo::signal_handle
