// The main window of the real application in its real web view, driven as a
// user drives it: clicks and typing through XTest on a private X display,
// with a private session bus and sound server, and a profile whose first-run
// setup is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e_ui/accessible_window.h"
#include "tests/e2e_ui/window_driver.h"
#include "tests/support/dbus_session.h"
#include "tests/support/desktop_app.h"
#include "audio_toolkit/audio/utils.h"
#include "tests/support/history_fixtures.h"
#include "tests/support/peak_memory.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/speech.h"
#include "tests/support/tray_panel.h"
#include "tests/support/x_display.h"

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The layout of the 720x600 window (CSS pixels are screen pixels here): the
// sidebar's entries from the top, and the page beside it.
constexpr int kSidebarX = 70;
constexpr int kEntryY[] = {90, 133, 176, 218, 261, 304, 347};
constexpr Area kPageArea{152, 0, 568, 556};
constexpr Area kSidebarLabels{44, 75, 100, 290};
// Shares of the page's pixels that tell pages apart: two pages differ in more
// than a tenth of them; the same page drawn again differs in its text's
// edges only (a few hundredths).
constexpr double kOtherPage = 0.06;
constexpr double kSamePage = 0.04;
// Where the sidebar shows which entry is selected: left of its icon.
constexpr int kMarkX = 12;
// On the Models page: the first row's confirmation's Delete button, and the
// button that puts back a model that comes with Vumo.
constexpr int kDeleteX = 630;
constexpr int kDeleteY = 198;
constexpr int kPutBackX = 660;
constexpr int kPutBackY = 185;

struct Section {
  const char* id;
  int entry;
};
// The sidebar's entries, with post-processing and debugging shown.
constexpr Section kSections[] = {{"history", 1}, {"models", 2}, {"advanced", 3}, {"postprocessing", 4},
                                 {"debug", 5},   {"about", 6},  {"general", 0}};

// Whether a pixel is text's ink (dark on the light theme).
bool ink(std::uint32_t rgb) { return ((rgb >> 16 & 0xff) + (rgb >> 8 & 0xff) + (rgb & 0xff)) / 3 < 120; }

// The ink of the first character of the sidebar label at `y`: a 14x20 mask
// from the label's first inked column and the top of that character's ink.
using Glyph = std::vector<bool>;
constexpr int kGlyphWidth = 14, kGlyphHeight = 20;
Glyph first_glyph(const Pixels& p, int y) {
  const int top = y - 12, bottom = y + 12;
  int left = -1;
  for (int x = kSidebarLabels.x; x < kSidebarLabels.x + kSidebarLabels.width && left < 0; ++x)
    for (int yy = top; yy < bottom && left < 0; ++yy)
      if (ink(p.at(x, yy))) left = x;
  Glyph g(kGlyphWidth * kGlyphHeight, false);
  if (left < 0) return g;
  int first_row = bottom;
  for (int yy = top; yy < bottom && first_row == bottom; ++yy)
    for (int x = left; x < left + kGlyphWidth; ++x)
      if (ink(p.at(x, yy))) first_row = yy;
  for (int dy = 0; dy < kGlyphHeight && first_row + dy < bottom; ++dy)
    for (int dx = 0; dx < kGlyphWidth; ++dx) g[dy * kGlyphWidth + dx] = ink(p.at(left + dx, first_row + dy));
  return g;
}
// The share of the two masks' inked pixels that only one of them has.
double glyph_difference(const Glyph& a, const Glyph& b) {
  int either = 0, one = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    either += a[i] || b[i];
    one += a[i] != b[i];
  }
  return either == 0 ? 0.0 : static_cast<double>(one) / either;
}

class MainWindowTest : public OnPrivateDesktop<> {
 protected:
  void SetUp() override {
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
    auto mic = pulse_->add_pipe_source({.rate = 16000, .channels = 1});
    ASSERT_TRUE(mic) << mic.error();
  }

  fs::path settings_file() const { return profile_.data_dir() / "settings_store.json"; }

  // Starts `vumo` on a profile whose first-run setup is done, with `extra`
  // settings, and waits until its main window shows its first page.
  void start(const json& extra = json::object()) {
    json settings = {{"onboarding_completed", true}};
    settings.update(extra);
    fs::create_directories(profile_.data_dir());
    std::ofstream(settings_file()) << json{{"settings", settings}}.dump();

    app_ = std::make_unique<App>(profile_.path() / "vumo.log", std::vector<std::string>{});
    std::optional<XReader::Window> main;
    ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app_->log();
    main_ = *main;
    window_ = std::make_unique<WindowDriver>(main_);
    ASSERT_TRUE(window_->ok());
    // The first page is up once the sidebar marks its entry.
    ASSERT_TRUE(eventually([&] { return marked(window_->grab(), 0); }, 120s))
        << "the main page stays blank\n" << app_->log();
    // The sidebar can draw before the first page (it loads when first
    // shown): the page is up once its area holds drawn text.
    ASSERT_TRUE(eventually([&] {
      page_ = wait_until_still(*window_);
      return !page_.empty() && page_.colours(kPageArea) > 16;
    }, 120s)) << "the first page stays blank\n" << app_->log();
    selected_ = page_.at(kMarkX, kEntryY[0]);
  }

