/*
 * Builds a JSON object from the ordered system locale tags and wraps it in a script assignment to
 * a window property. The language list passes through the caller's catalog check, while the
 * Chinese script is looked up in the raw tags, so a tag can settle the script without its language
 * being listed.
 */
#include "lib/setup/system_languages_script.h"

#include <algorithm>
#include <optional>

#include "base/json/value.h"
#include "system_languages/locale_script.h"
#include "system_languages/system_languages.h"

namespace vumo::app {
namespace {

std::optional<std::string_view> script_wire_name(ChineseScript script) {
  switch (script) {
    case ChineseScript::Simplified: return "simplified";
    case ChineseScript::TraditionalTw: return "traditional_tw";
    case ChineseScript::TraditionalHk: return "traditional_hk";
    case ChineseScript::AsTranscribed: break;
  }
  return std::nullopt;
}

}  // namespace

std::string system_languages_json(const std::vector<std::string>& tags,
                                  const std::function<bool(std::string_view)>& is_catalog_language) {
  std::vector<std::string> codes;
  for (const std::string& tag : tags) {
    // The cap counts accepted codes, not tags, and leaves room for "en" below, so the list can
    // hold four entries.
    if (codes.size() == 3) break;
    std::string code = languages::normalize_language_code(tag);
    if (!is_catalog_language(code) || std::ranges::find(codes, code) != codes.end()) continue;
    codes.push_back(std::move(code));
  }
  // Also keeps the list from being empty when no tag is accepted.
  if (std::ranges::find(codes, "en") == codes.end()) codes.push_back("en");

  std::string out = "{\"languages\":[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ',';
    out += json::quote(codes[i]);
  }
  out += "],\"chinese_script\":";
  std::optional<std::string_view> script;
  for (const std::string& tag : tags) {
    // The first tag that implies a script ends the search, even if it is AsTranscribed, which has
    // no wire name and so gives null.
    if (auto implied = chinese_script_for_locale(tag)) {
      script = script_wire_name(*implied);
      break;
    }
  }
  out += script ? json::quote(*script) : std::string("null");
  out += '}';
  return out;
}

std::string system_languages_script(const std::vector<std::string>& tags,
                                    const std::function<bool(std::string_view)>& is_catalog_language) {
  return "window.__VUMO_SYSTEM_LANGUAGES__ = " + system_languages_json(tags, is_catalog_language) + ";";
}

}  // namespace vumo::app
