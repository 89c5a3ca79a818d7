/*
 * Builds the header list for a request and checks that the key can be sent in it. The four common
 * headers come first; an empty key ends the list there, and otherwise the format decides which
 * credential headers follow.
 */
#include "llm_client/headers.h"

#include <fmt/core.h>

namespace vumo::llm {

namespace {
constexpr std::string_view kHeaderValueReason = "failed to parse header value";
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 limit, so
    // non-ASCII text would be refused.
    auto b = static_cast<unsigned char>(ch);
    if ((b < 0x20 && b != 0x09) || b == 0x7F) return false;
  }
  return true;
}

std::expected<HeaderList, std::string> build_llm_headers(ApiFormat format, std::string_view api_key) {
  HeaderList headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Referer", std::string(kWebSite));
  headers.emplace_back("User-Agent", fmt::format("Vumo/1.0 (+{})", kWebSite));
  headers.emplace_back("X-Title", "Vumo");
  if (api_key.empty()) return headers;

  if (format == ApiFormat::Anthropic) {
    if (!is_valid_header_value(api_key)) {
      return std::unexpected(fmt::format("Invalid API key header value: {}", kHeaderValueReason));
    }
    headers.emplace_back("x-api-key", std::string(api_key));
    headers.emplace_back("anthropic-version", "2023-06-01");
    return headers;
  }
  std::string bearer = fmt::format("Bearer {}", api_key);
  // The prefix has no control bytes, so the outcome depends on the key alone.
  if (!is_valid_header_value(bearer)) {
    return std::unexpected(fmt::format("Invalid authorization header value: {}", kHeaderValueReason));
  }
  headers.emplace_back("Authorization", std::move(bearer));
  return headers;
}

}  // namespace vumo::llm
