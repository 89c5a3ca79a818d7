// An in-memory stand-in for the native shell's script bridge, for unit tests.

import type { NativeBridge } from "../bridge";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface MockBridge extends NativeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Map<string, CommandHandler>;
  callbacks: Map<number, (payload: unknown) => void>;
  // Calls a registered callback as the native side would.
  deliver(id: number, payload: unknown): void;
}

// Installs a mock bridge on window. A handler that throws makes the command's
// promise reject with the thrown value, as a native error would.
export function installMockBridge(
  handlers: Record<string, CommandHandler> = {},
  windowLabel = "main",
): MockBridge {
  let nextId = 1;
  const bridge: MockBridge = {
    calls: [],
    handlers: new Map(Object.entries(handlers)),
    callbacks: new Map(),
    windowLabel,
    os: { platform: "linux", type: "linux", arch: "x86_64" },
    async invoke(cmd, args) {
      bridge.calls.push({ cmd, args });
      const handler = bridge.handlers.get(cmd);
      if (!handler) throw `unknown command ${cmd}`;
      return handler(args);
    },
    transformCallback(callback, once) {
      const id = nextId++;
      bridge.callbacks.set(id, (payload) => {
        if (once) bridge.callbacks.delete(id);
        callback(payload);
      });
      return id;
    },
    unregisterCallback(id) {
      bridge.callbacks.delete(id);
    },
    convertFileSrc(path, protocol) {
      return `${protocol}://localhost/${encodeURIComponent(path)}`;
    },
    deliver(id, payload) {
      const callback = bridge.callbacks.get(id);
      if (!callback) throw new Error(`no callback ${id}`);
      callback(payload);
    },
  };
  window.__VUMO_BRIDGE__ = bridge;
  return bridge;
}
