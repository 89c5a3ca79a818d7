// How failures of the LLM transport read in error texts and log lines.
//
// Every failure of an LLM request becomes one line through `llm_error_text`,
// which also logs that line at error level; callers return the text and do
// not log it again. URLs in texts never show a user name, password, query or
// fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::llm {

inline constexpr std::string_view kLogTarget = "vumo_app_lib::llm_client";

// A failure of the HTTP transport, described the way error texts list it.
struct LlmTransportError {
  // What failed. Exactly one per failure.
  enum class Kind { Builder, Request, Redirect, Status, Body, Decode, Upgrade };
  Kind kind = Kind::Request;
  bool connect = false;  // some cause is a failure to establish the connection
  bool timeout = false;  // some cause is a time-out
  std::optional<std::string> url{};  // the URL the failure is about, if any
  std::vector<std::string> causes{};  // one-line cause texts, direct cause first
};

// "builder error", "error sending request", ... for the failure's own kind.
std::string_view transport_error_own_text(LlmTransportError::Kind kind);

// Renders a failure as "<context> (kind: <kinds>[, url: <redacted url>])"
// followed by the cause chain (at most 16 entries), and logs that text at
// error level to the LLM client's target. Returns the same text.
std::string llm_error_text(std::string_view context, const LlmTransportError& error);

// The URL with its user name, password, query and fragment removed, or
// nothing when the text is not an absolute URL.
std::optional<std::string> redact_url(std::string_view url);

// `redact_url` for log lines: "<invalid URL>" when the text does not parse.
std::string url_for_log(std::string_view url);

// "200 OK", "422 Unprocessable Entity", "529 <unknown status code>".
std::string status_text(int status);

// Response body bytes as text, decoded by the charset named in the content
// type (UTF-8 when none is named or the name is unknown); undecodable bytes
// become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// A provider's error body as it may appear in an error text: the API key
// replaced wherever the body echoes it, and cut to a bounded length (on a
// character boundary) with a note of how much was left out.
std::string error_body_for_text(std::string_view body, std::string_view api_key);

// Longest error body, in bytes, that error texts quote.
inline constexpr std::size_t kMaxErrorBodyBytes = 2000;

}  // namespace vumo::llm
