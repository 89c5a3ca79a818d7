// The notice the application's end leaves for the next start.
//
// A notice told while the application ends goes with the process before
// anything draws it, and notices are not kept across a restart. The one the
// user must still see, that the end stopped a typing part way and nothing
// kept the rest (`NoticeCode::TypingStoppedByQuit`), is written instead to
// a small file in the application's data folder:
//
//   {"notice":"TypingStoppedByQuit"}
//
// and the next start raises it once (`StartupNotices::left_at_last_end`)
// and removes the file. Only the code is written: the notice's words are
// fixed, and its detail quotes the dictated text, which History keeps and
// no other file may hold in the clear. The file is replaced atomically
// (0600), so the next start finds the notice whole or not at all; a file
// it cannot read, or that is not of this form, is logged, removed and
// ignored.
//
// A process that is killed or crashes writes nothing: only an orderly end
// (Quit, a termination signal) gets this far.
//
// Every function blocks for its file calls and may be called from any
// thread; nothing here keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "notices/notices.h"

namespace vumo::app {

// The file's name in the application's data folder.
inline constexpr std::string_view kNoticeAtNextStartFile = "notice_at_next_start.json";

// Writes `notice` to `file` when it is one the user must see after the end;
// every other notice is left alone. Returns once the file is on disk; a
// failure is logged (the notice is then lost with the process, as before).
void keep_for_next_start(const std::filesystem::path& file, const notices::Notice& notice);

// The notice the last run left in `file`, which is removed; none when there
// is no file, or it cannot be read, is damaged, or cannot be removed (it
// would come back at every start).
std::optional<notices::Notice> take_notice_left_at_end(const std::filesystem::path& file);

}  // namespace vumo::app
