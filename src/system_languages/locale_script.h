// Locale helpers: the Chinese script a locale tag implies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vumo {

// The tag lower-cased (as full Unicode lower-casing does for every character
// that can end up ASCII) with each "_" replaced by "-": pt_BR -> pt-br.
std::string fold_locale_tag(std::string_view tag);

// Script conversion of Chinese transcripts (the settings value `chinese_script`).
enum class ChineseScript { AsTranscribed, Simplified, TraditionalTw, TraditionalHk };

// The script that a locale tag names, for tags whose first subtag is "zh" or
// "yue" (any letter case, "_" or "-" between subtags); nothing for any other
// tag. A script subtag "hans" wins over every region; for "zh" the regions
// "hk" and "mo" win over the script subtag "hant". Never `AsTranscribed`.
std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag);

}  // namespace vumo
