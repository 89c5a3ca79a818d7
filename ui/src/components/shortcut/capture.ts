// Records one key combination for a binding and hands it to the settings
// store. With the native keyboard hook the native side reports the keys
// ("pello-keys-event"); otherwise the page reads its own key events after the
// bindings have been suspended, so the current shortcut does not dictate.

import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { commands, type Result } from "../../../shared/bindings";
import { listen, osType } from "../../../shared/bridge";
import i18n from "../../../shared/i18n";
import { notify } from "../../stores/noticesStore";
import { settingsStore } from "../../stores/settingsStore";
import { formatBinding, keyNameFromEvent, orderPressed, type OsType } from "./keys";

export interface CaptureOptions {
  onDone?: () => void;
  inert?: boolean;
  escapeCancels?: boolean;
}

export interface PelloKeysEvent {
  modifiers: string[];
  key: string | null;
  is_key_down: boolean;
  hotkey_string: string;
}

type Mode = "native" | "suspended" | "inert" | null;

export const SECURE_INPUT_HELP = "https://vumo.app/docs/troubleshooting#shortcuts-blocked-by-secure-input";

// Logs a failed call: one the native side answered with an error as much as
// one that could not be made.
async function logFailure(what: string, call: () => Promise<Result<null, string>>) {
  try {
    const answer = await call();
    if (answer.status === "error") console.error(`${what}:`, answer.error);
  } catch (e) {
    console.error(`${what}:`, e);
  }
}

// The toast for a key combination the native side refused, naming the keys
// as the shortcut rows show them. A combination another shortcut holds says
// which one.
export function bindingRefused(bindingId: string, binding: string, error: string): string {
  const shown = formatBinding(binding, i18n.t);
  const bindings = settingsStore.getState().settings?.bindings ?? {};
  const holder = Object.entries(bindings).find(([id, b]) => id !== bindingId && b?.current_binding === binding)?.[0];
  if (holder) {
    const name = i18n.t(`settings.general.shortcut.bindings.${holder}.name`, { defaultValue: holder });
    return i18n.t("settings.general.shortcut.errors.inUse", { shortcut: shown, name });
  }
  return i18n.t("settings.general.shortcut.errors.set", { error: error.split(`'${binding}'`).join(shown) });
}

export class ShortcutCapture {
  capturing = false;
  partial = "";
  private mode: Mode = null;
  private listeners = new Set<() => void>();
  private cleanup: (() => void)[] = [];
  private committed = false;

  constructor(
    readonly bindingId: string,
    readonly os: OsType,
    private readonly options: CaptureOptions = {},
  ) {}

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed() {
    for (const l of this.listeners) l();
  }

  async start(): Promise<boolean> {
    if (this.mode !== null) return false;
    const { inert = false } = this.options;
    const native = !inert && settingsStore.getState().settings?.keyboard_implementation === "pello_keys";
    if (native) {
      this.mode = "native";
      let error: string | null = null;
      try {
        const answer = await commands.startPelloKeysRecording(this.bindingId);
        if (answer.status === "error") error = answer.error;
      } catch (e) {
        error = e instanceof Error ? e.message : String(e);
      }
      if (error !== null) {
        this.mode = null;
        if (error.includes("secure-input-active")) {
          notify({
            level: "error",
            title: i18n.t("secureInput.recorderBlocked"),
            action: { label: i18n.t("secureInput.learnMore"), onClick: () => window.open(SECURE_INPUT_HELP, "_blank") },
          });
        } else {
          notify({ level: "error", title: i18n.t("settings.general.shortcut.errors.set", { error }) });
        }
        return false;
      }
      this.listenEscape();
      this.listenNative();
    } else if (!inert) {
      this.mode = "suspended";
      await logFailure("Failed to suspend bindings", () => commands.suspendAllBindings());
      this.listenEscape();
      this.listenPage();
    } else {
      this.mode = "inert";
      this.listenEscape();
      this.listenPage();
    }
    this.committed = false;
    this.partial = "";
    this.capturing = true;
    this.changed();
    return true;
  }

  cancel() {
    if (this.capturing) this.end();
  }

  // Undoes a running capture without calling onDone (the view is going away).
  dispose() {
    this.stopListening();
    this.undo();
    this.capturing = false;
  }

  private stopListening() {
    for (const fn of this.cleanup.splice(0)) fn();
  }

