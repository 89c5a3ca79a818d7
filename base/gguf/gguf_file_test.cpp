// The GGUF file reader refuses damaged files instead of trusting their
// lengths and offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/gguf/gguf_file.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using vumo::gguf::File;

namespace {

fs::path temp_path(const std::string& name) {
  return vumo::testing::process_test_dir("gguf_file_test") / name;
}

std::string read_all(const fs::path& p) {
  // The extra parentheses keep this from being read as a function declaration; the empty braces
  // become the end-of-stream iterator.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The temporary stream closes at the end of the statement, so the bytes are on file before a
// reader opens it. Opening truncates, so a shorter file fully replaces a longer one.
void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

bool opens(const fs::path& p, bool* missing = nullptr) {
  auto file = File::open(p.string());
  if (missing) *missing = !file && file.error().not_found;
  return file.has_value();
}

// Appends the value's bytes in host order, which matches the little-endian format on a
// little-endian host. Callers name T because it fixes the field width.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_string(std::string& out, std::string_view s) {
  put<std::uint64_t>(out, s.size());
  out.append(s);
}

// One string key and one 100-byte I8 tensor, its data aligned to 32 bytes.
std::string good_file() {
  std::string out = "GGUF";
  put<std::uint32_t>(out, 3);
  put<std::uint64_t>(out, 1);  // tensors
  put<std::uint64_t>(out, 1);  // keys
  put_string(out, "general.architecture");
  put<std::uint32_t>(out, 8);  // STRING
  put_string(out, "fixture");
  put_string(out, "blob");
  put<std::uint32_t>(out, 1);    // dimensions
  put<std::uint64_t>(out, 100);  // elements
  put<std::uint32_t>(out, 24);   // I8
  put<std::uint64_t>(out, 0);    // offset in the data section
  // Rounds up to the next multiple of 32: the header ends at byte 107, and (107 + 31) / 32 * 32 =
  // 128, so the blob fills bytes 128 to 227.
  out.resize((out.size() + 31) / 32 * 32, '\0');
  out.append(100, '\x07');
  return out;
}

}  // namespace

TEST(GgufFile, ReadsAGoodFileAndTellsAMissingOne) {
  auto p = temp_path("ok.gguf");
  write_all(p, good_file());
  auto file = File::open(p.string());
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(file->get_string("general.architecture"), "fixture");
  ASSERT_NE(file->tensor("blob"), nullptr);
  EXPECT_EQ(file->tensor("blob")->size, 100u);
  // The blob is the last thing in the file, so the rest from its offset must be exactly its 100
  // bytes. This holds only if the offset counts from the start of the file, not of the data
  // section.
  EXPECT_EQ(read_all(p).substr(file->tensor("blob")->offset), std::string(100, '\x07'));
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
  // Byte 4 is the low byte of the little-endian version; the other three are already zero.
  version1[4] = 1;
  std::string huge_key = good;
  // The first key's length (offset 24) claims far more than the file holds.
  std::uint64_t big = 1ull << 40;
  std::memcpy(huge_key.data() + 24, &big, 8);
  // Leaves 178 of 228 bytes: the header is whole, but the blob would need to reach byte 228.
  std::string cut_blob = good.substr(0, good.size() - 50);  // the blob runs past the end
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
