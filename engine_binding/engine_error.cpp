/*
 * Turns what the engine reports into the program's own values: status numbers become an
 * EngineError with a kind and a message, log levels become vumo::log levels, and the engine's
 * version is compared with that of the bindings. Text from the library passes through lossy_utf8
 * first, so what is kept is valid UTF-8. The engine is reached through engine_api(), which may
 * return null, and the functions that call it carry on with a null text in that case.
 */
#include "engine_binding/engine_error.h"

#include <limits>
#include <mutex>

#include "base/text/debug_format.h"
#include "base/text/unicode.h"
#include "engine_binding/engine_api.h"

namespace vumo::engine {
namespace {

// The prefix that to_string() puts before the message; for Other it is empty, so the message
// stands alone. As the switch has no default, a compiler that checks enum switches can point out a
// kind without a case.
std::string_view variant_format(EngineError::Kind kind) {
  switch (kind) {
    case EngineError::Kind::InvalidArgument: return "invalid argument: ";
    case EngineError::Kind::NotImplemented: return "not implemented by this model: ";
    case EngineError::Kind::ModelFileNotFound: return "model file not found: ";
    case EngineError::Kind::ModelLoad: return "model load failed: ";
    case EngineError::Kind::OutOfMemory: return "out of memory: ";
    case EngineError::Kind::Backend: return "backend error: ";
    case EngineError::Kind::Unsupported: return "unsupported request: ";
    case EngineError::Kind::BadStructSize: return "ABI struct-size mismatch: ";
    case EngineError::Kind::InputTooLong: return "input too long: ";
    case EngineError::Kind::Aborted: return "operation aborted: ";
    case EngineError::Kind::OutputTruncated: return "output truncated before end-of-stream: ";
    case EngineError::Kind::OutputRepetition: return "output began repeating before end-of-stream: ";
    case EngineError::Kind::UnsupportedRole: return "unsupported role: ";
    case EngineError::Kind::InputTooShort: return "input too short: ";
    case EngineError::Kind::VersionMismatch: return "native library version mismatch: ";
    case EngineError::Kind::Nul: return "string contains an interior NUL byte: ";
    case EngineError::Kind::Busy: return "model busy: ";
    case EngineError::Kind::Other: return "";
  }
  return "";
}

// Digits and full stops from the start, trailing full stops removed.
std::string_view base_version(std::string_view v) {
  // "1.2.3-rc1" gives "1.2.3". In "0.1.dev4" the scan stops after "0.1." and the last full stop is
  // dropped, which gives "0.1". Text that starts with any other character, such as "v1.0", gives
  // an empty view.
  std::size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  while (n > 0 && v[n - 1] == '.') --n;
  return v.substr(0, n);
}

}  // namespace

std::string lossy_utf8(std::string_view s) { return text::to_valid_utf8(s); }

// Null has to be caught here, because a string_view cannot be built from a null pointer.
std::string lossy_utf8(const char* text) { return text ? lossy_utf8(std::string_view(text)) : std::string(); }

// The bytes are kept beside the message because debug() lists them, while the message gives only
// the position.
EngineError EngineError::nul(std::string bytes, std::size_t position) {
  EngineError e(Kind::Nul, fmt::format("nul byte found in provided data at position: {}", position));
  e.nul_bytes_ = std::move(bytes);
  e.nul_position_ = position;
  return e;
}

// The kind's number is the index, so the names must stand in the order in which Kind declares its
// values; a new kind needs its name at the same place.
std::string_view kind_name(EngineError::Kind kind) {
  static constexpr std::string_view names[] = {
      "InvalidArgument", "NotImplemented", "ModelFileNotFound", "ModelLoad",        "OutOfMemory",
      "Backend",         "Unsupported",    "BadStructSize",     "InputTooLong",     "Aborted",
      "OutputTruncated", "OutputRepetition", "UnsupportedRole", "InputTooShort",    "VersionMismatch",
      "Nul",             "Busy",           "Other",
  };
  return names[static_cast<std::size_t>(kind)];
}

// A Busy error with the message "in use" reads "model busy: in use".
std::string EngineError::to_string() const { return std::string(variant_format(kind_)) + message_; }

std::string EngineError::debug() const {
  switch (kind_) {
    case Kind::Aborted:
    case Kind::OutputTruncated:
    case Kind::OutputRepetition:
      // Shows only whether there is partial output, not what it holds. The doubled braces are
      // fmt's way to write a literal one.
      return fmt::format("{} {{ partial: {}, message: {} }}", kind_name(kind_), partial_ ? "Some(..)" : "None",
                         vumo::text::debug_str(message_));
    case Kind::Nul: {
      std::string bytes;
      // The unsigned type makes byte 0xE9 print as 233 even where plain char is signed. The bytes
      // of "a", NUL, "b" come out as "97, 0, 98".
      for (unsigned char c : nul_bytes_) bytes += (bytes.empty() ? "" : ", ") + std::to_string(c);
      return fmt::format("Nul(NulError({}, [{}]))", nul_position_, bytes);
    }
    default:
      return fmt::format("{}({})", kind_name(kind_), vumo::text::debug_str(message_));
  }
}

// Without a loaded library, or without a text for this number, the answer is the bare number, such
// as "status 7", so an error can be described in either case.
std::string engine_status_text(std::uint32_t status) {
  const EngineApi* api = engine_api();
  const char* text = api ? api->transcribe_status_string(status) : nullptr;
  if (!text) return fmt::format("status {}", status);
  return lossy_utf8(text);
}

// For the operation "run" and status 7 the message is "run: ", the engine's text and " (status
// 7)". The number stays in the message because several statuses share one kind and could not be
// told apart by it.
EngineError EngineError::from_status(std::uint32_t status, std::string_view operation) {
  std::string text = engine_status_text(status);
  std::string message = operation.empty() ? fmt::format("{} (status {})", text, status)
                                          : fmt::format("{}: {} (status {})", operation, text, status);
  Kind kind;
  // These are the engine's own status numbers, so they must follow its interface. Numbers not
  // listed, 0 among them, become Other.
  switch (status) {
    case 1: case 9: kind = Kind::InvalidArgument; break;
    case 2: kind = Kind::NotImplemented; break;
    case 3: kind = Kind::ModelFileNotFound; break;
    case 4: case 5: case 6: kind = Kind::ModelLoad; break;
    case 7: kind = Kind::OutOfMemory; break;
    case 8: kind = Kind::Backend; break;
    case 10: case 11: case 12: case 15: case 16: kind = Kind::Unsupported; break;
    case 13: kind = Kind::Aborted; break;
    case 14: kind = Kind::BadStructSize; break;
    case 17: kind = Kind::InputTooLong; break;
    case 18: kind = Kind::OutputTruncated; break;
    case 19: kind = Kind::OutputRepetition; break;
    case 20: kind = Kind::UnsupportedRole; break;
    case 21: kind = Kind::InputTooShort; break;
    default: kind = Kind::Other; break;
  }
  return EngineError(kind, std::move(message));
}

// An empty result means that the versions agree. Only the leading numeric part counts, so
// "0.1.2-dev" agrees with "0.1.2", but the message shows both versions in full. A null version is
// compared as empty text.
std::optional<std::string> compare_engine_version(const char* engine_version) {
  std::string engine = lossy_utf8(engine_version);
  if (base_version(engine) == base_version(kBindingVersion)) return std::nullopt;
  return fmt::format(
      "loaded transcribe library is {}, but these bindings were generated for {} (base versions must match pre-1.0)",
      engine, kBindingVersion);
}

const std::optional<std::string>& check_engine_version() {
  // The comparison runs on the first call only; later calls get a reference to the same result,
  // which lasts until the process exits.
  static const std::optional<std::string> outcome = [] {
    const EngineApi* api = engine_api();
    return compare_engine_version(api ? api->transcribe_version() : nullptr);
  }();
  return outcome;
}

// Null text and levels outside 1 to 5 give no record.
std::optional<EngineLogRecord> engine_log_record(std::uint32_t level, const char* text) {
  if (!text) return std::nullopt;
  // This is a copy, so the line ends can be cut without touching the engine's buffer. A text of
  // newlines alone still gives a record, with empty text.
  std::string decoded = lossy_utf8(text);
  while (!decoded.empty() && decoded.back() == '\n') decoded.pop_back();
  vumo::log::Level mapped;
  // The numbers do not rise with severity, as 4 is debug and 3 is error, so they are mapped one by
  // one and must not be compared.
  switch (level) {
    case 1: mapped = vumo::log::Level::Info; break;
    case 2: mapped = vumo::log::Level::Warn; break;
    case 3: mapped = vumo::log::Level::Error; break;
    case 4: mapped = vumo::log::Level::Debug; break;
    case 5: mapped = vumo::log::Level::Info; break;
    default: return std::nullopt;
  }
  return EngineLogRecord{mapped, std::move(decoded)};
}

// C linkage lets a C interface call this through a function pointer. The last argument is ignored,
// as no state is needed between calls.
extern "C" void engine_log_callback(std::uint32_t level, const char* text, void*) {
  auto record = engine_log_record(level, text);
  // The filter needs the mapped level, so the text is converted before it is known whether the
  // record will be written. The empty case must be tested first, because record->level is read
  // right after it.
  if (!record || !vumo::log::enabled(record->level, kEngineLogTarget)) return;
  vumo::log::write(record->level, kEngineLogTarget, record->text);
}

}  // namespace vumo::engine
