// Engine statuses become typed errors with fixed texts; the version check and
// the log bridge follow their tables.
#include <gtest/gtest.h>

#include "engine_binding/engine_error.h"

using vumo::engine::EngineError;
using Kind = vumo::engine::EngineError::Kind;

// Statuses outside 1 to 21 (0, 22 and 4000000000 here) must fall to Other. Several statuses share
// one kind, for instance 4, 5 and 6, so a kind alone does not lead back to its status.
TEST(EngineError, StatusTable) {
  struct Case {
    std::uint32_t status;
    Kind kind;
  };
  const Case cases[] = {
      {1, Kind::InvalidArgument}, {9, Kind::InvalidArgument},  {2, Kind::NotImplemented},
      {3, Kind::ModelFileNotFound}, {4, Kind::ModelLoad},      {5, Kind::ModelLoad},
      {6, Kind::ModelLoad},       {7, Kind::OutOfMemory},      {8, Kind::Backend},
      {10, Kind::Unsupported},    {11, Kind::Unsupported},     {12, Kind::Unsupported},
      {15, Kind::Unsupported},    {16, Kind::Unsupported},     {13, Kind::Aborted},
      {14, Kind::BadStructSize},  {17, Kind::InputTooLong},    {18, Kind::OutputTruncated},
      {19, Kind::OutputRepetition}, {20, Kind::UnsupportedRole}, {21, Kind::InputTooShort},
      {0, Kind::Other},           {22, Kind::Other},           {4000000000u, Kind::Other},
  };
  for (const auto& c : cases) {
    auto e = EngineError::from_status(c.status, "run");
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    // No transcript is attached here, even for 13, 18 and 19; EngineSession::run adds it
    // afterwards with set_partial.
    EXPECT_EQ(e.partial(), nullptr);
  }
}

TEST(EngineError, MessagesAndDisplay) {
  auto e = EngineError::from_status(9, "run");
  // The expected text is taken from the engine, so that the test pins only the frame around it,
  // "operation: text (status n)", and not the engine's wording.
  std::string text = vumo::engine::engine_status_text(9);
  EXPECT_EQ(e.message(), "run: " + text + " (status 9)");
  EXPECT_EQ(e.to_string(), "invalid argument: run: " + text + " (status 9)");
  EXPECT_EQ(fmt::format("{}", e), e.to_string());

  // No operation name: the second form.
  EXPECT_EQ(EngineError::from_status(2, "").message(), vumo::engine::engine_status_text(2) + " (status 2)");
  // Other shows the message alone.
  auto other = EngineError::from_status(0, "run");
  EXPECT_EQ(other.to_string(), other.message());
  // A status without engine text: the number stands twice.
  EXPECT_EQ(EngineError::from_status(42, "stream feed").to_string(), "stream feed: status 42 (status 42)");

  // A one-letter message leaves the prefix as the only difference between rows. InvalidArgument is
  // checked above and Nul below, as the Nul text is built from a position.
  const std::pair<Kind, const char*> displays[] = {
      {Kind::NotImplemented, "not implemented by this model: m"},
      {Kind::ModelFileNotFound, "model file not found: m"},
      {Kind::ModelLoad, "model load failed: m"},
      {Kind::OutOfMemory, "out of memory: m"},
      {Kind::Backend, "backend error: m"},
      {Kind::Unsupported, "unsupported request: m"},
      {Kind::BadStructSize, "ABI struct-size mismatch: m"},
      {Kind::InputTooLong, "input too long: m"},
      {Kind::Aborted, "operation aborted: m"},
      {Kind::OutputTruncated, "output truncated before end-of-stream: m"},
      {Kind::OutputRepetition, "output began repeating before end-of-stream: m"},
      {Kind::UnsupportedRole, "unsupported role: m"},
      {Kind::InputTooShort, "input too short: m"},
      {Kind::VersionMismatch, "native library version mismatch: m"},
      {Kind::Busy, "model busy: m"},
      {Kind::Other, "m"},
  };
  for (const auto& [kind, display] : displays) EXPECT_EQ(EngineError(kind, "m").to_string(), display);

  // The length 4 is needed: built from the literal alone, the string would end at the zero byte
  // and hold just "ab". The position counts from zero.
  auto nul = EngineError::nul(std::string("ab\0c", 4), 2);
  EXPECT_EQ(nul.to_string(), "string contains an interior NUL byte: nul byte found in provided data at position: 2");
  // The bytes appear as decimal numbers: 97 and 98 for "ab", the zero, 99 for "c".
  EXPECT_EQ(nul.debug(), "Nul(NulError(2, [97, 98, 0, 99]))");
  EXPECT_EQ(EngineError(Kind::Busy, "x").debug(), "Busy(\"x\")");
  EXPECT_EQ(EngineError(Kind::Aborted, "x").debug(), "Aborted { partial: None, message: \"x\" }");
}

