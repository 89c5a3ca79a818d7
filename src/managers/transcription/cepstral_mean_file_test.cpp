// The file of kept cepstral means: one mean per input device, given back for
// the model it was learnt on only; a damaged file is logged and ignored, and
// the next save writes a sound one.
#include "managers/transcription/cepstral_mean_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/file/file.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vumo::transcription {
namespace {

// The two lists differ in every position, so a mix-up of devices would show. 3.0e-7 has no exact
// binary form, so the exact comparison after loading also checks that enough digits are written.
const std::vector<float> kHeadset = {81.5f, -2.25f, 0.125f, 3.0e-7f, -14.0f};
const std::vector<float> kBuiltIn = {60.0f, 1.5f, -0.5f, 2.0f, 0.0f};

// The temporary stream closes at the end of the statement, so the text is in the file before a
// load reads it. Earlier content is replaced.
void write_text(const std::filesystem::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(CepstralMeanFile, EachDeviceKeepsItsOwnMeanForTheModelItWasLearntOn) {
  vumo::testing::TempDir dir;
  const auto file = dir.path() / std::string(kCepstralMeanFileName);
  EXPECT_EQ(load_cepstral_mean(file, "default", "en"), std::nullopt) << "no file yet";

  ASSERT_TRUE(save_cepstral_mean(file, "USB headset", "en", kHeadset));
  ASSERT_TRUE(save_cepstral_mean(file, "default", "en", kBuiltIn));
  EXPECT_EQ(load_cepstral_mean(file, "USB headset", "en"), kHeadset);
  EXPECT_EQ(load_cepstral_mean(file, "default", "en"), kBuiltIn);
  // The device is known here but the model is not, and in the next line it is the other way round;
  // both must give nothing.
  EXPECT_EQ(load_cepstral_mean(file, "default", "other-model"), std::nullopt);
  EXPECT_EQ(load_cepstral_mean(file, "Webcam", "en"), std::nullopt);

  // A later dictation on a device replaces its mean only.
  ASSERT_TRUE(save_cepstral_mean(file, "default", "other-model", kHeadset));
  EXPECT_EQ(load_cepstral_mean(file, "default", "other-model"), kHeadset);
  // A device has one entry, not one per model, so saving for "other-model" has displaced the mean
  // learnt on "en".
  EXPECT_EQ(load_cepstral_mean(file, "default", "en"), std::nullopt);
  EXPECT_EQ(load_cepstral_mean(file, "USB headset", "en"), kHeadset);
  // Masking with `perms::all` leaves just the read, write and execute bits; the expected value is
  // 0600.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CepstralMeanFile, ADamagedFileOrEntryIsLoggedAndIgnoredAndTheNextSaveMendsIt) {
  vumo::testing::TempDir dir;
  const auto file = dir.path() / std::string(kCepstralMeanFileName);
  // One value plus a hundred more makes 101, above the limit of 64 that loading accepts.
  std::string long_mean = "1";
  for (int i = 0; i < 100; ++i) long_mean += ",1";
  const struct {
    const char* what;
    std::string text;
  } damaged[] = {
      {"not JSON", "{\"devices\":{\"default\":{\"model\":\"en\",\"mean\":[1,2"},
      {"binary", "\x01\x02\xff\xfe"},
      {"another kind of file", "[1, 2, 3]"},
      {"devices not a map", R"({"devices":[]})"},
      {"a mean of text", R"({"devices":{"default":{"model":"en","mean":["a","b"]}}})"},
      {"an empty mean", R"({"devices":{"default":{"model":"en","mean":[]}}})"},
      {"a mean too long", R"({"devices":{"default":{"model":"en","mean":[)" + long_mean + "]}}}"},
      {"a mean out of range", R"({"devices":{"default":{"model":"en","mean":[1e300]}}})"},
      {"no mean", R"({"devices":{"default":{"model":"en"}}})"},
      {"no model", R"({"devices":{"default":{"mean":[1,2]}}})"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so a message from an earlier case cannot satisfy the check.
    vumo::testing::LogCapture logs;
    write_text(file, c.text);
    EXPECT_EQ(load_cepstral_mean(file, "default", "en"), std::nullopt);
    // This fragment occurs in both the message about the whole file and the one about a single
    // entry, so it fits every case of the table.
    EXPECT_TRUE(logs.contains("damaged; ignoring")) << logs.all();
    // Saving over the damaged text must work and give a loadable file; the next case then
    // overwrites it with its own damage.
    ASSERT_TRUE(save_cepstral_mean(file, "default", "en", kBuiltIn));
    EXPECT_EQ(load_cepstral_mean(file, "default", "en"), kBuiltIn);
  }

  // A file that cannot be read is no failure either.
  vumo::testing::LogCapture logs;
  // A directory in the file's place exists but cannot be read as a file, so the error is not the
  // silent "missing" one. The old file has to go first, or the directory could not be created. The
  // save fails too, since a file cannot replace a directory.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(load_cepstral_mean(file, "default", "en"), std::nullopt);
  EXPECT_TRUE(logs.contains("Kept cepstral means not read")) << logs.all();
  EXPECT_FALSE(save_cepstral_mean(file, "default", "en", kBuiltIn));
}

}  // namespace
}  // namespace vumo::transcription
