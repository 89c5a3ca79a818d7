#include "platform/input/record_file.h"

#include "base/file/file.h"

namespace vumo::platform::x11 {

std::optional<std::string> read_record_file(const std::filesystem::path& path) {
  auto text = file::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool write_record_file(const std::filesystem::path& path, std::string_view content) {
  return file::replace_file(path, content, 0600).has_value();
}

}  // namespace vumo::platform::x11
