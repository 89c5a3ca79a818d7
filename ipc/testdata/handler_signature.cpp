// Compiled by the tests only: handlers defined against the generated
// declarations. Without VUMO_MATCHING_SIGNATURES one of them takes an
// argument of the wrong type, which must not compile.
#include "ipc/command_handlers.h"

namespace vumo::ipc {

bool handlers::is_portable(CommandContext&) { return false; }

std::expected<void, std::string> handlers::change_audio_feedback_setting(CommandContext&, bool) { return {}; }

void handlers::dismiss_notice(CommandContext&, notices::NoticeSource, notices::NoticeCode) {}

#ifdef VUMO_MATCHING_SIGNATURES
std::expected<history::PaginatedHistory, std::string> handlers::get_history_entries(
    CommandContext&, std::optional<std::int64_t>, std::optional<std::size_t>) {
  return history::PaginatedHistory{};
}
#else
std::expected<history::PaginatedHistory, std::string> handlers::get_history_entries(
    CommandContext&, std::optional<std::int64_t>, std::size_t) {
  return history::PaginatedHistory{};
}
#endif

}  // namespace vumo::ipc