  // Whether the sidebar marks entry `index` as the selected one: its colour
  // differs from the sidebar's background.
  static bool marked(const Pixels& p, int index) {
    return !p.empty() && p.at(kMarkX, kEntryY[index]) != p.at(kMarkX, 20);
  }

  // Clicks the sidebar's entry and waits until it is marked and the page
  // beside it has changed and settled.
  ::testing::AssertionResult open_section(const Section& section) {
    const Pixels before = page_;
    const auto shown = [&] {
      const Pixels now = window_->grab();
      return !now.empty() && now.at(kMarkX, kEntryY[section.entry]) == selected_ &&
             now.changed_share(before, kPageArea) > kOtherPage;
    };
    window_->click(kSidebarX, kEntryY[section.entry]);
    const bool opened = eventually(shown);
    if (!opened) {
      screenshot(std::string("section-not-shown-") + section.id);
      return ::testing::AssertionFailure() << section.id << " was not shown";
    }
    page_ = wait_until_still(*window_);
    if (page_.empty()) return ::testing::AssertionFailure() << section.id << " never settled";
    return ::testing::AssertionSuccess();
  }

  void screenshot(const std::string& name) {
    auto shot = desktop_->display().screenshot(name);
    EXPECT_TRUE(shot) << shot.error();
  }

  json stored_settings() const {
    std::ifstream in(settings_file());
    json stored = json::parse(in, nullptr, false);
    return stored.is_object() && stored.contains("settings") ? stored["settings"] : json::object();
  }

  FreshProfile profile_;
  std::unique_ptr<PulseDaemon> pulse_;
  XReader x_;
  std::unique_ptr<App> app_;
  XReader::Window main_ = 0;
  std::unique_ptr<WindowDriver> window_;
  Pixels page_;
  std::uint32_t selected_ = 0;
};

TEST_F(MainWindowTest, EveryPageOfTheSidebarDrawsAndChineseShowsInItsOwnScript) {
  start({{"post_process_enabled", true}, {"debug_mode", true}});
  screenshot("main-window-start");

  std::vector<Pixels> shown{page_};
  for (const auto& section : kSections) {
    ASSERT_TRUE(open_section(section)) << app_->log();
    screenshot(std::string("main-window-") + section.id);
    // A page of its own, not an empty frame.
    EXPECT_GT(page_.colours(kPageArea), 16) << section.id;
    if (section.entry != 0) {
      for (const Pixels& other : shown) EXPECT_GT(page_.changed_share(other, kPageArea), kOtherPage) << section.id;
    }
    shown.push_back(page_);
  }
  EXPECT_LT(page_.changed_share(shown.front(), kPageArea), kSamePage) << "the general page comes back as it was";

  // The interface language's list names Chinese in its own script; choosing
  // it turns the window into Chinese and is stored.
  ASSERT_TRUE(open_section(kSections[5])) << app_->log();
  const Pixels about = page_;
  window_->click(589, 73);
  page_ = wait_for_change(*window_, about, {450, 95, 250, 245}, 0.2);
  ASSERT_FALSE(page_.empty()) << "the language list did not open";
  screenshot("main-window-language-list");
  const Pixels english = page_;
  window_->click(560, 154);  // the second entry: Simplified Chinese
  page_ = wait_for_change(*window_, english, kSidebarLabels, 0.05);
  ASSERT_FALSE(page_.empty()) << "the sidebar's labels did not change";
  screenshot("main-window-chinese");
  EXPECT_TRUE(eventually([&] { return stored_settings().value("app_language", "") == "zh"; }))
      << stored_settings().dump();
  // Each label is drawn in its own characters: not blank, and not the same
  // box for every character, as a face without them draws.
  for (const int y : kEntryY) {
    int inked = 0;
    for (int x = kSidebarLabels.x; x < kSidebarLabels.x + kSidebarLabels.width; ++x)
      for (int dy = -8; dy <= 8; ++dy) inked += ink(page_.at(x, y + dy));
    EXPECT_GT(inked, 20) << "the label at y " << y << " is blank";
  }
  const Glyph first = first_glyph(page_, kEntryY[0]);
  for (int i = 1; i < 7; ++i)
    EXPECT_GT(glyph_difference(first, first_glyph(page_, kEntryY[i])), 0.25)
        << "label " << i << " starts with the same shape as the first";
  EXPECT_TRUE(app_->running());
}

