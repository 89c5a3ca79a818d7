import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import "../../../shared/i18n";
import { InlineLanguagePicker } from "./LanguagePicker";
import {
  buildSpeechLanguages,
  defaultChineseScriptChoice,
  modelSupports,
  sameLanguage,
  searchLanguages,
  SpeechLanguages,
  systemLanguages,
} from "./spokenLanguages";

const models = [
  { role: "asr", languages: ["en", "de", "zh", "nb", "fr", "yue"] },
  { role: "asr", languages: ["en", "de", "zh-TW", "zh"] },
  { role: "asr", languages: ["en"] },
  { role: "vad", languages: ["ja"] },
];
const speech = new SpeechLanguages(buildSpeechLanguages(models));

function setLocale(language: string) {
  Object.defineProperty(navigator, "language", { value: language, configurable: true });
}

afterEach(() => {
  cleanup();
  delete window.__VUMO_SYSTEM_LANGUAGES__;
  setLocale("en-US");
});

describe("spoken-language vocabulary", () => {
  it("treats aliases and regional codes as the same language", () => {
    for (const [a, b] of [["tl", "fil"], ["no", "nb"], ["iw", "he"], ["jw", "jv"], ["zh-TW", "zh"]]) {
      expect(sameLanguage(a, b)).toBe(true);
    }
    expect(modelSupports(["no"], "nb")).toBe(true);
    expect(modelSupports(["en"], "de")).toBe(false);
  });

  it("lists speech languages by model count, ties by English name", () => {
    expect(speech.entries.slice(0, 3).map((e) => e.code)).toEqual(["en", "zh", "de"]);
    expect(speech.entries.slice(3).map((e) => e.code)).toEqual(["yue", "fr", "nb"]);
    expect(speech.order(["xx", "nb", "EN", "en-GB"]).map((e) => e.code)).toEqual(["en", "nb", "xx"]);
  });

  it("finds languages by synonyms, prefix matches first", () => {
    expect(searchLanguages("norwegian", "en", speech.entries).map((e) => e.code)).toEqual(["nb"]);
    expect(searchLanguages("man", "en", speech.entries).map((e) => e.code)).toEqual(["zh", "de"]);
  });

  it.each([
    ["fr-CA", ["fr", "en"]],
    ["en-GB", ["en"]],
    ["ja-JP", ["en"]],
  ])("suggests the system languages for the browser locale %s", (locale, expected) => {
    setLocale(locale);
    expect(systemLanguages(speech)).toEqual(expected);
  });

  it("prefers the injected system languages and Chinese script", () => {
    window.__VUMO_SYSTEM_LANGUAGES__ = { languages: ["de", "en"], chinese_script: "traditional_hk" };
    expect(systemLanguages(speech)).toEqual(["de", "en"]);
    expect(defaultChineseScriptChoice()).toBe("zh-HK");
  });

  it.each([
    ["zh-Hant", "zh-Hant"],
    ["zh-MO", "zh-HK"],
    ["zh-CN", "zh-Hans"],
  ])("derives the Chinese script choice from the locale %s", (locale, choice) => {
    setLocale(locale);
    expect(defaultChineseScriptChoice()).toBe(choice);
  });
});

function Harness({ initial, keepOne }: { initial: string[]; keepOne?: boolean }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <InlineLanguagePicker
        value={value}
        onChange={setValue}
        languages={speech}
        keepOne={keepOne}
        noMatch={(q) => `none for ${q}`}
      />
      <output>{value.join(",")}</output>
    </>
  );
}

describe("inline language picker", () => {
  const field = () => screen.getByRole("textbox");
  const chosen = () => screen.getByRole("status").textContent;

  it("adds the first available language with Enter and ignores Enter on an empty search", () => {
    render(<Harness initial={["en"]} />);
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(chosen()).toBe("en");
    fireEvent.change(field(), { target: { value: "germ" } });
    fireEvent.keyDown(field(), { key: "Enter" });
    expect(chosen()).toBe("en,de");
    expect((field() as HTMLInputElement).value).toBe("");
  });

  it("removes the last language with Backspace unless it must keep one", () => {
    render(<Harness initial={["en", "de"]} keepOne />);
    fireEvent.keyDown(field(), { key: "Backspace" });
    expect(chosen()).toBe("en");
    fireEvent.keyDown(field(), { key: "Backspace" });
    expect(chosen()).toBe("en");
    expect(screen.queryByRole("button", { name: /Remove/ })).toBeNull();
  });

  it("says when the search only matches languages already chosen", () => {
    render(<Harness initial={["en", "de"]} />);
    fireEvent.change(field(), { target: { value: "german" } });
    expect(screen.getByText("German is already added.")).toBeTruthy();
    fireEvent.change(field(), { target: { value: "zzz" } });
    expect(screen.getByText("none for zzz")).toBeTruthy();
  });
});
