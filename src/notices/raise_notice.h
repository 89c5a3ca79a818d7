// Raising a notice: a dictation notice, or one of a text not delivered, is
// shown on the recording overlay (or hides the overlay when it is not in
// use) before `store` keeps it; every other notice only goes to `store`.
//
// Any thread. Logs nothing itself.
#pragma once

#include <functional>

#include "notices/notices.h"

namespace vumo::notices {

// The overlay as a notice sees it. Every member may be called from any thread.
struct NoticeOverlay {
  std::function<bool()> enabled;             // the overlay style is not none
  std::function<void(const Notice&)> show;   // shows the notice card
  std::function<void()> hide;
};

void raise_notice(const NoticeOverlay& overlay, Notice notice, const std::function<void(Notice)>& store);

}  // namespace vumo::notices
