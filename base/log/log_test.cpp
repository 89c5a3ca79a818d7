/*
 * Exercises the logger from outside: records go in through the logging functions, and the checks
 * read captured standard streams, the log file and the payloads given to a web-view hook. The
 * logger's state belongs to the whole process, so the fixture resets it around each test and gives
 * each test its own folder. The filter tests need no fixture, because they only turn texts into
 * filters and query them.
 */
#include "base/log/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/log/log_setup.h"

namespace vumo::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    reset();
    // Process id and test name keep parallel runs and different tests apart. The folder is only
    // named here; `configure` creates it when it gets it as `log_dir`.
    dir_ = fs::temp_directory_path() /
           ("vumo-log-test-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Resetting first drops the file sink, so the log file is closed before its folder is deleted.
    reset();
    ::unsetenv("SPDLOG_LEVEL");
    fs::remove_all(dir_);
  }

  // Can be called right after logging, because each record is flushed as it is written. A missing
  // file reads as an empty text.
  std::string file_text() const {
    std::ifstream in(dir_ / "vumo.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(LogTest, BeforeConfigurationInfoAndAboveGoToStandardError) {
  EXPECT_TRUE(enabled(Level::Error, "vumo_app_lib"));
  EXPECT_TRUE(enabled(Level::Info, "vumo_app_lib::settings"));
  // Debug has rank 4, beyond the info limit that holds while no destinations are installed.
  EXPECT_FALSE(enabled(Level::Debug, "vumo_app_lib"));

  testing::internal::CaptureStderr();
  info("vumo_app_lib::settings", "loaded {} keys from {}", 3, "store.json");
  debug("vumo_app_lib::settings", "hidden {}", 1);
  std::string err = testing::internal::GetCapturedStderr();
  // The line opens with the year of its UTC stamp; the rest of the time varies and is not
  // compared.
  EXPECT_TRUE(err.starts_with("[20")) << err;
  EXPECT_NE(err.find("][vumo_app_lib::settings][INFO] loaded 3 keys from store.json\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden"), std::string::npos);
}

// Which records a filter text lets through to the console.
TEST(ConsoleFilterTest, DirectivesFromTheEnvironmentValue) {
  // One question to the filter: does a record of this level and target pass?
  struct Probe {
    Level level;
    std::string target;
    bool passes;
  };
  struct Case {
    // nullopt stands for an unset variable, which is different from an empty or blank one.
    std::optional<std::string> value;
    std::vector<Probe> probes;
  };
  // Without the UTF-8 check this would count as a target prefix, and the info record for "x" would
  // be dropped; the probes expect the info default.
  const std::string bad_utf8 = "debug\xff";
  const std::vector<Case> cases = {
      {std::nullopt, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"   ", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {bad_utf8, {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"debug", {{Level::Debug, "vumo_app_lib", true}, {Level::Debug, "pello_recorder", true}, {Level::Trace, "x", false}}},
      {"DEBUG", {{Level::Debug, "x", true}}},
      {"vumo_app_lib=trace,warn",
       {{Level::Trace, "vumo_app_lib::settings", true},
        {Level::Info, "pello_recorder::capture", false},
        {Level::Warn, "pello_recorder::capture", true}}},
      {"vumo_app_lib=debug",
       {{Level::Debug, "vumo_app_lib::actions", true},
        {Level::Trace, "vumo_app_lib", false},
        {Level::Error, "pello_recorder", false}}},
      // The longest matching prefix decides, whatever the order given.
      {"vumo_app_lib::managers=trace, vumo_app_lib=error",
       {{Level::Trace, "vumo_app_lib::managers::history", true},
        {Level::Warn, "vumo_app_lib::settings", false},
        {Level::Error, "vumo_app_lib::settings", true}}},
      // A later directive for the same prefix replaces the earlier one.
      {"x=trace,x=warn", {{Level::Info, "x", false}, {Level::Warn, "x", true}}},
      // A bare target or an empty level means every level for it.
      {"x", {{Level::Trace, "x::y", true}, {Level::Error, "y", false}}},
      {"x=", {{Level::Trace, "x", true}}},
      {"off", {{Level::Error, "x", false}}},
      // Only a pattern: errors only, and the pattern filters nothing.
      {"/needle", {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
      {",,info,", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
  };
  for (const auto& c : cases) {
    auto choice = console_filter_for(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    // Even the blank and non-UTF-8 values fall back silently; only a text that fails to parse
    // brings a warning.
    EXPECT_FALSE(choice.warning.has_value()) << c.value.value_or("<unset>");
    for (const auto& p : c.probes) {
      EXPECT_EQ(choice.filter.allows(p.level, p.target), p.passes)
          << c.value.value_or("<unset>") << " " << level_name(p.level) << " " << p.target;
    }
  }
}

// The warnings are compared in full, which fixes both the wording and the piece it quotes: only
// the level text for "verbose", the whole directive for "a=b=c", and the whole value when there
// are too many slashes.
TEST(ConsoleFilterTest, InvalidValuesFallBackToInfoWithAWarning) {
  struct Case {
    std::string value, warning;
  };
  const std::vector<Case> cases = {
      {"vumo_app_lib=verbose",
       "Ignoring invalid SPDLOG_LEVEL value 'vumo_app_lib=verbose': error parsing logger filter: invalid logging "
       "spec 'verbose'. Falling back to info-level console logging"},
      {"debug,a=b=c",
       "Ignoring invalid SPDLOG_LEVEL value 'debug,a=b=c': error parsing logger filter: invalid logging spec "
       "'a=b=c'. Falling back to info-level console logging"},
      {"a/b/c",
       "Ignoring invalid SPDLOG_LEVEL value 'a/b/c': error parsing logger filter: invalid logging spec 'a/b/c' "
       "(too many '/'s). Falling back to info-level console logging"},
  };
  for (const auto& c : cases) {
    auto choice = console_filter_for(c.value);
    ASSERT_TRUE(choice.warning.has_value()) << c.value;
    EXPECT_EQ(*choice.warning, c.warning);
    // The valid "debug" in "debug,a=b=c" is thrown away too: one bad directive rejects the whole
    // text, leaving the info default.
    EXPECT_EQ(choice.filter.directives(), (std::vector<Directive>{{"", 3}})) << c.value;
  }
  // The end of this message comes from the standard library's regex exception and differs between
  // implementations, so only the beginning is checked.
  auto bad_pattern = console_filter_for("debug/[");
  ASSERT_TRUE(bad_pattern.warning.has_value());
  EXPECT_TRUE(bad_pattern.warning->starts_with(
      "Ignoring invalid SPDLOG_LEVEL value 'debug/[': error parsing logger filter: invalid regex filter - "))
      << *bad_pattern.warning;
}

TEST_F(LogTest, WarningAboutTheEnvironmentWaitsForTheDestinations) {
  ::setenv("SPDLOG_LEVEL", "nope=loud", 1);
  testing::internal::CaptureStderr();
  ConsoleFilter filter = console_filter_from_environment();
  // Nothing may appear yet: the warning is only queued, although the start-up default would have
  // printed it at once.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  // Delivers the queued warning. The fallback filter passes info and above on the console, and the
  // file starts at debug, so both receive it.
  configure(Config{.console_to_stderr = true, .console_filter = filter, .log_dir = dir_});
  std::string err = testing::internal::GetCapturedStderr();
  const std::string want =
      "[vumo_app_lib][WARN] Ignoring invalid SPDLOG_LEVEL value 'nope=loud': error parsing logger filter: "
      "invalid logging spec 'loud'. Falling back to info-level console logging\n";
  EXPECT_NE(err.find(want), std::string::npos) << err;
  EXPECT_NE(file_text().find(want), std::string::npos);

  // Delivered once only.
  testing::internal::CaptureStderr();
  // The first call emptied the queue, so a second set-up has nothing left to report.
  configure(Config{.console_to_stderr = true, .console_filter = filter});
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("Ignoring"), std::string::npos);
}

TEST_F(LogTest, EachDestinationKeepsItsOwnFilter) {
  std::vector<std::string> payloads;
  // The hook refers to a local vector and stays installed until TearDown resets the logger, so
  // nothing may log after the body ends.
  set_webview_hook([&](std::string payload) { payloads.push_back(std::move(payload)); });
  // Level 2 limits the console to warnings and errors, while the file follows `RUNTIME_LOG_LEVEL`,
  // which the reset put at 4.
  configure(Config{.console_to_stderr = true, .console_filter = ConsoleFilter({{"", 2}}), .log_dir = dir_});

  // Before the settings apply: the file takes debug but not trace, the web
  // views take nothing.
  testing::internal::CaptureStderr();
  debug("vumo_app_lib::audio", "debug record");
  trace("vumo_app_lib::audio", "trace record");
  warn("vumo_app_lib::audio", "warn record");
  std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("debug record"), std::string::npos);
  EXPECT_NE(console.find("[WARN] warn record"), std::string::npos);
  std::string file = file_text();
  EXPECT_NE(file.find("[vumo_app_lib::audio][DEBUG] debug record\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("trace record"), std::string::npos);
  EXPECT_TRUE(payloads.empty());
  // True because of the file alone: debug is rank 4 and the file takes up to 4, though the console
  // stops at 2. Trace, rank 5, finds no taker.
  EXPECT_TRUE(enabled(Level::Debug, "x"));
  EXPECT_FALSE(enabled(Level::Trace, "x"));

  WEBVIEW_LOGGING_ENABLED = true;
  RUNTIME_LOG_LEVEL = 9;  // acts as trace
  testing::internal::CaptureStderr();
  trace("vumo_app_lib::audio", "now traced");
  error("vumo_app_lib::audio", "an error");
  testing::internal::GetCapturedStderr();
  // Just the two records logged since the web views were switched on; the earlier ones are not
  // delivered afterwards.
  ASSERT_EQ(payloads.size(), 2u);
  auto first = json::Value::parse(payloads[0]);
  // Trace has rank 5 and is sent as 6 - 5 = 1; the error below, rank 1, is sent as 5.
  EXPECT_EQ(first["level"], 1);
  EXPECT_TRUE(first["message"].get<std::string>().ends_with("[vumo_app_lib::audio][TRACE] now traced"));
  EXPECT_EQ(json::Value::parse(payloads[1])["level"], 5);
  // Checked on the raw text, because a parsed `Value` sorts its keys and would hide the order in
  // which the members were written.
  EXPECT_TRUE(payloads[0].starts_with("{\"message\":"));
  EXPECT_NE(file_text().find("now traced"), std::string::npos);

  // Even an error has rank 1, so 0 shuts off the file and the web views; the console has its own
  // filter and still prints.
  RUNTIME_LOG_LEVEL = 0;
  testing::internal::CaptureStderr();
  error("vumo_app_lib::audio", "console only");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("console only"), std::string::npos);
  EXPECT_EQ(file_text().find("console only"), std::string::npos);
  EXPECT_EQ(payloads.size(), 2u);
}

TEST_F(LogTest, WebviewHookDoesNotFeedItself) {
  int calls = 0;
  set_webview_hook([&](std::string) {
    ++calls;
    // Logs from inside the hook on the same thread. Without the per-thread flag this record would
    // call the hook again, without end.
    error("vumo_app_lib::shell", "Failed to emit log event");
  });
  WEBVIEW_LOGGING_ENABLED = true;
  // Needed for the hook to run at all: while no destinations are installed, `write` returns before
  // it reaches the hook.
  configure(Config{.console_to_stderr = true, .log_dir = dir_});
  testing::internal::CaptureStderr();
  info("vumo_app_lib", "hello");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 1);
  // The nested record is kept from the web views only; the file still gets it.
  EXPECT_NE(file_text().find("Failed to emit log event"), std::string::npos);
}

TEST_F(LogTest, ConsoleGoesToStandardOutputUnlessHeadless) {
  configure(Config{});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  info("vumo_app_lib", "to stdout");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("to stdout"), std::string::npos);
  EXPECT_EQ(err.find("to stdout"), std::string::npos);
}

TEST_F(LogTest, LogFileStaysBelowItsLimitAndKeepsNoOldCopies) {
  // Level 0 with an empty prefix silences the console, so the 3,000 lines go to the file alone.
  configure(Config{.console_to_stderr = true, .console_filter = ConsoleFilter({{"", 0}}), .log_dir = dir_});
  const std::string filler(200, 'x');
  bool rotated = false;
  std::uintmax_t last_size = 0;
  // Each line takes a little over 250 bytes, so 3,000 of them make about 760,000 bytes, enough to
  // pass the 500,000 limit once.
  for (int i = 0; i < 3000; ++i) {
    info("vumo_app_lib", "line {} {}", i, filler);
    std::uintmax_t size = fs::file_size(dir_ / "vumo.log");
    ASSERT_LE(size, kMaxLogFileBytes);
    // The file otherwise only grows, so a smaller size than after the previous line means it was
    // started afresh.
    if (size < last_size) rotated = true;
    last_size = size;
  }
  EXPECT_TRUE(rotated);
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename());
  // A kept old copy would show up here as a second name.
  EXPECT_EQ(files, (std::vector<fs::path>{"vumo.log"}));
  EXPECT_NE(file_text().find("line 2999 "), std::string::npos);
}

TEST_F(LogTest, ExistingFileIsContinued) {
  fs::create_directories(dir_);
  // The temporary stream closes at the end of this statement, so the line is on disk before
  // `configure` opens the file.
  std::ofstream(dir_ / "vumo.log") << "earlier line\n";
  configure(Config{.console_to_stderr = true, .console_filter = ConsoleFilter({{"", 0}}), .log_dir = dir_});
  info("vumo_app_lib", "later line");
  std::string text = file_text();
  // Opening must append: a sink that emptied the file at start would lose this first line.
  EXPECT_TRUE(text.starts_with("earlier line\n"));
  EXPECT_NE(text.find("later line"), std::string::npos);
}

}  // namespace
}  // namespace vumo::log
