// The first screen: the languages the user will dictate in, the Chinese
// script question, and the interface language.

import { Check, ChevronDown, Globe } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Trans, useTranslation } from "react-i18next";
import { matchInterfaceLanguage, SUPPORTED_LANGUAGES } from "../../shared/i18n";
import { cjkClass } from "../../shared/languages";
import { InlineLanguagePicker } from "../components/languages/LanguagePicker";
import { CHINESE_SCRIPT_CHOICES, formatLanguageList, isChinese, modelSupports } from "../components/languages/spokenLanguages";
import { uiCatalog } from "../models/catalog";
import { settingsStore } from "../stores/settingsStore";
import { Avatar } from "./Avatar";
import { Frame } from "./Frame";
import { onboardingStore, useOnboarding } from "./store";

let waved = false;

export function WelcomeScreen({ progress, onContinue }: { progress: { step: number; count: number }; onContinue: () => void }) {
  const { t, i18n } = useTranslation();
  const languages = useOnboarding((s) => s.languages);
  const script = useOnboarding((s) => s.script);
  const [wave] = useState(() => {
    const first = !waved;
    waved = true;
    return first;
  });

  useEffect(() => {
    const timer = setTimeout(() => document.querySelector<HTMLInputElement>("[data-onboarding] input")?.focus(), 50);
    return () => clearTimeout(timer);
  }, []);

  const change = (next: string[]) => {
    const { modelId } = onboardingStore.getState();
    const curated = uiCatalog.curatedModels.find((m) => m.id === modelId);
    const drop = curated && !next.every((code) => modelSupports(curated.languages, code));
    onboardingStore.getState().set(drop ? { languages: next, modelId: null } : { languages: next });
  };

  const chinese = languages.filter(isChinese);
  const weak = uiCatalog.weakLanguages(languages);
  const hint =
    languages.length === 0
      ? t("onboarding.welcome.hint.pickOne")
      : weak.length > 0
        ? t("onboarding.welcome.hint.weak", { count: weak.length, languages: formatLanguageList(weak, i18n.language) })
        : undefined;

  return (
    <Frame
      screen="welcome"
      progress={progress}
      topEnd={<AppLanguageMenu />}
      top
      title={
        <span className="flex flex-col gap-3">
          <span className="flex items-center gap-2">
            <Avatar size={54} wave={wave} />
            <span aria-label="Vumo" className="text-2xl font-semibold text-(--color-wordmark)">
              Vumo
            </span>
          </span>
          {t("onboarding.welcome.title")}
        </span>
      }
      subtitle={t("onboarding.welcome.subtitle")}
      hint={hint}
      hintTone={languages.length > 0 && weak.length > 0 ? "warning" : "muted"}
      primary={{ label: t("onboarding.shell.continue"), onClick: onContinue, disabled: languages.length === 0 }}
    >
      <div className="flex max-h-[230px] min-h-0 flex-col">
        <InlineLanguagePicker
          value={languages}
          onChange={change}
          languages={uiCatalog.speechLanguages}
          gridLabel={t("onboarding.welcome.languagesLabel")}
          noMatch={(query) => t("onboarding.welcome.noMatch", { query })}
        />
      </div>
      {chinese.length > 0 && (
        <div className="mt-3">
          <p className="mb-2 text-(length:--text-small)">
            {t("onboarding.welcome.chinese.question", { languages: formatLanguageList(chinese, i18n.language) })}
          </p>
          <div role="radiogroup" aria-label={t("onboarding.welcome.chinese.label")} className="flex gap-2">
            {CHINESE_SCRIPT_CHOICES.map((choice) => (
              <button
                key={choice.id}
                type="button"
                role="radio"
                aria-checked={script === choice.id}
                className={`flex flex-col items-center rounded-lg border px-4 py-1.5 ${
                  script === choice.id ? "border-(--color-background-ui) bg-(--color-wash)" : "border-(--color-line)"
                }`}
                onClick={() => onboardingStore.getState().set({ script: choice.id })}
              >
                <span lang={choice.lang} className="font-cjk-subset text-lg">
                  {choice.characters}
                </span>
                <span className="text-(length:--text-small)">{t(`onboarding.welcome.chinese.${choice.id}`)}</span>
              </button>
            ))}
          </div>
        </div>
      )}
    </Frame>
  );
}

