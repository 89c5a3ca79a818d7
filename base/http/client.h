// The one HTTP client of Vumo: model downloads, the model hub and the LLM
// endpoints all go through it. It wraps libcurl.
//
// Usage:
//
//   auto client = vumo::http::Client::create({.default_headers = {{"User-Agent", "vumo"}}});
//   if (!client) return client.error();
//
//   // Whole answer in memory:
//   vumo::http::Request req{.url = "https://example.org/x"};
//   auto res = client->send(req);              // std::expected<Response, Error>
//   if (res && res->status == 200) use(res->body);
//
//   // Body as a stream of pieces, each awaited until a deadline of the caller:
//   auto stream = client->open(req);          // returns once the answer's head is in
//   for (;;) {
//     auto piece = stream->next(std::chrono::steady_clock::now() + 60s);
//     if (!piece) return piece.error();       // network error, cancelled, ...
//     if (piece->kind == BodyPiece::Kind::End) break;
//     if (piece->kind == BodyPiece::Kind::Deadline) continue;  // nothing came in time
//     write(piece->data);
//   }
//
// Threading contract:
// - A `Client` is immutable once created. It may be copied and shared; every
//   call may come from any thread, concurrently. No connection is kept between
//   calls: each request gets its own connection.
// - `send` and `open` block the calling thread until they have their answer (or
//   its head). `Stream::next` blocks until a piece, the end, the deadline or an
//   error. All callbacks of a request (`on_head`, `on_body`, the redirect
//   decision) run on the thread that is inside `send`, `open` or `next`.
// - A `Stream` belongs to one thread at a time; destroying it ends the transfer.
// - Cancellation: `Request::cancel` may be triggered from any thread. A blocked
//   call notices it within milliseconds and returns `Error::Kind::Cancelled`.
//   The token is watched for the whole life of the request and its stream.
//   (`vumo::CancelToken`, base/sync/cancel.h.)
// - TLS certificate and host checks are always on; there is no way to turn
//   them off. Only http and https URLs are fetched, also after a redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/cancel.h"

namespace vumo::http {

using Duration = std::chrono::milliseconds;
using Deadline = std::chrono::steady_clock::time_point;

struct Error {
  enum class Kind : std::uint8_t {
    Connect,           // resolving the host or connecting failed
    Timeout,           // a time limit of the request passed
    Cancelled,         // the request's cancellation token was triggered
    Tls,               // TLS handshake or certificate check failed
    Protocol,          // malformed URL or answer, unsupported scheme, cut body
    TooManyRedirects,  // the redirect policy's limit was passed
    AbortedByCallback, // `on_head` or `on_body` asked to stop
    Status,            // `error_for_status`: the answer's status is 400..599
    Other,             // anything else (send or receive failures, ...)
  };
  Kind kind = Kind::Other;
  std::string message;
  int status = 0;  // for Kind::Status

  bool operator==(const Error&) const = default;
};

// Short name of a kind ("connect", "timeout", ...), for logs and tests.
std::string_view kind_name(Error::Kind kind);

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// First header named `name` (ASCII case-insensitive), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete };

// How redirects (301, 302, 303, 307, 308 with a Location) are handled.
// Redirects are followed by the client itself, one request per hop, so a
// decision sees every URL. When a hop leaves the scheme, host and port of the
// previous URL, the Authorization and Cookie headers are not sent to it.
struct RedirectPolicy {
  enum class Action : std::uint8_t {
    Follow,  // request the next URL
    Stop,    // hand the redirect answer itself to the caller
    Fail,    // fail the request (Error::Kind::TooManyRedirects with `message`)
  };
  struct Decision {
    Action action = Action::Follow;
    std::string message;  // for Fail
  };
  // visited: every URL requested so far, oldest first (at least one);
  // next: the absolute URL the redirect points to.
  using Decide = std::function<Decision(const std::vector<std::string>& visited, std::string_view next)>;

  // Never follow: every redirect answer reaches the caller.
  static RedirectPolicy none();
  // Follow up to `max` redirects; one more fails with "too many redirects".
  static RedirectPolicy limited(std::size_t max = 10);
  static RedirectPolicy custom(Decide decide);

  Decide decide;  // empty means none()
};

// The head of an answer: status, headers in the order received (names as the
// server wrote them, values trimmed, bytes unchanged) and the URL it came from.
struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string url;
  // The body's exact length when the answer states it (Content-Length without
  // a transfer coding); nothing otherwise. Bodies are never decoded.
  std::optional<std::uint64_t> content_length;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
  std::string body;  // empty when the request had `on_body`
};

// Body throughput below `bytes_per_second` for `duration` fails the request
// with Kind::Timeout. Measured by libcurl in whole seconds.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds duration{30};
};

struct Request {
  Method method = Method::Get;
  std::string url{};
  Headers headers{};   // added to the client's defaults; same name replaces
  std::string body{};  // sent for Post, Put, Patch and Delete

  std::optional<Duration> connect_timeout{};  // per connection; else the client's
  std::optional<Duration> head_timeout{};     // until the final answer's head
  std::optional<Duration> total_timeout{};    // until the body's end
  std::optional<LowSpeedLimit> low_speed{};
  std::optional<RedirectPolicy> redirect{};   // else the client's

  // Called once with the final answer's head; returning false stops the
  // request with Kind::AbortedByCallback.
  std::function<bool(const ResponseHead&)> on_head{};
  // Called with each piece of the body as it arrives (send() only; the body is
  // then not kept in the response). Returning false stops the request with
  // Kind::AbortedByCallback.
  std::function<bool(std::string_view)> on_body{};

  // Never cancelled unless the caller hands in its own token.
  CancelToken cancel{};
};

// One piece of a streamed body, or the news that there is none (yet).
struct BodyPiece {
  enum class Kind : std::uint8_t {
    Data,      // `data` holds the next bytes (never empty)
    End,       // the body is complete
    Deadline,  // the deadline passed first; call next() again to go on
  };
  Kind kind = Kind::End;
  std::string data;
};

class Stream {
 public:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  const ResponseHead& head() const;

  // Waits for the next piece of the body, at most until `deadline` (and the
  // request's total time limit). Errors end the stream; after End or an error
  // every further call answers the same.
  std::expected<BodyPiece, Error> next(Deadline deadline);

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  Headers default_headers{};
  std::optional<Duration> connect_timeout{};  // libcurl's default (300 s) when unset
  RedirectPolicy redirect = RedirectPolicy::limited(10);
};

class Client {
 public:
  // Fails with Kind::Other when a default header is not a valid header
  // (an empty or malformed name, or a line break in the value).
  static std::expected<Client, Error> create(ClientOptions options = {});

  // Sends `request` and reads the whole answer (or hands the body to
  // `on_body`). Any status is a successful answer; see `error_for_status`.
  std::expected<Response, Error> send(const Request& request) const;

  // Sends `request` and returns once the final answer's head is in; the body
  // is then read through the stream. `on_body` is ignored here.
  std::expected<Stream, Error> open(const Request& request) const;

  const ClientOptions& options() const { return *options_; }

 private:
  explicit Client(std::shared_ptr<const ClientOptions> options) : options_(std::move(options)) {}
  std::shared_ptr<const ClientOptions> options_;
};

// Kind::Status error for a status from 400 to 599, e.g.
// "HTTP status client error (404 Not Found)"; nothing otherwise.
std::optional<Error> error_for_status(int status);

// "404 Not Found"; a code without a standard phrase gives
// "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, or empty.
std::string_view reason_phrase(int status);

}  // namespace vumo::http