// At a start in another language than English (the setting's, as at every
// start after the first), the window draws its sidebar in that language from
// its first frame on: never English first while the language's texts load.
TEST_F(MainWindowTest, TheWindowIsDrawnInItsLanguageFromItsFirstFrameOn) {
  fs::create_directories(profile_.data_dir());
  std::ofstream(settings_file()) << json{{"settings", {{"onboarding_completed", true}, {"app_language", "de"}}}}.dump();
  app_ = std::make_unique<App>(profile_.path() / "vumo.log", std::vector<std::string>{});
  std::optional<XReader::Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app_->log();
  WindowDriver window(*main);
  ASSERT_TRUE(window.ok());
  // The labels of the first two entries (General, History; in German
  // Allgemein, Verlauf), in every frame that shows them until the first
  // page is up.
  const auto labelled = [](const Pixels& p) {
    int inked = 0;
    for (int x = kSidebarLabels.x; x < kSidebarLabels.x + kSidebarLabels.width; ++x)
      for (int dy = -8; dy <= 8; ++dy) inked += ink(p.at(x, kEntryY[0] + dy)) && ink(p.at(x, kEntryY[1] + dy));
    return inked > 0;
  };
  std::vector<std::pair<Glyph, Glyph>> frames;
  ASSERT_TRUE(eventually([&] {
    const Pixels now = window.grab();
    if (now.empty() || !labelled(now)) return false;
    if (frames.empty()) screenshot("main-window-first-labels-de");
    frames.emplace_back(first_glyph(now, kEntryY[0]), first_glyph(now, kEntryY[1]));
    return marked(now, 0) && now.colours(kPageArea) > 16;
  }, 120s)) << "the main page stays blank\n" << app_->log();
  page_ = wait_until_still(window);
  ASSERT_FALSE(page_.empty());
  screenshot("main-window-started-de");
  const Glyph general = first_glyph(page_, kEntryY[0]);
  const Glyph history = first_glyph(page_, kEntryY[1]);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_LT(glyph_difference(frames[i].first, general), 0.25) << "frame " << i << " of " << frames.size();
    EXPECT_LT(glyph_difference(frames[i].second, history), 0.25) << "frame " << i << " of " << frames.size();
  }
}

// The rows of `area` that show an info line's level tag (the tag's green
// ink), counted as separate lines of text. The live dot beside "Live" is
// green too, but far narrower than a tag.
int green_tag_lines(const Pixels& p, Area area) {
  if (p.empty()) return 0;
  int lines = 0;
  bool in_line = false;
  for (int y = area.y; y < area.y + area.height; ++y) {
    int green = 0;
    for (int x = area.x; x < area.x + area.width; ++x) {
      const std::uint32_t c = p.at(x, y);
      const int r = c >> 16 & 0xff, g = c >> 8 & 0xff, b = c & 0xff;
      green += g > r + 40 && g > b + 15;
    }
    const bool row = green >= 12;
    lines += row && !in_line;
    in_line = row;
  }
  return lines;
}

// The pixels the live log's pulsing dot covers, with room to spare (it is 8
// pixels wide).
constexpr std::size_t kLiveDotPixels = 120;

// What the program logs while the Debug page is shown reaches the page and
// is drawn in its live log.
TEST_F(MainWindowTest, TheDebugPagesLiveLogShowsWhatTheProgramLogs) {
  start({{"post_process_enabled", true}, {"debug_mode", true}, {"log_level", "info"}});
  ASSERT_TRUE(open_section(kSections[4])) << app_->log();
  // The live log is the page's last row. Its "Live" dot pulses for as long
  // as the log is live: the page settles around it.
  window_->scroll(kPageArea.x + kPageArea.width / 2, kPageArea.height / 2, 40);
  page_ = wait_until_still(*window_, 30s, kLiveDotPixels);
  ASSERT_FALSE(page_.empty());
  screenshot("main-window-live-log-waiting");
  const int before = green_tag_lines(page_, kPageArea);

  // Each launch of a second copy hands its arguments over, which the
  // running application logs at info level.
  for (int i = 0; i < 3; ++i) {
    App again(profile_.path() / ("again-" + std::to_string(i) + ".log"), {});
    ASSERT_EQ(again.wait(60s), 0) << again.log();
  }
  int after = before;
  EXPECT_TRUE(eventually([&] {
    after = green_tag_lines(window_->grab(), kPageArea);
    return after >= before + 3;
  }, 30s)) << before << " lines before, " << after << " after\n" << app_->log();
  screenshot("main-window-live-log-lines");
  EXPECT_TRUE(app_->running());
}

