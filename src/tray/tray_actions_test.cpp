/*
 * Drives TrayActions with menu ids and icon events and checks what reaches its ports: recorded
 * calls, emitted events, clipboard texts and log lines. A real Tray with fixed sources and a fake
 * icon stands behind the actions, so a test can also count menu rebuilds and sync generations.
 * Port results are plain fields that a test sets before it sends an id, and failures are injected
 * the same way. Tasks meant for another thread are only stored, so the test decides when a model
 * switch runs.
 */
#include "tray/tray_actions.h"

#include <gtest/gtest.h>

#include "platform/shell/tray/fake_tray_icon.h"
#include "tests/support/log_capture.h"

namespace vumo::tray {
namespace {

using Calls = std::vector<std::string>;

// Calls with an effect go into `calls` as text with their argument, so one comparison checks which
// of them ran and in what order. Events, threads and clipboard writes have lists of their own, and
// queries leave no trace.
class FakePorts final : public TrayActionPorts {
 public:
  Calls calls;
  bool loaded = true, file_active = false, updates_enabled = true, updates_locked = true;
  std::string selected = "small";
  // A default std::expected<void, ...> holds success, so a port succeeds until a test assigns
  // std::unexpected.
  std::expected<void, std::string> model_result;
  std::expected<void, std::string> language_result;
  std::vector<std::function<void()>> threads;
  // The default is a lookup that succeeded and found no entry, which is a different case from a
  // failed lookup.
  std::expected<std::optional<LastTranscript>, std::string> last = std::optional<LastTranscript>{};
  std::expected<void, std::string> clipboard_result;
  std::vector<std::string> clipboard;
  std::vector<std::pair<std::string, std::string>> events;

