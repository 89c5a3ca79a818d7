// The desktop application as a user starts it: `vumo` with a fresh profile
// under a private X display, session bus and sound server.
//
// Benchmark mode (tools/bench-desktop-start.sh): with VUMO_E2E_START=<runs>
// the test `StartTime` starts the application that many times (onboarding
// done, or a fresh profile) and prints, per start, the time from the launch
// to the main window on screen, to its page's frame and to its first page's
// content drawn.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e_ui/window_driver.h"
#include "tests/support/dbus_session.h"
#include "tests/support/history_fixtures.h"
#include "tests/support/desktop_app.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/x_display.h"

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection to a Unix socket that never sends anything.
class IdleConnection {
 public:
  explicit IdleConnection(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  IdleConnection(IdleConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_) {}
  IdleConnection(const IdleConnection&) = delete;
  ~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

class DesktopAppTest : public OnPrivateDesktop<> {
 protected:
  void SetUp() override {
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) == "StartTime" &&
        !std::getenv("VUMO_E2E_START"))
      GTEST_SKIP() << "benchmark mode only (VUMO_E2E_START=<runs>)";
  }

  void write_settings(const std::string& settings_json) {
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "settings_store.json") << R"({"settings":)" << settings_json << "}";
  }

  fs::path data_dir() const { return profile_.data_dir(); }

  // A sound server whose default source is a test microphone; `pulse_`
  // holds it for the test.
  void start_sound_server_with_a_microphone() {
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    pulse_ = std::move(*pulse);
    ASSERT_TRUE(pulse_->add_pipe_source({.rate = 16000, .channels = 1}));
    ASSERT_TRUE(pulse_->set_default_source("vumo_test_mic"));
  }
  bool speakers_muted() const {
    auto answer = pulse_->pactl({"get-sink-mute", "vumo_test_sink"});
    return answer && answer->find("yes") != std::string::npos;
  }

  void screenshot(const std::string& name) {
    auto shot = desktop_->display().screenshot(name);
    EXPECT_TRUE(shot) << shot.error();
  }

  FreshProfile profile_;
  const fs::path& home() const { return profile_.path(); }
  XReader x_;
  std::unique_ptr<PulseDaemon> pulse_;
};

TEST_F(DesktopAppTest, StartsWithItsWindowsAndATogglesFromASecondLaunchReachesIt) {
  auto pulse = PulseDaemon::start();
  ASSERT_TRUE(pulse) << pulse.error();
  auto mic = (*pulse)->add_pipe_source({.rate = 16000, .channels = 1});
  ASSERT_TRUE(mic) << mic.error();
  ASSERT_TRUE(x_.ok());

  setenv("SPDLOG_LEVEL", "debug", 1);
  App app(home() / "vumo.log", {});
  unsetenv("SPDLOG_LEVEL");
  std::optional<XReader::Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
  // The bundled English model is in place without any download.
  EXPECT_TRUE(eventually([&] { return fs::exists(data_dir() / "models" / "pocketsphinx-en-us.gguf"); }));

  auto overlay = x_.find("Recording");
  ASSERT_TRUE(overlay) << app.log();
  EXPECT_FALSE(x_.viewable(*overlay));
  const std::vector<std::string> wanted{"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"};
  EXPECT_EQ(x_.states(*overlay), wanted);
  EXPECT_EQ(x_.accepts_input(*overlay), std::optional<bool>(false));

  EXPECT_TRUE(eventually([&] { return x_.drawn(*main); }, 120s)) << "the main page stays blank";
  screenshot("desktop-main-window");

  // The dictation toggle of a second launch reaches the first instance,
  // which records and shows the overlay without taking the focus. The
  // launch has no display (a script, a key binding of the desktop), and
  // ten idle connections wait on the instance socket: served one after
  // another with their 2 s limit, they would hold the toggle up for 20 s.
  x_.focus(*main);
  std::vector<IdleConnection> idle;
  for (int i = 0; i < 10; ++i) {
    idle.emplace_back(fs::path(getenv("XDG_RUNTIME_DIR")) / "com.vumo.dictation.sock");
    ASSERT_TRUE(idle.back().connected());
  }
  const std::string display = getenv("DISPLAY");
  unsetenv("DISPLAY");
  // Well inside those 20 s, the running instance has the toggle (the
  // launch hands over and ends without waiting for an answer).
  const auto deadline = std::chrono::steady_clock::now() + 12s;
  App second(home() / "second.log", {"--toggle-transcription"});
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << second.log();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  EXPECT_TRUE(eventually([&] { return app.log().find("A second launch handed over") != std::string::npos; },
                         std::max(left, 0ms)))
      << app.log();
  // The overlay shows once its page has drawn and reported its shape, at
  // the page's pace.
  ASSERT_TRUE(eventually([&] { return x_.viewable(*overlay); })) << app.log();
  EXPECT_EQ(x_.focused(), *main) << x_.name(x_.focused());
  screenshot("desktop-overlay-recording");

  // The second toggle stops it: the overlay goes once the dictation is done.
  App stop(home() / "stop.log", {"--toggle-transcription"});
  EXPECT_EQ(stop.wait(30s), std::optional<int>(0)) << stop.log();
  EXPECT_TRUE(eventually([&] { return !x_.viewable(*overlay); }, 120s)) << app.log();
  EXPECT_TRUE(app.running());
}

