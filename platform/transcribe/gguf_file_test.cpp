// The engine's GGUF reader refuses damaged files instead of trusting their
// lengths and offsets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/transcribe/gguf_file.h"
#include "tools/gguf/gguf_writer.h"

namespace fs = std::filesystem;
using transcribe_impl::GgufFile;

namespace {

// Builds one well-formed GGUF file with the writer, then checks that GgufFile::open accepts its
// bytes and refuses damaged copies of them. The bytes travel as strings: good_file writes and
// reads back, write_all puts a variant on disk, and opens reduces the outcome to a bool. Paths lie
// in a directory named by process id, so test processes running side by side keep apart.
fs::path temp_path(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("gguf_file_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// reader opens the file. Opening truncates, so a shorter case keeps no tail of the one before.
void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

bool opens(const fs::path& p, bool* missing = nullptr) {
  std::string error;
  bool not_found = false;
  bool ok = GgufFile::open(p.string(), error, not_found).has_value();
  if (missing) *missing = not_found;
  return ok;
}

std::string good_file() {
  vumo::gguf::Writer w;
  w.set_string("general.architecture", "fixture");
  w.add_blob("blob", std::vector<std::uint8_t>(100, 7));
  auto p = temp_path("good.gguf");
  EXPECT_TRUE(w.write(p));
  return read_all(p);
}

}  // namespace

TEST(GgufFile, ReadsAGoodFileAndTellsAMissingOne) {
  auto p = temp_path("ok.gguf");
  write_all(p, good_file());
  EXPECT_TRUE(opens(p));
  bool missing = false;
  EXPECT_FALSE(opens(temp_path("nope.gguf"), &missing));
  EXPECT_TRUE(missing);
}

TEST(GgufFile, RefusesDamagedFiles) {
  const std::string good = good_file();
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string version1 = good;
  // The little-endian version follows the four magic bytes; this is its low byte.
  version1[4] = 1;
  std::string huge_key = good;
  // The first key's length (offset 24) claims far more than the file holds.
  std::uint64_t big = 1ull << 40;
  std::memcpy(huge_key.data() + 24, &big, 8);
  std::string cut_blob = good.substr(0, good.size() - 50);  // the blob runs past the end
  // The fixed header takes 24 bytes: 20 cut into its last count, and 40 leave 8 bytes after the
  // first key's length.
  std::vector<Case> cases = {
      {"empty", ""},
      {"short header", good.substr(0, 20)},
      {"bad magic", bad_magic},
      {"version 1", version1},
      {"huge key length", huge_key},
      {"truncated metadata", good.substr(0, 40)},
      {"blob past end of file", cut_blob},
  };
  for (const auto& c : cases) {
    auto p = temp_path("bad.gguf");
    write_all(p, c.bytes);
    EXPECT_FALSE(opens(p)) << c.what;
  }
}
