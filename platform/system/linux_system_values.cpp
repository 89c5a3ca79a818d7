// System values of a Linux desktop.
//
// Colour scheme and text scale come from the GNOME interface settings
// (org.gnome.desktop.interface), which GTK itself and most desktops follow;
// languages, the executable path and the data folder from the process
// environment and /proc, the way gettext and the XDG base directory rules
// read them.
#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/system/home_folder.h"
#include "platform/system/system_values.h"

namespace vumo::platform {
namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// Runs `fn` with the desktop interface settings, or returns nullopt when the
// schema (or the key) is not installed: GSettings aborts on unknown schemas,
// so they are looked up first.
template <class T, class F>
std::optional<T> with_interface_settings(const char* key, F&& fn) {
  // The default source is borrowed and not released here, whereas the schema looked up from it is
  // a reference of its own that has to be given back.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  // TRUE extends the search to the parent sources, where system-wide schemas may be found.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return std::nullopt;
  const bool has_key = g_settings_schema_has_key(schema, key);
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new(kInterfaceSchema);
  // The settings object is released right after this call, so `fn` has to return a copy and keep
  // no pointer into it.
  std::optional<T> result = fn(settings);
  g_object_unref(settings);
  return result;
}

std::optional<std::string> interface_string(const char* key) {
  return with_interface_settings<std::string>(key, [key](GSettings* s) -> std::optional<std::string> {
    // GSettings returns a newly allocated string, which is copied and then freed here.
    gchar* value = g_settings_get_string(s, key);
    if (value == nullptr) return std::nullopt;
    std::string out(value);
    g_free(value);
    return out;
  });
}

// Works on its own lowercased copy, so "Adwaita-dark" and "Adwaita:Dark" both match. The unsigned
// char matters because tolower is undefined for negative values.
bool contains_dark(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("dark") != std::string::npos;
}

// Keeps an unset variable (nullopt) apart from an empty one. The text is copied because a later
// setenv may invalidate the pointer.
std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// LC_ALL overrides LC_MESSAGES, which overrides LANG, and an empty one counts as unset: an empty
// LC_ALL with LANG=de_DE.UTF-8 gives "de_DE.UTF-8".
std::optional<std::string> messages_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = raw_env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

class LinuxSystemValues final : public SystemValues {
 public:
  std::optional<ColorScheme> color_scheme() override {
    // The variable overrides the desktop settings for GTK programs, so it is asked first and
    // settles the answer whenever it is not empty.
    if (auto theme = raw_env("GTK_THEME"); theme && !theme->empty())
      return contains_dark(*theme) ? ColorScheme::Dark : ColorScheme::Light;
    // Any other value, such as "default", states no preference and falls through to the name of
    // the theme.
    if (auto scheme = interface_string("color-scheme")) {
      if (*scheme == "prefer-dark") return ColorScheme::Dark;
      if (*scheme == "prefer-light") return ColorScheme::Light;
    }
    if (auto theme = interface_string("gtk-theme"))
      return contains_dark(*theme) ? ColorScheme::Dark : ColorScheme::Light;
    return std::nullopt;
  }

  std::optional<double> text_scale_factor() override {
    return with_interface_settings<double>("text-scaling-factor", [](GSettings* s) -> std::optional<double> {
      double value = g_settings_get_double(s, "text-scaling-factor");
      // Written as a negation so that NaN is refused along with zero and negative factors.
      if (!(value > 0.0)) return std::nullopt;
      return value;
    });
  }

  // gettext's rule: LANGUAGE lists the preferred languages, but only while the
  // messages locale is not "C"; the locale's own language comes last.
  std::expected<std::vector<std::string>, std::string> preferred_languages() override {
    std::vector<std::string> tags;
    auto locale = messages_locale();
    std::optional<std::string> locale_tag = locale ? locale_to_language_tag(*locale) : std::nullopt;
    // A locale that is unset, "C" or "POSIX" gives an empty list as a success, and LANGUAGE is not
    // looked at.
    if (!locale_tag) return tags;
    // A repeated tag keeps its first, more preferred place.
    auto push = [&tags](std::string tag) {
      if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    };
    if (auto list = raw_env("LANGUAGE")) {
      std::string_view rest = *list;
      // LANGUAGE=de:en_GB:de with LANG=en_GB.UTF-8 gives "de", "en-GB": the second "de" and the
      // locale's own tag are already there. An empty entry, as in "de::fr", yields no tag and is
      // skipped.
      while (!rest.empty()) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        if (auto tag = locale_to_language_tag(entry)) push(*tag);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    push(*locale_tag);
    return tags;
  }

  // At most one tag, that of the messages locale; LANGUAGE plays no part here.
  std::vector<std::string> display_languages() override {
    auto locale = messages_locale();
    if (!locale) return {};
    if (auto tag = locale_to_language_tag(*locale)) return {*tag};
    return {};
  }

  std::optional<std::string> microphone_consent(ConsentScope) override { return std::nullopt; }

  std::optional<std::string> env(std::string_view name) override {
    // Shared with set_env, so the value is copied out before a set_env on another thread can
    // replace it. The name is copied too, because a string_view need not end in the NUL that
    // getenv expects.
    std::lock_guard lock(env_mutex_);
    return raw_env(std::string(name).c_str());
  }

  void set_env(std::string_view name, std::string_view value) override {
    std::lock_guard lock(env_mutex_);
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }

  std::optional<std::filesystem::path> executable_path() override {
    std::error_code ec;
    // The error_code form reports a failed read through `ec` instead of throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
  }

  std::expected<std::filesystem::path, std::string> user_data_home() override {
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (auto xdg = raw_env("XDG_DATA_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
      return std::filesystem::path(*xdg);
    // For a home of /home/user the result is /home/user/.local/share. The folder is not created or
    // checked here.
    auto home = home_folder();
    if (!home) return std::unexpected(std::string("could not determine the home folder"));
    return *home / ".local" / "share";
  }

 private:
  std::mutex env_mutex_;
};

}  // namespace

SystemValues& system_values() {
  // Created on the first call, which the language makes thread-safe, and never deleted, so it can
  // still be used while other static objects are destroyed at exit.
  static LinuxSystemValues* values = new LinuxSystemValues();
  return *values;
}

// Takes the locale apart from its end: "sr_RS.UTF-8@latin" loses its modifier, then its codeset,
// and "sr_RS" splits into language and region. The script goes between them, giving "sr-Latn-RS".
// Other modifiers are dropped, so "ca_ES@valencia" becomes "ca-ES".
std::optional<std::string> locale_to_language_tag(std::string_view locale) {
  std::string_view modifier;
  if (auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  // Tested after the cuts, so that "C.UTF-8" counts as "C" too.
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  // Without an underscore find returns npos and the whole text is the language, so "de" stays "de"
  // with no region.
  std::string language(locale.substr(0, locale.find('_')));
  std::string region;
  if (auto underscore = locale.find('_'); underscore != std::string_view::npos)
    region = std::string(locale.substr(underscore + 1));
  std::string tag = language;
  // The few script modifiers glibc locales use.
  if (modifier == "latin") tag += "-Latn";
  else if (modifier == "cyrillic") tag += "-Cyrl";
  else if (modifier == "devanagari") tag += "-Deva";
  if (!region.empty()) tag += "-" + region;
  return tag;
}


}  // namespace vumo::platform
