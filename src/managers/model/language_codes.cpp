/*
 * Reduces a list of language codes to distinct ones in a single pass.
 */
#include "managers/model/language_codes.h"

#include <unordered_set>

namespace vumo::model {

std::vector<std::string> dedup_language_codes(std::vector<std::string> codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  std::unordered_set<std::string> taken;
  for (auto& code : codes) {
    // Folding precedes the repeat check, so "zh-Hans" and "zh-Hant" leave one "zh".
    if (code == "zh-Hans" || code == "zh-Hant") code = "zh";
    if (taken.insert(code).second) out.push_back(std::move(code));
  }
  return out;
}

}  // namespace vumo::model
