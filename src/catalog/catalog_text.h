#pragma once

#include <string_view>

namespace vumo::catalog {

// The bytes of catalog.json as the build found them (UTF-8, final newline
// included). The same file is bundled into the web application, so both sides
// always read one document.
std::string_view catalog_text();

}  // namespace vumo::catalog
