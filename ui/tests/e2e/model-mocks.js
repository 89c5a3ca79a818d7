// The model commands for the end-to-end runs, over a registry the test can
// change: window.__mock.registry (ModelInfo records) and window.__mock.current.
// A download stays open until the test calls window.__mock.finishDownload(id,
// ok). `options` = { registry, current, loaded }.
export function installModelMocks(options) {
  const mock = window.__mock;
  mock.registry = options.registry;
  mock.current = options.current ?? "";
  const open = new Map();
  mock.finishDownload = (id, ok) => {
    open.get(id)?.(ok);
    open.delete(id);
  };
  Object.assign(mock.handlers, {
    get_available_models: () => structuredClone(mock.registry),
    get_current_model: () => mock.current,
    get_transcription_model_status: () => options.loaded ?? mock.current,
    set_active_model: ({ modelId }) => {
      mock.current = modelId;
      return null;
    },
    download_model: ({ modelId }) =>
      new Promise((resolve, reject) =>
        open.set(modelId, (ok) => (ok ? resolve(null) : reject("download stopped"))),
      ),
    cancel_download: ({ modelId }) => {
      mock.finishDownload(modelId, false);
      return null;
    },
    delete_model: ({ modelId }) => {
      mock.registry = mock.registry.filter((m) => m.id !== modelId);
      if (mock.current === modelId) mock.current = "";
      return null;
    },
    rescan_local_models: () => null,
    is_recording: () => false,
    get_available_accelerators: () => ({ transcribe: ["cpu", "vulkan"], gpu_devices: [{ id: "gpu0", name: "GPU", total_vram_mb: 4096 }] }),
    is_language_detector_downloaded: () => true,
    suspend_all_bindings: () => null,
    resume_all_bindings: () => null,
    change_binding: ({ id, binding }) => {
      if (!/^[a-z0-9_]+(\+[a-z0-9_]+)*$/.test(binding) || binding.split("+").every((k) => ["ctrl", "shift", "alt", "super"].includes(k))) {
        return { success: false, binding: null, error: `Invalid shortcut: ${binding}` };
      }
      const existing = mock.settings.bindings?.[id];
      if (existing) existing.current_binding = binding;
      return { success: true, binding: existing ?? null, error: null };
    },
    reset_binding: () => ({ success: true, binding: null, error: null }),
    change_spoken_languages_setting: ({ languages }) => {
      mock.settings.spoken_languages = languages;
      return null;
    },
    change_chinese_script_setting: () => null,
    change_app_language_setting: () => null,
    change_shortcut_activation_setting: ({ activation }) => {
      mock.settings.shortcut_activation = activation;
      return null;
    },
    change_autostart_setting: ({ enabled }) => {
      mock.settings.autostart_enabled = enabled;
      return null;
    },
    complete_onboarding: () => {
      mock.settings.onboarding_completed = true;
      return null;
    },
    set_selected_microphone: () => null,
    get_selected_microphone: () => "Default",
  });
}
