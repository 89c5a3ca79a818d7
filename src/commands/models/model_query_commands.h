// Handlers of the model query commands the web view calls. Each reads copies
// of the registry under its lock and writes JSON after releasing it.
#pragma once

#include <string>
#include <string_view>

#include "managers/model/model_manager.h"

namespace vumo::commands {

// `get_available_models`: a compact JSON array of every model in display order.
std::string get_available_models(const model::ModelManager& models);

// `get_model_info` (argument `modelId`): the model's JSON object, or "null"
// when no entry has exactly that id.
std::string get_model_info(const model::ModelManager& models, std::string_view model_id);

}  // namespace vumo::commands
