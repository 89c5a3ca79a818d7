/*
 * Runs dedup_language_codes over a table of input and expected lists.
 */
#include "managers/model/language_codes.h"

#include <gtest/gtest.h>

namespace vumo::model {
namespace {

TEST(DedupLanguageCodes, FoldsChineseScriptsAndDropsRepeats) {
  using V = std::vector<std::string>;
  struct Case { V in, out; };
  // "EN" and "zh-hans" stay as they are because comparison is case-sensitive; "zh-TW" is not a
  // folded variant.
  const Case cases[] = {
      {{}, {}},
      {{"en", "zh-Hans", "zh-Hant", "ja"}, {"en", "zh", "ja"}},
      {{"zh", "zh-Hant"}, {"zh"}},
      {{"zh-Hant", "zh"}, {"zh"}},
      {{"en", "de", "en"}, {"en", "de"}},
      {{"EN", "en"}, {"EN", "en"}},
      {{"zh-TW", "zh-HK", "zh-hans"}, {"zh-TW", "zh-HK", "zh-hans"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedup_language_codes(c.in), c.out);
}

}  // namespace
}  // namespace vumo::model
