// Requests to the transcription worker: the JSON section of every frame on
// its standard input.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <optional>
#include <variant>
#include <vector>

#include "engine_binding/options.h"

namespace vumo::engine_supervisor::protocol {

struct DeviceSelection {
  enum class Kind : std::uint8_t { Auto, Key, Index };
  Kind kind = Kind::Auto;
  std::string key;          // Kind::Key
  std::uint64_t index = 0;  // Kind::Index
  bool operator==(const DeviceSelection&) const = default;

  static DeviceSelection automatic() { return {}; }
  static DeviceSelection by_key(std::string key) { return {Kind::Key, std::move(key), 0}; }
  static DeviceSelection by_index(std::uint64_t index) { return {Kind::Index, {}, index}; }
};

struct HelloRequest {
  bool list_devices = false;
  bool operator==(const HelloRequest&) const = default;
};
struct LoadRequest {
  std::string path;
  engine::Backend backend = engine::Backend::Auto;
  DeviceSelection device;
  bool operator==(const LoadRequest&) const = default;
};
struct RunRequest {
  engine::RunOptions options;
  bool operator==(const RunRequest&) const = default;
};
struct StreamBeginRequest {
  engine::RunOptions run;
  engine::StreamOptions stream;
  // The cepstral mean the stream starts from, kept from an earlier session
  // (EngineSession::set_cmn_estimate); none for the session's own.
  std::optional<std::vector<float>> initial_cmn;
  bool operator==(const StreamBeginRequest&) const = default;
};
struct FeedRequest {
  bool operator==(const FeedRequest&) const = default;
};
struct FinalizeRequest {
  bool want_language = false;
  bool operator==(const FinalizeRequest&) const = default;
};
struct StreamResetRequest {
  bool operator==(const StreamResetRequest&) const = default;
};

using Request = std::variant<HelloRequest, LoadRequest, RunRequest, StreamBeginRequest, FeedRequest,
                             FinalizeRequest, StreamResetRequest>;

// The request's name ("Hello", "Load", ...).
std::string_view request_name(const Request& request);

// Canonical compact JSON; fails with "path contains invalid UTF-8
// characters" for a Load whose path is not UTF-8.
std::expected<std::string, std::string> request_json(const Request& request);

// Reads one request from the JSON text of a frame; the error is the reader's
// text ending in " at line L column C".
std::expected<Request, std::string> parse_request(std::string_view text);

}  // namespace vumo::engine_supervisor::protocol
