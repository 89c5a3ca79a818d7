// The compiled rows of the tray's translation table (generated from
// tray_translations.txt). Internal to tray_strings.cpp and its test.
#pragma once

#include <cstddef>
#include <string_view>

namespace vumo::tray_i18n_rows {

inline constexpr std::size_t kFieldCount = 49;
inline constexpr std::size_t kRowCount = 26;

struct TrayRow {
  std::string_view key;
  std::string_view texts[kFieldCount];  // in TrayStrings field order
};

extern const TrayRow kRows[kRowCount];

}  // namespace vumo::tray_i18n_rows
