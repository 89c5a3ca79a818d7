// Chinese script conversion of transcripts with the OpenCC tables.
//
// `chinese_conversion_variant` decides whether a text is Chinese text to be
// converted and with which tables; `convert` converts it to the script the
// user chose (setting `chinese_script`). The clean-up of finished transcripts
// and the live stream text both use it.
//
// Thread safety: every function may be called from any thread. The four
// converters are created on first use, once per process each, and are only
// read afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "language_detection/policy/resolved_language.h"
#include "system_languages/locale_script.h"

namespace vumo::chinese_script {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::chinese_script";

enum class ChineseVariant { Mandarin, Cantonese };

// No conversion for texts without Han ideographs, for texts with kana (taken
// for Japanese) and for the languages "ja" and "ko" (any case and region);
// otherwise `Cantonese` for the language "yue" and `Mandarin` for any other
// language or none.
std::optional<ChineseVariant> chinese_conversion_variant(std::string_view text,
                                                         const language_detection::ResolvedLanguage& language);

// The OpenCC configuration a script and variant convert with, or nothing for
// `AsTranscribed`.
std::optional<std::string_view> opencc_config_for(ChineseScript script, ChineseVariant variant);

// The text converted to `script`; the text unchanged for `AsTranscribed`,
// when the converter could not be created or when the text is not UTF-8.
// Never fails.
std::string convert(std::string_view text, ChineseScript script, ChineseVariant variant);

}  // namespace vumo::chinese_script
