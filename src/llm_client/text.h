// The removal of a leading reasoning block from an LLM's answer. Takes and
// returns UTF-8 and never copies: the result is a view into the argument.
#pragma once

#include <string_view>

namespace vumo::llm {

// Removes one "<think>...</think>" block at the very start of an answer
// (after white space) together with the white space that follows it. When the
// answer does not open with such a block, or the block is never closed, the
// argument comes back unchanged, leading white space included.
std::string_view strip_think_tags(std::string_view answer);

}  // namespace vumo::llm
