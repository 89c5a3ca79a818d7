// Dictation on a Linux desktop, end to end: the real `vumo` under a private X
// display, session bus and PulseAudio daemon whose default microphone is a
// pipe the test speaks into (flite), pasting into a GTK window of the test
// that has the keyboard focus.
//
// Every test starts its own desktop (ctest runs each test in a process of its
// own); the dictations inside one test share that desktop and its `vumo`.
//
// Benchmark mode (tools/bench-dictation.sh): with VUMO_E2E_BENCH=<runs> the
// test `Benchmark` repeats one dictation and prints, per run, the time from
// the stop (key release, or the second launch with
// VUMO_E2E_BENCH_TRIGGER=launch) to the text in the window; the audio fed to
// the microphone is kept as a WAV file in VUMO_E2E_BENCH_DIR. The dictation
// is one sentence, or with VUMO_E2E_BENCH_KIND=long three sentences with
// pauses between them (about 15 s). The first run after start, which loads
// the model, is reported apart; a run whose text never came is reported as
// lost and the others go on. VUMO_E2E_BENCH_PASTE=<method> ("direct" types
// the text key by key) delivers by that paste method instead of the default.
//
// Cost mode (tools/bench-desktop-cost.sh): with VUMO_E2E_COST=<dictations>
// the test `Cost` prints the memory of every process of the application at
// idle and every VUMO_E2E_COST_EVERY dictations (10 by default), and the CPU
// and wake-ups of each process, and of each named group of its threads, while
// the words go in (live text and level bars on the overlay).
//
// Long-history mode (tools/bench-history.sh): with VUMO_E2E_RETENTION=<entries>
// the test `LongHistoryCut` starts on a history of that many dictations with
// their recordings, lowers History Limit to 5 on the Advanced page and
// dictates while the cleanup runs; it prints the cleanup's duration and each
// dictation's release to text and recording length, beside dictations made
// before the cut.
//
// VUMO_E2E_LOG_DIR=<dir> keeps each test's application log, and the text
// target's (the key events it got).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/events/event_sink.h"
#include "base/sync/clock.h"
#include "base/sync/main_thread.h"
#include "clipboard/paste.h"
#include "paste_input/input.h"
#include "platform/clipboard/clipboard.h"
#include "platform/input/keyboard.h"
// (Its <poll.h> is tests/support/poll.h on this target's include path.)
#include <sys/poll.h>
#include "tests/delivery/text_window_client.h"
#include "tests/e2e/tray_watch.h"
#include "tests/e2e_ui/window_driver.h"
#include "tests/support/clipboard_keeper.h"
#include "tests/support/dbus_session.h"
#include "tests/support/desktop_app.h"
#include "tests/support/desktop_programs.h"
#include "tests/support/history_fixtures.h"
#include "tests/support/loopback_server.h"
#include "tests/support/process_cost.h"
#include "tests/support/pulse_daemon.h"
#include "tests/support/run_to_end.h"
#include "tests/support/speech.h"
#include "tests/support/wav_bytes.h"
#include "tests/support/x_display.h"
// Last: Xlib's macros.
#include "tests/support/keyboard_layout.h"
#include "tests/support/xtest_keys.h"
#include <X11/XKBlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace vumo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";
// The long benchmark dictation: sentences with a pause between them.
const char* const kLongDictation[] = {
    "the quick brown fox jumps over the lazy dog",
    "please call stella and ask her to bring these things with her from the store",
    "the weather today is sunny with a light breeze from the west",
};
constexpr const char* kTargetTitle = "Dictation Target";
constexpr const char* kOtherTitle = "Another Window";
constexpr const char* kSecondSentence = "the weather today is sunny with a light breeze from the west";
constexpr const char* kMic = "vumo_e2e_mic";
// The characters a window that closes mid-text takes before it goes.
constexpr int kTypedBeforeTheWindowCloses = 10;
// The key press a window that holds on mid-text stops in (the Shift of a
// capital is one).
constexpr int kTypedBeforeTheWindowHolds = 12;
constexpr std::uint32_t kRate = 16000;

// A helper program of the test, its output in `log`; SIGTERM, then SIGKILL
// after 5 s, when the object goes. With `Group::Own` it leads a process
// group of its own and its signals go to the whole group: the processes it
// started too, which go with it at the end.
class Child {
 public:
  enum class Group { Test, Own };
  Child(const std::vector<std::string>& argv, const fs::path& log, Group group = Group::Test)
      : own_group_(group == Group::Own) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group_) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    // A stopped process takes its SIGTERM only once it runs again.
    signal(SIGCONT);
    // Waited for without reaping: the leader's zombie keeps its group's
    // number from going to another process until the group is swept.
    const auto ended = [&] {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    };
    if (!eventually(ended, 5s)) signal(SIGKILL);
    if (own_group_) kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // (Never with a pid that failed to start: kill(-1, ...) reaches every
  // process.)
  void signal(int number) const {
    if (pid_ > 0) kill(own_group_ ? -pid_ : pid_, number);
  }

 private:
  bool own_group_ = false;
  pid_t pid_ = -1;
};