TEST_F(MainWindowTest, ASwitchOnTheGeneralPageIsStoredInTheSettingsFile) {
  start();
  ASSERT_FALSE(stored_settings().value("audio_feedback", false));
  const Pixels before = page_;
  window_->click(654, 427);  // Audio Feedback
  page_ = wait_for_change(*window_, before, {620, 410, 70, 35}, 0.05);
  ASSERT_FALSE(page_.empty()) << "the switch did not move\n" << app_->log();
  screenshot("main-window-audio-feedback-on");
  EXPECT_TRUE(eventually([&] { return stored_settings().value("audio_feedback", false); })) << stored_settings().dump();
}

TEST_F(MainWindowTest, FilesChosenTogetherInTheRealDialogEndAsTranscribedEntries) {
  // A folder with two recordings and a text file: the dialog's audio and
  // video filter shows only the recordings (whatever the case of their
  // extension), and both are chosen at once.
  const std::string said = "the quick brown fox jumps over the lazy dog";
  const std::string said_too = "we will meet at the station at seven";
  const fs::path media = profile_.path() / "media";
  fs::create_directories(media);
  const fs::path wav = profile_.path() / "talk.wav";
  const fs::path mp3 = media / "talk.mp3";
  auto spoken = speak_to_wav("slt", said, wav);
  ASSERT_TRUE(spoken) << spoken.error();
  const std::string encode = "ffmpeg -nostdin -loglevel error -y -i '" + wav.string() +
                             "' -codec:a libmp3lame -b:a 64k '" + mp3.string() + "'";
  ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
  auto spoken_too = speak_to_wav("rms", said_too, media / "NOTE.WAV");
  ASSERT_TRUE(spoken_too) << spoken_too.error();
  std::ofstream(media / "notes.txt") << "not a recording";

  start();
  ASSERT_TRUE(open_section(kSections[0])) << app_->log();
  const auto before = window_->toplevels();
  window_->click(437, 30);  // Transcribe File
  std::optional<XReader::Window> dialog;
  ASSERT_TRUE(eventually([&] {
    for (const auto w : window_->toplevels())
      if (std::find(before.begin(), before.end(), w) == before.end()) dialog = w;
    return dialog.has_value();
  })) << "no file dialog\n" << app_->log();
  // The dialog says what it is for, not the program's name.
  const std::string title = "Choose Audio or Video Files to Transcribe";
  EXPECT_EQ(x_.find(title), dialog);
  // The dialog takes the keys: the location field, the folder, Return; then
  // every file the list shows, and Return. Each key waits for the state it
  // needs, as GTK tells it on the accessibility bus: Return opens the typed
  // folder only once the chooser has looked it up (its Open button is
  // enabled then), and Ctrl+A selects the files only once the list has the
  // keyboard and has loaded them (it then selects the first by itself).
  const AccessibleWindow chooser(title);
  std::optional<AccessibleWindow::Table> files;
  const auto shown = [&] {
    if (!files) return std::string("no list of files");
    std::string out = files->focused ? "the list has the keyboard:" : "the list lacks the keyboard:";
    for (const auto& row : files->rows) out += " " + row.name + (row.selected ? " (selected)" : "");
    return out;
  };
  const auto selected = [&](const std::vector<std::string>& wanted) {
    files = chooser.table("Files");
    return files && files->focused && selected_names(files->rows) == wanted;
  };
  window_->focus(*dialog);
  window_->keys({"Control_L", "l"});
  ASSERT_TRUE(eventually([&] { return chooser.focused_text().has_value(); })) << "no location field";
  const std::string folder = media.string() + "/";
  ASSERT_TRUE(window_->type(folder));
  ASSERT_TRUE(eventually([&] { return chooser.focused_text() == folder && chooser.enabled("Open"); }))
      << chooser.focused_text().value_or("(no field has the keys)");
  window_->keys({"Return"});
  // Only the recordings, whatever the case of their extension.
  const std::vector<std::string> recordings{"NOTE.WAV", "talk.mp3"};
  ASSERT_TRUE(eventually([&] { return selected({"NOTE.WAV"}) && names(files->rows) == recordings; })) << shown();
  window_->keys({"Control_L", "a"});
  ASSERT_TRUE(eventually([&] { return selected(recordings); })) << shown();
  screenshot("main-window-file-dialog");
  window_->keys({"Return"});

  const fs::path db = profile_.data_dir() / "history.db";
  std::vector<std::vector<std::string>> rows;
  ASSERT_TRUE(eventually(
      [&] {
        if (!fs::exists(db)) return false;
        try {
          history::testing::RawDb history(db);
          rows = history.rows("SELECT source_name, transcription_text FROM transcription_history");
        } catch (const std::exception&) {
          return false;  // still being written
        }
        return rows.size() == 2 && !rows[0][1].empty() && !rows[1][1].empty();
      },
      120s))
      << app_->log();
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows[0][0], "NOTE.WAV");
  EXPECT_EQ(rows[1][0], "talk.mp3");
  EXPECT_LE(word_edit_distance(words_of(said_too), words_of(rows[0][1])), 2u) << rows[0][1];
  EXPECT_LE(word_edit_distance(words_of(said), words_of(rows[1][1])), 2u) << rows[1][1];

  // The page shows the new entries.
  page_ = wait_for_change(*window_, page_, {165, 55, 540, 240}, 0.05);
  EXPECT_FALSE(page_.empty()) << "the history page did not show the entries";
  screenshot("main-window-history-entry");

  // Its recording plays in the page to its end. The button shows pause while
  // it plays (and is dimmed while the recording is fetched); it shows play
  // again only once the recording ended, with the position moved on from
  // "0:00". A look in between, or a player that never starts, sees neither.
  const Pixels listed = page_;
  const Area button{181, 132, 26, 26};
  const Area position{212, 137, 30, 16};  // the elapsed time, left of the slider
  window_->click(194, 145);
  EXPECT_TRUE(eventually([&] {
    page_ = window_->grab();
    return !page_.empty() && page_.changed_share(listed, button) < 0.02 && page_.changed_share(listed, position) > 0.02;
  }, 30s)) << "the recording did not play to its end\n" << app_->log();
  screenshot("main-window-history-played");
}

