// A realistic settings record and the answers of the commands the settings
// pages call, for the end-to-end test of the settings pages.

const binding = (id, name, keys) => ({ id, name, description: "", default_binding: keys, current_binding: keys });

export const SETTINGS = {
  settings_schema_version: 3,
  bindings: {
    transcribe: binding("transcribe", "Transcribe", "ctrl+space"),
    cancel: binding("cancel", "Cancel", "escape"),
    transcribe_with_post_process: binding("transcribe_with_post_process", "Transcribe with post-processing", "ctrl+shift+space"),
  },
  shortcut_activation: "hold_or_toggle",
  hold_threshold_ms: 300,
  audio_feedback: true,
  audio_feedback_volume: 0.6,
  sound_theme: "marimba",
  start_hidden: false,
  autostart_enabled: true,
  update_checks_enabled: true,
  show_whats_new_on_update: true,
  whats_new_last_seen_version: "0.10.0",
  selected_model: "whisper-small",
  onboarding_completed: true,
  always_on_microphone: false,
  selected_microphone: "USB Microphone",
  selected_channel: null,
  clamshell_microphone: null,
  selected_output_device: null,
  translate_to_english: false,
  selected_language: "auto",
  spoken_languages: ["en", "de", "zh"],
  overlay_position: "bottom",
  debug_mode: true,
  log_level: "info",
  custom_words: ["Vumo", "Kubernetes", "PostgreSQL"],
  model_unload_timeout: "min5",
  word_correction_threshold: 0.18,
  history_limit: 5,
  recording_retention_period: "preserve_limit",
  paste_method: "ctrl_v",
  clipboard_handling: "dont_modify",
  auto_submit: false,
  auto_submit_key: "enter",
  post_process_enabled: true,
  post_process_provider_id: "openai",
  post_process_providers: [
    { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false, api_format: "openai" },
    { id: "anthropic", label: "Anthropic", base_url: "https://api.anthropic.com/v1", allow_base_url_edit: false, api_format: "anthropic" },
    { id: "custom", label: "Custom", base_url: "http://localhost:11434/v1", allow_base_url_edit: true, api_format: "openai" },
  ],
  post_process_api_keys: { openai: "sk-test-0123456789abcdef" },
  post_process_models: { openai: "gpt-4o-mini" },
  post_process_prompts: [
    { id: "default_improve", name: "Improve transcription", prompt: "Fix spelling and punctuation of the following text:\n${output}" },
    { id: "p2", name: "Bullet points", prompt: "Turn this into a short bullet list:\n${output}" },
  ],
  post_process_selected_prompt_id: "default_improve",
  mute_while_recording: false,
  append_trailing_space: false,
  app_language: "en",
  theme: "light",
  experimental_enabled: true,
  lazy_stream_close: false,
  keyboard_implementation: "framework",
  show_tray_icon: true,
  paste_delay_ms: 60,
  paste_delay_after_ms: 60,
  reliable_paste: false,
  typing_tool: "auto",
  external_script_path: null,
  filler_word_removal_enabled: true,
  chinese_script: "simplified",
  transcribe_accelerator: "auto",
  transcribe_gpu_device: null,
  extra_recording_buffer_ms: 0,
  vad_enabled: true,
  vad_backend: "silero",
  long_form_chunking: true,
  language_detection: "when_needed",
  language_detection_window_secs: 5,
  overlay_style: "live",
};

const model = (id, name, languages, extra = {}) => ({
  id,
  name,
  description: "",
  filename: `${id}.gguf`,
  source: "Local",
  size_mb: 466,
  is_downloaded: true,
  is_downloading: false,
  partial_size: 0,
  accuracy_score: 0.8,
  speed_score: 0.6,
  supports_translation: true,
  is_recommended: true,
  supported_languages: languages,
  supports_language_selection: true,
  is_custom: false,
  supports_streaming: false,
  supports_language_detection: true,
  ...extra,
});

const now = 1765700000;
const entry = (id, minutesAgo, text, extra = {}) => ({
  id,
  file_name: `vumo-${id}.wav`,
  timestamp: now - minutesAgo * 60,
  saved: false,
  title: "",
  transcription_text: text,
  post_processed_text: null,
  post_process_prompt: null,
  post_process_requested: false,
  source_name: null,
  language: "en",
  language_source: "detected",
  ...extra,
});

export const HISTORY = [
  entry(12, 3, "Remind me to send the quarterly report to Dana before Friday and to book the meeting room for Tuesday."),
  entry(11, 45, "Thanks for the quick reply. I'll review the draft tonight.", { saved: true }),
  entry(10, 180, "", { source_name: "interview-2026-12-01.m4a" }),
  entry(9, 600, "Shopping list: oat milk, coffee beans, two lemons, and bread."),
];

