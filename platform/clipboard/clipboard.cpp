/*
 * Keeps the UTF-8 text target names in one list, shared by the membership test and `write_text`.
 */
#include "platform/clipboard/clipboard.h"

#include <algorithm>

namespace vumo::platform {

const std::vector<std::string>& utf8_text_targets() {
  // Built once, on the first call, even when threads race.
  static const std::vector<std::string> targets = {"UTF8_STRING", "text/plain;charset=utf-8"};
  return targets;
}

bool is_utf8_text_target(const std::string& target) {
  const auto& targets = utf8_text_targets();
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

std::expected<Clipboard::OwnerId, std::string> Clipboard::write_text(const std::string& text) {
  ClipboardContent content;
  // Each target carries its own copy of the bytes, so no `render` is needed.
  for (const auto& t : utf8_text_targets()) content.items.push_back({t, t, 8, text});
  return own(std::move(content));
}

}  // namespace vumo::platform
