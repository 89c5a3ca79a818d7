/*
 * Runs the graphics loader policy against a fake environment, one table row per test, so the real
 * process environment is never changed. Each row gives both variables before the call and the
 * first one after it; the test body seeds the fake, applies the policy, then compares the
 * variables and the returned flag.
 */
#include "entry/graphics_loader_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/system/fake_system_values.h"

namespace vumo::entry {
namespace {

// An optional without a value means the variable is unset, which is a different case from a
// variable set to the empty string.
struct PolicyCase {
  const char* name;
  std::optional<std::string> layers_disable;  // VK_LOADER_LAYERS_DISABLE before
  std::optional<std::string> keep;            // VUMO_KEEP_VULKAN_IMPLICIT_LAYERS
  std::optional<std::string> expected;        // VK_LOADER_LAYERS_DISABLE after
};

class GraphicsLoaderPolicyTest : public testing::TestWithParam<PolicyCase> {};

TEST_P(GraphicsLoaderPolicyTest, SetsTheVariableOnlyWhenAbsentAndNotKept) {
  const PolicyCase& c = GetParam();
  platform::FakeSystemValues system;
  if (c.layers_disable) system.environment[std::string(kLayersDisableVariable)] = *c.layers_disable;
  if (c.keep) system.environment[std::string(kKeepLayersVariable)] = *c.keep;

  const bool changed = apply_graphics_loader_policy(system);

  EXPECT_EQ(system.env(kLayersDisableVariable), c.expected);
  // The flag is true only when the call itself set the variable: true for "NothingSet", false for
  // "PresentEmptyValueKept" because an empty value is still present, and false for "KeepOne"
  // because the variable stays unset.
  EXPECT_EQ(changed, !c.layers_disable.has_value() && c.expected.has_value());
  // The keep switch itself is never touched.
  EXPECT_EQ(system.env(kKeepLayersVariable), c.keep);
}

const std::string kImplicit(kDisableImplicitLayers);

// GoogleTest needs a unique name of letters and digits for each row, since the last argument makes
// it part of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphicsLoaderPolicyTest,
    testing::Values(
        PolicyCase{"NothingSet", std::nullopt, std::nullopt, kImplicit},
        PolicyCase{"PresentValueKept", "all", std::nullopt, "all"},
        PolicyCase{"PresentEmptyValueKept", "", std::nullopt, ""},
        PolicyCase{"PresentValueKeptWhateverTheKeepSwitch", "", "1", ""},
        PolicyCase{"KeepOffWithBlanks", std::nullopt, "  off  ", kImplicit},
        PolicyCase{"KeepFalseInCapitals", std::nullopt, "FALSE", kImplicit},
        PolicyCase{"KeepZero", std::nullopt, "0", kImplicit},
        PolicyCase{"KeepNo", std::nullopt, "No", kImplicit},
        PolicyCase{"KeepEmpty", std::nullopt, "", kImplicit},
        PolicyCase{"KeepBlank", std::nullopt, " \t", kImplicit},
        PolicyCase{"KeepNotUtf8", std::nullopt, "\xff\xfe", kImplicit},
        PolicyCase{"KeepOne", std::nullopt, "1", std::nullopt},
        PolicyCase{"KeepYes", std::nullopt, "yes", std::nullopt},
        PolicyCase{"KeepTrue", std::nullopt, "true", std::nullopt},
        PolicyCase{"KeepAnyOtherWord", std::nullopt, "please", std::nullopt}),
    [](const testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vumo::entry