// The model that comes with Vumo, deleted from the Models page in the running
// application (its confirmation says that it comes back), is put back from
// the same page without a restart, and is the model in use again. In English
// and in German, whose longer labels must not be cut. A dictation asked for
// while it is gone raises the notice that no model is selected (the footer
// says to put the model back: there is no download for it); putting it back
// clears the notice from the tray, the toast and the footer at once.
TEST_F(MainWindowTest, TheModelThatComesWithVumoDeletedFromTheModelsPageComesBackWhenAskedFor) {
  const fs::path shipped = profile_.data_dir() / "models" / "pocketsphinx-en-us.gguf";
  const auto selected = [&] { return stored_settings().value("selected_model", std::string("?")); };
  // The tray's model menu is titled with the selected model's name and lists
  // the models on disk: it follows the deletion and the putting back at once.
  TrayPanel panel;
  ASSERT_TRUE(panel.ok());
  const std::string name = "PocketSphinx English (US)";
  const auto tray_lists_it = [&] {
    const auto item = panel.find_item();
    if (!item) return false;
    const auto labels = panel.menu_labels(*item);
    return std::count(labels.begin(), labels.end(), name) == 2;
  };
  const auto tray_lists_none = [&] {
    const auto item = panel.find_item();
    if (!item) return false;
    const auto labels = panel.menu_labels(*item);
    return std::count(labels.begin(), labels.end(), name) == 0 &&
           std::count(labels.begin(), labels.end(), "Model") == 1;
  };
  const auto tray_tells_no_model = [&] {
    const auto item = panel.find_item();
    if (!item) return false;
    const auto labels = panel.menu_labels(*item);
    return std::count(labels.begin(), labels.end(), "No Model Selected") == 1;
  };
  // The first row's delete button, in the middle of the row, which is as
  // tall as its wrapped name and description in the language.
  const std::pair<std::string, int> kLanguages[] = {{"en", 198}, {"de", 210}};
  for (const auto& [language, trash_y] : kLanguages) {
    SCOPED_TRACE(language);
    // Post-processing on: the sidebar shows its longest label.
    start({{"app_language", language}, {"post_process_enabled", true}});
    screenshot("main-window-general-" + language);
    ASSERT_TRUE(fs::exists(shipped));
    ASSERT_TRUE(eventually([&] { return selected() == "pocketsphinx-en-us"; })) << stored_settings().dump();
    ASSERT_TRUE(open_section(kSections[1])) << app_->log();
    screenshot("main-window-models-" + language);
    if (language == "en") {
      EXPECT_TRUE(eventually(tray_lists_it)) << app_->log();
    }

    // The row's delete button, then the confirmation's Delete. The page
    // then differs from the listing it started with: the model's row is gone.
    const Pixels listed = page_;
    const Area first_row{165, 140, 540, 70};
    window_->click(680, trash_y);
    page_ = wait_for_change(*window_, listed, first_row, 0.02);
    ASSERT_FALSE(page_.empty()) << "no confirmation\n" << app_->log();
    screenshot("main-window-models-delete-asked-" + language);
    window_->click(kDeleteX, kDeleteY);
    ASSERT_TRUE(eventually([&] { return !fs::exists(shipped) && selected().empty(); })) << stored_settings().dump();
    ASSERT_TRUE(eventually([&] {
      page_ = wait_until_still(*window_);
      return !page_.empty() && page_.changed_share(listed, first_row) > 0.1;
    })) << "the model's row stays\n" << app_->log();
    screenshot("main-window-models-deleted-" + language);
    if (language == "en") {
      EXPECT_TRUE(eventually(tray_lists_none)) << app_->log();
      App toggle(profile_.path() / "toggle.log", {"--toggle-transcription"});
      EXPECT_EQ(toggle.wait(30s), std::optional<int>(0)) << toggle.log();
      EXPECT_TRUE(eventually(tray_tells_no_model)) << app_->log();
      EXPECT_FALSE(wait_until_still(*window_).empty());  // the toast has slid in
      screenshot("main-window-models-deleted-no-model-notice");
    }

    // Put back: on disk and in use again, and listed as before.
    const Pixels deleted = page_;
    window_->click(kPutBackX, kPutBackY);
    ASSERT_TRUE(eventually([&] { return fs::exists(shipped) && selected() == "pocketsphinx-en-us"; }))
        << stored_settings().dump() << app_->log();
    ASSERT_TRUE(eventually([&] {
      page_ = wait_until_still(*window_);
      return !page_.empty() && page_.changed_share(deleted, first_row) > 0.1 &&
             page_.changed_share(listed, first_row) < kSamePage;
    })) << "the model is not listed again\n" << app_->log();
    screenshot("main-window-models-put-back-" + language);
    if (language == "en") {
      EXPECT_TRUE(eventually(tray_lists_it, 10s)) << "the tray's model menu stays empty\n" << app_->log();
      EXPECT_TRUE(eventually([&] { return !tray_tells_no_model(); }, 10s))
          << "the notice that no model is selected stays\n" << app_->log();
      screenshot("main-window-models-put-back-notice-cleared");
    }

    // The footer's model list names it as the Models page does.
    const Pixels closed = page_;
    window_->click(80, 579);
    page_ = wait_for_change(*window_, closed, {0, 380, 300, 170}, 0.05);
    ASSERT_FALSE(page_.empty()) << "the footer's model list did not open\n" << app_->log();
    screenshot("main-window-model-list-" + language);
    EXPECT_TRUE(app_->running());
    app_.reset();
  }
}

