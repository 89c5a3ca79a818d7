#include "app_env/portable_mode.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "base/file/file.h"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

// Length in bytes of the Unicode white-space character that starts `text`,
// or 0 when it starts with something else.
size_t leading_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (auto space : kMultiByte)
    if (text.starts_with(space)) return space.size();
  return 0;
}

// Whether the marker's text, trimmed of white space, begins with the magic
// text. Trailing white space cannot change a prefix test, so only the front
// is trimmed.
bool is_valid_marker(const fs::path& marker) {
  auto read = file::read_whole_file(marker);
  if (!read) return false;
  const std::string& text = *read;
  if (!platform::is_valid_utf8(text)) return false;
  std::string_view rest = text;
  while (size_t n = leading_space_length(rest)) rest.remove_prefix(n);
  return rest.starts_with(kPortableMagic);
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
