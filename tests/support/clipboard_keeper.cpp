#include "tests/support/clipboard_keeper.h"

#include <algorithm>

#include "tests/support/poll.h"

namespace vumo::testing {

ClipboardKeeper::ClipboardKeeper(Version version) : version_(std::move(version)) {
  auto clipboard = platform::open_x11_clipboard({});
  if (!clipboard) return;
  clipboard_ = std::move(*clipboard);
  adopt();
  thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (lost_.wait(lock, stop, [this] { return unanswered_ > 0; })) {
      lock.unlock();
      adopt();
      lock.lock();
      --unanswered_;
    }
  });
}

int ClipboardKeeper::losses() {
  if (clipboard_) (void)clipboard_->changes();
  std::lock_guard lock(mutex_);
  return losses_;
}

bool ClipboardKeeper::settled() {
  return poll_until([this] {
    std::lock_guard lock(mutex_);
    return unanswered_ == 0;
  });
}

std::vector<std::optional<std::string>> ClipboardKeeper::adopted() {
  std::lock_guard lock(mutex_);
  return adopted_;
}

void ClipboardKeeper::adopt() {
  auto items = clipboard_->read_all();
  if (!items) return;
  std::optional<std::string> text;
  for (const auto& item : *items)
    if (item.target == platform::utf8_text_targets().front()) text = item.bytes;
  {
    std::lock_guard lock(mutex_);
    adopted_.push_back(text);
  }
  if (version_ && text) {
    const std::string served = version_(*text);
    const auto& targets = platform::utf8_text_targets();
    for (auto& item : *items)
      if (std::find(targets.begin(), targets.end(), item.target) != targets.end()) item.bytes = served;
  }
  platform::ClipboardContent content;
  content.items = std::move(*items);
  content.lost = [this] {
    {
      std::lock_guard lock(mutex_);
      ++losses_;
      ++unanswered_;
    }
    lost_.notify_all();
  };
  (void)clipboard_->own(std::move(content));
}

}  // namespace vumo::testing