// A thread that runs `act` as soon as the next paste chord reaches the
// target window (its V with Ctrl, as `chords` counts them), with the moment
// it showed; it stops looking, and is joined, when the object goes. The
// chord's keys go out in one batch, so its Ctrl is up again by then: looked
// at every millisecond, the window's log shows the chord within a few.
class AtTheChord {
 public:
  AtTheChord(std::function<std::size_t()> chords, std::function<void(SteadyClock::time_point)> act)
      : thread_([this, chords = std::move(chords), act = std::move(act)] {
          const std::size_t before = chords();
          while (!stop_.load()) {
            if (chords() > before) {
              act(SteadyClock::now());
              done_ = true;
              return;
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~AtTheChord() {
    stop_ = true;
    thread_.join();
  }
  AtTheChord(const AtTheChord&) = delete;
  AtTheChord& operator=(const AtTheChord&) = delete;
  // Whether `act` has run.
  bool done() const { return done_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it starts once the flags exist
};

// One row of the history database.
struct HistoryRow {
  std::string file_name;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  bool post_process_requested = false;
};

std::vector<HistoryRow> history_rows(const fs::path& db_path) {
  std::vector<HistoryRow> rows;
  if (!fs::exists(db_path)) return rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT file_name, transcription_text, post_processed_text, post_process_requested "
      "FROM transcription_history ORDER BY id";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      HistoryRow r;
      r.file_name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      r.transcription_text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      if (sqlite3_column_type(st, 2) != SQLITE_NULL)
        r.post_processed_text = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      r.post_process_requested = sqlite3_column_int(st, 3) != 0;
      rows.push_back(std::move(r));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// The text on the CLIPBOARD selection, as a program pasting it reads it;
// empty when there is none.
std::string clipboard_text(platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  return text && *text ? **text : std::string();
}

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

double word_error_rate(const std::string& reference, const std::string& heard) {
  auto ref = words_of(reference);
  return double(word_edit_distance(ref, words_of(heard))) / double(ref.size());
}

// What no key of most layouts gives: accents, ß, a dash, an emoji, a colon
// before a space (a dead key on Greek), another script.
constexpr const char* kBeyondLayouts = ": déjà vu – Straße 😀 «Ёлка» {x} ~ ΣΊΣΥΦΟΣ";

// Far more distinct characters beyond the US layout than the keycodes a
// server leaves spare (a few dozen at most; Xvfb's US keymap leaves 19):
// the Greek and Russian alphabets and accented Latin letters, in lower case
// (a spare key gives both cases of a letter).
constexpr const char* kBeyondTheSpareKeys =
    "αβγδεζηθικλμνξοπρστυφχψω абвгдеёжзийклмнопрстуфхцчшщъыьэюя "
    "àáâãäåæçèéêëìíîïðñòóôõöøùúûüýþÿ āăąćĉċčďđēĕėęěĝğġģĥħĩīĭįĵķĺļľłńņň";

// A short text with fewer distinct characters beyond the US layout than
// spare keycodes: accents, ß and ẞ, a dash, guillemets, curly quotes,
// Cyrillic, a title-case digraph.
constexpr const char* kWithinTheSpareKeys = "Grüße aus Köln: café, déjà vu — «Ёлка» “quoted” Straße ẞ ǅungla.";

// Two texts of fifteen distinct letters beyond the US layout each: more
// together than the keycodes Xvfb's US keymap leaves spare.
constexpr const char* kCyrillicFifteen = "абвгдежзийклмно";
constexpr const char* kGreekFifteen = "αβγδεζηθικλμνξο";

// Characters beyond the US layout that `kBeyondTheSpareKeys` does not have.
constexpr const char* kOtherThanTheSpareKeys = "ŋōŏőœŕŗřśŝ";

// A text typed through spare keys from its start to its end, a few spare
// keys again and again with the spaces between them.
constexpr const char* kThroughSpareKeys = "é α Ж 😀 ñ ö é α Ж 😀 ñ ö é α Ж 😀 ñ ö";

std::string upper(std::string s);

// The post-processing endpoint's answer to its `request`-th request (from
// 1): the text in capitals, or for the tests of typing the text with
// characters the layouts lack. A text that takes a while to type: three
// times over.
std::string answer_to(const std::string& text, int request) {
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  if (test == "SpareKeysTypedIntoATerminalNeverCutTheNextTextIntoAnotherProgram")
    return text + " " + (request == 1 ? kBeyondTheSpareKeys : kOtherThanTheSpareKeys);
  if (test == "ASlowWindowWithoutThePingGivenTwoTextsBeyondTheSpareKeysGetsBothWhole")
    return text + " " + (request == 1 ? kCyrillicFifteen : kGreekFifteen);
  if (test == "ATerminalGivenTheSameTextAgainGetsItWholeAlsoAcrossAQuitAndAStart" || test == "AWindowWithoutThePingStoppedPastTheKeepTimeGetsItsTextOnceItGoesOn" ||
      test == "AWindowWithoutThePingThatHangsPastTheKeepTimeIsToldOfWithTheWholeTextOnTheClipboard")
    return text + " " + kWithinTheSpareKeys;
  if (test == "AKeymapLoadedAgainMidTextLeavesTheRestOnTheClipboardAndSaysSo")
    return std::string(kThroughSpareKeys) + " " + text;
  if (test == "DirectTypingGivesTheHistoryRowOnEveryKeyboard") return text + kBeyondLayouts;
  if (test == "AWindowNobodyCanAskGetsTheTextExactOrATrueBeginningAndTheRestOnTheClipboard")
    return text + " " + kBeyondTheSpareKeys;
  if (test == "ACancelStopsATypingAtOnceWithTheRestOnTheClipboard")
    return upper(text) + ", " + upper(text) + ", " + upper(text);
  if (test == "AWindowThatClosesMidTextLeavesTheRestOnTheClipboardAndNothingToTheWindowUnderThePointer") {
    // Long: keys still go out as the window closes, also into one that
    // takes every key as fast as it comes.
    std::string longer = upper(text);
    for (int i = 0; i < 80; ++i) longer += ", " + upper(text);
    return longer;
  }
  return upper(text);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What one dictation showed.
struct Dictated {
  std::string pasted;
  bool overlay_shown = false;
  bool overlay_hidden = false;
  Ms stop_to_text{0};
};

// Everything one test's desktop holds, built in order and taken down in the
// reverse order.
struct Desktop {
  std::unique_ptr<XDisplay> display;
  std::optional<DbusSession> bus;
  std::unique_ptr<PulseDaemon> pulse;
  std::uint32_t mic_module = 0;  // the pipe source's module, to unplug it
  std::unique_ptr<FreshProfile> profile;
  std::unique_ptr<LoopbackServer> llm;
  std::atomic<int> llm_requests{0};
  // Run by the endpoint before it answers, when set (before the dictation).
  std::function<void()> before_llm_answer;
  std::vector<float> speech;  // as the microphone delivers it, silence around
  // Its first 2 s (half a second of silence, then words) and half a second
  // of silence. A source that records reads its FIFO as soon as anything is
  // written, so once written the words are on their way to the application;
  // the silence lets it take them in before a cancel or an exit.
  std::vector<float> first_words;
  std::string said;           // its words
  std::unique_ptr<XReader> x;
  std::unique_ptr<XTestKeys> keys;
  std::unique_ptr<App> app;
  std::unique_ptr<Child> target;
  fs::path pasted_file;
  XReader::Window target_window = 0;
  XReader::Window overlay = 0;
  std::unique_ptr<TrayWatch> tray;
  // A second window that must never receive a dictation.
  std::unique_ptr<Child> other;
  fs::path other_file;
  XReader::Window other_window = 0;
  // Another program's grab of the dictation shortcut.
  Display* grabber = nullptr;

  ~Desktop() {
    if (grabber) XCloseDisplay(grabber);
    // First: an answer it holds back may look at the tray.
    llm.reset();
    tray.reset();
    other.reset();
    target.reset();
    app.reset();
    keys.reset();
    x.reset();
    pulse.reset();
    bus.reset();
    profile.reset();
    display.reset();
  }
};

class DesktopDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (test == "Benchmark" && !std::getenv("VUMO_E2E_BENCH"))
      GTEST_SKIP() << "benchmark mode only (VUMO_E2E_BENCH=<runs>)";
    if (test == "Cost" && !std::getenv("VUMO_E2E_COST")) GTEST_SKIP() << "cost mode only (VUMO_E2E_COST=<dictations>)";
    if (test == "LongHistoryCut" && !std::getenv("VUMO_E2E_RETENTION"))
      GTEST_SKIP() << "long-history mode only (VUMO_E2E_RETENTION=<entries>)";
    d_ = std::make_unique<Desktop>();
    auto display = XDisplay::start();
    ASSERT_TRUE(display) << display.error();
    d_->display = std::move(*display);
    auto bus = DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    d_->bus.emplace(std::move(*bus));
    d_->bus->export_address();
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse) << pulse.error();
    d_->pulse = std::move(*pulse);
    auto mic = d_->pulse->add_pipe_source({.source_name = kMic, .rate = kRate, .channels = 1});
    ASSERT_TRUE(mic) << mic.error();
    d_->mic_module = mic->module_index;
    ASSERT_TRUE(d_->pulse->set_default_source(kMic));
    d_->profile = std::make_unique<FreshProfile>();

    // An OpenAI-compatible endpoint whose model answers the text in capitals.
    d_->llm = std::make_unique<LoopbackServer>();
    Desktop* desktop = d_.get();
    d_->llm->server().Post("/v1/chat/completions", [desktop](const httplib::Request& req, httplib::Response& res) {
      const int request = ++desktop->llm_requests;
      if (desktop->before_llm_answer) desktop->before_llm_answer();
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string text;
      if (!body.is_discarded() && body.contains("messages"))
        for (const auto& m : body["messages"])
          if (m.value("role", "") == "user") text = m.value("content", "");
      const nlohmann::json message = {{"role", "assistant"}, {"content", answer_to(text, request)}};
      nlohmann::json answer = {{"id", "e2e"},
                               {"object", "chat.completion"},
                               {"choices", {{{"index", 0}, {"finish_reason", "stop"}, {"message", message}}}}};
      res.set_content(answer.dump(), "application/json");
    });
    d_->llm->start();

    write_settings();
    if (test == "LongHistoryCut") history::testing::fill_dictations(data_dir(), long_history_entries());

    d_->x = std::make_unique<XReader>();
    ASSERT_TRUE(d_->x->ok());
    d_->keys = std::make_unique<XTestKeys>();
    ASSERT_TRUE(d_->keys->ok());

    // An input-method switcher that holds ctrl+space before Vumo starts.
    if (current_test_name() == "AShortcutAnotherProgramHoldsIsReportedAndLeftToIt") {
      d_->grabber = XOpenDisplay(nullptr);
      ASSERT_NE(d_->grabber, nullptr);
      const Window root = DefaultRootWindow(d_->grabber);
      const KeyCode space = XKeysymToKeycode(d_->grabber, XStringToKeysym("space"));
      for (unsigned lock : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)})
        XGrabKey(d_->grabber, space, ControlMask | lock, root, False, GrabModeAsync, GrabModeAsync);
      XSync(d_->grabber, False);
    }
    // A long history's cut would write a line of every recording it
    // removes: those go to the log file only, as in a user's run.
    setenv("SPDLOG_LEVEL", test == "LongHistoryCut" ? "debug,vumo_app_lib::managers::history=info" : "debug", 1);
    // An answer counts as long overdue after one second per second of audio
    // when cancelled, and 0.5 s (plus its audio's length) after the release
    // for a text that comes late, instead of 30 s.
    if (current_test_name() == "ACancelKeepsNothingUnlessTheTranscriptionWasLongOverdue")
      setenv("VUMO_OVERDUE_ANSWER_MS", "0", 1);
    if (current_test_name() == "AVeryLateTextGoesToTheClipboardNotIntoAnotherWindow")
      setenv("VUMO_OVERDUE_ANSWER_MS", "500", 1);
    // Spare keys typed into a window without the ping are kept 3 s instead
    // of 10 (for every start of the application in the test), or 20 s.
    if (current_test_name() == "ATerminalGivenTheSameTextAgainGetsItWholeAlsoAcrossAQuitAndAStart" ||
        current_test_name() == "AWindowWithoutThePingStoppedPastTheKeepTimeGetsItsTextOnceItGoesOn" ||
        current_test_name() == "AWindowWithoutThePingThatHangsPastTheKeepTimeIsToldOfWithTheWholeTextOnTheClipboard")
      setenv("VUMO_SPARE_KEEP_MS", "3000", 1);
    // Kept for far longer than a dictation takes, so that the next one
    // needs them still.
    if (current_test_name() == "ASlowWindowWithoutThePingGivenTwoTextsBeyondTheSpareKeysGetsBothWhole")
      setenv("VUMO_SPARE_KEEP_MS", "20000", 1);
    // The pages' console, where the overlay writes the words of each card it
    // draws, and the main page the toasts it drew.
    for (const char* reads_cards : {"ALiveCardOfATypingStoppedPartWayEndsWhereTheTypingStopped",
                                    "ACancelStopsATypingAtOnceWithTheRestOnTheClipboard",
                                    "ACancelKeepsNothingUnlessTheTranscriptionWasLongOverdue",
                                    "AShortcutKeyStillHeldHoldsThePasteBackUntilItIsUp",
                                    "ATextThatWaitsForTheNextDictationsShortcutSaysSoOnItsCard",
                                    "ATextIsNeverSentIntoAKeyboardAnotherProgramHolds",
                                    "AKeyboardAnotherProgramGrabsMidTextGetsNoneOfTheTextAndTheRestIsOnTheClipboard",
                                    "AShortcutAnotherProgramHoldsIsReportedAndLeftToIt"})
      if (current_test_name() == reads_cards) setenv("VUMO_PAGE_CONSOLE", "1", 1);
    d_->app = std::make_unique<App>(home() / "vumo.log", std::vector<std::string>{});
    unsetenv("SPDLOG_LEVEL");
    unsetenv("VUMO_OVERDUE_ANSWER_MS");
    unsetenv("VUMO_PAGE_CONSOLE");

    // The speech, made while the application starts.
    const char* kind = std::getenv("VUMO_E2E_BENCH_KIND");
    const bool long_dictation = kind && std::string(kind) == "long";
    d_->said = long_dictation ? std::string() : std::string(kSentence);
    // Half a second before the words, two after: the engine ends an
    // utterance at a pause of 0.7 s, and the application's voice gate holds
    // back the last half second of silence at the stop, so the recording
    // ends in a pause, as after a speaker who holds on a moment.
    d_->speech.assign(kRate / 2, 0.0f);
    const std::vector<const char*> sentences =
        long_dictation ? std::vector<const char*>(std::begin(kLongDictation), std::end(kLongDictation))
                       : std::vector<const char*>{kSentence};
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      const fs::path wav = home() / ("said-" + std::to_string(i) + ".wav");
      auto said = speak_to_wav("slt", sentences[i], wav);
      ASSERT_TRUE(said) << said.error();
      auto samples = read_wav_samples(wav);
      ASSERT_GT(samples.size(), kRate);
      if (i > 0) {
        d_->speech.insert(d_->speech.end(), kRate * 6 / 5, 0.0f);  // a pause of 1.2 s
        d_->said += ' ';
      }
      if (long_dictation) d_->said += sentences[i];
      d_->speech.insert(d_->speech.end(), samples.begin(), samples.end());
    }
    d_->speech.insert(d_->speech.end(), 2 * kRate, 0.0f);
    d_->first_words.assign(d_->speech.begin(), d_->speech.begin() + 2 * kRate);
    d_->first_words.insert(d_->first_words.end(), kRate / 2, 0.0f);

    // The window the text goes to is started after the main window took the focus.
    ASSERT_NO_FATAL_FAILURE(wait_for_main_window());
    auto overlay = x().find("Recording");
    ASSERT_TRUE(overlay) << log();
    d_->overlay = *overlay;
    ASSERT_TRUE(eventually([&] { return fs::exists(data_dir() / "models" / "pocketsphinx-en-us.gguf"); }));

    d_->pasted_file = home() / "pasted.txt";
    // A terminal's paste: Shift+Insert pastes the PRIMARY selection. A
    // program that takes its time over each key; one that, besides, cannot
    // be asked whether it has read them.
    std::vector<std::string> target_options;
    if (test == "AShiftInsertDictationIntoATerminalPastesTheTextNotTheSelection")
      target_options = {"primary-on-shift-insert"};
    if (test == "AQuitMidTextLeavesTheRestWhereTheNoticeSaysItIs") target_options = {"slow=60"};
    if (test == "AWindowNobodyCanAskGetsTheTextExactOrATrueBeginningAndTheRestOnTheClipboard")
      target_options = {"no-ping", "slow=50"};
    if (test == "ASlowWindowWithoutThePingGivenTwoTextsBeyondTheSpareKeysGetsBothWhole")
      target_options = {"no-ping", "slow=15"};
    if (test == "AWindowWithoutThePingStoppedPastTheKeepTimeGetsItsTextOnceItGoesOn") target_options = {"no-ping"};
    // It hangs in the text's first key press, until the test lets it go on.
    if (test == "AWindowWithoutThePingThatHangsPastTheKeepTimeIsToldOfWithTheWholeTextOnTheClipboard") target_options = {"no-ping", "hold=1"};
    // A window that holds on in the middle of a text, until the test has
    // acted: a key held, a grab taken.
    if (test == "ACancelStopsATypingAtOnceWithTheRestOnTheClipboard" ||
        test == "TheUsersOwnKeyOrClickMidTextStopsTheTypingWithTheRestOnTheClipboard" ||
        test == "AKeyboardAnotherProgramGrabsMidTextGetsNoneOfTheTextAndTheRestIsOnTheClipboard" ||
        test == "ATextThatWaitedBehindATypingIsNotTypedIntoTheWindowTheFocusMovedTo" ||
        test == "ALiveCardOfATypingStoppedPartWayEndsWhereTheTypingStopped")
      target_options = {"hold=" + std::to_string(kTypedBeforeTheWindowHolds)};
    ASSERT_NO_FATAL_FAILURE(start_text_window(d_->pasted_file, kTargetTitle, "target.log", d_->target,
                                              d_->target_window, target_options));
    d_->other_file = home() / "other.txt";
    ASSERT_NO_FATAL_FAILURE(start_text_window(d_->other_file, kOtherTitle, "other.log", d_->other, d_->other_window));
  }

  // A text window titled `title` that writes what it holds to `file`. It
  // takes the focus as it shows (there is no window manager to refuse):
  // once it has, no late request of its own moves the focus the test gives.
  // `options`: the window program's, after the title.
  // A target window of its own (with `options`) for case `i` of a table,
  // logging into `log_name`.
  void start_case_target(std::size_t i, const std::vector<std::string>& options, std::string& log_name) {
    log_name = "target-" + std::to_string(i) + ".log";
    d_->target.reset();
    ASSERT_NO_FATAL_FAILURE(
        start_text_window(d_->pasted_file, kTargetTitle, log_name, d_->target, d_->target_window, options));
  }

  void start_text_window(const fs::path& file, const char* title, const std::string& log_name,
                         std::unique_ptr<Child>& child, XReader::Window& window,
                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> args{VUMO_TEXT_TARGET, file.string(), title};
    args.insert(args.end(), options.begin(), options.end());
    child = std::make_unique<Child>(args, home() / log_name);
    ASSERT_TRUE(child->started());
    std::optional<XReader::Window> shown;
    ASSERT_TRUE(eventually([&] { return (shown = x().find(title)) && x().viewable(*shown); }))
        << read_text(home() / log_name);
    window = *shown;
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
    ASSERT_TRUE(eventually([&] { return x().focused() == window; })) << x().name(x().focused());
  }

  // A screenshot with the target window raised over the other one, which
  // lies on it.
  void screenshot_of_the_target(const std::string& name) {
    XRaiseWindow(x_display(), d_->target_window);
    XSync(x_display(), False);
    EXPECT_TRUE(eventually([&] { return x().drawn(d_->target_window); }, 10s));
    screenshot(name);
  }

  void TearDown() override {
    // Set for every start of the application in one test only.
    unsetenv("VUMO_SPARE_KEEP_MS");
    // VUMO_E2E_LOG_DIR keeps the application's log of each test, and its
    // recordings (to be decoded again with `vumo --transcribe-file`).
    if (const char* keep = std::getenv("VUMO_E2E_LOG_DIR"); keep && d_ && d_->profile) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::error_code ec;
      fs::copy_file(home() / "vumo.log", fs::path(keep) / (std::string(info->name()) + ".log"),
                    fs::copy_options::overwrite_existing, ec);
      fs::copy_file(home() / "target.log", fs::path(keep) / (std::string(info->name()) + "-target.log"),
                    fs::copy_options::overwrite_existing, ec);
      fs::copy(data_dir() / "recordings", fs::path(keep) / (std::string(info->name()) + "-recordings"),
               fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    }
    d_.reset();
  }

  void write_settings() {
    nlohmann::json s = {
        {"onboarding_completed", true},
        {"history_limit", 100},
        {"post_process_enabled", true},
        {"post_process_provider_id", "custom"},
        {"post_process_providers",
         {{{"id", "custom"},
           {"label", "Custom"},
           {"base_url", d_->llm->base() + "/v1"},
           {"allow_base_url_edit", true},
           {"models_endpoint", "/models"},
           {"supports_structured_output", false},
           {"api_format", "openai"}}}},
        {"post_process_models", {{"custom", "upper-case"}}},
        {"post_process_prompts", {{{"id", "upper"}, {"name", "Upper case"}, {"prompt", "${output}"}}}},
        {"post_process_selected_prompt_id", "upper"},
    };
    // The compact card, whose cancel button sits at a known place.
    if (current_test_name() == "ACancelKeepsNothingUnlessTheTranscriptionWasLongOverdue")
      s["overlay_style"] = "minimal";
    // Every dictation is the first after a model load.
    if (current_test_name() == "EachFirstDictationAfterAModelLoadIsHeardAsItsRecordingIs")
      s["model_unload_timeout"] = "immediately";
    // A limit that cannot be read: its default (5) must not delete anything.
    if (current_test_name() == "DataThatReadsOnlyInPartNeverCostsADictation") s["history_limit"] = "20";
    // The whole long history is kept until the test lowers the limit.
    if (current_test_name() == "LongHistoryCut") s["history_limit"] = long_history_entries() + 1000;
    // The held-shortcut notice and row, seen in German (the other notices'
    // screenshots are English).
    if (current_test_name() == "AShortcutAnotherProgramHoldsIsReportedAndLeftToIt") s["app_language"] = "de";
    // The overlay's hint while the keys are held, in a language whose hint
    // takes two lines.
    if (current_test_name() == "AShortcutKeyStillHeldHoldsThePasteBackUntilItIsUp") s["app_language"] = "de";
    if (current_test_name() == "EscapeCancelsAHeldDictationUnderTheGlobalShortcutService")
      s["keyboard_implementation"] = "framework";
    if (current_test_name() == "ALateTextInAnotherWindowIsPastedWithoutItsReturn") s["auto_submit"] = true;
    if (current_test_name() == "AReliablePasteNoWindowTakesIsToldAndItsTextStaysOnTheClipboard")
      s["reliable_paste"] = true;
    for (const char* typed : {"DirectTypingGivesTheHistoryRowOnEveryKeyboard",
                              "ACancelStopsATypingAtOnceWithTheRestOnTheClipboard",
                              "AQuitMidTextLeavesTheRestWhereTheNoticeSaysItIs",
                              "ALiveCardOfATypingStoppedPartWayEndsWhereTheTypingStopped",
                              "AWindowNobodyCanAskGetsTheTextExactOrATrueBeginningAndTheRestOnTheClipboard",
                              "AWindowThatClosesMidTextLeavesTheRestOnTheClipboardAndNothingToTheWindowUnderThePointer",
                              "DirectTypingGivesAQtEditorTheHistoryRow",
                              "TheUsersOwnKeyOrClickMidTextStopsTheTypingWithTheRestOnTheClipboard",
                              "AKeyboardAnotherProgramGrabsMidTextGetsNoneOfTheTextAndTheRestIsOnTheClipboard",
                              "ATextThatWaitedBehindATypingIsNotTypedIntoTheWindowTheFocusMovedTo",
                              "SpareKeysTypedIntoATerminalNeverCutTheNextTextIntoAnotherProgram",
                              "ATerminalGivenTheSameTextAgainGetsItWholeAlsoAcrossAQuitAndAStart",
                              "ASlowWindowWithoutThePingGivenTwoTextsBeyondTheSpareKeysGetsBothWhole",
                              "AWindowWithoutThePingStoppedPastTheKeepTimeGetsItsTextOnceItGoesOn",
                              "AWindowWithoutThePingThatHangsPastTheKeepTimeIsToldOfWithTheWholeTextOnTheClipboard",
                              "AKeymapLoadedAgainMidTextLeavesTheRestOnTheClipboardAndSaysSo"})
      if (current_test_name() == typed) s["paste_method"] = "direct";
    if (current_test_name() == "AShiftInsertDictationIntoATerminalPastesTheTextNotTheSelection")
      s["paste_method"] = "shift_insert";
    if (const char* method = bench_paste_method(); method && current_test_name() == "Benchmark") s["paste_method"] = method;
    fs::create_directories(data_dir());
    std::ofstream(data_dir() / "settings_store.json") << nlohmann::json{{"settings", s}}.dump(2);
  }

  static const char* bench_paste_method() { return std::getenv("VUMO_E2E_BENCH_PASTE"); }
  static std::string current_test_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  static int long_history_entries() {
    const char* entries = std::getenv("VUMO_E2E_RETENTION");
    return entries ? std::max(1, std::atoi(entries)) : 0;
  }

  // Starts `vumo` again on the same profile (after it ended), with its log
  // in `log_name`; returns once it has started.
  void restart(const std::string& log_name) {
    d_->app.reset();
    setenv("SPDLOG_LEVEL", "debug", 1);
    d_->app = std::make_unique<App>(home() / log_name, std::vector<std::string>{});
    unsetenv("SPDLOG_LEVEL");
    ASSERT_TRUE(eventually([&] { return log().find("Desktop application started") != std::string::npos; }, 120s))
        << log();
    // The main window shows after the start is logged, and takes the focus
    // as it does: a target focused before then would lose it.
    ASSERT_NO_FATAL_FAILURE(wait_for_main_window());
    // The new process's overlay is a window of its own.
    auto overlay = x().find("Recording");
    ASSERT_TRUE(overlay) << log();
    d_->overlay = *overlay;
  }
  // Waits until the main window shows and has the focus.
  void wait_for_main_window() {
    std::optional<XReader::Window> main;
    ASSERT_TRUE(eventually([&] { return (main = x().find("Vumo")) && x().viewable(*main); }, 120s)) << log();
    ASSERT_TRUE(eventually([&] { return x().focused() == *main; })) << x().name(x().focused());
  }
  // Ends `vumo` with `signal` and waits for it.
  void end_app(int signal) {
    ASSERT_EQ(::kill(d_->app->pid(), signal), 0);
    ASSERT_TRUE(d_->app->wait(30s)) << log();
  }

  // The application's transcription worker process, when one runs.
  std::optional<pid_t> worker_pid() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const std::string status = read_text(entry.path() / "status");
      const auto at = status.find("PPid:\t");
      if (at == std::string::npos || std::atoi(status.c_str() + at + 6) != d_->app->pid()) continue;
      std::string cmdline = read_text(entry.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find("--transcribe-worker") != std::string::npos) return std::atoi(name.c_str());
    }
    return std::nullopt;
  }
  // A dictation that loads the model into a worker; `worker` is that
  // worker's process.
  void warm_worker(const std::function<void()>& toggle, pid_t& worker) {
    Dictated warm = dictate(toggle, toggle);
    ASSERT_FALSE(warm.pasted.empty()) << log();
    std::optional<pid_t> found;
    ASSERT_TRUE(eventually([&] { return (found = worker_pid()).has_value(); }, 10s));
    worker = *found;
  }

  // A dictation whose worker stopped answering as the words ended.
  struct StoppedDictation {
    SteadyClock::time_point pressed;
    // When the test saw the application start the transcription.
    SteadyClock::time_point transcribing;
    // The latest time the answer counts as long overdue: the allowance for
    // the audio after the recording's end. Both are bounded by what the
    // test saw, however late a second launch handed its toggle over: the
    // recording lay between the press and the transcription's start (under
    // load the microphone may open long before the words start, so the
    // audio allowed for can be much longer than the speech).
    SteadyClock::time_point long_overdue() const { return transcribing + (transcribing - pressed); }
  };

  // A dictation of `speech` into the target whose `worker` stops answering
  // (SIGSTOP) as the words end; returns once the transcription has started.
  void dictate_to_a_stopped_worker(const std::function<void()>& toggle, pid_t worker, StoppedDictation& run,
                                   std::span<const float> speech) {
    const auto tasks = count_in_log("Starting async transcription task");
    ready_target();
    run.pressed = SteadyClock::now();
    toggle();
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak(speech);
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    toggle();
    ASSERT_TRUE(eventually([&] { return count_in_log("Starting async transcription task") > tasks; }, 30s)) << log();
    run.transcribing = SteadyClock::now();
  }


  // A left click at the overlay window's coordinates, as a user's hand makes it.
  void click_overlay(int x, int y) {
    Display* display = x_display();
    int root_x = 0, root_y = 0;
    ::Window child;
    XTranslateCoordinates(display, d_->overlay, DefaultRootWindow(display), x, y, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
  }
  Display* x_display() { return x().display(); }

  const fs::path& home() const { return d_->profile->path(); }
  fs::path data_dir() const { return d_->profile->data_dir(); }
  XReader& x() { return *d_->x; }
  std::string log() const { return d_->app ? d_->app->log() : std::string(); }
  std::string pasted() const { return read_text(d_->pasted_file); }
  // What reached the window that must never receive a dictation.
  std::string typed_elsewhere() const { return read_text(d_->other_file); }
  // Waits until the window holds a beginning of `text` (the History row)
  // and the clipboard exactly the rest of it, not empty: a typing that
  // stopped part way. `typed` and `rest` end as they were last read.
  ::testing::AssertionResult typing_split(platform::Clipboard& clipboard, const std::string& text, std::string& typed,
                                          std::string& rest) {
    if (eventually([&] {
          typed = pasted();
          rest = clipboard_text(clipboard);
          return !rest.empty() && typed + rest == text;
        }, 30s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window: '" << typed << "'\nthe clipboard: '" << rest
                                         << "'\nHistory: '" << text << "'\n" << log();
  }
  // Where a text that did not reach the target window may have gone.
  std::string nothing_pasted() {
    return "focused: " + x().name(x().focused()) + "; the other window holds '" + typed_elsewhere() + "'\n" + log();
  }
  // The lines of the card the overlay's page wrote last that it drew (with
  // VUMO_PAGE_CONSOLE set at the start); none before the first.
  std::vector<std::string> last_overlay_card() const {
    return testing::last_page_list(log(), testing::kOverlayCardDrawn);
  }
  std::vector<HistoryRow> rows() const { return history_rows(data_dir() / "history.db"); }
  std::set<std::string> recordings() const { return files_in(data_dir() / "recordings"); }
  bool overlay_viewable() { return x().viewable(d_->overlay); }
  // Waits until the overlay's window shows its card as the page has drawn
  // it: at least `least_area` pixels of it, at its size once it has grown
  // to its lines' (it stays as two looks find it).
  bool overlay_card_settled(int least_area) {
    int last_area = 0;
    return eventually([&] {
      int area = 0;
      for (const auto& r : x().shape(d_->overlay)) area += r.width * r.height;
      const bool settled = area >= least_area && area == last_area;
      last_area = area;
      return settled;
    }, 10s);
  }
  // Waits until the overlay's page has drawn a card with the line `line`
  // and the window shows that card settled at its size, of `least_area`
  // pixels at least: a shot then is of that card, not of the one before.
  ::testing::AssertionResult overlay_card_drawn_with(const std::string& line, int least_area) {
    std::vector<std::string> card;
    if (!eventually([&] {
          card = last_overlay_card();
          return std::find(card.begin(), card.end(), line) != card.end();
        }, 10s))
      return ::testing::AssertionFailure() << "no card with '" << line << "'; the last: "
                                           << ::testing::PrintToString(card) << "\n" << log();
    if (!overlay_card_settled(least_area))
      return ::testing::AssertionFailure() << "the window never showed the card settled at " << least_area
                                           << " pixels or more: " << ::testing::PrintToString(card);
    return ::testing::AssertionSuccess();
  }

  void screenshot(const std::string& name) {
    auto shot = d_->display->screenshot(name);
    EXPECT_TRUE(shot) << shot.error();
  }

  // A second `vumo` with `flag`, handing it to the running one.
  void second_launch(const std::string& flag) {
    App second(home() / ("second" + flag + ".log"), {flag});
    EXPECT_EQ(second.wait(30s), std::optional<int>(0)) << second.log();
  }

  // The test's user is past the first-run guide, so the shortcuts are
  // registered at start once the managers exist, which on a busy machine
  // can come well after the window shows.
  void wait_for_shortcuts() {
    ASSERT_TRUE(eventually([&] { return log().find("Shortcuts initialized") != std::string::npos; }, 120s)) << log();
  }

  // Key presses as a user makes them.
  void press(const std::vector<std::string>& keys) {
    for (const auto& k : keys) ASSERT_TRUE(d_->keys->press(k)) << k;
  }
  void release(const std::vector<std::string>& keys) {
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) ASSERT_TRUE(d_->keys->release(*k)) << *k;
  }
  void tap(const std::vector<std::string>& keys) {
    press(keys);
    release(keys);
  }

  // The target window empty and focused, ready for a dictation.
  void ready_target() {
    d_->target->signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return pasted().empty(); }, 10s));
    x().focus(d_->target_window);
    ASSERT_TRUE(eventually([&] { return x().focused() == d_->target_window; }, 10s)) << x().name(x().focused());
  }

  // The speech into the microphone, in real time; returns once the words
  // have gone through the pipe.
  void speak() { speak(d_->speech); }
  void speak(std::span<const float> speech) {
    PipeFeeder& mic = d_->pulse->feeder(kMic);
    mic.write(speech);
    // The pipe takes the words at their pace: allow for their length.
    ASSERT_TRUE(mic.wait_until_written(30s + Ms(speech.size() * 1000 / kRate)));
  }
  // The sentence's first words, for a dictation whose text is never read:
  // cancelled, ended by an exit, or held by a stopped worker. Its recording
  // holds words as a whole sentence's does, in less than half the time.
  std::span<const float> first_words() const { return d_->first_words; }
  // `sentence` as the microphone delivers it: half a second of silence
  // before, two after.
  // `after`: the silence after the words.
  std::vector<float> utterance(const std::string& sentence, const std::string& name, Ms after = 2s) {
    const fs::path wav = home() / (name + ".wav");
    auto said = speak_to_wav("slt", sentence, wav);
    EXPECT_TRUE(said) << said.error();
    std::vector<float> out(kRate / 2, 0.0f);
    auto samples = read_wav_samples(wav);
    out.insert(out.end(), samples.begin(), samples.end());
    out.insert(out.end(), kRate * after.count() / 1000, 0.0f);
    return out;
  }

  // One dictation: `start` begins it, the speech goes in once the overlay
  // shows (and `before_speaking` returned), `before_stop` runs once it is
  // through, `stop` ends it; the text is what the target window then holds.
  // `speech`: what is said, the whole sentence when empty.
  Dictated dictate(const std::function<void()>& start, const std::function<void()>& stop,
                   const std::function<void()>& before_stop = {}, const std::function<void()>& before_speaking = {},
                   std::span<const float> speech = {}) {
    Dictated out;
    ready_target();
    start();
    out.overlay_shown = eventually([&] { return overlay_viewable(); }, 30s);
    if (!out.overlay_shown) return out;
    if (before_speaking) before_speaking();
    speak(speech.empty() ? std::span<const float>(d_->speech) : speech);
    if (before_stop) before_stop();
    const auto stopped = SteadyClock::now();
    stop();
    // Polled often: the benchmark reads this time.
    const auto deadline = stopped + 120s;
    out.stop_to_text = until_text(out.pasted, stopped, deadline);
    out.overlay_hidden = eventually([&] { return !overlay_viewable(); }, 30s);
    return out;
  }

  // The time from `from` until the target holds `text`: its first text,
  // or with the benchmark's direct typing (the text comes key by key) the
  // last change of a text that then stayed as it was for a while.
  Ms until_text(std::string& text, SteadyClock::time_point from, SteadyClock::time_point deadline) const {
    const char* method = bench_paste_method();
    const bool whole = method && std::string(method) == "direct";
    auto changed = SteadyClock::now();
    for (std::string now; SteadyClock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      now = pasted();
      if (now != text) {
        text = now;
        changed = SteadyClock::now();
      }
      if (!text.empty() && (!whole || SteadyClock::now() - changed > 300ms)) break;
    }
    return std::chrono::duration_cast<Ms>((text.empty() ? SteadyClock::now() : changed) - from);
  }

  // The checks every completed dictation passes: text, overlay, history.
  void expect_dictated(const Dictated& run, std::size_t rows_before, const std::set<std::string>& files_before,
                       const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(run.overlay_shown) << log();
    EXPECT_TRUE(run.overlay_hidden) << log();
    ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
    EXPECT_LE(word_error_rate(kSentence, run.pasted), 0.15) << run.pasted;
    // A new history entry whose recording is in the recordings folder.
    std::vector<HistoryRow> now;
    ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 10s)) << log();
    const HistoryRow& entry = now.back();
    EXPECT_EQ(words_of(entry.transcription_text), words_of(run.pasted));
    auto files = recordings();
    EXPECT_FALSE(files_before.contains(entry.file_name));
    EXPECT_TRUE(files.contains(entry.file_name)) << entry.file_name;
    EXPECT_GT(fs::file_size(data_dir() / "recordings" / entry.file_name), 44u);
  }

  // A cancelled dictation: the overlay goes, nothing is pasted, no entry
  // and no recording stay.
  void expect_cancelled(const std::function<void()>& start, const std::function<void()>& cancel,
                        const std::string& label) {
    SCOPED_TRACE(label);
    const auto rows_before = rows().size();
    const auto files_before = recordings();
    ready_target();
    start();
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    const auto cancellations = count_in_log("Operation cancellation completed");
    const auto escapes = target_presses("Escape").size();
    speak(first_words());
    cancel();
    EXPECT_TRUE(eventually([&] { return count_in_log("Operation cancellation completed") > cancellations; }, 30s))
        << log();
    EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
    EXPECT_EQ(pasted(), "");
    // An Escape that cancels is the dictation's, not the window's.
    EXPECT_EQ(target_presses("Escape").size(), escapes);
    EXPECT_EQ(rows().size(), rows_before);
    EXPECT_EQ(recordings(), files_before);
    EXPECT_TRUE(d_->app->running());
  }

  // A dictation begun by holding `keys` and spoken into; the keys are still
  // held when it returns.
  void hold_and_speak(const std::vector<std::string>& keys) {
    ready_target();
    press(keys);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak();
  }
  // The text holds the first sentence, and after it the second one.
  static void expect_first_then_second(const std::string& text) {
    const auto first = text.find("quick");
    const auto later = text.find("weather");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(later, std::string::npos) << text;
    EXPECT_LT(first, later) << text;
  }

  // Escape pressed while the dictation's shortcut is still held (Ctrl
  // down), then the shortcut let go: a cancel, not a stop.
  void expect_a_paste_nobody_takes_told_and_left_on_the_clipboard(bool reliable);

  void expect_cancelled_while_held() {
    const std::vector<std::string> transcribe{"Control_L", "space"};
    expect_cancelled([&] { press(transcribe); },
                     [&] {
                       tap({"Escape"});
                       release(transcribe);
                     },
                     "cancel shortcut while the dictation's shortcut is held");
    EXPECT_EQ(count_in_log("Failed to paste transcription"), 0u) << log();
  }

  // A dictation begun and ended by `toggle` whose paste chord is followed
  // at once by a Ctrl pressed by `press_ctrl` (the user's hand on a
  // keyboard, or another program through XTest): pressed as soon as the
  // chord reaches the window, and still held when it returns (`pressed`
  // says whether it came).
  Dictated dictate_with_ctrl_pressed_at_the_chord(const std::function<bool()>& press_ctrl,
                                                  const std::function<void()>& toggle, bool& pressed) {
    std::atomic<bool> hand_pressed{false};
    Dictated run;
    {
      AtTheChord hand(chords(), [&](SteadyClock::time_point) { hand_pressed = press_ctrl(); });
      run = dictate(toggle, toggle);
    }
    pressed = hand_pressed.load();
    return run;
  }

  // Counts the paste chords the target window got (its presses of V with
  // Ctrl).
  std::function<std::size_t()> chords() const {
    return [this] {
      const auto states = target_presses("v");
      return static_cast<std::size_t>(
          std::count_if(states.begin(), states.end(), [](unsigned state) { return (state & ControlMask) != 0; }));
    };
  }

  // The modifier state of each press of `key` the target window got, in
  // order (from its log).
  std::vector<unsigned> target_presses(const std::string& key) const {
    std::vector<unsigned> states;
    std::istringstream lines(read_text(home() / "target.log"));
    const std::string prefix = "text_target: key press " + key + " state 0x";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0)
        states.push_back(static_cast<unsigned>(std::stoul(line.substr(prefix.size()), nullptr, 16)));
    return states;
  }

  // A post-processed dictation into the target, begun and ended from a
  // second launch; returns once the window shows the first of its text.
  void dictate_until_the_first_characters() {
    dictate_until([&] { return !pasted().empty(); });
  }

  // A post-processed dictation into the target, begun and ended from a
  // second launch; returns once the window holds on in a key press of its
  // text (its option hold=), where the typing waits for it to read the key.
  void dictate_until_the_window_holds() {
    dictate_until([&] { return read_text(home() / "target.log").find("text_target: holding") != std::string::npos; });
  }

  // A post-processed dictation begun and ended from a second launch, into
  // whatever window has the focus; `text` is its History row's text.
  // `before_release`: what happens once the words are spoken, before the
  // dictation ends.
  void dictate_row(std::string& text, const std::function<void()>& before_release = [] {}) {
    const auto rows_before = rows().size();
    const auto toggle = [&] { second_launch("--toggle-post-process"); };
    toggle();
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak();
    before_release();
    toggle();
    ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
  }

  // A real terminal (xterm, which announces no _NET_WM_PING) whose shell
  // reads every key as it comes (raw) into `typed`, and shows it; its
  // window has the focus.
  void start_terminal(const fs::path& typed, std::unique_ptr<Child>& terminal, std::optional<XReader::Window>& window) {
    constexpr const char* kTerminalTitle = "Terminal";
    terminal = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/env", "LC_ALL=C.UTF-8", "xterm", "-u8", "-fa", "DejaVu Sans Mono", "-fs",
                                 "11", "-title", kTerminalTitle, "-e", "sh", "-c", "stty raw && exec cat > \"$0\"",
                                 typed.string()},
        home() / "xterm.log");
    ASSERT_TRUE(terminal->started());
    ASSERT_TRUE(eventually([&] {
      return (window = x().find(kTerminalTitle)) && x().viewable(*window) && fs::exists(typed);
    }, 30s)) << read_text(home() / "xterm.log");
    x().focus(*window);
    ASSERT_TRUE(eventually([&] { return x().focused() == *window; }, 10s)) << x().name(x().focused());
  }

  // The same, returning once `reached` holds.
  void dictate_until(const std::function<bool()>& reached) {
    const auto toggle = [&] { second_launch("--toggle-post-process"); };
    ready_target();
    toggle();
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak();
    toggle();
    ASSERT_TRUE(eventually(reached, 120s)) << nothing_pasted();
  }

  // The key presses the target window got with a modifier in their state
  // that `mask` names, but the presses of the modifier keys themselves.
  std::vector<std::string> target_presses_with(unsigned mask) const {
    std::vector<std::string> found;
    std::istringstream lines(read_text(home() / "target.log"));
    const std::string prefix = "text_target: key press ";
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      const auto state = line.find(" state 0x");
      if (state == std::string::npos) continue;
      const std::string key = line.substr(prefix.size(), state - prefix.size());
      if (key.starts_with("Alt") || key.starts_with("Shift") || key.starts_with("Control") || key.starts_with("Meta"))
        continue;
      if (static_cast<unsigned>(std::stoul(line.substr(state + 9), nullptr, 16)) & mask) found.push_back(key);
    }
    return found;
  }

  // The text of the dictation's History row that went to the window (the
  // endpoint's answer), once the row is there.
  void typed_row_text(std::size_t rows_before, std::string& text) {
    std::vector<HistoryRow> now;
    ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
    ASSERT_TRUE(now.back().post_processed_text) << log();
    text = *now.back().post_processed_text;
  }

  std::size_t count_in_log(const std::string& line) const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<Desktop> d_;
};

