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

// The keyboard's records begin with a header line naming what they hold and
// a line "display <name>" naming the display their keys are on.
// The lines after those two; none when the file cannot be read, or begins
// otherwise (another kind of record, or another display's).
std::optional<std::string> read_display_record(const std::filesystem::path& path, std::string_view header,
                                               std::string_view display_name);
// Replaces the file with the two lines and `body`; false on failure.
bool write_display_record(const std::filesystem::path& path, std::string_view header, std::string_view display_name,
                          std::string_view body);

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
  // Empties the record where this process wrote it: a record it never
  // wrote (another display's) stays.
  void clear() {
    if (written_) write({});
  }

 private:
  std::filesystem::path path_;
  std::string display_name_;
  std::optional<std::vector<unsigned char>> written_;
};

}  // namespace vumo::platform::x11