  void quit(int code) override { calls.push_back("quit " + std::to_string(code)); }
  void show_main_window() override { calls.push_back("show"); }
  void cancel_current_operation() override { calls.push_back("cancel"); }
  bool model_loaded() override { return loaded; }
  bool file_transcription_active() override { return file_active; }
  void unload_model() override { calls.push_back("unload"); }
  bool update_checks_enabled() override { return updates_enabled; }
  bool update_checks_locked() override { return updates_locked; }
  void emit(std::string_view event, std::string payload) override { events.emplace_back(event, payload); }
  std::string selected_model() override { return selected; }
  std::expected<void, std::string> set_active_model(const std::string& id) override {
    // Recorded before the result is returned, so a failed switch shows in `calls` too; storing a
    // language works the same way.
    calls.push_back("set_active_model " + id);
    return model_result;
  }
  void start_thread(std::function<void()> task) override { threads.push_back(std::move(task)); }
  std::expected<void, std::string> store_selected_language(const std::string& code) override {
    calls.push_back("store_language " + code);
    return language_result;
  }
  std::expected<std::optional<LastTranscript>, std::string> latest_completed_entry() override { return last; }
  std::expected<void, std::string> write_clipboard(const std::string& text) override {
    // A refused write leaves the list as it was, so `clipboard` holds only texts that were really
    // written.
    if (clipboard_result) clipboard.push_back(text);
    return clipboard_result;
  }
};

// The answers never change, so a menu rebuilt between two equal icon states can't be put down to
// new data.
class NoSources final : public TraySources {
 public:
  TraySettings settings() override { return {}; }
  bool light_taskbar() override { return false; }
  std::vector<notices::Notice> notices() override { return {}; }
  bool model_loaded() override { return false; }
  bool file_transcription_active() override { return false; }
  std::vector<TrayModelInfo> models() override { return {}; }
  std::optional<TrayModelLanguages> model_languages(const TraySettings&, std::string_view) override { return {}; }
};

// The member order matters: `tray` takes pointers or references to members above it, and `actions`
// refers to `tray` and `ports`. Members are destroyed in reverse, so the icon handed over in SetUp
// also outlives the tray.
struct ActionsFixture : ::testing::Test {
  NoSources sources;
  ManualMainThread main;
  shell::tray::FakeTrayIcon icon;
  Tray tray{sources, TrayEnvironment{.main_thread = &main,
                                     .on_main_thread = [] { return true; },
                                     .load_icon = [](std::string_view) -> std::expected<shell::tray::Image, std::string> {
                                       // A one-by-one image of four bytes stands in for every
                                       // path, so no test needs the icon files.
                                       return shell::tray::Image{{0, 0, 0, 0}, 1, 1};
                                     }}};
  FakePorts ports;
  TrayActions actions{tray, ports};
  void SetUp() override { tray.set_tray_icon(&icon); }
};

// The near misses differ from a real id by case or by one space, and the submenu ids name rows
// that carry no action.
TEST_F(ActionsFixture, IdsMatchExactlyOrByPrefix) {
  struct Case {
    const char* id;
    Calls calls;
  };
  const Case cases[] = {
      {"quit", {"quit 0"}},
      {"notice", {"show"}},
      {"settings", {"show"}},
      {"cancel", {"cancel"}},
      {"unload_model", {"unload"}},
      {"Quit", {}},
      {"quit ", {}},
      {" settings", {}},
      {"model_submenu", {}},
      {"language_submenu", {}},
      {"check_updates", {}},  // update checks are locked
  };
  for (const auto& c : cases) {
    // Only the calls are reset. Events pile up over the whole table, so the check after the loop
    // proves that a single id emitted one, and that "settings" shows the window without an event.
    ports.calls.clear();
    actions.handle_tray_menu_event(c.id);
    EXPECT_EQ(ports.calls, c.calls) << c.id;
  }
  ports.updates_locked = false;
  // The notice line has the main window open its notices, each with its
  // explanation.
  EXPECT_EQ(ports.events, (std::vector<std::pair<std::string, std::string>>{{"show-notices", "null"}}));
  // The calls need no reset here: the last case of the table cleared them and added none.
  ports.events.clear();
  actions.handle_tray_menu_event("check_updates");
  EXPECT_EQ(ports.calls, Calls{"show"});
  EXPECT_EQ(ports.events, (std::vector<std::pair<std::string, std::string>>{{"check-for-updates", "null"}}));
}

TEST_F(ActionsFixture, UnloadIsRefusedWithoutAModelOrDuringAFileTranscription) {
  testing::LogCapture log;
  ports.loaded = false;
  actions.handle_tray_menu_event("unload_model");
  EXPECT_TRUE(log.contains("No model is currently loaded."));
  ports.loaded = true;
  ports.file_active = true;
  actions.handle_tray_menu_event("unload_model");
  EXPECT_TRUE(log.contains("The model can't change while a file is transcribing"));
  // Nothing has cleared the list since the start, so this one check covers both refusals.
  EXPECT_TRUE(ports.calls.empty());
  ports.file_active = false;
  actions.handle_tray_menu_event("unload_model");
  EXPECT_EQ(ports.calls, Calls{"unload"});
  EXPECT_TRUE(log.contains("Model unloaded via tray."));
}

// The comparison with the selected model happens at the click, while the switch itself waits in
// the queued task.
TEST_F(ActionsFixture, ModelSwitchRunsOnItsOwnThreadUnlessAlreadySelected) {
  testing::LogCapture log;
  actions.handle_tray_menu_event("model_select:small");
  EXPECT_TRUE(ports.threads.empty());
  actions.handle_tray_menu_event("model_select:");  // the empty id differs from "small"
  actions.handle_tray_menu_event("model_select:big");
  ASSERT_EQ(ports.threads.size(), 2u);
  EXPECT_TRUE(ports.calls.empty());
  // Taken after both clicks and before either task runs, so the rise of two checked at the end
  // comes from the tasks alone, one of which fails.
  const auto syncs = tray.state().generation;
  // The port reads its result when the task runs, not when it is queued, so the failure is set for
  // the first task and lifted before the second.
  ports.model_result = std::unexpected("Model not found: ");
  ports.threads[0]();
  ports.model_result = {};
  ports.threads[1]();
  // The first record ends in a space because the id after it is empty.
  EXPECT_EQ(ports.calls, (Calls{"set_active_model ", "set_active_model big"}));
  EXPECT_TRUE(log.contains("Failed to switch model via tray: Model not found: "));
  EXPECT_TRUE(log.contains("Model switched to big via tray."));
  EXPECT_EQ(tray.state().generation, syncs + 2);
}

TEST_F(ActionsFixture, LanguageSwitchStoresAnnouncesAndRebuildsTheMenu) {
  testing::LogCapture log;
  // This first sync gives a baseline of one menu; the two switches below bring the count to three.
  tray.sync_tray();
  ASSERT_EQ(icon.menus.size(), 1u);
  actions.handle_tray_menu_event("language_select:auto");
  actions.handle_tray_menu_event("language_select:");
  EXPECT_EQ(ports.calls, (Calls{"store_language auto", "store_language "}));
  EXPECT_EQ(ports.events[0].second, R"({"setting":"selected_language","value":"auto"})");
  EXPECT_EQ(ports.events[1].second, R"({"setting":"selected_language","value":""})");
  EXPECT_TRUE(log.contains("Language switched to auto via tray."));
  // The snapshot did not change, yet each switch rebuilt the menu.
  EXPECT_EQ(icon.menus.size(), 3u);

  // The language is stored first, and the event and the rebuild follow only on success. A failure
  // therefore leaves the counts at two events and three menus.
  ports.language_result = std::unexpected("disk full");
  actions.handle_tray_menu_event("language_select:de");
  EXPECT_TRUE(log.contains("Failed to switch language via tray: disk full"));
  EXPECT_EQ(ports.events.size(), 2u);
  EXPECT_EQ(icon.menus.size(), 3u);
}

TEST_F(ActionsFixture, CopyLastTranscriptPicksTheTextAndKeepsItsSpaces) {
  testing::LogCapture log;
  ports.last = std::unexpected("database is locked");
  actions.handle_tray_menu_event("copy_last_transcript");
  EXPECT_TRUE(log.contains("Failed to fetch last completed transcription entry: database is locked"));
  ports.last = std::optional<LastTranscript>{};
  actions.handle_tray_menu_event("copy_last_transcript");
  EXPECT_TRUE(log.contains("No completed transcription history entries available for tray copy."));
  // An empty or blank post-processed text wins over the transcription.
  ports.last = std::optional<LastTranscript>{LastTranscript{"spoken", std::string(" \xE3\x80\x80\n")}};
  actions.handle_tray_menu_event("copy_last_transcript");
  // The failed lookup and the missing entry have messages of their own, so this one has been
  // logged once only.
  EXPECT_EQ(log.count("Last completed transcription is empty; skipping tray copy."), 1);
  EXPECT_TRUE(ports.clipboard.empty());

  // Without a post-processed text the transcription is copied, and its outer spaces are kept:
  // blankness is tested, but the text is not trimmed.
  ports.last = std::optional<LastTranscript>{LastTranscript{" spoken text ", std::nullopt}};
  actions.handle_tray_menu_event("copy_last_transcript");
  ports.last = std::optional<LastTranscript>{LastTranscript{"spoken", std::string("Processed.")}};
  actions.handle_tray_menu_event("copy_last_transcript");
  EXPECT_EQ(ports.clipboard, (std::vector<std::string>{" spoken text ", "Processed."}));
  EXPECT_EQ(log.count("Copied last transcript to clipboard via tray."), 2);
  // Both sample transcriptions contain this word, so its absence shows that the log never quotes
  // what the user said.
  EXPECT_FALSE(log.contains("spoken"));

  ports.clipboard_result = std::unexpected("no clipboard owner");
  actions.handle_tray_menu_event("copy_last_transcript");
  EXPECT_TRUE(log.contains("Failed to copy last transcript to clipboard: no clipboard owner"));
}

// A single click counts on release, so its press must not show the window as well; otherwise one
// click would act twice.
TEST_F(ActionsFixture, OnlyALeftReleaseOrLeftDoubleClickShowsTheWindow) {
  using E = shell::tray::IconEvent;
  const std::pair<E, bool> cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::DoubleClick, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Enter}, false},
      {{E::Kind::Move}, false},
      {{E::Kind::Leave}, false},
  };
  for (const auto& [event, shows] : cases) {
    ports.calls.clear();
    icon.set_icon_event_handler([this](const E& e) { actions.handle_tray_icon_event(e); });
    icon.icon_event(event);
    // The kind is printed as a number to tell which case failed.
    EXPECT_EQ(ports.calls, shows ? Calls{"show"} : Calls{}) << static_cast<int>(event.kind);
  }
}

}  // namespace
}  // namespace vumo::tray