const std::vector<std::string> kTranscribe{"Control_L", "space"};
const std::vector<std::string> kTranscribeWithPostProcess{"Control_L", "Shift_L", "space"};
const std::vector<std::string> kCancel{"Escape"};
// The History Limit field, at the foot of the Advanced page scrolled down.
constexpr int kHistoryLimitX = 575;
constexpr int kHistoryLimitY = 465;

TEST_F(DesktopDictation, ASecondLaunchStartsAndStopsADictationInTheRunningOne) {
  // The user's clipboard holds a rich copy, as a browser makes it.
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const std::vector<platform::ClipboardItem> copied = {
      {"UTF8_STRING", "UTF8_STRING", 8, "copied words"},
      {"text/html", "text/html", 8, "<p>copied <b>words</b></p>"},
      {"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
  };
  platform::ClipboardContent content;
  content.items = copied;
  ASSERT_TRUE((*clipboard)->own(std::move(content)));

  const auto rows_before = rows().size();
  const auto files_before = recordings();
  Dictated run = dictate([&] { second_launch("--toggle-transcription"); },
                         [&] { second_launch("--toggle-transcription"); },
                         [&] { screenshot("e2e-overlay-recording"); });
  expect_dictated(run, rows_before, files_before, "toggled from a second launch");
  // The paste put every part of the copy back.
  for (const auto& item : copied) {
    auto bytes = (*clipboard)->read_target(item.target);
    ASSERT_TRUE(bytes) << item.target << ": " << bytes.error();
    EXPECT_EQ(*bytes, std::optional<std::string>(item.bytes)) << item.target;
  }
  // The overlay never took the focus from the window being dictated into.
  EXPECT_EQ(x().focused(), d_->target_window) << x().name(x().focused());
  EXPECT_EQ(d_->llm_requests.load(), 0);

  // A second launch cancels the dictation in the middle.
  expect_cancelled([&] { second_launch("--toggle-transcription"); }, [&] { second_launch("--cancel"); },
                   "cancelled from a second launch");
}

// Shift+Insert, the paste method for terminals, into a window that pastes
// the PRIMARY selection on it, as xterm and VTE terminals do, while another
// program holds a selected command line: the dictation's text is pasted,
// not the selection, nothing says the paste failed, and the selection comes
// back.
TEST_F(DesktopDictation, AShiftInsertDictationIntoATerminalPastesTheTextNotTheSelection) {
  auto selecting = platform::open_x11_clipboard({.selection = platform::X11Selection::Primary});
  ASSERT_TRUE(selecting) << selecting.error();
  const std::vector<platform::ClipboardItem> selected = {{"UTF8_STRING", "UTF8_STRING", 8, "rm -rf old\n"}};
  platform::ClipboardContent content;
  content.items = selected;
  ASSERT_TRUE((*selecting)->own(std::move(content)));

  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  const auto rows_before = rows().size();
  const auto files_before = recordings();
  Dictated run = dictate(toggle, toggle);
  expect_dictated(run, rows_before, files_before, "Shift+Insert into a terminal");
  EXPECT_EQ(run.pasted.find("rm -rf"), std::string::npos) << run.pasted;
  EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > 0; }, 30s)) << log();
  EXPECT_EQ(count_in_log("Failed to paste transcription"), 0u) << log();
  EXPECT_EQ(count_in_log("Notice stored: PasteFailed"), 0u) << log();
  const auto held = [&] { return (*selecting)->read_all().value_or(std::vector<platform::ClipboardItem>{}); };
  EXPECT_TRUE(eventually([&] { return held() == selected; }, 10s));
}

TEST_F(DesktopDictation, PostProcessingPastesTheEndpointsAnswerAndTheTranscriptWhenItIsDown) {
  const auto toggle = [&] { second_launch("--toggle-post-process"); };
  auto rows_before = rows().size();
  auto files_before = recordings();
  Dictated run = dictate(toggle, toggle);
  ASSERT_TRUE(run.overlay_shown) << log();
  EXPECT_GE(d_->llm_requests.load(), 1);
  // The endpoint's answer is pasted: the transcript in capitals.
  ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
  EXPECT_EQ(run.pasted, upper(run.pasted));
  EXPECT_LE(word_error_rate(kSentence, run.pasted), 0.15) << run.pasted;
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 10s)) << log();
  EXPECT_TRUE(now.back().post_process_requested);
  EXPECT_EQ(now.back().post_processed_text, std::optional(run.pasted));
  EXPECT_EQ(upper(now.back().transcription_text), run.pasted);
  EXPECT_TRUE(recordings().contains(now.back().file_name));

  // With the endpoint down, the transcript as heard is pasted.
  d_->llm->stop();
  rows_before = rows().size();
  files_before = recordings();
  run = dictate(toggle, toggle);
  expect_dictated(run, rows_before, files_before, "endpoint down");
  EXPECT_NE(run.pasted, upper(run.pasted));
  now = rows();
  EXPECT_TRUE(now.back().post_process_requested);
  EXPECT_EQ(now.back().post_processed_text, std::nullopt);
}

// Direct typing under keyboards whose keys give other characters than US
// ones, with the user's group and locks left as they were.
TEST_F(DesktopDictation, DirectTypingGivesTheHistoryRowOnEveryKeyboard) {
  const auto toggle = [&] { second_launch("--toggle-post-process"); };
  for (const UserKeyboard& keyboard : {UserKeyboard{"us,ru with Russian active", "us,ru", 1},
                                       UserKeyboard{"ru alone with Caps Lock", "ru", 0, true},
                                       UserKeyboard{"us,gr with Greek active", "us,gr", 1}}) {
    SCOPED_TRACE(keyboard.name);
    ASSERT_TRUE(set_keyboard(x_display(), keyboard));
    const auto keymap = core_keymap(x_display());
    const auto rows_before = rows().size();
    Dictated run = dictate(toggle, toggle);
    ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
    std::vector<HistoryRow> now;
    ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 10s)) << log();
    ASSERT_TRUE(now.back().post_processed_text) << log();
    EXPECT_NE(now.back().post_processed_text->find(kBeyondLayouts), std::string::npos);
    // The whole text is typed before the window's last change is written.
    EXPECT_TRUE(eventually([&] { return pasted() == *now.back().post_processed_text; }, 10s))
        << pasted() << "\n" << *now.back().post_processed_text;
    EXPECT_EQ(keyboard_state(x_display()), keyboard.state(x_display()));
    EXPECT_TRUE(eventually([&] { return core_keymap(x_display()) == keymap; }, 10s));
    // The keyboard's record of the spare keys it binds (for a start after
    // a crash to let go of them) names none once it has let go of them:
    // its header and display only.
    const std::string record = read_text(data_dir() / "spare_keys_bound");
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
    EXPECT_TRUE(record.starts_with("vumo spare keys\ndisplay ")) << record;
  }

  // The default paste (Ctrl+V) on a keyboard without a Latin group.
  d_->app.reset();
  const fs::path store_file = data_dir() / "settings_store.json";
  auto store = nlohmann::json::parse(read_text(store_file));
  ASSERT_TRUE(store.contains("settings")) << store.dump();
  store["settings"]["paste_method"] = "ctrl_v";
  std::ofstream(store_file) << store.dump(2);
  ASSERT_NO_FATAL_FAILURE(restart("ctrl-v.log"));
  const UserKeyboard russian{"ru alone", "ru"};
  ASSERT_TRUE(set_keyboard(x_display(), russian));
  const auto keymap = core_keymap(x_display());
  const auto rows_before = rows().size();
  Dictated run = dictate(toggle, toggle);
  ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 10s)) << log();
  EXPECT_EQ(now.back().post_processed_text, std::optional(run.pasted));
  EXPECT_EQ(keyboard_state(x_display()), russian.state(x_display()));
  EXPECT_TRUE(eventually([&] { return core_keymap(x_display()) == keymap; }, 10s));
}

// A cancel (from a second launch, as the tray's item gives it) while a long
// text is typed into a window that says, by answering pings, when it has
// read a key, and holds on in one of them: the typing stops at once, no key
// goes out after the one on its way, and exactly the rest of the text is on
// the clipboard, to be pasted where it belongs; History keeps the dictation.
TEST_F(DesktopDictation, ACancelStopsATypingAtOnceWithTheRestOnTheClipboard) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const auto rows_before = rows().size();
  // The window holds on in a key press of the text: that key is on its way,
  // and the typing waits for the window to read it. A second launch hands
  // the cancel over and ends before the running instance has acted on it,
  // so the typing is caught at a key it cannot get past until the cancel
  // has been carried out.
  ASSERT_NO_FATAL_FAILURE(dictate_until_the_window_holds());
  const std::string at_the_hold = pasted();
  second_launch("--cancel");
  // The typing stops while the window still holds on, and the user is told
  // where they cancelled: the notice of a cancelled typing, not of one that
  // merely stopped part way.
  EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: TypingCancelled (delivery)") == 1; }, 10s)) << log();
  d_->target->signal(SIGUSR2);
  std::string text;
  ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
  std::string typed;
  std::string rest;
  EXPECT_TRUE(typing_split(**clipboard, text, typed, rest));
  // The character on its way as the cancel came (its keys go out together,
  // and the window held on in one of them), and not one after it.
  EXPECT_EQ(typed.size(), at_the_hold.size() + 1)
      << "as the window held on: '" << at_the_hold << "'\nthen: '" << typed << "'";
  EXPECT_FALSE(rest.empty()) << "the whole text was typed: '" << typed << "'";
  EXPECT_EQ(typed_elsewhere(), "");
  EXPECT_EQ(count_in_log("Notice stored: PasteIncomplete"), 0) << log();
  EXPECT_TRUE(eventually([&] {
    return count_in_log("overlay 'notice': shown") + count_in_log("overlay 'live_notice': shown") == 1 &&
           overlay_viewable();
  }, 10s)) << log();
  // The shot is of the cancelled typing's card as the page drew it, not of
  // the card before it.
  EXPECT_TRUE(overlay_card_drawn_with("Typing Cancelled", 150 * 30));
  screenshot("e2e-typing-cancelled-overlay");
  screenshot_of_the_target("e2e-typing-cancelled");
}

// Vumo ended (TERM) while a text is typed: the typing stops, and the rest
// is where the user is told it is. A clipboard manager that keeps only what
// an ending program hands over to it holds exactly the rest once Vumo has
// gone; without a manager, nothing holds the clipboard then, and the notice
// says the typing stopped at the end: the window holds the text up to
// there, nothing of it is on the clipboard, History has it whole. A rest
// left on the clipboard before the quit (a cancel stopped the typing) goes
// to the manager the same way; without one, the log says it went with Vumo.
// The notice of the typing the end stopped goes with Vumo before anything
// draws it: the next start raises it in the main window, once, and the
// start after that does not.
TEST_F(DesktopDictation, AQuitMidTextLeavesTheRestWhereTheNoticeSaysItIs) {
  const struct {
    const char* name;
    bool manager;
    bool cancelled_first;
    const char* told;
  } cases[] = {
      {"typed at the quit, a clipboard manager", true, false, "Notice stored: PasteIncomplete (delivery)"},
      {"typed at the quit, no clipboard manager", false, false, "Notice stored: TypingStoppedByQuit (delivery)"},
      {"left on the clipboard before the quit, a clipboard manager", true, true,
       "Notice stored: TypingCancelled (delivery)"},
      {"left on the clipboard before the quit, no clipboard manager", false, true,
       "Notice stored: TypingCancelled (delivery)"},
  };
  const fs::path left_for_the_next_start = data_dir() / "notice_at_next_start.json";
  // Whether the last quit stopped a typing with nothing to keep the rest.
  bool told_at_the_last_quit = false;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::optional<testing::ClipboardKeeper> keeper;
    if (c.manager) {
      keeper.emplace(testing::ClipboardKeeper::Keeps::HandedOver);
      ASSERT_TRUE(keeper->ok());
    }
    if (i > 0) {
      // The main page's console says which toasts it drew.
      if (told_at_the_last_quit) setenv("VUMO_PAGE_CONSOLE", "1", 1);
      ASSERT_NO_FATAL_FAILURE(restart("vumo-" + std::to_string(i) + ".log"));
      unsetenv("VUMO_PAGE_CONSOLE");
      // The notice left for this start is read before the start is logged.
      EXPECT_FALSE(fs::exists(left_for_the_next_start));
      if (told_at_the_last_quit) {
        SCOPED_TRACE("the start after the quit");
        auto main = x().find("Vumo");
        ASSERT_TRUE(main) << log();
        EXPECT_TRUE(testing::toasts_drawn(*d_->app, *main, {"TypingStoppedByQuit"}));
        screenshot("e2e-typing-stopped-by-quit-next-start");
        EXPECT_GE(count_in_log("Notice stored: TypingStoppedByQuit (delivery)"), 1u) << log();
        EXPECT_EQ(count_in_log("Showing the start-up notice TypingStoppedByQuit in the main window"), 1u) << log();
      } else {
        EXPECT_EQ(count_in_log("Notice stored: TypingStoppedByQuit"), 0u) << log();
      }
    }
    const auto rows_before = rows().size();
    ASSERT_NO_FATAL_FAILURE(dictate_until_the_first_characters());
    if (c.cancelled_first) {
      second_launch("--cancel");
      ASSERT_TRUE(eventually([&] { return count_in_log(c.told) == 1; }, 10s)) << log();
    }
    ASSERT_NO_FATAL_FAILURE(end_app(SIGTERM));
    std::string text;
    ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
    auto clipboard = platform::open_x11_clipboard({});
    ASSERT_TRUE(clipboard) << clipboard.error();
    EXPECT_EQ(count_in_log(c.told), 1u) << log();
    if (c.manager) {
      std::string typed;
      std::string rest;
      EXPECT_TRUE(typing_split(**clipboard, text, typed, rest));
      EXPECT_EQ(keeper->saves(), std::vector<std::optional<std::string>>{rest});
    } else {
      const std::string typed = pasted();
      EXPECT_LT(typed.size(), text.size()) << "the whole text was typed: '" << typed << "'";
      EXPECT_TRUE(text.starts_with(typed)) << "the window: '" << typed << "'\nHistory: '" << text << "'";
      EXPECT_EQ(count_in_log("Notice stored: PasteIncomplete"), 0u) << log();
      EXPECT_EQ(count_in_log("Notice stored: PasteNotTakenInHistory"), 0u) << log();
      EXPECT_EQ(count_in_log("No clipboard manager runs: the clipboard's content goes with Vumo; texts are in History"),
                1u)
          << log();
      auto held = (*clipboard)->read_all();
      ASSERT_TRUE(held) << held.error();
      EXPECT_TRUE(held->empty()) << clipboard_text(**clipboard);
    }
    // Only the notice of the typing the end stopped is left for the next start.
    told_at_the_last_quit = std::string_view(c.told).find("TypingStoppedByQuit") != std::string_view::npos;
    EXPECT_EQ(fs::exists(left_for_the_next_start), told_at_the_last_quit);
  }
  EXPECT_EQ(typed_elsewhere(), "");
}

// The live card of a dictation whose typing stopped part way (at the user's
// key, here) shows the text as far as the window got it: its last words are
// where the typing stopped, above the line that says the rest is on the
// clipboard, never words that did not reach the window. The card is read
// as the overlay's page drew it.
TEST_F(DesktopDictation, ALiveCardOfATypingStoppedPartWayEndsWhereTheTypingStopped) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  const auto rows_before = rows().size();
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  ready_target();
  toggle();
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  // The first dictation loads the model: the words wait for the live stream.
  ASSERT_TRUE(eventually([&] { return log().find("Live streaming transcription started") != std::string::npos; }, 120s))
      << log();
  speak();
  toggle();
  // The window holds on in a key of the text: the user's key comes then.
  ASSERT_TRUE(eventually([&] { return read_text(home() / "target.log").find("text_target: holding") != std::string::npos; },
                         120s))
      << nothing_pasted();
  ASSERT_TRUE(keyboard.press("F10"));
  d_->target->signal(SIGUSR2);
  ASSERT_TRUE(keyboard.release("F10"));
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
  std::string typed;
  std::string rest;
  EXPECT_TRUE(typing_split(**clipboard, now.back().transcription_text, typed, rest));
  EXPECT_FALSE(rest.empty()) << "the whole text was typed: '" << typed << "'";
  EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: TypingStoppedByKey (delivery)") == 1; }, 10s)) << log();
  EXPECT_TRUE(eventually([&] { return count_in_log("overlay 'live_notice': shown") == 1 && overlay_viewable(); }, 10s))
      << log();
  // The card the overlay drew last: its text, which ends where the
  // window's does, above the notice's title and reason.
  std::vector<std::string> card;
  const auto trimmed = [](std::string s) {
    while (s.ends_with(' ')) s.pop_back();
    return s;
  };
  const auto ends_where_the_window_does = [&] {
    return card.size() == 3 && card[1] == "Typing Stopped by a Key" && card[2] == "The rest is on the clipboard." &&
           trimmed(card[0]).ends_with(trimmed(typed));
  };
  EXPECT_TRUE(eventually([&] {
    card = last_overlay_card();
    return ends_where_the_window_does();
  }, 10s)) << "the window: '" << typed << "'\nthe card: " << ::testing::PrintToString(card) << "\n" << log();
  EXPECT_TRUE(overlay_card_settled(300 * 60));
  screenshot("e2e-typing-stopped-live-card");
  screenshot_of_the_target("e2e-typing-stopped-live-card-target");
}

// A window whose program cannot be asked whether it has read the keys (it
// does not announce _NET_WM_PING) and takes 50 ms over each, and a text
// with far more characters beyond the layout than there are spare keys: a
// spare key bound again under keys the window has yet to read would turn
// them into its new character. The window gets the whole text exactly, or
// a true beginning of it with exactly the rest on the clipboard: never a
// character the text does not have there.
TEST_F(DesktopDictation, AWindowNobodyCanAskGetsTheTextExactOrATrueBeginningAndTheRestOnTheClipboard) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const auto rows_before = rows().size();
  ASSERT_NO_FATAL_FAILURE(dictate_until_the_first_characters());
  std::string text;
  ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
  ASSERT_TRUE(text.ends_with(kBeyondTheSpareKeys)) << text;
  std::vector<std::string> shown;  // each text the window showed, in turn
  const auto look = [&] {
    const std::string now = pasted();
    if (shown.empty() || shown.back() != now) shown.push_back(now);
    return now;
  };
  // The typing is over once the rest is on the clipboard, or the window
  // holds the whole text.
  std::string rest;
  const bool over = eventually([&] { return look() == text || !(rest = clipboard_text(**clipboard)).empty(); }, 30s);
  EXPECT_TRUE(over) << "the window: '" << shown.back() << "'\nHistory: '" << text << "'\n" << log();
  // A key pressed now reaches the window after every key the typing sent.
  const std::string kAfter = "1";
  tap({kAfter});
  std::string typed;
  EXPECT_TRUE(eventually([&] { return (typed = look()).ends_with(kAfter); }, 30s)) << typed;
  if (typed.ends_with(kAfter)) typed.resize(typed.size() - kAfter.size());
  // The first text the window showed that the dictation's does not begin
  // with (before the key pressed after the typing).
  const auto wrong = std::find_if(shown.begin(), shown.end(), [&](const std::string& seen) {
    return seen.size() <= typed.size() && !text.starts_with(seen);
  });
  EXPECT_TRUE(wrong == shown.end()) << "the window showed '" << *wrong << "'\nthe text is '" << text << "'";
  EXPECT_EQ(typed + rest, text) << "the window: '" << typed << "'\nthe clipboard: '" << rest << "'";
  EXPECT_EQ(typed_elsewhere(), "");
  screenshot_of_the_target("e2e-typing-into-a-window-nobody-can-ask");
}

// Direct typing into a real Qt 5 program (featherpad), which answers the
// window ping on the root window otherwise than GTK does: the whole text
// of the dictation's History row, nothing on the clipboard.
TEST_F(DesktopDictation, DirectTypingGivesAQtEditorTheHistoryRow) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  auto editor = vumo::testing::QtTextEditor::start();
  ASSERT_TRUE(editor) << editor.error();
  const auto rows_before = rows().size();
  const auto toggle = [&] { second_launch("--toggle-post-process"); };
  toggle();
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  speak();
  toggle();
  std::string text;
  ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
  EXPECT_TRUE(eventually([&] { return log().find("Text pasted successfully") != std::string::npos; }, 60s)) << log();
  EXPECT_EQ((*editor)->wait_text(text, 30s), text) << log();
  EXPECT_EQ(clipboard_text(**clipboard), "");
  EXPECT_EQ(typed_elsewhere(), "");
}

// A window that closes after its first characters, with another window
// under the pointer (where keys go once no window has the focus): that
// window gets none of the text, and what the closed one held and the
// clipboard give the whole text with no hole (the rest may begin with the
// last key the closed window read as it went).
TEST_F(DesktopDictation, AWindowThatClosesMidTextLeavesTheRestOnTheClipboardAndNothingToTheWindowUnderThePointer) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  Display* display = x_display();
  // With no window manager, the focus goes to the window under the pointer
  // once the one it was in has gone. A window without the ping gets its
  // keys as fast as it takes them: many are still to go out as it closes.
  struct Case {
    std::string name;
    std::vector<std::string> options;
    bool shows_what_it_read;
  };
  const std::string closes = "close-after=" + std::to_string(kTypedBeforeTheWindowCloses);
  const Case cases[] = {{"a window that answers the ping", {closes}, true},
                        {"a window without the ping", {"no-ping", closes}, false}};
  std::string earlier_rest;  // the case before's, still on the clipboard
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string window_log;
    ASSERT_NO_FATAL_FAILURE(start_case_target(i, c.options, window_log));
    XRaiseWindow(display, d_->other_window);
    XWarpPointer(display, None, d_->other_window, 0, 0, 0, 0, 100, 100);
    XSync(display, False);
    const auto rows_before = rows().size();
    ASSERT_NO_FATAL_FAILURE(dictate_until_the_first_characters());
    std::string text;
    ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
    ASSERT_GT(text.size(), std::size_t{kTypedBeforeTheWindowCloses} + 10) << text;
    EXPECT_TRUE(eventually([&] { return !x().find(kTargetTitle); }, 30s)) << "the window did not close";
    std::string rest;
    EXPECT_TRUE(eventually([&] {
      rest = clipboard_text(**clipboard);
      return !rest.empty() && rest != earlier_rest;
    }, 30s)) << log();
    earlier_rest = rest;
    const std::string typed = pasted();
    EXPECT_GE(typed.size(), std::size_t{kTypedBeforeTheWindowCloses}) << typed;
    EXPECT_TRUE(text.starts_with(typed)) << "the window: '" << typed << "'\nHistory: '" << text << "'";
    if (c.shows_what_it_read) {
      EXPECT_TRUE(text.ends_with(rest)) << "the clipboard: '" << rest << "'\nHistory: '" << text << "'";
      EXPECT_GE(typed.size() + rest.size(), text.size()) << "'" << typed << "' + '" << rest << "'";
      EXPECT_LE(typed.size() + rest.size(), text.size() + 1) << "'" << typed << "' + '" << rest << "'";
    } else {
      // Nothing showed what it read before it went.
      EXPECT_EQ(rest, text);
    }
    // A key typed into the other window now comes after anything sent to it
    // before.
    x().focus(d_->other_window);
    ASSERT_TRUE(eventually([&] { return x().focused() == d_->other_window; }, 10s)) << x().name(x().focused());
    tap({"x"});
    EXPECT_TRUE(eventually([&] { return typed_elsewhere() == "x"; }, 10s))
        << "the other window: '" << typed_elsewhere() << "'";
    d_->other->signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return typed_elsewhere().empty(); }, 10s));
  }
}

TEST_F(DesktopDictation, AStreamingDictationShowsItsLiveTextInTheOverlay) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  const auto rows_before = rows().size();
  const auto files_before = recordings();
  Dictated run = dictate(
      toggle, toggle,
      // The words are out, the dictation still records: the overlay shows
      // what it heard.
      [&] { screenshot("e2e-overlay-live-text"); },
      // The first dictation loads the model: the words wait for the live stream.
      [&] {
        EXPECT_TRUE(eventually([&] { return log().find("Live streaming transcription started") != std::string::npos; },
                               120s))
            << log();
      });
  expect_dictated(run, rows_before, files_before, "streamed");
  // The live preview sent text while the words came in.
  const std::string text = log();
  const auto at = text.find("Live preview finalized");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string line = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(line.find(" 0 updates emitted"), std::string::npos) << line;
  EXPECT_EQ(line.find(" 0 chars"), std::string::npos) << line;
}

