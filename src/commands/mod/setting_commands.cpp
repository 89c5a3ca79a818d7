/*
 * Registers the handlers for the settings that need no binding or provider logic, and holds the
 * store and event helpers they share. A typical handler writes the changed record through the
 * settings store, returns the error if that fails, and only then runs its effects and sends its
 * event. The VAD backend is the exception: the detector is switched first and the setting is
 * stored afterwards. Handlers keep a shared pointer to the dependencies, so these stay alive as
 * long as the handlers do, and an effect that was not supplied is normally skipped.
 */
#include "commands/mod/setting_commands.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/text/unicode.h"
#include "commands/mod/setting_command_support.h"

namespace vumo::commands {

namespace {

using settings::AppSettings;
using Deps = std::shared_ptr<const SettingCommandDeps>;
using Done = std::expected<void, std::string>;

// The ranges the settings page offers; a value from outside is stored at
// the nearest end.
constexpr std::uint64_t kHoldThresholdMin = 100, kHoldThresholdMax = 1000;
// Both paste delays, before and after, use this range: 0 is stored as 10 and 3600000 as 5000.
constexpr std::uint64_t kPasteDelayMin = 10, kPasteDelayMax = 5000;
// There is no lower constant because the value is unsigned and 0 is allowed.
constexpr std::uint64_t kExtraBufferMax = 1500;
constexpr std::uint32_t kDetectionWindowMin = 2, kDetectionWindowMax = 30;

// T is deduced from all three arguments, so a value and its limits must have exactly the same
// type; that is why the constants above are spelled with fixed widths. std::clamp also requires
// that low is not above high.
template <class T>
T clamp_to(T value, T low, T high) {
  return std::clamp(value, low, high);
}

// 0..1 for the volume and the correction threshold.
template <class T>
T clamp_unit(T value) {
  return std::clamp(value, T(0), T(1));
}

// Gives the JSON literal that emit_setting_changed expects as its ready-made value.
std::string_view bool_json(bool value) { return value ? "true" : "false"; }

// A setter with no effect beyond the stored field.
template <class Cmd, class Change>
void plain(ipc::CommandRegistry& registry, const Deps& deps, Change change) {
  // The `auto` parameter takes whatever argument type the command declares, so one helper serves
  // numbers, flags, strings and lists. The value is moved into the change, which relies on the
  // change being run once per command.
  registry.on<Cmd>([deps, change](ipc::CommandContext&, auto value) -> Done {
    return store_change(*deps, [&](AppSettings& s) { change(s, std::move(value)); });
  });
}

}  // namespace

// The key is escaped here, but value_json is appended as it is, so the caller must pass complete
// JSON. A flag goes in as true or false, while a string has to pass through write_json_string
// first. With "debug_mode" and "false" the payload is {"setting":"debug_mode","value":false}.
void emit_setting_changed(EventSink& events, std::string_view key, std::string_view value_json) {
  std::string payload = "{\"setting\":";
  ipc::write_json_string(payload, key);
  payload += ",\"value\":";
  payload += value_json;
  payload += '}';
  events.emit(kSettingsChangedEvent, std::move(payload));
}

bool update_checks_locked() {
  // A constant of the build, the same for every reader and the whole run.
  static const bool locked = VUMO_DISABLE_UPDATER != 0;
  return locked;
}

// Drops the written record and keeps only the error, for handlers that need nothing back from the
// store.
Done store_change(const SettingCommandDeps& deps, const std::function<void(AppSettings&)>& change) {
  auto written = deps.settings.update_settings(change);
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// Hands the written record on, so a caller can read other fields of it without loading the
// settings again.
std::expected<AppSettings, std::string> store_change_returning(const SettingCommandDeps& deps,
                                                                const std::function<void(AppSettings&)>& change) {
  return deps.settings.update_settings(change);
}

// The language is copied into the record rather than moved, because the event below needs it
// again. The tray is refreshed before the event goes out, and neither happens when the write
// fails. The text is not checked against a list of known languages.
std::expected<void, std::string> switch_selected_language(const SettingCommandDeps& deps, std::string language) {
  if (auto done = store_change(deps, [&](AppSettings& s) { s.selected_language = language; }); !done) return done;
  if (deps.effects.sync_tray) deps.effects.sync_tray();
  std::string value;
  ipc::write_json_string(value, language);
  emit_setting_changed(deps.events, "selected_language", value);
  return {};
}

// Each handler captures its own copy of `deps`. Nothing that lives only in this function may be
// captured by reference in a handler, since handlers run long after it has returned.
void register_plain_setting_commands(ipc::CommandRegistry& registry, Deps deps) {
  namespace c = ipc::commands;
  using settings::AutoSubmitKey;
  using settings::ClipboardHandling;
  using settings::PasteMethod;
  using settings::SoundTheme;
  using settings::TypingTool;

  // ---- Plain setters ------------------------------------------------------
  plain<c::change_hold_threshold_ms_setting>(registry, deps, [](AppSettings& s, std::uint64_t ms) {
    // A value of 7 is stored as 100 and 99999 as 1000; the command still succeeds in both cases.
    s.hold_threshold_ms = clamp_to(ms, kHoldThresholdMin, kHoldThresholdMax);
  });
  plain<c::change_audio_feedback_setting>(registry, deps, [](AppSettings& s, bool v) { s.audio_feedback = v; });
  plain<c::change_audio_feedback_volume_setting>(registry, deps,
                                                 [](AppSettings& s, float v) { s.audio_feedback_volume = clamp_unit(v); });
  // The match is exact, including case: "pop" is stored, while "Pop" logs a warning and stores
  // marimba. The other setters that use match_enum behave the same way with their own fallback.
  plain<c::change_sound_theme_setting>(registry, deps, [](AppSettings& s, std::string v) {
    s.sound_theme = match_enum(v, SoundTheme::Marimba, "sound theme");
  });
  plain<c::change_translate_to_english_setting>(registry, deps,
                                                [](AppSettings& s, bool v) { s.translate_to_english = v; });
  plain<c::change_word_correction_threshold_setting>(
      registry, deps, [](AppSettings& s, double v) { s.word_correction_threshold = clamp_unit(v); });
  plain<c::change_extra_recording_buffer_setting>(registry, deps, [](AppSettings& s, std::uint64_t ms) {
    // Only the top is limited: 60000 becomes 1500, and 0 stays 0.
    s.extra_recording_buffer_ms = std::min(ms, kExtraBufferMax);
  });
  plain<c::change_language_detection_window_setting>(registry, deps, [](AppSettings& s, std::uint32_t secs) {
    s.language_detection_window_secs = clamp_to(secs, kDetectionWindowMin, kDetectionWindowMax);
  });
  plain<c::change_paste_delay_ms_setting>(registry, deps, [](AppSettings& s, std::uint64_t ms) {
    s.paste_delay_ms = clamp_to(ms, kPasteDelayMin, kPasteDelayMax);
  });
  plain<c::change_paste_delay_after_ms_setting>(registry, deps, [](AppSettings& s, std::uint64_t ms) {
    s.paste_delay_after_ms = clamp_to(ms, kPasteDelayMin, kPasteDelayMax);
  });
  plain<c::change_reliable_paste_setting>(registry, deps, [](AppSettings& s, bool v) { s.reliable_paste = v; });
  plain<c::change_paste_method_setting>(registry, deps, [](AppSettings& s, std::string v) {
    s.paste_method = match_enum(v, PasteMethod::CtrlV, "paste method");
  });
  plain<c::change_typing_tool_setting>(registry, deps, [](AppSettings& s, std::string v) {
    s.typing_tool = match_enum(v, TypingTool::Auto, "typing tool");
  });
  // Null clears the path, whereas an empty string is stored as an empty string; the two stay
  // distinct in the record.
  plain<c::change_external_script_path_setting>(
      registry, deps, [](AppSettings& s, std::optional<std::string> v) { s.external_script_path = std::move(v); });
  plain<c::change_clipboard_handling_setting>(registry, deps, [](AppSettings& s, std::string v) {
    s.clipboard_handling = match_enum(v, ClipboardHandling::DontModify, "clipboard handling");
  });
  plain<c::change_auto_submit_setting>(registry, deps, [](AppSettings& s, bool v) { s.auto_submit = v; });
  plain<c::change_auto_submit_key_setting>(registry, deps, [](AppSettings& s, std::string v) {
    s.auto_submit_key = match_enum(v, AutoSubmitKey::Enter, "auto submit key");
  });
  plain<c::change_experimental_enabled_setting>(registry, deps,
                                                [](AppSettings& s, bool v) { s.experimental_enabled = v; });
  // The list replaces the old one as sent, with order, duplicates and empty words kept.
  plain<c::update_custom_words>(registry, deps,
                                [](AppSettings& s, std::vector<std::string> v) { s.custom_words = std::move(v); });
  plain<c::change_mute_while_recording_setting>(registry, deps,
                                                [](AppSettings& s, bool v) { s.mute_while_recording = v; });
  plain<c::change_append_trailing_space_setting>(registry, deps,
                                                 [](AppSettings& s, bool v) { s.append_trailing_space = v; });
  plain<c::change_lazy_stream_close_setting>(registry, deps, [](AppSettings& s, bool v) { s.lazy_stream_close = v; });
  plain<c::change_vad_enabled_setting>(registry, deps, [](AppSettings& s, bool v) { s.vad_enabled = v; });
  plain<c::change_long_form_chunking_setting>(registry, deps, [](AppSettings& s, bool v) { s.long_form_chunking = v; });
  plain<c::change_filler_word_removal_enabled_setting>(
      registry, deps, [](AppSettings& s, bool v) { s.filler_word_removal_enabled = v; });
  // The parameter is already an enum, so an unknown spelling is refused while the arguments are
  // decoded and never reaches this change. That differs from the string setters above, which fall
  // back.
  plain<c::change_chinese_script_setting>(registry, deps, [](AppSettings& s, ChineseScript v) { s.chinese_script = v; });
  registry.on<c::get_available_typing_tools>([](ipc::CommandContext&) { return std::vector<std::string>{"auto"}; });

  // ---- Setters with immediate effects -------------------------------------
  registry.on<c::change_theme_setting>([deps](ipc::CommandContext&, std::string text) -> Done {
    // Declared outside the change so that the effect and the event use the value that was stored,
    // not the text that was sent: "Dark" is stored, applied and announced as "system".
    settings::Theme theme{};
    if (auto done = store_change(*deps, [&](AppSettings& s) {
          s.theme = theme = match_enum(text, settings::Theme::System, "theme");
        });
        !done)
      return done;
    if (deps->effects.apply_main_window_theme) deps->effects.apply_main_window_theme(theme);
    std::string payload;
    // The theme event carries a bare JSON string such as "dark", not the object with setting and
    // value that "settings-changed" uses.
    ipc::write_json_string(payload, settings::spelling(theme));
    deps->events.emit(kThemeChangedEvent, std::move(payload));
    return {};
  });

  // Builds the handlers for flags that announce themselves. The type_identity argument only
  // carries the command type, since a templated lambda cannot be given one with plain call syntax.
  // The key is kept as a view inside the handler, so it must be a string literal or something that
  // lives as long. The registry is captured by reference, which is fine because it is used only
  // while this function runs.
  auto flag_with_event = [&registry, deps]<class Cmd>(std::type_identity<Cmd>, std::string_view key, bool AppSettings::*field,
                                                      std::function<void(const SettingEffects&, bool)> effect) {
    registry.on<Cmd>([deps, key, field, effect](ipc::CommandContext&, bool enabled) -> Done {
      if (auto done = store_change(*deps, [&](AppSettings& s) { s.*field = enabled; }); !done) return done;
      // The effect runs before the event, so a page that hears the event finds the change already
      // applied.
      if (effect) effect(deps->effects, enabled);
      emit_setting_changed(deps->events, key, bool_json(enabled));
      return {};
    });
  };
  // The empty braces make an empty std::function, so this flag is stored and announced without an
  // effect.
  flag_with_event(std::type_identity<c::change_start_hidden_setting>{}, "start_hidden", &AppSettings::start_hidden, {});
  flag_with_event(std::type_identity<c::change_autostart_setting>{}, "autostart_enabled", &AppSettings::autostart_enabled,
                  [](const SettingEffects& e, bool on) {
                    if (e.apply_autostart) e.apply_autostart(on);
                  });
  flag_with_event(std::type_identity<c::change_debug_mode_setting>{}, "debug_mode", &AppSettings::debug_mode,
                  [](const SettingEffects& e, bool on) {
                    if (e.set_debug_mode) e.set_debug_mode(on);
                  });
  flag_with_event(std::type_identity<c::change_show_whats_new_on_update_setting>{}, "show_whats_new_on_update",
                  &AppSettings::show_whats_new_on_update, {});

  registry.on<c::change_selected_language_setting>([deps](ipc::CommandContext&, std::string language) -> Done {
    return switch_selected_language(*deps, std::move(language));
  });

  // Captures `deps` by value because the handlers below take a copy of this lambda and outlive the
  // function.
  auto then_sync_tray = [deps]() {
    if (deps->effects.sync_tray) deps->effects.sync_tray();
  };
  // This command and the next two refresh the tray but send no "settings-changed" event.
  registry.on<c::change_spoken_languages_setting>(
      [deps, then_sync_tray](ipc::CommandContext&, std::vector<std::string> languages) -> Done {
        if (auto done = store_change(*deps, [&](AppSettings& s) { s.spoken_languages = std::move(languages); }); !done)
          return done;
        then_sync_tray();
        return {};
      });
  // The mode arrives as an enum, so an unknown one such as "sometimes" fails at argument decoding
  // and nothing is stored.
  registry.on<c::change_language_detection_setting>(
      [deps, then_sync_tray](ipc::CommandContext&, settings::LanguageDetectionMode mode) -> Done {
        if (auto done = store_change(*deps, [&](AppSettings& s) { s.language_detection = mode; }); !done) return done;
        then_sync_tray();
        return {};
      });
  registry.on<c::change_app_language_setting>([deps, then_sync_tray](ipc::CommandContext&, std::string language) -> Done {
    if (auto done = store_change(*deps, [&](AppSettings& s) { s.app_language = std::move(language); }); !done)
      return done;
    then_sync_tray();
    return {};
  });

  registry.on<c::change_overlay_position_setting>([deps](ipc::CommandContext&, std::string text) -> Done {
    if (auto done = store_change(*deps, [&](AppSettings& s) {
          // "none" is the style's business now; as a position it means the bottom.
          s.overlay_position = text == "none" ? settings::OverlayPosition::Bottom
                                              : match_enum(text, settings::OverlayPosition::Bottom, "overlay position");
        });
        !done)
      return done;
    if (deps->effects.apply_overlay_placement) deps->effects.apply_overlay_placement();
    return {};
  });
  registry.on<c::change_overlay_style_setting>([deps](ipc::CommandContext&, std::string text) -> Done {
    // Keeps the matched style for the effects after the write. An unknown style such as "full" is
    // stored as minimal, so the overlay is switched on rather than off.
    settings::OverlayStyle style{};
    if (auto done = store_change(*deps, [&](AppSettings& s) {
          s.overlay_style = style = match_enum(text, settings::OverlayStyle::Minimal, "overlay style");
        });
        !done)
      return done;
    if (deps->effects.set_overlay_enabled) deps->effects.set_overlay_enabled(style != settings::OverlayStyle::None);
    // Placement follows the on or off switch, and it also runs when the style is none.
    if (deps->effects.apply_overlay_placement) deps->effects.apply_overlay_placement();
    return {};
  });

  registry.on<c::change_post_process_enabled_setting>([deps](ipc::CommandContext&, bool enabled) -> Done {
    // Uses the returning variant because the binding to register is read from the record just
    // written.
    auto written = store_change_returning(*deps, [&](AppSettings& s) { s.post_process_enabled = enabled; });
    if (!written) return std::unexpected(std::move(written.error()));
    auto it = written->bindings.find("transcribe_with_post_process");
    if (it == written->bindings.end()) return {};
    // Whatever the registration answers, the setting stands.
    (void)(enabled ? register_shortcut(*deps, it->second) : unregister_shortcut(*deps, it->second));
    return {};
  });

  // Acts before it stores, so that a detector that cannot be switched leaves the old backend in
  // the settings.
  registry.on<c::change_vad_backend_setting>([deps](ipc::CommandContext&, settings::VadBackend backend) -> Done {
    // Choosing the stored backend again succeeds at once, without touching the detector.
    if (deps->settings.get_settings().vad_backend == backend) return {};
    // Unlike the other effects, a missing one is an error here: storing a backend that nothing
    // switched to would make the settings disagree with the running detector.
    if (!deps->effects.switch_vad_backend)
      return std::unexpected(std::string("Failed to update VAD backend: the microphone manager is not available"));
    std::expected<void, std::string> switched;
    try {
      switched = deps->effects.switch_vad_backend(backend);
    } catch (const std::exception& e) {
      // An exception from the switch becomes the command's error text instead of leaving the
      // handler.
      return std::unexpected("audio task join failed: " + std::string(e.what()));
    }
    if (!switched) return std::unexpected("Failed to update VAD backend: " + switched.error());
    return store_change(*deps, [&](AppSettings& s) { s.vad_backend = backend; });
  });

  // ---- Update, what's new, tray icon, compute device ------------------------
  registry.on<c::change_update_checks_setting>([deps](ipc::CommandContext&, bool enabled) -> Done {
    // The lock is tested before the write, so a refused request neither changes the record nor
    // sends an event, whichever value was asked for.
    if (update_checks_locked()) return std::unexpected(std::string(kUpdateChecksLockedText));
    if (auto done = store_change(*deps, [&](AppSettings& s) { s.update_checks_enabled = enabled; }); !done)
      return done;
    emit_setting_changed(deps->events, "update_checks_enabled", bool_json(enabled));
    return {};
  });
  registry.on<c::change_whats_new_last_seen_version_setting>([deps](ipc::CommandContext&, std::string version) -> Done {
    // Trimmed once, up front, so that the record and the event carry the same text: "  1.2.3\n"
    // becomes "1.2.3" in both.
    std::string trimmed(text::trim_whitespace(version));
    if (auto done = store_change(*deps, [&](AppSettings& s) { s.whats_new_last_seen_version = trimmed; }); !done)
      return done;
    std::string value;
    ipc::write_json_string(value, trimmed);
    emit_setting_changed(deps->events, "whats_new_last_seen_version", value);
    return {};
  });
  registry.on<c::change_show_tray_icon_setting>([deps](ipc::CommandContext&, bool enabled) -> Done {
    if (auto done = store_change(*deps, [&](AppSettings& s) { s.show_tray_icon = enabled; }); !done) return done;
    if (deps->effects.set_tray_visible) deps->effects.set_tray_visible(enabled);
    return {};
  });
  registry.on<c::change_transcribe_accelerator_setting>(
      [deps](ipc::CommandContext&, settings::TranscribeAcceleratorSetting accelerator) -> Done {
        if (auto done = store_change(*deps, [&](AppSettings& s) { s.transcribe_accelerator = accelerator; }); !done)
          return done;
        // The text tells the engine side why it was notified; the new value itself is not passed,
        // only stored before this call.
        if (deps->effects.engine_settings_changed)
          deps->effects.engine_settings_changed("the transcribe.cpp accelerator setting changed");
        return {};
      });
  // A missing or null device clears the choice, while an empty string is stored as such.
  registry.on<c::change_transcribe_gpu_device>([deps](ipc::CommandContext&, std::optional<std::string> device) -> Done {
    if (auto done = store_change(*deps, [&](AppSettings& s) { s.transcribe_gpu_device = std::move(device); }); !done)
      return done;
    if (deps->effects.engine_settings_changed)
      deps->effects.engine_settings_changed("the transcribe.cpp GPU device setting changed");
    return {};
  });
}

// The one entry point for callers: the three groups share the same dependencies object, so an
// effect or shortcut function set on it serves them all.
void register_setting_commands(ipc::CommandRegistry& registry, Deps deps) {
  register_plain_setting_commands(registry, deps);
  register_binding_commands(registry, deps);
  register_post_process_commands(registry, deps);
}

}  // namespace vumo::commands
