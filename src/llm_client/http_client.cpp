#include "llm_client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "base/http/client.h"

namespace vumo::llm {

namespace {

// The process-wide client. Built on first use; a failed build is retried by
// the next caller. Never rebuilt once it exists.
class SharedClient {
 public:
  std::expected<http::Client*, http::Error> get() {
    std::lock_guard lock(mutex_);
    if (client_) return &*client_;
    auto built = http::Client::create({
        // Accept is the one header every LLM request shares; the provider's
        // headers (and its credentials) go on each request, never here.
        .default_headers = {{"Accept", "*/*"}},
        .connect_timeout = std::chrono::seconds(kLlmConnectTimeoutSeconds),
        // Credentials must never follow a redirect to another host.
        .redirect = http::RedirectPolicy::none(),
    });
    if (!built) return std::unexpected(built.error());
    client_.emplace(std::move(*built));
    return &*client_;
  }

 private:
  std::mutex mutex_;
  std::optional<http::Client> client_;
};

SharedClient& shared_client() {
  static SharedClient shared;
  return shared;
}

// The shared client takes only absolute http and https URLs; anything else
// is a request that cannot be built.
std::optional<std::string> url_problem(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::string("out of memory");
  CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (code == CURLUE_BAD_SCHEME || code == CURLUE_UNSUPPORTED_SCHEME || code == CURLUE_NO_SCHEME) {
    return url.find("://") == std::string::npos ? std::string("relative URL without a base")
                                                  : std::string(curl_url_strerror(code));
  }
  if (code != CURLUE_OK) return std::string(curl_url_strerror(code));
  char* scheme = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
    return std::string("relative URL without a base");
  }
  std::string s(scheme);
  curl_free(scheme);
  if (s != "http" && s != "https") return "URL scheme is not allowed";
  return std::nullopt;
}

LlmTransportError transport_error(const http::Error& error, const std::string& url, bool head_received) {
  using HK = http::Error::Kind;
  using K = LlmTransportError::Kind;
  LlmTransportError out{.kind = head_received ? K::Body : K::Request, .url = url, .causes = {}};
  if (!error.message.empty()) out.causes.push_back(error.message);
  switch (error.kind) {
    case HK::Connect: out.connect = !head_received; break;
    case HK::Timeout: out.timeout = true; break;
    case HK::TooManyRedirects: out.kind = K::Redirect; break;
    case HK::Status: out.kind = K::Status; break;
    default: break;
  }
  return out;
}

// The shared client does not report the protocol version it used. Plain
// http is always HTTP/1.1 (no upgrade is asked for); https may be 1.1 or 2.
std::string http_version_text(std::string_view url) {
  return url.starts_with("http://") ? "HTTP/1.1" : "HTTP/1.1 or HTTP/2";
}

}  // namespace

std::expected<LlmHttpClient, std::string> build_llm_http_client(const LlmProvider& provider,
                                                                std::string_view api_key) {
  auto client = shared_client().get();
  if (!client) {
    LlmTransportError error{.kind = LlmTransportError::Kind::Builder, .causes = {}};
    if (!client.error().message.empty()) error.causes.push_back(client.error().message);
    return std::unexpected(llm_error_text("Failed to build HTTP client", error));
  }
  auto headers = build_llm_headers(provider.api_format, api_key);
  if (!headers) return std::unexpected(headers.error());
  return LlmHttpClient{.headers = std::move(*headers), .client = *client};
}

std::expected<LlmHttpResponse, LlmRequestFailure> LlmHttpClient::post_json(const std::string& url,
                                                                          const std::string& body,
                                                                          const LlmCallOptions& options) const {
  return exchange(http::Method::Post, url, body, options);
}

std::expected<LlmHttpResponse, LlmRequestFailure> LlmHttpClient::get(const std::string& url,
                                                                    const LlmCallOptions& options) const {
  return exchange(http::Method::Get, url, {}, options);
}

std::expected<LlmHttpResponse, LlmRequestFailure> LlmHttpClient::exchange(http::Method method, const std::string& url,
                                                                         const std::string& body,
                                                                         const LlmCallOptions& options) const {
  if (auto problem = url_problem(url)) {
    return std::unexpected(LlmRequestFailure{
        .error = {.kind = LlmTransportError::Kind::Builder, .causes = {*problem}}});
  }
  http::Request request{.method = method, .url = url, .body = body};
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  request.redirect = http::RedirectPolicy::none();
  request.cancel = options.cancel;
  if (options.deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(LlmRequestFailure{
          .error = {.kind = LlmTransportError::Kind::Request, .timeout = true, .url = url}, .cancelled = true});
    }
    request.total_timeout = left;
  }
  // A failed send keeps no head, so it is taken here as it arrives. The body
  // is collected here too, so that reading stops at the bound.
  std::optional<http::ResponseHead> head;
  std::string body_read;
  bool too_long = false;
  request.on_head = [&](const http::ResponseHead& h) {
    head = h;
    too_long = h.content_length && *h.content_length > kMaxLlmResponseBytes;
    return !too_long;
  };
  request.on_body = [&](std::string_view piece) {
    if (piece.size() > kMaxLlmResponseBytes - body_read.size()) {
      too_long = true;
      return false;
    }
    body_read.append(piece);
    return true;
  };

  auto sent = client->send(request);
  if (!sent && (sent.error().kind == http::Error::Kind::Cancelled || options.abandoned())) {
    return std::unexpected(
        LlmRequestFailure{.error = transport_error(sent.error(), url, head.has_value()), .cancelled = true});
  }
  if (!sent && !head) return std::unexpected(LlmRequestFailure{.error = transport_error(sent.error(), url, false)});

  const http::ResponseHead& got = sent ? static_cast<const http::ResponseHead&>(*sent) : *head;
  LlmHttpResponse response{.status = got.status,
                           .http_version = http_version_text(url),
                           .final_url = got.url.empty() ? url : got.url,
                           .content_type = std::string(got.header("Content-Type").value_or(""))};
  if (sent) {
    response.body = std::move(body_read);
  } else if (too_long) {
    response.body_error = LlmTransportError{
        .kind = LlmTransportError::Kind::Body,
        .url = url,
        .causes = {fmt::format("the answer is longer than {} bytes", kMaxLlmResponseBytes)}};
  } else {
    // The head came but the body did not; the caller decides what that means.
    response.body_error = transport_error(sent.error(), url, true);
  }
  return response;
}

}  // namespace vumo::llm