// A sound server held up for a second in the middle of the words hands over
// what the microphone heard meanwhile in one piece, as it does on a busy
// machine: the recording keeps all of it, from the first word to the last.
TEST_F(DesktopDictation, ASoundServerHeldUpMidSentenceLosesNoneOfTheWords) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  const auto rows_before = rows().size();
  const auto files_before = recordings();
  std::jthread holder;
  Dictated run = dictate(toggle, toggle, {}, [&] {
    holder = std::jthread([&] {
      std::this_thread::sleep_for(900ms);  // half a second of silence, then into the words
      d_->pulse->pause();
      std::this_thread::sleep_for(1s);
      d_->pulse->resume();
    });
  });
  holder.join();
  expect_dictated(run, rows_before, files_before, "held up");
  // From the first word to the last, as long as it was said.
  const auto words_span = [](const std::vector<float>& samples) {
    const auto loud = [](float x) { return std::fabs(x) > 0.01f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    return first == samples.end() ? Ms(0) : Ms((last.base() - first) * 1000 / std::ptrdiff_t(kRate));
  };
  const std::vector<HistoryRow> now = rows();
  ASSERT_FALSE(now.empty());
  const Ms recorded = words_span(read_wav_samples(data_dir() / "recordings" / now.back().file_name));
  const Ms said = words_span(d_->speech);
  EXPECT_LE(std::chrono::abs(recorded - said), 50ms) << "recorded " << recorded.count() << " ms of the " << said.count()
                                                     << " ms said";
}

TEST_F(DesktopDictation, TheShortcutsDictateHeldOrTappedAndCancel) {
  wait_for_shortcuts();
  // Held for the whole sentence: push to talk.
  auto rows_before = rows().size();
  auto files_before = recordings();
  Dictated run = dictate([&] { press(kTranscribe); }, [&] { release(kTranscribe); });
  expect_dictated(run, rows_before, files_before, "held");

  // Tapped to start, tapped to stop.
  rows_before = rows().size();
  files_before = recordings();
  run = dictate([&] { tap(kTranscribe); }, [&] { tap(kTranscribe); });
  expect_dictated(run, rows_before, files_before, "tapped");

  // The post-processing shortcut pastes the endpoint's answer.
  run = dictate([&] { press(kTranscribeWithPostProcess); }, [&] { release(kTranscribeWithPostProcess); });
  ASSERT_TRUE(run.overlay_shown) << log();
  EXPECT_FALSE(run.pasted.empty()) << log();
  EXPECT_EQ(run.pasted, upper(run.pasted));

  // The cancel shortcut in the middle of a dictation, tapped or held.
  expect_cancelled([&] { tap(kTranscribe); }, [&] { tap(kCancel); }, "cancel shortcut");
  expect_cancelled_while_held();
  screenshot("e2e-after-shortcut-dictations");
}

// Escape pressed just after the key that ends a dictation (a held
// shortcut let go, or the tap that stops a tapped one) is the window's: an
// editor's insert mode left, a completion list closed. The dictation goes
// on to its text and its History row, though the release waits out its
// bounce time and the cancel key stays grabbed a little longer.
TEST_F(DesktopDictation, EscapeJustAfterTheDictationsEndGoesToTheWindowAndTheTextIsKept) {
  constexpr Ms kHandsTap{40};
  struct Case {
    const char* name;
    bool tapped;
    Ms after;  // from the key that ends the dictation to the Escape
  };
  const Case cases[] = {
      {"held, Escape at the release", false, 0ms},
      {"held, Escape 25 ms after the release", false, 25ms},
      // About when the release has been decided and the cancel key's
      // grab goes.
      {"held, Escape 45 ms after the release", false, 45ms},
      {"held, Escape 60 ms after the release", false, 60ms},
      {"tapped, Escape at the stopping tap", true, 0ms},
      {"tapped, Escape 25 ms after the stopping tap", true, 25ms},
  };
  wait_for_shortcuts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows_before = rows().size();
    const auto files_before = recordings();
    const auto escapes = target_presses("Escape").size();
    const auto stop = [&] {
      if (c.tapped) {
        // A hand's tap: the key stays down some tens of milliseconds, in
        // which the keyboard listener readies the cancel key's decision.
        press(kTranscribe);
        std::this_thread::sleep_for(kHandsTap);
        release(kTranscribe);
      } else {
        release(kTranscribe);
      }
      std::this_thread::sleep_for(c.after);
      tap(kCancel);
    };
    const Dictated run = c.tapped ? dictate([&] { tap(kTranscribe); }, stop) : dictate([&] { press(kTranscribe); }, stop);
    expect_dictated(run, rows_before, files_before, c.name);
    EXPECT_TRUE(eventually([&] { return target_presses("Escape").size() > escapes; }, 10s)) << log();
    EXPECT_EQ(target_presses("Escape").size(), escapes + 1);
  }
}

// A Vumo that stops (SIGSTOP, a debugger, Ctrl+Z in its terminal) during a
// recording never freezes the user's keyboard: the cancel key's press is
// taken, the letters typed after it reach the window while Vumo stands
// still, and once Vumo goes on the press cancels the recording.
TEST_F(DesktopDictation, AStoppedVumoLeavesTheKeyboardToTheWindowAndItsEscapeCancelsOnceItGoesOn) {
  wait_for_shortcuts();
  const auto rows_before = rows().size();
  const auto files_before = recordings();
  const auto escapes = target_presses("Escape").size();
  const auto cancellations = count_in_log("Operation cancellation completed");
  const auto cancel_registered = count_in_log("Registered pello-keys shortcut: cancel");
  const auto cancel_taken = count_in_log("Cancel key from now on: taken");
  ready_target();
  tap(kTranscribe);
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  // The tap locked the recording on, and the cancel key is grabbed for it.
  ASSERT_TRUE(eventually([&] { return count_in_log("Registered pello-keys shortcut: cancel") > cancel_registered; }, 10s))
      << log();
  ASSERT_TRUE(eventually([&] { return count_in_log("Cancel key from now on: taken") > cancel_taken; }, 10s)) << log();
  speak(first_words());
  const pid_t app = d_->app->pid();
  ASSERT_EQ(::kill(app, SIGSTOP), 0);
  const auto stopped = [app] {
    const std::string stat = read_text(fs::path("/proc") / std::to_string(app) / "stat");
    const auto state = stat.rfind(") ");
    return state != std::string::npos && stat[state + 2] == 'T';
  };
  EXPECT_TRUE(eventually(stopped, 10s));
  tap(kCancel);
  for (const char* letter : {"a", "b", "c"}) tap({letter});
  const bool typed = eventually([&] { return pasted() == "abc"; }, 10s);
  ::kill(app, SIGCONT);
  EXPECT_TRUE(typed) << "the window holds '" << pasted() << "'";
  EXPECT_TRUE(eventually([&] { return count_in_log("Operation cancellation completed") > cancellations; }, 30s))
      << log();
  EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
  EXPECT_EQ(target_presses("Escape").size(), escapes);
  EXPECT_EQ(pasted(), "abc");
  EXPECT_EQ(rows().size(), rows_before);
  EXPECT_EQ(recordings(), files_before);
}

// While another program holds the keyboard (a screen locker, a password
// prompt, a remote-desktop window that captures the keys), the dictation
// shortcut is that program's: it gets the keys and no recording starts.
// Once it lets go, the shortcut dictates again.
TEST_F(DesktopDictation, AKeyboardAnotherProgramHoldsKeepsTheShortcutToIt) {
  wait_for_shortcuts();
  const std::string pressed = "pello-keys event: binding=transcribe, hotkey=ctrl+space, state=Pressed";
  const auto presses = count_in_log(pressed);
  const auto rows_before = rows().size();
  ready_target();
  Display* locker = XOpenDisplay(nullptr);
  ASSERT_NE(locker, nullptr);
  ASSERT_EQ(XGrabKeyboard(locker, DefaultRootWindow(locker), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(locker, False);
  tap(kTranscribe);
  // The program got the shortcut's keys.
  const bool got_space = eventually([&] {
    XSync(locker, False);
    bool space = false;
    while (XPending(locker) > 0) {
      XEvent event;
      XNextEvent(locker, &event);
      if (event.type == KeyPress)
        space = space || XkbKeycodeToKeysym(locker, static_cast<KeyCode>(event.xkey.keycode), 0, 0) == XK_space;
    }
    return space;
  }, 10s);
  XUngrabKeyboard(locker, CurrentTime);
  XCloseDisplay(locker);
  EXPECT_TRUE(got_space);
  // The press the application takes next is the first it counts.
  expect_cancelled([&] { tap(kTranscribe); }, [&] { tap(kCancel); }, "once the program let go");
  EXPECT_EQ(count_in_log(pressed), presses + 1) << log();
  EXPECT_EQ(rows().size(), rows_before);
}

// The same held dictation cancelled with Escape under the global-shortcut
// service, whose grab of ctrl+space delivers Escape with Ctrl down.
TEST_F(DesktopDictation, EscapeCancelsAHeldDictationUnderTheGlobalShortcutService) {
  wait_for_shortcuts();
  expect_cancelled_while_held();
}

TEST_F(DesktopDictation, TheTrayIconGoesRecordingTranscribingIdle) {
  // Only this test watches the tray: the watch asks the application for its
  // icon every 10 ms, which the other tests and the cost benchmark would
  // count as the application's own wake-ups.
  d_->tray = std::make_unique<TrayWatch>(d_->bus->address(), fs::path(VUMO_BIN_DIR) / "resources");
  ASSERT_TRUE(eventually([&] { return d_->tray->found(); }, 30s)) << "no StatusNotifierItem on the session bus";
  ASSERT_TRUE(eventually([&] { return d_->tray->current() == std::optional<std::string>("idle"); }, 30s));
  EXPECT_TRUE(d_->tray->menu()) << "the item exports no menu";
  d_->tray->clear();
  // The icon shows transcribing from the stop until the text is out, which
  // on a fast machine can be less than one look of the watch: the endpoint
  // polishing the text answers once the watch has seen it.
  d_->before_llm_answer = [&] {
    eventually([&] { return d_->tray->current() == std::optional<std::string>("transcribing"); }, 30s);
  };
  const auto toggle = [&] { second_launch("--toggle-post-process"); };
  Dictated run = dictate(toggle, toggle);
  EXPECT_EQ(d_->llm_requests.load(), 1);
  ASSERT_FALSE(run.pasted.empty()) << log();
  EXPECT_TRUE(eventually([&] { return d_->tray->current() == std::optional<std::string>("idle"); }, 30s));
  EXPECT_EQ(d_->tray->states(), (std::vector<std::string>{"recording", "transcribing", "idle"}));
}

TEST_F(DesktopDictation, TheRecordingOverlayIsDrawnWithinTheScreen) {
  second_launch("--toggle-transcription");
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  Display* display = x().display();
  XWindowAttributes window{};
  XWindowAttributes root{};
  ASSERT_TRUE(eventually([&] {
    XGetWindowAttributes(display, d_->overlay, &window);
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    ::Window child;
    int left = 0;
    int top = 0;
    XTranslateCoordinates(display, d_->overlay, DefaultRootWindow(display), 0, 0, &left, &top, &child);
    window.x = left;
    window.y = top;
    return window.height > 1;
  }));
  EXPECT_GE(window.x, 0);
  EXPECT_GE(window.y, 0);
  EXPECT_LE(window.x + window.width, root.width);
  EXPECT_LE(window.y + window.height, root.height) << "overlay " << window.width << "x" << window.height << " at y "
                                                   << window.y << " on a screen " << root.height << " high";
  EXPECT_TRUE(eventually([&] { return x().drawn(d_->overlay); }, 30s)) << "the overlay shows one flat colour";
  // Without a compositing manager the window shows only the card its page
  // reported: nothing of it until then, and a speck while the card opens.
  const auto shown_area = [&] {
    int area = 0;
    for (const auto& r : x().shape(d_->overlay)) area += r.width * r.height;
    return area;
  };
  EXPECT_TRUE(eventually([&] { return shown_area() >= 100 * 20; }, 30s))
      << "the overlay shows " << shown_area() << " pixels of its card";
  screenshot("e2e-overlay-drawn");
  second_launch("--cancel");
  EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
}

// Storage faults never hold up the text and lose nothing: with the history
// database held by another process the text arrives before the database
// gives up, and the recording stays; with the recordings folder unwritable
// the row is kept without audio.
TEST_F(DesktopDictation, StorageFaultsNeitherDelayTheTextNorLoseTheDictation) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  {
    SCOPED_TRACE("history.db locked by another process");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((data_dir() / "history.db").c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto files_before = recordings();
    const auto failures = count_in_log("Failed to save history entry: database is locked");
    Dictated run = dictate(toggle, toggle);
    ASSERT_FALSE(run.pasted.empty()) << log();
    EXPECT_LE(word_error_rate(kSentence, run.pasted), 0.15) << run.pasted;
    // The text did not wait for the database to give up.
    EXPECT_EQ(count_in_log("Failed to save history entry: database is locked"), failures) << log();
    EXPECT_TRUE(eventually([&] { return count_in_log("Failed to save history entry: database is locked") > failures; },
                           30s))
        << log();
    // The notice, in the main window, once it is up over the target window
    // with the focus.
    App show(home() / "show.log", {});
    EXPECT_EQ(show.wait(30s), std::optional<int>(0)) << show.log();
    ASSERT_NO_FATAL_FAILURE(wait_for_main_window());
    screenshot("e2e-history-locked-notice");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The recording stays, although no row names it.
    auto files = recordings();
    EXPECT_EQ(files.size(), files_before.size() + 1);
    for (const auto& row : rows()) files.erase(row.file_name);
    for (const auto& name : files_before) files.erase(name);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(fs::file_size(data_dir() / "recordings" / *files.begin()), 44u);
  }
  {
    SCOPED_TRACE("recordings folder unwritable");
    const fs::path folder = data_dir() / "recordings";
    fs::rename(folder, data_dir() / "recordings.away");
    std::ofstream(folder) << "a file where the folder was";
    const auto rows_before = rows().size();
    Dictated run = dictate(toggle, toggle);
    ASSERT_FALSE(run.pasted.empty()) << log();
    std::vector<HistoryRow> now;
    ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
    EXPECT_EQ(now.back().file_name, "");
    EXPECT_EQ(words_of(now.back().transcription_text), words_of(run.pasted));
    EXPECT_TRUE(log().find("Failed to save WAV file: ") != std::string::npos) << log();
    fs::remove(folder);
    fs::rename(data_dir() / "recordings.away", folder);
  }
  EXPECT_TRUE(d_->app->running());
}

// A worker that stops answering (SIGSTOP) leaves "Transcribing..." up; the
// cancel button of the overlay ends it and the next dictation works in a
// fresh worker. A cancel keeps nothing (no row, the recording deleted),
// unless the transcription had run far past its ordinary answer time: then
// the recording and a failed row stay, to be transcribed again. The start
// sets that time to 0 s plus one second per second of audio.
TEST_F(DesktopDictation, ACancelKeepsNothingUnlessTheTranscriptionWasLongOverdue) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  for (const bool overdue : {false, true}) {
    SCOPED_TRACE(overdue ? "cancelled long overdue" : "cancelled at once");
    // A dictation loads the model into a worker (a fresh one after a cancel).
    pid_t worker = 0;
    ASSERT_NO_FATAL_FAILURE(warm_worker(toggle, worker));

    const auto rows_before = rows().size();
    const auto files_before = recordings();
    const auto cancellations = count_in_log("Operation cancellation completed");
    // The allowance grows with the audio: a cancel at once comes well within
    // a whole sentence's, and the overdue one waits past the first words'.
    StoppedDictation stopped;
    ASSERT_NO_FATAL_FAILURE(
        dictate_to_a_stopped_worker(toggle, worker, stopped, overdue ? first_words() : d_->speech));
    if (overdue) std::this_thread::sleep_until(stopped.long_overdue() + 1s);
    EXPECT_TRUE(overlay_card_drawn_with("Transcribing...", 200 * 30));
    screenshot(overdue ? "e2e-hung-worker-overdue" : "e2e-hung-worker-transcribing");
    EXPECT_TRUE(overlay_viewable());
    click_overlay(220, 29);  // the compact card's cancel button
    EXPECT_TRUE(eventually([&] { return count_in_log("Operation cancellation completed") > cancellations; }, 30s))
        << log();
    EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
    EXPECT_EQ(pasted(), "");
    if (overdue) {
      std::vector<HistoryRow> now;
      ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
      EXPECT_EQ(now.back().transcription_text, "");
      EXPECT_FALSE(files_before.contains(now.back().file_name));
      EXPECT_TRUE(recordings().contains(now.back().file_name)) << now.back().file_name;
    } else {
      EXPECT_TRUE(eventually([&] { return count_in_log("Deleted the recording of a cancelled dictation") > 0; }, 30s))
          << log();
      EXPECT_EQ(rows().size(), rows_before);
      EXPECT_EQ(recordings(), files_before);
    }
    ::kill(worker, SIGKILL);  // never left behind, whatever the cancel did to it
  }

  // The next dictation gets its text.
  const auto rows_after = rows().size();
  const auto files_after = recordings();
  Dictated run = dictate(toggle, toggle);
  expect_dictated(run, rows_after, files_after, "after the hung worker");
}

// An orderly exit (SIGTERM, SIGINT, SIGHUP) loses no recording: one that
// still records is written and given a row; one whose transcription the
// exit ends keeps its recording and row. Either shows in History after the
// next start, ready to be transcribed. A recording left without a row (a
// crash between the two) gets one at the next start.
TEST_F(DesktopDictation, AnOrderlyExitKeepsWhatWasRecordedAndTheNextStartShowsIt) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const auto rows_before = rows().size();
    ready_target();
    toggle();
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak(first_words());
    end_app(signal);
    auto now = rows();
    ASSERT_EQ(now.size(), rows_before + 1) << log();
    EXPECT_EQ(now.back().transcription_text, "");
    ASSERT_TRUE(recordings().contains(now.back().file_name)) << now.back().file_name;
    EXPECT_GT(fs::file_size(data_dir() / "recordings" / now.back().file_name), 44u + kRate * 2);
    restart(std::string("after-") + strsignal(signal) + ".log");
  }

  {
    SCOPED_TRACE("SIGTERM while transcribing");
    pid_t worker = 0;
    ASSERT_NO_FATAL_FAILURE(warm_worker(toggle, worker));
    const auto rows_before = rows().size();
    StoppedDictation stopped;
    ASSERT_NO_FATAL_FAILURE(dictate_to_a_stopped_worker(toggle, worker, stopped, first_words()));
    end_app(SIGTERM);
    ::kill(worker, SIGKILL);
    auto now = rows();
    ASSERT_EQ(now.size(), rows_before + 1) << log();
    EXPECT_TRUE(recordings().contains(now.back().file_name)) << now.back().file_name;
  }

  {
    SCOPED_TRACE("a recording without a row");
    const auto rows_before = rows().size();
    const fs::path folder = data_dir() / "recordings";
    fs::copy_file(folder / rows().back().file_name, folder / "vumo-1700000000.wav");
    restart("after-orphan.log");
    auto now = rows();
    ASSERT_EQ(now.size(), rows_before + 1) << log();
    EXPECT_EQ(now.back().file_name, "vumo-1700000000.wav");
    EXPECT_EQ(now.back().transcription_text, "");
  }
  // Every kept recording is named by exactly one row.
  std::multiset<std::string> named;
  for (const auto& row : rows()) named.insert(row.file_name);
  for (const auto& file : recordings()) EXPECT_EQ(named.count(file), 1u) << file;
}

// The user's keyboard Ctrl pressed as the paste reaches the window is the
// user's alone: the chord's own Ctrl is up by then, so the paste leaves
// nothing down on the XTest device, and no exit lets go of the user's key
// or leaves one down: once the user lets go, no key is down anywhere.
TEST_F(DesktopDictation, NoPasteOrExitTouchesACtrlTheUserPressesAsThePasteArrives) {
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  const std::vector<std::string> ctrl{"Control_L"};
  struct Exit {
    const char* name;
    std::function<void()> end;
  };
  const Exit exits[] = {
      {"closing the main window (no tray to hide in)",
       [&] {
         const auto main = x().find("Vumo");
         ASSERT_TRUE(main);
         x().request_close(*main);
         ASSERT_TRUE(d_->app->wait(30s)) << log();
       }},
      {"SIGTERM", [&] { end_app(SIGTERM); }},
      {"SIGINT", [&] { end_app(SIGINT); }},
      {"SIGHUP", [&] { end_app(SIGHUP); }},
  };
  for (std::size_t i = 0; i < std::size(exits); ++i) {
    const Exit& exit = exits[i];
    SCOPED_TRACE(exit.name);
    const auto pastes = count_in_log("Text pasted successfully");
    bool pressed = false;
    const Dictated run =
        dictate_with_ctrl_pressed_at_the_chord([&] { return keyboard.press("Control_L"); }, toggle, pressed);
    ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
    ASSERT_TRUE(pressed) << "the chord never showed";
    ASSERT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > pastes; }, 30s)) << log();
    EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{}) << "the paste left a key down";
    ASSERT_EQ(keyboard.down_on_core(), ctrl) << "the paste let go of the user's Ctrl";
    ASSERT_NO_FATAL_FAILURE(exit.end());
    EXPECT_EQ(keyboard.down_on_core(), ctrl) << "the exit let go of the user's Ctrl";
    keyboard.release("Control_L");
    EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{});
    EXPECT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(restart("after-exit-" + std::to_string(i) + ".log"));
  }
}

// A Ctrl left down on the XTest device, which every XTest client shares,
// though the user's keyboard has let go of it (a killed run that held it
// for the user; a program that pressed it through XTest and ended, which
// a keyboard's release then let go of on the core keyboard): nobody holds
// it, and a press of it there through XTest changes nothing. A start (also
// after a run was killed) lets go of it, so a shortcut another program
// sends through XTest (a remote desktop, an on-screen keyboard, xdotool)
// keeps its Ctrl: it starts a dictation whose text arrives whole, instead
// of typing spaces into the window.
TEST_F(DesktopDictation, AStartLetsGoOfACtrlLeftDownOnTheXTestDeviceSoShortcutsSentThroughXTestWork) {
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  const std::vector<std::string> ctrl{"Control_L"};
  wait_for_shortcuts();
  ASSERT_EQ(vumo::testing::run_to_end({"xdotool", "keydown", "Control_L"}, 30s), std::optional<int>(0));
  ASSERT_TRUE(keyboard.press("Control_L"));
  ASSERT_TRUE(keyboard.release("Control_L"));
  ASSERT_NO_FATAL_FAILURE(end_app(SIGKILL));
  ASSERT_EQ(keyboard.down_on_xtest(), ctrl) << "the Ctrl left down";
  ASSERT_EQ(keyboard.down_on_core(), std::vector<std::string>{});

  ASSERT_NO_FATAL_FAILURE(restart("after-kill.log"));
  EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{}) << log();
  EXPECT_NE(log().find("Let go of Control_L left down on the XTest device and up on the core keyboard"),
            std::string::npos)
      << log();
  wait_for_shortcuts();
  const auto rows_before = rows().size();
  const auto files_before = recordings();
  const Dictated run = dictate([&] { press(kTranscribe); }, [&] { release(kTranscribe); });
  expect_dictated(run, rows_before, files_before, "the shortcut through XTest");
  EXPECT_EQ(run.pasted.find_first_not_of(' '), 0u) << "spaces before the text: '" << run.pasted << "'";
  EXPECT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
}

// A run killed in the middle of a typed text leaves the key it was
// pressing down on the XTest device, and the core keyboard shows it down:
// it repeats into the focused window until someone lets go of it. The next
// start lets go of the keys the typing named in its record for this
// display, and of no other key down there: a key another program holds
// through XTest stays that program's.
TEST_F(DesktopDictation, AStartLetsGoOfAKeyACrashedTypingLeftDownAndOfNoOther) {
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  ASSERT_NO_FATAL_FAILURE(end_app(SIGKILL));
  const fs::path record = data_dir() / "typed_keys_down";
  std::string header;
  {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode b = XKeysymToKeycode(display, XK_b);
    const KeyCode c = XKeysymToKeycode(display, XK_c);
    header = std::string("vumo typed keys\ndisplay ") + DisplayString(display) + "\n";
    std::ofstream(record) << header << int{b} << "\n";
    XTestFakeKeyEvent(display, b, True, CurrentTime);
    XTestFakeKeyEvent(display, c, True, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);  // the server keeps them down
  }
  const std::vector<std::string> both{"c", "b"};  // in the order of their keycodes
  ASSERT_EQ(keyboard.down_on_xtest(), both);
  ASSERT_EQ(keyboard.down_on_core(), both);

  ASSERT_NO_FATAL_FAILURE(restart("after-kill.log"));
  const std::vector<std::string> other{"c"};
  EXPECT_TRUE(eventually([&] { return keyboard.down_on_xtest() == other; }, 10s)) << log();
  EXPECT_EQ(keyboard.down_on_core(), other);
  EXPECT_TRUE(eventually([&] { return read_text(record) == header; }, 10s)) << read_text(record);
  release({"c"});
  EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{});
}

