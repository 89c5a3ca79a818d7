/*
 * Decides whether a text counts as Chinese, from its language code and its code points, and
 * converts text to a chosen script with OpenCC. The two steps are separate: convert takes the
 * variant as an argument and does not examine the text for Han or kana itself. Script and variant
 * pick a configuration name, and the name picks one of four process-wide converters, loaded on
 * first use. Load and conversion errors end here and leave the text as it was.
 */
#include "chinese_script/chinese_script.h"

#include <exception>
#include <memory>
#include <mutex>

#include <opencc/SimpleConverter.hpp>
#include <unicode/utf8.h>

#include "base/log/log.h"

#ifndef VUMO_OPENCC_DATA_DIR
#error "VUMO_OPENCC_DATA_DIR must name the folder of the OpenCC configurations"
#endif

namespace vumo::chinese_script {
namespace {

// Ideographs only: CJK punctuation such as U+3002 lies outside these ranges, so it does not make a
// text Chinese.
bool is_han(UChar32 c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

// Hiragana, katakana (without the middle dot U+30FB), the phonetic
// extensions and half-width katakana.
bool is_kana(UChar32 c) {
  return (c >= 0x3040 && c <= 0x30FA) || (c >= 0x30FC && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0xFF66 && c <= 0xFF9F);
}

template <class Pred>
bool any_code_point(std::string_view text, Pred pred) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Advances i past the sequence and sets c negative when it is malformed. Bad bytes are thus
    // skipped and the scan goes on: in "\xFF 线" the ideograph is still found.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && pred(c)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// One lazily created converter per configuration; a failed creation is
// remembered as absent and never retried.
struct ConverterSlot {
  std::once_flag once;
  std::unique_ptr<opencc::SimpleConverter> converter;
};

// Catches everything so that the call_once in converter_for completes. An escaping exception would
// leave the flag unset, and each later call would load again.
std::unique_ptr<opencc::SimpleConverter> init_opencc_converter(std::string_view config) {
  try {
    const std::string path = std::string(VUMO_OPENCC_DATA_DIR) + "/" + std::string(config);
    return std::make_unique<opencc::SimpleConverter>(path);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "Failed to initialize OpenCC converter: {}", e.what());
  } catch (...) {
    log::error(kLogTarget, "Failed to initialize OpenCC converter: {}", "unknown error");
  }
  return nullptr;
}

const opencc::SimpleConverter* converter_for(std::string_view config) {
  static ConverterSlot s2tw, s2hk, hk2s, tw2sp;
  // Any name but the first three lands in the tw2sp slot, so a new configuration needs a slot and
  // a branch of its own.
  ConverterSlot* slot = config == "s2tw.json"   ? &s2tw
                        : config == "s2hk.json" ? &s2hk
                        : config == "hk2s.json" ? &hk2s
                                                : &tw2sp;
  std::call_once(slot->once, [&] { slot->converter = init_opencc_converter(config); });
  return slot->converter.get();
}

}  // namespace

std::optional<ChineseVariant> chinese_conversion_variant(std::string_view text,
                                                         const language_detection::ResolvedLanguage& language) {
  std::string primary;
  if (auto code = language.language_code()) {
    // "YUE_HK" is cut at index 3 and becomes "yue"; without a separator the whole code is kept.
    primary = ascii_lower(code->substr(0, code->find_first_of("-_")));
    // Tested before the text, because Japanese written only in kanji has no kana to give it away.
    if (primary == "ko" || primary == "ja") return std::nullopt;
  }
  if (!any_code_point(text, is_han)) return std::nullopt;
  if (any_code_point(text, is_kana)) return std::nullopt;
  return primary == "yue" ? ChineseVariant::Cantonese : ChineseVariant::Mandarin;
}

// The variant matters only for Simplified. The returned views point at string literals and stay
// valid.
std::optional<std::string_view> opencc_config_for(ChineseScript script, ChineseVariant variant) {
  switch (script) {
    case ChineseScript::AsTranscribed: return std::nullopt;
    case ChineseScript::Simplified: return variant == ChineseVariant::Cantonese ? "hk2s.json" : "tw2sp.json";
    case ChineseScript::TraditionalTw: return "s2tw.json";
    case ChineseScript::TraditionalHk: return "s2hk.json";
  }
  return std::nullopt;
}

std::string convert(std::string_view text, ChineseScript script, ChineseVariant variant) {
  const auto config = opencc_config_for(script, variant);
  if (!config) return std::string(text);
  const auto* converter = converter_for(*config);
  if (converter == nullptr) return std::string(text);
  try {
    return converter->Convert(text.data(), text.size());
  } catch (...) {
    // OpenCC refuses malformed UTF-8 with an error that quotes the text; the
    // text passes unconverted and the error, holding a transcript, is dropped.
    return std::string(text);
  }
}

}  // namespace vumo::chinese_script
