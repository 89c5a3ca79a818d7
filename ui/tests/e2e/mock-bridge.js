// The native bridge as the end-to-end test stands it in: installed in the page
// before any of its scripts run. `options` = { label, settings, storedTheme,
// answers }: `answers` maps further command names to the value they answer
// (a value { __error: text } answers with that error).
// Every command the pages call at start-up answers; update checks are locked
// as in the product.
// The settings answer waits until the test calls window.__mock.releaseSettings(),
// so the test can see the page before and after the settings arrive.
export function installMockBridge(options) {
  const { label, settings, storedTheme, answers = {} } = options;
  if (storedTheme) window.localStorage.setItem("vumo.theme", storedTheme);

  let nextCallback = 1;
  let nextEvent = 100;
  const callbacks = new Map();
  const listeners = [];
  const calls = [];
  let releaseSettings;
  const settingsReady = new Promise((resolve) => (releaseSettings = resolve));

  window.__mock = {
    calls,
    listeners,
    settings,
    releaseSettings: () => releaseSettings(),
    deliver(event, payload) {
      for (const l of listeners.filter((l) => l.event === event)) {
        callbacks.get(l.handler)?.({ event, id: l.eventId, payload });
      }
    },
  };

  const handlers = {
    get_app_settings: async () => {
      await settingsReady;
      return structuredClone(settings);
    },
    get_appearance_settings: async () => {
      await settingsReady;
      const { app_language = "", theme = "system", overlay_position = "bottom" } = settings;
      return { app_language, theme, overlay_position };
    },
    change_theme_setting: ({ theme }) => {
      settings.theme = theme;
      return null;
    },
    "plugin:event|listen": ({ event, handler }) => {
      const eventId = ++nextEvent;
      listeners.push({ event, handler, eventId });
      return eventId;
    },
    "plugin:event|unlisten": ({ eventId }) => {
      const at = listeners.findIndex((l) => l.eventId === eventId);
      if (at >= 0) listeners.splice(at, 1);
      return null;
    },
    "plugin:os|locale": () => "en-US",
    get_default_settings: () => structuredClone(settings),
    check_custom_sounds: () => ({ start: false, stop: false }),
    is_update_checks_locked: () => true,
    get_retired_models: () => [],
    initialize_input_simulator: () => null,
    initialize_shortcuts: () => null,
    get_available_microphones: () => [],
    get_microphone_channels: () => 1,
    get_available_models: () => [],
    get_current_model: () => "",
    is_language_detector_downloaded: () => false,
    get_app_dir_path: () => "/home/user/.local/share/app.vumo",
    get_log_dir_path: () => "/home/user/.local/share/app.vumo/logs",
    get_available_output_devices: () => [],
    get_secure_input_status: () => ({
      enabled: false,
      sustained: false,
      culprit_pid: null,
      culprit_name: null,
      fallback_active: false,
      covered_bindings: [],
      degraded_bindings: [],
      uncovered_bindings: [],
      recorder_blocked: false,
    }),
    get_active_notices: () => [],
    dismiss_notice: () => null,
    change_debug_mode_setting: ({ enabled }) => {
      settings.debug_mode = enabled;
      return null;
    },
    cancel_operation: () => null,
    dismiss_overlay_notice: () => null,
    // The overlay page tells its window where its card is drawn.
    "shell|set_shape": () => null,
    "plugin:app|version": () => "0.10.0",
  };

  // Later init scripts add the commands their pages need.
  window.__mock.handlers = handlers;

  window.__VUMO_BRIDGE__ = {
    windowLabel: label,
    os: { platform: "linux", type: "linux", arch: "x86_64" },
    async invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (Object.hasOwn(answers, cmd)) {
        const answer = structuredClone(answers[cmd]);
        if (answer && typeof answer === "object" && "__error" in answer) throw answer.__error;
        return answer;
      }
      const handler = handlers[cmd];
      if (!handler) throw `mock bridge: no command ${cmd}`;
      return handler(args ?? {});
    },
    transformCallback(callback, once) {
      const id = nextCallback++;
      callbacks.set(id, (payload) => {
        if (once) callbacks.delete(id);
        callback(payload);
      });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    convertFileSrc(path, protocol) {
      return `${protocol}://localhost/${encodeURIComponent(path)}`;
    },
  };
}
