/*
 * Decides by a notice's source whether the overlay is told, and in each case hands the notice to
 * `store` last.
 */
#include "notices/raise_notice.h"

#include <utility>

namespace vumo::notices {

void raise_notice(const NoticeOverlay& overlay, Notice notice, const std::function<void(Notice)>& store) {
  if (notice.source == NoticeSource::Dictation || notice.source == NoticeSource::Delivery) {
    if (overlay.enabled()) {
      overlay.show(notice);
    } else {
      overlay.hide();
    }
  }
  // Moved only here, because `show` above still reads it.
  store(std::move(notice));
}

}  // namespace vumo::notices
