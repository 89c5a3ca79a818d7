// The command collection and the named types against tables written out by
// hand: every command's position, name, run mode, wire arguments, result and
// documentation, and every named type described exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/surface_table.h"
#include "ipc/typed_events.h"
#include "settings/settings_types.h"

namespace vumo::ipc {
namespace {

// The expected side is spelled out by hand in the notation instead of being taken from
// table::CommandRow, so a mistake in the generated rows cannot confirm itself. The equal name does
// not clash, because the other struct lives in the nested namespace `table`.
struct CommandRow {
  // Counts from 1 and is compared with the row's index, so a row inserted or removed in the middle
  // without renumbering is reported as well.
  int position;
  std::string_view name;
  bool is_async;
  std::string_view args;    // "wireKey: type; ..." in order
  std::string_view result;  // "none", "X", or "X, else error string"
  // One entry for each line of documentation, without the leading space; doc_of puts the space and
  // the line breaks back before comparing.
  std::vector<std::string_view> doc;
};

// clang-format off
const std::vector<CommandRow> kCommands = {
    {1, "change_binding", false, "id: string; binding: string", "BindingResponse, else error string",
     {}},
    {2, "reset_binding", false, "id: string", "BindingResponse, else error string",
     {}},
    {3, "change_shortcut_activation_setting", false, "activation: ShortcutActivation", "null, else error string",
     {}},
    {4, "change_hold_threshold_ms_setting", false, "ms: u64", "null, else error string",
     {}},
    {5, "change_audio_feedback_setting", false, "enabled: bool", "null, else error string",
     {}},
    {6, "change_audio_feedback_volume_setting", false, "volume: f32", "null, else error string",
     {}},
    {7, "change_sound_theme_setting", false, "theme: string", "null, else error string",
     {}},
    {8, "change_theme_setting", false, "theme: string", "null, else error string",
     {}},
    {9, "change_start_hidden_setting", false, "enabled: bool", "null, else error string",
     {}},
    {10, "change_autostart_setting", false, "enabled: bool", "null, else error string",
     {}},
    {11, "change_translate_to_english_setting", false, "enabled: bool", "null, else error string",
     {}},
    {12, "change_selected_language_setting", false, "language: string", "null, else error string",
     {}},
    {13, "change_spoken_languages_setting", false, "languages: list of string", "null, else error string",
     {}},
    {14, "change_overlay_position_setting", false, "position: string", "null, else error string",
     {}},
    {15, "change_overlay_style_setting", false, "style: string", "null, else error string",
     {}},
    {16, "change_debug_mode_setting", false, "enabled: bool", "null, else error string",
     {}},
    {17, "change_word_correction_threshold_setting", false, "threshold: f64", "null, else error string",
     {}},
    {18, "change_extra_recording_buffer_setting", false, "ms: u64", "null, else error string",
     {}},
    {19, "change_language_detection_setting", false, "mode: LanguageDetectionMode", "null, else error string",
     {}},
    {20, "change_language_detection_window_setting", false, "secs: u32", "null, else error string",
     {}},
    {21, "change_paste_delay_ms_setting", false, "ms: u64", "null, else error string",
     {}},
    {22, "change_paste_delay_after_ms_setting", false, "ms: u64", "null, else error string",
     {}},
    {23, "change_reliable_paste_setting", false, "enabled: bool", "null, else error string",
     {}},
    {24, "change_paste_method_setting", false, "method: string", "null, else error string",
     {}},
    {25, "get_available_typing_tools", false, "", "list of string",
     {}},
    {26, "change_typing_tool_setting", false, "tool: string", "null, else error string",
     {}},
    {27, "change_external_script_path_setting", false, "path: string | null", "null, else error string",
     {}},
    {28, "change_clipboard_handling_setting", false, "handling: string", "null, else error string",
     {}},
    {29, "change_auto_submit_setting", false, "enabled: bool", "null, else error string",
     {}},
    {30, "change_auto_submit_key_setting", false, "key: string", "null, else error string",
     {}},
    {31, "change_post_process_enabled_setting", false, "enabled: bool", "null, else error string",
     {}},
    {32, "change_experimental_enabled_setting", false, "enabled: bool", "null, else error string",
     {}},
    {33, "change_post_process_base_url_setting", false, "providerId: string; baseUrl: string", "null, else error string",
     {}},
    {34, "change_post_process_api_format_setting", false, "providerId: string; apiFormat: PostProcessApiFormat", "null, else error string",
     {}},
    {35, "change_post_process_api_key_setting", false, "providerId: string; apiKey: string", "null, else error string",
     {}},
    {36, "change_post_process_model_setting", false, "providerId: string; model: string", "null, else error string",
     {}},
    {37, "set_post_process_provider", false, "providerId: string", "null, else error string",
     {}},
    {38, "fetch_post_process_models", true, "providerId: string", "list of string, else error string",
     {}},
    {39, "add_post_process_prompt", false, "name: string; prompt: string", "LLMPrompt, else error string",
     {}},
    {40, "update_post_process_prompt", false, "id: string; name: string; prompt: string", "null, else error string",
     {}},
    {41, "delete_post_process_prompt", false, "id: string", "null, else error string",
     {}},
    {42, "set_post_process_selected_prompt", false, "id: string", "null, else error string",
     {}},
    {43, "update_custom_words", false, "words: list of string", "null, else error string",
     {}},
    {44, "suspend_all_bindings", false, "", "null, else error string",
     {"Temporarily unregister all bindings while the user is recording a", "shortcut in the UI. This avoids firing actions while keys are recorded."}},
    {45, "resume_all_bindings", false, "", "null, else error string",
     {"Re-register all bindings after the user has finished recording."}},
    {46, "change_mute_while_recording_setting", false, "enabled: bool", "null, else error string",
     {}},
    {47, "change_append_trailing_space_setting", false, "enabled: bool", "null, else error string",
     {}},
    {48, "change_lazy_stream_close_setting", false, "enabled: bool", "null, else error string",
     {}},
    {49, "change_vad_enabled_setting", false, "enabled: bool", "null, else error string",
     {}},
    {50, "change_long_form_chunking_setting", false, "enabled: bool", "null, else error string",
     {}},
    {51, "change_vad_backend_setting", true, "backend: VadBackend", "null, else error string",
     {}},
    {52, "change_filler_word_removal_enabled_setting", false, "enabled: bool", "null, else error string",
     {}},
    {53, "change_chinese_script_setting", false, "script: ChineseScript", "null, else error string",
     {}},
    {54, "change_app_language_setting", false, "language: string", "null, else error string",
     {}},
    {55, "change_update_checks_setting", false, "enabled: bool", "null, else error string",
     {}},
    {56, "change_show_whats_new_on_update_setting", false, "enabled: bool", "null, else error string",
     {}},
    {57, "change_whats_new_last_seen_version_setting", false, "version: string", "null, else error string",
     {}},
    {58, "change_keyboard_implementation_setting", false, "implementation: string", "ImplementationChangeResult, else error string",
     {"Change the keyboard implementation with runtime switching.", "This will unregister all shortcuts from the old implementation,", "validate shortcuts for the new implementation (resetting invalid ones to defaults),", "and register them with the new implementation."}},
    {59, "get_keyboard_implementation", false, "", "string",
     {"Get the current keyboard implementation"}},
    {60, "change_show_tray_icon_setting", false, "enabled: bool", "null, else error string",
     {}},
    {61, "change_transcribe_accelerator_setting", false, "accelerator: TranscribeAcceleratorSetting", "null, else error string",
     {}},
    {62, "change_transcribe_gpu_device", false, "device: string | null", "null, else error string",
     {}},
    {63, "get_available_accelerators", true, "", "AvailableAccelerators",
     {"Return which accelerators and GPU devices are available for this build.", "", "First-call cost is dominated by enumerating GPU devices through the", "transcribe.cpp Metal/Vulkan backend, which loads dynamic libraries and", "probes hardware. Run it on the blocking pool so the webview thread", "stays responsive — see also the startup pre-warm in `lib`."}},
    {64, "start_pello_keys_recording", false, "bindingId: string", "null, else error string",
     {"Start key recording mode"}},
    {65, "stop_pello_keys_recording", false, "", "null, else error string",
     {"Stop key recording mode"}},
    {66, "get_secure_input_status", false, "", "SecureInputStatus",
     {}},
    {67, "run_keyboard_diagnostic", true, "durationSecs: u32 | null", "KeyboardDiagnosticReport, else error string",
     {}},
    {68, "trigger_update_check", false, "", "null, else error string",
     {}},
    {69, "show_main_window_command", false, "", "null, else error string",
     {}},
    {70, "cancel_operation", false, "", "none",
     {}},
    {71, "is_portable", false, "", "bool",
     {}},
    {72, "is_update_checks_locked", false, "", "bool",
     {}},
    {73, "get_app_dir_path", false, "", "string, else error string",
     {}},
    {74, "get_app_settings", false, "", "AppSettings, else error string",
     {}},
    {75, "get_default_settings", false, "", "AppSettings, else error string",
     {}},
    {76, "get_log_dir_path", false, "", "string, else error string",
     {}},
    {77, "set_log_level", false, "level: LogLevel", "null, else error string",
     {}},
    {78, "open_recordings_folder", false, "", "null, else error string",
     {}},
    {79, "open_log_dir", false, "", "null, else error string",
     {}},
    {80, "open_app_data_dir", false, "", "null, else error string",
     {}},
    {81, "check_apple_intelligence_available", false, "", "bool",
     {"Check if Apple Intelligence is available on this device.", "Called by the frontend when the user selects Apple Intelligence provider."}},
    {82, "initialize_input_simulator", false, "", "null, else error string",
     {"Initialize the keyboard and mouse simulator that types and pastes text.", "On macOS this fails while accessibility permission is not granted."}},
    {83, "initialize_shortcuts", false, "", "null, else error string",
     {"Initialize keyboard shortcuts.", "On macOS, this should be called after accessibility permissions are granted.", "This is idempotent - calling it multiple times is safe."}},
    {84, "reset_macos_permission", false, "permission: MacPermission", "null, else error string",
     {"macOS only: clear Vumo's grant of `permission` before it is requested again.", "A grant tied to an older signed build stays listed but no longer matches,", "so onboarding would wait for it forever. Called only while the permission", "reads as not granted."}},
    {85, "complete_onboarding", false, "", "null, else error string",
     {"Mark onboarding as finished; called when its last screen closes, so quitting", "midway resumes the flow."}},
    {86, "get_available_models", true, "", "list of ModelInfo, else error string",
     {}},
    {87, "get_model_info", true, "modelId: string", "ModelInfo | null, else error string",
     {}},
    {88, "download_model", true, "modelId: string", "null, else error string",
     {}},
    {89, "download_language_detector", true, "", "null, else error string",
     {"Download the language detector on its own. Progress, completion,", "cancellation and failure use the model download events under", "`LANGUAGE_DETECTOR_ID`."}},
    {90, "is_language_detector_downloaded", false, "", "bool",
     {"Whether the language detector is on disk."}},
    {91, "delete_model", true, "modelId: string", "null, else error string",
     {}},
    {92, "get_retired_models", false, "", "list of RetiredModel",
     {}},
    {93, "delete_retired_model", true, "modelId: string", "null, else error string",
     {}},
    {94, "cancel_download", true, "modelId: string", "null, else error string",
     {}},
    {95, "set_active_model", true, "modelId: string", "null, else error string",
     {}},
    {96, "get_current_model", true, "", "string, else error string",
     {}},
    {97, "get_transcription_model_status", true, "", "string | null, else error string",
     {}},
    {98, "is_model_loading", true, "", "bool, else error string",
     {}},
    {99, "rescan_local_models", true, "", "null, else error string",
     {"Re-scan local sources (custom models dir + shared HF cache) for models added", "since launch"}},
    {100, "update_microphone_mode", true, "alwaysOn: bool", "null, else error string",
     {}},
    {101, "get_microphone_mode", false, "", "bool, else error string",
     {}},
    {102, "get_windows_microphone_permission_status", false, "", "WindowsMicrophonePermissionStatus",
     {}},
    {103, "open_microphone_privacy_settings", false, "", "null, else error string",
     {}},
    {104, "get_available_microphones", true, "", "list of AudioDevice, else error string",
     {}},
    {105, "set_selected_microphone", true, "deviceName: string", "null, else error string",
     {}},
    {106, "get_selected_microphone", false, "", "string, else error string",
     {}},
    {107, "get_available_output_devices", true, "", "list of AudioDevice, else error string",
     {}},
    {108, "set_selected_output_device", false, "deviceName: string", "null, else error string",
     {}},
    {109, "get_selected_output_device", false, "", "string, else error string",
     {}},
    {110, "play_test_sound", true, "soundType: string", "none",
     {}},
    {111, "check_custom_sounds", false, "", "CustomSounds",
     {}},
    {112, "set_clamshell_microphone", false, "deviceName: string", "null, else error string",
     {}},
    {113, "get_clamshell_microphone", false, "", "string, else error string",
     {}},
    {114, "is_recording", false, "", "bool",
     {}},
    {115, "get_microphone_channels", true, "deviceName: string", "u16, else error string",
     {}},
    {116, "set_selected_channel", true, "channel: u16 | null", "null, else error string",
     {}},
    {117, "change_airpods_mode_setting", true, "enabled: bool", "null, else error string",
     {}},
    {118, "set_model_unload_timeout", false, "timeout: ModelUnloadTimeout", "none",
     {}},
    {119, "get_model_load_status", false, "", "ModelLoadStatus, else error string",
     {}},
    {120, "get_language_status", false, "modelId: string", "LanguageStatus",
     {"The language transcription on `model_id` will use, for the picker."}},
    {121, "unload_model_manually", false, "", "null, else error string",
     {}},
    {122, "get_history_entries", true, "cursor: i64 | null; limit: usize | null", "PaginatedHistory, else error string",
     {}},
    {123, "toggle_history_entry_saved", true, "id: i64", "null, else error string",
     {}},
    {124, "get_audio_file_path", true, "fileName: string", "string, else error string",
     {}},
    {125, "delete_history_entry", true, "id: i64", "null, else error string",
     {}},
    {126, "retry_history_entry_transcription", false, "id: i64", "none",
     {"Queues the entry to be transcribed again with the current model. Its", "progress and outcome arrive as `TranscriptionJob` events."}},
    {127, "cancel_history_entry_transcription", false, "id: i64", "none",
     {"Stops the entry's background transcription: a queued one is dropped, a", "running one stops after the chunk it is on. The entry keeps the text it", "had before."}},
    {128, "transcribe_file", true, "path: string", "HistoryEntry, else error string",
     {"Adds an audio or video file to History and queues its transcription.", "Fails without adding anything if the file has no audio Vumo can read."}},
    {129, "update_history_limit", true, "limit: usize", "null, else error string",
     {}},
    {130, "update_recording_retention_period", true, "period: string", "null, else error string",
     {}},
    {131, "is_laptop", false, "", "bool, else error string",
     {"Stub implementation for non-macOS platforms", "Always returns false since laptop detection is macOS-specific"}},
    {132, "get_active_notices", false, "", "list of Notice",
     {}},
    {133, "dismiss_notice", false, "source: NoticeSource; code: NoticeCode", "none",
     {"The user is done with a notice. Matching the code leaves alone a newer", "notice that replaced it after the user's view was drawn."}},
    {134, "dismiss_overlay_notice", false, "", "none",
     {"Hides the overlay notice; it stays active in the tray and footer."}},
    {135, "get_appearance_settings", false, "", "AppearanceSettings, else error string",
     {"The interface language, the theme and the overlay position: the part of", "the settings that either window may read."}},
};
// clang-format on

std::string args_of(const CommandRecord& c) {
  // Builds the text that the `args` column holds: the arguments provider_id and base_url, both
  // strings, become "providerId: string; baseUrl: string". A command without arguments gives the
  // empty string.
  std::string out;
  for (const auto& [name, type] : c.args) {
    // Testing for an empty text is enough to find the first argument, since each one appends at
    // least ": ".
    if (!out.empty()) out += "; ";
    // The record keeps the snake case name; only here is it turned into the key that a page sends.
    out += wire_key(name) + ": " + notation(type);
  }
  return out;
}

std::string result_of(const CommandRecord& c) {
  // "none" stands for a command with no result type at all. One that returns the unit type has a
  // result and reads "null", so the two forms must not be merged.
  if (!c.result) return "none";
  std::string out = notation(*c.result);
  // change_binding, for example, gives "BindingResponse, else error string", while is_portable has
  // no error type and stays at "bool".
  if (c.error) out += ", else error " + notation(*c.error);
  return out;
}

// Rebuilds the stored form of a documentation text: {"a", "", "b"} becomes " a", an empty line and
// " b", joined by line feeds. No lines at all give an empty text, which is what undocumented
// commands carry.
std::string doc_of(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    // A blank line gets no space, so the stored text must have none there either; see
    // get_available_accelerators, whose second line is blank.
    if (!lines[i].empty()) out += " " + std::string(lines[i]);
  }
  return out;
}

TEST(IpcCommandCollection, MatchesTheCommandTableRowByRow) {
  // Collecting needs a map to enter the named types into. Its content is not looked at here; the
  // tests of the type map do that.
  TypeMap types;
  auto commands = collect_command_types(types);
  // Has to stop the test on a mismatch, because the loop below indexes `commands` by the length of
  // the expected table.
  ASSERT_EQ(commands.size(), kCommands.size());
  // Holds because the collector reserves room for all rows before it adds the first. The standard
  // promises only at least the requested capacity, so this also counts on the library allocating
  // exactly that much.
  EXPECT_EQ(commands.capacity(), 135u);
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const CommandRow& row = kCommands[i];
    const CommandRecord& c = commands[i];
    // Adds the command's name to each failure reported in this turn of the loop, as the checks
    // themselves do not print it.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.position, static_cast<int>(i) + 1);
    EXPECT_EQ(c.name, row.name);
    EXPECT_EQ(c.is_async, row.is_async);
    EXPECT_EQ(args_of(c), row.args);
    EXPECT_EQ(result_of(c), row.result);
    EXPECT_EQ(c.docs, doc_of(row.doc));
    // The command rows have no column for this and the collector does not set it, so the flag must
    // keep its default.
    EXPECT_FALSE(c.deprecated);
  }
}

