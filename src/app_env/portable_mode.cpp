#include "app_env/portable_mode.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/file/file.h"
#include "base/text/unicode.h"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

// Whether the marker's text, trimmed of white space, begins with the magic
// text. Trailing white space cannot change a prefix test, so only the front
// is trimmed.
bool is_valid_marker(const fs::path& marker) {
  auto read = file::read_whole_file(marker);
  if (!read) return false;
  const std::string& contents = *read;
  if (!text::is_valid_utf8(contents)) return false;
  return text::trim_whitespace_start(contents).starts_with(kPortableMagic);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::optional<fs::path> init_portable_mode(platform::SystemValues& system, std::ostream& err) {
  auto exe = system.executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const fs::path folder = exe->parent_path();
  const fs::path marker = folder / "portable";
  const fs::path data = folder / "Data";

  if (!is_valid_marker(marker)) {
    if (!path_exists(marker) || !path_exists(data)) return std::nullopt;
    err << "[portable] upgrading legacy empty marker to magic string\n";
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << kPortableMagic;  // a failed rewrite is ignored; the mode still switches on
  }

  if (!path_exists(data) && !file::create_private_folders(data)) return std::nullopt;

  const fs::path hub_home = data / "huggingface";
  system.set_env("HF_HOME", hub_home.string());
  err << "[portable] data dir: " << data.string() << "\n";
  err << "[portable] Hugging Face home: " << hub_home.string() << "\n";
  err.flush();
  return data;
}

OnceCell<std::optional<fs::path>> PORTABLE_DATA_DIR;

const std::optional<fs::path>& force_portable_data_dir() {
  return PORTABLE_DATA_DIR.get_or_init([] { return init_portable_mode(platform::system_values(), std::cerr); });
}

std::optional<fs::path> portable_data_dir() {
  const auto* cell = PORTABLE_DATA_DIR.get();
  return cell ? *cell : std::nullopt;
}

}  // namespace vumo::app
