// libcurl behind the Client of client.h.
//
// Each request runs one easy handle per hop inside its own multi handle, so the
// calling thread can wait on the sockets with curl_multi_poll and be woken by
// the cancellation token (curl_multi_wakeup) or by its own deadlines. Redirects
// are never followed by libcurl: the head of a redirect ends its hop and the
// policy decides whether the next hop starts.
#include "base/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

namespace vumo::http {
namespace {

using Clock = std::chrono::steady_clock;

// Pieces waiting for the reader are capped; past this the transfer pauses.
constexpr std::size_t kMaxPending = 1 << 20;

// Client::create calls this before a request can make a handle. Concurrent first calls wait until
// the one initialisation has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size check comes first because std::equal reads as many characters from b as a has. The
// casts matter since tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Also strips CR and LF, so a raw header line loses its ending. The result views the caller's
// bytes, and is empty for blank input.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Returns nullopt for a usable header. A CR or LF in a value would start another header line, as
// in "a\r\nX: b", and a NUL would cut the text where it is passed on as a C string.
std::optional<Error> check_header(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(c); }))
    return Error{Error::Kind::Other, fmt::format("invalid header name {:?}", h.name)};
  for (char c : h.value)
    if (c == '\r' || c == '\n' || c == '\0')
      return Error{Error::Kind::Other, fmt::format("invalid value for header {}", h.name)};
  return std::nullopt;
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> url_parts(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = UrlParts{scheme, host, port};
      for (auto& c : out->scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto& c : out->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The pointers start as null and curl_free accepts null, so this also works when an earlier
    // get failed and the later ones were not tried.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool web_scheme(const UrlParts& p) { return p.scheme == "http" || p.scheme == "https"; }

// A URL that cannot be split counts as another origin, so in doubt the credentials are dropped.
bool same_origin(const std::string& a, const std::string& b) {
  auto pa = url_parts(a), pb = url_parts(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

// `location` resolved against `base`.
std::optional<std::string> resolve_url(const std::string& base, std::string_view location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  std::string loc(location);
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, loc.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) out = std::string(s);
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

// Groups libcurl's codes by what a caller can act on; a code not listed becomes Other. Callers
// pass it failures, as CURLE_OK would become Other too.
Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Error::Kind::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::Kind::Protocol;
    default:
      return Error::Kind::Other;
  }
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Accepts digits alone, so "+5", "5, 5" and an empty text give nullopt. A number above 64 bits,
// such as 18446744073709551616, fails in from_chars and gives nullopt as well.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Connect: return "connect";
    case Error::Kind::Timeout: return "timeout";
    case Error::Kind::Cancelled: return "cancelled";
    case Error::Kind::Tls: return "tls";
    case Error::Kind::Protocol: return "protocol";
    case Error::Kind::TooManyRedirects: return "too many redirects";
    case Error::Kind::AbortedByCallback: return "aborted by callback";
    case Error::Kind::Status: return "status";
    case Error::Kind::Other: return "other";
  }
  return "other";
}

// The first match wins. The returned view points into `headers` and must not outlive it.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// Leaves `decide` empty, which makes end_of_head hand a redirect to the caller as the final
// answer.
RedirectPolicy RedirectPolicy::none() { return RedirectPolicy{}; }

RedirectPolicy RedirectPolicy::limited(std::size_t max) {
  return custom([max](const std::vector<std::string>& visited, std::string_view) {
    // `visited` holds the first URL plus one per redirect followed so far.
    if (visited.size() > max) return Decision{Action::Fail, "too many redirects"};
    return Decision{Action::Follow, {}};
  });
}

RedirectPolicy RedirectPolicy::custom(Decide decide) {
  RedirectPolicy p;
  p.decide = std::move(decide);
  return p;
}

// Holds one request across its hops. It lives on the heap behind Stream's pointer because libcurl
// keeps its address for the callbacks, so moving a Stream must not move this object.
struct Stream::Impl {
  // What the request needs for every hop.
  Method method = Method::Get;
  // libcurl reads these bytes in place during the upload, so they must not change while a hop is
  // sending.
  std::string body;
  Headers headers;  // defaults merged with the request's
  std::optional<Duration> connect_timeout;
  std::optional<LowSpeedLimit> low_speed;
  RedirectPolicy redirect;
  std::function<bool(const ResponseHead&)> on_head;
  std::stop_token cancel;
  // Both deadlines are fixed once in open, so a chain of redirects shares them instead of starting
  // afresh at each hop.
  Deadline head_deadline = Deadline::max();
  Deadline total_deadline = Deadline::max();
  std::optional<Duration> head_timeout, total_timeout;

  // Kept for the whole request while easy handles come and go, which lets libcurl reuse a
  // connection for the next hop.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // Wakes the multi handle's wait when the request is cancelled.
  struct Waker {
    CURLM* multi;
    // May run on the thread that cancels; curl_multi_wakeup is the multi call that libcurl allows
    // from another thread.
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };
  std::optional<std::stop_callback<Waker>> waker;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The last entry is the URL of the current hop.
  std::vector<std::string> visited;
  // Once set it stays set, so credentials do not come back if a later hop returns to the first
  // origin.
  bool strip_credentials = false;

  // State of the current hop.
  ResponseHead head;
  bool head_done = false;
  bool hop_done = false;
  CURLcode result = CURLE_OK;
  // Not empty when the hop was stopped in order to follow a redirect.
  std::string redirect_to;
  std::optional<Error> hop_error;  // decided inside a callback
  bool aborted_by_callback = false;
  bool paused = false;
  // Body bytes not yet handed out. The cap is tested before appending, so the size can pass
  // kMaxPending by one piece.
  std::string pending;

  // After End or an error.
  bool ended = false;
  std::optional<Error> final_error;

  ~Impl() {
    waker.reset();  // waits for a wakeup in flight
    end_hop();
    if (multi) curl_multi_cleanup(multi);
  }

  // Can be called repeatedly. The easy handle goes first because it still refers to the header
  // list, and it must leave the multi handle before its cleanup.
  void end_hop() {
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (header_list) {
      curl_slist_free_all(header_list);
      header_list = nullptr;
    }
  }

  // libcurl calls this with plain C arguments. Returning fewer bytes than it passed makes libcurl
  // abort the transfer with a write error, which is how a hop is stopped from inside.
  static size_t header_cb(char* data, size_t size, size_t n, void* user) {
    return static_cast<Impl*>(user)->on_header_line(std::string_view(data, size * n));
  }
  static size_t write_cb(char* data, size_t size, size_t n, void* user) {
    return static_cast<Impl*>(user)->on_data(std::string_view(data, size * n));
  }

  size_t on_header_line(std::string_view line) {
    const size_t consumed = line.size();
    if (head_done) return consumed;  // trailers
    // A status line starts a new head, so fields of an earlier interim answer are not mixed into
    // the final one.
    if (line.starts_with("HTTP/")) {
      head.headers.clear();
      head.status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        auto rest = line.substr(sp + 1);
        int status = 0;
        // Reads at most three digits: "HTTP/1.1 200 OK" leaves "200 OK" and gives 200. Without
        // digits the status stays 0.
        std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), status);
        head.status = status;
      }
      return consumed;
    }
    // The blank line closes the head; returning 0 for it aborts the hop.
    if (trim(line).empty()) return end_of_head() ? consumed : 0;
    // A line that begins with white space continues the previous field: "X: a" followed by "  b"
    // becomes "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
      head.headers.back().value += ' ';
      head.headers.back().value += trim(line);
      return consumed;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return consumed;
    head.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return consumed;
  }

  // The head of one answer is complete. Returns false to stop the hop.
  bool end_of_head() {
    // head_done stays false here, so the next status line begins the real answer.
    if (head.status >= 100 && head.status < 200) return true;  // interim answer
    head.url = visited.back();
    head.content_length.reset();
    // With a transfer encoding, Content-Length does not tell the body's size, so the length is
    // left unknown. A malformed number has the same result.
    if (!head.header("Transfer-Encoding")) {
      if (auto cl = head.header("Content-Length")) head.content_length = parse_u64(*cl);
    }
    if (is_redirect_status(head.status)) {
      // Without a Location or a policy the redirect falls through and is delivered like any other
      // answer. The same happens if the location cannot be resolved or the policy chooses neither
      // Follow nor Fail.
      if (auto location = head.header("Location"); location && redirect.decide) {
        auto next = resolve_url(visited.back(), *location);
        if (next) {
          auto parts = url_parts(*next);
          if (!parts || !web_scheme(*parts)) {
            hop_error = Error{Error::Kind::Protocol, "redirect to a URL that is not http or https"};
            return false;
          }
          // `visited` does not contain the new URL yet, which the counting in
          // RedirectPolicy::limited relies on.
          auto decision = redirect.decide(visited, *next);
          if (decision.action == RedirectPolicy::Action::Follow) {
            // Stops the transfer on purpose. run_to_head finds this URL and starts the next hop,
            // so the write error that libcurl then reports is not taken for a failure.
            redirect_to = *next;
            return false;
          }
          if (decision.action == RedirectPolicy::Action::Fail) {
            hop_error = Error{Error::Kind::TooManyRedirects, decision.message};
            return false;
          }
        }
      }
    }
    // Reached for the answer that will be delivered, not for interim answers or redirects being
    // followed.
    if (on_head && !on_head(head)) {
      aborted_by_callback = true;
      return false;
    }
    head_done = true;
    return true;
  }

  size_t on_data(std::string_view data) {
    if (!head_done) return data.size();  // body of an interim or skipped answer
    // Nothing is stored when pausing, because libcurl delivers the same piece again after the
    // transfer resumes.
    if (pending.size() >= kMaxPending) {
      paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    pending.append(data);
    return data.size();
  }

  // Clears what the previous hop left and sets up a fresh easy handle, so no option of an earlier
  // method lingers. The previous handle must already be released by end_hop, since `easy` and
  // `header_list` are overwritten. On error the destructor frees what was created.
  std::optional<Error> start_hop() {
    head = {};
    head_done = hop_done = false;
    result = CURLE_OK;
    redirect_to.clear();
    hop_error.reset();
    paused = false;
    errbuf[0] = 0;

    easy = curl_easy_init();
    if (!easy) return Error{Error::Kind::Other, "cannot create a transfer handle"};
    const std::string& url = visited.back();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Otherwise a proxy's reply to CONNECT would reach on_header_line and could pass for the
    // server's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::header_cb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::write_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout->count()));
    // libcurl reports a transfer that stays too slow as a timeout, which kind_of maps to Timeout.
    if (low_speed) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(low_speed->bytes_per_second));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed->duration.count()));
    }

    bool with_body = false;
    switch (method) {
      case Method::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
      case Method::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
      case Method::Post: with_body = true; break;
      // CUSTOMREQUEST replaces just the method word; the POST option below is what makes libcurl
      // send the body.
      case Method::Put: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT"); with_body = true; break;
      case Method::Patch: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH"); with_body = true; break;
      // An empty body is left out here, whereas POST, PUT and PATCH send one of length 0.
      case Method::Delete: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); with_body = !body.empty(); break;
    }
    if (with_body) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      // The explicit size lets the body contain NUL bytes; without it libcurl would measure the
      // text as a C string.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }

    bool has_accept = false, has_type = false;
    for (const auto& h : headers) {
      if (strip_credentials && (iequals(h.name, "Authorization") || iequals(h.name, "Cookie") ||
                                iequals(h.name, "Proxy-Authorization")))
        continue;
      if (iequals(h.name, "Accept")) has_accept = true;
      if (iequals(h.name, "Content-Type")) has_type = true;
      // In libcurl's list "Name;" sends a header with an empty value, while "Name:" would remove
      // the header.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    if (!has_accept) header_list = curl_slist_append(header_list, "Accept: */*");
    // Removes the "Expect: 100-continue" that libcurl can add to uploads, and with it the wait for
    // an interim answer.
    header_list = curl_slist_append(header_list, "Expect:");
    // libcurl would label a body as a form; a body without a type has none.
    if (with_body && !has_type) header_list = curl_slist_append(header_list, "Content-Type:");
    // The list is not copied, so it has to live until end_hop has cleaned up the easy handle.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error{Error::Kind::Other, "cannot start the transfer"};
    return std::nullopt;
  }

  enum class Pump { Ready, Done, Deadline, Cancelled };

  // Drives the transfer on the calling thread until `ready` holds, the hop ends, the request is
  // cancelled or the deadline passes. Readiness is tested first, so body bytes that arrive
  // together with the end of the transfer are handed out before Done is reported.
  template <class Pred>
  Pump pump(Deadline deadline, Pred ready) {
    for (;;) {
      if (ready()) return Pump::Ready;
      if (hop_done) return Pump::Done;
      if (cancel.stop_requested()) return Pump::Cancelled;
      // Resumes once the reader has made room. Unpausing can call on_data at once, so the loop
      // starts over and tests `ready` again.
      if (paused && pending.size() < kMaxPending) {
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        continue;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      // Copies the result inside the loop because the message is not valid for long: the next read
      // or the handle's removal may invalidate it.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          hop_done = true;
          result = msg->data.result;
        }
      }
      // The callbacks may have changed the state during perform; waiting now would delay an
      // outcome that is already known.
      if (ready() || hop_done) continue;
      auto now = Clock::now();
      // Tested after perform, so a call whose deadline has already passed still collects what is
      // ready on the sockets.
      if (now >= deadline) return Pump::Deadline;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // The upper bound keeps Deadline::max() within the int that poll takes; the loop simply
      // waits again. The lower bound turns a remainder of 0.4 ms, cut to 0, into 1 ms instead of
      // spinning.
      wait = std::clamp(wait, Duration(1), Duration(1000));
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // Prefers the detailed text for this hop; the buffer is empty if libcurl wrote none.
  Error curl_error() const {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Error{kind_of(result), text};
  }

  // The total limit is named first when it has passed, even if the head was still awaited.
  Error timeout_error(bool waiting_for_head) const {
    if (Clock::now() >= total_deadline && total_timeout)
      return Error{Error::Kind::Timeout, fmt::format("request timed out after {}ms", total_timeout->count())};
    if (waiting_for_head && head_timeout)
      return Error{Error::Kind::Timeout, fmt::format("no answer within {}ms", head_timeout->count())};
    return Error{Error::Kind::Timeout, "request timed out"};
  }

  // Runs hops until the final answer's head is in.
  std::optional<Error> run_to_head() {
    for (;;) {
      if (auto e = start_hop()) return e;
      auto r = pump(std::min(head_deadline, total_deadline), [this] { return head_done; });
      switch (r) {
        case Pump::Ready: return std::nullopt;
        case Pump::Cancelled: return Error{Error::Kind::Cancelled, "request cancelled"};
        case Pump::Deadline: return timeout_error(true);
        case Pump::Done: break;
      }
      if (head_done) return std::nullopt;
      // The reasons set by the callbacks must be tested before `result`: stopping a hop leaves a
      // write error there, which would hide the redirect or the real cause.
      if (hop_error) return hop_error;
      if (aborted_by_callback) return Error{Error::Kind::AbortedByCallback, "request stopped by its head callback"};
      if (redirect_to.empty()) {
        if (result != CURLE_OK) return curl_error();
        return Error{Error::Kind::Protocol, "the server sent no answer head"};
      }
      std::string next = std::move(redirect_to);
      if (!same_origin(visited.back(), next)) strip_credentials = true;
      const int status = head.status;
      // A 303 turns each method but HEAD into GET; 301 and 302 do so for POST alone; 307 and 308
      // keep method and body. A PUT thus stays PUT after a 302 but becomes GET after a 303.
      if (status == 303 ? method != Method::Head : ((status == 301 || status == 302) && method == Method::Post)) {
        method = Method::Get;
        body.clear();
        std::erase_if(headers, [](const Header& h) { return iequals(h.name, "Content-Type"); });
      }
      visited.push_back(std::move(next));
      // Must come before the next start_hop, which overwrites the handle and the header list.
      end_hop();
    }
  }

  // Returns the next body bytes, the end, or a passed deadline. After the end or an error, further
  // calls repeat that outcome without touching libcurl.
  std::expected<BodyPiece, Error> next(Deadline deadline) {
    if (ended) {
      if (final_error) return std::unexpected(*final_error);
      return BodyPiece{BodyPiece::Kind::End, {}};
    }
    auto r = pump(std::min(deadline, total_deadline), [this] { return !pending.empty(); });
    switch (r) {
      case Pump::Ready: {
        BodyPiece piece{BodyPiece::Kind::Data, std::move(pending)};
        // A moved-from string has no guaranteed content, and pump needs an empty one to see that
        // there is room and to wait for new data.
        pending = {};
        return piece;
      }
      case Pump::Cancelled:
        return fail(Error{Error::Kind::Cancelled, "request cancelled"});
      case Pump::Deadline:
        // Passing the total deadline ends the stream with an error. Passing just the caller's
        // deadline yields a Deadline piece, and the stream can be read further.
        if (Clock::now() >= total_deadline) return fail(timeout_error(false));
        return BodyPiece{BodyPiece::Kind::Deadline, {}};
      case Pump::Done:
        break;
    }
    if (result != CURLE_OK) return fail(curl_error());
    ended = true;
    end_hop();
    return BodyPiece{BodyPiece::Kind::End, {}};
  }

  // Remembers the error for later calls and closes the transfer at once instead of waiting for the
  // destructor.
  std::unexpected<Error> fail(Error e) {
    ended = true;
    final_error = e;
    end_hop();
    return std::unexpected(std::move(e));
  }
};