// Whether the text of the line centred at `y` between `left` and `right`
// ends cut, with an ellipsis: three marks in a row, each at most 3 pixels
// wide and high (no letter of the names is that small on its own).
bool shows_ellipsis(const Pixels& p, int y, int left, int right) {
  struct Mark {
    int width = 0, top = 0, bottom = 0;
  };
  std::vector<Mark> marks;
  bool in_mark = false;
  for (int x = left; x < right; ++x) {
    int top = -1, bottom = -1;
    for (int yy = y - 9; yy <= y + 9; ++yy) {
      const std::uint32_t c = p.at(x, yy);
      if (((c >> 16 & 0xff) + (c >> 8 & 0xff) + (c & 0xff)) / 3 >= 170) continue;
      if (top < 0) top = yy;
      bottom = yy;
    }
    if (top < 0) {
      in_mark = false;
      continue;
    }
    if (!in_mark) marks.push_back({0, top, bottom});
    in_mark = true;
    Mark& m = marks.back();
    ++m.width;
    m.top = std::min(m.top, top);
    m.bottom = std::max(m.bottom, bottom);
  }
  int small = 0;
  for (const Mark& m : marks) {
    small = m.width <= 3 && m.bottom - m.top < 3 ? small + 1 : 0;
    if (small == 3) return true;
  }
  return false;
}

