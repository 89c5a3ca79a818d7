// The header set that every LLM request carries.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm_client/provider.h"

namespace vumo::llm {

// The application's web site, named in Referer and User-Agent.
inline constexpr std::string_view kWebSite = "https://vumo.app";

// Header names and values in insertion order. Names compare without regard
// to case; the set never holds a name twice.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A header value is valid when it holds no control byte other than the
// horizontal tab (bytes below 0x20, and 0x7F). Non-ASCII bytes are accepted.
bool is_valid_header_value(std::string_view value);

// Content type, Referer, User-Agent and X-Title, then the credential headers
// of the provider's format when the key is not empty. Fails with
// "Invalid API key header value: failed to parse header value" (Anthropic) or
// "Invalid authorization header value: failed to parse header value" (OpenAI)
// when the key cannot be sent as a header value. The error text never holds
// the key.
std::expected<HeaderList, std::string> build_llm_headers(ApiFormat format, std::string_view api_key);

}  // namespace vumo::llm
