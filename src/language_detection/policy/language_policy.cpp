/*
 * Decides from the user's settings, the model's facts and the detector's languages how a
 * transcription gets its language, and describes that decision for display.
 * `choose_auto_language_plan` matches the spoken languages to the model and sorts out whether
 * detection is possible. `resolve_language_plan` puts an explicit selection before it and turns
 * its answer into a runnable plan. `language_status_for_selection` starts from that same plan, so
 * a change to the plan rules also changes what is shown. Codes are matched through
 * `find_language_in_list` and the canonical codes, while results keep the spelling of the list
 * they came from.
 */
#include "language_detection/policy/language_policy.h"

#include <algorithm>

#include "base/json/value.h"
#include "catalog/catalog.h"
#include "system_languages/system_languages.h"

namespace vumo::language_detection {
namespace {

using languages::canonical_language_code;
using languages::normalize_language_code;

// Without a separator find_first_of gives npos and the whole code is returned. The result is a
// view into `code` and must not outlive it.
std::string_view primary_subtag(std::string_view code) { return code.substr(0, code.find_first_of("-_")); }

// True for {"en", "en-GB"}, whose canonical codes are equal. An empty list is not a single
// language: it means that nothing is known about the model's languages.
bool single_language(const std::vector<std::string>& languages) {
  if (languages.empty()) return false;
  const std::string_view first = canonical_language_code(languages.front());
  return std::all_of(languages.begin(), languages.end(),
                     [&](const std::string& code) { return canonical_language_code(code) == first; });
}

// Joins several lambdas into one visitor for std::visit. A variant alternative that no lambda
// accepts is a compile error, so adding one to a plan or status shows the places to extend.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Runs the automatic choice again, because a fixed plan no longer tells why it was fixed.
AutoUnavailableReason reason_for(const ModelLanguageFacts& model, const std::vector<std::string>& spoken,
                                 const std::vector<std::string>& detector_languages) {
  const auto plan = choose_auto_language_plan(model, spoken, detector_languages);
  if (std::holds_alternative<AutoLanguagePlan::NoMatch>(plan.value)) {
    return {AutoUnavailableReason::NoMatch{}};
  }
  if (const auto* undetectable = std::get_if<AutoLanguagePlan::Undetectable>(&plan.value)) {
    return {AutoUnavailableReason::Undetectable{undetectable->unsupported}};
  }
  // Covers `One` and also `ModelDetects`. For a detecting model a fixed automatic plan arises only
  // when detection is set to always and one candidate is left, so the reason is right there too.
  return {AutoUnavailableReason::OneLanguage{}};
}

// ordered_json keeps keys in the order they are inserted, which keeps `kind` first in the wire
// form.
nlohmann::ordered_json reason_json(const AutoUnavailableReason& reason) {
  return std::visit(Overloaded{
                        [](const AutoUnavailableReason::OneLanguage&) {
                          return nlohmann::ordered_json{{"kind", "one_language"}};
                        },
                        [](const AutoUnavailableReason::Undetectable& r) {
                          return nlohmann::ordered_json{{"kind", "undetectable"}, {"languages", r.languages}};
                        },
                        [](const AutoUnavailableReason::NoMatch&) {
                          return nlohmann::ordered_json{{"kind", "no_match"}};
                        },
                    },
                    reason.value);
}

}  // namespace

std::string_view debug_name(LanguageSource source) {
  switch (source) {
    case LanguageSource::Selected: return "Selected";
    case LanguageSource::Model: return "Model";
    case LanguageSource::Detected: return "Detected";
    case LanguageSource::Fallback: return "Fallback";
  }
  // Reached only for a value outside the enumerators. Without it such a value would run off the
  // end of the function, which is undefined behaviour.
  return "Selected";
}

std::string to_json_text(const LanguageStatus& status) {
  const nlohmann::ordered_json value = std::visit(
      Overloaded{
          [](const LanguageStatus::Selected& s) {
            return nlohmann::ordered_json{{"kind", "selected"}, {"language", s.language}};
          },
          [](const LanguageStatus::Auto&) { return nlohmann::ordered_json{{"kind", "auto"}}; },
          [](const LanguageStatus::DetectorMissing& s) {
            return nlohmann::ordered_json{{"kind", "detector_missing"}, {"fallback", s.fallback}};
          },
          [](const LanguageStatus::AutoUnavailable& s) {
            return nlohmann::ordered_json{
                {"kind", "auto_unavailable"}, {"language", s.language}, {"reason", reason_json(s.reason)}};
          },
      },
      status.value);
  return json::write(value);
}

std::optional<std::string> find_language_in_list(std::string_view code, const std::vector<std::string>& list) {
  // The whole list is searched by primary subtag before canonical codes are tried. "pt-BR"
  // therefore takes an earlier "pt-PT" even if "pt-BR" follows. "no" finds nothing in {"en", "nb"}
  // at first and gets "nb" in the second pass.
  const std::string_view primary = primary_subtag(code);
  for (const auto& entry : list) {
    if (primary_subtag(entry) == primary) return entry;
  }
  const std::string_view canonical = canonical_language_code(code);
  for (const auto& entry : list) {
    if (canonical_language_code(entry) == canonical) return entry;
  }
  return std::nullopt;
}

std::string pick_model_language(const std::vector<std::string>& spoken_languages,
                                const std::vector<std::string>& model_languages) {
  if (model_languages.empty()) return "auto";
  // With two or more spoken languages none of them is preferred here: {"fr", "de"} on {"de", "fr",
  // "en-GB"} gives "en-GB".
  if (spoken_languages.size() == 1) {
    if (auto found = find_language_in_list(spoken_languages.front(), model_languages)) return *found;
  }
  for (const auto& entry : model_languages) {
    if (primary_subtag(entry) == "en") return entry;
  }
  const std::string& first = model_languages.front();
  // Only these two exact spellings are shortened; "zh-Hans-CN" is returned as it stands. The "zh"
  // handed out need not be an entry of the model's list.
  if (first == "zh-Hans" || first == "zh-Hant") return "zh";
  return first;
}

// The order of the checks matters. A detecting model wins even without a language list, and a
// model with one language needs neither the user's languages nor the detector. Only after that are
// candidates collected and their labels looked up.
AutoLanguagePlan choose_auto_language_plan(const ModelLanguageFacts& model,
                                           const std::vector<std::string>& spoken_languages,
                                           const std::vector<std::string>& detector_languages) {
  if (model.supports_language_detection) return {AutoLanguagePlan::ModelDetects{}};
  if (model.languages.empty()) return {AutoLanguagePlan::One{"auto"}};
  if (single_language(model.languages)) {
    return {AutoLanguagePlan::One{pick_model_language(spoken_languages, model.languages)}};
  }

  // Candidates follow the user's order, and each canonical language enters once. Spoken {"en-US",
  // "en", "fr"} on a model with {"en", "fr", "de"} gives {"en", "fr"}, since both English codes
  // find the same entry.
  std::vector<std::string> candidates;
  for (const auto& spoken : spoken_languages) {
    auto entry = find_language_in_list(spoken, model.languages);
    if (!entry) continue;
    const std::string_view canonical = canonical_language_code(*entry);
    const bool taken = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& candidate) {
      return canonical_language_code(candidate) == canonical;
    });
    // `canonical` may be a view into `*entry`, so it must not be used after this move.
    if (!taken) candidates.push_back(std::move(*entry));
  }
  if (candidates.empty()) return {AutoLanguagePlan::NoMatch{}};

  // Parallel to `candidates`, with nullopt where the detector has no label. Both sides are
  // normalized for the comparison, so the candidate "nb" finds the label "no", but the label is
  // stored as the detector writes it.
  std::vector<std::optional<std::string>> labels;
  for (const auto& candidate : candidates) {
    const std::string wanted = normalize_language_code(candidate);
    std::optional<std::string> label;
    for (const auto& detector_language : detector_languages) {
      if (normalize_language_code(detector_language) == wanted) {
        label = detector_language;
        break;
      }
    }
    labels.push_back(std::move(label));
  }

  // A single candidate leaves nothing to detect, so a missing label doesn't matter here.
  if (candidates.size() == 1) return {AutoLanguagePlan::One{candidates.front()}};
  std::vector<std::string> unsupported;
  std::vector<std::string> detector_labels;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (labels[i]) {
      detector_labels.push_back(*labels[i]);
    } else {
      unsupported.push_back(candidates[i]);
    }
  }
  // One candidate without a label is enough to give up detection, as the detector could never
  // answer with that language. Past this point all candidates had a label, so both lists have
  // equal length and matching indexes.
  if (!unsupported.empty()) {
    return {AutoLanguagePlan::Undetectable{std::move(candidates), std::move(unsupported)}};
  }
  return {AutoLanguagePlan::Detect{std::move(candidates), std::move(detector_labels)}};
}

