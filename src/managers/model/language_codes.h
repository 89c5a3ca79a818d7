// Normalisation of the language list a speech model declares.
#pragma once

#include <string>
#include <vector>

namespace vumo::model {

// Folds the two written-Chinese variants "zh-Hans" and "zh-Hant" (exactly
// these bytes) into "zh" and drops repeated codes (exact comparison), keeping
// the order of first occurrence.
std::vector<std::string> dedup_language_codes(std::vector<std::string> codes);

}  // namespace vumo::model
