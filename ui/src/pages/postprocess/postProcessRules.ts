// What the Post Process page derives from the settings.

import type { AppSettings, LLMPrompt, PostProcessApiFormat, PostProcessProvider } from "../../../shared/bindings";

export interface ProviderView {
  providerId: string;
  provider: PostProcessProvider | null;
  baseUrl: string;
  apiFormat: PostProcessApiFormat;
  apiKey: string;
  model: string;
}

export function providerView(s: AppSettings | null): ProviderView {
  const providers = s?.post_process_providers ?? [];
  const providerId = s?.post_process_provider_id ?? providers[0]?.id ?? "openai";
  const provider = providers.find((p) => p.id === providerId) ?? providers[0] ?? null;
  const id = provider?.id ?? providerId;
  return {
    providerId,
    provider,
    baseUrl: provider?.base_url ?? "",
    apiFormat: provider?.api_format ?? "openai",
    apiKey: s?.post_process_api_keys?.[id] ?? "",
    model: s?.post_process_models?.[id] ?? "",
  };
}

// The fetched model ids, then the saved model: trimmed, without blanks or
// repeats.
export function modelOptions(fetched: readonly string[], saved: string): string[] {
  const out: string[] = [];
  for (const raw of [...fetched, saved]) {
    const id = raw.trim();
    if (id && !out.includes(id)) out.push(id);
  }
  return out;
}

// Whether a provider has what a model list request needs.
export function canFetchModels(provider: PostProcessProvider | null, apiKey: string): boolean {
  if (!provider || provider.id === "apple_intelligence") return false;
  return provider.id === "custom" ? provider.base_url.trim() !== "" : apiKey.trim() !== "";
}

export function canUpdatePrompt(name: string, text: string, saved: LLMPrompt | null): boolean {
  if (!saved) return false;
  const n = name.trim();
  const p = text.trim();
  return n !== "" && p !== "" && (n !== saved.name || p !== saved.prompt.trim());
}

export const canCreatePrompt = (name: string, text: string) => name.trim() !== "" && text.trim() !== "";