LanguagePlan resolve_language_plan(std::string_view selected_language,
                                   const std::vector<std::string>& spoken_languages,
                                   const ModelLanguageFacts& model, settings::LanguageDetectionMode mode,
                                   const std::vector<std::string>& detector_languages) {
  using Plan = LanguagePlan;
  // With no list to check against, a typed selection is passed on unchanged, whatever it is.
  if (model.languages.empty()) {
    if (selected_language == "auto") return {Plan::ModelDecides{}};
    return {Plan::Fixed{std::string(selected_language), LanguageSource::Selected}};
  }
  // A selection the model doesn't list is not an error: it falls through and is treated like
  // "auto".
  if (selected_language != "auto") {
    if (auto entry = find_language_in_list(selected_language, model.languages)) {
      return {Plan::Fixed{std::move(*entry), LanguageSource::Selected}};
    }
  }

  // Not const, because the visitor below moves strings and lists out of it.
  auto automatic = choose_auto_language_plan(model, spoken_languages, detector_languages);
  return std::visit(
      Overloaded{
          [&](AutoLanguagePlan::ModelDetects&) -> Plan {
            if (mode == settings::LanguageDetectionMode::WhenNeeded || model.supports_streaming) {
              return {Plan::ModelDecides{}};
            }
            // Detection set to always: decide as for a model that cannot detect.
            ModelLanguageFacts without_detection{model.languages, false, false};
            auto again = choose_auto_language_plan(without_detection, spoken_languages, detector_languages);
            if (auto* one = std::get_if<AutoLanguagePlan::One>(&again.value)) {
              return {Plan::Fixed{std::move(one->language), LanguageSource::Selected}};
            }
            if (auto* detect = std::get_if<AutoLanguagePlan::Detect>(&again.value)) {
              return {Plan::Detect{std::move(detect->candidates), std::move(detect->detector_labels), true}};
            }
            // Undetectable or unmatched languages leave the choice to the model, which can detect
            // by itself. Without that ability the same cases end in a fixed fallback below.
            return {Plan::ModelDecides{}};
          },
          [&](AutoLanguagePlan::One& one) -> Plan {
            // `One` has two origins: the model knows one language, or just one of the user's
            // languages fits. The source keeps them apart.
            const auto source = single_language(model.languages) ? LanguageSource::Model : LanguageSource::Selected;
            return {Plan::Fixed{std::move(one.language), source}};
          },
          [&](AutoLanguagePlan::Detect& detect) -> Plan {
            return {Plan::Detect{std::move(detect.candidates), std::move(detect.detector_labels), false}};
          },
          [&](AutoLanguagePlan::Undetectable& undetectable) -> Plan {
            // `Undetectable` is built only with two or more candidates, so front() exists. It is
            // the first of the user's languages that the model has.
            return {Plan::Fixed{std::move(undetectable.candidates.front()), LanguageSource::Fallback}};
          },
          [&](AutoLanguagePlan::NoMatch&) -> Plan {
            return {Plan::Fixed{pick_model_language(spoken_languages, model.languages), LanguageSource::Fallback}};
          },
      },
      automatic.value);
}

