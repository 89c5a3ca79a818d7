import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import "../../../shared/i18n";
import { gridMove, InlineLanguagePicker } from "./LanguagePicker";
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

function Harness({
  initial,
  keepOne,
  languages = speech,
}: {
  initial: string[];
  keepOne?: boolean;
  languages?: SpeechLanguages;
}) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <InlineLanguagePicker
        value={value}
        onChange={setValue}
        languages={languages}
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

describe("option grid by keyboard", () => {
  it.each([
    ["ArrowRight", 0, false, 1],
    ["ArrowRight", 6, false, 6],
    ["ArrowRight", 1, true, 0],
    ["ArrowLeft", 0, false, 0],
    ["ArrowLeft", 0, true, 1],
    ["ArrowDown", 1, false, 4],
    ["ArrowDown", 4, false, 4],
    ["ArrowUp", 5, false, 2],
    ["ArrowUp", 2, false, 2],
    ["Home", 5, false, 0],
    ["End", 1, false, 6],
    ["a", 1, false, null],
  ] as const)("%s from option %i (rtl %s) goes to %s of seven", (key, at, rtl, to) => {
    expect(gridMove(key, at, 7, 3, rtl)).toBe(to);
  });

  it("takes one Tab stop, moves with the arrows and adds with Enter", async () => {
    render(<Harness initial={["en"]} />);
    const chosen = () => screen.getByRole("status").textContent;
    const options = () => screen.getAllByRole("option");
    const tabStops = () => options().filter((o) => o.tabIndex === 0);
    expect(options().map((o) => o.textContent)).toHaveLength(5);
    expect(tabStops()).toEqual([options()[0]]);
    // The chips' remove buttons are not on the Tab path.
    expect(screen.getByRole("button", { name: "Remove English" }).tabIndex).toBe(-1);

    options()[0].focus();
    fireEvent.keyDown(options()[0], { key: "ArrowRight" });
    expect(document.activeElement).toBe(options()[1]);
    expect(tabStops()).toEqual([options()[1]]);
    fireEvent.keyDown(options()[1], { key: "ArrowDown" });
    expect(document.activeElement).toBe(options()[4]);

    const picked = options()[4].querySelector("[lang]")!.getAttribute("lang");
    fireEvent.keyDown(options()[4], { key: "Enter" });
    await act(() => new Promise((resolve) => requestAnimationFrame(() => resolve(undefined))));
    expect(chosen()).toBe(`en,${picked}`);
    // The focus stays in the grid, on the option now in the chosen one's place.
    expect(document.activeElement).toBe(options()[3]);
    expect(tabStops()).toEqual([options()[3]]);
  });
});

describe("a long option grid", () => {
  const codes = ["en", "de", "fr", "es", "it", "pt", "nl", "sv", "da", "nb", "fi", "pl", "cs", "sk", "hu", "ro"];
  const more = ["bg", "el", "tr", "ru", "uk", "ar", "he", "hi", "bn", "th", "vi", "id", "ja", "ko", "zh"];
  const many = new SpeechLanguages(buildSpeechLanguages([{ role: "asr", languages: [...codes, ...more] }]));
  const options = () => screen.getAllByRole("option");

  it("draws its first rows at once and the others after the first paint", async () => {
    render(<Harness initial={["en"]} languages={many} />);
    expect(options()).toHaveLength(12);
    await waitFor(() => expect(options()).toHaveLength(30));
  });

  it("lets the keyboard reach an option not drawn yet", async () => {
    render(<Harness initial={["en"]} languages={many} />);
    options()[0].focus();
    fireEvent.keyDown(options()[0], { key: "End" });
    await waitFor(() => expect(document.activeElement).toBe(options()[29]));
  });
});
