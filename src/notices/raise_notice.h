// The one entry for raising a notice: a dictation notice is also shown on the
// recording overlay (when the overlay is in use), and every notice goes to
// the notice store, which announces it and refreshes the tray.
//
// Any thread. Logs nothing itself.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "base/sync/main_thread.h"
#include "notices/notices.h"

namespace vumo::notices {

// The overlay as a notice sees it: its process-wide flags and its two
// operations.
struct NoticeOverlay {
  const std::atomic<bool>* enabled = nullptr;  // the overlay style is not none
  std::atomic<bool>* active = nullptr;         // it shows a recording or processing card
  const std::atomic<bool>* live = nullptr;     // it shows the large card
  // Main thread: shows the notice in the state "notice" or "live_notice".
  std::function<void(const Notice& notice, std::string_view state)> show_notice{};
  std::function<void()> hide{};
};

void raise_notice(NoticeStore& store, MainThread& main_thread, const NoticeOverlay& overlay, Notice notice);

}  // namespace vumo::notices
