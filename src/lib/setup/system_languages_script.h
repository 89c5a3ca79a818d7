// The page script that hands the user's system languages to every page as
// `window.__VUMO_SYSTEM_LANGUAGES__`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::app {

// {"languages":[...],"chinese_script":...}: up to three catalog languages of
// `tags` (normalised, without repeats), then "en" when missing; the Chinese
// script of the first tag that implies one, or null.
std::string system_languages_json(const std::vector<std::string>& tags,
                                  const std::function<bool(std::string_view)>& is_catalog_language);

// "window.__VUMO_SYSTEM_LANGUAGES__ = <json>;"
std::string system_languages_script(const std::vector<std::string>& tags,
                                    const std::function<bool(std::string_view)>& is_catalog_language);

}  // namespace vumo::app
