#include "tray/tray_live_sources.h"

#include <optional>
#include <variant>

#include "language_detection/policy/language_policy.h"
#include "managers/model/model_manager.h"
#include "settings/settings_store.h"

namespace vumo::tray {
namespace {

// The whole record read by the last `settings()` call of this thread: the
// language status needs more of it than the tray keeps, and a snapshot
// reads the settings file once.
thread_local std::optional<settings::AppSettings> last_read;

TrayLanguageStatus to_tray(const language_detection::LanguageStatus& status) {
  using S = language_detection::LanguageStatus;
  using Kind = TrayLanguageStatus::Kind;
  return std::visit(
      [](const auto& value) -> TrayLanguageStatus {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, S::Selected>) return {Kind::Selected, value.language};
        if constexpr (std::is_same_v<T, S::Auto>) return {Kind::Auto, ""};
        if constexpr (std::is_same_v<T, S::DetectorMissing>) return {Kind::DetectorMissing, value.fallback};
        if constexpr (std::is_same_v<T, S::AutoUnavailable>) return {Kind::AutoUnavailable, value.language};
      },
      status.value);
}

}  // namespace

TraySettings LiveTraySources::settings() {
  last_read = parts_.settings->get_settings();
  return TraySettings{.selected_model = last_read->selected_model,
                      .spoken_languages = last_read->spoken_languages,
                      .app_language = last_read->app_language,
                      .update_checks_enabled = last_read->update_checks_enabled};
}

std::vector<TrayModelInfo> LiveTraySources::models() {
  std::vector<TrayModelInfo> out;
  // A model the engine cannot run is not offered in the menu: choosing it
  // would only fail at the next dictation.
  for (auto& info : parts_.models->get_available_models()) {
    out.push_back({std::move(info.id), std::move(info.name), info.is_downloaded && info.is_runnable});
  }
  return out;
}

std::optional<TrayModelLanguages> LiveTraySources::model_languages(const TraySettings&, std::string_view model_id) {
  auto info = parts_.models->get_model_info(model_id);
  if (!info || !info->supports_language_selection) return std::nullopt;
  const bool detector_on_disk = parts_.models->language_detector_path().has_value();
  const settings::AppSettings settings = last_read ? *last_read : parts_.settings->get_settings();
  const language_detection::ModelLanguageFacts facts{info->supported_languages, info->supports_language_detection,
                                                     info->supports_streaming};
  return TrayModelLanguages{
      info->supported_languages,
      to_tray(language_detection::language_status_for_selection(settings, facts, detector_on_disk))};
}

}  // namespace vumo::tray
