#include "llm_client/text.h"

#include "base/text/unicode.h"

namespace vumo::llm {

std::string_view strip_think_tags(std::string_view answer) {
  constexpr std::string_view open = "<think>";
  constexpr std::string_view close = "</think>";
  std::string_view working = text::trim_whitespace_start(answer);
  if (!working.starts_with(open)) return answer;
  std::string_view rest = working.substr(open.size());
  std::size_t at = rest.find(close);
  if (at == std::string_view::npos) return answer;
  return text::trim_whitespace_start(rest.substr(at + close.size()));
}

}  // namespace vumo::llm
