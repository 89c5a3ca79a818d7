/*
 * Answers the settings' questions from the running machine. The catalog's language tags are
 * normalised into one set on the first lookup, and later lookups search that set.
 */
#include "settings/settings_environment.h"

#include <unordered_set>

#include "base/sync/once_cell.h"
#include "platform/system/system_values.h"
#include "settings/catalog_languages.h"
#include "system_languages/system_languages.h"

namespace vumo::settings {
namespace {

class ProcessSettingsEnvironment final : public SettingsEnvironment {
 public:
  const std::vector<std::string>& system_languages() override { return languages::SYSTEM_LANGUAGES.get().tags; }

  std::vector<std::string> preferred_ui_languages() override {
    auto& system = platform::system_values();
    auto preferred = system.preferred_languages();
    // An empty list counts as no answer, so the display languages are used in both cases.
    if (preferred && !preferred->empty()) return std::move(*preferred);
    return system.display_languages();
  }

  // The qualification is needed: the bare name would find this member and recurse without end.
  bool is_catalog_language(std::string_view code) override { return settings::is_catalog_language(code); }
};

// Lets the set be searched with a string_view without building a std::string.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using CodeSet = std::unordered_set<std::string, TransparentHash, std::equal_to<>>;

OnceCell<CodeSet> g_catalog_languages;

}  // namespace

SettingsEnvironment& process_settings_environment() {
  // Never deleted, so it stays valid during static destruction at exit.
  static ProcessSettingsEnvironment* env = new ProcessSettingsEnvironment();
  return *env;
}

bool is_catalog_language(std::string_view code) {
  const CodeSet& set = g_catalog_languages.get_or_init([] {
    CodeSet codes;
    for (const auto& tag : catalog_language_codes()) codes.insert(languages::normalize_language_code(tag));
    return codes;
  });
  return set.find(code) != set.end();
}

}  // namespace vumo::settings
