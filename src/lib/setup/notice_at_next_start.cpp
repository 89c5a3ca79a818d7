/*
 * Carries one notice code across a restart as a one-member JSON file. Writing filters on that
 * code, and reading accepts nothing else, so both sides depend on the same constant. The read side
 * takes only a yes or no from the file and rebuilds the notice from fixed values.
 */
#include "lib/setup/notice_at_next_start.h"

#include <cerrno>
#include <string>

#include "base/file/file.h"
#include "base/json/value.h"
#include "base/log/log.h"

namespace vumo::app {

namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib";
constexpr std::string_view kKey = "notice";

// The one notice that outlives the end, as the next start raises it: the
// paste step's (a text not wholly delivered), without its detail.
constexpr notices::NoticeCode kKeptCode = notices::NoticeCode::TypingStoppedByQuit;

notices::Notice kept_notice() {
  return {kKeptCode, notices::NoticeLevel::Warning, notices::NoticeSource::Delivery, std::nullopt};
}

// The code `text` names when it is the file's form and the kept notice's.
bool names_the_kept_notice(const std::string& text) {
  const json::Value root = json::Value::parse(text, nullptr, false);
  // The order matters: the object check comes before the key lookup, and the key must exist before
  // it is indexed. The size test rejects a file with an added "detail" member.
  if (root.is_discarded() || !root.is_object() || root.size() != 1 || !root.contains(kKey) ||
      !root[kKey].is_string())
    return false;
  // An unknown name and a known one such as "PasteFailed" both compare unequal here, so either
  // counts as damage.
  return notices::parse_notice_code(root[kKey].get<std::string>()) == kKeptCode;
}

}  // namespace

void keep_for_next_start(const std::filesystem::path& file, const notices::Notice& notice) {
  if (notice.code != kKeptCode) return;
  const json::Value root{{std::string(kKey), std::string(notices::notice_code_name(notice.code))}};
  if (auto written = file::replace_file(file, json::write(root), 0600); !written) {
    log::warn(kLogTarget, "Failed to keep the notice {} for the next start: {}", notices::notice_code_name(notice.code),
              written.error().text());
    return;
  }
  log::info(kLogTarget, "Kept the notice {} for the next start", notices::notice_code_name(notice.code));
}

std::optional<notices::Notice> take_notice_left_at_end(const std::filesystem::path& file) {
  auto text = file::read_whole_file(file);
  // A missing file is the normal start, so it returns before any logging or removal.
  if (!text && text.error().code == ENOENT) return std::nullopt;
  const bool whole = text && names_the_kept_notice(*text);
  if (!text) {
    log::warn(kLogTarget, "The notice left by the last run could not be read; ignoring it: {}", text.error().text());
  } else if (!whole) {
    log::warn(kLogTarget, "The notice left by the last run in {} is damaged; ignoring it", file.string());
  }
  // Removal comes before the verdict is returned, so unreadable and damaged files go too and are
  // not reported again at the next start.
  if (auto removed = file::remove_file(file); !removed) {
    log::warn(kLogTarget, "Failed to remove the notice left by the last run: {}", removed.error().text());
    return std::nullopt;
  }
  if (!whole) return std::nullopt;
  return kept_notice();
}

}  // namespace vumo::app
