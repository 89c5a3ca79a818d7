/*
 * Turns one round of source reads into a value that says which icon and menu the tray should show.
 * The language step gets the settings already read, normalizes codes before comparing them, splits
 * them into preferred and other languages, and yields nothing when there is no real choice. The
 * icon choice and the panel test depend on their arguments alone.
 */
#include "tray/tray_snapshot.h"

#include <algorithm>

#include "system_languages/system_languages.h"

namespace vumo::tray {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

std::optional<TrayLanguageMenu> build_language_menu(TraySources& sources, const TraySettings& settings) {
  auto model = sources.model_languages(settings, settings.selected_model);
  if (!model) return std::nullopt;

  TrayLanguageMenu menu;
  using Kind = TrayLanguageStatus::Kind;
  switch (model->status.kind) {
    case Kind::Selected:
      menu.effective_language = languages::normalize_language_code(model->status.language);
      menu.auto_available = true;
      break;
    case Kind::Auto:
      menu.effective_language = "auto";
      menu.auto_available = true;
      break;
    case Kind::DetectorMissing:
    // Here a named language is in use and Auto can't be chosen, so its row is built disabled.
    case Kind::AutoUnavailable:
      menu.effective_language = languages::normalize_language_code(model->status.language);
      menu.auto_available = false;
      break;
  }

  std::vector<std::string> model_codes;
  for (const auto& code : model->supported_languages) {
    std::string normalized = languages::normalize_language_code(code);
    // Codes are compared after normalizing, so two spellings of one language give one row, at the
    // place of the first.
    if (!contains(model_codes, normalized)) model_codes.push_back(std::move(normalized));
  }

  std::vector<std::string> wanted;
  for (const auto& code : settings.spoken_languages) wanted.push_back(languages::normalize_language_code(code));
  // Added last, so the spoken languages lead in the user's order. With "fr", "de" spoken, "de" in
  // effect and a model offering "en", "de", "fr", preferred is "fr", "de" and others is "en".
  if (menu.effective_language != "auto") wanted.push_back(menu.effective_language);
  std::vector<std::string> preferred;
  for (auto& code : wanted) {
    if (contains(model_codes, code) && !contains(preferred, code)) preferred.push_back(std::move(code));
  }
  std::vector<std::string> others;
  for (const auto& code : model_codes) {
    if (!contains(preferred, code)) others.push_back(code);
  }

  // Auto counts as a choice only when available: one language with Auto makes 2 and keeps the
  // menu, one language without it makes 1 and drops it.
  if ((menu.auto_available ? 1u : 0u) + preferred.size() + others.size() < 2) return std::nullopt;

  auto entry = [](const std::string& code) { return TrayLanguageEntry{code, languages::language_display_name(code)}; };
  for (const auto& code : preferred) menu.preferred.push_back(entry(code));
  for (const auto& code : others) menu.others.push_back(entry(code));
  std::stable_sort(menu.others.begin(), menu.others.end(),
                   [](const TrayLanguageEntry& a, const TrayLanguageEntry& b) { return a.name < b.name; });
  return menu;
}

}  // namespace

// A running dictation takes precedence over a notice, so the warning shows only when idle.
std::string_view tray_icon_path(TrayIconState state, bool any_notice, bool light_taskbar) {
  switch (state) {
    case TrayIconState::Recording:
      return light_taskbar ? kIconRecordingDark : kIconRecording;
    case TrayIconState::Transcribing:
      return light_taskbar ? kIconTranscribingDark : kIconTranscribing;
    case TrayIconState::Idle:
      break;
  }
  if (any_notice) return light_taskbar ? kIconIdleWarningDark : kIconIdleWarning;
  return light_taskbar ? kIconIdleDark : kIconIdle;
}

bool panel_is_light(std::string_view current_desktop, bool desktop_scheme_light) {
  bool gnome_shell = false;
  // The whole list is read before deciding, since a later name can overrule an earlier one:
  // "GNOME:GNOME-Classic" follows the scheme although "GNOME" comes first.
  while (!current_desktop.empty()) {
    const std::size_t colon = current_desktop.find(':');
    const std::string_view name = current_desktop.substr(0, colon);
    // Flashback and Classic sessions draw their own panels in the GTK theme.
    if (name == "GNOME-Flashback" || name == "GNOME-Classic") return desktop_scheme_light;
    if (name == "GNOME" || name == "Unity" || name == "Pantheon" || name == "Budgie") gnome_shell = true;
    // Without this break the loop would never end: npos + 1 wraps to 0, and nothing would be
    // removed.
    if (colon == std::string_view::npos) break;
    current_desktop.remove_prefix(colon + 1);
  }
  return !gnome_shell && desktop_scheme_light;
}

TraySnapshot build_tray_snapshot(TraySources& sources, TrayIconState state) {
  // Must come before model_languages(): the live sources answer that call from the record this one
  // read on the same thread.
  const TraySettings settings = sources.settings();
  const bool light_taskbar = sources.light_taskbar();

  TrayMenuSnapshot menu;
  // The menu's one notice line shows what happened last: an older error
  // would hide a newer notice, which the user has just met, for as long as
  // the error stays.
  const auto notices = sources.notices();
  // The list is newest first, so the front is the latest notice.
  if (!notices.empty()) menu.notice = notices.front().code;

  menu.model_loaded = sources.model_loaded();
  menu.file_transcription_active = sources.file_transcription_active();

  for (auto& model : sources.models()) {
    if (model.is_downloaded) menu.models.push_back({std::move(model.id), std::move(model.name)});
  }
  std::stable_sort(menu.models.begin(), menu.models.end(),
                   [](const TrayModelEntry& a, const TrayModelEntry& b) { return a.name < b.name; });

  // In every state: the menu keeps its language row while a dictation runs.
  menu.language = build_language_menu(sources, settings);

  // Recording and transcribing both count as busy.
  menu.busy = state != TrayIconState::Idle;
  menu.current_model_id = settings.selected_model;
  menu.app_language = settings.app_language;
  menu.update_checks_enabled = settings.update_checks_enabled;

  return TraySnapshot{tray_icon_path(state, !notices.empty(), light_taskbar), std::move(menu)};
}

}  // namespace vumo::tray
