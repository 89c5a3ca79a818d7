// The file dialog's options as the pages send them.
#include "platform/shell/plugins/plugins.h"

#include <gtest/gtest.h>

#include "base/file/file.h"

namespace vumo::shell {
namespace {

TEST(FileDialogOptions, TheHistoryPagesArgumentsAskForSeveralAudioAndVideoFiles) {
  // The arguments the History page sends (ui/shared/dialog.ts); its test
  // checks that it sends exactly these.
  auto text = file::read_whole_file(VUMO_HISTORY_DIALOG_ARGS);
  ASSERT_TRUE(text) << text.error().text();
  const FileDialogOptions o = file_dialog_options(json::Value::parse(*text));
  EXPECT_EQ(o.title, "Choose Audio or Video Files to Transcribe");
  EXPECT_TRUE(o.multiple);
  EXPECT_FALSE(o.directory);
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].name, "Audio and video");
  EXPECT_EQ(o.filters[0].extensions,
            (std::vector<std::string>{"mp3", "m4a", "aac", "wav", "flac", "ogg", "oga", "opus", "aif", "aiff", "mp4",
                                      "m4v", "mov", "webm"}));
}

TEST(FileDialogOptions, OptionsAreReadOnlyFromTheirNestedPlaceAndOddValuesAreLeftOut) {
  // Options at the top level are not the dialog's: a single file, no filter.
  const auto flat = file_dialog_options(json::Value::parse(R"({"multiple":true,"filters":[{"name":"A","extensions":["mp3"]}]})"));
  EXPECT_FALSE(flat.multiple);
  EXPECT_TRUE(flat.filters.empty());

  const auto odd = file_dialog_options(json::Value::parse(
      R"({"options":{"multiple":"yes","title":"Pick","defaultPath":"/home/dana","filters":[
        {"name":"Sound","extensions":["wav","*","a/b","",3,"m-4_a"]}, "junk"]}})"));
  EXPECT_FALSE(odd.multiple);
  EXPECT_EQ(odd.title, "Pick");
  EXPECT_EQ(odd.default_path, "/home/dana");
  ASSERT_EQ(odd.filters.size(), 1u);
  EXPECT_EQ(odd.filters[0].extensions, (std::vector<std::string>{"wav", "m-4_a"}));
  EXPECT_FALSE(file_dialog_options(json::Value::parse("null")).multiple);
}

}  // namespace
}  // namespace vumo::shell