// Half a second of a quiet 440 Hz tone, 8 kHz mono 16-bit PCM, as the bytes
// of a WAV file.
// A recording of a tone, `seconds` long.
export function toneWav(seconds = 0.5) {
  const rate = 8000;
  const samples = rate * seconds;
  const buffer = Buffer.alloc(44 + samples * 2);
  buffer.write("RIFF", 0);
  buffer.writeUInt32LE(36 + samples * 2, 4);
  buffer.write("WAVEfmt ", 8);
  buffer.writeUInt32LE(16, 16);
  buffer.writeUInt16LE(1, 20);
  buffer.writeUInt16LE(1, 22);
  buffer.writeUInt32LE(rate, 24);
  buffer.writeUInt32LE(rate * 2, 28);
  buffer.writeUInt16LE(2, 32);
  buffer.writeUInt16LE(16, 34);
  buffer.write("data", 36);
  buffer.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) buffer.writeInt16LE(Math.round(2000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return [...buffer];
}

export const ANSWERS = {
  get_available_microphones: [
    { index: "1", name: "USB Microphone", is_default: false },
    { index: "2", name: "Built-in Audio Analog Stereo", is_default: true },
  ],
  get_available_output_devices: [{ index: "1", name: "Speakers", is_default: true }],
  get_microphone_channels: 2,
  get_available_models: [
    model("whisper-small", "Whisper Small", ["en", "de", "fr", "es", "zh", "ja"]),
    model("parakeet", "Parakeet", ["en"], { supports_translation: false, supports_language_selection: false }),
  ],
  get_current_model: "whisper-small",
  get_language_status: { kind: "auto" },
  is_language_detector_downloaded: true,
  get_app_dir_path: "/home/dana/.local/share/app.vumo",
  get_log_dir_path: "/home/dana/.local/share/app.vumo/logs",
  get_available_typing_tools: ["auto", "xdotool"],
  get_available_accelerators: {
    transcribe: ["auto", "gpu", "cpu"],
    gpu_devices: [{ id: "vk0", name: "Radeon RX 7600", total_vram_mb: 8192 }],
  },
  is_laptop: true,
  get_history_entries: { entries: HISTORY, has_more: false },
  get_audio_file_path: "/home/dana/.local/share/app.vumo/recordings/vumo-12.wav",
  fetch_post_process_models: ["gpt-4o-mini", "gpt-4o", "o3-mini"],
  change_binding: { success: true, binding: null, error: null },
  reset_binding: { success: true, binding: null, error: null },
};

// Every setting command the pages may send answers null.
for (const cmd of [
  "change_shortcut_activation_setting", "change_spoken_languages_setting", "change_chinese_script_setting",
  "change_selected_language_setting", "change_translate_to_english_setting", "set_selected_microphone",
  "set_selected_channel", "change_mute_while_recording_setting", "change_audio_feedback_setting",
  "set_selected_output_device", "change_audio_feedback_volume_setting", "change_app_language_setting",
  "change_show_whats_new_on_update_setting", "open_app_data_dir", "open_log_dir", "change_start_hidden_setting",
  "change_autostart_setting", "change_show_tray_icon_setting", "change_overlay_style_setting",
  "change_overlay_position_setting", "set_model_unload_timeout", "change_experimental_enabled_setting",
  "change_paste_method_setting", "change_typing_tool_setting", "change_external_script_path_setting",
  "change_clipboard_handling_setting", "change_auto_submit_setting", "change_auto_submit_key_setting",
  "change_vad_enabled_setting", "change_long_form_chunking_setting", "change_filler_word_removal_enabled_setting",
  "update_custom_words", "change_append_trailing_space_setting", "update_history_limit",
  "update_recording_retention_period", "change_post_process_enabled_setting", "change_transcribe_gpu_device",
  "change_transcribe_accelerator_setting", "change_lazy_stream_close_setting", "change_vad_backend_setting",
  "change_language_detection_setting", "set_log_level", "change_update_checks_setting", "change_sound_theme_setting",
  "play_test_sound", "change_word_correction_threshold_setting", "change_paste_delay_ms_setting",
  "change_paste_delay_after_ms_setting", "change_hold_threshold_ms_setting", "change_extra_recording_buffer_setting",
  "change_language_detection_window_setting", "update_microphone_mode", "set_clamshell_microphone",
  "set_post_process_provider", "change_post_process_api_key_setting", "change_post_process_model_setting",
  "change_post_process_base_url_setting", "change_post_process_api_format_setting", "update_post_process_prompt",
  "delete_post_process_prompt", "set_post_process_selected_prompt", "toggle_history_entry_saved",
  "delete_history_entry", "retry_history_entry_transcription", "cancel_history_entry_transcription",
  "open_recordings_folder", "plugin:opener|open_url", "suspend_all_bindings", "resume_all_bindings",
  "change_reliable_paste_setting",
]) {
  ANSWERS[cmd] ??= null;
}