TEST(IpcCommandCollection, KeepsSnakeCaseNamesAndCountsRunModesAndResultForms) {
  TypeMap types;
  auto commands = collect_command_types(types);
  // Returns a copy of the record and dereferences the search result directly, so it may only be
  // asked for names that are in the collection.
  auto find = [&](std::string_view name) {
    return *std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c.name == name; });
  };
  // Argument names are stored in snake case even though a page sends "providerId"; storing the
  // wire form here would lose the declared name.
  EXPECT_EQ(find("change_post_process_api_format_setting").args.at(0).first, "provider_id");
  EXPECT_EQ(find("run_keyboard_diagnostic").args.at(0).first, "duration_secs");
  EXPECT_EQ(wire_key("always_on"), "alwaysOn");
  // A name without an underscore has nothing to convert and comes back unchanged.
  EXPECT_EQ(wire_key("level"), "level");

  // The run mode is counted independently of the result form. `none` and `plain` exclude each
  // other, so with 135 commands the remaining 135 - 7 - 14 = 114 have both a result and an error
  // type.
  int async = 0, none = 0, plain = 0;
  for (const auto& c : commands) {
    // A bool adds 0 or 1, so these sums count the commands for which the condition holds.
    async += c.is_async;
    none += !c.result;
    // Counts commands that return a value and have no error type, such as is_portable.
    plain += c.result && !c.error;
  }
  EXPECT_EQ(async, 31);
  EXPECT_EQ(none, 7);
  EXPECT_EQ(plain, 14);
}