// Another program that sends keys through XTest and ends while it holds
// Ctrl leaves it down on the XTest device, which every XTest client shares
// (`xdotool keydown`; `xdotool --clearmodifiers`, which puts back the Ctrl
// the user holds on the keyboard as it ends): once the user's keyboard has
// let go of Ctrl, nobody holds it. Dictations with the shortcut on the
// keyboard are pasted and leave no key down, one after another: the user's
// next key types plainly, where Ctrl+A would select the whole text for the
// next paste to replace.
TEST_F(DesktopDictation, ACtrlAnEndedProgramLeftOnTheXTestDeviceIsNeverLeftDownByAPaste) {
  wait_for_shortcuts();
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  const std::vector<std::string> ctrl{"Control_L"};
  const auto on_keyboard = [&](bool down) {
    return [&keyboard, down] {
      for (const char* key : {"Control_L", "space"}) ASSERT_TRUE(down ? keyboard.press(key) : keyboard.release(key));
    };
  };
  struct Case {
    const char* name;
    std::vector<std::string> other_program;
    bool user_holds_ctrl;  // through the other program's run; else tapped after it
  };
  const Case cases[] = {
      {"xdotool keydown, then the user taps Ctrl", {"xdotool", "keydown", "Control_L"}, false},
      {"xdotool --clearmodifiers while the user holds Ctrl",
       {"xdotool", "key", "--clearmodifiers", "Shift_L"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.user_holds_ctrl) {
      ASSERT_TRUE(keyboard.press("Control_L"));
    }
    ASSERT_EQ(vumo::testing::run_to_end(c.other_program, 30s), std::optional<int>(0));
    if (!c.user_holds_ctrl) {
      ASSERT_TRUE(keyboard.press("Control_L"));
    }
    ASSERT_TRUE(keyboard.release("Control_L"));
    ASSERT_EQ(keyboard.down_on_xtest(), ctrl) << "the other program's Ctrl";
    ASSERT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
    for (int paste = 1; paste <= 2; ++paste) {
      SCOPED_TRACE("paste " + std::to_string(paste));
      const auto pastes = count_in_log("Text pasted successfully");
      const Dictated run = dictate(on_keyboard(true), on_keyboard(false));
      ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
      EXPECT_LE(word_error_rate(kSentence, run.pasted), 0.15) << run.pasted;
      ASSERT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > pastes; }, 30s)) << log();
      EXPECT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
      EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{});
      ASSERT_TRUE(keyboard.press("a"));
      ASSERT_TRUE(keyboard.release("a"));
      EXPECT_TRUE(eventually([&] { return pasted() == run.pasted + "a"; }, 10s))
          << "the user's next key: '" << pasted() << "'";
    }
  }
  EXPECT_EQ(typed_elsewhere(), "");
}

// A program that holds Ctrl through XTest while it runs (an on-screen
// keyboard's latched modifier, a remote-desktop user's held key), pressed
// as a paste chord reaches the window: the paste, Vumo's exit and the next
// start leave it down, so that program's next key arrives with it (Ctrl+A,
// which selects the text, instead of an "a").
TEST_F(DesktopDictation, ACtrlARunningProgramHoldsStaysDownAcrossAPasteAnExitAndAStart) {
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  XTestKeys program;
  ASSERT_TRUE(program.ok());
  const std::vector<std::string> ctrl{"Control_L"};
  const auto next_key_has_ctrl = [&] {
    const std::size_t before = target_presses("a").size();
    program.press("a");
    program.release("a");
    std::vector<unsigned> states;
    EXPECT_TRUE(eventually([&] { return (states = target_presses("a")).size() > before; }, 10s));
    return !states.empty() && (states.back() & ControlMask) != 0;
  };
  const auto pastes = count_in_log("Text pasted successfully");
  bool pressed = false;
  const Dictated run = dictate_with_ctrl_pressed_at_the_chord(
      [&] { return program.press("Control_L"); }, [&] { second_launch("--toggle-transcription"); }, pressed);
  ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
  ASSERT_TRUE(pressed) << "the chord never showed";
  ASSERT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > pastes; }, 30s)) << log();
  EXPECT_EQ(keyboard.down_on_core(), ctrl) << "the paste let go of the program's Ctrl";
  EXPECT_TRUE(next_key_has_ctrl()) << "after the paste";
  EXPECT_EQ(pasted(), run.pasted);

  ASSERT_NO_FATAL_FAILURE(end_app(SIGTERM));
  EXPECT_EQ(keyboard.down_on_core(), ctrl) << "the exit let go of the program's Ctrl";
  ASSERT_NO_FATAL_FAILURE(restart("after-exit.log"));
  EXPECT_EQ(keyboard.down_on_core(), ctrl) << "the start let go of the program's Ctrl\n" << log();
  ASSERT_NO_FATAL_FAILURE(ready_target());
  EXPECT_TRUE(next_key_has_ctrl()) << "after the start";
  EXPECT_EQ(pasted(), "");

  program.release("Control_L");
  EXPECT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
  EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{});
}

// Data that reads only in part costs no dictation and deletes nothing: a
// history limit stored as text does not let its default (5) delete older
// dictations; a history.db damaged beyond its first page while the
// application runs is kept aside at the next save, which lands in a fresh
// database with every row that could still be read; and a dictation that
// can store neither its recording nor its row says both.
TEST_F(DesktopDictation, DataThatReadsOnlyInPartNeverCostsADictation) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  const fs::path db = data_dir() / "history.db";
  {
    SCOPED_TRACE("an unreadable history limit");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    for (int i = 1; i <= 6; ++i) {
      const std::string name = "vumo-" + std::to_string(1700000000 + i) + ".wav";
      std::ofstream(data_dir() / "recordings" / name) << "RIFF";
      const std::string sql = "INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                              "transcription_text) VALUES ('" + name + "', " + std::to_string(1700000000 + i) +
                              ", 0, 'Recording', 'older dictation')";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_close(raw);
    const auto files_before = recordings();
    Dictated run = dictate(toggle, toggle);
    expect_dictated(run, 6, files_before, "limit stored as text");
    EXPECT_EQ(rows().size(), 7u);
    EXPECT_EQ(recordings().size(), 7u);
    EXPECT_NE(log().find("Retention deletes nothing"), std::string::npos) << log();
  }
  {
    SCOPED_TRACE("history.db damaged beyond its first page");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 1; i <= 300; ++i) {
      const std::string sql = "INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                              "transcription_text) VALUES ('', " + std::to_string(1600000000 + i) +
                              ", 1, 'Recording', 'kept dictation')";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    const auto rows_before = rows().size();
    {
      std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);  // page 2, the table's root
      f << std::string(4096, '\x5a');
    }
    const auto files_before = recordings();
    Dictated run = dictate(toggle, toggle);
    expect_dictated(run, rows_before, files_before, "damaged history");
    EXPECT_NE(log().find("history.db could not be read"), std::string::npos) << log();
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(data_dir())) kept |= entry.path().extension() == ".corrupt";
    EXPECT_TRUE(kept);
  }
  {
    SCOPED_TRACE("neither the recording nor the row can be written");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const fs::path folder = data_dir() / "recordings";
    fs::rename(folder, data_dir() / "recordings.away");
    std::ofstream(folder) << "a file where the folder was";
    Dictated run = dictate(toggle, toggle);
    ASSERT_FALSE(run.pasted.empty()) << log();
    EXPECT_TRUE(eventually([&] { return log().find("Telling the user DictationNotSaved") != std::string::npos; }, 30s))
        << log();
    App show(home() / "show.log", {});
    EXPECT_EQ(show.wait(30s), std::optional<int>(0)) << show.log();
    ASSERT_NO_FATAL_FAILURE(wait_for_main_window());
    screenshot("e2e-dictation-not-saved-notice");
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    fs::remove(folder);
    fs::rename(data_dir() / "recordings.away", folder);
  }
  EXPECT_TRUE(d_->app->running());
}


// The microphone goes away in the middle of a dictation (its source is
// unloaded): the recording ends there by itself, the words spoken before
// are pasted and kept in the history, and the overlay says why it ended;
// once the microphone is back the next dictation works without a restart.
TEST_F(DesktopDictation, AMicrophoneLostMidDictationDeliversWhatItHeardAndTheNextOneWorks) {
  const auto rows_before = rows().size();
  const auto files_before = recordings();
  const auto notice_cards = [&] {
    return count_in_log("overlay 'notice': shown") + count_in_log("overlay 'live_notice': shown");
  };
  const auto notice_cards_before = notice_cards();
  ready_target();
  second_launch("--toggle-transcription");
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  speak();
  ASSERT_TRUE(d_->pulse->unload_module(d_->mic_module));

  std::string text;
  ASSERT_TRUE(eventually([&] { return !(text = pasted()).empty(); }, 120s)) << log();
  EXPECT_LE(word_error_rate(kSentence, text), 0.15) << text;
  EXPECT_EQ(count_in_log("The microphone failed during the recording of binding transcribe"), 1u) << log();
  // Delivered: the overlay would hide at once; it shows the notice instead.
  // The delivery either hides the overlay or shows the notice: once the
  // notice card is up, nothing of this dictation hides it before its time.
  EXPECT_TRUE(eventually([&] { return notice_cards() > notice_cards_before && overlay_viewable(); }, 10s)) << log();
  screenshot("e2e-microphone-lost-notice");
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 10s)) << log();
  EXPECT_EQ(words_of(now.back().transcription_text), words_of(text));
  EXPECT_FALSE(files_before.contains(now.back().file_name));
  EXPECT_TRUE(recordings().contains(now.back().file_name));
  ASSERT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();

  // The microphone is back: the next dictation records it.
  ASSERT_TRUE(d_->pulse->add_pipe_source({.source_name = kMic, .rate = kRate, .channels = 1}));
  ASSERT_TRUE(d_->pulse->set_default_source(kMic));
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  const auto files_kept = recordings();
  Dictated run = dictate(toggle, toggle);
  expect_dictated(run, rows_before + 1, files_kept, "the microphone back");
  EXPECT_TRUE(d_->app->running());
}

// Keys of the shortcut still held when a dictation ends: the shortcut's
// grab takes every key while its key is down, so the paste waits until the
// keys are up, then the text arrives once, in the window dictated into.
// First the user lets go of Ctrl and keeps Space down; then the microphone
// goes away while the keys are held, which ends the recording early.
TEST_F(DesktopDictation, AShortcutKeyStillHeldHoldsThePasteBackUntilItIsUp) {
  const std::string kWaiting = "Waiting for the keys to be released before pasting";
  wait_for_shortcuts();
  {
    SCOPED_TRACE("Ctrl released first, Space held on");
    ready_target();
    press(kTranscribe);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak();
    const auto waits = count_in_log(kWaiting);
    release({"Control_L"});
    ASSERT_TRUE(eventually([&] { return count_in_log(kWaiting) > waits; }, 120s)) << log();
    EXPECT_EQ(pasted(), "");
    // The card says why the text waits.
    EXPECT_TRUE(overlay_card_drawn_with("Warte auf das Loslassen der Tasten zum Einfügen...", 200 * 30));
    screenshot("e2e-waiting-for-keys-de");
    release({"space"});
    std::string text;
    ASSERT_TRUE(eventually([&] { return !(text = pasted()).empty(); }, 30s)) << log();
    EXPECT_LE(word_error_rate(kSentence, text), 0.15) << text;
    EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
    EXPECT_EQ(count_in_log("Failed to paste transcription"), 0u) << log();
  }
  {
    SCOPED_TRACE("the microphone lost while the keys are held");
    ready_target();
    press(kTranscribe);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak();
    const auto waits = count_in_log(kWaiting);
    ASSERT_TRUE(d_->pulse->unload_module(d_->mic_module));
    ASSERT_TRUE(eventually([&] { return count_in_log(kWaiting) > waits; }, 120s)) << log();
    EXPECT_EQ(pasted(), "");
    release(kTranscribe);
    std::string text;
    ASSERT_TRUE(eventually([&] { return !(text = pasted()).empty(); }, 30s)) << log();
    EXPECT_LE(word_error_rate(kSentence, text), 0.15) << text;
    // The user is told the recording was cut short, not that the paste failed.
    EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: RecordingInterrupted (dictation)") == 1; }, 10s))
        << log();
    EXPECT_EQ(count_in_log("Notice stored: PasteFailed"), 0u) << log();
    EXPECT_TRUE(overlay_card_drawn_with("Aufnahme unterbrochen", 150 * 30));
    screenshot("e2e-recording-interrupted-notice");
  }
  EXPECT_EQ(typed_elsewhere(), "");
  EXPECT_TRUE(d_->app->running());
}

// The shortcut held again for the next dictation before the text of the one
// released arrives (past the release's deferral, while the text is still
// transcribed: the endpoint's answer comes once the key is down, as a slow
// machine's would; the new recording begins only after the text has begun
// to wait for the key, its sound server held up meanwhile): the text waits
// until it is let go, and meanwhile the new dictation's recording card says
// that the text follows then.
TEST_F(DesktopDictation, ATextThatWaitsForTheNextDictationsShortcutSaysSoOnItsCard) {
  const std::string kWaits = "overlay: the text released before waits for the shortcut's release";
  const std::string kOver = "overlay: the text released before no longer waits for the shortcut";
  std::atomic<bool> pressed_again = false;
  d_->before_llm_answer = [&] { (void)eventually([&] { return pressed_again.load(); }, 30s); };
  wait_for_shortcuts();
  for (const auto after_release : {100ms, 150ms}) {
    SCOPED_TRACE("pressed again " + std::to_string(after_release.count()) + " ms after the release");
    const auto told = count_in_log(kWaits);
    const auto over = count_in_log(kOver);
    pressed_again = false;
    ASSERT_NO_FATAL_FAILURE(hold_and_speak(kTranscribeWithPostProcess));
    release(kTranscribeWithPostProcess);
    std::this_thread::sleep_for(after_release);
    const auto waits_for_keys = count_in_log("Waiting for the keys to be released before pasting");
    d_->pulse->pause();
    press(kTranscribeWithPostProcess);
    pressed_again = true;
    const bool waited =
        eventually([&] { return count_in_log("Waiting for the keys to be released before pasting") > waits_for_keys; },
                   30s);
    d_->pulse->resume();
    ASSERT_TRUE(waited) << log();
    ASSERT_TRUE(eventually([&] { return count_in_log(kWaits) == told + 1; }, 120s)) << log();
    EXPECT_EQ(pasted(), "");
    EXPECT_TRUE(overlay_card_drawn_with("Previous text pastes when you let go", 200 * 30));
    screenshot("e2e-text-waits-for-the-shortcut-" + std::to_string(after_release.count()) + "ms");
    release(kTranscribeWithPostProcess);
    std::string text;
    ASSERT_TRUE(eventually([&] { return !(text = pasted()).empty(); }, 30s)) << log();
    EXPECT_LE(word_error_rate(kSentence, text), 0.15) << text;
    EXPECT_TRUE(eventually([&] { return count_in_log(kOver) == over + 1; }, 10s)) << log();
    // The second dictation, let go at once, ends too.
    EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 60s)) << log();
  }
  EXPECT_EQ(typed_elsewhere(), "");
}

// Keys the user types right after a dictation, as its text arrives: each
// reaches the window with only the modifiers the user holds, never with
// the paste chord's Ctrl ("a" as Ctrl+A, which selects the whole text for
// the next key to replace), from a keyboard or from another program, 10 to
// 90 ms after the chord reached the window.
TEST_F(DesktopDictation, KeysTypedAsThePasteArrivesReachTheWindowWithoutItsCtrl) {
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  XTestKeys program;
  ASSERT_TRUE(program.ok());
  wait_for_shortcuts();
  struct Case {
    bool from_keyboard;
    Ms after;
  };
  const Case cases[] = {{true, 10ms}, {true, 30ms}, {true, 50ms}, {true, 70ms},
                        {true, 90ms}, {false, 10ms}, {false, 50ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from_keyboard ? "keyboard, " : "program, ") + std::to_string(c.after.count()) +
                 " ms after the chord");
    const auto rows_before = rows().size();
    const auto presses_before = target_presses("a").size();
    {
      AtTheChord hand(chords(), [&](SteadyClock::time_point chord) {
        std::this_thread::sleep_until(chord + c.after);
        if (c.from_keyboard) {
          keyboard.press("a");
          keyboard.release("a");
        } else {
          program.press("a");
          program.release("a");
        }
      });
      const Dictated run = dictate([&] { press(kTranscribe); }, [&] { release(kTranscribe); });
      ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
      ASSERT_TRUE(eventually([&] { return hand.done(); }, 30s)) << "no chord\n" << log();
    }
    std::vector<HistoryRow> now;
    ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
    const std::string row = now.back().transcription_text;
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = pasted();
      return text == row + "a" || text == "a" + row;
    }, 10s)) << "the window holds '" << text << "' for '" << row << "'";
    const auto states = target_presses("a");
    ASSERT_GT(states.size(), presses_before);
    EXPECT_EQ(states.back() & ControlMask, 0u) << "the user's a reached the window with Ctrl";
  }
  EXPECT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
  EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{});
  EXPECT_EQ(typed_elsewhere(), "");
}

// Another program that holds the whole keyboard on a window of its own (a
// screen locker, a password prompt, a remote-desktop window that captures
// the keys), and counts the key presses its grab brings it.
class KeyboardGrabber {
 public:
  KeyboardGrabber() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 8, 8, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    // The grab needs the window viewable, which takes the server a moment.
    grabbed_ = eventually([&] {
      return XGrabKeyboard(display_, window_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    }, 5s);
  }
  ~KeyboardGrabber() {
    if (display_) XCloseDisplay(display_);
  }
  KeyboardGrabber(const KeyboardGrabber&) = delete;
  KeyboardGrabber& operator=(const KeyboardGrabber&) = delete;

  bool grabbed() const { return grabbed_; }
  // The key presses the grab has brought so far.
  int presses() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) ++presses_;
    }
    return presses_;
  }

 private:
  Display* display_;
  ::Window window_ = 0;
  bool grabbed_ = false;
  int presses_ = 0;
};

// A dictation whose text comes while another program holds the keyboard:
// every key sent would go to that program, so none is: the text stays on
// the clipboard and in History, neither the program nor the window gets a
// key, and the user is told as soon as the text is there. Once the program
// lets go, the next dictation is pasted as usual.
TEST_F(DesktopDictation, ATextIsNeverSentIntoAKeyboardAnotherProgramHolds) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  wait_for_shortcuts();
  const auto rows_before = rows().size();
  ready_target();
  toggle();
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  speak();
  auto grabber = std::make_unique<KeyboardGrabber>();
  ASSERT_TRUE(grabber->grabbed());
  toggle();
  ASSERT_TRUE(eventually([&] {
    return count_in_log("Text not pasted (another program holds the keyboard); left on the clipboard") == 1;
  }, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteKeyboardGrabbed (delivery)") == 1; }, 10s))
      << log();
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  auto text = (*clipboard)->read_text();
  ASSERT_TRUE(text && *text) << log();
  EXPECT_EQ(**text, now.back().transcription_text);
  EXPECT_EQ(grabber->presses(), 0);
  EXPECT_EQ(pasted(), "");
  EXPECT_TRUE(overlay_card_drawn_with("Keyboard Held by Another Program", 150 * 30));
  screenshot("e2e-keyboard-held-by-another-program");

  grabber.reset();
  const auto files_before = recordings();
  const Dictated run = dictate(toggle, toggle);
  expect_dictated(run, rows_before + 1, files_before, "once the program let go");
  EXPECT_EQ(typed_elsewhere(), "");
}

// The user's own input in the middle of a typed text: F10 (a program's
// menu opens on it and takes the keys after it, without a grab), Alt
// pressed and let go (a menu bar's keyboard mode), a click in the window
// (it moves the caret). The typing stops before its next key: the window
// has a true beginning of the History row and the clipboard exactly the
// rest, the user is told, and nothing is reported typed. No typed key goes
// out with the user's Alt.
TEST_F(DesktopDictation, TheUsersOwnKeyOrClickMidTextStopsTheTypingWithTheRestOnTheClipboard) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  const std::string kWaiting = "Keys of the keyboard are down; typing the rest once they are up";
  const auto click = [&](bool down) {
    Display* display = x_display();
    int root_x = 0, root_y = 0;
    ::Window child = None;
    XTranslateCoordinates(display, d_->target_window, DefaultRootWindow(display), 40, 40, &root_x, &root_y, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
    XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
    XSync(display, False);
    return true;
  };
  struct Case {
    std::string name;
    std::function<bool(bool)> press;  // down or up
    bool pauses;                      // a modifier: the typing waits for it to come up first
    std::string notice;
  };
  const Case cases[] = {
      {"F10", [&](bool down) { return down ? keyboard.press("F10") : keyboard.release("F10"); }, false,
       "TypingStoppedByKey"},
      {"Alt let go", [&](bool down) { return down ? keyboard.press("Alt_L") : keyboard.release("Alt_L"); }, true,
       "TypingStoppedByKey"},
      {"a click in the window", click, false, "TypingStoppedByClick"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows_before = rows().size();
    const std::string notice = "Notice stored: " + c.notice + " (delivery)";
    const auto notices = count_in_log(notice);
    const auto pastes = count_in_log("Text pasted successfully");
    const auto waits = count_in_log(kWaiting);
    // The window holds on in each text, as it did in the one before.
    const auto holds = [&] {
      const std::string target = read_text(home() / "target.log");
      std::size_t n = 0;
      for (auto at = target.find("text_target: holding"); at != std::string::npos;
           at = target.find("text_target: holding", at + 1))
        ++n;
      return n;
    };
    const std::size_t held_before = holds();
    ASSERT_NO_FATAL_FAILURE(dictate_until([&] { return holds() > held_before; }));
    ASSERT_TRUE(c.press(true));
    d_->target->signal(SIGUSR2);
    if (c.pauses) {
      // The typing has seen the key and waits.
      EXPECT_TRUE(eventually([&] { return count_in_log(kWaiting) > waits; }, 30s)) << log();
    }
    ASSERT_TRUE(c.press(false));
    std::string text;
    ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
    std::string typed;
    std::string rest;
    EXPECT_TRUE(typing_split(**clipboard, text, typed, rest));
    EXPECT_FALSE(typed.empty()) << "nothing was typed before the user's input";
    EXPECT_TRUE(eventually([&] { return count_in_log(notice) == notices + 1; }, 10s)) << log();
    EXPECT_EQ(count_in_log("Text pasted successfully"), pastes) << log();
    EXPECT_EQ(target_presses_with(Mod1Mask), std::vector<std::string>{}) << "typed keys went out with the user's Alt";
    EXPECT_EQ(typed_elsewhere(), "");
  }
}

// Another program that grabs the whole keyboard in the middle of a typed
// text (a screen locker, a password prompt) and keeps it: it gets none of
// the text's keys; the window has a true beginning of the text, the
// clipboard exactly the rest, and the user is told that another program
// held the keyboard.
TEST_F(DesktopDictation, AKeyboardAnotherProgramGrabsMidTextGetsNoneOfTheTextAndTheRestIsOnTheClipboard) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const auto rows_before = rows().size();
  ASSERT_NO_FATAL_FAILURE(dictate_until_the_window_holds());
  KeyboardGrabber locker;
  ASSERT_TRUE(locker.grabbed());
  d_->target->signal(SIGUSR2);
  // The card says what the text waits for while the typing's limit runs.
  ASSERT_TRUE(eventually([&] { return count_in_log("overlay 'waiting_for_keyboard': shown") == 1; }, 30s)) << log();
  EXPECT_TRUE(overlay_card_drawn_with("Waiting for the keyboard to be free...", 200 * 30));
  screenshot("e2e-waiting-for-the-keyboard");
  std::string text;
  ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
  std::string typed;
  std::string rest;
  EXPECT_TRUE(typing_split(**clipboard, text, typed, rest));
  EXPECT_FALSE(typed.empty()) << "nothing was typed before the grab";
  EXPECT_EQ(locker.presses(), 0);
  EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteKeyboardGrabbed (delivery)") == 1; }, 10s))
      << log();
  EXPECT_EQ(count_in_log("Text pasted successfully"), 0) << log();
  EXPECT_TRUE(overlay_card_drawn_with("Keyboard Held by Another Program", 150 * 30));
  screenshot("e2e-keyboard-grabbed-mid-text-notice");
  EXPECT_EQ(typed_elsewhere(), "");
}

// A second and a third dictation, released while the first text is still
// typed into a window (one that holds on mid-text), wait their turn;
// meanwhile the user moves to another window. The first typing stops, its
// rest on the clipboard; the texts behind it, dictated into the first
// window, are not typed into the other one: they are in History and on the
// clipboard after the first text's rest, each on a line of its own, and the
// user is told of each.
TEST_F(DesktopDictation, ATextThatWaitedBehindATypingIsNotTypedIntoTheWindowTheFocusMovedTo) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const auto rows_before = rows().size();
  ASSERT_NO_FATAL_FAILURE(dictate_until_the_window_holds());
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  for (std::size_t behind = 1; behind <= 2; ++behind) {
    const auto recordings_ready = count_in_log("recording is ready");
    toggle();
    ASSERT_TRUE(eventually([&] { return count_in_log("recording is ready") > recordings_ready; }, 30s)) << log();
    ASSERT_NO_FATAL_FAILURE(speak(first_words()));
    toggle();
    ASSERT_TRUE(eventually([&] { return count_in_log("Waiting for the text before this one to go out") == behind; },
                           60s))
        << log();
  }
  x().focus(d_->other_window);
  ASSERT_TRUE(eventually([&] { return x().focused() == d_->other_window; }, 10s));
  EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: TypingFocusMoved (delivery)") == 1; }, 30s))
      << log();
  ASSERT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteFocusMoved (delivery)") == 2; }, 30s))
      << log();
  d_->target->signal(SIGUSR2);
  EXPECT_EQ(count_in_log("Text not pasted (the text waited its turn and another window has the focus now)"), 2)
      << log();
  EXPECT_EQ(count_in_log("Text pasted successfully"), 0) << log();
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 3; }, 30s)) << log();
  // The first dictation's row is the one post-processed; the texts behind
  // it follow in the order they were released.
  const HistoryRow& first = now[rows_before];
  ASSERT_TRUE(first.post_processed_text) << log();
  const std::string behind = now[rows_before + 1].transcription_text + "\n" + now[rows_before + 2].transcription_text;
  std::string typed;
  std::string left;
  EXPECT_TRUE(eventually([&] {
    typed = pasted();
    left = clipboard_text(**clipboard);
    return first.post_processed_text->starts_with(typed) &&
           left == first.post_processed_text->substr(typed.size()) + "\n" + behind;
  }, 10s)) << "the window: '" << typed << "'\nthe clipboard: '" << left << "'\n" << log();
  EXPECT_EQ(typed_elsewhere(), "");
  // The second dictation is the newest: its notice shows on the overlay,
  // once its page has drawn the card (the window takes the card's shape).
  EXPECT_TRUE(eventually([&] {
    return count_in_log("overlay 'notice': shown") + count_in_log("overlay 'live_notice': shown") == 1 &&
           overlay_viewable();
  }, 10s)) << log();
  const auto area = [&] {
    int sum = 0;
    for (const auto& r : x().shape(d_->overlay)) sum += r.width * r.height;
    return sum;
  };
  const int transcribing_area = area();
  int last_area = 0;
  (void)eventually([&] {
    const int now = area();
    const bool settled = now != transcribing_area && now == last_area;
    last_area = now;
    return settled;
  }, 10s);
  screenshot("e2e-waited-text-on-clipboard");
}

