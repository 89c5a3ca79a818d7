// The native bridge as the end-to-end test stands it in: installed in the page
// before any of its scripts run. `options` = { label, settings, storedTheme }.
// The settings answer waits until the test calls window.__mock.releaseSettings(),
// so the test can see the page before and after the settings arrive.
export function installMockBridge(options) {
  const { label, settings, storedTheme } = options;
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
  };

  window.__VUMO_BRIDGE__ = {
    windowLabel: label,
    os: { platform: "linux", type: "linux", arch: "x86_64" },
    async invoke(cmd, args) {
      calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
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