function AppLanguageMenu() {
  const { t, i18n } = useTranslation();
  const preview = useOnboarding((s) => s.preview);
  const current = matchInterfaceLanguage(i18n.resolvedLanguage ?? i18n.language) ?? "en";
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const currentIndex = Math.max(0, SUPPORTED_LANGUAGES.findIndex((l) => l.code === current));
  const native = SUPPORTED_LANGUAGES[currentIndex]?.nativeName ?? "English";

  useEffect(() => {
    if (!open) return;
    list.current?.focus();
    list.current?.children[currentIndex]?.scrollIntoView?.({ block: "center" });
    const onDown = (event: PointerEvent) => {
      if (!list.current?.contains(event.target as Node) && !button.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [open, currentIndex]);
  useEffect(() => {
    if (open) list.current?.children[active]?.scrollIntoView?.({ block: "nearest" });
  }, [open, active]);

  const openMenu = () => {
    setActive(currentIndex);
    setOpen(true);
  };
  const choose = (code: string) => {
    setOpen(false);
    button.current?.focus();
    if (code === current) return;
    void i18n.changeLanguage(code);
    if (!preview) void settingsStore.getState().updateSetting("app_language", code);
  };
  const onListKey = (event: KeyboardEvent) => {
    const last = SUPPORTED_LANGUAGES.length - 1;
    if (event.key === "ArrowDown") setActive((a) => Math.min(last, a + 1));
    else if (event.key === "ArrowUp") setActive((a) => Math.max(0, a - 1));
    else if (event.key === "Home") setActive(0);
    else if (event.key === "End") setActive(last);
    else if (event.key === "Enter" || event.key === " ") choose(SUPPORTED_LANGUAGES[active].code);
    else if (event.key === "Escape") {
      setOpen(false);
      button.current?.focus();
    } else if (event.key === "Tab") {
      setOpen(false);
      return;
    } else if (event.key.length === 1 && !event.ctrlKey && !event.altKey && !event.metaKey) {
      const c = event.key.toLocaleLowerCase();
      for (let i = 1; i <= SUPPORTED_LANGUAGES.length; i++) {
        const at = (active + i) % SUPPORTED_LANGUAGES.length;
        if (SUPPORTED_LANGUAGES[at].nativeName.toLocaleLowerCase().startsWith(c)) {
          setActive(at);
          break;
        }
      }
    } else return;
    event.preventDefault();
  };

  return (
    <div className="relative">
      <button
        ref={button}
        type="button"
        title={t("onboarding.welcome.appLanguage")}
        aria-label={t("onboarding.welcome.appLanguage")}
        aria-haspopup="listbox"
        aria-expanded={open}
        className="flex items-center gap-1.5 rounded-full px-2.5 py-1 text-(length:--text-small) hover:bg-(--color-wash)"
        onClick={() => (open ? setOpen(false) : openMenu())}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            openMenu();
          }
        }}
      >
        <Globe size={14} />
        <span>
          <Trans i18nKey="onboarding.welcome.menusIn" values={{ language: native }} components={{ b: <b /> }} />
        </span>
        <ChevronDown size={14} className={`transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <ul
          ref={list}
          role="listbox"
          tabIndex={-1}
          aria-label={t("onboarding.welcome.appLanguage")}
          aria-activedescendant={`app-lang-${SUPPORTED_LANGUAGES[active]?.code}`}
          className="absolute end-0 top-full z-(--layer-popup) mt-1 max-h-[372px] w-[208px] overflow-y-auto rounded-xl border border-(--color-line) bg-(--color-background) p-1 shadow-xl outline-none"
          onKeyDown={onListKey}
        >
          {SUPPORTED_LANGUAGES.map((language, i) => (
            <li
              key={language.code}
              id={`app-lang-${language.code}`}
              role="option"
              aria-selected={language.code === current}
              lang={language.code}
              className={`flex cursor-pointer items-center justify-between rounded-md px-2 py-1 ${i === active ? "bg-(--color-wash)" : ""} ${
                language.code === current ? "font-bold" : ""
              } ${cjkClass(language.nativeName) ?? ""}`}
              onPointerMove={() => setActive(i)}
              onClick={() => choose(language.code)}
            >
              {language.nativeName}
              {language.code === current && <Check size={14} />}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
