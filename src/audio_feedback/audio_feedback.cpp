/*
 * Turns a cue or a given path into sound: it picks the file, picks the output device and streams
 * the file's frames to the sound output. play_start_sound and play_stop_sound check the switch in
 * the settings and resolve the path, then go through play_sound_logged to play_sound_file, which
 * hands the output a callback that pulls samples until the file is spent. Errors travel up as
 * strings and end in the log. Only the thread differs between the cues: the caller's own for
 * start, a detached one for stop.
 */
#include "audio_feedback/audio_feedback.h"

#include <sndfile.h>

#include <system_error>
#include <vector>

#include "base/file/file.h"
#include "base/log/log.h"
#include "base/sync/thread.h"

namespace vumo::audio_feedback {
namespace {

constexpr std::string_view kLogTarget = "vumo_app_lib::audio_feedback";

std::string_view type_name(SoundType type) { return type == SoundType::Start ? "start" : "stop"; }

// An open sound file, read with libsndfile from a descriptor of ours.
class SoundFile {
 public:
  static std::expected<SoundFile, std::string> open(const std::filesystem::path& path) {
    SoundFile f;
    auto fd = file::open(path, file::OpenFor::Read);
    if (!fd) return std::unexpected(fd.error().text());
    f.fd_ = std::move(*fd);
    // The final 0 tells libsndfile not to close the descriptor, so fd_ stays its only owner.
    f.sf_ = sf_open_fd(f.fd_.get(), SFM_READ, &f.info_, 0);
    // With no handle to ask, a null argument yields the error of the failed open.
    if (!f.sf_) return std::unexpected(std::string(sf_strerror(nullptr)));
    if (f.info_.channels <= 0 || f.info_.samplerate <= 0) return std::unexpected(std::string("the file holds no sound"));
    return f;
  }
  // Emptying the source's handle makes sure that sf_close runs once, in the object moved to.
  SoundFile(SoundFile&& o) noexcept : fd_(std::move(o.fd_)), sf_(std::exchange(o.sf_, nullptr)), info_(o.info_) {}
  SoundFile& operator=(SoundFile&&) = delete;
  // This body runs before the members are destroyed, so libsndfile lets go of the file while fd_
  // is still open.
  ~SoundFile() {
    if (sf_) sf_close(sf_);
  }

  platform::PlaybackFormat format() const {
    return {static_cast<std::uint32_t>(info_.samplerate), static_cast<std::uint16_t>(info_.channels)};
  }

  // Reads the next frames into `out`; 0 at the end.
  std::expected<std::size_t, std::string> read(std::span<float> out) {
    // Rounds down to whole frames: room for 1025 floats of a stereo file asks for 512 frames.
    const sf_count_t frames = static_cast<sf_count_t>(out.size() / static_cast<std::size_t>(info_.channels));
    const sf_count_t got = sf_readf_float(sf_, out.data(), frames);
    // Zero frames alone is the normal end; zero with an error set is a failed read and must not
    // pass for the end.
    if (got < 0 || (got == 0 && sf_error(sf_) != SF_ERR_NO_ERROR)) return std::unexpected(std::string(sf_strerror(sf_)));
    return static_cast<std::size_t>(got);
  }

 private:
  SoundFile() = default;
  file::FileDescriptor fd_;
  SNDFILE* sf_ = nullptr;
  SF_INFO info_{};
};

}  // namespace

std::optional<std::filesystem::path> resolve_sound_path(const FeedbackContext& ctx, settings::SoundTheme theme,
                                                        SoundType type) {
  if (theme == settings::SoundTheme::Custom) {
    auto dir = ctx.app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / ("custom_" + std::string(type_name(type)) + ".wav");
  }
  auto dir = ctx.resource_dir();
  if (!dir) return std::nullopt;
  // The enum's value is the index into the spellings, so both must keep the same order.
  const auto theme_name = settings::EnumNames<settings::SoundTheme>::spellings[static_cast<std::size_t>(theme)];
  return *dir / "resources" / (std::string(theme_name) + "_" + std::string(type_name(type)) + ".wav");
}

std::expected<void, std::string> play_sound_file(const FeedbackContext& ctx, const std::filesystem::path& path) {
  const settings::AppSettings s = ctx.get_settings();
  const float volume = s.audio_feedback_volume;
  std::optional<std::string> device_id;
  if (!s.selected_output_device || *s.selected_output_device == "Default") {
    log::debug(kLogTarget, "Using default device");
  } else {
    auto devices = ctx.output->list_output_devices();
    if (!devices) return std::unexpected(devices.error());
    // Names need not be unique; the first match wins.
    for (const auto& d : *devices) {
      if (d.name == *s.selected_output_device) {
        device_id = d.id;
        break;
      }
    }
    if (!device_id) log::warn(kLogTarget, "Device '{}' not found, using default device", *s.selected_output_device);
  }

  auto sound = SoundFile::open(path);
  if (!sound) return std::unexpected(sound.error());
  // The callback borrows `sound` from this frame, which works because play returns only once the
  // sound has ended.
  return ctx.output->play(device_id, sound->format(), volume,
                          [&](std::span<float> out) { return sound->read(out); });
}

void play_sound_logged(const FeedbackContext& ctx, const std::filesystem::path& path) {
  if (auto played = play_sound_file(ctx, path); !played) {
    log::error(kLogTarget, "Failed to play sound '{}': {}", path.string(), played.error());
  }
}

void play_start_sound(const FeedbackContext& ctx) {
  const auto s = ctx.get_settings();
  if (!s.audio_feedback) return;
  if (auto path = resolve_sound_path(ctx, s.sound_theme, SoundType::Start)) play_sound_logged(ctx, *path);
}

void play_stop_sound(const FeedbackContext& ctx) {
  const auto s = ctx.get_settings();
  if (!s.audio_feedback) return;
  auto path = resolve_sound_path(ctx, s.sound_theme, SoundType::Stop);
  if (!path) return;
  try {
    // The thread may outlive the caller's context and path, so it owns a copy of one and takes
    // over the other.
    spawn_named("feedback-sound", [ctx, path = std::move(*path)] { play_sound_logged(ctx, path); }).detach();
  } catch (const std::system_error& e) {
    log::error(kLogTarget, "Failed to start the stop sound: {}", e.what());
  }
}

bool custom_sound_exists(const FeedbackContext& ctx, std::string_view sound_type) {
  auto dir = ctx.app_data_dir();
  if (!dir) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(*dir / ("custom_" + std::string(sound_type) + ".wav"), ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace vumo::audio_feedback
