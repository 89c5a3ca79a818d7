import { RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { commands, type PostProcessApiFormat } from "../../../shared/bindings";
import {
  ActionButton,
  AlertBox,
  ChoiceMenu,
  SettingRow,
  SettingSection,
  SettingsPageBody,
  TextArea,
  TextField,
} from "../../components/settings";
import { settingsStore, useSettings } from "../../stores/settingsStore";
import { ShortcutBindingPlaceholder } from "../ShortcutBindingPlaceholder";
import { ModelSelect } from "./ModelSelect";
import { canCreatePrompt, canFetchModels, canUpdatePrompt, modelOptions, providerView } from "./postProcessRules";

const P = "settings.postProcessing";

// A text field that holds its own text until it loses the focus; a new saved
// value replaces the text.
function CommitField({
  saved,
  onCommit,
  ...props
}: { saved: string; onCommit: (text: string) => void } & Omit<React.InputHTMLAttributes<HTMLInputElement>, "onBlur">) {
  const [text, setText] = useState(saved);
  useEffect(() => setText(saved), [saved]);
  return (
    <TextField variant="compact" {...props} value={text} onChange={(e) => setText(e.target.value)} onBlur={() => onCommit(text)} />
  );
}

function PromptEditor() {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting, refreshSettings } = useSettings();
  const prompts = settings?.post_process_prompts ?? [];
  const selectedId = settings?.post_process_selected_prompt_id ?? null;
  const selected = prompts.find((p) => p.id === selectedId) ?? null;
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [text, setText] = useState("");

  useEffect(() => {
    if (creating) return;
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  }, [creating, selected?.id, selected?.name, selected?.prompt]);

  const update = async () => {
    if (!selected) return;
    const answer = await commands.updatePostProcessPrompt(selected.id, name.trim(), text.trim());
    if (answer.status === "error") console.error("Failed to update prompt:", answer.error);
    await refreshSettings();
  };
  const remove = async () => {
    if (!selected) return;
    const answer = await commands.deletePostProcessPrompt(selected.id);
    if (answer.status === "error") console.error("Failed to delete prompt:", answer.error);
    await refreshSettings();
    setCreating(false);
  };
  const create = async () => {
    const answer = await commands.addPostProcessPrompt(name.trim(), text.trim());
    if (answer.status === "error") {
      console.error("Failed to create prompt:", answer.error);
      return;
    }
    await refreshSettings();
    await updateSetting("post_process_selected_prompt_id", answer.data.id);
    setCreating(false);
  };
  const cancel = () => {
    setCreating(false);
    setName(selected?.name ?? "");
    setText(selected?.prompt ?? "");
  };

  const fields = (
    <>
      <label className="flex flex-col gap-1 text-(length:--text-small) font-medium">
        {t(`${P}.prompts.promptLabel`)}
        <TextField value={name} placeholder={t(`${P}.prompts.promptLabelPlaceholder`)} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="flex flex-col gap-1 text-(length:--text-small) font-medium">
        {t(`${P}.prompts.promptInstructions`)}
        <TextArea value={text} placeholder={t(`${P}.prompts.promptInstructionsPlaceholder`)} onChange={(e) => setText(e.target.value)} />
      </label>
      <p className="text-(length:--text-label) text-(--color-ink-2)">
        <Trans
          i18nKey={`${P}.prompts.promptTip`}
          components={{ code: <code className="rounded bg-(--color-wash) px-1 font-mono" /> }}
        />
      </p>
    </>
  );

  return (
    <div className="flex flex-col gap-3">
      <div className="flex items-center gap-2">
        <ChoiceMenu
          className="flex-1"
          options={prompts.map((p) => ({ value: p.id, label: p.name }))}
          selectedValue={creating ? null : selectedId}
          placeholder={prompts.length === 0 ? t(`${P}.prompts.noPrompts`) : t(`${P}.prompts.selectPrompt`)}
          disabled={creating || isUpdating("post_process_selected_prompt_id")}
          onSelect={(id) => {
            void updateSetting("post_process_selected_prompt_id", id);
            setCreating(false);
          }}
        />
        <ActionButton
          disabled={creating}
          onClick={() => {
            setCreating(true);
            setName("");
            setText("");
          }}
        >
          {t(`${P}.prompts.createNew`)}
        </ActionButton>
      </div>
      {creating ? (
        <>
          {fields}
          <div className="flex gap-2">
            <ActionButton disabled={!canCreatePrompt(name, text)} onClick={() => void create()}>
              {t(`${P}.prompts.createPrompt`)}
            </ActionButton>
            <ActionButton variant="secondary" onClick={cancel}>
              {t(`${P}.prompts.cancel`)}
            </ActionButton>
          </div>
        </>
      ) : selected ? (
        <>
          {fields}
          <div className="flex gap-2">
            <ActionButton disabled={!canUpdatePrompt(name, text, selected)} onClick={() => void update()}>
              {t(`${P}.prompts.updatePrompt`)}
            </ActionButton>
            <ActionButton variant="secondary" disabled={prompts.length <= 1} onClick={() => void remove()}>
              {t(`${P}.prompts.deletePrompt`)}
            </ActionButton>
          </div>
        </>
      ) : (
        <AlertBox variant="info">{prompts.length > 0 ? t(`${P}.prompts.selectToEdit`) : t(`${P}.prompts.createFirst`)}</AlertBox>
      )}
    </div>
  );
}

