/*
 * Finds a newer release through JSON manifests and replaces the installed program folder with it.
 * `check` asks the endpoints in order and lets the first one that returns a manifest with a
 * version string decide; the `Update` it yields is what `download_and_install` takes. That second
 * step holds the archive in memory, verifies its Ed25519 signature, and only then writes it to
 * disk, unpacks it beside the installed folder and swaps the two by renaming. Failures come back
 * as text.
 */
#include "platform/shell/updater/updater.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <system_error>

#include "base/http/client.h"
#include "base/log/log.h"
#include "platform/process/process.h"

namespace vumo::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "vumo_shell::updater";

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};

// Needs all three numbers: "v1.2.3-rc1+7" gives 1, 2, 3 and "rc1", while "1.2" gives nullopt.
std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    // A part with no digits, with a sign, or too large for 64 bits is refused here.
    if (ec != std::errc() || next == p) return std::nullopt;
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  std::string_view rest(p, static_cast<std::size_t>(end - p));
  rest = rest.substr(0, rest.find('+'));  // build metadata does not order
  if (!rest.empty()) {
    if (rest[0] != '-' || rest.size() == 1) return std::nullopt;
    v.pre = std::string(rest.substr(1));
  }
  return v;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  // Base64 comes in groups of four characters, each decoding to three bytes, which is also how the
  // output buffer is sized.
  if (clean.empty() || clean.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(clean.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off by hand. A 32-byte
  // key is 44 characters ending in "=": 33 bytes decoded, less 1. A 64-byte signature is 88
  // characters ending in "==": 66 less 2. Without this the exact size checks in `verify_signature`
  // would fail.
  std::size_t len = static_cast<std::size_t>(n);
  if (clean.ends_with("==")) len -= 2;
  else if (clean.ends_with("=")) len -= 1;
  out.resize(len);
  return out;
}

std::string http_error_text(const http::Error& e) { return std::string(http::kind_name(e.kind)) + ": " + e.message; }

}  // namespace

// True only when `a` is strictly newer. If either version cannot be parsed the answer is false, so
// `check` then reports no update.
bool version_newer(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return false;
  if (va->major != vb->major) return va->major > vb->major;
  if (va->minor != vb->minor) return va->minor > vb->minor;
  if (va->patch != vb->patch) return va->patch > vb->patch;
  // With equal numbers a release outranks its pre-releases: 1.2.0 is newer than 1.2.0-rc1, not the
  // other way round.
  if (va->pre.empty() != vb->pre.empty()) return va->pre.empty();
  return va->pre > vb->pre;
}

