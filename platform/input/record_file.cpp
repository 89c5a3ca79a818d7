/*
 * Keeps small text records on disk, each behind a two-line head giving its kind and its display,
 * and hands the body back only when that head matches exactly. KeyRecord stores keycodes as such a
 * body, one decimal number a line. It also remembers the last list it wrote successfully, which
 * lets it skip a repeated write.
 */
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

std::string display_record_head(std::string_view header, std::string_view display_name) {
  return std::string(header) + "\ndisplay " + std::string(display_name) + "\n";
}

constexpr std::string_view kKeyRecordHeader = "vumo typed keys";

}  // namespace

std::optional<std::string> read_display_record(const std::filesystem::path& path, std::string_view header,
                                               std::string_view display_name) {
  auto text = read_record_file(path);
  const std::string head = display_record_head(header, display_name);
  // The head ends in a newline, so a record of display ":10" does not pass for one of ":1".
  if (!text || !text->starts_with(head)) return std::nullopt;
  return text->substr(head.size());
}

bool write_display_record(const std::filesystem::path& path, std::string_view header, std::string_view display_name,
                          std::string_view body) {
  return write_record_file(path, display_record_head(header, display_name) + std::string(body));
}

KeyRecord::KeyRecord(std::filesystem::path path, std::string display_name)
    : path_(std::move(path)), display_name_(std::move(display_name)) {}

// The file: a header line, "display <name>", then the keycodes, one a line.
std::optional<std::vector<unsigned>> KeyRecord::read() const {
  const auto body = read_display_record(path_, kKeyRecordHeader, display_name_);
  if (!body) return std::nullopt;
  std::istringstream in(*body);
  std::vector<unsigned> codes;
  unsigned code = 0;
  // Stops at the first text that is not a number and keeps the codes before it. Numbers outside 8
  // to 255, the range of X keycodes, are dropped: "38 300 40" gives 38 and 40. An empty body gives
  // an empty list, not none.
  while (in >> code)
    if (code >= 8 && code <= 255) codes.push_back(code);
  return codes;
}

void KeyRecord::write(std::vector<unsigned char> codes) {
  // Before the first successful write `written_` holds no list and equals none, so even an empty
  // list reaches the disk.
  if (written_ == codes) return;
  std::string body;
  for (const unsigned char code : codes) body += std::to_string(code) + "\n";
  // A record that cannot be written costs a later start a key a crash
  // leaves down, no more: typing goes on.
  if (write_display_record(path_, kKeyRecordHeader, display_name_, body)) written_ = std::move(codes);
}

}  // namespace vumo::platform::x11
