/*
 * Drives the portable-mode decision with a fake executable placed in a scratch folder, so the
 * marker and the data folder beside it are real files under the test's control. Each run is judged
 * by its result, the marker's bytes afterwards, HF_HOME and the text written to the error stream.
 * The process-wide cell is only checked in its undecided state.
 */
#include "app_env/portable_mode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/system/fake_system_values.h"
#include "tests/support/temp_dir.h"

namespace vumo::app {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so a rewritten marker can be compared exactly.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PortableMode : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vumo::testing::fresh_test_dir("vumo-portable");
    system_.executable = root_ / "vumo";
    // A value set beforehand lets a test see whether a run replaced it or left it alone.
    system_.environment["HF_HOME"] = "/home/user/hf";
  }
  void TearDown() override {
    // One test takes write permission away from this folder; without restoring it, the cleanup
    // could not delete what is inside.
    fs::permissions(root_, fs::perms::owner_all);
    fs::remove_all(root_);
  }
  void write_marker(std::string_view text) {
    std::ofstream(root_ / "portable", std::ios::binary) << text;
  }
  std::optional<fs::path> run() {
    // Empties the stream first, so the text afterwards belongs to this run alone.
    err_.str("");
    return init_portable_mode(system_, err_);
  }

  fs::path root_;
  platform::FakeSystemValues system_;
  std::ostringstream err_;
};

// An invalid marker still switches the mode on when the data folder exists, and is then rewritten
// to the magic text. Without that folder it is left as it was and the mode stays off. A marker
// that already begins with the magic text keeps its own bytes, including padding and trailing
// words.
TEST_F(PortableMode, MarkerDecidesTheMode) {
  struct Case {
    const char* name;
    std::string marker;     // written as the marker's bytes; "<none>" writes no marker
    bool data_exists;
    bool portable;
    std::string marker_after;
    bool upgraded;
  };
  const std::string magic(kPortableMagic);
  // The length is given because the text holds zero bytes; without it the string would end after
  // "p", at 3 bytes instead of 10. The first byte, 0xFF, can never occur in UTF-8, so the marker
  // is read as invalid.
  const std::string utf16("\xFF\xFEp\0o\0r\0t\0", 10);
  const Case cases[] = {
      {"padded magic", "  Vumo Portable Mode\n", true, true, "  Vumo Portable Mode\n", false},
      {"magic with more text", "Vumo Portable Mode v2 # comment", true, true, "Vumo Portable Mode v2 # comment", false},
      {"unicode space before magic", "\xE3\x80\x80Vumo Portable Mode", true, true, "\xE3\x80\x80Vumo Portable Mode", false},
      {"empty marker with data", "", true, true, magic, true},
      {"empty marker without data", "", false, false, "", false},
      {"other text with data", "portable", true, true, magic, true},
      {"utf-16 marker with data", utf16, true, true, magic, true},
      {"short magic", "Vumo Portable Mod", false, false, "Vumo Portable Mod", false},
      {"valid marker creates data", "Vumo Portable Mode", false, true, magic, false},
      {"no marker", "<none>", true, false, "<none>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one folder and one fake environment, so what the previous row created or rewrote
    // has to be undone first.
    fs::remove_all(root_ / "Data");
    fs::remove(root_ / "portable");
    if (c.marker != "<none>") write_marker(c.marker);
    if (c.data_exists) fs::create_directory(root_ / "Data");
    system_.environment["HF_HOME"] = "/home/user/hf";

    auto result = run();
    EXPECT_EQ(result.has_value(), c.portable);
    if (c.marker_after == "<none>") {
      EXPECT_FALSE(fs::exists(root_ / "portable"));
    } else {
      EXPECT_EQ(read_file(root_ / "portable"), c.marker_after);
    }
    EXPECT_EQ(err_.str().find("[portable] upgrading legacy empty marker to magic string\n") != std::string::npos,
              c.upgraded);
    if (c.portable) {
      EXPECT_EQ(*result, root_ / "Data");
      EXPECT_TRUE(fs::is_directory(root_ / "Data"));
      EXPECT_EQ(system_.environment["HF_HOME"], (root_ / "Data" / "huggingface").string());
      EXPECT_NE(err_.str().find("[portable] data dir: " + (root_ / "Data").string() + "\n"), std::string::npos);
      EXPECT_NE(err_.str().find("[portable] Hugging Face home: " + (root_ / "Data" / "huggingface").string() + "\n"),
                std::string::npos);
    } else {
      // A run that stays off must leave no trace: HF_HOME is unchanged, no data folder appears and
      // nothing is printed.
      EXPECT_EQ(system_.environment["HF_HOME"], "/home/user/hf");
      EXPECT_EQ(fs::exists(root_ / "Data"), c.data_exists);
      EXPECT_EQ(err_.str(), "");
    }
  }
}

TEST_F(PortableMode, CreatedDataFolderIsPrivate) {
  write_marker("Vumo Portable Mode");
  ASSERT_TRUE(run().has_value());
  // The folder did not exist before the run, so its mode is the one the run gave it.
  EXPECT_EQ(fs::status(root_ / "Data").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(PortableMode, DataFolderThatCannotBeCreatedTurnsTheModeOff) {
  if (!vumo::testing::permissions_apply()) GTEST_SKIP() << "root may create folders anywhere";
  write_marker("Vumo Portable Mode");
  // Reading and entering remain possible, so the marker is still found valid and only creating the
  // data folder fails.
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(run().has_value());
  EXPECT_FALSE(fs::exists(root_ / "Data"));
}

TEST_F(PortableMode, NoExecutablePathMeansNotPortable) {
  // The marker is valid, so the missing executable folder is the only reason for the mode to stay
  // off.
  write_marker("Vumo Portable Mode");
  system_.executable.reset();
  EXPECT_FALSE(run().has_value());
  system_.executable = fs::path("vumo");  // no parent folder
  EXPECT_FALSE(run().has_value());
}

TEST(PortableCell, UndecidedCellReadsAsNotPortable) {
  // Nothing in this test binary forces the process-wide decision.
  EXPECT_EQ(PORTABLE_DATA_DIR.get(), nullptr);
  // Reading must turn the empty cell into "no folder" without making the decision itself.
  EXPECT_EQ(portable_data_dir(), std::nullopt);
}

}  // namespace
}  // namespace vumo::app
