/*
 * Collects the settings, the model's language facts and whether the detector's file is on disk,
 * then lets the language policy decide and returns its verdict as JSON.
 */
#include "commands/models/language_status_command.h"

#include "language_detection/policy/language_policy.h"
#include "settings/settings_store.h"

namespace vumo::commands {

std::string get_language_status(const model::ModelManager& models, std::string_view model_id) {
  const settings::AppSettings settings = models.settings().get_settings();
  // Stays empty for an unknown id, and the policy still answers: "auto" then gives
  // {"kind":"auto"}.
  std::optional<language_detection::ModelLanguageFacts> facts;
  if (auto info = models.get_model_info(model_id)) {
    facts = language_detection::ModelLanguageFacts{info->supported_languages, info->supports_language_detection,
                                                   info->supports_streaming};
  }
  const bool detector_on_disk = models.language_detector_path().has_value();
  return language_detection::to_json_text(
      language_detection::language_status_for_selection(settings, facts, detector_on_disk));
}

}  // namespace vumo::commands
