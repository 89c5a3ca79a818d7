// The language policy: in which language a transcription runs.
//
// From the user's language settings, the facts of the speech model and the
// languages of the language detector it decides a `LanguagePlan`: a fixed
// language, the model's own choice, or detection among a set of languages.
// The language picker and the tray show the same decision as a
// `LanguageStatus`, so the picker never disagrees with what a transcription
// does. Everything here is pure: no files, no state, no logging.
//
// Languages are compared by their canonical codes; every language handed out
// is written exactly as in the list it was taken from (the model's list, or
// the detector's for detector labels).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "language_detection/policy/language_source.h"
#include "settings/settings_types.h"

namespace vumo::language_detection {

// "Selected", "Model", "Detected", "Fallback": the form log lines show.
std::string_view debug_name(LanguageSource source);

// What the policy needs to know of a speech model; empty and false when no
// model is known.
struct ModelLanguageFacts {
  std::vector<std::string> languages;
  bool supports_language_detection = false;
  bool supports_streaming = false;
};

struct LanguagePlan {
  // Run in this language.
  struct Fixed {
    std::string language;
    LanguageSource source;
    bool operator==(const Fixed&) const = default;
  };
  // The model chooses.
  struct ModelDecides {
    bool operator==(const ModelDecides&) const = default;
  };
  // Detect among two or more candidates (model's spelling, user's order);
  // `detector_labels` name them as the detector does. `model_can_detect`: the
  // plan exists only because detection is set to always.
  struct Detect {
    std::vector<std::string> candidates;
    std::vector<std::string> detector_labels;
    bool model_can_detect = false;
    bool operator==(const Detect&) const = default;
  };
  std::variant<Fixed, ModelDecides, Detect> value;
  bool operator==(const LanguagePlan&) const = default;
};

// The automatic branch of the policy.
struct AutoLanguagePlan {
  struct ModelDetects {
    bool operator==(const ModelDetects&) const = default;
  };
  struct One {
    std::string language;
    bool operator==(const One&) const = default;
  };
  struct Detect {
    std::vector<std::string> candidates;
    std::vector<std::string> detector_labels;
    bool operator==(const Detect&) const = default;
  };
  // Candidates of which the detector cannot identify `unsupported`.
  struct Undetectable {
    std::vector<std::string> candidates;
    std::vector<std::string> unsupported;
    bool operator==(const Undetectable&) const = default;
  };
  struct NoMatch {
    bool operator==(const NoMatch&) const = default;
  };
  std::variant<ModelDetects, One, Detect, Undetectable, NoMatch> value;
  bool operator==(const AutoLanguagePlan&) const = default;
};

// Why automatic detection cannot work for a model.
struct AutoUnavailableReason {
  struct OneLanguage {
    bool operator==(const OneLanguage&) const = default;
  };
  struct Undetectable {
    std::vector<std::string> languages;
    bool operator==(const Undetectable&) const = default;
  };
  struct NoMatch {
    bool operator==(const NoMatch&) const = default;
  };
  std::variant<OneLanguage, Undetectable, NoMatch> value;
  bool operator==(const AutoUnavailableReason&) const = default;
};

// What the language picker and the tray show for a model.
struct LanguageStatus {
  struct Selected {
    std::string language;
    bool operator==(const Selected&) const = default;
  };
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct DetectorMissing {
    std::string fallback;
    bool operator==(const DetectorMissing&) const = default;
  };
  struct AutoUnavailable {
    std::string language;
    AutoUnavailableReason reason;
    bool operator==(const AutoUnavailable&) const = default;
  };
  std::variant<Selected, Auto, DetectorMissing, AutoUnavailable> value;
  bool operator==(const LanguageStatus&) const = default;
};

// The wire form: one object whose first key is `kind`, e.g.
// {"kind":"auto_unavailable","language":"en","reason":{"kind":"one_language"}}.
std::string to_json_text(const LanguageStatus& status);

// The entry of `list` for `code`: the first with the same primary subtag, else
// the first with the same canonical code (case-sensitive both).
std::optional<std::string> find_language_in_list(std::string_view code, const std::vector<std::string>& list);

// A language of the model for when the user's languages do not decide:
// "auto" for a model without languages, the only spoken language when the
// model has it, the model's English, else its first language ("zh-Hans" and
// "zh-Hant" as "zh").
std::string pick_model_language(const std::vector<std::string>& spoken_languages,
                                const std::vector<std::string>& model_languages);

AutoLanguagePlan choose_auto_language_plan(const ModelLanguageFacts& model,
                                           const std::vector<std::string>& spoken_languages,
                                           const std::vector<std::string>& detector_languages);

LanguagePlan resolve_language_plan(std::string_view selected_language,
                                   const std::vector<std::string>& spoken_languages,
                                   const ModelLanguageFacts& model, settings::LanguageDetectionMode mode,
                                   const std::vector<std::string>& detector_languages);

// The status for the settings' selection on a model (none when the registry
// does not know it). `detector_on_disk`: the detector's model file is present.
LanguageStatus language_status_for_selection(const settings::AppSettings& settings,
                                             const std::optional<ModelLanguageFacts>& model, bool detector_on_disk,
                                             const std::vector<std::string>& detector_languages);

// The same with the languages of the catalog's language detector.
LanguageStatus language_status_for_selection(const settings::AppSettings& settings,
                                             const std::optional<ModelLanguageFacts>& model, bool detector_on_disk);

// The language list of the catalog's language detector, as the catalog writes
// it; empty when the catalog names no detector. Built once per process.
const std::vector<std::string>& detector_languages();

}  // namespace vumo::language_detection
