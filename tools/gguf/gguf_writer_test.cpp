// The writer's files read back through the project's GGUF reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/gguf/gguf_file.h"
#include "tests/support/temp_dir.h"
#include "tools/gguf/gguf_writer.h"

namespace fs = std::filesystem;
using vumo::gguf::File;

namespace {

fs::path temp_path(const std::string& name) {
  return vumo::testing::process_test_dir("gguf_writer_test") / name;
}

// Drops the reader's error text; the tests only ask whether the file opened.
std::optional<File> open(const fs::path& p) {
  auto file = File::open(p.string());
  if (!file) return std::nullopt;
  return std::move(*file);
}

}  // namespace

// Covers both kinds of blob and a key set twice, then checks the raw bytes as well as the reader's
// view of them.
TEST(GgufWriter, MetadataAndBlobsRoundTrip) {
  auto source = temp_path("source.bin");
  std::ofstream(source, std::ios::binary) << "file contents";
  vumo::gguf::Writer w;
  w.set_string("general.architecture", "fixture");
  w.set_string_array("general.languages", {"en", "de"});
  w.set_bool("stt.capability.streaming", true);
  w.set_u32("fixture.word_ms", 250);
  w.set_f32_array("fixture.vad.probs", {0.25f, 0.75f});
  w.set_u32("fixture.word_ms", 260);  // replaces, keeps its place
  w.add_blob("a/one", {1, 2, 3});
  w.add_blob_file("b", source);
  auto out = temp_path("model.gguf");
  ASSERT_TRUE(w.write(out));

  auto f = open(out);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->get_string("general.architecture"), "fixture");
  EXPECT_EQ(f->find("general.languages")->as_string_array(), (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(f->get_bool("stt.capability.streaming"), true);
  EXPECT_EQ(f->get_int("fixture.word_ms"), 260);
  EXPECT_EQ(f->find("fixture.vad.probs")->as_number_array(), (std::vector<double>{0.25, 0.75}));
  // One tensor for each blob; the digests are metadata and add none.
  ASSERT_EQ(f->tensors().size(), 2u);
  EXPECT_EQ(f->tensor("a/one")->size, 3u);
  EXPECT_EQ(f->tensor("b")->size, 13u);
  // The reader's offset counts from the start of the file, as the substr below relies on, while
  // the table stores it relative to the data section. It is a multiple of 32 only if the section
  // start and the blob's place in it both are.
  EXPECT_EQ(f->tensor("a/one")->offset % 32, 0u);
  EXPECT_EQ(f->tensor("b")->offset % 32, 0u);

  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.substr(f->tensor("b")->offset, 13), "file contents");
  // The third byte of {1, 2, 3}, so the blob held in memory starts exactly at its offset too.
  EXPECT_EQ(bytes[f->tensor("a/one")->offset + 2], 3);
  // The temporary file's name carries the process id; none may remain beside the target after a
  // successful write.
  EXPECT_FALSE(fs::exists(out.string() + ".tmp" + std::to_string(::getpid())));
}

// Both errors are found before the replacement starts, so no target file may appear.
TEST(GgufWriter, RefusesDuplicateBlobsAndMissingSources) {
  vumo::gguf::Writer dup;
  dup.add_blob("x", {1});
  dup.add_blob("x", {2});
  EXPECT_FALSE(dup.write(temp_path("dup.gguf")));
  EXPECT_FALSE(fs::exists(temp_path("dup.gguf")));

  vumo::gguf::Writer missing;
  missing.add_blob_file("x", temp_path("does-not-exist"));
  EXPECT_FALSE(missing.write(temp_path("missing.gguf")));
  EXPECT_FALSE(fs::exists(temp_path("missing.gguf")));
}