LanguageStatus language_status_for_selection(const settings::AppSettings& settings,
                                             const std::optional<ModelLanguageFacts>& model, bool detector_on_disk,
                                             const std::vector<std::string>& detector_languages) {
  // An unknown model is handled like one without languages: "auto" shows as automatic and a typed
  // selection as selected.
  const ModelLanguageFacts facts = model.value_or(ModelLanguageFacts{});
  const std::string& selection = settings.selected_language;
  const auto plan = resolve_language_plan(selection, settings.spoken_languages, facts, settings.language_detection,
                                          detector_languages);

  const auto unavailable = [&](const std::string& language) {
    return LanguageStatus{LanguageStatus::AutoUnavailable{
        language, reason_for(facts, settings.spoken_languages, detector_languages)}};
  };
  const auto automatic_status = [&]() -> LanguageStatus {
    // Automatic mode that ends in a fixed language means no detection takes place, so the status
    // names that language and the reason.
    if (const auto* fixed = std::get_if<LanguagePlan::Fixed>(&plan.value)) return unavailable(fixed->language);
    if (const auto* detect = std::get_if<LanguagePlan::Detect>(&plan.value)) {
      // A missing file matters only if the model can't detect by itself. The fallback shown is the
      // first candidate.
      if (!detector_on_disk && !detect->model_can_detect) {
        return {LanguageStatus::DetectorMissing{detect->candidates.front()}};
      }
    }
    return {LanguageStatus::Auto{}};
  };

  if (selection == "auto") return automatic_status();
  if (facts.languages.empty()) return {LanguageStatus::Selected{selection}};
  if (const auto* fixed = std::get_if<LanguagePlan::Fixed>(&plan.value)) {
    // A listed selection is shown in the model's spelling, "de" as "de-DE" for instance. For an
    // unlisted one the fixed plan came from the automatic branch, so it is reported as such.
    if (find_language_in_list(selection, facts.languages)) return {LanguageStatus::Selected{fixed->language}};
    return unavailable(fixed->language);
  }
  // Reached only with an unlisted selection, since a listed one gives a fixed plan.
  return automatic_status();
}

LanguageStatus language_status_for_selection(const settings::AppSettings& settings,
                                             const std::optional<ModelLanguageFacts>& model, bool detector_on_disk) {
  return language_status_for_selection(settings, model, detector_on_disk, detector_languages());
}

const std::vector<std::string>& detector_languages() {
  // Initialization of a function-local static runs once even with several threads. The list is a
  // copy, so the returned reference stays valid independently of the catalog entry.
  static const std::vector<std::string> languages = [] {
    const auto& spec = catalog::language_detector_spec();
    return spec ? spec->languages : std::vector<std::string>{};
  }();
  return languages;
}

}  // namespace vumo::language_detection
