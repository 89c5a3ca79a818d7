// The transport under every LLM request: one HTTP client shared by the whole
// process (one connection pool), and the provider's header set.
//
// LLM requests never follow redirects (the credentials must not travel to
// another host) and always check certificates. Header values, API keys
// included, are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm_client/exchange.h"
#include "llm_client/headers.h"
#include "llm_client/provider.h"
#include "llm_client/transport_error.h"

namespace vumo::http {
class Client;
enum class Method : std::uint8_t;
}

namespace vumo::llm {

// What came back for one request. When the head arrived but reading the body
// failed (or it was too long), `body_error` says why and `body` holds what was
// read.
struct LlmHttpResponse {
  int status = 0;
  std::string http_version;  // "HTTP/1.1", "HTTP/2.0", ...
  std::string final_url;     // the URL that answered
  std::string content_type;  // empty when the response names none
  std::string body{};
  std::optional<LlmTransportError> body_error{};
};

// Why a request got no response. `cancelled` is set when the caller's token
// stopped it; such a failure is not reported as an error of the endpoint.
struct LlmRequestFailure {
  LlmTransportError error;
  bool cancelled = false;
};

// The shared client together with one provider's header set.
struct LlmHttpClient {
  HeaderList headers;
  http::Client* client = nullptr;  // shared, never owned by the caller

  // POSTs `body` as JSON with a copy of `headers`.
  std::expected<LlmHttpResponse, LlmRequestFailure> post_json(const std::string& url, const std::string& body,
                                                              const LlmCallOptions& options) const;
  // GETs `url` with a copy of `headers`.
  std::expected<LlmHttpResponse, LlmRequestFailure> get(const std::string& url, const LlmCallOptions& options) const;

 private:
  std::expected<LlmHttpResponse, LlmRequestFailure> exchange(http::Method method, const std::string& url,
                                                             const std::string& body,
                                                             const LlmCallOptions& options) const;
};

// The shared client (built on first use) with the provider's headers; fails
// with a complete error text. Sends nothing.
std::expected<LlmHttpClient, std::string> build_llm_http_client(const LlmProvider& provider,
                                                                std::string_view api_key);

// Time allowed to establish a connection.
inline constexpr int kLlmConnectTimeoutSeconds = 10;

// The longest answer body read. An answer is held in memory whole, so a
// longer one (a misbehaving proxy, a runaway model) is refused as soon as it
// passes this bound, or at its head when it states a longer length: the
// response then carries a `body_error` of kind body. Far above any rewrite
// of a dictation or any model list.
inline constexpr std::size_t kMaxLlmResponseBytes = 8 * 1024 * 1024;

}  // namespace vumo::llm
