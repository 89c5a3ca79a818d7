// Key names of browser key events, and how binding texts are shown.

export type OsType = "macos" | "windows" | "linux" | "unknown";

export const MODIFIER_NAMES: readonly string[] = [
  "ctrl", "control", "shift", "alt", "option", "meta", "command", "cmd", "super", "win", "windows", "fn",
];

export function isModifier(name: string): boolean {
  return MODIFIER_NAMES.includes(name.toLowerCase());
}

export function isModifiersOnly(binding: string): boolean {
  const parts = binding.split("+").filter((p) => p !== "");
  return parts.length > 0 && parts.every(isModifier);
}

const PUNCTUATION: Readonly<Record<string, string>> = {
  Semicolon: ";", Equal: "=", Comma: ",", Minus: "-", Period: ".", Slash: "/",
  Backquote: "`", BracketLeft: "[", Backslash: "\\", BracketRight: "]", Quote: "'",
};

function namedKey(code: string, os: OsType): string | undefined {
  const mac = os === "macos";
  const table: Record<string, string> = {
    ShiftLeft: "shift", ShiftRight: "shift",
    ControlLeft: "ctrl", ControlRight: "ctrl",
    AltLeft: mac ? "option" : "alt", AltRight: mac ? "option" : "alt",
    MetaLeft: mac ? "command" : "super", MetaRight: mac ? "command" : "super",
    OSLeft: mac ? "command" : "super", OSRight: mac ? "command" : "super",
    CapsLock: "capslock", Tab: "tab", Enter: "enter", Space: "space", Backspace: "backspace",
    Delete: "delete", Escape: "esc", ArrowUp: "up", ArrowDown: "down", ArrowLeft: "left",
    ArrowRight: "right", Home: "home", End: "end", PageUp: "pageup", PageDown: "pagedown",
    Insert: "insert", PrintScreen: "printscreen", ScrollLock: "scrolllock", Pause: "pause",
    ContextMenu: "menu", NumpadMultiply: "numpad *", NumpadAdd: "numpad +", NumpadSubtract: "numpad -",
    NumpadDecimal: "numpad .", NumpadDivide: "numpad /", NumLock: "numlock",
  };
  return table[code];
}

export interface KeyEventLike {
  code?: string;
  key?: string;
  keyCode?: number;
}

function rawName(event: KeyEventLike, os: OsType): string {
  const { code, key } = event;
  if (code) {
    let m: RegExpMatchArray | null;
    if (/^F\d+$/.test(code)) return code.toLowerCase();
    if ((m = code.match(/^Key([A-Za-z])$/))) return m[1].toLowerCase();
    if ((m = code.match(/^Digit(\d)$/))) return m[1];
    if ((m = code.match(/^Numpad(\d)$/))) return `numpad ${m[1]}`;
    return namedKey(code, os) ?? PUNCTUATION[code] ?? code.toLowerCase();
  }
  if (key) {
    switch (key) {
      case "Control": return "ctrl";
      case "Alt": return os === "macos" ? "option" : "alt";
      case "Shift": return "shift";
      case "Meta":
      case "OS": return os === "macos" ? "command" : os === "windows" ? "win" : "super";
      case "CapsLock": return "capslock";
      case "ArrowUp": return "up";
      case "ArrowDown": return "down";
      case "ArrowLeft": return "left";
      case "ArrowRight": return "right";
      case "Escape": return "esc";
      case " ": return "space";
      default: return key.toLowerCase();
    }
  }
  return `unknown-${event.keyCode ?? 0}`;
}

export function keyNameFromEvent(event: KeyEventLike, os: OsType): string {
  const name = rawName(event, os);
  const words = name.split(" ");
  if (words.length === 2 && (words[0] === "left" || words[0] === "right")) return words[1];
  return name;
}

// Translates a catalogue key; `defaultValue` is the English text, shown
// when the catalogue has none.
export type KeyTranslate = (key: string, options: { defaultValue: string; key?: string }) => string;

const english: KeyTranslate = (_key, { defaultValue, key }) => defaultValue.replace("{{key}}", key ?? "");

// The key names whose label the catalogue translates, with their English
// label.
const LABELS: Readonly<Record<string, string>> = {
  ctrl: "Ctrl", shift: "Shift", alt: "Alt", super: "Super", space: "Space", enter: "Enter", tab: "Tab",
  backspace: "Backspace", delete: "Delete", esc: "Esc", escape: "Escape", capslock: "Caps Lock",
  numlock: "Num Lock", pageup: "Page Up", pagedown: "Page Down", printscreen: "Print Screen",
  scrolllock: "Scroll Lock", home: "Home", end: "End", insert: "Insert", pause: "Pause", menu: "Menu",
  up: "Up", down: "Down", left: "Left", right: "Right",
};

function showPart(part: string, t: KeyTranslate): string {
  if (part.endsWith("_left")) return t("keys.sideLeft", { defaultValue: "Left {{key}}", key: showPart(part.slice(0, -5), t) });
  if (part.endsWith("_right")) return t("keys.sideRight", { defaultValue: "Right {{key}}", key: showPart(part.slice(0, -6), t) });
  if (part === "fn") return "fn";
  if (/^f\d+$/.test(part) || part.length === 1) return part.toUpperCase();
  if (LABELS[part]) return t(`keys.${part}`, { defaultValue: LABELS[part] });
  if (part.startsWith("numpad ")) return t("keys.numpad", { defaultValue: "Numpad {{key}}", key: part.slice(7) });
  return part.replace(/(^|\s)(\S)/g, (_, space: string, c: string) => space + c.toUpperCase());
}

// The binding as the user reads it, key names in the interface language.
export function formatBinding(binding: string, t: KeyTranslate = english): string {
  if (!binding) return "";
  return binding.split("+").map((p) => showPart(p.trim(), t)).join(" + ");
}

export function keycapLabels(binding: string, os: OsType, t: KeyTranslate = english): string[] {
  return binding
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .map((p) => p.replace(/_(left|right)$/, ""))
    .map((p) => {
      if (os === "macos") {
        if (p === "option" || p === "alt") return "⌥";
        if (["command", "cmd", "meta", "super"].includes(p)) return "⌘";
        if (p === "ctrl" || p === "control") return "⌃";
        if (p === "shift") return "⇧";
      } else {
        if (p === "alt" || p === "option") return showPart("alt", t);
        if (p === "ctrl" || p === "control") return showPart("ctrl", t);
        if (p === "shift") return showPart("shift", t);
        if (["meta", "super", "command"].includes(p)) return "⊞";
      }
      return showPart(p, t);
    });
}

export function keycapText(binding: string, os: OsType, t: KeyTranslate = english): string {
  return keycapLabels(binding, os, t).join(os === "macos" ? " " : " + ");
}

// The pressed keys in binding order: modifiers first, then the others, each
// group in the order pressed.
export function orderPressed(pressed: readonly string[]): string {
  return [...pressed.filter(isModifier), ...pressed.filter((k) => !isModifier(k))].join("+");
}
