// The speaker's cepstral mean kept between sessions, one per input device.
//
// A stream normalises its audio by an estimate of the speaker's cepstral
// mean, learnt from the session's own speech; a session just loaded has only
// the model's default, which suits a given voice and microphone less well.
// The estimate of the last dictation on each input device is kept in a
// small file of the application's data folder, so that the first dictation
// after the next load on that device starts from it:
//
//   {"devices":{"default":{"model":"pocketsphinx-en-us","mean":[81.5,...]}}}
//
// A mean is kept with the model it was learnt on and given back for that
// model only. The file is replaced atomically; a file that cannot be read or
// is not of this form is logged and treated as empty (the next save writes
// a fresh one), never an error of the dictation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::transcription {

// The file's name in the application's data folder.
inline constexpr std::string_view kCepstralMeanFileName = "cepstral_means.json";

// The mean kept in `file` for `device` and `model_id`; none when there is
// none (no file, another model, another device) or the file is damaged.
std::optional<std::vector<float>> load_cepstral_mean(const std::filesystem::path& file, std::string_view device,
                                                     std::string_view model_id);

// Keeps `mean` for `device` (learnt on `model_id`) in `file`, in place of
// the device's earlier one; the other devices' means stay. The folder must
// exist. The error text names the file.
std::expected<void, std::string> save_cepstral_mean(const std::filesystem::path& file, std::string_view device,
                                                    std::string_view model_id, std::span<const float> mean);

}  // namespace vumo::transcription
