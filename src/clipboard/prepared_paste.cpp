#include "clipboard/prepared_paste.h"

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/text/debug_format.h"
#include "clipboard/log_target.h"

namespace vumo::clipboard {

std::optional<std::vector<platform::ClipboardItem>> PreparedPaste::saved() {
  std::optional<std::expected<std::vector<platform::ClipboardItem>, std::string>> saved;
  std::optional<std::uint64_t> changes_before;
  {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return saved_.has_value(); });
    saved = std::move(saved_);
    changes_before = changes_before_;
  }
  if (!changes_before || clipboard_.changes() != changes_before) {
    log::info(kClipboard, "The clipboard changed since the release; saving it again for the paste");
    return std::nullopt;
  }
  if (!*saved) return std::nullopt;
  return std::move(**saved);
}

void PreparedPaste::save() {
  const auto started = clock_.now();
  const auto changes = clipboard_.changes();
  auto saved = clipboard_.read_all();
  // A clipboard that cannot be saved whole is left to the paste, which
  // saves it again then.
  if (saved) {
    log::debug(kClipboard, "Clipboard saved for the paste at the release in {}",
               text::debug_duration(clock_.now() - started));
  } else {
    log::debug(kClipboard, "Could not save the clipboard at the release: {}", saved.error());
  }
  {
    std::lock_guard lock(mutex_);
    changes_before_ = changes;
    saved_ = std::move(saved);
  }
  finished_.notify_all();
}

void PastePreparer::prepare() {
  give_back();
  if (!s_.clipboard) return;
  const settings::AppSettings settings = s_.get_settings();
  if (!pastes_through_clipboard(settings.paste_method) || (settings.reliable_paste && s_.reliable_paste)) return;
  // Another delivery's text, or an earlier text still offered to a target
  // that has not read it yet, holds the clipboard now: the paste saves the
  // user's own once it is back.
  if (!s_.paste_lock->try_lock()) {
    log::debug(kClipboard, "Not preparing the paste at the release: another delivery is running");
    return;
  }
  s_.paste_lock->unlock();
  if (s_.reliable_paste && s_.reliable_paste->settling()) return;

  auto prepared = std::make_shared<PreparedPaste>(*s_.clipboard, *s_.clock);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([prepared, done] {
    set_current_thread_name("paste-prepare");
    prepared->save();
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  // Saves that ended are joined at once; one still running goes on alone.
  savers_.remove_if([](const Saver& saver) { return saver.done->load(); });
  savers_.push_back({std::move(done), std::move(thread)});
  prepared_ = std::move(prepared);
}

std::shared_ptr<PreparedPaste> PastePreparer::take() {
  std::lock_guard lock(mutex_);
  return std::move(prepared_);
}

void PastePreparer::give_back() {
  std::lock_guard lock(mutex_);
  prepared_.reset();
}

}  // namespace vumo::clipboard