// A terminal (xterm) cannot be asked whether it has read the keys sent to
// it (it announces no _NET_WM_PING), so the spare keys a text beyond the
// layout binds for it stay bound a while after their last press, for it
// to read them late: a text that needs more than there are takes them all
// and stops where they run out, the rest on the clipboard. A text dictated
// right after into another program, needing other characters beyond the
// layout, waits for the terminal's keys to be let go instead of stopping
// at its first such character: it arrives whole and is told pasted (once
// they are let go, `spare_keep_limit` after the terminal's last key), and
// the keymap is the user's again.
TEST_F(DesktopDictation, SpareKeysTypedIntoATerminalNeverCutTheNextTextIntoAnotherProgram) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const auto keymap = core_keymap(x_display());
  // The terminal's shell reads every key as it comes (raw) into a file,
  // and shows it.
  const fs::path typed_in_terminal = home() / "terminal.txt";
  std::unique_ptr<Child> terminal;
  std::optional<XReader::Window> window;
  ASSERT_NO_FATAL_FAILURE(start_terminal(typed_in_terminal, terminal, window));
  const auto toggle = [&] { second_launch("--toggle-post-process"); };
  const auto told_pasted = [&](std::size_t times) {
    return eventually([&] { return count_in_log("Text pasted successfully") == times; }, 30s);
  };

  const auto rows_before = rows().size();
  toggle();
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  speak();
  toggle();
  std::string first;
  ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, first));
  ASSERT_TRUE(first.ends_with(kBeyondTheSpareKeys)) << first;
  std::string in_terminal;
  std::string rest;
  EXPECT_TRUE(eventually([&] {
    in_terminal = read_text(typed_in_terminal);
    rest = clipboard_text(**clipboard);
    return !rest.empty() && in_terminal + rest == first;
  }, 30s)) << "the terminal: '" << in_terminal << "'\nthe clipboard: '" << rest << "'\nHistory: '" << first << "'\n"
           << log();
  ASSERT_TRUE(eventually([&] { return count_in_log("Notice stored: TypingSpareKeysRunOut (delivery)") == 1; }, 10s))
      << log();
  XRaiseWindow(x_display(), *window);
  XSync(x_display(), False);
  screenshot("e2e-spare-keys-into-a-terminal");

  // At once, while every spare key is kept for the terminal.
  ready_target();
  toggle();
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  speak(first_words());
  // Had they been let go already, the second text would show nothing.
  EXPECT_NE(core_keymap(x_display()), keymap) << "the terminal's spare keys went before the second text";
  toggle();
  std::string second;
  ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before + 1, second));
  ASSERT_TRUE(second.ends_with(kOtherThanTheSpareKeys)) << second;
  EXPECT_TRUE(eventually([&] { return pasted() == second; }, 30s))
      << "the window: '" << pasted() << "'\nHistory: '" << second << "'\nthe clipboard: '"
      << clipboard_text(**clipboard) << "'\n" << log();
  EXPECT_TRUE(told_pasted(1)) << log();
  EXPECT_EQ(count_in_log("Text typed only in part"), 1u) << log();
  EXPECT_EQ(clipboard_text(**clipboard), rest);
  EXPECT_EQ(read_text(typed_in_terminal), in_terminal);
  EXPECT_EQ(typed_elsewhere(), "");
  EXPECT_TRUE(eventually([&] { return core_keymap(x_display()) == keymap; }, 30s));
  screenshot_of_the_target("e2e-spare-keys-after-a-terminal");
}

// A terminal (xterm) given the same text again gets it whole again: the
// spare keys its characters need stay bound for their keep time after the
// last press that used them, whatever marked the terminal as their reader
// before: the first text, whose keys were let go on their time, or the
// application before it ended (an orderly quit, a kill) and started again.
// Every text is told pasted and the keymap is the user's again after it.
TEST_F(DesktopDictation, ATerminalGivenTheSameTextAgainGetsItWholeAlsoAcrossAQuitAndAStart) {
  const auto keymap = core_keymap(x_display());
  const fs::path typed_in_terminal = home() / "terminal.txt";
  std::unique_ptr<Child> terminal;
  std::optional<XReader::Window> window;
  ASSERT_NO_FATAL_FAILURE(start_terminal(typed_in_terminal, terminal, window));
  std::string expected;  // what the terminal has read
  const auto dictate = [&] {
    const auto pastes = count_in_log("Text pasted successfully");
    std::string text;
    ASSERT_NO_FATAL_FAILURE(dictate_row(text));
    ASSERT_TRUE(text.ends_with(kWithinTheSpareKeys)) << text;
    expected += text;
    EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") == pastes + 1; }, 30s)) << log();
    std::string in_terminal;
    EXPECT_TRUE(eventually([&] { return (in_terminal = read_text(typed_in_terminal)) == expected; }, 10s))
        << "the terminal: '" << in_terminal << "'\nexpected: '" << expected << "'\n" << log();
  };
  struct Case {
    std::string name;
    int signal;  // that ends the application before the second text; 0: none
  };
  const Case cases[] = {{"its keys let go on their time", 0}, {"a quit and a start", SIGTERM}, {"a kill and a start", SIGKILL}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(dictate());
    if (c.signal == 0) {
      EXPECT_TRUE(eventually([&] { return core_keymap(x_display()) == keymap; }, 30s));
    } else {
      ASSERT_NO_FATAL_FAILURE(end_app(c.signal));
      ASSERT_NO_FATAL_FAILURE(restart("vumo-" + std::to_string(i) + ".log"));
      x().focus(*window);
      ASSERT_TRUE(eventually([&] { return x().focused() == *window; }, 10s)) << x().name(x().focused());
    }
    ASSERT_NO_FATAL_FAILURE(dictate());
    EXPECT_TRUE(eventually([&] { return core_keymap(x_display()) == keymap; }, 30s));
    // It read every text as it came: it is seen to have when its keys go,
    // also those an earlier start left it.
    EXPECT_EQ(count_in_log("Notice stored: TypingMayNotHaveArrived"), 0u) << log();
    EXPECT_EQ(count_in_log("Notice stored: TypingBeforeEndMayNotHaveArrived"), 0u) << log();
  }
  EXPECT_EQ(typed_elsewhere(), "");
}

// A slow window without the ping given two texts that need more spare keys
// together than there are: the second waits for the keys kept for the
// first to be let go, the overlay saying that it waits for the window, and
// then arrives whole, told pasted, instead of stopping at its first
// character that needs one of them.
TEST_F(DesktopDictation, ASlowWindowWithoutThePingGivenTwoTextsBeyondTheSpareKeysGetsBothWhole) {
  ready_target();
  std::string both;
  for (int i = 0; i < 2; ++i) {
    std::string text;
    ASSERT_NO_FATAL_FAILURE(dictate_row(text));
    ASSERT_TRUE(text.ends_with(i == 0 ? kCyrillicFifteen : kGreekFifteen)) << text;
    both += text;
    EXPECT_TRUE(eventually([&] { return pasted() == both; }, 30s))
        << "the window: '" << pasted() << "'\nexpected: '" << both << "'\n" << log();
    EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") == static_cast<std::size_t>(i + 1); },
                           30s)) << log();
  }
  EXPECT_EQ(count_in_log("overlay 'waiting_for_paste': shown"), 1u) << log();
  EXPECT_EQ(count_in_log("Text typed only in part"), 0u) << log();
  EXPECT_EQ(typed_elsewhere(), "");
}

// A window without the ping whose program is stopped while its text is
// typed, and stays stopped for four times the keep time (3 s here, 10 s
// for a user), shows the whole text once it goes on: its spare keys stay
// bound while it is stopped.
TEST_F(DesktopDictation, AWindowWithoutThePingStoppedPastTheKeepTimeGetsItsTextOnceItGoesOn) {
  const auto keymap = core_keymap(x_display());
  ready_target();
  std::string text;
  ASSERT_NO_FATAL_FAILURE(dictate_row(text, [&] { d_->target->signal(SIGSTOP); }));
  ASSERT_TRUE(text.ends_with(kWithinTheSpareKeys)) << text;
  EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") == 1; }, 30s)) << log();
  const auto typed_at = SteadyClock::now();
  std::this_thread::sleep_until(typed_at + 12s);
  d_->target->signal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return pasted() == text; }, 30s))
      << "the window: '" << pasted() << "'\nHistory: '" << text << "'\n" << log();
  EXPECT_TRUE(eventually([&] { return core_keymap(x_display()) == keymap; }, 30s));
  EXPECT_EQ(typed_elsewhere(), "");
}

// A window without the ping whose program hangs in the first key press of
// its text (blocked, not stopped: nothing shows whether it reads) for four
// times the keep time (3 s here, 10 s for a user) may lack characters of
// the text typed through spare keys, which are let go on their time: the
// user is told so as they go, with the whole text on the clipboard. When
// Vumo quits and starts again meanwhile, the next start keeps the keys for
// the rest of their time and then tells the user that an earlier text may
// not have arrived whole, which only History has now.
TEST_F(DesktopDictation, AWindowWithoutThePingThatHangsPastTheKeepTimeIsToldOfWithTheWholeTextOnTheClipboard) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const auto keymap = core_keymap(x_display());
  struct Case {
    std::string name;
    bool xlib;  // else the test's GTK window, held until it is let go
    int restart = 0;  // the signal that ends Vumo right after the text, before it starts again
  };
  const Case cases[] = {{"a GTK window held in the text's first key press", false},
                        {"an Xlib window asleep in the text's first key press", true},
                        {"the same, Vumo quitting and starting again right after the text", true, SIGTERM},
                        {"the same, Vumo killed and started again right after the text", true, SIGKILL}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::optional<TextWindow> xlib;
    if (c.xlib) {
      // Asleep far past the keep time and a start of the application.
      xlib.emplace("view", std::vector<std::string>{"no-ping", c.restart ? "stall=1:60000" : "stall=1:12000"},
                   VUMO_XLIB_TEXT_WINDOW);
      ASSERT_TRUE(xlib->wait_ready());
    } else {
      ready_target();
    }
    const auto told = count_in_log("Notice stored: TypingMayNotHaveArrived (delivery)");
    const auto pasted_before = count_in_log("Text pasted successfully");
    std::string text;
    ASSERT_NO_FATAL_FAILURE(dictate_row(text));
    ASSERT_TRUE(text.ends_with(kWithinTheSpareKeys)) << text;
    EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") == pasted_before + 1; }, 30s))
        << log();
    const auto typed_at = SteadyClock::now();
    if (c.restart) {
      ASSERT_NO_FATAL_FAILURE(end_app(c.restart));
      EXPECT_EQ(count_in_log("Notice stored: TypingMayNotHaveArrived (delivery)"), told) << log();
      // The main page's console says which toasts it drew.
      setenv("VUMO_PAGE_CONSOLE", "1", 1);
      ASSERT_NO_FATAL_FAILURE(restart("vumo-" + std::to_string(i) + ".log"));
      unsetenv("VUMO_PAGE_CONSOLE");
      EXPECT_TRUE(eventually([&] {
        return count_in_log("Notice stored: TypingBeforeEndMayNotHaveArrived (delivery)") == 1;
      }, 30s)) << log();
      auto main = x().find("Vumo");
      ASSERT_TRUE(main) << log();
      EXPECT_TRUE(testing::toasts_drawn(*d_->app, *main, {"TypingBeforeEndMayNotHaveArrived"}));
      screenshot("e2e-typed-before-the-end-may-not-have-arrived-" + std::to_string(c.restart));
    } else {
      EXPECT_TRUE(eventually([&] {
        return count_in_log("Notice stored: TypingMayNotHaveArrived (delivery)") == told + 1;
      }, 30s)) << log();
      EXPECT_EQ(clipboard_text(**clipboard), text);
    }
    if (!c.xlib) {
      std::this_thread::sleep_until(typed_at + 12s);
      d_->target->signal(SIGUSR2);
    }
    EXPECT_TRUE(eventually([&] { return core_keymap(x_display()) == keymap; }, 30s));
  }
  EXPECT_EQ(typed_elsewhere(), "");
}

// A keymap loaded while a text is typed through spare keys that leaves
// every key of the layout as it was (a layout switcher or a settings
// daemon setting the same layout again, a keymap dumped before put back)
// undoes the spare keys' bindings: a spare key pressed from then on would
// give the window nothing. The window holds on in a key press in the
// middle of the text while the keymap is loaded. The typing stops, the
// window's text and the clipboard give the History row exactly, and the
// user is told, not that the text was pasted.
TEST_F(DesktopDictation, AKeymapLoadedAgainMidTextLeavesTheRestOnTheClipboardAndSaysSo) {
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const fs::path dumped = home() / "keymap.xkb";
  const std::string display_name = DisplayString(x_display());
  ASSERT_EQ(std::system(("xkbcomp -w 0 " + display_name + " " + dumped.string()).c_str()), 0);
  struct Load {
    std::string name;
    std::string command;
  };
  const Load loads[] = {{"the same layout loaded again", "setxkbmap -layout us"},
                        {"a keymap dumped before put back", "xkbcomp -w 0 " + dumped.string() + " " + display_name}};
  for (std::size_t i = 0; i < std::size(loads); ++i) {
    const Load& load = loads[i];
    SCOPED_TRACE(load.name);
    // A window of its own for each, since it holds on only once.
    std::string window_log;
    ASSERT_NO_FATAL_FAILURE(start_case_target(i, {"hold=" + std::to_string(kTypedBeforeTheWindowHolds)}, window_log));
    const auto rows_before = rows().size();
    const auto stopped = count_in_log("Text typed only in part (Failed to send text directly: the keyboard layout "
                                      "changed while the text was typed)");
    const auto told = count_in_log("Notice stored: TypingLayoutChanged (delivery)");
    ASSERT_NO_FATAL_FAILURE(dictate_until(
        [&] { return read_text(home() / window_log).find("text_target: holding") != std::string::npos; }));
    ASSERT_EQ(std::system(load.command.c_str()), 0);
    d_->target->signal(SIGUSR2);
    std::string text;
    ASSERT_NO_FATAL_FAILURE(typed_row_text(rows_before, text));
    ASSERT_TRUE(text.starts_with(kThroughSpareKeys)) << text;
    std::string typed;
    std::string rest;
    EXPECT_TRUE(typing_split(**clipboard, text, typed, rest));
    EXPECT_TRUE(eventually([&] {
      return count_in_log("Text typed only in part (Failed to send text directly: the keyboard layout changed while "
                          "the text was typed)") == stopped + 1 &&
             count_in_log("Notice stored: TypingLayoutChanged (delivery)") == told + 1;
    }, 10s)) << log();
    EXPECT_EQ(count_in_log("Text pasted successfully"), 0u) << log();
    EXPECT_EQ(typed_elsewhere(), "");
    // The overlay's notice, once its card has grown to its lines (it stays
    // as two looks find it), past the bar of the overlay that is drawn
    // before them.
    int last_area = 0;
    EXPECT_TRUE(eventually([&] {
      int area = 0;
      for (const auto& r : x().shape(d_->overlay)) area += r.width * r.height;
      const bool settled = area >= 150 * 60 && area == last_area;
      last_area = area;
      return settled;
    }, 10s));
    screenshot_of_the_target("e2e-keymap-loaded-mid-text-" + std::to_string(i));
  }
}

// A hand that keeps touching the keyboard after the release (a modifier
// held 0.1 s every 0.25 s): the text goes out in a moment when no key is
// down, not only after the keyboard has rested.
TEST_F(DesktopDictation, TheTextGoesOutAsSoonAsTheKeysAreUp) {
  wait_for_shortcuts();
  const auto pastes = count_in_log("Text pasted successfully");
  ASSERT_NO_FATAL_FAILURE(hold_and_speak(kTranscribe));
  release(kTranscribe);
  const auto deadline = SteadyClock::now() + 60s;
  std::string text;
  while ((text = pasted()).empty() && SteadyClock::now() < deadline) {
    press({"Shift_L"});
    std::this_thread::sleep_for(100ms);
    release({"Shift_L"});
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_FALSE(text.empty()) << log();
  EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > pastes; }, 30s)) << log();
  EXPECT_LE(word_error_rate(kSentence, text = pasted()), 0.15) << text;
  EXPECT_EQ(typed_elsewhere(), "");
}

// The user's clipboard across held dictations: the paste uses the clipboard
// saved at the release, and what the clipboard held comes back; a bounce of
// the shortcut's key within the release deferral continues the dictation,
// whose text then arrives whole, and leaves the clipboard to its owner,
// with nothing pasted meanwhile.
TEST_F(DesktopDictation, TheClipboardSavedAtTheReleaseComesBackAndABounceLeavesItToItsOwner) {
  const std::string kTaken = "Clipboard saved for the paste at the release";
  wait_for_shortcuts();
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const std::vector<platform::ClipboardItem> before = {{"UTF8_STRING", "UTF8_STRING", 8, "copied before"},
                                                       {"text/html", "text/html", 8, "<i>copied before</i>"}};
  const auto copy = [&] {
    platform::ClipboardContent copied;
    copied.items = before;
    return (*clipboard)->own(std::move(copied));
  };
  ASSERT_TRUE(copy());
  const auto held = [&] { return (*clipboard)->read_all().value_or(std::vector<platform::ClipboardItem>{}); };

  const auto taken = count_in_log(kTaken);
  Dictated run = dictate([&] { press(kTranscribe); }, [&] { release(kTranscribe); });
  ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
  EXPECT_LE(word_error_rate(kSentence, run.pasted), 0.15) << run.pasted;
  EXPECT_EQ(count_in_log("Pasting with the clipboard saved at the release"), 1u) << log();
  EXPECT_TRUE(eventually([&] { return held() == before; }, 10s));

  // Space bounces while the words are said.
  auto owner = copy();
  ASSERT_TRUE(owner);
  ready_target();
  press(kTranscribe);
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  PipeFeeder& mic = d_->pulse->feeder(kMic);
  mic.write(d_->speech);
  std::this_thread::sleep_for(1500ms);  // into the words, which take about 2.5 s
  const auto bounced_at = count_in_log(kTaken);
  release({"space"});
  press({"space"});
  ASSERT_TRUE(eventually([&] { return count_in_log(kTaken) > bounced_at; }, 10s)) << log();
  (void)(*clipboard)->changes();  // every change of owner so far is seen
  EXPECT_TRUE((*clipboard)->owns(*owner));
  EXPECT_EQ(held(), before);
  ASSERT_TRUE(mic.wait_until_written(30s));
  EXPECT_EQ(pasted(), "");
  EXPECT_EQ(count_in_log("TranscribeAction::stop called"), taken + 1) << log();
  release(kTranscribe);
  std::string text;
  ASSERT_TRUE(eventually([&] { return !(text = pasted()).empty(); }, 60s)) << log();
  EXPECT_LE(word_error_rate(kSentence, text), 0.15) << text;
  EXPECT_TRUE(eventually([&] { return held() == before; }, 10s));
  EXPECT_EQ(typed_elsewhere(), "");
}

// Back to back: the shortcut held again as soon as the release has ended
// the first dictation (some 0.05 s later; a press within 0.05 s is key
// bounce), for a second sentence. The first text waits for the keys; the
// paste's own keys neither stop nor latch the second recording; both texts
// arrive whole, once each, in order.
TEST_F(DesktopDictation, BackToBackDictationsEachArriveWholeAndInOrder) {
  const std::vector<float> second = utterance(kSecondSentence, "second");
  wait_for_shortcuts();
  const auto starts = count_in_log("TranscribeAction::start completed");
  const auto stops = count_in_log("TranscribeAction::stop called");
  const auto pastes = count_in_log("Text pasted successfully");
  ASSERT_NO_FATAL_FAILURE(hold_and_speak(kTranscribe));
  release(kTranscribe);
  // The user's hand, straight back on the keys. Polled often: on an idle
  // machine the press follows the release by about 0.06 s.
  const auto deadline = SteadyClock::now() + 30s;
  while (count_in_log("TranscribeAction::stop called") == stops && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_GT(count_in_log("TranscribeAction::stop called"), stops) << log();
  press(kTranscribe);
  // The second recording starts once the first is transcribed.
  ASSERT_TRUE(eventually([&] { return count_in_log("TranscribeAction::start completed") >= starts + 2; }, 120s))
      << log();
  speak(second);
  release(kTranscribe);
  ASSERT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") >= pastes + 2; }, 120s)) << log();
  // The window inserts the second text a moment after it read it.
  const std::size_t both = words_of(kSentence).size() + words_of(kSecondSentence).size();
  std::string text;
  EXPECT_TRUE(eventually([&] { return words_of(text = pasted()).size() + 4 >= both; }, 30s)) << text;
  // Each sentence heard as in the other tests (0.15), and the two pastes
  // join without a space ("dog" + "the" counts as two errors of 21 words).
  EXPECT_LE(word_error_rate(std::string(kSentence) + " " + kSecondSentence, text), 0.3) << text;
  ASSERT_NO_FATAL_FAILURE(expect_first_then_second(text));
  EXPECT_EQ(text.find("quick", text.find("quick") + 1), std::string::npos) << text;
  // Neither recording was taken for a tap and locked on.
  EXPECT_EQ(count_in_log("recording locked on until the next press"), 0u) << log();
  EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
  EXPECT_EQ(typed_elsewhere(), "");
}

// A quick user's next dictation, pressed at every moment of the first
// one's paste: from the release on, every 20 ms up to 0.4 s, the hand goes
// back on the shortcut (Ctrl, then Space 40 ms later). The press meets the
// paste chord before it, inside its hold, between its Ctrl press and
// release, or after it: each pair is whole, both texts pasted once, in
// order, and recorded. A Space within the release's deferral is a bounce
// that continues the first dictation, which then holds both texts.
TEST_F(DesktopDictation, ASecondPressAtAnyMomentOfThePasteStartsTheNextDictation) {
  // Short sentences, with silence enough after them for the last word.
  const std::vector<float> first = utterance("the quick brown fox", "first", 1s);
  const std::vector<float> second = utterance("the weather today", "second", 1s);
  constexpr Ms kSpaceAfterCtrl{40};
  wait_for_shortcuts();
  PipeFeeder& mic = d_->pulse->feeder(kMic);
  for (Ms offset{0}; offset <= 400ms; offset += 20ms) {
    SCOPED_TRACE("second press " + std::to_string(offset.count()) + " ms after the release");
    const auto rows_before = rows().size();
    const auto pastes = count_in_log("Text pasted successfully");
    ready_target();
    press(kTranscribe);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak(first);
    release(kTranscribe);
    const auto released = SteadyClock::now();
    std::this_thread::sleep_until(released + offset);
    press({"Control_L"});
    std::this_thread::sleep_until(released + offset + kSpaceAfterCtrl);
    press({"space"});
    // Nothing takes the words unless a recording runs.
    mic.write(second);
    const bool heard = mic.wait_until_written(10s + Ms(second.size() * 1000 / kRate));
    release(kTranscribe);
    ASSERT_TRUE(heard) << "no recording took the second dictation\n" << log();
    const bool bounce_possible = offset + kSpaceAfterCtrl < 100ms;
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = pasted();
      return text.find("quick") != std::string::npos && text.find("weather") != std::string::npos;
    }, 60s)) << text << "\n" << log();
    ASSERT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
    std::vector<HistoryRow> now;
    EXPECT_TRUE(eventually([&] {
      now = rows();
      return now.size() >= rows_before + 2 || (bounce_possible && now.size() == rows_before + 1 &&
                                               count_in_log("Text pasted successfully") > pastes);
    }, 30s)) << log();
    const auto added = now.size() - rows_before;
    // Logged once the paste step is through, a moment after its row.
    EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") >= pastes + added; }, 10s)) << log();
    text = pasted();
    ASSERT_NO_FATAL_FAILURE(expect_first_then_second(text));
    EXPECT_EQ(text.find("quick", text.find("quick") + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("weather", text.find("weather") + 1), std::string::npos) << text;
    // Nothing else reached the window: no Space the chord's Ctrl release
    // left plain (repeated while the second shortcut is held).
    std::string dictated;
    for (std::size_t i = rows_before; i < now.size(); ++i) dictated += now[i].transcription_text;
    EXPECT_EQ(text, dictated);
  }
  EXPECT_EQ(count_in_log("recording locked on until the next press"), 0u) << log();
  EXPECT_EQ(typed_elsewhere(), "");
}

