/*
 * Turns a repository and file name into a file in the local cache, with the hub's metadata
 * deciding every path. The builder collects settings and creates two HTTP clients with the same
 * headers: one hands redirects to another origin back so that the hub's own headers can be read,
 * the other fetches content. A download reads the metadata first, because the etag names the blob,
 * its lock and its temporary file. The lock is held until the blob has its final name; the
 * snapshot link and the ref follow after it is released.
 */
#include "hub-client/src/api/hub_api.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file/digest.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/debug_format.h"
#include "base/text/unicode.h"

namespace vumo::hub {
namespace {

// A default header value: tab and the bytes 0x20..0xFF but 0x7F.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c != 0x7F))) return false;
  return true;
}

// A header value read from the hub: printable ASCII and tab only.
std::expected<std::string_view, HubError> header_text(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::unexpected(HubError::to_str());
  return v;
}

// Parses a decimal size and demands that the whole text is used. from_chars takes no plus sign, so
// one is removed first: "+12" gives 12, "" and "+" give Empty, "12a" and "-1" give InvalidDigit,
// and 18446744073709551616 gives PosOverflow.
std::expected<std::uint64_t, HubError> parse_size(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::unexpected(HubError::parse_int("Empty"));
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) return std::unexpected(HubError::parse_int("PosOverflow"));
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::unexpected(HubError::parse_int("InvalidDigit"));
  return v;
}

// Sends a GET with `range`; a status from 400 to 599 is a RequestError.
std::expected<http::Response, HubError> ranged_get(const http::Client& client, const std::string& url,
                                                   std::string_view range, const CancelToken& cancel) {
  auto res = client.send({.url = url, .headers = {{"Range", std::string(range)}}, .cancel = cancel});
  if (!res) {
    // Cancellation keeps its own error kind, so a caller can tell a stopped request from a failed
    // one.
    if (res.error().kind == http::Error::Kind::Cancelled) return std::unexpected(HubError::cancelled());
    return std::unexpected(request_error(res.error()));
  }
  if (auto e = http::error_for_status(res->status)) return std::unexpected(request_error(*e));
  return std::move(*res);
}

