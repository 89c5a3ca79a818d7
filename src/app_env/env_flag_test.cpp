/*
 * Feeds one variable through the parser with fake system values, a fresh set per row so that no
 * value carries over.
 */
#include "app_env/env_flag.h"

#include <gtest/gtest.h>

#include "platform/system/fake_system_values.h"

namespace vumo::app {
namespace {

TEST(ParseEnvFlag, ReadsBooleanSwitches) {
  // No value means the variable is unset, which differs from set but empty. "00" and "nope" are on
  // because only whole off words count, not numbers or prefixes.
  struct Case { std::optional<std::string> value; bool expected; };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},      {"   ", false},  {" OFF ", false}, {"False", false},
      {"0", false},          {"no", false},    {"\tNo\n", false}, {"1", true},    {"yes", true},
      {"true", true},        {"on", true},     {"00", true},      {"nope", true}, {"\xff\xfe", false},
      // Unicode white space trims like ASCII white space.
      {"\u00a0\u3000", false}, {"\u2003off\u00a0", false},
  };
  for (const auto& c : cases) {
    platform::FakeSystemValues system;
    if (c.value) system.environment["VUMO_FLAG"] = *c.value;
    EXPECT_EQ(parse_env_flag("VUMO_FLAG", system), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

}  // namespace
}  // namespace vumo::app
