import { describe, expect, it } from "vitest";
import { breakBetweenWords } from "./phrases";

const ZWSP = "\u200b";
// The places a line may break: the text's pieces between the marks.
const pieces = (text: string) => text.split(ZWSP);

describe("breakBetweenWords", () => {
  it("keeps a Japanese word whole with its ending and its small kana", () => {
    const marked = breakBetweenWords("ウィンドウがテキストを受け取るのを待っています...", "ja");
    expect(marked.replaceAll(ZWSP, "")).toBe("ウィンドウがテキストを受け取るのを待っています...");
    const words = pieces(marked);
    // No piece begins with a character a line must not begin with.
    expect(words.filter((w) => /^[ァィゥェォッャュョーぁぃぅぇぉっゃゅょ]/u.test(w))).toEqual([]);
    expect(words).toEqual(["ウィンドウが", "テキストを", "受け取るのを", "待っています..."]);
  });

  it("keeps a kanji with its kana ending", () => {
    expect(pieces(breakBetweenWords("文字起こし中...", "ja"))).toEqual(["文字", "起こし", "中..."]);
  });

  it.each([
    ["en", "Waiting for the window to take the text..."],
    ["de", "Warten, bis das Fenster den Text annimmt..."],
    ["ko", "창이 텍스트를 받을 때까지 기다리는 중..."],
  ])("leaves %s as it is", (language, text) => {
    expect(breakBetweenWords(text, language)).toBe(text);
  });
});
