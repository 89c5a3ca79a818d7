/*
 * Holds the fixed tables behind the settings types and turns a whole record into debug text. Every
 * enum has two lists of names, one for stored values and one for debug text, and `kSettingsKeys`
 * fixes the order of the settings. For the text, small helpers render the nested values, and
 * `AppSettings::fmt_debug` puts them together in the order of the keys. API keys take a path of
 * their own through `SecretMap::fmt_debug`, which masks them.
 */
#include "settings/settings_types.h"

#include <algorithm>

#include "base/text/debug_format.h"

namespace vumo::settings {

// Stops at the equals sign, so the list in braces follows the macro call; inside the call its
// commas would split it into separate arguments. N is part of the array type: a name too many does
// not compile, while one too few compiles and leaves an empty name at the end.
#define VUMO_NAMES(E, N) \
  const std::array<std::string_view, N> EnumNames<E>::spellings =
// The same for the names used in debug text. They are written out rather than derived, since forms
// such as "OpenAi" do not follow from the stored spelling.
#define VUMO_DEBUG(E, N) \
  const std::array<std::string_view, N> EnumNames<E>::debug_names =

// The two lists of an enum run in step, here with "hold_or_toggle" and "HoldOrToggle" both third.
// A new name goes to the same place in both.
VUMO_NAMES(ShortcutActivation, 3){"toggle", "push_to_talk", "hold_or_toggle"};
VUMO_DEBUG(ShortcutActivation, 3){"Toggle", "PushToTalk", "HoldOrToggle"};
VUMO_NAMES(SoundTheme, 3){"marimba", "pop", "custom"};
VUMO_DEBUG(SoundTheme, 3){"Marimba", "Pop", "Custom"};
// The first list is what a stored record contains, such as "dark" for the theme. Changing a
// spelling makes existing records unreadable for that setting unless a migration handles the old
// one.
VUMO_NAMES(Theme, 3){"system", "light", "dark"};
VUMO_DEBUG(Theme, 3){"System", "Light", "Dark"};
// "none" is not a position. An older record that has it without an overlay style is migrated to
// the style "none" and the position "bottom".
VUMO_NAMES(OverlayPosition, 2){"top", "bottom"};
VUMO_DEBUG(OverlayPosition, 2){"Top", "Bottom"};
VUMO_NAMES(OverlayStyle, 3){"none", "minimal", "live"};
VUMO_DEBUG(OverlayStyle, 3){"None", "Minimal", "Live"};
VUMO_NAMES(LogLevel, 5){"trace", "debug", "info", "warn", "error"};
VUMO_DEBUG(LogLevel, 5){"Trace", "Debug", "Info", "Warn", "Error"};
// Not sorted by length: "sec15" stands after "hour1" in both lists, so the order must not be used
// to compare durations.
VUMO_NAMES(ModelUnloadTimeout, 8){"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"};
VUMO_DEBUG(ModelUnloadTimeout, 8){"Never", "Immediately", "Min2", "Min5", "Min10", "Min15", "Hour1", "Sec15"};
VUMO_NAMES(RecordingRetentionPeriod, 5){"never", "preserve_limit", "days3", "weeks2", "months3"};
VUMO_DEBUG(RecordingRetentionPeriod, 5){"Never", "PreserveLimit", "Days3", "Weeks2", "Months3"};
VUMO_NAMES(PasteMethod, 6){"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"};
VUMO_DEBUG(PasteMethod, 6){"CtrlV", "Direct", "None", "ShiftInsert", "CtrlShiftV", "ExternalScript"};
VUMO_NAMES(ClipboardHandling, 2){"dont_modify", "copy_to_clipboard"};
VUMO_DEBUG(ClipboardHandling, 2){"DontModify", "CopyToClipboard"};
VUMO_NAMES(AutoSubmitKey, 3){"enter", "ctrl_enter", "cmd_enter"};
VUMO_DEBUG(AutoSubmitKey, 3){"Enter", "CtrlEnter", "CmdEnter"};
// Stored as "openai" in one word, although the debug name has a capital in the middle.
VUMO_NAMES(PostProcessApiFormat, 2){"openai", "anthropic"};
VUMO_DEBUG(PostProcessApiFormat, 2){"OpenAi", "Anthropic"};
VUMO_NAMES(KeyboardImplementation, 3){"framework", "pello_keys", "none"};
VUMO_DEBUG(KeyboardImplementation, 3){"Framework", "PelloKeys", "None"};
VUMO_NAMES(TypingTool, 6){"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"};
VUMO_DEBUG(TypingTool, 6){"Auto", "Wtype", "Kwtype", "Dotool", "Ydotool", "Xdotool"};
// A plain "traditional" from an older record is not listed. The load turns it into one of the two
// regional forms, guided by the spoken languages and the system languages.
VUMO_NAMES(ChineseScript, 4){"as_transcribed", "simplified", "traditional_tw", "traditional_hk"};
VUMO_DEBUG(ChineseScript, 4){"AsTranscribed", "Simplified", "TraditionalTw", "TraditionalHk"};
// "gpu" goes together with a chosen device: a load changes a record with "gpu" and no device to
// "auto".
VUMO_NAMES(TranscribeAcceleratorSetting, 3){"auto", "cpu", "gpu"};
VUMO_DEBUG(TranscribeAcceleratorSetting, 3){"Auto", "Cpu", "Gpu"};
VUMO_NAMES(VadBackend, 2){"silero", "earshot"};
VUMO_DEBUG(VadBackend, 2){"Silero", "Earshot"};
VUMO_NAMES(LanguageDetectionMode, 2){"when_needed", "always"};
VUMO_DEBUG(LanguageDetectionMode, 2){"WhenNeeded", "Always"};
#undef VUMO_NAMES
#undef VUMO_DEBUG

// The order carries meaning: a record stored as an array is matched to these keys by position, so
// moving or inserting a key changes what the later values of such a record mean. The file itself
// lists the keys in byte order instead. The count is part of the type, so it changes together with
// the list; a count that is too high would leave empty keys at the end.
const std::array<std::string_view, 67> kSettingsKeys = {
    "settings_schema_version", "bindings", "shortcut_activation", "hold_threshold_ms", "audio_feedback",
    "audio_feedback_volume", "sound_theme", "start_hidden", "autostart_enabled", "update_checks_enabled",
    "show_whats_new_on_update", "whats_new_last_seen_version", "selected_model", "onboarding_completed",
    "always_on_microphone", "selected_microphone", "selected_channel", "clamshell_microphone",
    "selected_output_device", "translate_to_english", "selected_language", "spoken_languages",
    "overlay_position", "debug_mode", "log_level", "custom_words", "model_unload_timeout",
    "word_correction_threshold", "history_limit", "recording_retention_period", "paste_method",
    "clipboard_handling", "auto_submit", "auto_submit_key", "post_process_enabled", "post_process_provider_id",
    "post_process_providers", "post_process_api_keys", "post_process_models", "post_process_prompts",
    "post_process_selected_prompt_id", "mute_while_recording", "append_trailing_space", "app_language", "theme",
    "experimental_enabled", "lazy_stream_close", "airpods_mode", "keyboard_implementation", "show_tray_icon",
    "paste_delay_ms", "paste_delay_after_ms", "reliable_paste", "typing_tool", "external_script_path",
    "filler_word_removal_enabled", "custom_filler_words", "chinese_script", "transcribe_accelerator",
    "transcribe_gpu_device", "extra_recording_buffer_ms", "vad_enabled", "vad_backend", "long_form_chunking",
    "language_detection", "language_detection_window_secs", "overlay_style",
};

// Limits the setting to 2 to 30 seconds and counts 16000 samples for each second. A value of 0
// gives 32000, 10 gives 160000 and 45 gives 480000. The stored setting keeps its own value, so
// code that needs the window should call this instead of multiplying the field.
std::uint64_t AppSettings::language_detection_window_samples() const {
  // The explicit type lets the setting and the plain numbers 2 and 30 go into one clamp, which
  // needs all three to have the same type.
  return static_cast<std::uint64_t>(std::clamp<std::uint32_t>(language_detection_window_secs, 2, 30)) * 16000;
}

namespace {

// Also used for the custom filler words, where it renders the list inside the optional.
std::string debug_strings(const std::vector<std::string>& list) {
  text::DebugList out;
  for (const auto& s : list) out.entry(text::debug_str(s));
  return out.finish();
}

// The fields are listed by hand, here and in the helpers below, so a member added to one of these
// types stays out of the debug text until it is added here as well.
std::string debug_binding(const ShortcutBinding& b) {
  return text::DebugStruct("ShortcutBinding")
      .field("id", text::debug_str(b.id))
      .field("name", text::debug_str(b.name))
      .field("description", text::debug_str(b.description))
      .field("default_binding", text::debug_str(b.default_binding))
      .field("current_binding", text::debug_str(b.current_binding))
      .finish();
}

// Holds no API key, so everything is printed in full; the keys are in a separate map that is
// masked. The endpoint may be absent and therefore goes through the optional form.
std::string debug_provider(const PostProcessProvider& p) {
  return text::DebugStruct("PostProcessProvider")
      .field("id", text::debug_str(p.id))
      .field("label", text::debug_str(p.label))
      .field("base_url", text::debug_str(p.base_url))
      .field("allow_base_url_edit", text::debug_value(p.allow_base_url_edit))
      .field("models_endpoint", text::debug_optional(p.models_endpoint))
      .field("supports_structured_output", text::debug_value(p.supports_structured_output))
      .field("api_format", debug_name(p.api_format))
      .finish();
}

// The whole prompt text is included, so a long prompt makes a long log record.
std::string debug_prompt(const LLMPrompt& p) {
  return text::DebugStruct("LLMPrompt")
      .field("id", text::debug_str(p.id))
      .field("name", text::debug_str(p.name))
      .field("prompt", text::debug_str(p.prompt))
      .finish();
}

}  // namespace

// Shows which ids have a key without showing the key or its length. An id with the key "abc" gets
// "[REDACTED]", one with an empty key stays empty, so a missing key can still be seen in a log.
std::string SecretMap::fmt_debug() const {
  text::DebugMap out;
  for (const auto& [id, key] : *this) out.entry(text::debug_str(id), text::debug_str(key.empty() ? "" : "[REDACTED]"));
  return out.finish();
}

// The maps and lists are rendered first, because the chain of fields below takes finished text for
// each value.
std::string AppSettings::fmt_debug() const {
  text::DebugMap bindings_debug;
  for (const auto& [id, b] : bindings) bindings_debug.entry(text::debug_str(id), debug_binding(b));
  text::DebugList providers_debug;
  for (const auto& p : post_process_providers) providers_debug.entry(debug_provider(p));
  // Model names are printed as they are. The API keys must not be rendered by a loop like this
  // one; they go through their own `fmt_debug`, which masks them.
  text::DebugMap models_debug;
  for (const auto& [id, m] : post_process_models) models_debug.entry(text::debug_str(id), text::debug_str(m));
  text::DebugList prompts_debug;
  for (const auto& p : post_process_prompts) prompts_debug.entry(debug_prompt(p));
  // For optional strings only. The channel calls `debug_optional` directly, and the filler words
  // pass a function that renders the list inside.
  auto opt_str = [](const std::optional<std::string>& v) { return text::debug_optional(v); };
  using text::debug_value;

  // Follows the order of `kSettingsKeys`, from the schema version to the overlay style. Nothing
  // ties the two together, so a new setting has to be added to both by hand.
  return text::DebugStruct("AppSettings")
      .field("settings_schema_version", debug_value(settings_schema_version))
      .field("bindings", bindings_debug.finish())
      .field("shortcut_activation", debug_name(shortcut_activation))
      .field("hold_threshold_ms", debug_value(hold_threshold_ms))
      .field("audio_feedback", debug_value(audio_feedback))
      .field("audio_feedback_volume", debug_value(audio_feedback_volume))
      .field("sound_theme", debug_name(sound_theme))
      .field("start_hidden", debug_value(start_hidden))
      .field("autostart_enabled", debug_value(autostart_enabled))
      .field("update_checks_enabled", debug_value(update_checks_enabled))
      .field("show_whats_new_on_update", debug_value(show_whats_new_on_update))
      .field("whats_new_last_seen_version", text::debug_str(whats_new_last_seen_version))
      .field("selected_model", text::debug_str(selected_model))
      .field("onboarding_completed", debug_value(onboarding_completed))
      .field("always_on_microphone", debug_value(always_on_microphone))
      .field("selected_microphone", opt_str(selected_microphone))
      .field("selected_channel", text::debug_optional(selected_channel))
      .field("clamshell_microphone", opt_str(clamshell_microphone))
      .field("selected_output_device", opt_str(selected_output_device))
      .field("translate_to_english", debug_value(translate_to_english))
      .field("selected_language", text::debug_str(selected_language))
      .field("spoken_languages", debug_strings(spoken_languages))
      .field("overlay_position", debug_name(overlay_position))
      .field("debug_mode", debug_value(debug_mode))
      .field("log_level", debug_name(log_level))
      .field("custom_words", debug_strings(custom_words))
      .field("model_unload_timeout", debug_name(model_unload_timeout))
      .field("word_correction_threshold", debug_value(word_correction_threshold))
      .field("history_limit", debug_value(history_limit))
      .field("recording_retention_period", debug_name(recording_retention_period))
      .field("paste_method", debug_name(paste_method))
      .field("clipboard_handling", debug_name(clipboard_handling))
      .field("auto_submit", debug_value(auto_submit))
      .field("auto_submit_key", debug_name(auto_submit_key))
      .field("post_process_enabled", debug_value(post_process_enabled))
      .field("post_process_provider_id", text::debug_str(post_process_provider_id))
      .field("post_process_providers", providers_debug.finish())
      .field("post_process_api_keys", post_process_api_keys.fmt_debug())
      .field("post_process_models", models_debug.finish())
      .field("post_process_prompts", prompts_debug.finish())
      .field("post_process_selected_prompt_id", opt_str(post_process_selected_prompt_id))
      .field("mute_while_recording", debug_value(mute_while_recording))
      .field("append_trailing_space", debug_value(append_trailing_space))
      .field("app_language", text::debug_str(app_language))
      .field("theme", debug_name(theme))
      .field("experimental_enabled", debug_value(experimental_enabled))
      .field("lazy_stream_close", debug_value(lazy_stream_close))
      .field("airpods_mode", debug_value(airpods_mode))
      .field("keyboard_implementation", debug_name(keyboard_implementation))
      .field("show_tray_icon", debug_value(show_tray_icon))
      .field("paste_delay_ms", debug_value(paste_delay_ms))
      .field("paste_delay_after_ms", debug_value(paste_delay_after_ms))
      .field("reliable_paste", debug_value(reliable_paste))
      .field("typing_tool", debug_name(typing_tool))
      .field("external_script_path", opt_str(external_script_path))
      .field("filler_word_removal_enabled", debug_value(filler_word_removal_enabled))
      .field("custom_filler_words",
             text::debug_optional(custom_filler_words, [](const auto& list) { return debug_strings(list); }))
      .field("chinese_script", debug_name(chinese_script))
      .field("transcribe_accelerator", debug_name(transcribe_accelerator))
      .field("transcribe_gpu_device", opt_str(transcribe_gpu_device))
      .field("extra_recording_buffer_ms", debug_value(extra_recording_buffer_ms))
      .field("vad_enabled", debug_value(vad_enabled))
      .field("vad_backend", debug_name(vad_backend))
      .field("long_form_chunking", debug_value(long_form_chunking))
      .field("language_detection", debug_name(language_detection))
      .field("language_detection_window_secs", debug_value(language_detection_window_secs))
      .field("overlay_style", debug_name(overlay_style))
      .finish();
}

}  // namespace vumo::settings