  private undo() {
    const mode = this.mode;
    this.mode = null;
    if (mode === "native") {
      void logFailure("Failed to stop key recording", () => commands.stopPelloKeysRecording());
    } else if (mode === "suspended") {
      void logFailure("Failed to resume bindings", () => commands.resumeAllBindings());
    }
  }

  private end() {
    this.stopListening();
    this.capturing = false;
    this.partial = "";
    this.undo();
    this.changed();
    this.options.onDone?.();
  }

  private async commit(binding: string) {
    if (this.committed) return;
    this.committed = true;
    if (!this.options.inert) {
      try {
        await settingsStore.getState().updateBinding(this.bindingId, binding);
      } catch (error) {
        const text = error instanceof Error ? error.message : String(error);
        notify({ level: "error", title: bindingRefused(this.bindingId, binding, text) });
      }
    }
    this.end();
  }

  private listenNative() {
    let keyed = "";
    let modifiersOnly = "";
    let live = true;
    const { escapeCancels = false } = this.options;
    const pending = listen<PelloKeysEvent>("pello-keys-event", ({ payload }) => {
      if (!live || this.committed) return;
      // The keyboard hook sees Escape wherever the focus is, also when the
      // page does not.
      if (escapeCancels && isBareEscape(payload)) {
        if (payload.is_key_down) this.cancel();
        return;
      }
      if (payload.is_key_down && payload.hotkey_string) {
        if (payload.key) keyed = payload.hotkey_string;
        else modifiersOnly = payload.hotkey_string;
        this.partial = payload.hotkey_string;
        this.changed();
      } else if (!payload.is_key_down && payload.key) {
        const binding = keyed || payload.hotkey_string;
        if (binding) void this.commit(binding);
      } else if (!payload.is_key_down && payload.modifiers.length === 0 && !keyed && modifiersOnly) {
        void this.commit(modifiersOnly);
      }
    });
    this.cleanup.push(() => {
      live = false;
      void pending.then((unlisten) => unlisten()).catch(() => undefined);
    });
  }

  // With `escapeCancels`, Escape pressed in the page ends the capture
  // without a change, in every capture mode. Registered before the page's own
  // key listener, so that one never records it.
  private listenEscape() {
    if (!this.options.escapeCancels) return;
    const down = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopImmediatePropagation();
      this.cancel();
    };
    window.addEventListener("keydown", down, true);
    this.cleanup.push(() => window.removeEventListener("keydown", down, true));
  }

  private listenPage() {
    const held = new Set<string>();
    const pressed: string[] = [];
    const down = (event: KeyboardEvent) => {
      event.preventDefault();
      const name = keyNameFromEvent(event, this.os);
      held.add(name);
      if (!pressed.includes(name)) pressed.push(name);
      this.partial = pressed.join("+");
      this.changed();
    };
    const up = (event: KeyboardEvent) => {
      event.preventDefault();
      held.delete(keyNameFromEvent(event, this.os));
      if (held.size > 0 || pressed.length === 0) return;
      void this.commit(orderPressed(pressed));
    };
    window.addEventListener("keydown", down, true);
    window.addEventListener("keyup", up, true);
    this.cleanup.push(() => {
      window.removeEventListener("keydown", down, true);
      window.removeEventListener("keyup", up, true);
    });
  }
}

// Escape without a modifier, as the keyboard hook reports it.
function isBareEscape(event: PelloKeysEvent): boolean {
  return (event.key === "escape" || event.key === "esc") && event.modifiers.length === 0;
}

export function currentOs(): OsType {
  try {
    const type = osType();
    return type === "macos" || type === "windows" || type === "linux" ? type : "unknown";
  } catch {
    return "unknown";
  }
}

// One capture controller for the life of a view.
export function useShortcutCapture(bindingId: string, options: CaptureOptions = {}) {
  const onDone = useRef(options.onDone);
  onDone.current = options.onDone;
  const capture = useMemo(
    () =>
      new ShortcutCapture(bindingId, currentOs(), {
        inert: options.inert,
        escapeCancels: options.escapeCancels,
        onDone: () => onDone.current?.(),
      }),
    [bindingId, options.inert, options.escapeCancels],
  );
  useEffect(() => () => capture.dispose(), [capture]);
  const capturing = useSyncExternalStore(capture.subscribe, () => capture.capturing);
  const partial = useSyncExternalStore(capture.subscribe, () => capture.partial);
  return { capturing, partial, start: () => capture.start(), cancel: () => capture.cancel() };
}
