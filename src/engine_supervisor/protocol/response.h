// Responses of the transcription worker: one per request, the JSON section
// of every frame on its standard output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_binding/engine_error.h"
#include "engine_binding/records.h"

namespace vumo::engine_supervisor::protocol {

struct LoadedInfo {
  std::string arch;
  std::string variant;
  std::string backend;
  std::string device;
  bool on_gpu = false;
  engine::Capabilities capabilities;
  bool supports_initial_prompt = false;
  bool supports_long_form = false;
  bool supports_vocabulary = false;
  bool operator==(const LoadedInfo&) const = default;
};

struct HelloResponse {
  std::optional<std::vector<engine::DeviceInfo>> devices;
  bool operator==(const HelloResponse&) const = default;
};
struct LoadedResponse {
  LoadedInfo info;
  bool operator==(const LoadedResponse&) const = default;
};
struct TranscriptResponse {
  engine::Transcript transcript;
};
struct FedResponse {
  engine::StreamUpdate update;
  std::optional<engine::StreamText> text;
  bool operator==(const FedResponse&) const = default;
};
struct FinalizedResponse {
  engine::StreamUpdate update;
  engine::StreamText text;
  std::optional<std::string> language;
  // The session's cepstral mean after the stream, when it has heard speech
  // (EngineSession::cmn_estimate): the caller keeps it for the next load.
  std::optional<std::vector<float>> cmn;
  bool operator==(const FinalizedResponse&) const = default;
};
struct OkResponse {
  bool operator==(const OkResponse&) const = default;
};
struct ErrorResponse {
  std::string message;
  bool operator==(const ErrorResponse&) const = default;
};
struct BackendErrorResponse {
  std::string message;
  bool operator==(const BackendErrorResponse&) const = default;
};

using Response = std::variant<HelloResponse, LoadedResponse, TranscriptResponse, FedResponse, FinalizedResponse,
                              OkResponse, ErrorResponse, BackendErrorResponse>;

// Compact JSON, every member in declaration order, absent values as null.
std::string response_json(const Response& response);

// The supervisor's decoder: strict about types and ranges, lenient about
// unknown keys and (in transcripts and stream records) absent ones.
std::expected<Response, std::string> parse_response(std::string_view text);

// An engine failure as a response: BackendError for the backend class,
// Error for every other.
Response engine_error_response(const engine::EngineError& error);

}  // namespace vumo::engine_supervisor::protocol