std::expected<void, std::string> verify_signature(std::string_view message, std::string_view signature,
                                                  std::string_view public_key) {
  auto key = base64_decode(public_key);
  if (!key || key->size() != 32) return std::unexpected("the built-in update key is missing or malformed");
  auto sig = base64_decode(signature);
  if (!sig || sig->size() != 64) return std::unexpected("the update's signature is malformed");
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  if (!pkey) return std::unexpected("the built-in update key is not an Ed25519 key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the whole message goes in with one call.
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, hence
  // the test for exactly 1 below.
  int ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1
               ? EVP_DigestVerify(ctx, sig->data(), sig->size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size())
               : -1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  if (ok != 1) return std::unexpected("the update's signature does not match its archive");
  return {};
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

// An empty optional means the installed version is current; an error means that no usable answer
// was found.
std::expected<std::optional<Update>, std::string> Updater::check() const {
  if (config_.endpoints.empty()) return std::unexpected(std::string(kNotConfigured));
  auto client = http::Client::create({.default_headers = {{"Accept", "application/json"}}});
  if (!client) return std::unexpected(http_error_text(client.error()));
  std::string last_error;
  for (const std::string& endpoint : config_.endpoints) {
    http::Request request{.url = endpoint};
    request.total_timeout = std::chrono::seconds(30);
    auto response = client->send(request);
    if (!response) {
      last_error = http_error_text(response.error());
      continue;
    }
    if (auto e = http::error_for_status(response->status)) {
      last_error = http_error_text(*e);
      continue;
    }
    // Exceptions are turned off for parsing: malformed JSON gives a discarded value, which fails
    // the `is_object` test and moves on to the next endpoint.
    json::Value manifest = json::Value::parse(response->body, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string()) {
      last_error = "the update manifest is not valid";
      continue;
    }
    Update update;
    update.version = manifest["version"].get<std::string>();
    // This ends the search: later endpoints are not asked, even if they would offer something
    // newer. A manifest without a download for this target also ends it, as an error.
    if (!version_newer(update.version, config_.current_version)) return std::optional<Update>();
    update.notes = manifest.value("notes", std::string());
    update.date = manifest.value("pub_date", std::string());
    const json::Value platforms = manifest.value("platforms", json::Value::object());
    if (!platforms.is_object() || !platforms.contains(config_.target) ||
        !platforms[config_.target].is_object()) {
      return std::unexpected("the update manifest has no download for " + config_.target);
    }
    const json::Value& p = platforms[config_.target];
    update.url = p.value("url", std::string());
    update.signature = p.value("signature", std::string());
    if (update.url.empty() || update.signature.empty()) {
      return std::unexpected("the update manifest has no download for " + config_.target);
    }
    update.raw = manifest;
    return update;
  }
  return std::unexpected(last_error);
}

// `progress` must hold a callable, since it is invoked without a check. Progress events carry the
// size of one piece, not a running total.
std::expected<void, std::string> Updater::download_and_install(
    const Update& update, const std::function<void(const DownloadEvent&)>& progress) const {
  // Download the whole archive into memory, within the size limit.
  auto client = http::Client::create();
  if (!client) return std::unexpected(http_error_text(client.error()));
  http::Request request{.url = update.url};
  request.low_speed = http::LowSpeedLimit{};
  auto stream = client->open(request);
  if (!stream) return std::unexpected("the update download failed: " + http_error_text(stream.error()));
  if (auto e = http::error_for_status(stream->head().status)) {
    return std::unexpected("the update download failed: " + http_error_text(*e));
  }
  const auto length = stream->head().content_length;
  // A declared length allows refusal before any data is read; the check inside the loop covers a
  // response that declares none.
  if (length && *length > config_.max_archive_bytes) return std::unexpected("the update archive is too large");
  progress({DownloadEvent::Kind::Started, length, 0});
  std::string archive;
  for (;;) {
    auto piece = stream->next(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    if (!piece) return std::unexpected("the update download failed: " + http_error_text(piece.error()));
    if (piece->kind == http::BodyPiece::Kind::End) break;
    // A passed deadline ends only this wait, not the download; the next round waits up to another
    // 60 seconds.
    if (piece->kind == http::BodyPiece::Kind::Deadline) continue;
    archive += piece->data;
    if (archive.size() > config_.max_archive_bytes) return std::unexpected("the update archive is too large");
    progress({DownloadEvent::Kind::Progress, std::nullopt, piece->data.size()});
  }
  if (length && archive.size() != *length) return std::unexpected("the update download was cut short");
  // Finished means that the bytes have arrived; verification and installation can still fail after
  // it.
  progress({DownloadEvent::Kind::Finished, std::nullopt, 0});

  // Nothing is written before the signature holds.
  if (auto ok = verify_signature(archive, update.signature, config_.public_key); !ok) {
    log::warn(kLog, "Update {} refused: {}", update.version, ok.error());
    return std::unexpected(ok.error());
  }

  const fs::path dir = config_.install_dir;
  const std::string stamp = std::to_string(::getpid());
  // These are siblings of the installed folder, so the renames below stay within one parent
  // directory. For "/opt/app" and process 42 they are "/opt/app.update-42.tar.gz",
  // "/opt/app.update-42" and "/opt/app.previous-42".
  const fs::path archive_file = dir.string() + ".update-" + stamp + ".tar.gz";
  const fs::path staging = dir.string() + ".update-" + stamp;
  const fs::path previous = dir.string() + ".previous-" + stamp;
  std::error_code ec;
  // Uses its own error code so that the message in `ec` survives for the caller. It leaves
  // `previous` alone, which may hold the only copy of the old program.
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(archive_file, ignored);
    fs::remove_all(staging, ignored);
  };
  {
    std::ofstream out(archive_file, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    // Closing flushes the buffer, so a late write error such as a full disk shows in the stream
    // state tested next, and tar finds the complete file.
    out.close();
    if (!out) {
      cleanup();
      return std::unexpected("cannot store the update archive beside " + dir.string());
    }
  }
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) {
    cleanup();
    return std::unexpected("cannot prepare " + staging.string() + ": " + ec.message());
  }
  // GNU tar refuses absolute names and ".." members by default.
  auto tar = process::Child::spawn({.program = "/usr/bin/tar",
                                    .args = {"tar", "-xzf", archive_file.string(), "-C", staging.string(),
                                             "--no-same-owner"},
                                    .env_set = {}});
  if (!tar) {
    cleanup();
    return std::unexpected("cannot start tar: " + tar.error().message());
  }
  tar->take_stdin().reset();
  auto status = tar->wait();
  if (!status || status->signalled || status->code != 0) {
    cleanup();
    return std::unexpected("the update archive cannot be unpacked");
  }
  // The old folder has to move first, because a rename cannot replace a directory that has
  // contents. If this fails, the installed program is still where it was.
  fs::rename(dir, previous, ec);
  if (ec) {
    cleanup();
    return std::unexpected("cannot move the installed program aside: " + ec.message());
  }
  // The archive's top level becomes the program folder itself; no leading directory is stripped.
  fs::rename(staging, dir, ec);
  if (ec) {
    // A second error code keeps the reason for the failed swap while the old program is moved
    // back.
    std::error_code back;
    fs::rename(previous, dir, back);
    cleanup();
    return std::unexpected("cannot put the new program in place: " + ec.message());
  }
  // The new program is in place by now, so failing to delete the leftovers does not fail the
  // update.
  fs::remove_all(previous, ec);
  fs::remove(archive_file, ec);
  log::info(kLog, "Update {} installed in {}", update.version, dir.string());
  return {};
}

}  // namespace vumo::shell
