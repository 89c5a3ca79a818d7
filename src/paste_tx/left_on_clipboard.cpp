#include "paste_tx/left_on_clipboard.h"

#include <algorithm>

namespace vumo::paste_tx {

std::expected<void, std::string> LeftOnClipboard::leave(platform::Clipboard& clipboard, const std::string& text,
                                                        bool joins) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> held;
  if (joins && left_) {
    if (auto now = clipboard.read_text(); now && *now) held = std::move(**now);
  }
  return put(clipboard, text, held);
}

std::expected<void, std::string> LeftOnClipboard::leave_over(platform::Clipboard& clipboard, const std::string& text,
                                                             bool joins,
                                                             const std::vector<platform::ClipboardItem>& held) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> held_text;
  if (joins) {
    const auto item = std::find_if(held.begin(), held.end(),
                                   [](const platform::ClipboardItem& i) { return platform::is_utf8_text_target(i.target); });
    if (item != held.end()) held_text = item->bytes;
  }
  return put(clipboard, text, held_text);
}

// After what was left before when the clipboard held exactly that (`held`:
// none when the text does not join).
std::expected<void, std::string> LeftOnClipboard::put(platform::Clipboard& clipboard, const std::string& text,
                                                      const std::optional<std::string>& held) {
  std::string left = text;
  if (left_ && held == left_) left = *left_ + "\n" + text;
  if (auto written = clipboard.write_text(left); !written) return std::unexpected(written.error());
  left_ = std::move(left);
  return {};
}

}  // namespace vumo::paste_tx
