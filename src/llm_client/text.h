// Small text helpers of the LLM client: Unicode white space trimming and the
// removal of a leading reasoning block from an answer.
//
// All functions take and return UTF-8 and never copy: the results are views
// into the argument.
#pragma once

#include <string_view>

namespace vumo::llm {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The argument without leading Unicode white space.
std::string_view trim_start(std::string_view text);
// The argument without trailing Unicode white space.
std::string_view trim_end(std::string_view text);
// The argument without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// Removes one "<think>...</think>" block at the very start of an answer
// (after white space) together with the white space that follows it. When the
// answer does not open with such a block, or the block is never closed, the
// argument comes back unchanged, leading white space included.
std::string_view strip_think_tags(std::string_view text);

}  // namespace vumo::llm
