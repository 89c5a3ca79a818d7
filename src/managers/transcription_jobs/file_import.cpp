// Importing an audio or video file as a recording of the history.
//
// The decoder hands its samples on block by block and each block goes
// straight into the recording on disk, so an import holds only a block in
// memory whatever the file's length. The recording is written under a
// temporary ".wav.partial" name created exclusively, and linked to its final
// ".wav" name only once it is complete; linking never replaces a file, so
// two imports in the same millisecond (or a leftover file of that name) get
// distinct names: a suffix "-1", "-2", ... follows the time. Every failure
// removes the partial file.
#include <cerrno>
#include <exception>
#include <optional>
#include <span>
#include <system_error>

#include <fmt/core.h>

#include "audio_toolkit/audio/decode.h"
#include "audio_toolkit/audio/utils.h"
#include "base/file/file.h"
#include "base/file/os_error.h"
#include "base/log/log.h"
#include "base/text/unicode.h"
#include "managers/transcription_jobs/transcription_jobs.h"

namespace vumo::transcription_jobs {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kMaxNameSuffix = 1000;
constexpr std::uint64_t kWavHeaderBytes = 44;

std::string source_name_of(const fs::path& path) {
  const fs::path name = path.filename();
  if (name.empty() || name == ".." || name == ".") return text::to_valid_utf8(path.native());
  return text::to_valid_utf8(name.native());
}

// "1.9 GB", "350.2 MB": a size as a file manager shows it.
std::string size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return fmt::format("{:.1f} GB", b / 1e9);
  if (b >= 1e6) return fmt::format("{:.1f} MB", b / 1e6);
  return fmt::format("{:.1f} kB", b / 1e3);
}

const std::string kTooLong = "The file is too long to import: a recording holds at most 37 hours of audio";

// Refuses, before anything is written, a file whose announced length cannot
// be stored: longer than a recording can be, or larger than the space left.
std::expected<void, std::string> check_room(std::optional<std::uint64_t> announced, const fs::path& folder,
                                            const FreeSpace& free_space) {
  if (!announced) return {};
  if (*announced > audio::kMaxWavSamples) return std::unexpected(kTooLong);
  const std::uint64_t needed = kWavHeaderBytes + 2 * *announced;
  const std::optional<std::uint64_t> free = free_space(folder);
  if (free && needed > *free) {
    return std::unexpected(fmt::format("Not enough free disk space to import the file: it needs {}, and {} are free",
                                       size_text(needed), size_text(*free)));
  }
  return {};
}

// A new recording being written: its ".wav.partial" file, created
// exclusively under a time-derived name whose ".wav" is not taken yet.
struct PartialRecording {
  std::string stem;
  fs::path partial;
  file::FileDescriptor fd;
};

std::expected<PartialRecording, std::string> create_partial(const fs::path& folder, std::uint64_t millis) {
  for (unsigned suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    std::string stem = "vumo-file-" + std::to_string(millis);
    if (suffix != 0) stem += "-" + std::to_string(suffix);
    const fs::path partial = folder / (stem + ".wav.partial");
    std::error_code ec;
    if (fs::exists(folder / (stem + ".wav"), ec)) continue;
    auto created = file::open(partial, file::OpenFor::CreateNew, 0644);
    if (!created) {
      if (created.error().code == EEXIST) continue;
      return std::unexpected(created.error().text());
    }
    return PartialRecording{std::move(stem), partial, std::move(*created)};
  }
  return std::unexpected(std::string("No free recording file name"));
}

// Gives the complete file its final name with a hard link, which never
// replaces another file: a name taken meanwhile moves on to the next
// suffix. The partial name is removed either way.
std::expected<std::string, std::string> publish(const fs::path& folder, const PartialRecording& recording) {
  std::error_code ec;
  for (unsigned suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    const std::string name = recording.stem + (suffix == 0 ? "" : "-" + std::to_string(suffix)) + ".wav";
    fs::create_hard_link(recording.partial, folder / name, ec);
    if (!ec) {
      remove_file_warn_on_error(recording.partial);
      return name;
    }
    if (ec != std::errc::file_exists) break;
  }
  remove_file_warn_on_error(recording.partial);
  return std::unexpected(ec ? file::os_error_text(ec) : std::string("No free recording file name"));
}