// The next dictation's shortcut pressed by a program that ends at once
// (`xdotool keydown ctrl+space` from a hotkey script or a foot pedal, whose
// `xdotool keyup` comes later from another run), the press swept over the
// moments right after the previous paste's chord reached the window. The
// server keeps an ended program's keys down, and so does the paste: a
// release of Ctrl by the paste would end the shortcut a moment after its
// press, and the press would count as a tap. The microphone closes at the
// keyup, both texts arrive in order, each once, and nothing else reaches
// the window. xdotool takes a while to start: each round measures that
// (until its Space shows on the XTest device) and starts the next one as
// much earlier, so that its Space lands from 0 to 45 ms after the chord
// reached the window (its Ctrl some 12 ms before).
TEST_F(DesktopDictation, AShortcutAProgramPressesAndEndsAcrossThePasteChordsEndIsHeldUntilItsKeyup) {
  const std::vector<float> first = utterance("the quick brown fox", "first", 1s);
  const std::vector<float> second = utterance("the weather today", "second", 1s);
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  wait_for_shortcuts();
  PipeFeeder& mic = d_->pulse->feeder(kMic);
  Ms start_up{20};  // xdotool's, from its start to its keys
  for (Ms landing{0}; landing <= 45ms; landing += 3ms) {
    SCOPED_TRACE("the press " + std::to_string(landing.count()) + " ms after the chord reached the window");
    const auto rows_before = rows().size();
    const auto stops = count_in_log("TranscribeAction::stop called");
    const auto taps = count_in_log("recording locked on until the next press");
    ready_target();
    press(kTranscribe);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak(first);
    release(kTranscribe);
    std::optional<int> pedal;
    {
      AtTheChord foot(chords(), [&](SteadyClock::time_point chord) {
        std::this_thread::sleep_until(chord + std::max(landing - start_up, Ms{0}));
        const auto started = SteadyClock::now();
        std::thread run([&] { pedal = run_to_end({"xdotool", "keydown", "ctrl+space"}, 30s); });
        KeyboardDevice keys;
        while (SteadyClock::now() < started + 1s) {
          const auto down = keys.down_on_xtest();
          if (std::find(down.begin(), down.end(), "space") == down.end()) continue;
          start_up = std::chrono::duration_cast<Ms>(SteadyClock::now() - started);
          break;
        }
        run.join();
      });
      ASSERT_TRUE(eventually([&] { return foot.done(); }, 60s)) << "no chord\n" << log();
    }
    EXPECT_EQ(pedal, std::optional<int>(0));
    // Nothing takes the words unless a recording runs.
    mic.write(second);
    const bool heard = mic.wait_until_written(10s + Ms(second.size() * 1000 / kRate));
    EXPECT_EQ(run_to_end({"xdotool", "keyup", "ctrl+space"}, 30s), std::optional<int>(0));
    const bool closed = eventually([&] { return count_in_log("TranscribeAction::stop called") >= stops + 2; }, 10s);
    EXPECT_TRUE(heard) << "no recording took the second dictation\n" << log();
    EXPECT_TRUE(closed) << "the microphone stayed open after the keyup\n" << log();
    if (!closed) tap(kTranscribe);  // the press that would end the recording left open
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = pasted();
      return text.find("quick") != std::string::npos && text.find("weather") != std::string::npos;
    }, 60s)) << text << "\n" << log();
    ASSERT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
    std::vector<HistoryRow> now;
    EXPECT_TRUE(eventually([&] { return (now = rows()).size() >= rows_before + 2; }, 30s)) << log();
    EXPECT_EQ(count_in_log("recording locked on until the next press"), taps) << log();
    text = pasted();
    ASSERT_NO_FATAL_FAILURE(expect_first_then_second(text));
    std::string dictated;
    for (std::size_t i = rows_before; i < now.size(); ++i) dictated += now[i].transcription_text;
    EXPECT_EQ(text, dictated);
    EXPECT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
    EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{});
  }
  EXPECT_EQ(typed_elsewhere(), "");
}


// The application's threads on two CPUs at a lower priority, and stress-ng
// ready to keep both busy twice over: while it runs, the application's
// keyboard listener reads other programs' keys well after the server has
// carried them out. Only the threads of the application's own process are
// moved: a transcription worker already running keeps its CPUs and
// priority. The load is held stopped between the stretches that ask for it
// (`run`), where it would only take the machine's time from everything
// else.
class LoadOnTheApplicationsCores {
 public:
  static constexpr int kHogs = 4;

  LoadOnTheApplicationsCores(pid_t app, const fs::path& log) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t two;
    CPU_ZERO(&two);
    std::string list;
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &two);
      list += (taken++ ? "," : "") + std::to_string(cpu);
    }
    // Threads started later take their creator's CPUs and priority; the
    // lower priority leaves the application less of the CPUs' time, as a
    // busier machine would.
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(app) / "task")) {
      const int thread = std::stoi(task.path().filename());
      pinned_ += sched_setaffinity(thread, sizeof two, &two) == 0 ? 1 : 0;
      setpriority(PRIO_PROCESS, static_cast<id_t>(thread), 4);
    }
    // In a group of its own, so that one signal stops or resumes stress-ng
    // and all its hogs, and they end with it.
    stress_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/stress-ng", "--cpu", std::to_string(kHogs), "--taskset", list, "--quiet"},
        log, Child::Group::Own);
    // Stopped once every hog is there: a hog started after the stop would
    // run between the stretches.
    const fs::path children = fs::path("/proc") / std::to_string(stress_->pid()) / "task" /
                              std::to_string(stress_->pid()) / "children";
    ready_ = stress_->started() && eventually([&] {
      std::istringstream pids(read_text(children));
      return std::distance(std::istream_iterator<pid_t>(pids), std::istream_iterator<pid_t>()) >= kHogs;
    }, 10s);
    stress_->signal(SIGSTOP);
  }
  bool ok() const { return pinned_ > 0 && ready_; }

  // The load runs for as long as the object lives.
  class Stretch {
   public:
    explicit Stretch(const Child& stress) : stress_(stress) { stress_.signal(SIGCONT); }
    ~Stretch() { stress_.signal(SIGSTOP); }
    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;

   private:
    const Child& stress_;
  };
  [[nodiscard]] Stretch run() const { return Stretch(*stress_); }

 private:
  int pinned_ = 0;
  bool ready_ = false;
  std::unique_ptr<Child> stress_;
};

// Another program's shortcut (Ctrl, then its key about 15 ms later, as
// xdotool sends one) whose Ctrl reaches the server in the moments around a
// paste chord, while a CPU load keeps the application's keyboard listener
// behind the server: the chord's keys go out in one batch, with no other
// program's request between them, and nothing of the chord lets go of that
// Ctrl, so the program's key reaches the window with it, never alone (a
// shortcut gone to the window as a typed key and its autorepeats). The
// program's Ctrl lands at a sweep of moments after the chord reached the
// window.
TEST_F(DesktopDictation, AProgramsShortcutRightAfterThePasteChordKeepsItsCtrlUnderALoad) {
  const std::vector<float> words = utterance("the quick brown fox", "words", 1s);
  KeyboardDevice keyboard;
  ASSERT_TRUE(keyboard.ok());
  wait_for_shortcuts();
  // The model's worker is started before the load, so it stays off the
  // loaded CPUs: the load is there to keep the keyboard listener behind the
  // server, and a transcription squeezed onto those CPUs would only make
  // each round's wait for its text as long as the machine is busy.
  pid_t worker = 0;
  ASSERT_NO_FATAL_FAILURE(warm_worker([&] { second_launch("--toggle-transcription"); }, worker));
  LoadOnTheApplicationsCores load(d_->app->pid(), home() / "stress.log");
  ASSERT_TRUE(load.ok());
  Display* program = XOpenDisplay(nullptr);
  ASSERT_NE(program, nullptr);
  const KeyCode ctrl = XKeysymToKeycode(program, XK_Control_L);
  const KeyCode f5 = XKeysymToKeycode(program, XK_F5);
  for (int round = 0; round < 24; ++round) {
    const Ms landing{round};
    SCOPED_TRACE("the program's Ctrl " + std::to_string(landing.count()) + " ms after the chord reached the window");
    const auto presses_before = target_presses("F5").size();
    ready_target();
    press(kTranscribe);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak(words);
    {
      // From the release, through the transcription, to the program's keys.
      const auto loaded = load.run();
      release(kTranscribe);
      AtTheChord shortcut(chords(), [&](SteadyClock::time_point chord) {
        std::this_thread::sleep_until(chord + landing);
        XTestFakeKeyEvent(program, ctrl, True, CurrentTime);
        XSync(program, False);
        std::this_thread::sleep_for(15ms);
        XTestFakeKeyEvent(program, f5, True, CurrentTime);
        XSync(program, False);
      });
      ASSERT_TRUE(eventually([&] { return shortcut.done(); }, 60s)) << "no chord\n" << log();
    }
    EXPECT_TRUE(eventually([&] { return pasted().find("quick") != std::string::npos; }, 60s)) << log();
    XTestFakeKeyEvent(program, f5, False, CurrentTime);
    XTestFakeKeyEvent(program, ctrl, False, CurrentTime);
    XSync(program, False);
    std::vector<unsigned> states;
    EXPECT_TRUE(eventually([&] { return (states = target_presses("F5")).size() > presses_before; }, 30s));
    for (std::size_t i = presses_before; i < states.size(); ++i)
      EXPECT_NE(states[i] & ControlMask, 0u) << "the program's F5 reached the window without its Ctrl";
    ASSERT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
    EXPECT_EQ(keyboard.down_on_core(), std::vector<std::string>{});
    EXPECT_EQ(keyboard.down_on_xtest(), std::vector<std::string>{});
  }
  XCloseDisplay(program);
  EXPECT_EQ(typed_elsewhere(), "");
  EXPECT_EQ(worker_pid(), std::optional<pid_t>(worker)) << "the worker was replaced by one on the loaded CPUs";
}

// Back to back, the second press 0.1 to 0.2 s after the first's release,
// before the first text is pasted (it waits for the keys to be up, or is
// still transcribed), and Escape while the second is held: the second is
// discarded, and the first text is pasted once the keys are let go, with
// its entry in History. The command line's cancel (as the tray's item) in
// the same moment still abandons everything in flight, the first too, and
// the user is told of that one. With Ctrl kept down between the two (only
// Space let go and pressed again) the first text surely waits for the keys
// at the cancel; with its worker held stopped it is surely still being
// transcribed (the worker goes on after the cancel).
TEST_F(DesktopDictation, EscapeInTheNextDictationDiscardsItButNotTheTextReleasedBefore) {
  const std::vector<float> first = utterance("the quick brown fox", "first", 1s);
  const std::vector<float> second = utterance("the weather today", "second", 1s);
  struct Case {
    const char* name;
    Ms offset;
    bool keep_ctrl;
    bool hold_worker;
    std::function<void()> cancel;  // while the second dictation's keys are held
    bool first_pasted;
  };
  const auto escape = [&] { tap(kCancel); };
  const auto command_line = [&] { second_launch("--cancel"); };
  const Case cases[] = {
      {"escape 0.1 s after the release", 100ms, false, false, escape, true},
      {"escape 0.2 s after the release", 200ms, false, false, escape, true},
      {"escape 0.15 s after Space alone was let go", 150ms, true, false, escape, true},
      {"escape while the first is transcribed", 150ms, false, true, escape, true},
      {"--cancel 0.15 s after Space alone was let go", 150ms, true, false, command_line, false},
      {"--cancel while the first is transcribed", 150ms, false, true, command_line, false},
  };
  wait_for_shortcuts();
  PipeFeeder& mic = d_->pulse->feeder(kMic);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t worker = 0;
    if (c.hold_worker) {
      ASSERT_NO_FATAL_FAILURE(warm_worker([&] { second_launch("--toggle-transcription"); }, worker));
    }
    const auto rows_before = rows().size();
    const auto pastes = count_in_log("Text pasted successfully");
    const auto stops = count_in_log("TranscribeAction::stop called");
    const auto cancellations = count_in_log("Operation cancellation completed");
    const auto abandoned = count_in_log("Transcription operation cancelled");
    const auto told = count_in_log("Notice stored: PasteFailed");
    ready_target();
    press(kTranscribe);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak(first);
    if (c.hold_worker) {
      ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    }
    const std::vector<std::string> again = c.keep_ctrl ? std::vector<std::string>{"space"} : kTranscribe;
    release(again);
    if (c.hold_worker) {
      ASSERT_TRUE(eventually([&] { return count_in_log("TranscribeAction::stop called") > stops; }, 30s)) << log();
    }
    std::this_thread::sleep_for(c.offset);
    press(again);
    // Nothing takes the words unless a recording runs.
    mic.write(second);
    const bool heard = mic.wait_until_written(10s + Ms(second.size() * 1000 / kRate));
    c.cancel();
    EXPECT_TRUE(eventually([&] { return count_in_log("Operation cancellation completed") > cancellations; }, 30s))
        << log();
    if (c.hold_worker) ::kill(worker, SIGCONT);  // gone already when the cancel ended its request
    release(kTranscribe);
    ASSERT_TRUE(heard) << "no recording took the second dictation\n" << log();
    std::string text;
    if (c.first_pasted) {
      EXPECT_TRUE(eventually([&] { return (text = pasted()).find("quick") != std::string::npos; }, 60s))
          << text << "\n" << log();
      std::vector<HistoryRow> now;
      ASSERT_TRUE(eventually([&] { return (now = rows()).size() >= rows_before + 1; }, 30s)) << log();
      EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > pastes; }, 10s)) << log();
      EXPECT_EQ(now.size(), rows_before + 1);
      EXPECT_EQ(pasted(), now.back().transcription_text);
    } else {
      // The first ends at the cancel, in its pipeline or at its paste.
      EXPECT_TRUE(eventually([&] { return count_in_log("Transcription operation cancelled") > abandoned; }, 30s))
          << log();
      EXPECT_EQ(count_in_log("Text pasted successfully"), pastes) << log();
      // The second had begun: the user is told that the first was not pasted.
      EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteFailed") > told; }, 10s)) << log();
    }
    EXPECT_EQ(count_in_log("Notice stored: PasteFailed"), told + (c.first_pasted ? 0 : 1)) << log();
    ASSERT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
    text = pasted();
    EXPECT_EQ(text.find("weather"), std::string::npos) << text;
    if (!c.first_pasted) {
      EXPECT_EQ(text, "");
    }
  }
  EXPECT_EQ(typed_elsewhere(), "");
}

// Back to back while the first dictation is still transcribed (its worker
// held stopped, as a busy machine holds it for seconds): the second press
// records at once and the overlay shows it; the user speaks straight away,
// and the worker comes back while they speak. Both texts arrive whole, the
// first first.
TEST_F(DesktopDictation, ASecondDictationSpokenAtOnceWhileTheFirstIsTranscribedArrivesWhole) {
  const std::vector<float> second = utterance(kSecondSentence, "second");
  wait_for_shortcuts();
  pid_t worker = 0;
  ASSERT_NO_FATAL_FAILURE(warm_worker([&] { tap(kTranscribe); }, worker));
  const auto rows_before = rows().size();
  const auto stops = count_in_log("TranscribeAction::stop called");
  const auto pastes = count_in_log("Text pasted successfully");
  ASSERT_NO_FATAL_FAILURE(hold_and_speak(kTranscribe));
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  release(kTranscribe);
  ASSERT_TRUE(eventually([&] { return count_in_log("TranscribeAction::stop called") > stops; }, 30s)) << log();
  const auto recording_cards = count_in_log("overlay 'recording': shown");
  press(kTranscribe);
  // The words start at once; the worker answers after the first two
  // seconds of them went into the microphone.
  PipeFeeder& mic = d_->pulse->feeder(kMic);
  const std::size_t two_seconds = 2 * kRate;
  mic.write(std::span(second).first(two_seconds));
  // (The sound server takes no words while nothing records.)
  EXPECT_TRUE(mic.wait_until_written(30s)) << "no recording took the words said at once";
  EXPECT_TRUE(eventually([&] { return count_in_log("overlay 'recording': shown") > recording_cards; }, 10s)) << log();
  EXPECT_EQ(count_in_log("Text pasted successfully"), pastes);  // the first is still transcribed
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  mic.write(std::span(second).subspan(two_seconds));
  ASSERT_TRUE(mic.wait_until_written(30s));
  release(kTranscribe);

  ASSERT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") >= pastes + 2; }, 120s)) << log();
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 2; }, 30s)) << log();
  // Each text whole (the rows may be stored in either order).
  std::string first_text = now[rows_before].transcription_text;
  std::string second_text = now[rows_before + 1].transcription_text;
  if (second_text.find("quick") != std::string::npos) std::swap(first_text, second_text);
  EXPECT_LE(word_error_rate(kSentence, first_text), 0.15) << first_text;
  // The second is transcribed as a whole after its recording (the model
  // hears "sunny with a" as "sunday with the" that way): its first words,
  // the ones a late start loses, must be there.
  EXPECT_LE(word_error_rate(kSecondSentence, second_text), 0.2) << second_text;
  EXPECT_TRUE(second_text.starts_with("the weather today")) << second_text;
  // The window inserts the second text a moment after it read it; the two
  // pastes join without a space.
  const std::size_t both = words_of(first_text).size() + words_of(second_text).size();
  std::string text;
  EXPECT_TRUE(eventually([&] { return words_of(text = pasted()).size() + 1 >= both; }, 30s)) << text;
  ASSERT_NO_FATAL_FAILURE(expect_first_then_second(text));
  EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
  EXPECT_EQ(typed_elsewhere(), "");
}

// A clipboard keeper on the desktop (as clipboard managers do, it takes over
// every new clipboard content with what the new owner offers) takes each
// dictated text over as soon as it is offered, and the window reads the
// keeper's copy. Each dictation is pasted and reported so, nothing says the
// window did not take it, and the user's copy comes back once the window
// has had the read wait, the keeper keeping it.
TEST_F(DesktopDictation, DictationsUnderAClipboardKeeperAreNotToldAsFailedAndTheUsersCopyComesBack) {
  const std::string copied = "the user's own copy";
  auto other = platform::open_x11_clipboard({});
  ASSERT_TRUE(other) << other.error();
  platform::ClipboardContent copy;
  copy.items = {{"UTF8_STRING", "UTF8_STRING", 8, copied}};
  ASSERT_TRUE((*other)->own(std::move(copy)));
  testing::ClipboardKeeper keeper;
  ASSERT_TRUE(keeper.ok());
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const auto clipboard_text = [&] {
    auto text = (*clipboard)->read_text();
    return text && *text ? **text : std::string();
  };
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("dictation " + std::to_string(round));
    const auto rows_before = rows().size();
    const auto files_before = recordings();
    const auto pastes = count_in_log("Text pasted successfully");
    const Dictated run = dictate(toggle, toggle);
    ASSERT_NO_FATAL_FAILURE(expect_dictated(run, rows_before, files_before, "under a clipboard keeper"));
    EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > pastes; }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return clipboard_text() == copied; }, 30s)) << clipboard_text() << "\n" << log();
  }
  EXPECT_EQ(count_in_log("A clipboard keeper took the text over; the target reads its copy"), 2) << log();
  EXPECT_EQ(count_in_log("Notice stored: PasteNotTaken"), 0) << log();
  EXPECT_EQ(count_in_log("Notice stored: PasteFailed"), 0) << log();
  EXPECT_EQ(typed_elsewhere(), "");
}

// A clipboard keeper that serves its own version of each text it takes over
// (here the text in capitals): the window reads the keeper's version, and
// the paste was given, so nothing says the text was not pasted.
TEST_F(DesktopDictation, UnderAClipboardKeeperServingItsOwnVersionThePasteIsGivenAndNotToldAsNotPasted) {
  testing::ClipboardKeeper keeper([](const std::string& text) { return upper(text); });
  ASSERT_TRUE(keeper.ok());
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  const auto rows_before = rows().size();
  const auto pastes = count_in_log("Text pasted successfully");
  ready_target();
  toggle();
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  speak();
  toggle();
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 60s)) << log();
  const std::string version = upper(now.back().transcription_text);
  ASSERT_NE(version, now.back().transcription_text);
  EXPECT_TRUE(eventually([&] { return pasted() == version; }, 30s)) << "'" << pasted() << "'\n" << log();
  EXPECT_TRUE(eventually([&] { return count_in_log("Text pasted successfully") > pastes; }, 30s)) << log();
  EXPECT_TRUE(eventually([&] { return !overlay_viewable(); }, 30s)) << log();
  EXPECT_EQ(count_in_log("Notice stored: PasteNotTaken"), 0) << log();
  EXPECT_EQ(count_in_log("Notice stored: PasteFailed"), 0) << log();
  EXPECT_EQ(typed_elsewhere(), "");
}

// Under a clipboard keeper that takes each dictated text over at once, a
// paste into a window that never reads the clipboard (a terminal, which
// takes Ctrl+V as a key; a plain X window that does not paste) was not
// taken: the user is told so, nothing says it was pasted, and the text stays
// on the clipboard, the user's older copy not put back over it.
TEST_F(DesktopDictation, UnderAClipboardKeeperAPasteNoWindowReadsIsToldAndItsTextStaysOnTheClipboard) {
  auto other = platform::open_x11_clipboard({});
  ASSERT_TRUE(other) << other.error();
  platform::ClipboardContent copy;
  copy.items = {{"UTF8_STRING", "UTF8_STRING", 8, "the user's own copy"}};
  ASSERT_TRUE((*other)->own(std::move(copy)));
  testing::ClipboardKeeper keeper;
  ASSERT_TRUE(keeper.ok());
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();

  // The terminal's shell reads every key as it comes into a file.
  const fs::path typed_in_terminal = home() / "terminal.txt";
  Child terminal({"/usr/bin/env", "LC_ALL=C.UTF-8", "xterm", "-title", "Terminal", "-e", "sh", "-c",
                  "stty raw && exec cat > \"$0\"", typed_in_terminal.string()},
                 home() / "xterm.log");
  ASSERT_TRUE(terminal.started());
  std::optional<XReader::Window> shown;
  ASSERT_TRUE(eventually([&] {
    return (shown = x().find("Terminal")) && x().viewable(*shown) && fs::exists(typed_in_terminal);
  }, 30s)) << read_text(home() / "xterm.log");
  const XReader::Window xterm = *shown;
  // A plain window of a program of its own, which takes keys and no paste.
  Display* plain_program = XOpenDisplay(nullptr);
  ASSERT_NE(plain_program, nullptr);
  const Window plain = XCreateSimpleWindow(plain_program, DefaultRootWindow(plain_program), 0, 0, 300, 200, 0, 0, 0);
  XStoreName(plain_program, plain, "Plain Window");
  XSelectInput(plain_program, plain, KeyPressMask | KeyReleaseMask);
  XMapWindow(plain_program, plain);
  XSync(plain_program, False);
  ASSERT_TRUE(eventually([&] { return x().viewable(plain); }, 10s));

  const struct {
    const char* name;
    XReader::Window window;
  } windows[] = {{"a terminal", xterm}, {"a plain X window", plain}};
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    x().focus(w.window);
    ASSERT_TRUE(eventually([&] { return x().focused() == w.window; }, 10s)) << x().name(x().focused());
    const auto rows_before = rows().size();
    const auto not_taken = count_in_log("Notice stored: PasteNotTaken (delivery)");
    const auto pastes = count_in_log("Text pasted successfully");
    toggle();
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak();
    toggle();
    ASSERT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteNotTaken (delivery)") > not_taken; }, 60s))
        << log();
    std::vector<HistoryRow> now;
    ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
    // The paste step has ended: what the clipboard holds now stays.
    ASSERT_TRUE(keeper.settled());
    const std::string left = clipboard_text(**clipboard);
    EXPECT_EQ(words_of(left), words_of(now.back().transcription_text)) << log();
    EXPECT_LE(word_error_rate(kSentence, left), 0.15) << left;
    EXPECT_EQ(count_in_log("Text pasted successfully"), pastes) << log();
  }
  // The chord reached the terminal as a key.
  EXPECT_NE(read_text(typed_in_terminal).find('\x16'), std::string::npos) << read_text(typed_in_terminal);
  XDestroyWindow(plain_program, plain);
  XCloseDisplay(plain_program);
}

