// The user's home folder: $HOME when set and not empty, else the home
// folder of the user's entry in the password database.
//
// Thread safety: may be called from any thread (it reads the environment;
// see system_values.h on changing it).
#pragma once

#include <filesystem>
#include <optional>

namespace vumo::platform {

// nullopt when neither source names a folder.
std::optional<std::filesystem::path> home_folder();

}  // namespace vumo::platform
