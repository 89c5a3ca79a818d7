// Importing an audio or video file as a recording of the history.
//
// The recording is written under a temporary ".wav.partial" name created
// exclusively, and linked to its final ".wav" name only once it is complete;
// linking never replaces a file, so two imports in the same millisecond (or
// a leftover file of that name) get distinct names: a suffix "-1", "-2", ...
// follows the time.
#include <cerrno>
#include <exception>
#include <system_error>

#include "audio_toolkit/audio/decode.h"
#include "audio_toolkit/audio/utils.h"
#include "base/file/file.h"
#include "base/file/os_error.h"
#include "base/log/log.h"
#include "managers/transcription_jobs/transcription_jobs.h"

namespace vumo::transcription_jobs {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMaxNameSuffix = 1000;

// `bytes` as UTF-8 text, every byte that is not part of a valid sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and values beyond U+10FFFF are not text.
      char32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string source_name_of(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == ".." || name == ".") return lossy_utf8(path.native());
  return lossy_utf8(name.native());
}

// Writes the samples as a new recording in `folder`; its file name.
std::expected<std::string, std::string> store_recording(const fs::path& folder, std::uint64_t millis,
                                                        std::span<const float> samples) {
  for (unsigned suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    std::string stem = "vumo-file-" + std::to_string(millis);
    if (suffix != 0) stem += "-" + std::to_string(suffix);
    const std::string name = stem + ".wav";
    const fs::path final_path = folder / name;
    const fs::path partial = folder / (stem + ".wav.partial");
    std::error_code ec;
    if (fs::exists(final_path, ec)) continue;
    auto created = file::open(partial, file::OpenFor::CreateNew, 0644);
    if (!created) {
      if (created.error().code == EEXIST) continue;
      return std::unexpected(created.error().text());
    }
    created->reset();
    if (auto saved = audio::save_wav_file(partial, samples); !saved) {
      remove_file_warn_on_error(partial);
      return std::unexpected(saved.error());
    }
    // A hard link gives the complete file its final name without ever
    // replacing another file.
    fs::create_hard_link(partial, final_path, ec);
    if (ec) {
      remove_file_warn_on_error(partial);
      if (ec == std::errc::file_exists) continue;
      return std::unexpected(file::os_error_text(ec));
    }
    remove_file_warn_on_error(partial);
    return name;
  }
  return std::unexpected(std::string("No free recording file name"));
}

}  // namespace

void remove_file_warn_on_error(const fs::path& path) {
  auto removed = file::remove_file(path);
  if (!removed) log::error(kJobsLogTarget, "Failed to remove {}: {}", path.string(), removed.error().text());
}

std::expected<history::HistoryEntry, std::string> queue_file_transcription(TranscriptionJobs& jobs,
                                                                         const fs::path& path) {
  const JobsDependencies& deps = jobs.dependencies();
  if (!deps.history) return std::unexpected(std::string("File import is not set up"));
  std::expected<std::vector<float>, std::string> samples = std::unexpected(std::string());
  try {
    if (deps.decode_audio_file) {
      samples = deps.decode_audio_file(path);
    } else if (auto decoded = audio::decode_audio_file(path)) {
      samples = std::move(*decoded);
    } else {
      samples = std::unexpected(std::move(decoded.error().message));
    }
  } catch (const std::exception& e) {
    return std::unexpected("Failed to read the file: " + std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("Failed to read the file: unknown panic"));
  }
  if (!samples) return std::unexpected(samples.error());
  if (samples->empty()) return std::unexpected(std::string("The file has no audio"));

  Clock& clock = deps.clock ? *deps.clock : SystemClock::instance();
  const std::uint64_t millis = transcription::now_ms(clock);
  auto stored = store_recording(deps.history->recordings_dir(), millis, *samples);
  if (!stored) return std::unexpected(stored.error());
  samples->clear();
  samples->shrink_to_fit();

  history::HistoryEntry entry;
  entry.file_name = *stored;
  entry.timestamp = static_cast<std::int64_t>(millis / 1000);
  entry.source_name = source_name_of(path);
  auto saved = deps.history->save_entry(std::move(entry));
  if (!saved) {
    remove_file_warn_on_error(deps.history->recordings_dir() / *stored);
    return std::unexpected(saved.error());
  }
  log::info(kJobsLogTarget, "Queued file transcription for history entry {}", saved->id);
  jobs.enqueue(saved->id, false);
  return saved;
}

}  // namespace vumo::transcription_jobs