// A worker that answers long after the release (stopped, then resumed),
// when the user has moved to another window: the text is not typed there;
// it is on the clipboard and in History, and the notice says so.
TEST_F(DesktopDictation, AVeryLateTextGoesToTheClipboardNotIntoAnotherWindow) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  pid_t worker = 0;
  ASSERT_NO_FATAL_FAILURE(warm_worker(toggle, worker));

  const auto rows_before = rows().size();
  StoppedDictation stopped;
  ASSERT_NO_FATAL_FAILURE(dictate_to_a_stopped_worker(toggle, worker, stopped, d_->speech));
  x().focus(d_->other_window);
  ASSERT_TRUE(eventually([&] { return x().focused() == d_->other_window; }, 10s));
  // Far past the (injected) 0.5 s plus a second per second of audio.
  std::this_thread::sleep_until(stopped.long_overdue() + 2s);
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteFocusMoved (delivery)") == 1; }, 120s))
      << log();
  EXPECT_EQ(typed_elsewhere(), "");
  EXPECT_EQ(pasted(), "");
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  auto text = (*clipboard)->read_text();
  ASSERT_TRUE(text && *text) << log();
  EXPECT_LE(word_error_rate(kSentence, **text), 0.15) << **text;
  std::vector<HistoryRow> now;
  ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();
  EXPECT_EQ(words_of(now.back().transcription_text), words_of(**text));
  screenshot("e2e-late-text-on-clipboard");
}

// With auto-submit on, a text that comes late (the worker stopped at the
// release and resumed), when the user has moved to another window: it is
// pasted there, but no Return follows it into a window the user did not
// dictate into, and the user is told. In the window dictated into, the
// Return follows the text.
TEST_F(DesktopDictation, ALateTextInAnotherWindowIsPastedWithoutItsReturn) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  pid_t worker = 0;
  ASSERT_NO_FATAL_FAILURE(warm_worker(toggle, worker));
  EXPECT_TRUE(eventually([&] { return pasted().ends_with("\n"); }, 10s)) << pasted();

  StoppedDictation stopped;
  ASSERT_NO_FATAL_FAILURE(dictate_to_a_stopped_worker(toggle, worker, stopped, d_->speech));
  x().focus(d_->other_window);
  ASSERT_TRUE(eventually([&] { return x().focused() == d_->other_window; }, 10s));
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteNotSubmitted (dictation)") == 1; }, 120s))
      << log();
  std::string text;
  ASSERT_TRUE(eventually([&] { return !(text = typed_elsewhere()).empty(); }, 10s)) << log();
  EXPECT_LE(word_error_rate(kSentence, text), 0.15) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(read_text(home() / "other.log").find("key press Return"), std::string::npos)
      << read_text(home() / "other.log");
  EXPECT_EQ(pasted(), "");
}

// A Ctrl+V dictation into a window that never reads the clipboard (a
// terminal that takes Ctrl+V as a key): while the paste waits the overlay
// says so, not that it transcribes; the user is told the text is on the
// clipboard, and it stays there: the next dictation's paste gives it back,
// not the clipboard from before it. The same through the reliable paste,
// whose transaction goes on after the dictation's end: the user is told
// once its read wait has run out.
void DesktopDictation::expect_a_paste_nobody_takes_told_and_left_on_the_clipboard(bool reliable) {
  const auto toggle = [&] { second_launch("--toggle-transcription"); };
  std::unique_ptr<Child> deaf;
  XReader::Window window = 0;
  ASSERT_NO_FATAL_FAILURE(start_text_window(home() / "deaf.txt", "Deaf Window", "deaf.log", deaf, window, {"no-paste"}));

  const auto not_taken = count_in_log("Notice stored: PasteNotTaken (delivery)");
  toggle();
  ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
  speak();
  toggle();
  if (!reliable) {
    EXPECT_TRUE(eventually([&] { return count_in_log("overlay 'waiting_for_paste'") == 1; }, 120s)) << log();
  }
  ASSERT_TRUE(eventually([&] { return count_in_log("Notice stored: PasteNotTaken (delivery)") > not_taken; }, 60s))
      << log();
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  const std::string left = clipboard_text(**clipboard);
  EXPECT_LE(word_error_rate(kSentence, left), 0.15) << left;

  // The next dictation goes into the target; the first text stays.
  Dictated run = dictate(toggle, toggle);
  ASSERT_FALSE(run.pasted.empty()) << nothing_pasted();
  EXPECT_TRUE(eventually([&] { return clipboard_text(**clipboard) == left; }, 30s))
      << "the clipboard: '" << clipboard_text(**clipboard) << "'\n" << log();
  EXPECT_EQ(read_text(home() / "deaf.txt"), "");
}

TEST_F(DesktopDictation, APasteNoWindowTakesIsShownWaitingAndItsTextStaysOnTheClipboard) {
  expect_a_paste_nobody_takes_told_and_left_on_the_clipboard(/*reliable=*/false);
}

TEST_F(DesktopDictation, AReliablePasteNoWindowTakesIsToldAndItsTextStaysOnTheClipboard) {
  expect_a_paste_nobody_takes_told_and_left_on_the_clipboard(/*reliable=*/true);
}

// A shortcut another program already holds (an input-method switcher's
// ctrl+space) is not taken from it: Vumo says so in a notice and on the
// General page, and its log does not claim success.
TEST_F(DesktopDictation, AShortcutAnotherProgramHoldsIsReportedAndLeftToIt) {
  wait_for_shortcuts();
  EXPECT_TRUE(eventually([&] { return count_in_log("Notice stored: ShortcutUnavailable (shortcut)") == 1; }, 10s))
      << log();
  EXPECT_EQ(count_in_log("Shortcuts initialized successfully"), 0u) << log();
  EXPECT_NE(log().find("another program holds ctrl+space"), std::string::npos) << log();
  // The main window, on the General page, marks the row, and the warning,
  // stored before its page listened, pops up there once as a toast that
  // hides by itself 8 s later: the shot is of both, taken before the
  // dictation below (no model is loaded yet), once a second launch has
  // brought the window up over the text windows, with the focus, the page
  // has drawn the toast at rest, and the settings, which may come after it,
  // have drawn the row with its mark in the warning colour (#d97706).
  App show(home() / "show.log", {});
  EXPECT_EQ(show.wait(30s), std::optional<int>(0)) << show.log();
  ASSERT_NO_FATAL_FAILURE(wait_for_main_window());
  const auto main = x().find("Vumo");
  ASSERT_TRUE(main);
  ASSERT_TRUE(toasts_drawn(*d_->app, *main, {"ShortcutUnavailable"}));
  WindowDriver window(*main);
  const Area mark{520, 90, 170, 100};  // right of the row's label, above the toast
  const auto marked_pixels = [&] {
    const Pixels now = window.grab();
    int warning = 0;
    if (now.width < mark.x + mark.width || now.height < mark.y + mark.height) return warning;
    for (int y = mark.y; y < mark.y + mark.height; ++y)
      for (int x = mark.x; x < mark.x + mark.width; ++x) {
        const std::uint32_t p = now.at(x, y);
        warning += (p >> 16 & 0xff) > 180 && (p >> 8 & 0xff) < 160 && (p & 0xff) < 60;
      }
    return warning;
  };
  ASSERT_TRUE(eventually([&] { return marked_pixels() > 200; }, 60s)) << log();
  screenshot("e2e-shortcut-held-by-another-program");
  // Its presses are the other program's: no dictation starts. The
  // application reads every key the keyboard sends, in the order sent, so
  // once it has handed on the press of the free post-processing shortcut
  // that follows, it has read the tap before it, and left it.
  ready_target();
  tap(kTranscribe);
  // The post-processing shortcut is free and still dictates.
  Dictated run = dictate([&] { press(kTranscribeWithPostProcess); }, [&] { release(kTranscribeWithPostProcess); });
  ASSERT_TRUE(run.overlay_shown) << log();
  EXPECT_FALSE(run.pasted.empty()) << log();
  EXPECT_EQ(run.pasted, upper(run.pasted)) << "the post-processing shortcut's own dictation";
  EXPECT_NE(log().find("pello-keys event: binding=transcribe_with_post_process, hotkey=ctrl+shift+space, state=Pressed"),
            std::string::npos)
      << log();
  EXPECT_EQ(count_in_log("binding=transcribe,"), 0u) << log();
  EXPECT_EQ(typed_elsewhere(), "");
}

// The model unloads after each dictation, so every one is the first after a
// model load: its words come from a live pass that starts before the
// session has heard the voice. Each is heard at least as well as the engine
// hears the recording History kept, decoded as a file (`vumo
// --transcribe-file`, one batch decode per utterance). The held dictation
// has a pause after its first sentence, then four more sentences with short
// breaths between them (one utterance of some 18 s).
TEST_F(DesktopDictation, EachFirstDictationAfterAModelLoadIsHeardAsItsRecordingIs) {
  struct Case {
    const char* voice;
    std::vector<const char*> sentences;  // the first ends in a pause, the others follow closely
  };
  const Case cases[] = {
      {"rms", {"we will meet at the station after lunch on friday afternoon"}},
      {"slt", {"my brother bought a new car and drove it to the coast"}},
      {"awb", {"please call stella and ask her to bring these things with her from the store"}},
      {"rms",
       {"the quick brown fox jumps over the lazy dog", "we will meet at the station after lunch on friday afternoon",
        "the weather today is sunny with a light breeze from the west",
        "my brother bought a new car and drove it to the coast", "please call the office before noon tomorrow"}},
  };
  // What each dictation gave, to be set beside the file decode of its recording.
  struct Heard {
    std::string label;
    std::string said;
    std::string dictated;
    fs::path recording;
  };
  std::vector<Heard> heard;
  wait_for_shortcuts();
  int n = 0;
  for (const Case& c : cases) {
    const std::string label = std::string(c.voice) + ", " + std::to_string(c.sentences.size()) + " sentence(s)";
    SCOPED_TRACE(label);
    std::vector<float> speech(kRate / 2, 0.0f);
    std::string said;
    for (std::size_t i = 0; i < c.sentences.size(); ++i) {
      const fs::path wav = home() / ("first-" + std::to_string(n) + "-" + std::to_string(i) + ".wav");
      auto spoken = speak_to_wav(c.voice, c.sentences[i], wav);
      ASSERT_TRUE(spoken) << spoken.error();
      auto samples = read_wav_samples(wav);
      if (i > 0) speech.insert(speech.end(), i == 1 ? kRate * 6 / 5 : kRate * 3 / 10, 0.0f);
      speech.insert(speech.end(), samples.begin(), samples.end());
      said += (said.empty() ? "" : " ") + std::string(c.sentences[i]);
    }
    speech.insert(speech.end(), 2 * kRate, 0.0f);
    ++n;

    // Unloaded before it starts (at start-up, no model is loaded yet).
    if (n > 1) {
      ASSERT_TRUE(eventually([&] { return count_in_log("Immediately unloading model") >= std::size_t(n - 1); }, 60s))
          << log();
    }
    const auto rows_before = rows().size();
    ready_target();
    press(kTranscribe);
    ASSERT_TRUE(eventually([&] { return overlay_viewable(); }, 30s)) << log();
    speak(speech);
    release(kTranscribe);
    std::string dictated;
    ASSERT_TRUE(eventually([&] { return !(dictated = pasted()).empty(); }, 120s)) << log();
    std::vector<HistoryRow> now;
    ASSERT_TRUE(eventually([&] { return (now = rows()).size() == rows_before + 1; }, 30s)) << log();

    heard.push_back({label, said, dictated, data_dir() / "recordings" / now.back().file_name});
  }

  // The headless decodes of the same profile's model, beside the running
  // application: all at once, after the dictations, so that they take no
  // processor from a dictation and the test waits for the longest only.
  std::vector<std::unique_ptr<App>> decodes;
  for (std::size_t i = 0; i < heard.size(); ++i)
    decodes.push_back(std::make_unique<App>(home() / ("file-decode-" + std::to_string(i + 1) + ".out"),
                                            std::vector<std::string>{"--transcribe-file", heard[i].recording.string(),
                                                                     "--model", "pocketsphinx-en-us", "--json"}));
  for (std::size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(heard[i].label);
    App& file = *decodes[i];
    ASSERT_EQ(file.wait(120s), std::optional<int>(0)) << file.log();
    std::string decoded;
    std::istringstream lines(file.log());
    for (std::string line; std::getline(lines, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (!json.is_discarded() && json.is_object() && json.contains("text")) decoded = json["text"];
    }
    const auto reference = words_of(heard[i].said);
    const std::size_t dictated_errors = word_edit_distance(reference, words_of(heard[i].dictated));
    const std::size_t file_errors = word_edit_distance(reference, words_of(decoded));
    std::cout << "FIRST " << heard[i].label << ": dictated " << dictated_errors << " errors, file decode "
              << file_errors << " in " << reference.size() << " words\n  dictated: " << heard[i].dictated
              << "\n  file:     " << decoded << std::endl;
    EXPECT_LE(dictated_errors, file_errors);
  }
}

// Runs each input task at once on the thread that posts it.
class InlineMainThread final : public MainThread {
 public:
  void post(std::function<void()> task) override { task(); }
};

// Not a check: timings for tools/bench-dictation.sh.
TEST_F(DesktopDictation, Benchmark) {
  const int runs = std::max(1, std::atoi(std::getenv("VUMO_E2E_BENCH")));
  const char* trigger = std::getenv("VUMO_E2E_BENCH_TRIGGER");
  const bool by_keys = !trigger || std::string(trigger) != "launch";
  const char* dir = std::getenv("VUMO_E2E_BENCH_DIR");
  const fs::path out = dir ? fs::path(dir) : home();

  // The audio as the microphone delivers it, for the engine-only timing.
  std::string pcm;
  for (float f : d_->speech) {
    const auto v = static_cast<std::int16_t>(std::clamp(f, -1.0f, 1.0f) * 32767.0f);
    put16(pcm, static_cast<std::uint16_t>(v));
  }
  std::ofstream(out / "dictated.wav", std::ios::binary) << wav_bytes({}, pcm);
  std::cout << "BENCH wav=" << (out / "dictated.wav").string()
            << " audio_ms=" << d_->speech.size() * 1000 / kRate << std::endl;

  for (int i = 0; i <= runs; ++i) {
    Dictated run = by_keys ? dictate([&] { press(kTranscribe); }, [&] { release(kTranscribe); })
                           : dictate([&] { second_launch("--toggle-transcription"); },
                                     [&] { second_launch("--toggle-transcription"); });
    if (run.pasted.empty()) {
      std::cout << "BENCH lost=" << i << std::endl;
      continue;
    }
    // The first run loads the model (on the press): reported apart.
    std::cout << "BENCH " << (i == 0 ? "first" : "run=" + std::to_string(i))
              << " stop_to_text_ms=" << run.stop_to_text.count() << " wer=" << word_error_rate(d_->said, run.pasted)
              << std::endl;
  }

  // The paste step alone, as the application runs it with its default
  // settings (the clipboard, `paste_delay_ms` before Ctrl+V and
  // `paste_delay_after_ms` after it), of the same text into the same
  // window: the time from its start to the text in the window.
  auto keyboard = platform::open_x11_keyboard();
  ASSERT_TRUE(keyboard) << keyboard.error();
  paste_input::InputSimulator input;
  input.install(std::move(*keyboard));
  auto clipboard = platform::open_x11_clipboard({});
  ASSERT_TRUE(clipboard) << clipboard.error();
  InlineMainThread main_thread;
  RecordingEventSink events;
  clipboard::PasteLock paste_lock;
  clipboard::PasteServices paste;
  paste.get_settings = [] {
    settings::AppSettings s;
    const auto& methods = settings::EnumNames<settings::PasteMethod>::spellings;
    if (const char* method = bench_paste_method())
      for (std::size_t i = 0; i < methods.size(); ++i)
        if (methods[i] == method) s.paste_method = static_cast<settings::PasteMethod>(i);
    return s;
  };
  paste.cancel_counter = [] { return std::uint64_t{0}; };
  paste.dictation_epoch = [] { return std::uint64_t{1}; };
  paste.clipboard = clipboard->get();
  paste.input = &input;
  paste.main_thread = &main_thread;
  paste.clock = &SystemClock::instance();
  paste.events = &events;
  paste.paste_lock = &paste_lock;
  paste.hide_overlay = [] {};
  paste.raise_notice = [](notices::Notice) {};
  paste.store_notice = [](notices::Notice) {};
  paste.clear_dictation_notices = [] {};
  paste.set_tray_idle = [] {};
  for (int i = 1; i <= runs; ++i) {
    ready_target();
    clipboard::PasteRequest request;
    request.text = d_->said;
    request.epoch = 1;
    const auto started = SteadyClock::now();
    request.requested_at = request.stopped_at = SystemClock::instance().now();
    std::jthread step([&] { clipboard::paste_transcription(paste, request); });
    std::string text;
    const auto took = until_text(text, started, started + 30s);
    step.join();
    if (text.empty()) {
      std::cout << "BENCH paste_lost=" << i << std::endl;
      continue;
    }
    std::cout << "BENCH paste=" << i << " paste_ms=" << took.count() << std::endl;
  }
}

// Not a check: memory, CPU and wake-ups for tools/bench-desktop-cost.sh.
TEST_F(DesktopDictation, Cost) {
  const int runs = std::max(1, std::atoi(std::getenv("VUMO_E2E_COST")));
  const char* every_text = std::getenv("VUMO_E2E_COST_EVERY");
  const int every = every_text ? std::max(1, std::atoi(every_text)) : 10;
  const pid_t pid = d_->app->pid();
  // Settled: the pages loaded, the engine started.
  std::this_thread::sleep_for(10s);
  std::cout << describe("COST idle", sample_tree(pid)) << std::flush;

  ProcessSample speaking;
  const auto while_speaking = [&] { speaking = sample_tree(pid); };
  const auto after_speaking = [&] {
    // The level bars and the live text were up the whole time.
    const ProcessSample spoken = sample_tree(pid);
    std::cout << describe("COST recording", cost_between(speaking, spoken))
              << describe("COST thread", thread_cost_between(speaking, spoken)) << std::flush;
  };
  for (int i = 0; i <= runs; ++i) {
    // The first run loads the model: it counts for memory, not for CPU.
    Dictated run = dictate([&] { press(kTranscribe); }, [&] { release(kTranscribe); },
                           i > 0 && (i == 1 || i % every == 0) ? after_speaking : std::function<void()>{},
                           while_speaking);
    ASSERT_FALSE(run.pasted.empty()) << log();
    if (i == 0) continue;
    if (i == 1 || i % every == 0 || i == runs) {
      // The overlay's leaving transition and the page's clear-up are over.
      std::this_thread::sleep_for(1s);
      std::cout << describe("COST after=" + std::to_string(i), sample_tree(pid)) << std::flush;
    }
  }
}

// Not a check: a long history cut to 5 entries while the user dictates, for
// tools/bench-history.sh (VUMO_E2E_RETENTION=<entries>). Dictations before
// the cut are the yardstick; the limit is lowered on the Advanced page as a
// user does it (the field, then Enter), and three dictations follow at once.
// For each dictation it prints the time from the release to the text and
// how much audio its recording holds (the microphone stays open until the
// recording's stop); then the time from the Enter until every recording of
// the long history is gone.
TEST_F(DesktopDictation, LongHistoryCut) {
  const int entries = long_history_entries();
  ASSERT_GE(entries, 3) << "the cut needs more entries than the limit keeps";
  constexpr std::int64_t kFirst = 1765700000;  // the fixture's first dictation
  const fs::path recordings_dir = data_dir() / "recordings";
  const auto fixture_file = [&](int i) { return recordings_dir / history::testing::dictation_file_name(kFirst + i); };
  ASSERT_NO_FATAL_FAILURE(wait_for_shortcuts());
  // The recorded lengths, in the order of the dictations.
  const auto recorded_seconds = [&] {
    std::vector<double> out;
    const std::string text = log();
    const std::string key = "sample count: ";
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
      out.push_back(std::atof(text.c_str() + at + key.size()) / kRate);
    return out;
  };
  int dictations = 0;
  const auto report = [&](const std::string& label, const Dictated& run) {
    ++dictations;
    std::vector<double> seconds;
    eventually([&] { return (seconds = recorded_seconds()).size() >= static_cast<std::size_t>(dictations); }, 60s);
    const double recorded = seconds.size() >= static_cast<std::size_t>(dictations) ? seconds[dictations - 1] : -1;
    std::cout << "RETENTION " << label << " stop_to_text_ms=" << run.stop_to_text.count()
              << " recorded_s=" << recorded << " spoken_s=" << double(first_words().size()) / kRate
              << " pasted=" << !run.pasted.empty() << std::endl;
  };
  // Short dictations (the sentence's first words), one after the other.
  const auto dictate_by_keys = [&] {
    return dictate([&] { press(kTranscribe); }, [&] { release(kTranscribe); }, {}, {}, first_words());
  };

  // The first dictation loads the model; two more are the yardstick.
  report("first", dictate_by_keys());
  for (int i = 1; i <= 2; ++i) report("before=" + std::to_string(i), dictate_by_keys());

  // History Limit, at the foot of the Advanced page.
  auto main = x().find("Vumo");
  ASSERT_TRUE(main);
  WindowDriver window(*main);
  ASSERT_TRUE(window.ok());
  // Above the text windows (there is no window manager to raise it).
  XRaiseWindow(x_display(), *main);
  XSync(x_display(), False);
  x().focus(*main);
  ASSERT_TRUE(eventually([&] { return x().focused() == *main; }, 10s));
  window.click(70, 218);
  wait_until_still(window);
  for (int i = 0; i < 30; ++i) {
    window.scroll(430, 300, 4);
    std::this_thread::sleep_for(20ms);  // notches a wheel sends, not one jump
  }
  wait_until_still(window);
  screenshot("long-history-advanced");
  window.click(kHistoryLimitX, kHistoryLimitY);
  wait_until_still(window);  // the field has the focus
  window.keys({"Control_L", "a"});
  ASSERT_TRUE(window.type("5"));
  // The cut: the rows beyond the newest five at the Enter (the three
  // dictations above and the two newest of the long history), watched from
  // here on; it is done once the oldest and the newest of them are gone.
  const auto cut_left = [&] { return fs::exists(fixture_file(0)) || fs::exists(fixture_file(entries - 3)); };
  std::atomic<SteadyClock::time_point> done{SteadyClock::time_point::max()};
  const auto lowered = SteadyClock::now();
  window.keys({"Return"});
  std::jthread watch([&](std::stop_token stop) {
    while (!stop.stop_requested() && cut_left()) std::this_thread::sleep_for(20ms);
    if (!cut_left()) done = SteadyClock::now();
  });

  // The dictations during the cut.
  for (int i = 1; i <= 3; ++i) report("during=" + std::to_string(i), dictate_by_keys());

  ASSERT_TRUE(eventually([&] { return done.load() != SteadyClock::time_point::max(); }, 600s)) << log();
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& f : fs::directory_iterator(recordings_dir)) ++left;
  std::cout << "RETENTION entries=" << entries
            << " cut_ms=" << std::chrono::duration_cast<Ms>(done.load() - lowered).count()
            << " recordings_left=" << left << " rows_left=" << rows().size() << std::endl;
}

}  // namespace
}  // namespace vumo::testing