export function PostProcessPage() {
  const { t } = useTranslation();
  const {
    settings,
    isUpdating,
    postProcessModelOptions,
    setPostProcessProvider,
    updatePostProcessBaseUrl,
    updatePostProcessApiFormat,
    updatePostProcessApiKey,
    updatePostProcessModel,
    fetchPostProcessModels,
  } = useSettings();
  const [appleUnavailable, setAppleUnavailable] = useState(false);
  const view = providerView(settings);
  const { providerId, provider } = view;
  const id = provider?.id ?? providerId;
  const options = modelOptions(postProcessModelOptions[id] ?? [], view.model);
  const fetching = isUpdating(`post_process_models_fetch:${id}`);

  const chooseProvider = async (next: string) => {
    setAppleUnavailable(false);
    if (next === providerId) return;
    if (next === "apple_intelligence") {
      try {
        if (!(await commands.checkAppleIntelligenceAvailable())) setAppleUnavailable(true);
      } catch (error) {
        console.error("Failed to check Apple Intelligence:", error);
      }
    }
    await setPostProcessProvider(next);
    if (next === "apple_intelligence") return;
    // The settings as reloaded after the switch.
    const after = settingsStore.getState().settings;
    const chosen = after?.post_process_providers?.find((p) => p.id === next) ?? null;
    if (canFetchModels(chosen, after?.post_process_api_keys?.[next] ?? "")) void fetchPostProcessModels(next);
  };

  const isCustom = id === "custom";
  const isApple = id === "apple_intelligence";

  return (
    <SettingsPageBody>
      <SettingSection title={t(`${P}.hotkey.title`)}>
        <ShortcutBindingPlaceholder bindingId="transcribe_with_post_process" />
      </SettingSection>

      <SettingSection title={t(`${P}.api.title`)}>
        <SettingRow title={t(`${P}.api.provider.title`)} description={t(`${P}.api.provider.description`)} grouped>
          <ChoiceMenu
            options={(settings?.post_process_providers ?? []).map((p) => ({ value: p.id, label: p.label }))}
            selectedValue={id}
            onSelect={(next) => void chooseProvider(next)}
          />
        </SettingRow>
        {isApple && appleUnavailable && <AlertBox contained>{t(`${P}.api.appleIntelligence.unavailable`)}</AlertBox>}
        {isCustom && (
          <SettingRow title={t(`${P}.api.apiFormat.title`)} description={t(`${P}.api.apiFormat.description`)} grouped>
            <ChoiceMenu
              options={(["openai", "anthropic"] as PostProcessApiFormat[]).map((f) => ({ value: f, label: t(`${P}.api.apiFormat.options.${f}`) }))}
              selectedValue={view.apiFormat}
              disabled={isUpdating(`post_process_api_format:${id}`)}
              onSelect={(format) => {
                if (format !== view.apiFormat) void updatePostProcessApiFormat(id, format as PostProcessApiFormat);
              }}
            />
          </SettingRow>
        )}
        {isCustom && (
          <SettingRow title={t(`${P}.api.baseUrl.title`)} description={t(`${P}.api.baseUrl.description`)} grouped>
            <CommitField
              className="min-w-[380px]"
              aria-label={t(`${P}.api.baseUrl.title`)}
              saved={view.baseUrl}
              placeholder={t(view.apiFormat === "anthropic" ? `${P}.api.baseUrl.placeholderAnthropic` : `${P}.api.baseUrl.placeholder`)}
              disabled={isUpdating(`post_process_base_url:${id}`)}
              title={isUpdating(`post_process_base_url:${id}`) ? "Base URL is managed by the selected provider." : undefined}
              onCommit={(text) => {
                const url = text.trim();
                if (url !== "" && url !== view.baseUrl) void updatePostProcessBaseUrl(id, url);
              }}
            />
          </SettingRow>
        )}
        {!isApple && (
          <SettingRow title={t(`${P}.api.apiKey.title`)} description={t(`${P}.api.apiKey.description`)} grouped>
            <CommitField
              type="password"
              autoComplete="off"
              className="min-w-[320px]"
              aria-label={t(`${P}.api.apiKey.title`)}
              saved={view.apiKey}
              placeholder={t(`${P}.api.apiKey.placeholder`)}
              disabled={isUpdating(`post_process_api_key:${id}`)}
              onCommit={(text) => {
                const key = text.trim();
                if (key !== view.apiKey) void updatePostProcessApiKey(id, key);
              }}
            />
          </SettingRow>
        )}
        {!isApple && (
          <SettingRow
            title={t(`${P}.api.model.title`)}
            description={t(isCustom ? `${P}.api.model.descriptionCustom` : `${P}.api.model.descriptionDefault`)}
            layout="stacked"
            grouped
          >
            <div className="flex items-center gap-2">
              <ModelSelect
                options={options}
                value={view.model}
                placeholder={t(options.length > 0 ? `${P}.api.model.placeholderWithOptions` : `${P}.api.model.placeholderNoOptions`)}
                loading={fetching}
                disabled={isUpdating(`post_process_model:${id}`)}
                onChange={(model) => void updatePostProcessModel(id, model.trim())}
              />
              <button
                type="button"
                aria-label={t(`${P}.api.model.refreshModels`)}
                title={t(`${P}.api.model.refreshModels`)}
                disabled={fetching}
                onClick={() => void fetchPostProcessModels(id)}
                className="inline-flex h-10 w-10 flex-none items-center justify-center rounded-(--radius-control) border border-(--color-line) text-(--color-ink-2) hover:bg-(--color-wash) disabled:opacity-50"
              >
                <RefreshCw size={16} aria-hidden="true" className={fetching ? "animate-spin" : undefined} />
              </button>
            </div>
          </SettingRow>
        )}
      </SettingSection>

      <SettingSection title={t(`${P}.prompts.title`)}>
        <SettingRow
          title={t(`${P}.prompts.selectedPrompt.title`)}
          description={t(`${P}.prompts.selectedPrompt.description`)}
          layout="stacked"
          grouped
        >
          <PromptEditor />
        </SettingRow>
      </SettingSection>
    </SettingsPageBody>
  );
}