// An absent, unreadable, non-UTF-8 or blank file all mean "no token", and requests then go out
// without an Authorization header. Trimming matters because the newline that usually ends such a
// file would make the header value invalid in build().
std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  log::info(kHubLogTarget, "Using token file found {}", text::debug_str(path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto trimmed = text::trim_ascii_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Takes the place of a null reporter, so the transfer code can call its reporter without checking
// for null.
struct SilentProgress final : HubProgressReporter {
  void init(std::uint64_t, std::string_view) override {}
  void update(std::uint64_t) override {}
  void finish() override {}
};

// Tells etags that are content digests from other etags; a 40-digit one, for instance, gives false
// and download() then skips the digest comparison.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

HubError request_error(const http::Error& e) { return HubError::request_error(e.message, std::string(http::kind_name(e.kind))); }

bool is_valid_commit(std::string_view s) {
  // The cast is needed because isxdigit has undefined behaviour for negative char values, which
  // bytes from 0x80 up can be.
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// With no slash allowed and the two dot names refused, joining the etag to the blobs folder cannot
// lead out of it. The suffixes for the lock and the temporary file rely on this too.
bool is_valid_etag(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

http::RedirectPolicy metadata_redirect_policy() {
  return http::RedirectPolicy::custom([](const std::vector<std::string>& visited, std::string_view next) {
    using A = http::RedirectPolicy::Action;
    // The limit comes before the origin check: with ten URLs visited a redirect may still be
    // followed, with eleven the request fails.
    if (visited.size() > 10) return http::RedirectPolicy::Decision{A::Fail, "too many redirects"};
    // Same scheme, host and port as the last URL: stay; else hand it back.
    auto origin = [](std::string_view url) -> std::string {
      auto scheme_end = url.find("://");
      if (scheme_end == std::string_view::npos) return std::string(url);
      auto rest = url.substr(scheme_end + 3);
      // A path, query or fragment ends the host and port part; a URL with none of them is taken
      // whole.
      auto end = rest.find_first_of("/?#");
      std::string o(url.substr(0, scheme_end + 3 + (end == std::string_view::npos ? rest.size() : end)));
      for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return o;
    };
    // Origins are compared as lower-case text, so "HUB" and "hub" are the same host, while a port
    // written out differs from one left out. Stop makes the 3xx answer itself the result, and
    // metadata() relies on that to read its headers and its location.
    if (!visited.empty() && origin(visited.back()) != origin(next))
      return http::RedirectPolicy::Decision{A::Stop, {}};
    return http::RedirectPolicy::Decision{A::Follow, {}};
  });
}

std::expected<HubApiBuilder, HubError> HubApiBuilder::from_env() {
  auto root = hub_cache_from_env();
  if (!root) return std::unexpected(HubError::io_custom("NotFound", root.error()));
  return HubApiBuilder(HubCache(*root));
}

HubApiBuilder::HubApiBuilder(HubCache cache) : cache_(std::move(cache)) {
  // Reads through the member, since the parameter has already been moved from.
  token_ = read_token_file(cache_.token_path());
  const char* endpoint = std::getenv("HF_ENDPOINT");
  // The value is copied at once because the pointer from getenv may not outlive a later change of
  // the environment.
  endpoint_ = endpoint && text::is_valid_utf8(endpoint) ? std::string(endpoint) : std::string(kDefaultEndpoint);
}

// Passing nullopt drops a token found in the token file, which makes the requests anonymous.
HubApiBuilder& HubApiBuilder::with_token(std::optional<std::string> token) {
  token_ = std::move(token);
  return *this;
}
HubApiBuilder& HubApiBuilder::with_endpoint(std::string endpoint) {
  endpoint_ = std::move(endpoint);
  return *this;
}
// With nullopt or 0 the transfer asks for everything still missing in a single chunk.
HubApiBuilder& HubApiBuilder::with_chunk_size(std::optional<std::uint64_t> size) {
  chunk_size_ = size;
  return *this;
}
HubApiBuilder& HubApiBuilder::with_max_streams(std::size_t n) {
  max_streams_ = n;
  return *this;
}
// Limits how many chunks may be in a retry at the same moment; 0 turns retries off, whatever
// max_retries says.
HubApiBuilder& HubApiBuilder::with_parallel_failures(std::size_t n) {
  parallel_failures_ = n;
  return *this;
}
HubApiBuilder& HubApiBuilder::with_max_retries(std::size_t n) {
  max_retries_ = n;
  return *this;
}
HubApiBuilder& HubApiBuilder::with_progress(bool on) {
  progress_ = on;
  return *this;
}
HubApiBuilder& HubApiBuilder::with_lock_retry_delay(std::chrono::milliseconds d) {
  lock_retry_delay_ = d;
  return *this;
}

// Leaves the builder unchanged, so it can build again. The headers are checked before a client
// exists: a token with a line break in it fails here with an invalid header value instead of
// reaching a request.
std::expected<HubApi, HubError> HubApiBuilder::build() const {
  http::Headers headers{{"User-Agent", std::string(kUserAgent)}};
  if (token_) headers.push_back({"Authorization", fmt::format("Bearer {}", *token_)});
  for (const auto& h : headers)
    if (!valid_header_value(h.value)) return std::unexpected(HubError::invalid_header_value());

  auto client = http::Client::create({.default_headers = headers});
  if (!client) return std::unexpected(request_error(client.error()));
  // Only this client gets the special redirect policy; the one above keeps the default policy for
  // content.
  auto metadata_client =
      http::Client::create({.default_headers = headers, .redirect = metadata_redirect_policy()});
  if (!metadata_client) return std::unexpected(request_error(metadata_client.error()));

  HubApi api(cache_, std::move(*client), std::move(*metadata_client));
  api.chunk_size_ = chunk_size_;
  api.endpoint_ = endpoint_;
  api.max_streams_ = max_streams_;
  api.parallel_failures_ = parallel_failures_;
  api.max_retries_ = max_retries_;
  api.progress_ = progress_;
  api.lock_retry_delay_ = lock_retry_delay_;
  return api;
}

// The revision must stay one path segment, so "refs/pr/1" becomes "refs%2Fpr%2F1", while slashes
// in the file name remain separators.
std::string HubApi::file_url(const HubRepo& repo, std::string_view file) const {
  return fmt::format("{}/{}/resolve/{}/{}", endpoint_, repo.url_path(), text::replace_all(repo.revision, "/", "%2F"), file);
}

std::expected<HubFileMetadata, HubError> HubApi::metadata(const std::string& url, const CancelToken& cancel) const {
  // Asks for a single byte: the headers are what counts, and the content-range of a partial answer
  // also tells the full size.
  constexpr std::string_view kRange = "bytes=0-0";
  auto first = ranged_get(metadata_client_, url, kRange, cancel);
  if (!first) return std::unexpected(first.error());

  HubFileMetadata meta;
  // The linked etag goes first because it names the content itself, where the plain etag may
  // belong only to the answer at hand.
  auto etag = first->header("x-linked-etag");
  if (!etag) etag = first->header("etag");
  if (!etag) return std::unexpected(HubError::missing_header("etag"));
  auto etag_text = header_text(*etag);
  if (!etag_text) return std::unexpected(etag_text.error());
  // Removes the quotes that HTTP puts around etags. A weak etag such as W/"abc" becomes W/abc and
  // is then refused because of its slash.
  meta.etag = text::replace_all(std::string(*etag_text), "\"", "");

  auto commit = first->header("x-repo-commit");
  if (!commit) return std::unexpected(HubError::missing_header("x-repo-commit"));
  auto commit_text = header_text(*commit);
  if (!commit_text) return std::unexpected(commit_text.error());
  meta.commit_hash = std::string(*commit_text);

  // Both become path components: refuse anything but plain names.
  if (!is_valid_etag(meta.etag)) return std::unexpected(HubError::invalid_header("etag"));
  if (!is_valid_commit(meta.commit_hash)) return std::unexpected(HubError::invalid_header("x-repo-commit"));

  // When the hub states the size here, no second request is needed. A malformed value is an error
  // and does not fall through to content-range.
  if (auto linked_size = first->header("x-linked-size")) {
    auto text = header_text(*linked_size);
    if (!text) return std::unexpected(text.error());
    auto size = parse_size(*text);
    if (!size) return std::unexpected(size.error());
    meta.size = *size;
    return meta;
  }

  http::Response used;
  // The redirect left the hub's origin, so only the size is still taken from the target; etag and
  // commit stay those of the first answer.
  if (first->status >= 300 && first->status <= 399) {
    auto location = first->header("location");
    if (!location) return std::unexpected(HubError::missing_header("location"));
    auto target = header_text(*location);
    if (!target) return std::unexpected(target.error());
    auto second = ranged_get(client_, std::string(*target), kRange, cancel);
    if (!second) return std::unexpected(second.error());
    used = std::move(*second);
  } else {
    used = std::move(*first);
  }
  auto range = used.header("content-range");
  if (!range) return std::unexpected(HubError::missing_header("content-range"));
  auto range_text = header_text(*range);
  if (!range_text) return std::unexpected(range_text.error());
  auto slash = range_text->rfind('/');
  auto size = parse_size(slash == std::string_view::npos ? *range_text : range_text->substr(slash + 1));
  if (!size) return std::unexpected(size.error());
  meta.size = *size;
  return meta;
}

std::expected<std::filesystem::path, HubError> HubApi::download(const HubRepo& repo, std::string_view file,
                                                                std::shared_ptr<HubProgressReporter> progress,
                                                                const CancelToken& cancel) const {
  namespace fs = std::filesystem;
  if (cancel.is_cancelled()) return std::unexpected(HubError::cancelled());
  if (!progress) progress = std::make_shared<SilentProgress>();
  // The names become paths inside the repository folder.
  if (!is_confined_relative_path(file) || !is_confined_relative_path(repo.revision))
    return std::unexpected(HubError::io_custom("InvalidInput", "file name or revision leaves the repository folder"));

  const std::string url = file_url(repo, file);
  auto meta = metadata(url, cancel);
  if (!meta) return std::unexpected(meta.error());

  const fs::path repo_dir = cache_.repo_path(repo);
  // All three paths share one folder, so the later rename stays within one directory. Naming them
  // by etag lets commits with the same content share one blob.
  const fs::path blob_path = repo_dir / "blobs" / meta->etag;
  const fs::path lock_path = repo_dir / "blobs" / (meta->etag + ".lock");
  const fs::path temp_path = repo_dir / "blobs" / (meta->etag + ".sync.part");

  std::error_code ec;
  fs::create_directories(blob_path.parent_path(), ec);
  if (ec) return std::unexpected(HubError::io_errno(ec.value()));

  // An exclusive lock held by this open file only: a second download in the
  // same process is refused like one in another process. It ends when the
  // descriptor closes.
  auto lock = file::open(lock_path, file::OpenFor::Replace, 0644);
  if (!lock) return std::unexpected(HubError::io_errno(lock.error().code));
  // Makes up to six tries with five pauses between them, about five seconds at the default delay.
  // A lock call that fails is retried like a lock that is held.
  for (int attempt = 0;; ++attempt) {
    auto taken = file::try_lock_exclusive(lock->get());
    if (taken && *taken) break;
    if (attempt == 5) return std::unexpected(HubError::lock_acquisition(lock_path.string()));
    // The pause ends early with true when the token is cancelled.
    if (cancel.wait_for(lock_retry_delay_)) return std::unexpected(HubError::cancelled());
  }

  // Must come before the transfer, whose first update reports the bytes already present from an
  // earlier attempt.
  progress->init(meta->size, file);
  auto done = transfer(temp_path, progress, url, file, cancel, meta->size);
  if (!done) {
    // The bytes kept for the next attempt are worth keeping only where that
    // attempt can add to them; on a full disk it cannot, and they would
    // starve every other writer of the same filesystem until then.
    if (done.error().out_of_space()) {
      fs::remove(temp_path, ec);
      log::warn(kHubLogTarget, "Removed the unfinished blob {} after the disk filled up", meta->etag);
    }
    return std::unexpected(done.error());
  }

  // A large file's etag is its SHA-256: a blob that does not match it is
  // never installed.
  if (is_sha256_hex(meta->etag)) {
    // Hashes the file as it is on disk, so bytes resumed from an earlier attempt are covered as
    // well as those just received.
    auto digest = file::sha256_hex_of_file(temp_path);
    if (!digest) return std::unexpected(HubError::io_errno(digest.error()));
    if (*digest != meta->etag) {
      fs::remove(temp_path, ec);
      log::warn(kHubLogTarget, "Downloaded blob {} does not match its SHA-256 (got {}); removed", meta->etag, *digest);
      return std::unexpected(HubError::io_custom(
          "InvalidData", fmt::format("SHA-256 mismatch for blob {}: got {}", meta->etag, *digest)));
    }
  }

  // Done while the lock is still held, so another download of the same etag cannot open the
  // temporary file between the check and the rename. The lock file itself stays in the folder.
  fs::rename(temp_path, blob_path, ec);
  if (ec) return std::unexpected(HubError::io_errno(ec.value()));
  lock->reset();  // closing ends the lock

  const fs::path pointer = repo_dir / "snapshots" / meta->commit_hash / fs::path(std::string(file));
  fs::create_directories(pointer.parent_path(), ec);
  // exists() follows links, so it is false for a link whose target is missing; symlink_status()
  // looks at the link itself and finds that case. A pointer that resolves is left alone.
  if (!fs::exists(pointer, ec)) {
    // A link whose blob is gone is replaced.
    if (fs::is_symlink(fs::symlink_status(pointer, ec))) fs::remove(pointer, ec);
    // A relative target keeps the link valid if the whole cache is moved. For "model.gguf" it is
    // ../../blobs/<etag>, and each folder in the file name adds one more "../".
    const fs::path target = blob_path.lexically_relative(pointer.parent_path());
    std::error_code link_error;
    fs::create_symlink(target, pointer, link_error);
    if (link_error) {
      // Where links cannot be made, the blob itself moves to the snapshot path, and the blobs
      // folder then holds no copy of it.
      std::error_code move_error;
      fs::rename(blob_path, pointer, move_error);
      if (move_error) return std::unexpected(HubError::io_errno(move_error.value()));
    }
  }
  // Comes last, so the ref is not moved to this commit when placing the file has failed.
  if (auto r = cache_.write_ref(repo, meta->commit_hash); !r) return std::unexpected(r.error());
  return pointer;
}

}  // namespace vumo::hub
