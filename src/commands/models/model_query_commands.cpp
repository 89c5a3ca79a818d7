/*
 * Both handlers pass what the model manager returns straight to the JSON writers; an unknown id
 * becomes the text null, not an error.
 */
#include "commands/models/model_query_commands.h"

namespace vumo::commands {

std::string get_available_models(const model::ModelManager& models) {
  return model::model_list_json(models.get_available_models());
}

std::string get_model_info(const model::ModelManager& models, std::string_view model_id) {
  auto info = models.get_model_info(model_id);
  return info ? model::model_info_json(*info) : std::string("null");
}

}  // namespace vumo::commands
