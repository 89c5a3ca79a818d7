// The language tags of the model catalog's speech-recognition models (role
// "asr"), as the catalog lists them (not normalised; repeats allowed).
#pragma once

#include <string>
#include <vector>

namespace vumo::settings {

std::vector<std::string> catalog_language_codes();

}  // namespace vumo::settings
