// Feedback sounds: the start and stop cues of a dictation and the test sound.
//
//   FeedbackContext ctx{settings_reader, resource_dir, app_data_dir, output};
//   play_start_sound(ctx);   // blocks until the cue has played (or nothing plays)
//   play_stop_sound(ctx);    // returns at once; plays on a detached thread
//
// A theme names two WAV files: "resources/<theme>_start.wav" and
// "resources/<theme>_stop.wav" beside the executable for the built-in
// themes, "custom_start.wav" and "custom_stop.wav" in the application data
// folder for the custom one. Every sound reads the settings afresh (the
// theme, the volume and the output device by name) and opens its own
// output stream, so a change takes effect at the next sound.
//
// Files are read with libsndfile as they play; the system plays them through
// platform/sound_output.
//
// Thread safety: nothing here is shared between sounds; any thread may play,
// and sounds may overlap (the system mixes them). Log target
// "vumo_app_lib::audio_feedback".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sound_output/sound_output.h"
#include "settings/settings_types.h"

namespace vumo::audio_feedback {

enum class SoundType { Start, Stop };

// What the sounds need of the application.
struct FeedbackContext {
  std::function<settings::AppSettings()> get_settings;
  // The folder of the executable, which holds "resources/".
  std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::shared_ptr<platform::SoundOutput> output;
};

// The file of a sound of `theme`, or none when its folder cannot be
// determined. The file is not checked for existence.
std::optional<std::filesystem::path> resolve_sound_path(const FeedbackContext& ctx, settings::SoundTheme theme,
                                                        SoundType type);

// Plays the file on the output device of the settings (the system's default
// one when none is stored, when "Default" is stored, or, with the warning
// "Device '{}' not found, using default device", when no device bears the
// stored name) at the stored volume, and returns once it has played. Every
// failure (listing the devices, opening or decoding the file, the output
// stream) is returned.
std::expected<void, std::string> play_sound_file(const FeedbackContext& ctx, const std::filesystem::path& path);

// `play_sound_file`, logging a failure as "Failed to play sound '{}': {}".
void play_sound_logged(const FeedbackContext& ctx, const std::filesystem::path& path);

// The start cue, when `audio_feedback` is on: played on the calling thread.
void play_start_sound(const FeedbackContext& ctx);

// The stop cue, when `audio_feedback` is on: played on a detached thread of
// its own, so the caller never waits for it.
void play_stop_sound(const FeedbackContext& ctx);

// Whether "custom_<sound_type>.wav" exists in the application data folder
// (anything of that name counts); false when the folder cannot be determined.
bool custom_sound_exists(const FeedbackContext& ctx, std::string_view sound_type);

}  // namespace vumo::audio_feedback