// The most rows in a row of `area` in which more than half of the pixels
// differ between `a` and `b`: a scroll bar that came or went changes all of
// its 8 rows across; content moved by a pixel or two, a border's line or two.
int changed_rows(const Pixels& a, const Pixels& b, Area area) {
  int run = 0, longest = 0;
  for (int y = area.y; y < area.y + area.height; ++y) {
    int changed = 0;
    for (int x = area.x; x < area.x + area.width; ++x) changed += a.at(x, y) != b.at(x, y);
    run = changed * 2 > area.width ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Where the interface languages' list shows its first six names, and the
// band at the page's foot where a horizontal scroll bar would show.
constexpr int kLanguageRowY[] = {118, 154, 189, 224, 259, 295};
constexpr int kLanguageListLeft = 420, kLanguageListRight = 684;
constexpr Area kPageFoot{152, 544, 552, 12};
// The band of the Advanced page's end, scrolled down, that holds the
// detector's size ("43.2 MB") in every language, and the column the pointer
// goes down to find it.
constexpr Area kDetectorSize{560, 498, 50, 44};
constexpr int kDetectorSizeX = 590;

// The middle row of the text that `area` shows (pixels darker than the
// page's light grey), if it shows any.
std::optional<int> text_middle(const Pixels& p, Area area) {
  int top = -1, bottom = -1;
  for (int y = area.y; y < area.y + area.height; ++y)
    for (int x = area.x; x < area.x + area.width; ++x) {
      const std::uint32_t c = p.at(x, y);
      if (((c >> 16 & 0xff) + (c >> 8 & 0xff) + (c & 0xff)) / 3 >= 170) continue;
      if (top < 0) top = y;
      bottom = y;
      break;
    }
  if (top < 0) return std::nullopt;
  return (top + bottom) / 2;
}

// Long texts as the application's own web view lays them out, in languages
// whose texts differ in length: the interface languages' list shows each
// name whole (the Chinese ones, and the chosen one in bold, are the longest),
// and the language detector's hint at the Advanced page's end keeps inside
// the page rather than widening it to a horizontal scroll bar.
TEST_F(MainWindowTest, LanguageNamesAndTheDetectorsHintAreShownWholeInEachLanguage) {
  for (const char* language : {"en", "de", "ja", "zh"}) {
    SCOPED_TRACE(language);
    // The sidebar's entries as kSections has them (post-processing and debugging shown).
    start({{"app_language", language}, {"experimental_enabled", true}, {"post_process_enabled", true}, {"debug_mode", true}});
    ASSERT_TRUE(open_section(kSections[5])) << app_->log();
    screenshot(std::string("main-window-about-") + language);  // the folders' paths as they wrap
    const Pixels about = page_;
    window_->click(640, 73);
    page_ = wait_for_change(*window_, about, {450, 95, 250, 245}, 0.2);
    ASSERT_FALSE(page_.empty()) << "the language list did not open";
    screenshot(std::string("main-window-language-list-") + language);
    for (const int y : kLanguageRowY)
      EXPECT_FALSE(shows_ellipsis(page_, y, kLanguageListLeft, kLanguageListRight)) << "the name at y " << y << " is cut";

    // The Advanced page's last row: the detector's size, which shows its
    // hint while pointed at; where the row sits depends on its text's lines.
    ASSERT_TRUE(open_section(kSections[2])) << app_->log();
    screenshot(std::string("main-window-advanced-") + language);
    window_->scroll(430, 300, 30);
    const Pixels end = wait_until_still(*window_);
    ASSERT_FALSE(end.empty());
    // Pointed at the size's text first, where the hint shows at once; then
    // down the band, in case the text was not found where it was looked for.
    std::vector<int> rows;
    if (const auto middle = text_middle(end, kDetectorSize)) rows.push_back(*middle);
    for (int y = kDetectorSize.y; y < kDetectorSize.y + kDetectorSize.height; y += 6) rows.push_back(y);
    Pixels hinted;
    for (std::size_t i = 0; i < rows.size() && hinted.empty(); ++i) {
      window_->scroll(kDetectorSizeX, rows[i], 0);  // points there
      hinted = wait_for_change(*window_, end, {300, 380, 400, 150}, 0.02, 3s);
    }
    ASSERT_FALSE(hinted.empty()) << "no hint showed beside the detector's size\n" << app_->log();
    screenshot(std::string("main-window-detector-hint-") + language);
    EXPECT_LT(changed_rows(hinted, end, kPageFoot), 4) << "the hint widened the page: a horizontal scroll bar";
    EXPECT_TRUE(app_->running());
    app_.reset();
  }
}

// A recording of `seconds` of a quiet tone, written block by block.
void write_tone(const fs::path& path, std::uint64_t seconds) {
  auto fd = file::open(path, file::OpenFor::CreateNew);
  ASSERT_TRUE(fd);
  audio::WavWriter writer = audio::WavWriter::start(std::move(*fd));
  std::vector<float> second(16000);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.1f * std::sin(0.1727f * static_cast<float>(i));
  for (std::uint64_t s = 0; s < seconds; ++s) ASSERT_TRUE(writer.append(second));
  ASSERT_TRUE(writer.finish());
}

TEST_F(MainWindowTest, ALongRecordingPlaysOnTheFirstPressAndIsStreamedNotLoaded) {
  // A 200 MB recording (104 minutes) in the history. The row comes first:
  // a history opened on a recording without a row would give it one.
  {
    auto history = history::HistoryManager::create(
        profile_.data_dir(), {nullptr, std::make_shared<history::testing::FakeSettings>(), nullptr});
    ASSERT_TRUE(history) << history.error();
    history::HistoryEntry entry;
    entry.file_name = "vumo-1765700000.wav";
    entry.timestamp = 1765700000;
    entry.transcription_text = "The whole meeting, recorded.";
    ASSERT_TRUE((*history)->save_entry(entry));
  }
  write_tone(profile_.data_dir() / "recordings" / "vumo-1765700000.wav", 6250);

  start();
  ASSERT_TRUE(open_section(kSections[0])) << app_->log();
  // Before anything plays the player shows the recording's length
  // ("104:10"), which draws more text than the elapsed time's "0:00".
  const Area elapsed{212, 137, 30, 16};  // the elapsed time, left of the slider
  const Area length{650, 135, 45, 20};
  const auto inked = [](const Pixels& p, Area a) {
    const std::uint32_t background = p.at(a.x, a.y);
    int n = 0;
    for (int y = a.y; y < a.y + a.height; ++y)
      for (int x = a.x; x < a.x + a.width; ++x) n += p.at(x, y) != background ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] {
    page_ = window_->grab();
    return !page_.empty() && inked(page_, length) * 4 > inked(page_, elapsed) * 5;
  })) << "the recording's length is not shown before it plays\n" << app_->log();
  screenshot("main-window-history-long-recording");
  const Pixels listed = page_;
  // The data of the application and its web views (their libraries are
  // shared with the other tests' web views). Not the transcription worker,
  // which may load its model meanwhile, nor the helpers the web view starts
  // once on the first sound (GStreamer's plug-in scanner).
  vumo::testing::PeakMemory memory([pid = app_->pid()] {
    std::vector<pid_t> pids = process_tree(pid);
    std::erase_if(pids, [](pid_t p) {
      const std::string name = read_text("/proc/" + std::to_string(p) + "/comm");
      const bool worker =
          read_text("/proc/" + std::to_string(p) + "/cmdline").find("--transcribe-worker") != std::string::npos;
      return worker || !(name.starts_with("vumo") || name.starts_with("WebKit"));
    });
    return pids;
  }, vumo::testing::pss_data_bytes);

  // One press: the position moves on by itself.
  window_->click(194, 145);
  Pixels moved = wait_for_change(*window_, listed, elapsed, 0.02, 20s);
  ASSERT_FALSE(moved.empty()) << "the position stays where it was\n" << app_->log();
  EXPECT_FALSE(wait_for_change(*window_, moved, elapsed, 0.02, 20s).empty()) << "the position stopped";
  screenshot("main-window-history-long-recording-playing");

  std::printf("the application's memory rose by %.1f MiB while playing a 200 MB recording\n", memory.growth_mib());
  // Starting sound costs the web view its audio pipeline once (up to about
  // 25 MiB of data); a recording read far ahead of the ear took about
  // 100 MiB within the few seconds this test plays, one held whole more.
  EXPECT_LT(memory.growth_mib(), 50.0) << "the recording is held in memory";
  EXPECT_TRUE(app_->running());
}

