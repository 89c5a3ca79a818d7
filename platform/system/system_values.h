// System values: what the desktop and the process environment say about the
// user's preferences.
//
// The application asks this layer, never the operating system, for the colour
// scheme, the text scale, the user's languages, environment variables, the
// path of the running executable and the per-user data folder. `LinuxSystemValues`
// answers from the Linux desktop (GSettings) and the environment;
// `FakeSystemValues` (fake_system_values.h) answers fixed values for tests.
//
// Threading: every call may be made from any thread. `set_env` changes the
// process environment and must only be used while no other thread of the
// process reads it (start-up, before other threads exist).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::platform {

enum class ColorScheme { Light, Dark };

// Where the desktop keeps a per-application consent to use the microphone.
// Linux desktops keep none of these; the real layer answers "missing".
enum class ConsentScope { Machine, User, DesktopApps };

class SystemValues {
 public:
  virtual ~SystemValues() = default;

  // The desktop's light or dark preference; nullopt when the desktop states none.
  virtual std::optional<ColorScheme> color_scheme() = 0;

  // The desktop's text scale factor (1.0 = 100 %); nullopt when not known.
  virtual std::optional<double> text_scale_factor() = 0;

  // The user's preferred languages, most preferred first, as language tags
  // ("de-DE", "zh-Hans-CN"): on Linux the gettext language list (LANGUAGE)
  // followed by the language of the messages locale. An error text when the
  // preference cannot be read.
  virtual std::expected<std::vector<std::string>, std::string> preferred_languages() = 0;

  // The language(s) the desktop shows its interface in, as language tags: on
  // Linux the messages locale (LC_ALL, else LC_MESSAGES, else LANG). May be empty.
  virtual std::vector<std::string> display_languages() = 0;

  // A stored microphone consent text ("Allow", "Deny", ...), nullopt when missing.
  virtual std::optional<std::string> microphone_consent(ConsentScope scope) = 0;

  // An environment variable's raw bytes; nullopt when unset (a set but empty
  // variable gives an empty text).
  virtual std::optional<std::string> env(std::string_view name) = 0;

  // Sets an environment variable for the rest of the process. See the
  // threading note above.
  virtual void set_env(std::string_view name, std::string_view value) = 0;

  // The absolute path of the running executable; nullopt when it cannot be found.
  virtual std::optional<std::filesystem::path> executable_path() = 0;

  // The base folder of per-user application data ($XDG_DATA_HOME, else
  // ~/.local/share); an error text when no home folder is known.
  virtual std::expected<std::filesystem::path, std::string> user_data_home() = 0;
};

// The process's real system values.
SystemValues& system_values();

// Turns a POSIX locale name ("de_DE.UTF-8", "sr_RS@latin") into a language
// tag ("de-DE", "sr-RS"); nullopt for "C", "POSIX" and empty names.
std::optional<std::string> locale_to_language_tag(std::string_view locale);

}  // namespace vumo::platform
