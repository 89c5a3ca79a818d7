// Handler of `get_language_status`: what the language picker shows for a
// model, decided by the same policy that transcription follows.
#pragma once

#include <string>
#include <string_view>

#include "managers/model/model_manager.h"

namespace vumo::commands {

// `get_language_status` (argument `modelId`): the JSON of the status, e.g.
// {"kind":"detector_missing","fallback":"de"}. An id the registry does not
// know is a model without languages or capabilities, not an error.
std::string get_language_status(const model::ModelManager& models, std::string_view model_id);

}  // namespace vumo::commands
