// The model list of a post-processing provider: the ids its "/models"
// endpoint lists, asked with the provider's stored API key.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_types.h"

namespace vumo::commands {

// The request's own time limit.
inline constexpr std::chrono::milliseconds kModelListTimeout = std::chrono::seconds(15);

// The model ids of provider `provider_id` as the settings describe it, in the
// order of its answer; or the error text the settings page shows.
std::expected<std::vector<std::string>, std::string> fetch_provider_models(
    const settings::AppSettings& settings, std::string_view provider_id,
    std::chrono::milliseconds timeout = kModelListTimeout);

// The ids of a model-list document: {"data": [{"id"|"name": ...}, ...]} or
// ["id", ...]; anything else lists nothing.
std::vector<std::string> model_ids_of(std::string_view json_document);

}  // namespace vumo::commands
