import { afterEach, describe, expect, it, vi } from "vitest";
import i18n, { SUPPORTED_CODES, applyStartLanguage, syncLanguageFromSettings } from "./i18n";
import {
  applyDocumentLanguage,
  cjkClass,
  INTERFACE_LANGUAGES,
  languageDirection,
  matchLanguage,
  supportedLanguages,
} from "./languages";
import { installMockBridge } from "./testing/mockBridge";

afterEach(async () => {
  await i18n.changeLanguage("en");
});

describe("matching a locale to an interface language", () => {
  it.each([
    ["en-US", "en"],
    ["zh-CN", "zh"],
    ["zh-SG", "zh"],
    ["zh-Hans", "zh"],
    ["zh-Hans-HK", "zh"],
    ["zh-Hant", "zh-TW"],
    ["zh-TW", "zh-TW"],
    ["ZH_tw", "zh-TW"],
    ["zh-HK", "zh-TW"],
    ["zh-MO", "zh-TW"],
    ["zh_Hant_TW", "zh-TW"],
    ["yue", "zh-TW"],
    ["yue-HK", "zh-TW"],
    ["yue-Hans", "zh"],
    ["pt-BR", "pt"],
    ["ar-EG", "ar"],
    ["de-AT", "de"],
    ["iw", null],
    ["no", null],
    ["nb", null],
    ["fil", null],
    ["sr-Latn", null],
    ["", null],
    [null, null],
  ])("%s gives %s", (locale, code) => {
    expect(matchLanguage(locale)).toBe(code);
  });
});

describe("language table", () => {
  it("lists the 26 languages in priority order", () => {
    expect(INTERFACE_LANGUAGES).toHaveLength(26);
    expect(INTERFACE_LANGUAGES.slice(0, 3)).toEqual(["en", "zh", "zh-TW"]);
    expect(INTERFACE_LANGUAGES.at(-1)).toBe("id");
  });

  it("orders documents by priority, unknown ones last by name, with a warning", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const list = supportedLanguages(["zz", "de", "aa", "en"]);
    expect(list.map((l) => l.code)).toEqual(["en", "de", "aa", "zz"]);
    expect(list[2]).toEqual({ code: "aa", name: "aa", nativeName: "aa" });
    expect(warn.mock.calls.map((c) => String(c[0]))).toEqual([
      expect.stringMatching(/^Missing metadata for locale/),
      expect.stringMatching(/^Missing metadata for locale/),
    ]);
  });

  it("gives Arabic and Hebrew the right-to-left direction", () => {
    expect(["ar", "he", "AR-eg", "he-IL", "en", "zh-TW", ""].map(languageDirection)).toEqual([
      "rtl",
      "rtl",
      "rtl",
      "rtl",
      "ltr",
      "ltr",
      "ltr",
    ]);
  });

  it("marks texts with Han, Hangul or kana for the CJK font", () => {
    expect(["简体中文", "繁體中文", "日本語", "한국어", "カタカナ", "Deutsch", "العربية"].map(cjkClass)).toEqual([
      "font-cjk-subset",
      "font-cjk-subset",
      "font-cjk-subset",
      "font-cjk-subset",
      "font-cjk-subset",
      undefined,
      undefined,
    ]);
  });
});

describe("document language", () => {
  it("follows every language change", async () => {
    await i18n.changeLanguage("ar");
    expect([document.documentElement.dir, document.documentElement.lang]).toEqual(["rtl", "ar"]);
    await i18n.changeLanguage("en");
    expect([document.documentElement.dir, document.documentElement.lang]).toEqual(["ltr", "en"]);
    applyDocumentLanguage("he");
    expect(document.documentElement.dir).toBe("rtl");
  });
});

describe("lookup", () => {
  it("chooses the English plural form by count", () => {
    expect(i18n.t("languagePicker.alreadyAdded", { count: 1, languages: "German" })).toBe(
      "German is already added.",
    );
    expect(i18n.t("languagePicker.alreadyAdded", { count: 3, languages: "A, B and C" })).toBe(
      "A, B and C are already added.",
    );
  });

  it("falls back to English, then to the key, and honours a default text", async () => {
    await i18n.changeLanguage("xx");
    expect(i18n.t("sidebar.general")).toBe("General");
    expect(i18n.t("no.such.key")).toBe("no.such.key");
    expect(i18n.t("errors.micPermissionDenied.beos", {
      defaultValue: i18n.t("errors.micPermissionDenied.generic"),
    })).toMatch(/^Microphone access was denied/);
  });

  it("inserts values without HTML escaping", () => {
    expect(i18n.t("languagePicker.remove", { language: "<b>&" })).toBe("Remove <b>&");
  });

  it("uses a language's own other form for its extra plural categories", async () => {
    const code = ["ru", "pl", "uk", "cs", "ar"].find((c) => SUPPORTED_CODES.includes(c));
    if (!code) return;
    await i18n.changeLanguage(code);
    const few = i18n.t("settings.models.untestedHidden", { count: 3 });
    expect(few).toBe(i18n.t("settings.models.untestedHidden_other", { count: 3 }));
  });
});

describe("language sync", () => {
  const has = (code: string) => SUPPORTED_CODES.includes(code);

  function bridge(settings: () => unknown, osLocale: string | null) {
    return installMockBridge({
      get_appearance_settings: settings,
      "plugin:os|locale": () => osLocale,
    });
  }

  it.runIf(has("zh-TW"))("applies the stored app_language", async () => {
    bridge(() => ({ app_language: "zh-Hant" }), "de-AT");
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("zh-TW");
  });

  it.runIf(has("de"))("uses the system locale when app_language is empty", async () => {
    bridge(() => ({ app_language: "" }), "de-AT");
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("de");
  });

  it.runIf(has("de"))("uses the system locale when the settings answer an error", async () => {
    bridge(() => {
      throw "store unavailable";
    }, "de_DE");
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("de");
  });

  // The window is created with its language: the page switches to it,
  // texts loaded, before any command has answered.
  it.runIf(has("de"))("starts in the language the window was created with, before any answer", async () => {
    installMockBridge({ get_appearance_settings: () => new Promise(() => undefined) });
    window.__VUMO_START__ = { onboardingCompleted: true, language: "de-AT" };
    try {
      await applyStartLanguage();
      expect(i18n.language).toBe("de");
      expect(i18n.t("sidebar.general")).toBe(i18n.getFixedT("de")("sidebar.general"));
      expect(i18n.t("sidebar.general")).not.toBe(i18n.getFixedT("en")("sidebar.general"));
    } finally {
      delete window.__VUMO_START__;
    }
  });

  it("keeps the language when nothing matches", async () => {
    bridge(() => ({ app_language: "" }), "sr-Latn");
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("en");
  });

  it("keeps the language and warns when the bridge fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installMockBridge({
      get_appearance_settings: () => {
        throw new Error("bridge down");
      },
    });
    await syncLanguageFromSettings();
    expect(i18n.language).toBe("en");
    expect(warn).toHaveBeenCalledWith("Failed to sync language from settings:", expect.any(Error));
  });
});
