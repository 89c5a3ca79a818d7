#include "lib/setup/notice_at_next_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;
using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The typing the end stopped is written with its code alone (not where it
// stopped, nor the text) and read back once as the notice the paste step
// tells, without its detail; the file goes with the read.
TEST(NoticeAtNextStart, ATypingTheEndStoppedIsToldOnceAtTheNextStartWithoutItsText) {
  const fs::path file = testing::fresh_test_dir("vumo-notice-next-start") / kNoticeAtNextStartFile;
  testing::LogCapture logs;
  keep_for_next_start(file, {NoticeCode::TypingStoppedByQuit, NoticeLevel::Warning, NoticeSource::Delivery,
                             "typed up to 'secret words'", false, "secret words and the rest"});
  const std::string written = read_text(file);
  EXPECT_EQ(written, R"({"notice":"TypingStoppedByQuit"})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder (no temporary).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  const Notice expected{NoticeCode::TypingStoppedByQuit, NoticeLevel::Warning, NoticeSource::Delivery, std::nullopt};
  EXPECT_EQ(take_notice_left_at_end(file), expected);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(take_notice_left_at_end(file), std::nullopt);
  EXPECT_EQ(logs.count("left by the last run"), 0) << logs.all();
}

// Every other notice goes with the process as before: nothing is written,
// and a start without the file finds nothing and says nothing.
TEST(NoticeAtNextStart, NoOtherNoticeIsKept) {
  const fs::path file = testing::fresh_test_dir("vumo-notice-next-start") / kNoticeAtNextStartFile;
  testing::LogCapture logs;
  for (NoticeCode code : {NoticeCode::PasteIncomplete, NoticeCode::TypingCancelled, NoticeCode::PasteNotTakenInHistory,
                          NoticeCode::TranscriptionFailed}) {
    keep_for_next_start(file, {code, NoticeLevel::Warning, NoticeSource::Delivery, "detail"});
    EXPECT_FALSE(fs::exists(file)) << notices::notice_code_name(code);
  }
  EXPECT_EQ(take_notice_left_at_end(file), std::nullopt);
  EXPECT_TRUE(logs.records().empty()) << logs.all();
}

// A file that is not the one this program writes raises nothing: it is
// logged and removed, so that the next start does not meet it again.
TEST(NoticeAtNextStart, ADamagedFileIsLoggedRemovedAndIgnored) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"cut short", R"({"notice":"TypingSto)"},
      {"not JSON", "TypingStoppedByQuit"},
      {"a list", R"(["TypingStoppedByQuit"])"},
      {"the code as a number", R"({"notice":39})"},
      {"an unknown code", R"({"notice":"TypingStoppedByAlien"})"},
      {"another notice", R"({"notice":"PasteFailed"})"},
      {"a member too many", R"({"notice":"TypingStoppedByQuit","detail":"typed up to 'secret'"})"},
      {"binary", std::string("\0\xff\xfe{", 4)},
  };
  const fs::path dir = testing::fresh_test_dir("vumo-notice-next-start");
  const fs::path file = dir / kNoticeAtNextStartFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary) << c.content;
    testing::LogCapture logs;
    EXPECT_EQ(take_notice_left_at_end(file), std::nullopt);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(logs.count("The notice left by the last run in " + file.string() + " is damaged; ignoring it"), 1)
        << logs.all();
  }
}

// A folder where the file belongs cannot be read nor removed as a file: it
// is logged and stays, and nothing is raised.
TEST(NoticeAtNextStart, AFolderInPlaceOfTheFileIsLoggedAndIgnored) {
  const fs::path file = testing::fresh_test_dir("vumo-notice-next-start") / kNoticeAtNextStartFile;
  fs::create_directory(file);
  testing::LogCapture logs;
  EXPECT_EQ(take_notice_left_at_end(file), std::nullopt);
  EXPECT_EQ(logs.count("The notice left by the last run could not be read; ignoring it"), 1) << logs.all();
  EXPECT_TRUE(fs::is_directory(file));
  // The end writes nothing in its place either, and says why.
  keep_for_next_start(file, {NoticeCode::TypingStoppedByQuit, NoticeLevel::Warning, NoticeSource::Delivery, std::nullopt});
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(logs.count("Failed to keep the notice TypingStoppedByQuit for the next start"), 1) << logs.all();
}

}  // namespace
}  // namespace vumo::app
