// The part of a post-processing provider that the LLM client reads.
//
// The settings keep the full provider record; callers copy these fields out
// of it so that the client does not depend on the settings library.
#pragma once

#include <string>

namespace vumo::llm {

// Wire format that a provider speaks.
enum class ApiFormat { OpenAi, Anthropic };

struct LlmProvider {
  std::string id;        // compared byte for byte
  std::string base_url;  // may end in slashes; the exchanges remove them
  bool supports_structured_output = false;
  ApiFormat api_format = ApiFormat::OpenAi;
};

}  // namespace vumo::llm
