// The recording overlay's window as the shell creates it: small, hidden
// until a dictation shows it, undecorated, above every other window, never
// in the task bar or the pager and never given the focus, transparent, and
// cut to the card its page draws (without a compositing manager only the
// card itself shows). Its size is set anew for each state it shows.
#pragma once

#include <string>

#include "overlay/overlay.h"
#include "platform/shell/core/shell.h"

namespace vumo::overlay {

inline shell::WindowOptions overlay_window_options() {
  shell::WindowOptions o;
  o.label = std::string(kOverlayLabel);
  o.url = "/src/overlay/index.html";
  o.title = "Recording";
  o.width = 266;
  o.height = 50;
  o.visible = false;
  o.decorated = false;
  o.resizable = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.skip_pager = true;
  o.focus = false;
  o.transparent = true;
  o.shaped_by_page = true;
  return o;
}

}  // namespace vumo::overlay