// Every named type that a command or a typed event refers to.
const std::set<std::string> kNamedTypes = {
    "AppSettings", "AppearanceSettings", "AudioDevice", "AutoSubmitKey", "AutoUnavailableReason", "AvailableAccelerators",
    "BindingResponse", "ChineseScript", "ClipboardHandling", "CustomSounds", "GpuDeviceOption",
    "HistoryEntry", "HistoryUpdatePayload", "ImplementationChangeResult", "KeyboardDiagnosticReport",
    "KeyboardImplementation", "LLMPrompt", "LanguageDetectionMode", "LanguageSource", "LanguageStatus",
    "LogLevel", "MacPermission", "ModelInfo", "ModelLoadStatus", "ModelSource", "ModelUnloadTimeout",
    "Notice", "NoticeCode", "NoticeLevel", "NoticeSource", "NoticesChanged", "OverlayPosition",
    "OverlayStyle", "PaginatedHistory", "PasteMethod", "PermissionAccess", "PostProcessApiFormat",
    "PostProcessProvider", "RecordingPhase", "RecordingRetentionPeriod", "RecordingStateEvent",
    "RetiredModel", "SecretMap", "SecureInputStatus", "ShortcutActivation", "ShortcutBinding",
    "SoundTheme", "StreamPhase", "StreamPhaseEvent", "StreamTextEvent", "StreamWorkKind", "Theme",
    "TranscribeAcceleratorSetting", "TranscriptionCompleteEvent", "TranscriptionJob",
    "TranscriptionJobStatus", "TranscriptionOutcome", "TypingTool", "VadBackend",
    "WindowsMicrophonePermissionStatus",
};