// These members are defined here because unique_ptr needs the complete Impl to destroy it.
Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;
const ResponseHead& Stream::head() const { return impl_->head; }
std::expected<BodyPiece, Error> Stream::next(Deadline deadline) { return impl_->next(deadline); }

std::expected<Client, Error> Client::create(ClientOptions options) {
  global_init();
  for (const auto& h : options.default_headers)
    if (auto e = check_header(h)) return std::unexpected(*e);
  return Client(std::make_shared<const ClientOptions>(std::move(options)));
}

// Blocks until the head of the final answer is in; the body is then read through Stream::next.
// Headers and URL are checked before a handle is made.
std::expected<Stream, Error> Client::open(const Request& request) const {
  for (const auto& h : request.headers)
    if (auto e = check_header(h)) return std::unexpected(*e);
  auto parts = url_parts(request.url);
  if (!parts) return std::unexpected(Error{Error::Kind::Protocol, "invalid URL"});
  if (!web_scheme(*parts))
    return std::unexpected(Error{Error::Kind::Protocol, fmt::format("URL scheme is not allowed: {}", parts->scheme)});

  auto impl = std::make_unique<Stream::Impl>();
  impl->method = request.method;
  impl->body = request.body;
  impl->headers = options_->default_headers;
  for (const auto& h : request.headers) {
    // Only the defaults are in the list at this point, so a request header replaces defaults of
    // the same name, while two request headers sharing a name are both sent.
    std::erase_if(impl->headers, [&](const Header& d) { return iequals(d.name, h.name); });
  }
  impl->headers.insert(impl->headers.end(), request.headers.begin(), request.headers.end());
  impl->connect_timeout = request.connect_timeout ? request.connect_timeout : options_->connect_timeout;
  impl->low_speed = request.low_speed;
  impl->redirect = request.redirect ? *request.redirect : options_->redirect;
  impl->on_head = request.on_head;
  impl->cancel = request.cancel.stop_token();
  impl->head_timeout = request.head_timeout;
  impl->total_timeout = request.total_timeout;
  // One reading of the clock serves both limits, so they start together and cover connecting and
  // all redirects.
  const auto now = Clock::now();
  if (request.head_timeout) impl->head_deadline = now + *request.head_timeout;
  if (request.total_timeout) impl->total_deadline = now + *request.total_timeout;
  impl->visited.push_back(request.url);

  impl->multi = curl_multi_init();
  if (!impl->multi) return std::unexpected(Error{Error::Kind::Other, "cannot create a transfer handle"});
  // Needs the multi handle to exist. If cancellation was already requested the callback runs right
  // here, and pump then sees the stop request before it transfers anything.
  impl->waker.emplace(impl->cancel, Stream::Impl::Waker{impl->multi});

  if (auto e = impl->run_to_head()) return std::unexpected(*e);
  return Stream(std::move(impl));
}

// Collects a whole answer on top of open and next. With on_body set the pieces go to the callback
// and response.body stays empty.
std::expected<Response, Error> Client::send(const Request& request) const {
  auto stream = open(request);
  if (!stream) return std::unexpected(stream.error());
  Response response;
  static_cast<ResponseHead&>(response) = stream->head();
  for (;;) {
    // No deadline of its own is needed, since next also applies the request's total limit.
    auto piece = stream->next(Deadline::max());
    if (!piece) return std::unexpected(piece.error());
    if (piece->kind == BodyPiece::Kind::End) break;
    if (piece->kind != BodyPiece::Kind::Data) continue;
    if (request.on_body) {
      // Returning destroys the stream, which closes the unfinished transfer.
      if (!request.on_body(piece->data))
        return std::unexpected(Error{Error::Kind::AbortedByCallback, "request stopped by its body callback"});
    } else {
      response.body += piece->data;
    }
  }
  return response;
}

}  // namespace vumo::http
