#include "notices/raise_notice.h"

#include <string>

namespace vumo::notices {

void raise_notice(NoticeStore& store, MainThread& main_thread, const NoticeOverlay& overlay, Notice notice) {
  if (notice.source == NoticeSource::Dictation) {
    if (!overlay.enabled->load()) {
      overlay.hide();
    } else {
      overlay.active->exchange(false);
      std::string state = overlay.live->load() ? "live_notice" : "notice";
      main_thread.post([show = overlay.show_notice, copy = notice, state = std::move(state)] { show(copy, state); });
    }
  }
  store.store_notice(std::move(notice));
}

}  // namespace vumo::notices
