// What the deliveries last left on the clipboard for the user (a text kept
// back, the rest of a typing that stopped, a text the reliable paste leaves
// unread or keeps back), as long as the clipboard holds it.
//
//   LeftOnClipboard left;
//   left.leave(clipboard, " rest", false);  // alone
//   left.leave(clipboard, "two", true);     // " rest\ntwo"
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard/clipboard.h"

namespace vumo::paste_tx {

// Texts left one behind the other (a text that waited its turn behind the
// delivery that left the one before) are put on the clipboard together,
// each on a line of its own after the one before, so that every text the
// user is told is on the clipboard is there, in order; a text left on its
// own replaces what was there. The paste step and the reliable paste's
// settling both leave through it, each from its own thread.
class LeftOnClipboard {
 public:
  // Puts `text` on `clipboard` as plain text: after what was left before
  // when `joins` and the clipboard still holds exactly that, else alone.
  std::expected<void, std::string> leave(platform::Clipboard& clipboard, const std::string& text, bool joins);
  // The same for a text told of only after its delivery ended, when
  // `left()` was `left_by_then`: it also joins a text left since, which a
  // later delivery told the user of, rather than take its place.
  std::expected<void, std::string> leave_late(platform::Clipboard& clipboard, const std::string& text, bool joins,
                                              std::uint64_t left_by_then);
  // The same for a text whose own offer holds the clipboard: what the
  // clipboard held is what the offer saved of it, `held`.
  std::expected<void, std::string> leave_over(platform::Clipboard& clipboard, const std::string& text, bool joins,
                                              const std::vector<platform::ClipboardItem>& held);
  // How many texts have been left so far.
  std::uint64_t left();

 private:
  std::expected<void, std::string> put(platform::Clipboard& clipboard, const std::string& text,
                                       const std::optional<std::string>& held);
  // The clipboard's text, while something has been left on it.
  std::optional<std::string> held_text(platform::Clipboard& clipboard) const;

  std::mutex mutex_;
  std::optional<std::string> left_;
  std::uint64_t count_ = 0;
};

}  // namespace vumo::paste_tx
