/*
 * Decides whether a text joins the one left before it or replaces it, then writes the result in
 * one go. The public methods differ in where they learn what the clipboard held: a fresh read or
 * the items the caller saved. All pass that to `put`, which compares it with `left_`. The mutex
 * stays locked from look to write, so two leaving threads cannot overwrite each other's text.
 */
#include "paste_tx/left_on_clipboard.h"

#include <algorithm>

namespace vumo::paste_tx {

std::expected<void, std::string> LeftOnClipboard::leave(platform::Clipboard& clipboard, const std::string& text,
                                                        bool joins) {
  std::lock_guard lock(mutex_);
  return put(clipboard, text, joins ? held_text(clipboard) : std::nullopt);
}

std::expected<void, std::string> LeftOnClipboard::leave_late(platform::Clipboard& clipboard, const std::string& text,
                                                             bool joins, std::uint64_t left_by_then) {
  std::lock_guard lock(mutex_);
  // A moved count forces the look even without `joins`: with `left_by_then` 3 and `count_` 4, a
  // text was left since.
  return put(clipboard, text, joins || count_ != left_by_then ? held_text(clipboard) : std::nullopt);
}

std::uint64_t LeftOnClipboard::left() {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<std::string> LeftOnClipboard::held_text(platform::Clipboard& clipboard) const {
  if (!left_) return std::nullopt;
  auto now = clipboard.read_text();
  // A failed read counts as no text, so the new text replaces.
  if (!now || !*now) return std::nullopt;
  return std::move(**now);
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
  // `left_` is tested first because two empty optionals compare equal, and `*left_` would then be
  // undefined.
  if (left_ && held == left_) left = *left_ + "\n" + text;
  // A failed write returns before `left_` and `count_` change.
  if (auto written = clipboard.write_text(left); !written) return std::unexpected(written.error());
  left_ = std::move(left);
  ++count_;
  return {};
}

}  // namespace vumo::paste_tx
