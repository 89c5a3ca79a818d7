#include "llm_client/transport_error.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/http/client.h"
#include "base/log/log.h"
#include "base/text/unicode.h"

namespace vumo::llm {

namespace {

constexpr std::size_t kMaxCauses = 16;

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The charset parameter of a content type, unquoted, or empty.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = 0;
  while ((pos = content_type.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view param = content_type.substr(pos);
    param = param.substr(0, param.find(';'));
    while (!param.empty() && (param.front() == ' ' || param.front() == '\t')) param.remove_prefix(1);
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(param.substr(0, eq));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "charset") continue;
    std::string_view value = param.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string_view transport_error_own_text(LlmTransportError::Kind kind) {
  using K = LlmTransportError::Kind;
  switch (kind) {
    case K::Builder: return "builder error";
    case K::Request: return "error sending request";
    case K::Redirect: return "error following redirect";
    case K::Status: return "HTTP status error";
    case K::Body: return "request or response body error";
    case K::Decode: return "error decoding response body";
    case K::Upgrade: return "error upgrading connection";
  }
  return "error";
}

std::string llm_error_text(std::string_view context, const LlmTransportError& error) {
  using K = LlmTransportError::Kind;
  std::string kinds;
  auto add = [&](bool applies, std::string_view word) {
    if (!applies) return;
    if (!kinds.empty()) kinds += ", ";
    kinds += word;
  };
  add(error.kind == K::Builder, "builder");
  add(error.connect, "connect");
  add(error.kind == K::Request, "request");
  add(error.kind == K::Redirect, "redirect");
  add(error.timeout, "timeout");
  add(error.kind == K::Status, "status");
  add(error.kind == K::Body, "body");
  add(error.kind == K::Decode, "decode");
  add(error.kind == K::Upgrade, "upgrade");
  if (kinds.empty()) kinds = "unknown";

  std::string url_part;
  if (error.url) url_part = fmt::format(", url: {}", url_for_log(*error.url));

  std::string cause_part;
  std::size_t listed = error.kind == K::Decode ? 0 : std::min(error.causes.size(), kMaxCauses);
  if (listed > 0) {
    cause_part = ": caused by: ";
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) cause_part += " -> ";
      cause_part += error.causes[i];
    }
  } else if (!error.url) {
    cause_part = fmt::format(": {}", transport_error_own_text(error.kind));
  }

  std::string text = fmt::format("{} (kind: {}{}){}", context, kinds, url_part, cause_part);
  log::error(kLogTarget, "{}", text);
  return text;
}

std::optional<std::string> redact_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !raw) {
    return std::nullopt;
  }
  std::unique_ptr<char, CurlStringDeleter> out(raw);
  return std::string(out.get());
}

std::string url_for_log(std::string_view url) {
  return redact_url(url).value_or("<invalid URL>");
}

std::string status_text(int status) { return http::status_text(status); }

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  std::string lowered = charset;
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (charset.empty() || lowered == "utf-8" || lowered == "utf8" || body.size() > INT32_MAX) {
    return text::to_valid_utf8(body);
  }
  icu::UnicodeString decoded(body.data(), static_cast<int32_t>(body.size()), charset.c_str());
  if (decoded.isBogus()) return text::to_valid_utf8(body);
  std::string out;
  decoded.toUTF8String(out);
  return out;
}

std::string error_body_for_text(std::string_view body, std::string_view api_key) {
  std::string shown(body);
  // Some providers quote the key they refused; it must not reach a log.
  if (api_key.size() >= 4) {
    std::size_t pos = 0;
    while ((pos = shown.find(api_key, pos)) != std::string::npos) {
      shown.replace(pos, api_key.size(), "[redacted]");
      pos += 10;
    }
  }
  if (shown.size() <= kMaxErrorBodyBytes) return shown;
  const std::size_t cut = text::utf8_cut_point(shown, kMaxErrorBodyBytes);
  std::size_t dropped = shown.size() - cut;
  shown.resize(cut);
  shown += fmt::format("... ({} more bytes not shown)", dropped);
  return shown;
}

}  // namespace vumo::llm
