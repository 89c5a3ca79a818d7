// The rules of the Advanced page that are more than a control bound to one
// setting.

import type { AppSettings, AutoSubmitKey, AvailableAccelerators, TranscribeAcceleratorSetting } from "../../../shared/bindings";

export const MAX_CUSTOM_WORD = 50;

// A typed custom word without quotes or angle brackets, its white space
// collapsed and trimmed.
export function cleanCustomWord(text: string): string {
  return text.replace(/[<>"']/g, "").replace(/\s+/g, " ").trim();
}

export const canAddCustomWord = (cleaned: string) => cleaned.length > 0 && cleaned.length <= MAX_CUSTOM_WORD;

// The history limit a field's text stands for, or null when it is not one.
export function parseHistoryLimit(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const value = Number.parseInt(text, 10);
  return Number.isSafeInteger(value) && value >= 0 ? value : null;
}

export type AutoSubmitChoice = "off" | AutoSubmitKey;

export const autoSubmitShown = (s: AppSettings | null): AutoSubmitChoice =>
  s?.auto_submit ? (s.auto_submit_key ?? "enter") : "off";

// The setting changes of an Auto Submit choice, in the order they are saved.
export function autoSubmitChanges(
  choice: AutoSubmitChoice,
  enabled: boolean,
): ({ key: "auto_submit"; value: boolean } | { key: "auto_submit_key"; value: AutoSubmitKey })[] {
  if (choice === "off") return [{ key: "auto_submit", value: false }];
  return enabled
    ? [{ key: "auto_submit_key", value: choice }]
    : [
        { key: "auto_submit_key", value: choice },
        { key: "auto_submit", value: true },
      ];
}

export interface AcceleratorOption {
  value: string;
  label: string;
}

const memory = (mb: number) => (mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb} MB`);

export function acceleratorOptions(available: AvailableAccelerators, autoLabel: string): AcceleratorOption[] {
  const options: AcceleratorOption[] = [];
  if (available.transcribe.includes("auto")) options.push({ value: "auto", label: autoLabel });
  if (available.transcribe.includes("gpu")) {
    for (const device of available.gpu_devices) {
      options.push({ value: `gpu:${device.id}`, label: `${device.name} (${memory(device.total_vram_mb)})` });
    }
  }
  if (available.transcribe.includes("cpu")) options.push({ value: "cpu", label: "CPU" });
  return options;
}

export function acceleratorValue(s: AppSettings | null, options: readonly AcceleratorOption[]): string | undefined {
  const accelerator = s?.transcribe_accelerator ?? "auto";
  let value = "auto";
  if (accelerator === "cpu") value = "cpu";
  else if (accelerator === "gpu" && s?.transcribe_gpu_device) value = `gpu:${s.transcribe_gpu_device}`;
  return options.some((o) => o.value === value) ? value : options[0]?.value;
}

export function splitAccelerator(value: string): { accelerator: TranscribeAcceleratorSetting; device: string | null } {
  if (value === "cpu") return { accelerator: "cpu", device: null };
  if (value.startsWith("gpu:")) return { accelerator: "gpu", device: value.slice(4) };
  return { accelerator: "auto", device: null };
}