TEST(IpcTypeMap, DescribesEveryNamedTypeExactlyOnce) {
  // Uses the whole surface, not just the commands: RecordingStateEvent, for one, is in the
  // expected set although no command row names it.
  auto surface = build_surface();
  ASSERT_TRUE(surface) << surface.error();
  auto& built = *surface;
  // A multiset keeps repeats. Entries are keyed by name and id, so one name entered under two ids
  // would give two keys that a plain set would merge.
  std::multiset<std::string> names;
  for (const auto& [key, type] : built.types.entries()) {
    names.insert(key.name);
    // The key and the description each carry the name and id; a builder that filled in a different
    // one would leave an entry that contradicts its own key.
    EXPECT_EQ(key.name, type.name);
    EXPECT_EQ(key.id, type.id);
    // An entry whose body is still std::monostate was entered but never became a record, an alias
    // or an enum.
    EXPECT_FALSE(std::holds_alternative<std::monostate>(type.body)) << type.name;
    EXPECT_FALSE(type.defined_at.module.empty()) << type.name;
    // The line defaults to 0 in the row, so a greater value shows that a source position was
    // really given.
    EXPECT_GT(type.defined_at.line, 0u) << type.name;
  }
  // Compares the names with repeats removed; the count on the next line then rules out repeats.
  // Only both together show that each name occurs exactly once.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kNamedTypes);
  EXPECT_EQ(names.size(), kNamedTypes.size());

  // Describing everything again against the full map enters nothing and
  // yields the same records.
  TypeMap again = built.types;
  // Works on a copy, so `built` stays as the reference. Equal records mean that a type already in
  // the map is referred to in the same way as one that has just been entered.
  EXPECT_EQ(collect_command_types(again), built.commands);
  // The comparison covers the whole map, so a type entered a second time or altered by the second
  // pass would show here.
  EXPECT_EQ(again, built.types);
}

