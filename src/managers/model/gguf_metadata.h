// The header values of a GGUF speech-model file that model discovery uses to
// describe a file the catalog does not know: its name, architecture, variant,
// languages and three capability flags.
//
//   if (auto meta = vumo::model::read_gguf_metadata(path)) {
//     if (!meta->unrecognized_architecture) ...;
//   }
//
// The reader never loads the model. It reads a prefix of the file (64 KiB
// first, growing as far as the key/value section needs, never beyond 16 MiB),
// walks the key/value pairs with the GGUF parser (base/gguf), decodes only
// the seven keys it wants and skips every other value by arithmetic on its
// size, and stops as soon as all seven have been seen. Tensor descriptions and tensor data are never read. Any
// problem with the file gives no metadata; nothing is logged.
//
// Thread safety: pure apart from blocking reads of the given file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gguf/gguf.h"

namespace vumo::model {

// The speech architectures the engine runs; compared exactly. This build's
// engine also runs "pocketsphinx" (the default English model); the
// voice-activity model's "silero_vad" is no speech model and stays out.
inline constexpr std::array<std::string_view, 23> KNOWN_ARCHITECTURES{
    "moss",       "cohere",       "canary",         "gigaam",           "medasr",
    "whisper",    "voxtral",      "granite",        "parakeet",         "qwen3_asr",
    "moonshine",  "cohere_asr",   "sensevoice",     "sortformer",       "canary_qwen",
    "granite_nar", "funasr_nano", "granite5_ctc",   "granite_speech",   "voxtral_realtime",
    "granite_speech_nar", "moonshine_streaming", "pocketsphinx"};

// The wanted keys with their decoded values (strings as the file holds them);
// a key seen twice keeps the later value.
using GgufKeyMap = std::map<std::string, gguf::Value, std::less<>>;

struct GgufMetadata {
  std::optional<std::string> name;          // general.name, when a STRING
  std::optional<std::string> architecture;  // general.architecture, when a STRING
  std::optional<std::string> variant;       // stt.variant, when a STRING
  // general.languages, when an ARRAY of STRINGs only (file order).
  std::optional<std::vector<std::string>> languages;
  std::optional<bool> streaming;    // stt.capability.streaming
  std::optional<bool> translate;    // stt.capability.translate
  std::optional<bool> lang_detect;  // stt.capability.lang_detect
  // False only when the architecture is one of KNOWN_ARCHITECTURES.
  bool unrecognized_architecture = true;

  bool operator==(const GgufMetadata&) const = default;
};

// The metadata of the file at `path`, or nothing (see above). `pass_sizes`,
// when given, receives the buffer size of every read pass in order.
std::optional<GgufMetadata> read_gguf_metadata(const std::filesystem::path& path,
                                               std::vector<std::size_t>* pass_sizes = nullptr);

// A capability flag from the decoded keys: a BOOL gives its value; a UINT8,
// INT8, UINT32 or INT32 gives "not zero"; any other type, or a missing key,
// gives nothing.
std::optional<bool> gguf_flag(const GgufKeyMap& keys, std::string_view key);

}  // namespace vumo::model
