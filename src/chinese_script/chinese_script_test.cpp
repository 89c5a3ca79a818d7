#include "chinese_script/chinese_script.h"

#include <gtest/gtest.h>

namespace vumo::chinese_script {
namespace {

using language_detection::ResolvedLanguage;

TEST(ChineseConversionVariant, DecidesFromLanguageAndText) {
  struct Case {
    const char* text;
    ResolvedLanguage language;
    std::optional<ChineseVariant> want;
  };
  const Case cases[] = {
      {"你好世界", ResolvedLanguage::unknown(), ChineseVariant::Mandarin},
      {"你好世界", ResolvedLanguage::user_selected("en"), ChineseVariant::Mandarin},
      {"你好世界", ResolvedLanguage::detected("zh-TW"), ChineseVariant::Mandarin},
      {"你好世界", ResolvedLanguage::translated_to_english(), ChineseVariant::Mandarin},
      {"你好世界", ResolvedLanguage::model_detected("yue"), ChineseVariant::Cantonese},
      {"你好世界", ResolvedLanguage::model_detected("YUE_HK"), ChineseVariant::Cantonese},
      // Japanese and Korean languages are never converted, in any case or region.
      {"漢字", ResolvedLanguage::user_selected("ja"), std::nullopt},
      {"漢字", ResolvedLanguage::user_selected("JA-jp"), std::nullopt},
      {"漢字", ResolvedLanguage::text_detected("ko_KR"), std::nullopt},
      // Kana marks the text as Japanese whatever the language says.
      {"漢字のテスト", ResolvedLanguage::user_selected("zh"), std::nullopt},
      {"ｱ漢", ResolvedLanguage::unknown(), std::nullopt},
      // The katakana middle dot alone is no kana.
      {"漢・字", ResolvedLanguage::unknown(), ChineseVariant::Mandarin},
      // Extension B ideograph (4-byte UTF-8) and the compatibility block.
      {"\xF0\xA0\x80\x80", ResolvedLanguage::unknown(), ChineseVariant::Mandarin},
      {"\xEF\xA4\x80", ResolvedLanguage::unknown(), ChineseVariant::Mandarin},
      // No Han ideograph: nothing to convert.
      {"hello world", ResolvedLanguage::user_selected("zh"), std::nullopt},
      {"", ResolvedLanguage::unknown(), std::nullopt},
      {"ひらがな", ResolvedLanguage::unknown(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chinese_conversion_variant(c.text, c.language), c.want)
        << c.text << " " << c.language.fmt_debug();
  }
}

TEST(ChineseScriptConvert, ConfigurationTable) {
  using S = ChineseScript;
  using V = ChineseVariant;
  EXPECT_EQ(opencc_config_for(S::AsTranscribed, V::Mandarin), std::nullopt);
  EXPECT_EQ(opencc_config_for(S::AsTranscribed, V::Cantonese), std::nullopt);
  EXPECT_EQ(opencc_config_for(S::Simplified, V::Mandarin), "tw2sp.json");
  EXPECT_EQ(opencc_config_for(S::Simplified, V::Cantonese), "hk2s.json");
  EXPECT_EQ(opencc_config_for(S::TraditionalTw, V::Mandarin), "s2tw.json");
  EXPECT_EQ(opencc_config_for(S::TraditionalTw, V::Cantonese), "s2tw.json");
  EXPECT_EQ(opencc_config_for(S::TraditionalHk, V::Mandarin), "s2hk.json");
  EXPECT_EQ(opencc_config_for(S::TraditionalHk, V::Cantonese), "s2hk.json");
}

// Real conversions with the OpenCC tables; the pairs differ between the
// configurations, so a mixed-up table shows.
TEST(ChineseScriptConvert, ConvertsWithEachConfiguration) {
  using S = ChineseScript;
  using V = ChineseVariant;
  struct Case {
    S script;
    V variant;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {S::TraditionalTw, V::Mandarin, "线里鼠标", "線裡鼠標"},
      {S::TraditionalTw, V::Cantonese, "线里鼠标", "線裡鼠標"},
      {S::TraditionalHk, V::Mandarin, "线里着", "線裏着"},
      {S::TraditionalHk, V::Cantonese, "线里着", "線裏着"},
      // Taiwan phrases become mainland phrases only with the Mandarin tables.
      {S::Simplified, V::Mandarin, "計程車 滑鼠", "出租车 鼠标"},
      {S::Simplified, V::Cantonese, "計程車 滑鼠", "计程车 滑鼠"},
      {S::AsTranscribed, V::Mandarin, "計程車 线", "計程車 线"},
      {S::Simplified, V::Mandarin, "Latin only, 123.", "Latin only, 123."},
      // Malformed UTF-8 passes unconverted instead of failing.
      {S::TraditionalTw, V::Mandarin, "\xFF 线\xE7", "\xFF 线\xE7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.in, c.script, c.variant), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vumo::chinese_script