TEST(IpcTypeMap, AnUndescribedTypeIsTheMapsFault) {
  TypeMap sound;
  (void)collect_command_types(sound);
  // Guards the other checks: the real tables must resolve completely, so a fault can only come
  // from a text that names something undescribed.
  EXPECT_FALSE(sound.fault());

  TypeMap types;
  // The unknown name sits two layers deep, under nullable and list. It is noted as a fault but
  // still referred to by its text, so the notation comes back unchanged.
  EXPECT_EQ(notation(table::parse_type(types, "list of NoSuchType | null")), "list of NoSuchType | null");
  (void)table::parse_type(types, "map of string");
  ASSERT_TRUE(types.fault());
  // The second text is faulty too, as "map of string" has no " to " part, yet the message still
  // names NoSuchType: the first fault is kept and later ones do not replace it.
  EXPECT_EQ(*types.fault(), "the command surface names an undescribed type: NoSuchType");
  // Unknown names are referred to without being entered, so a faulty text leaves no half-made
  // entry behind.
  EXPECT_EQ(types.size(), 0u);
}

TEST(IpcTypeMap, EntersATypeOnceAndRefersToItAfterwards) {
  TypeMap types;
  // Static, so the lambda can count without capturing anything. It outlives one run of the test,
  // hence the reset on the next line, which matters when the test is repeated in the same process.
  static int builds = 0;
  builds = 0;
  // Describes a record that contains itself. The nested enter happens while the outer one is still
  // building, so the map must hold an entry for the key before it calls the builder; otherwise the
  // inner builder would run and report the failure.
  auto build = [](TypeMap& t) {
    ++builds;
    NamedType n;
    n.name = "Node";
    // A type that refers to itself finds its own placeholder.
    n.body = RecordBody{{make_field("next", TypeExpr::nullable(t.enter("Node", 7, [](TypeMap&) -> NamedType { ADD_FAILURE() << "described twice"; return {}; })), "", false)}};
    return n;
  };
  EXPECT_EQ(types.enter("Node", 7, build), TypeExpr::named("Node"));
  // The same name and id again: the map answers with a reference and leaves the builder alone,
  // which the count of 1 below confirms.
  EXPECT_EQ(types.enter("Node", 7, build), TypeExpr::named("Node"));
  EXPECT_EQ(builds, 1);
  // Must hold before the next line, which dereferences the result of find.
  ASSERT_EQ(types.size(), 1u);
  // The inner reference is by name, so a recursive type is written as "Node | null" and not
  // expanded without end.
  EXPECT_EQ(notation(std::get<RecordBody>(types.find("Node")->body).fields.at(0).type), "Node | null");
}

