// What the tray should show at one moment, and how it is worked out.
//
// `build_tray_snapshot` reads the settings, the active notices, the
// transcription manager and the model manager through `TraySources` and
// returns a value; the apply step turns it into the icon and the menu. The
// snapshot holds no label texts: those come from the interface language's
// `TrayStrings` when the menu is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notices/notices.h"

namespace vumo::tray {

// What the dictation is doing, as the icon shows it.
enum class TrayIconState : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

// Icon files, relative to the resource folder.
inline constexpr std::string_view kIconIdle = "resources/tray_idle.png";
inline constexpr std::string_view kIconIdleDark = "resources/tray_idle_dark.png";
inline constexpr std::string_view kIconIdleWarning = "resources/tray_idle_warning.png";
inline constexpr std::string_view kIconIdleWarningDark = "resources/tray_idle_warning_dark.png";
inline constexpr std::string_view kIconRecording = "resources/tray_recording.png";
inline constexpr std::string_view kIconRecordingDark = "resources/tray_recording_dark.png";
inline constexpr std::string_view kIconTranscribing = "resources/tray_transcribing.png";
inline constexpr std::string_view kIconTranscribingDark = "resources/tray_transcribing_dark.png";

// The icon for a state; `any_notice`: a notice is active; `light_taskbar`
// picks the "_dark" icons.
std::string_view tray_icon_path(TrayIconState state, bool any_notice, bool light_taskbar);

// Whether the panel that shows the tray is light, so that the icons must be
// dark to be seen. It goes by what the panel shows, not by the windows'
// scheme: GNOME Shell's top bar (GNOME, Unity, Pantheon and Budgie sessions)
// is dark whatever the colour scheme; other desktops' panels (KDE Plasma,
// Xfce, MATE, Cinnamon, LXQt, GNOME Flashback and Classic...) follow the
// desktop's colour scheme. `current_desktop` is XDG_CURRENT_DESKTOP (names
// joined by ':').
bool panel_is_light(std::string_view current_desktop, bool desktop_scheme_light);

struct TrayModelEntry {
  std::string id;
  std::string name;
  bool operator==(const TrayModelEntry&) const = default;
};

struct TrayLanguageEntry {
  std::string code;  // canonical code
  std::string name;  // English display name
  bool operator==(const TrayLanguageEntry&) const = default;
};

struct TrayLanguageMenu {
  std::string effective_language{};  // canonical code, or "auto"
  std::vector<TrayLanguageEntry> preferred{};
  std::vector<TrayLanguageEntry> others{};
  bool auto_available = false;
  bool operator==(const TrayLanguageMenu&) const = default;
};

struct TrayMenuSnapshot {
  std::string current_model_id{};
  std::vector<TrayModelEntry> models{};
  std::string app_language{};
  std::optional<TrayLanguageMenu> language{};
  bool busy = false;
  bool file_transcription_active = false;
  bool model_loaded = false;
  bool update_checks_enabled = true;
  std::optional<notices::NoticeCode> notice{};  // the newest active notice's
  bool operator==(const TrayMenuSnapshot&) const = default;
};

struct TraySnapshot {
  std::string_view icon_path;  // one of the eight icon paths above
  TrayMenuSnapshot menu;
};

// --- What a snapshot is built from -----------------------------------------

// The settings the tray reads.
struct TraySettings {
  std::string selected_model{};
  std::vector<std::string> spoken_languages{};
  std::string app_language{};
  bool update_checks_enabled = true;
};

struct TrayModelInfo {
  std::string id;
  std::string name;
  bool is_downloaded = false;
};

// The language status of the selected model (the four kinds of the language
// picker); `language` is the selected language, the fallback or the language
// used instead, and empty for `Auto`.
struct TrayLanguageStatus {
  enum class Kind { Selected, Auto, DetectorMissing, AutoUnavailable };
  Kind kind = Kind::Auto;
  std::string language;
};

struct TrayModelLanguages {
  std::vector<std::string> supported_languages{};  // the model's, in its order
  TrayLanguageStatus status{};
};

// The sources of a snapshot. Every member is called on the thread that
// builds the snapshot, one after another; none is called with a tray lock held.
class TraySources {
 public:
  virtual ~TraySources() = default;
  virtual TraySettings settings() = 0;                        // a fresh read of the settings
  virtual bool light_taskbar() = 0;                           // the panel uses a light theme
  virtual std::vector<notices::Notice> notices() = 0;         // active notices, newest first
  virtual bool model_loaded() = 0;                            // the engine holds a model
  virtual bool file_transcription_active() = 0;               // a file transcription runs
  virtual std::vector<TrayModelInfo> models() = 0;            // the registry, in its order
  // The languages and language status of a model; none when the registry
  // does not know it or it offers no language selection.
  virtual std::optional<TrayModelLanguages> model_languages(const TraySettings& settings,
                                                            std::string_view model_id) = 0;
};

TraySnapshot build_tray_snapshot(TraySources& sources, TrayIconState state);

}  // namespace vumo::tray