// Not a check: the web process's memory while the History page scrolls
// through a long history, for tools/bench-history.sh (VUMO_UI_HISTORY_BENCH=<rows>).
TEST_F(MainWindowTest, HistoryScrollMemory) {
  const char* rows_text = std::getenv("VUMO_UI_HISTORY_BENCH");
  if (!rows_text) GTEST_SKIP() << "benchmark mode only (VUMO_UI_HISTORY_BENCH=<rows>)";
  const int rows = std::max(1, std::atoi(rows_text));
  {
    auto history = history::HistoryManager::create(
        profile_.data_dir(), {nullptr, std::make_shared<history::testing::FakeSettings>(), nullptr});
    ASSERT_TRUE(history) << history.error();
    for (int i = 0; i < rows; ++i) {
      history::HistoryEntry entry;
      entry.file_name = "vumo-" + std::to_string(1765700000 + i) + ".wav";
      entry.timestamp = 1765700000 + i;
      entry.transcription_text = "Dictation number " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.";
      ASSERT_TRUE((*history)->save_entry(entry));
    }
  }
  start({{"history_limit", rows + 1}});
  ASSERT_TRUE(open_section(kSections[0])) << app_->log();
  const auto web = [pid = app_->pid()] {
    std::vector<pid_t> pids = process_tree(pid);
    std::erase_if(pids, [](pid_t p) { return !read_text("/proc/" + std::to_string(p) + "/comm").starts_with("WebKitWeb"); });
    return pids;
  };
  std::uint64_t start_bytes = 0;
  for (pid_t p : web()) start_bytes += vumo::testing::pss_bytes(p);
  vumo::testing::PeakMemory memory(web);
  // Wheel notches down the list, a few at a time (the web view merges
  // notches that come together), past every row: rows are some 115 px high.
  const int notches = rows * 115 / 40;
  for (int done = 0; done < notches; done += 4) {
    window_->scroll(kPageArea.x + kPageArea.width / 2, kPageArea.y + kPageArea.height / 2, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::uint64_t after_bytes = 0;
  for (pid_t p : web()) after_bytes += vumo::testing::pss_bytes(p);
  screenshot("history-scrolled");
  std::cout << "HISTORY rows=" << rows << " web_start_mib=" << start_bytes / (1 << 20)
            << " web_peak_mib=" << memory.peak_bytes() / (1 << 20) << " web_after_mib=" << after_bytes / (1 << 20)
            << std::endl;
}

}  // namespace
}  // namespace vumo::testing
