// What the settings need to know about the machine and the program: the
// user's system languages, the preferred interface language and the
// languages the model catalog covers. The process uses the real machine
// (`process_settings_environment`); tests hand in fixed answers.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::settings {

class SettingsEnvironment {
 public:
  virtual ~SettingsEnvironment() = default;

  // The user's system language tags, most preferred first; computed once
  // per process, so the same list on every call.
  virtual const std::vector<std::string>& system_languages() = 0;

  // The user's preferred interface languages, asked afresh on every call.
  virtual std::vector<std::string> preferred_ui_languages() = 0;

  // Whether a speech-recognition model of the catalog covers the normalised
  // language code (exact comparison).
  virtual bool is_catalog_language(std::string_view code) = 0;
};

// The real machine: system languages from the shell's once-computed list,
// interface languages from the system values, the compiled-in catalog.
SettingsEnvironment& process_settings_environment();

// Fixed answers, for tests.
class FixedSettingsEnvironment final : public SettingsEnvironment {
 public:
  std::vector<std::string> languages;
  std::vector<std::string> ui_languages;
  std::set<std::string, std::less<>> catalog_languages;

  const std::vector<std::string>& system_languages() override { return languages; }
  std::vector<std::string> preferred_ui_languages() override { return ui_languages; }
  bool is_catalog_language(std::string_view code) override { return catalog_languages.contains(code); }
};

// Whether a speech-recognition model of the compiled-in catalog covers the
// code. The set is built once per process from the catalog's models whose
// role is "asr", each language normalised like `normalize_language_code`.
bool is_catalog_language(std::string_view code);

}  // namespace vumo::settings