TEST(EngineVersion, BaseVersionsMustMatch) {
  using vumo::engine::compare_engine_version;
  for (const char* ok : {"0.4.2", "0.4.2.", "0.4.2+cuda", "0.4.2-rc1"}) {
    EXPECT_EQ(compare_engine_version(ok), std::nullopt) << ok;
  }
  for (const char* bad : {"0.4.3", "0.4.2.1", "v0.4.2"}) {
    EXPECT_EQ(compare_engine_version(bad),
              fmt::format("loaded transcribe library is {}, but these bindings were generated for 0.4.2 (base "
                          "versions must match pre-1.0)",
                          bad));
  }
  // Without a version the message keeps its form with nothing in the version's place, hence "is
  // ,".
  EXPECT_EQ(compare_engine_version(nullptr),
            "loaded transcribe library is , but these bindings were generated for 0.4.2 (base versions must match "
            "pre-1.0)");
}

TEST(EngineLogBridge, LevelsAndLineEnds) {
  using vumo::engine::engine_log_record;
  using vumo::log::Level;
  // A null text drops the line although level 1 is a valid one.
  EXPECT_EQ(engine_log_record(1, nullptr), std::nullopt);
  EXPECT_EQ(engine_log_record(0, "x"), std::nullopt);
  EXPECT_EQ(engine_log_record(6, "x"), std::nullopt);
  // The engine's numbers are not ordered by severity (3 is Error, 4 is Debug), so they must be
  // mapped one by one and not compared.
  const std::pair<std::uint32_t, Level> levels[] = {
      {1, Level::Info}, {2, Level::Warn}, {3, Level::Error}, {4, Level::Debug}, {5, Level::Info}};
  for (auto [engine_level, level] : levels) EXPECT_EQ(engine_log_record(engine_level, "x")->level, level);
  // The whole run of newlines at the end goes, not just the last one.
  EXPECT_EQ(engine_log_record(1, "two\n\n")->text, "two");
  // Only newlines are cut, so the carriage return before them stays in the text.
  EXPECT_EQ(engine_log_record(1, "crlf\r\n")->text, "crlf\r");
  EXPECT_EQ(engine_log_record(1, "bad \xff byte")->text, "bad \xEF\xBF\xBD byte");
  // Calling the bridge itself must be harmless at any level.
  vumo::engine::engine_log_callback(4, "debug line\n", nullptr);
  vumo::engine::engine_log_callback(9, "dropped", nullptr);
}

TEST(LossyUtf8, ReplacesEachInvalidSequence) {
  using vumo::engine::lossy_utf8;
  EXPECT_EQ(lossy_utf8(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // 0xC3 opens a two-byte sequence whose second byte is missing.
  EXPECT_EQ(lossy_utf8("a\xc3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");              // truncated three-byte sequence: one mark
  EXPECT_EQ(lossy_utf8("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two marks
  // These bytes would encode U+D800, which UTF-8 forbids. A0 cannot follow ED, so the three bytes
  // are replaced one by one.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