// Lists the fields in declaration order as "name: type", for example "id: i64". Names stay as
// declared, without the conversion that args_of applies. The type must be a record: std::get
// throws for another kind of body, which fails the test.
std::vector<std::string> field_list(const NamedType& t) {
  std::vector<std::string> out;
  for (const auto& f : std::get<RecordBody>(t.body).fields) out.push_back(f.name + ": " + notation(f.type));
  return out;
}

// The names in declaration order, leaving out the fields and documentation of the variants. As in
// field_list, a body of another kind makes std::get throw.
std::vector<std::string> variant_names(const NamedType& t) {
  std::vector<std::string> out;
  for (const auto& v : std::get<EnumBody>(t.body).variants) out.push_back(v.name);
  return out;
}

TEST(IpcTypeMap, SettingsRecordHasItsSixtySevenOptionalFieldsInOrder) {
  auto surface = build_surface();
  ASSERT_TRUE(surface) << surface.error();
  auto& built = *surface;
  const NamedType* settings = built.types.find("AppSettings");
  ASSERT_NE(settings, nullptr);
  // Refers into `surface`, which therefore has to live until the last check on the fields.
  const auto& fields = std::get<RecordBody>(settings->body).fields;
  // The settings code's own key list is the yardstick, so a key added on one side only is caught.
  // Stopping here also keeps the indexing below within both lists.
  ASSERT_EQ(fields.size(), settings::kSettingsKeys.size());
  int documented = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Compared position by position, so two swapped fields fail even though the set of names is
    // the same.
    EXPECT_EQ(fields[i].name, settings::kSettingsKeys[i]);
    // `optional` is about the member being allowed to be absent and is separate from a nullable
    // type: history_limit is optional here although its type is plain "usize".
    EXPECT_TRUE(fields[i].optional) << fields[i].name;
    EXPECT_FALSE(fields[i].deprecated || fields[i].flatten);
    documented += !fields[i].docs.empty();
  }
  // Fifteen fields carry documentation; the other 52 of the 67 must have an empty text.
  EXPECT_EQ(documented, 67 - 52);
  // Dereferences the search result without a check, so only names that are in the record may be
  // passed.
  auto type_of = [&](std::string_view name) {
    return notation(std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; })->type);
  };
  EXPECT_EQ(type_of("selected_channel"), "u16 | null");
  EXPECT_EQ(type_of("history_limit"), "usize");
  EXPECT_EQ(type_of("word_correction_threshold"), "f64");
  EXPECT_EQ(type_of("audio_feedback_volume"), "f32");
  // The nullable part belongs to the whole list, so the list may be null but its words may not.
  EXPECT_EQ(type_of("custom_filler_words"), "list of string | null");
  // An alias is referred to by its name and not replaced by its target; the target is checked
  // separately at the end of this test.
  EXPECT_EQ(type_of("post_process_api_keys"), "SecretMap");
  EXPECT_EQ(type_of("post_process_models"), "map of string to string");
  EXPECT_EQ(type_of("bindings"), "map of string to ShortcutBinding");

  // The counterpart to the settings record: the flag comes from each field's row, so a nested
  // record can have all its members required.
  for (const auto& f : std::get<RecordBody>(built.types.find("ShortcutBinding")->body).fields)
    EXPECT_FALSE(f.optional) << f.name;
  // Collected into one list so that the comparison shows at which position a flag differs: the
  // first three members are required and the last four may be absent.
  std::vector<bool> optional;
  for (const auto& f : std::get<RecordBody>(built.types.find("PostProcessProvider")->body).fields)
    optional.push_back(f.optional);
  EXPECT_EQ(optional, (std::vector<bool>{false, false, false, true, true, true, true}));
  EXPECT_EQ(notation(std::get<AliasBody>(built.types.find("SecretMap")->body).type), "map of string to string");
}