// Vumo ends (SIGTERM, as at logout; the tray's Quit takes the same way out)
// while a dictation has the output muted: the mute is put back.
TEST_F(DesktopAppTest, EndingDuringADictationPutsTheOutputMuteBack) {
  ASSERT_NO_FATAL_FAILURE(start_sound_server_with_a_microphone());
  auto muted = [&] { return speakers_muted(); };
  ASSERT_FALSE(muted());
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings_store.json")
      << R"({"settings":{"onboarding_completed":true,"mute_while_recording":true}})";

  App app(home() / "vumo.log", {});
  ASSERT_TRUE(eventually([&] { return app.log().find("Desktop application started") != std::string::npos; }))
      << app.log();
  App toggle(home() / "second.log", {"--toggle-transcription"});
  EXPECT_EQ(toggle.wait(30s), std::optional<int>(0)) << toggle.log();
  ASSERT_TRUE(eventually(muted, 60s)) << app.log();  // muted once the microphone delivers

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_TRUE(app.wait(30s)) << app.log();
  EXPECT_FALSE(muted()) << app.log();
}

// Vumo is killed (SIGKILL: no exit path runs) while a dictation has the
// output muted: the speakers stay muted until the next start, which finds
// the note Vumo left of its mute and lifts it.
TEST_F(DesktopAppTest, AMuteLeftByAKilledDictationIsLiftedAtTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_sound_server_with_a_microphone());
  auto muted = [&] { return speakers_muted(); };
  ASSERT_FALSE(muted());
  write_settings(R"({"onboarding_completed":true,"mute_while_recording":true})");
  {
    App app(home() / "vumo.log", {});
    ASSERT_TRUE(eventually([&] { return app.log().find("Desktop application started") != std::string::npos; }))
        << app.log();
    App toggle(home() / "second.log", {"--toggle-transcription"});
    EXPECT_EQ(toggle.wait(30s), std::optional<int>(0)) << toggle.log();
    ASSERT_TRUE(eventually(muted, 60s)) << app.log();
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    EXPECT_TRUE(app.wait(30s));
  }
  EXPECT_TRUE(muted());  // nothing of the killed process put it back
  App next(home() / "next.log", {});
  EXPECT_TRUE(eventually([&] { return !muted(); }, 60s)) << next.log();
  EXPECT_NE(next.log().find("left muted by a dictation of an earlier run"), std::string::npos) << next.log();
  EXPECT_TRUE(next.running());
}

TEST_F(DesktopAppTest, WithoutAnySoundServerItStillShowsItsWindowAndANotice) {
  setenv("PULSE_SERVER", (home() / "no-such-server").c_str(), 1);
  // An always-on microphone is opened at start-up; past onboarding, the
  // main window shows the notice.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings_store.json") << R"({"settings":{"always_on_microphone":true,"onboarding_completed":true}})";

  setenv("VUMO_PAGE_CONSOLE", "1", 1);
  App app(home() / "vumo.log", {});
  unsetenv("VUMO_PAGE_CONSOLE");
  std::optional<XReader::Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
  EXPECT_TRUE(eventually([&] { return app.log().find("Failed to open the microphone at start-up") != std::string::npos; }))
      << app.log();
  // The notice tells the user to check the sound server and the microphone;
  // why it failed is in the log.
  EXPECT_TRUE(eventually([&] { return app.log().find("Notice stored: MicrophoneOpenFailed") != std::string::npos; }))
      << app.log();
  EXPECT_NE(app.log().find("Failed to connect to the sound server"), std::string::npos) << app.log();
  EXPECT_TRUE(eventually([&] { return x_.drawn(*main); }, 120s)) << "the main page stays blank";
  // It was stored before the page listened: the page pops it up all the
  // same, and the shot is of its toast in place.
  EXPECT_TRUE(toasts_drawn(app, *main, {"MicrophoneOpenFailed"}));
  screenshot("desktop-no-sound-server");
  EXPECT_TRUE(app.running());
  unsetenv("PULSE_SERVER");
}