// Decodes `source` straight into a new recording in `folder`; its file name.
std::expected<std::string, std::string> store_recording(ImportedAudio& source, const fs::path& folder,
                                                        std::uint64_t millis) {
  auto partial = create_partial(folder, millis);
  if (!partial) return std::unexpected(partial.error());
  audio::WavWriter writer = audio::WavWriter::start(std::move(partial->fd));
  auto written = [&]() -> std::expected<std::uint64_t, std::string> {
    try {
      return source.decode([&](std::span<const float> block) -> std::expected<void, std::string> {
        // The announced length can be wrong; the limit holds all the same.
        if (block.size() > audio::kMaxWavSamples - writer.samples()) return std::unexpected(kTooLong);
        return writer.append(block);
      });
    } catch (const std::exception& e) {
      return std::unexpected("Failed to read the file: " + std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("Failed to read the file: unknown panic"));
    }
  }();
  std::expected<void, std::string> finished;
  if (!written) {
    finished = std::unexpected(written.error());
  } else if (*written == 0) {
    finished = std::unexpected(std::string("The file has no audio"));
  } else {
    finished = writer.finish();
  }
  if (!finished) {
    remove_file_warn_on_error(partial->partial);
    return std::unexpected(finished.error());
  }
  return publish(folder, *partial);
}

std::expected<std::unique_ptr<ImportedAudio>, std::string> open_source(const JobsDependencies& deps,
                                                                       const fs::path& path) {
  try {
    return deps.open_audio_file ? deps.open_audio_file(path) : open_audio_file(path);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to read the file: " + std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("Failed to read the file: unknown panic"));
  }
}

std::optional<std::uint64_t> file_system_free_space(const fs::path& folder) {
  std::error_code ec;
  const fs::space_info space = fs::space(folder, ec);
  if (ec || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

std::string with_cause(const audio::DecodeError& e) {
  return e.cause.empty() ? e.message : e.message + ": " + e.cause;
}

class FfmpegAudio final : public ImportedAudio {
 public:
  explicit FfmpegAudio(audio::AudioFileDecoder decoder) : decoder_(std::move(decoder)) {}
  std::optional<std::uint64_t> announced_samples() const override { return decoder_.announced_samples(); }
  std::expected<std::uint64_t, std::string> decode(const audio::SampleSink& sink) override {
    auto decoded = decoder_.decode(sink);
    if (!decoded) return std::unexpected(with_cause(decoded.error()));
    return *decoded;
  }

 private:
  audio::AudioFileDecoder decoder_;
};

}  // namespace

std::expected<std::unique_ptr<ImportedAudio>, std::string> open_audio_file(const fs::path& path) {
  auto decoder = audio::AudioFileDecoder::open(path);
  if (!decoder) return std::unexpected(with_cause(decoder.error()));
  return std::make_unique<FfmpegAudio>(std::move(*decoder));
}

void remove_file_warn_on_error(const fs::path& path) {
  auto removed = file::remove_file(path);
  if (!removed) log::error(kJobsLogTarget, "Failed to remove {}: {}", path.string(), removed.error().text());
}

std::expected<history::HistoryEntry, std::string> queue_file_transcription(TranscriptionJobs& jobs,
                                                                         const fs::path& path) {
  const JobsDependencies& deps = jobs.dependencies();
  if (!deps.history) return std::unexpected(std::string("File import is not set up"));
  const fs::path folder = deps.history->recordings_dir();
  auto source = open_source(deps, path);
  if (!source) return std::unexpected(source.error());
  if (auto room = check_room((*source)->announced_samples(), folder,
                             deps.free_space ? deps.free_space : FreeSpace(file_system_free_space));
      !room) {
    return std::unexpected(room.error());
  }

  Clock& clock = deps.clock ? *deps.clock : SystemClock::instance();
  const std::uint64_t millis = transcription::now_ms(clock);
  auto stored = store_recording(**source, folder, millis);
  if (!stored) return std::unexpected(stored.error());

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