TEST(IpcTypeMap, EnumsCarryExactlyTheirSerialisedNames) {
  // Both spelling and order count, since the lists are compared as vectors. Most names are in
  // snake case, but ModelSource and NoticeCode keep capitals, so the spelling cannot be derived
  // from one common rule.
  const std::vector<std::pair<std::string, std::vector<std::string>>> kEnums = {
      {"ShortcutActivation", {"toggle", "push_to_talk", "hold_or_toggle"}},
      {"LanguageDetectionMode", {"when_needed", "always"}},
      {"PostProcessApiFormat", {"openai", "anthropic"}},
      {"VadBackend", {"silero", "earshot"}},
      {"ChineseScript", {"as_transcribed", "simplified", "traditional_tw", "traditional_hk"}},
      {"TranscribeAcceleratorSetting", {"auto", "cpu", "gpu"}},
      {"LogLevel", {"trace", "debug", "info", "warn", "error"}},
      {"ModelUnloadTimeout", {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"}},
      {"SoundTheme", {"marimba", "pop", "custom"}},
      {"OverlayPosition", {"top", "bottom"}},
      {"RecordingRetentionPeriod", {"never", "preserve_limit", "days3", "weeks2", "months3"}},
      {"PasteMethod", {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"}},
      {"ClipboardHandling", {"dont_modify", "copy_to_clipboard"}},
      {"AutoSubmitKey", {"enter", "ctrl_enter", "cmd_enter"}},
      {"Theme", {"system", "light", "dark"}},
      {"KeyboardImplementation", {"framework", "pello_keys", "none"}},
      {"TypingTool", {"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"}},
      {"OverlayStyle", {"none", "minimal", "live"}},
      {"LanguageSource", {"selected", "model", "detected", "fallback"}},
      {"PermissionAccess", {"allowed", "denied", "unknown"}},
      {"MacPermission", {"accessibility", "microphone"}},
      {"NoticeLevel", {"error", "warning"}},
      {"NoticeSource", {"dictation", "file", "model", "history", "settings", "shortcut", "delivery"}},
      {"NoticeCode",
       {"TranscriptionFailed", "PasteFailed", "NoMicrophone", "MicrophoneSilent", "MicPermissionDenied",
        "RecordingFailed", "ModelLoadFailed", "NoModelSelected", "PostProcessFailed", "FileTranscriptionFailed",
        "FilePostProcessFailed", "RecordingNotSaved", "HistoryNotSaved", "HistoryReset", "SettingsReset",
        "DictationNotSaved", "SettingsRepaired", "PasteKeysHeld", "PasteFocusMoved", "RecordingInterrupted",
        "ShortcutUnavailable", "HistoryRepaired", "RecordingNotDeleted",
        "PasteNotSubmitted", "PasteIncomplete", "PasteKeyboardGrabbed", "PasteNotTaken",
        "PasteNotTakenInHistory", "MicrophoneOpenFailed", "TypingCancelled", "TypingFocusMoved",
        "TypingWindowClosed", "TypingStoppedByClick", "TypingWindowClosedWholeText", "TypingWindowSilent",
        "TypingSpareKeysRunOut", "TypingStoppedByKey", "TypingLayoutChanged", "TypingMayNotHaveArrived",
        "TypingStoppedByQuit", "TypingBeforeEndMayNotHaveArrived"}},
      {"StreamPhase", {"listening", "working"}},
      {"StreamWorkKind", {"transcribing", "polishing"}},
      {"RecordingPhase", {"started", "locked", "stopped", "cancelled"}},
      {"TranscriptionOutcome", {"typed", "empty", "silent", "failed"}},
      {"ModelSource", {"Url", "HuggingFace", "Local"}},
      {"LanguageStatus", {"selected", "auto", "detector_missing", "auto_unavailable"}},
      {"AutoUnavailableReason", {"one_language", "undetectable", "no_match"}},
      {"HistoryUpdatePayload", {"added", "updated", "deleted", "toggled"}},
      {"TranscriptionJobStatus", {"queued", "running", "finished", "failed"}},
  };
  auto surface = build_surface();
  ASSERT_TRUE(surface) << surface.error();
  auto& built = *surface;
  for (const auto& [name, values] : kEnums) {
    const NamedType* t = built.types.find(name);
    // Ends the test on an unknown name, because the next line dereferences the pointer.
    ASSERT_NE(t, nullptr) << name;
    // Looks at the names only. Enums whose variants carry fields, such as LanguageStatus, are
    // listed like the plain ones; their tags are checked below.
    EXPECT_EQ(variant_names(*t), values) << name;
  }
  // Returns the tag by value. The name must belong to an enum in the map, as neither the pointer
  // nor the kind of body is checked here.
  auto tag = [&](std::string_view name) { return std::get<EnumBody>(built.types.find(name)->body).tag; };
  EXPECT_EQ(tag("LanguageStatus"), "kind");
  EXPECT_EQ(tag("AutoUnavailableReason"), "kind");
  // Tagged enums do not share one tag name: "kind", "action" and "state" are all in use, so a
  // reader of these values has to take the tag from the description.
  EXPECT_EQ(tag("HistoryUpdatePayload"), "action");
  EXPECT_EQ(tag("TranscriptionJobStatus"), "state");
  // An untagged row has to arrive as an empty text, because that is how the tables mark external
  // tagging.
  EXPECT_EQ(tag("ModelSource"), "");
  EXPECT_EQ(tag("NoticeCode"), "");
}

TEST(IpcTypeMap, RecordsKeepTheirFieldsTypesAndDocumentation) {
  auto surface = build_surface();
  ASSERT_TRUE(surface) << surface.error();
  auto& built = *surface;
  // The whole list is compared, so a new, missing or moved field fails. The nullable entries also
  // check that parsing a field's type and writing it in the notation give the same text back.
  EXPECT_EQ(field_list(*built.types.find("HistoryEntry")),
            (std::vector<std::string>{"id: i64", "file_name: string", "timestamp: i64", "saved: bool", "title: string",
                                      "transcription_text: string", "post_processed_text: string | null",
                                      "post_process_prompt: string | null", "post_process_requested: bool",
                                      "source_name: string | null", "language: string | null",
                                      "language_source: LanguageSource | null"}));
  EXPECT_EQ(field_list(*built.types.find("Notice")),
            (std::vector<std::string>{"code: NoticeCode", "level: NoticeLevel", "source: NoticeSource",
                                      "detail: string | null", "hooked: bool"}));
  // Only the number of fields is held here, so renaming one of them would not be noticed by this
  // line.
  EXPECT_EQ(field_list(*built.types.find("SecureInputStatus")).size(), 9u);
  // Picks the field by position, so a field added in front of it fails the check just as a changed
  // type does.
  EXPECT_EQ(field_list(*built.types.find("KeyboardDiagnosticReport")).at(3), "key_down: u32");
  EXPECT_EQ(field_list(*built.types.find("GpuDeviceOption")).at(2), "total_vram_mb: usize");
  EXPECT_EQ(field_list(*built.types.find("PaginatedHistory")),
            (std::vector<std::string>{"entries: list of HistoryEntry", "has_more: bool"}));

  const auto& sustained = std::get<RecordBody>(built.types.find("SecureInputStatus")->body).fields.at(1);
  // Shows the stored form of field documentation: each line keeps its leading space and lines are
  // joined by a line feed, the same form that doc_of rebuilds for commands.
  EXPECT_EQ(sustained.docs,
            " Enabled continuously long enough to be considered stuck (not just a\n password field gaining momentary "
            "focus)");
  const auto& kind = std::get<RecordBody>(built.types.find("StreamPhaseEvent")->body).fields.at(1);
  // This field is both optional and nullable. The two come from different columns of its row, the
  // flag and the " | null" of the type text, so each needs its own check.
  EXPECT_TRUE(kind.optional);
  EXPECT_EQ(notation(kind.type), "StreamWorkKind | null");

  const auto& status = std::get<EnumBody>(built.types.find("LanguageStatus")->body);
  // Index 3 is auto_unavailable. Its field list has to exist before the next line reaches into it,
  // where the second field must name the enum of reasons.
  ASSERT_TRUE(status.variants.at(3).fields.has_value());
  EXPECT_EQ(notation(status.variants.at(3).fields->at(1).type), "AutoUnavailableReason");
  // Index 1 is "auto", a variant without fields: its list is absent altogether, which is not the
  // same as present and empty.
  EXPECT_FALSE(status.variants.at(1).fields.has_value());

  const NamedType* settings = built.types.find("AppSettings");
  // The module is the directory and the file is the full path below the same root, so the two
  // columns of a type's row must not be swapped.
  EXPECT_EQ(settings->defined_at.module, "src/settings");
  EXPECT_EQ(settings->defined_at.file, "src/settings/settings_types.h");
}

}  // namespace
}  // namespace vumo::ipc
