#include "platform/input/record_file.h"

#include <sstream>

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

namespace {
constexpr std::string_view kKeyRecordHeader = "vumo typed keys";
}  // namespace

KeyRecord::KeyRecord(std::filesystem::path path, std::string display_name)
    : path_(std::move(path)), display_name_(std::move(display_name)) {}

// The file: a header line, "display <name>", then the keycodes, one a line.
std::optional<std::vector<unsigned>> KeyRecord::read() const {
  const auto text = read_record_file(path_);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  if (!std::getline(in, line) || line != kKeyRecordHeader) return std::nullopt;
  if (!std::getline(in, line) || line != "display " + display_name_) return std::nullopt;
  std::vector<unsigned> codes;
  unsigned code = 0;
  while (in >> code)
    if (code >= 8 && code <= 255) codes.push_back(code);
  return codes;
}

void KeyRecord::write(std::vector<unsigned char> codes) {
  if (written_ == codes) return;
  std::string text = std::string(kKeyRecordHeader) + "\ndisplay " + display_name_ + "\n";
  for (const unsigned char code : codes) text += std::to_string(code) + "\n";
  // A record that cannot be written costs a later start a key a crash
  // leaves down, no more: typing goes on.
  if (write_record_file(path_, text)) written_ = std::move(codes);
}

}  // namespace vumo::platform::x11
