// The settings record `AppSettings` and the types of its values.
//
// The whole user configuration is one plain record of 67 keys, kept as one
// JSON object under the key "settings" of the store file
// "settings_store.json" (settings_store.h). Nobody keeps a shared copy: each
// reader loads a fresh record, changes its own copy and writes it back whole.
// Fields are declared in the record's declaration order, which is also the
// order of the positional JSON form and of the reply form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_languages/locale_script.h"

namespace vumo::settings {

using vumo::ChineseScript;

// The application's own version text.
inline constexpr std::string_view kAppVersion = "0.10.0";

enum class ShortcutActivation { Toggle, PushToTalk, HoldOrToggle };
enum class SoundTheme { Marimba, Pop, Custom };
enum class Theme { System, Light, Dark };
enum class OverlayPosition { Top, Bottom };
enum class OverlayStyle { None, Minimal, Live };
enum class LogLevel { Trace, Debug, Info, Warn, Error };
enum class ModelUnloadTimeout { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec15 };
enum class RecordingRetentionPeriod { Never, PreserveLimit, Days3, Weeks2, Months3 };
enum class PasteMethod { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript };
enum class ClipboardHandling { DontModify, CopyToClipboard };
enum class AutoSubmitKey { Enter, CtrlEnter, CmdEnter };
enum class PostProcessApiFormat { OpenAi, Anthropic };
enum class KeyboardImplementation { Framework, PelloKeys, None };
enum class TypingTool { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
enum class TranscribeAcceleratorSetting { Auto, Cpu, Gpu };
enum class VadBackend { Silero, Earshot };
enum class LanguageDetectionMode { WhenNeeded, Always };

// Spellings (JSON) and debug names of every setting enumeration, in variant
// order. `EnumNames<E>::spellings[static_cast<size_t>(value)]` is the value's
// spelling.
template <class E>
struct EnumNames;

#define VUMO_SETTINGS_ENUM_NAMES(E, N, ...)                                        \
  template <>                                                                      \
  struct EnumNames<E> {                                                            \
    static const std::array<std::string_view, N> spellings;                        \
    static const std::array<std::string_view, N> debug_names;                      \
  };
VUMO_SETTINGS_ENUM_NAMES(ShortcutActivation, 3)
VUMO_SETTINGS_ENUM_NAMES(SoundTheme, 3)
VUMO_SETTINGS_ENUM_NAMES(Theme, 3)
VUMO_SETTINGS_ENUM_NAMES(OverlayPosition, 2)
VUMO_SETTINGS_ENUM_NAMES(OverlayStyle, 3)
VUMO_SETTINGS_ENUM_NAMES(LogLevel, 5)
VUMO_SETTINGS_ENUM_NAMES(ModelUnloadTimeout, 8)
VUMO_SETTINGS_ENUM_NAMES(RecordingRetentionPeriod, 5)
VUMO_SETTINGS_ENUM_NAMES(PasteMethod, 6)
VUMO_SETTINGS_ENUM_NAMES(ClipboardHandling, 2)
VUMO_SETTINGS_ENUM_NAMES(AutoSubmitKey, 3)
VUMO_SETTINGS_ENUM_NAMES(PostProcessApiFormat, 2)
VUMO_SETTINGS_ENUM_NAMES(KeyboardImplementation, 3)
VUMO_SETTINGS_ENUM_NAMES(TypingTool, 6)
VUMO_SETTINGS_ENUM_NAMES(ChineseScript, 4)
VUMO_SETTINGS_ENUM_NAMES(TranscribeAcceleratorSetting, 3)
VUMO_SETTINGS_ENUM_NAMES(VadBackend, 2)
VUMO_SETTINGS_ENUM_NAMES(LanguageDetectionMode, 2)
#undef VUMO_SETTINGS_ENUM_NAMES

template <class E>
std::string_view spelling(E value) {
  return EnumNames<E>::spellings[static_cast<std::size_t>(value)];
}
template <class E>
std::string_view debug_name(E value) {
  return EnumNames<E>::debug_names[static_cast<std::size_t>(value)];
}

// One global shortcut.
struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;
  bool operator==(const ShortcutBinding&) const = default;
};

// One post-processing prompt; "${output}" in `prompt` stands for the transcript.
struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;
  bool operator==(const LLMPrompt&) const = default;
};

// One LLM endpoint for post-processing.
struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint{};
  bool supports_structured_output = false;
  PostProcessApiFormat api_format = PostProcessApiFormat::OpenAi;
  bool operator==(const PostProcessProvider&) const = default;
};

// Provider id -> API key. Its debug text never shows a key.
struct SecretMap : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
  // {"openai": "[REDACTED]", "groq": ""}: non-empty keys masked.
  std::string fmt_debug() const;
};

struct AppSettings {
  std::uint32_t settings_schema_version = 2;
  std::map<std::string, ShortcutBinding> bindings;
  ShortcutActivation shortcut_activation = ShortcutActivation::HoldOrToggle;
  std::uint64_t hold_threshold_ms = 300;
  bool audio_feedback = false;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::Marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version{kAppVersion};
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<std::uint16_t> selected_channel;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  std::vector<std::string> spoken_languages;
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::Debug;
  std::vector<std::string> custom_words;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Min5;
  double word_correction_threshold = 0.18;
  std::uint64_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  PasteMethod paste_method = PasteMethod::CtrlV;
  ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "openai";
  std::vector<PostProcessProvider> post_process_providers;
  SecretMap post_process_api_keys;
  std::map<std::string, std::string> post_process_models;
  std::vector<LLMPrompt> post_process_prompts;
  std::optional<std::string> post_process_selected_prompt_id;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language;
  Theme theme = Theme::System;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  bool airpods_mode = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::PelloKeys;
  bool show_tray_icon = true;
  std::uint64_t paste_delay_ms = 60;
  std::uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = false;
  TypingTool typing_tool = TypingTool::Auto;
  std::optional<std::string> external_script_path;
  bool filler_word_removal_enabled = true;
  std::optional<std::vector<std::string>> custom_filler_words;
  ChineseScript chinese_script = ChineseScript::AsTranscribed;
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
  std::optional<std::string> transcribe_gpu_device;
  std::uint64_t extra_recording_buffer_ms = 0;
  bool vad_enabled = true;
  VadBackend vad_backend = VadBackend::Silero;
  bool long_form_chunking = true;
  LanguageDetectionMode language_detection = LanguageDetectionMode::WhenNeeded;
  std::uint32_t language_detection_window_secs = 5;
  OverlayStyle overlay_style = OverlayStyle::Live;

  bool operator==(const AppSettings&) const = default;

  // Samples at 16 kHz the language detector hears: the window clamped to 2..30 s.
  std::uint64_t language_detection_window_samples() const;

  // One-line debug text with the API keys masked.
  std::string fmt_debug() const;
};

// The key names in declaration order (index 0 `settings_schema_version`,
// index 66 `overlay_style`).
extern const std::array<std::string_view, 67> kSettingsKeys;

}  // namespace vumo::settings
