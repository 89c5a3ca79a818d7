/*
 * Upgrades a loaded record in seven ordered steps that decide by what the stored JSON contained,
 * since the record itself has values even for keys that were missing. Later steps read what
 * earlier ones set: the onboarding flag opens the language seeding, and the seeded languages can
 * settle the legacy Chinese script. The seeding must also see the selected language before the
 * Chinese step folds it to "zh". The result tells the caller whether to save; nothing is written
 * here.
 */
#include "settings/migrations.h"

#include <algorithm>

#include "system_languages/locale_script.h"
#include "system_languages/system_languages.h"

namespace vumo::settings {
namespace {

using JsonValue = nlohmann::json;

// A key stored as null still counts as present; an absent key, no stored value or a non-object
// gives nullptr. The pointer refers into `stored` and must not outlive it.
const JsonValue* stored_member(const JsonValue* stored, const char* key) {
  if (stored == nullptr || !stored->is_object()) return nullptr;
  auto it = stored->find(key);
  return it == stored->end() ? nullptr : &*it;
}

bool has_key(const JsonValue* stored, const char* key) { return stored_member(stored, key) != nullptr; }

// A negative number, a fraction or a string gives nothing, so the migrations treat it like an
// absent value.
std::optional<std::uint64_t> non_negative_integer(const JsonValue& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Cantonese among the spoken languages decides for Hong Kong before the system is asked. Otherwise
// the first system tag that implies a Traditional script wins, Simplified ones are passed over,
// and Taiwan is the fallback.
ChineseScript legacy_traditional_script(const AppSettings& s, SettingsEnvironment& env) {
  if (std::find(s.spoken_languages.begin(), s.spoken_languages.end(), "yue") != s.spoken_languages.end())
    return ChineseScript::TraditionalHk;
  for (const auto& tag : env.system_languages()) {
    auto script = chinese_script_for_locale(tag);
    if (script == ChineseScript::TraditionalTw || script == ChineseScript::TraditionalHk) return *script;
  }
  return ChineseScript::TraditionalTw;
}

}  // namespace

std::vector<std::string> seed_spoken_languages(const AppSettings& s, bool chinese_hint, SettingsEnvironment& env) {
  std::vector<std::string> candidates;
  if (s.selected_language != "auto") candidates.push_back(s.selected_language);
  // The hint is skipped when the selected language already implies a Chinese script.
  if (chinese_hint && !chinese_script_for_locale(s.selected_language)) candidates.push_back("zh");
  candidates.push_back(s.app_language);
  for (const auto& tag : env.system_languages()) candidates.push_back(tag);

  std::vector<std::string> codes;
  for (const auto& candidate : candidates) {
    std::string code = languages::normalize_language_code(candidate);
    // The limit applies before the final "en": with "de", "fr" and "es" in the catalog the result
    // is those three plus "en", four in all, while "de", "en" and "fr" stay three.
    if (codes.size() >= 3) break;
    if (!env.is_catalog_language(code)) continue;
    if (std::find(codes.begin(), codes.end(), code) != codes.end()) continue;
    codes.push_back(std::move(code));
  }
  if (std::find(codes.begin(), codes.end(), "en") == codes.end()) codes.push_back("en");
  return codes;
}

bool apply_settings_migrations(AppSettings& s, const JsonValue* stored, SettingsEnvironment& env) {
  bool migrated = false;
  bool needs_saving = false;

  // 1. Onboarding: records from before the flag count as onboarded once a
  // model was chosen.
  if (!has_key(stored, "onboarding_completed")) {
    s.onboarding_completed = !s.selected_model.empty();
    migrated = true;
  }

  // 2. What's-new marker: upgraders see the current release notes.
  if (!has_key(stored, "whats_new_last_seen_version")) {
    s.whats_new_last_seen_version.clear();
    migrated = true;
  }

  // 3. Activation mode from the older push-to-talk switch.
  if (!has_key(stored, "shortcut_activation")) {
    if (const JsonValue* ptt = stored_member(stored, "push_to_talk"); ptt && ptt->is_boolean()) {
      s.shortcut_activation = ptt->get<bool>() ? ShortcutActivation::PushToTalk : ShortcutActivation::Toggle;
      migrated = true;
    }
  }

  // 4. Spoken languages of an onboarded record.
  if (s.onboarding_completed && s.spoken_languages.empty()) {
    const JsonValue* script = stored_member(stored, "chinese_script");
    const bool chinese_hint = script && script->is_string() && script->get_ref<const std::string&>() != "as_transcribed";
    s.spoken_languages = seed_spoken_languages(s, chinese_hint, env);
    migrated = true;
  }

  // 5. Chinese script.
  if (const JsonValue* script = stored_member(stored, "chinese_script"); script == nullptr) {
    if (s.selected_language == "zh-Hans") {
      s.chinese_script = ChineseScript::Simplified;
      s.selected_language = "zh";
    } else if (s.selected_language == "zh-Hant") {
      s.chinese_script = ChineseScript::TraditionalTw;
      s.selected_language = "zh";
    } else {
      s.chinese_script = ChineseScript::AsTranscribed;
    }
    migrated = true;
  } else if (script->is_string() && script->get_ref<const std::string&>() == "traditional") {
    s.chinese_script = legacy_traditional_script(s, env);
    migrated = true;
  }

  // 6. Schema version and GPU device.
  auto schema_step = [&] {
    s.transcribe_gpu_device.reset();
    s.settings_schema_version = 2;
    migrated = true;
    if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu)
      s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
  };
  const JsonValue* version = stored_member(stored, "settings_schema_version");
  std::optional<std::uint64_t> stored_version = version ? non_negative_integer(*version) : std::nullopt;
  // A version above 2 is not lowered. The one repair here is a Gpu choice without a device, which
  // becomes Auto.
  if (stored_version && *stored_version >= 2) {
    if (s.transcribe_accelerator == TranscribeAcceleratorSetting::Gpu && !s.transcribe_gpu_device) {
      s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
      migrated = true;
    }
  } else if (stored_version && *stored_version == 1) {
    schema_step();
  } else {
    if (const JsonValue* device = stored_member(stored, "transcribe_gpu_device"); device) {
      // Reached when the stored version is absent, 0 or not a usable integer. A device position of
      // 1 or more turns whichever accelerator was chosen into Auto; 0 leaves the choice to the
      // step below, which changes Gpu alone.
      auto position = non_negative_integer(*device);
      if (position && *position > 0) s.transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
    }
    schema_step();
  }

  // 7. Overlay style, carried over from the older overlay position "none".
  if (has_key(stored, "overlay_style")) {
    // With the key present, a save is needed only if a step above changed something; without it
    // the record is saved in any case.
    if (migrated) needs_saving = true;
  } else {
    const JsonValue* position = stored_member(stored, "overlay_position");
    const bool none = position && position->is_string() && position->get_ref<const std::string&>() == "none";
    s.overlay_style = none ? OverlayStyle::None : OverlayStyle::Live;
    needs_saving = true;
  }
  return needs_saving;
}

}  // namespace vumo::settings