// Until its page has drawn, the main window shows the page's own background
// colour for the theme it starts in: no white or grey frame before the page.
TEST_F(DesktopAppTest, TheMainWindowShowsItsPagesBackgroundUntilThePageDraws) {
  ASSERT_TRUE(x_.ok());
  for (const auto& [theme, background] : {std::pair{"light", 0xfbfbfbu}, std::pair{"dark", 0x2c2b29u}}) {
    SCOPED_TRACE(theme);
    write_settings(std::string(R"({"onboarding_completed":true,"theme":")") + theme + R"("})");
    App app(home() / (std::string(theme) + ".log"), {});
    std::optional<XReader::Window> main;
    ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
    // Every grab until the page shows more than one colour.
    int flat = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the main page stays blank";
      auto colour = x_.flat_colour(*main);
      if (colour && !*colour) break;
      if (colour) {
        ++flat;
        ASSERT_EQ(**colour, background) << std::hex << "a frame of 0x" << **colour;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::cout << theme << ": " << flat << " frames before the page drew\n";
    screenshot(std::string("desktop-main-window-") + theme);
  }
}

// The recordings no history entry names are looked for once the main window
// is up: the start does not wait to list the whole recordings folder and
// read every row. Here another program holds the history for writing until
// the window is on screen; the recording of the dictation a crash ended
// still gets its entry once the history is free, and the start-up notice of
// a deleted entry's recording that could not be removed still shows.
TEST_F(DesktopAppTest, RecordingsWithoutAnEntryAreAdoptedOnceTheWindowIsUp) {
  ASSERT_TRUE(x_.ok());
  write_settings(R"({"onboarding_completed":true})");
  history::testing::fill_dictations(data_dir(), 3);
  const fs::path recordings = data_dir() / "recordings";
  const fs::path db = data_dir() / "history.db";
  // A folder where the deleted entry's recording was: it cannot be removed.
  fs::create_directory(recordings / "vumo-1600000000.wav");
  history::testing::RawDb(db).exec("INSERT INTO deleted_recordings (file_name) VALUES ('vumo-1600000000.wav')");
  history::testing::write_file(recordings / "vumo-1700000000.wav", wav_bytes({}, std::string(3200, '\0')));
  const auto count = [&db](const std::string& where) -> std::optional<std::string> {
    try {
      return history::testing::RawDb(db).scalar("SELECT COUNT(*) FROM transcription_history" + where);
    } catch (const std::exception&) {
      return std::nullopt;  // busy while the application writes
    }
  };

  history::testing::RawDb holder(db);
  holder.exec("BEGIN IMMEDIATE");
  setenv("SPDLOG_LEVEL", "info", 1);
  App app(home() / "vumo.log", {});
  unsetenv("SPDLOG_LEVEL");
  std::optional<XReader::Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
  holder.exec("ROLLBACK");

  EXPECT_TRUE(eventually([&] { return count(" WHERE file_name = 'vumo-1700000000.wav'") == "1"; })) << app.log();
  EXPECT_EQ(count(""), "4");
  EXPECT_TRUE(eventually([&] {
    return app.log().find("Showing the start-up notice RecordingNotDeleted") != std::string::npos;
  }, 120s)) << app.log();
  EXPECT_TRUE(app.running());
}

// Not a check: start-up times for tools/bench-desktop-start.sh. Each start
// has a profile of its own, onboarding done or, with
// VUMO_E2E_START_PROFILE=fresh, a profile never used. It reports from the
// launch: the main window on screen, anything drawn, the page's frame drawn
// (the sidebar; onboarding's bottom bar with its button) and the first page's
// content drawn (the General page's settings; the first onboarding screen's
// language list). VUMO_E2E_START_HISTORY=<entries> puts that many dictations,
// each with its recording, in every profile's history.
TEST_F(DesktopAppTest, StartTime) {
  ASSERT_TRUE(x_.ok());
  const int runs = std::max(1, std::atoi(std::getenv("VUMO_E2E_START")));
  const char* profile = std::getenv("VUMO_E2E_START_PROFILE");
  const bool fresh = profile != nullptr && std::string(profile) == "fresh";
  const char* history_text = std::getenv("VUMO_E2E_START_HISTORY");
  const int history_entries = history_text != nullptr ? std::max(0, std::atoi(history_text)) : 0;
  // Regions of the 720x600 window: a frame shows more than one colour, drawn
  // text many more.
  const Area frame = fresh ? Area{0, 530, 720, 70} : Area{0, 0, 150, 556};
  const Area content = fresh ? Area{30, 250, 640, 170} : Area{152, 0, 568, 556};
  constexpr int kText = 16;
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  for (int i = 1; i <= runs; ++i) {
    FreshProfile own;
    if (!fresh) {
      fs::create_directories(own.data_dir());
      std::ofstream(own.data_dir() / "settings_store.json") << R"({"settings":{"onboarding_completed":true}})";
    }
    if (history_entries > 0) {
      history::testing::fill_dictations(own.data_dir(), history_entries);
      // The files on disk before the launch: their write-back is no part of the start.
      const int folder = ::open(own.data_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(folder, 0);
      ::syncfs(folder);
      ::close(folder);
    }
    const auto launched = Clock::now();
    App app(own.path() / "start.log", {});
    std::optional<XReader::Window> main;
    ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); }, 120s)) << app.log();
    const auto mapped = Clock::now();
    WindowDriver window(*main);
    ASSERT_TRUE(window.ok());
    std::optional<Clock::time_point> drawn, framed, filled;
    while (!filled || !framed) {
      ASSERT_LT(Clock::now() - launched, 120s) << "the main page stays blank\n" << app.log();
      const Pixels now = window.grab();
      const auto at = Clock::now();
      if (!now.empty()) {
        if (!drawn && now.colours({0, 0, now.width, now.height}, 2) > 1) drawn = at;
        if (!framed && now.colours(frame, 2) > 1) framed = at;
        if (!filled && now.colours(content) > kText) filled = at;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::cout << "START run=" << i << " mapped_ms=" << ms(mapped - launched) << " drawn_ms=" << ms(*drawn - launched)
              << " frame_ms=" << ms(*framed - launched) << " content_ms=" << ms(*filled - launched) << std::endl;
  }
}

// A damaged history database and a settings file with a syntax error do not
// keep the application from starting: each is kept aside beside itself, a
// fresh one takes its place, and the main window tells the user where the
// old file went.
TEST_F(DesktopAppTest, DamagedHistoryAndSettingsFilesAreKeptAsideAndTheUserIsTold) {
  fs::create_directories(data_dir());
  std::string noise(8192, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  std::ofstream(data_dir() / "history.db", std::ios::binary) << noise;
  const std::string broken_settings = R"({"settings":{"theme":"dark","onboarding_completed":true,)";
  std::ofstream(data_dir() / "settings_store.json") << broken_settings;

  setenv("SPDLOG_LEVEL", "info", 1);
  setenv("VUMO_PAGE_CONSOLE", "1", 1);
  App app(home() / "vumo.log", {});
  unsetenv("SPDLOG_LEVEL");
  unsetenv("VUMO_PAGE_CONSOLE");
  std::optional<XReader::Window> main;
  ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
  // Both notices reach the main window once its page listens.
  for (const char* code : {"SettingsReset", "HistoryReset"}) {
    EXPECT_TRUE(eventually([&] {
      return app.log().find(std::string("Showing the start-up notice ") + code) != std::string::npos;
    }, 120s)) << app.log();
  }
  EXPECT_TRUE(eventually([&] { return x_.drawn(*main); }, 120s)) << "the main page stays blank";
  // The shot is of both toasts in their place (they stay for 8 s).
  EXPECT_TRUE(toasts_drawn(app, *main, {"SettingsReset", "HistoryReset"}));
  screenshot("desktop-damaged-files-kept");

  std::map<std::string, std::string> kept;  // name prefix -> content
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    if (entry.path().extension() != ".corrupt") continue;
    const std::string name = entry.path().filename().string();
    kept[name.substr(0, name.find('.', name.find('.') + 1))] = read_text(entry.path());
  }
  EXPECT_EQ(kept["history.db"], noise);
  EXPECT_EQ(kept["settings_store.json"], broken_settings);
  // A fresh database and settings file took their places.
  EXPECT_TRUE(read_text(data_dir() / "history.db").starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_TRUE(eventually([&] { return read_text(data_dir() / "settings_store.json").starts_with("{"); }));
  EXPECT_TRUE(app.running());
}

// Stored data that reads only in part is never repaired silently: a
// settings record of the wrong shape is kept aside with the notice of a
// syntax error; a single unreadable value keeps a copy of the file and the
// notice names the setting; a history whose table pages are damaged beyond
// the first is kept aside, its readable rows carried into the new file. A
// damaged root page of the table loses no row (the rows are on the pages
// below it): the history is told repaired; a damaged page of rows too is a
// loss, told as a new history.
TEST_F(DesktopAppTest, StoredDataThatReadsOnlyInPartIsKeptAndTheUserIsTold) {
  nlohmann::json old_record = {{"onboarding_completed", true}, {"theme", "dark"}, {"history_limit", 12}};
  nlohmann::json text_limit = old_record;
  text_limit["history_limit"] = "20";
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::size_t> damaged_pages;  // of history.db, from 1; 0 for its last page
    const char* notice;
  };
  const std::string kept_settings = nlohmann::json{{"settings", old_record}}.dump();
  const Case cases[] = {
      {"a record wrapped in a list", nlohmann::json{{"settings", nlohmann::json::array({old_record})}}.dump(), {},
       "SettingsReset"},
      {"a limit stored as text", nlohmann::json{{"settings", text_limit}}.dump(), {}, "SettingsRepaired"},
      {"history.db damaged on its second page, the table's root", kept_settings, {2}, "HistoryRepaired"},
      // The last page written holds the last rows.
      {"history.db damaged on its root and on a page of rows", kept_settings, {2, 0}, "HistoryReset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "settings_store.json") << c.settings;
    const bool damaged_history = !c.damaged_pages.empty();
    if (damaged_history) {
      {
        fs::remove(home() / "first.log");  // the line looked for is the new start's
        App first(home() / "first.log", {});
        ASSERT_TRUE(eventually([&] { return first.log().find("Desktop application started") != std::string::npos; }))
            << first.log();
      }
      history::testing::RawDb raw(data_dir() / "history.db");
      raw.exec("BEGIN");
      for (int i = 1; i <= 300; ++i)
        raw.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES "
                 "('', " + std::to_string(1700000000 + i) + ", 0, 'Recording', 'dictation " + std::to_string(i) + "')");
      raw.exec("COMMIT");
      ASSERT_EQ(raw.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'transcription_history'"), "2");
      const auto size = static_cast<std::size_t>(std::stoul(raw.scalar("PRAGMA page_size")));
      std::fstream f(data_dir() / "history.db", std::ios::in | std::ios::out | std::ios::binary);
      const std::size_t last = fs::file_size(data_dir() / "history.db") / size;
      for (const std::size_t page : c.damaged_pages) {
        f.seekp(static_cast<std::streamoff>(((page == 0 ? last : page) - 1) * size));
        f << std::string(size, '\x5a');
      }
    }

    setenv("SPDLOG_LEVEL", "info", 1);
    setenv("VUMO_PAGE_CONSOLE", "1", 1);
    App app(home() / "vumo.log", {});
    unsetenv("SPDLOG_LEVEL");
    unsetenv("VUMO_PAGE_CONSOLE");
    std::optional<XReader::Window> main;
    ASSERT_TRUE(eventually([&] { return (main = x_.find("Vumo")) && x_.viewable(*main); })) << app.log();
    EXPECT_TRUE(eventually([&] {
      return app.log().find(std::string("Showing the start-up notice ") + c.notice) != std::string::npos;
    }, 120s)) << app.log();
    EXPECT_TRUE(eventually([&] { return x_.drawn(*main); }, 120s));
    EXPECT_TRUE(toasts_drawn(app, *main, {c.notice}));
    screenshot(std::string("desktop-partly-read-") + c.notice);

    std::optional<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(data_dir()))
      if (entry.path().extension() == ".corrupt") kept = entry.path();
    ASSERT_TRUE(kept) << "nothing kept aside";
    if (damaged_history) {
      EXPECT_TRUE(kept->filename().string().starts_with("history.db."));
      history::testing::RawDb now(data_dir() / "history.db");
      const auto carried = std::stoul(now.scalar("SELECT COUNT(*) FROM transcription_history"));
      if (c.damaged_pages.size() == 1) {
        EXPECT_EQ(carried, 300u);
        EXPECT_EQ(now.scalar("SELECT transcription_text FROM transcription_history WHERE id = 150"), "dictation 150");
      } else {
        EXPECT_LT(carried, 300u);  // the rows of the damaged page are gone
        EXPECT_GT(carried, 150u);
      }
    } else {
      EXPECT_EQ(read_text(*kept), c.settings);
      const auto rewritten = nlohmann::json::parse(read_text(data_dir() / "settings_store.json"), nullptr, false);
      ASSERT_TRUE(rewritten.is_object());
      // What read is kept; what could not be read took its default.
      const bool partly = std::string(c.notice) == "SettingsRepaired";
      EXPECT_EQ(rewritten["settings"]["theme"], partly ? "dark" : "system");
      EXPECT_EQ(rewritten["settings"]["onboarding_completed"], partly);
    }
    EXPECT_TRUE(app.running());
  }
}

}  // namespace
}  // namespace vumo::testing
