// Whole reads and atomic writes of the keyboard's small record files, apart
// from the X headers (whose macros clash with base/file's names).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::platform::x11 {

// The file's content; none when it cannot be read (also when missing).
std::optional<std::string> read_record_file(const std::filesystem::path& path);

// Replaces the file's content atomically (mode 0600); false on failure.
bool write_record_file(const std::filesystem::path& path, std::string_view content);

// The keys a text may press, named before its first key goes out, so that a
// later start lets go of one that a crash in the middle of it left down. One
// file per user; it names the display its keys are on.
class KeyRecord {
 public:
  KeyRecord(std::filesystem::path path, std::string display_name);

  // The keycodes recorded for this display: none when the file holds
  // nothing readable, or a record of another display.
  std::optional<std::vector<unsigned>> read() const;

  // Replaces the record (atomically); writes nothing when it holds `codes`
  // already.
  void write(std::vector<unsigned char> codes);

 private:
  std::filesystem::path path_;
  std::string display_name_;
  std::optional<std::vector<unsigned char>> written_;
};

}  // namespace vumo::platform::x11
