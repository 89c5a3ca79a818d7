// The build's check of the compiled-in catalog: reads it with the program's
// own reader and schema test, and fails with the reader's message when it
// does not read.
#include <cstdio>

#include "catalog/catalog.h"

int main() {
  const auto& loaded = vumo::catalog::load_builtin_catalog();
  if (!loaded) {
    std::fprintf(stderr, "catalog-check: %s\n", loaded.error().c_str());
    return 1;
  }
  return 0;
}
