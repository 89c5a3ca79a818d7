// The shell's file dialogs. Pages open them through these wrappers only, so
// that every call sends the arguments in the one shape the native dialog
// reads: the options nested under `options` (platform/shell/plugins).

import { invoke } from "./bridge";

export interface DialogFilter {
  // The filter's name as the dialog lists it.
  name: string;
  // File name extensions without the dot ("mp3").
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  // Several files (or folders) may be chosen at once.
  multiple?: boolean;
  // Folders are chosen instead of files.
  directory?: boolean;
  // The folder the dialog opens in.
  defaultPath?: string;
  filters?: DialogFilter[];
}

// The arguments of "plugin:dialog|open".
export interface OpenDialogArgs {
  options: OpenDialogOptions;
}

export const openDialogArgs = (options: OpenDialogOptions): OpenDialogArgs => ({ options });

// The chosen paths; empty when the dialog was cancelled.
export async function openFileDialog(options: OpenDialogOptions): Promise<string[]> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", { ...openDialogArgs(options) });
  if (chosen === null) return [];
  return Array.isArray(chosen) ? chosen : [chosen];
}
