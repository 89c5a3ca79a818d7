/*
 * Runs open and symbol against the real loader, so the tests depend on the system's own math
 * library.
 */
#include "platform/dynlib/shared_library.h"

#include <gtest/gtest.h>

namespace vumo::dynlib {
namespace {

TEST(SharedLibrary, OpensByNameAndFindsItsSymbols) {
  auto lib = SharedLibrary::open("libm.so.6");
  // Must stop the test here, since lib-> below needs a value.
  ASSERT_TRUE(lib) << lib.error();
  auto* cosine = reinterpret_cast<double (*)(double)>(lib->symbol("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(lib->symbol("no_such_symbol_here"), nullptr);
}

TEST(SharedLibrary, AMissingFileIsAnErrorNamingIt) {
  auto lib = SharedLibrary::open("/nonexistent/libnothing.so");
  ASSERT_FALSE(lib);
  // Checks only for the path, leaving the loader's other wording free.
  EXPECT_NE(lib.error().find("/nonexistent/libnothing.so"), std::string::npos) << lib.error();
}

}  // namespace
}  // namespace vumo::dynlib
