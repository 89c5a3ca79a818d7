/*
 * Checks the Linux answers of `system_values()` by setting environment variables and reading them
 * back through the interface. The locale name conversion is a plain function and is tested from a
 * table, while the tests that depend on the environment share a fixture that first clears the
 * language and data folder variables. Within a test the steps build on each other, since each
 * `setenv` stays in force for the calls after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/system/system_values.h"

namespace vumo::platform {
namespace {

TEST(LocaleTag, ConvertsPosixLocaleNames) {
  struct Case { const char* locale; std::optional<std::string> tag; };
  // The charset goes, and so does `@euro`: "de_DE.UTF-8@euro" gives "de-DE". "C" still names no
  // language when a charset follows it.
  const Case cases[] = {
      {"de_DE.UTF-8", "de-DE"},   {"pt_BR", "pt-BR"},        {"fr", "fr"},
      {"sr_RS@latin", "sr-Latn-RS"}, {"de_DE.UTF-8@euro", "de-DE"}, {"zh_TW.Big5", "zh-TW"},
      {"C", std::nullopt},        {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_to_language_tag(c.locale), c.tag) << c.locale;
}

// Each test runs in a process of its own, so changing the environment here
// does not leak into other tests.
class LinuxEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    // Otherwise the locale or data folder of the machine running the tests would decide the
    // results.
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "XDG_DATA_HOME"}) unsetenv(name);
  }
};

TEST_F(LinuxEnvironment, PreferredLanguagesFollowGettext) {
  setenv("LANG", "de_DE.UTF-8", 1);
  // The empty entry between the two colons must be skipped, and the "de-DE" that LANG adds is
  // already listed, so three tags come back.
  setenv("LANGUAGE", "de_AT:fr::de_DE", 1);
  auto langs = system_values().preferred_languages();
  ASSERT_TRUE(langs.has_value());
  EXPECT_EQ(*langs, (std::vector<std::string>{"de-AT", "fr", "de-DE"}));
  EXPECT_EQ(system_values().display_languages(), std::vector<std::string>{"de-DE"});

  // LC_ALL wins over LC_MESSAGES and LANG.
  setenv("LC_MESSAGES", "it_IT.UTF-8", 1);
  setenv("LC_ALL", "es_ES.UTF-8", 1);
  EXPECT_EQ(system_values().display_languages(), std::vector<std::string>{"es-ES"});

  // Under the C locale gettext ignores LANGUAGE: nothing is preferred.
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(system_values().preferred_languages().value(), std::vector<std::string>{});
  EXPECT_TRUE(system_values().display_languages().empty());
}

TEST_F(LinuxEnvironment, EnvironmentAccess) {
  auto& sys = system_values();
  EXPECT_EQ(sys.env("VUMO_TEST_UNSET_VARIABLE"), std::nullopt);
  // Set but empty must read back as an empty text, not as the `nullopt` of an unset variable.
  sys.set_env("VUMO_TEST_VARIABLE", "");
  EXPECT_EQ(sys.env("VUMO_TEST_VARIABLE"), std::string());
  sys.set_env("VUMO_TEST_VARIABLE", "x y");
  EXPECT_EQ(sys.env("VUMO_TEST_VARIABLE"), std::string("x y"));
}

TEST_F(LinuxEnvironment, DataHomeFollowsXdgRules) {
  // XDG_DATA_HOME is still unset here, so HOME alone decides the first answer.
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(system_values().user_data_home().value(), "/home/someone/.local/share");
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(system_values().user_data_home().value(), "/srv/data");
  setenv("XDG_DATA_HOME", "relative/data", 1);  // ignored
  EXPECT_EQ(system_values().user_data_home().value(), "/home/someone/.local/share");
}

TEST_F(LinuxEnvironment, GtkThemeVariableDecidesTheColourScheme) {
  setenv("GTK_THEME", "Adwaita:dark", 1);
  EXPECT_EQ(system_values().color_scheme(), ColorScheme::Dark);
  setenv("GTK_THEME", "Adwaita", 1);
  EXPECT_EQ(system_values().color_scheme(), ColorScheme::Light);
  // Linux keeps no microphone consent store.
  EXPECT_EQ(system_values().microphone_consent(ConsentScope::User), std::nullopt);
}

TEST(LinuxSystem, ExecutablePathIsThisTest) {
  auto exe = system_values().executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->filename(), "platform_system_test");
}

}  // namespace
}  // namespace vumo::platform
