// Line breaks between words in languages written without spaces.
//
// A Japanese line may break between any two characters that the strict
// rules allow, which still splits a word from its ending ("受 / け取る").
// The text is given a zero-width space at the boundaries between words (the
// engine's own word segmentation), and the element that shows it breaks only
// there (`word-break: keep-all`), so that each line holds whole words. The
// segmentation also cuts a word from its kana ending ("起 / こし") and its
// particles: no mark goes before a piece in hiragana, which in running text
// belongs to what precedes it, so lines begin with a word in kanji, katakana
// or Latin letters.

const SPACELESS = new Set(["ja"]);
const ZWSP = "\u200b";
// What a Japanese line must not begin with: small kana, the long-vowel and
// iteration marks, and closing or ending punctuation. The segmentation may
// start a word there ("待 / って"), so no break goes before such a piece.
const NO_LINE_START = /^[ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶㇰ-ㇿーゝゞヽヾ々・、。，．,.:;!?！？：；…‥)）\]］｝〕〉》」』】〙〗〟’”]/u;

const HIRAGANA = /^\p{Script=Hiragana}/u;

export function breakBetweenWords(text: string, language: string): string {
  const base = language.split("-")[0];
  if (!SPACELESS.has(base) || typeof Intl.Segmenter !== "function") return text;
  let out = "";
  for (const { segment } of new Intl.Segmenter(base, { granularity: "word" }).segment(text)) {
    out += out && !NO_LINE_START.test(segment) && !HIRAGANA.test(segment) ? ZWSP + segment : segment;
  }
  return out;
}
