// Portable mode: data beside the executable instead of in the user's profile.
//
// A marker file "portable" in the executable's folder whose text begins with
// "Vumo Portable Mode" (after white space is trimmed) switches the mode on; the
// data folder is then "Data" beside the executable, and HF_HOME points at its
// "huggingface" folder. The decision is made once per process, at the start
// of the run, before logging exists, so its messages go to standard error.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>

#include "base/sync/once_cell.h"
#include "platform/system/system_values.h"

namespace vumo::app {

// The magic text of a valid marker, also what the program writes itself.
inline constexpr std::string_view kPortableMagic = "Vumo Portable Mode";

// Decides portable mode from the executable's folder. Returns the data folder
// when portable, else nothing. May create the data folder (mode 0700), may
// rewrite an older marker, sets HF_HOME and writes "[portable] " lines to `err`.
std::optional<std::filesystem::path> init_portable_mode(platform::SystemValues& system,
                                                        std::ostream& err);

// The process-wide decision. Start-up forces it with
// `force_portable_data_dir()`; every other reader calls `portable_data_dir()`,
// which treats an undecided cell as "not portable" and never waits.
extern OnceCell<std::optional<std::filesystem::path>> PORTABLE_DATA_DIR;

const std::optional<std::filesystem::path>& force_portable_data_dir();
std::optional<std::filesystem::path> portable_data_dir();

}  // namespace vumo::app
