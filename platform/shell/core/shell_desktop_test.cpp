// The shell on a private Xvfb display: the embedded main page loads through
// the page scheme, the page's bridge reaches native commands, capabilities
// refuse what a window may not call, events and channels reach the page, and
// a screenshot of the window is kept as a test artefact.

#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <expected>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context/app_context.h"
#include "platform/process/process.h"
#include "platform/shell/core/shell.h"
#include "platform/shell/plugins/plugins.h"
#include "tests/support/desktop_programs.h"
#include "tests/support/process_cost.h"
#include "tests/support/shell_desktop.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xdnd_source.h"

// Last: Xlib's macros (None, Status, ...) would clash with names above.
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vumo::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ShellDesktop : public testing::ShellOnPrivateDesktop {};

// The page's side of the probe: once the application has rendered, it calls
// the probe commands through the bridge and reports what came back.
constexpr const char* kProbe = R"JS(
(async () => {
  const b = window.__VUMO_BRIDGE__;
  if (!b || document.readyState !== "complete" || !document.querySelector("#root > *")) return;
  if (window.__probeStarted) return;
  window.__probeStarted = true;
  const out = {};
  out.label = b.windowLabel;
  out.echo = await b.invoke("probe_echo", { word: "päge", n: 3 });
  out.ordered = Object.keys(await b.invoke("probe_ordered", {})).join(",");
  try { await b.invoke("probe_fail", {}); out.fail = "resolved"; } catch (e) { out.fail = e; }
  try { await b.invoke("plugin:shell|execute", {}); out.refused = "resolved"; } catch (e) { out.refused = e; }
  const messages = [];
  await new Promise((resolve) => {
    const id = b.transformCallback((d) => { messages.push(d); if (d.end) resolve(); }, false);
    b.invoke("probe_channel", { onEvent: "__CHANNEL__:" + id });
  });
  out.channel = messages;
  // The content security policy refuses inline scripts that carry no hash.
  const script = document.createElement("script");
  script.textContent = "window.__inlineRan = true;";
  document.body.appendChild(script);
  out.inlineRan = window.__inlineRan === true;
  // Navigations away from the application's scheme are refused.
  location.href = "https://example.org/";
  await new Promise((resolve) => setTimeout(resolve, 300));
  out.stillHere = location.href;
  const handler = b.transformCallback(
    (record) => b.invoke("probe_event_seen", { ...record, keys: Object.keys(record.payload).join(",") }), false);
  await b.invoke("plugin:event|listen", { event: "probe-event", target: { kind: "Any" }, handler });
  await b.invoke("probe_report", out);
})();
)JS";

TEST_F(ShellDesktop, MainPageReachesNativeCommandsAndHearsEvents) {
  Shell shell(config());
  std::optional<json::Value> report;
  std::optional<json::Value> event_seen;
  std::string fail_window;

  shell.add_command("probe_echo", [](Call call) { call.resolve({{"echo", call.args()}}); });
  shell.add_command("probe_fail", [](Call call) { call.reject("the probe fails on purpose"); });
  // A record written field by field: its members reach the page in its order.
  shell.add_command("probe_ordered", [](Call call) { call.resolve_json(R"({"zeta":1,"alpha":2,"mid":3})"); });
  shell.add_command("probe_channel", [](Call call) {
    Channel channel = call.channel("onEvent");
    ASSERT_TRUE(channel.valid());
    // From another thread, as a download's progress would come.
    std::thread([channel, call] {
      for (int i = 0; i < 3; ++i) channel.send({{"chunk", i}});
      channel.close();
      call.resolve(nullptr);
    }).detach();
  });
  shell.add_command("probe_report", [&](Call call) {
    report = call.args();
    call.resolve(nullptr);
    // Emitted from another thread: the shell carries it to the main thread.
    std::thread([&shell] { shell.emit_json("probe-event", R"({"n":7,"a":1})"); }).join();
  });
  shell.add_command("probe_event_seen", [&](Call call) {
    event_seen = call.args();
    call.resolve(nullptr);
  });
  // What the main page asks at start-up to route past onboarding to its shell.
  shell.add_command("get_app_settings", [](Call call) {
    call.resolve({{"onboarding_completed", true}, {"selected_model", ""}, {"theme", "system"}});
  });
  shell.add_command("get_retired_models", [](Call call) { call.resolve(json::Value::array()); });

  ASSERT_TRUE(shell.create_window({.label = "main", .url = "/", .title = "Vumo", .width = 720,
                                   .height = 600}));
  ASSERT_TRUE(eval_until(shell, "main", kProbe, [&] { return report.has_value() && event_seen.has_value(); }))
      << "the page never reported";

  const json::Value& r = *report;
  EXPECT_EQ(r["label"], "main");
  EXPECT_EQ(r["echo"], (json::Value{{"echo", {{"word", "päge"}, {"n", 3}}}}));
  EXPECT_EQ(r["ordered"], "zeta,alpha,mid");
  EXPECT_EQ(r["fail"], "the probe fails on purpose");
  EXPECT_EQ(r["refused"], "Command plugin:shell|execute not allowed by ACL");
  ASSERT_EQ(r["channel"].size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r["channel"][i], (json::Value{{"index", i}, {"message", {{"chunk", i}}}}));
  }
  EXPECT_EQ(r["channel"][3], (json::Value{{"index", 3}, {"end", true}}));
  EXPECT_EQ(r["inlineRan"], false);
  EXPECT_EQ(r["stillHere"], "vumo://localhost/");
  EXPECT_EQ((*event_seen)["event"], "probe-event");
  EXPECT_EQ((*event_seen)["payload"], (json::Value{{"n", 7}, {"a", 1}}));
  EXPECT_EQ((*event_seen)["keys"], "n,a");

  // Keep a picture of the window. On a busy machine the first paint can lag
  // behind the page's report, so the window is photographed until the
  // picture shows the page (a blank page is one colour) or the limit passes.
  auto xid = shell.native_id("main");
  ASSERT_TRUE(xid);
  fs::create_directories(VUMO_TEST_ARTIFACTS);
  const std::string shot = std::string(VUMO_TEST_ARTIFACTS) + "/main-window.png";
  // Runs a program while the loop goes on; its standard output.
  auto run = [&](std::vector<std::string> args) -> std::optional<std::string> {
    auto child = process::Child::spawn({.program = args[0], .args = args, .env_set = {}});
    if (!child) return std::nullopt;
    auto out = child->take_stdout();
    std::optional<process::ExitStatus> status;
    if (!pump_until(shell, [&] {
          auto st = child->try_wait();
          if (st && *st) status = **st;
          return status.has_value();
        })) {
      return std::nullopt;
    }
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
    if (status->code != 0) return std::nullopt;
    return text;
  };
  double spread = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (spread <= 0.02 && std::chrono::steady_clock::now() < deadline) {
    const auto next = std::chrono::steady_clock::now() + 300ms;
    pump_until(shell, [&] { return std::chrono::steady_clock::now() > next; });
    fs::remove(shot);
    ASSERT_TRUE(run({"/usr/bin/import", "-display", display_->name(), "-window", std::to_string(*xid), shot}));
    auto measured = run({"/usr/bin/convert", shot, "-colorspace", "Gray", "-format",
                         "%[fx:standard_deviation]", "info:"});
    ASSERT_TRUE(measured);
    spread = std::stod(measured->empty() ? "0" : *measured);
  }
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(spread, 0.02) << "the window looks blank";
}

// The overlay window may only listen to events and ask for the locale.
TEST_F(ShellDesktop, OverlayWindowIsRefusedMainWindowCommands) {
  Shell shell(config());
  std::optional<json::Value> report;
  shell.add_command("probe_report", [&](Call call) {
    report = call.args();
    call.resolve(nullptr);
  });
  ASSERT_TRUE(shell.create_window({.label = "recording_overlay", .url = "src/overlay/index.html",
                                   .title = "Recording", .width = 300, .height = 100}));
  constexpr const char* kOverlayProbe = R"JS(
  (async () => {
    const b = window.__VUMO_BRIDGE__;
    if (!b || document.readyState !== "complete" || window.__probeStarted) return;
    window.__probeStarted = true;
    const out = { label: b.windowLabel };
    try { await b.invoke("plugin:process|exit", { code: 3 }); out.exit = "resolved"; }
    catch (e) { out.exit = e; }
    try { await b.invoke("plugin:event|listen", { event: "x", target: { kind: "Any" }, handler: 1 });
          out.listen = "resolved"; } catch (e) { out.listen = e; }
    await b.invoke("probe_report", out);
  })();
  )JS";
  ASSERT_TRUE(eval_until(shell, "recording_overlay", kOverlayProbe, [&] { return report.has_value(); }));
  EXPECT_EQ((*report)["label"], "recording_overlay");
  EXPECT_EQ((*report)["exit"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ((*report)["listen"], "resolved");
}


// Files dropped on a window whose page does not listen for drops yet (on a
// slow machine the window shows well before its page's script runs) are
// held, and reach the page's first listener of the drop event.
TEST_F(ShellDesktop, FilesDroppedBeforeThePageListensReachItsFirstListener) {
  Shell shell(config());
  // A page that never listens for drops by itself.
  ASSERT_TRUE(shell.create_window({.label = "main", .url = "src/overlay/index.html", .title = "Drop",
                                   .width = 400, .height = 300, .file_drop = true}));
  ASSERT_TRUE(probe(shell, "main", calls_probe(""))) << "the page never loaded";
  auto xid = shell.native_id("main");
  ASSERT_TRUE(xid);

  // A file manager drags two files onto the window; the shell answers on
  // this thread, so the drag runs beside it.
  std::atomic<int> dropped = 0;  // 1: taken, -1: refused
  std::thread drag([&] {
    testing::XdndSource source;
    const bool taken = source.ok() && source.enter(*xid, 200, 150, {"/tmp/first file.wav", "/tmp/second.wav"}) &&
                       source.drop();
    dropped = taken ? 1 : -1;
  });
  const bool drag_ended = pump_until(shell, [&] { return dropped != 0; });
  drag.join();
  ASSERT_TRUE(drag_ended);
  ASSERT_EQ(dropped, 1) << "the window refused the drop";

  const auto report = probe(shell, "main", R"JS(
    (async () => {
      const b = window.__VUMO_BRIDGE__;
      if (window.__listening) return;
      window.__listening = true;
      const paths = await new Promise((resolve) => {
        const handler = b.transformCallback((record) => resolve(record.payload.paths), false);
        b.invoke("plugin:event|listen", { event: "vumo://drag-drop", target: { kind: "AnyLabel", label: "main" },
                                          handler });
      });
      await b.invoke("probe_report", { drops: [paths] });
    })();
  )JS");
  ASSERT_TRUE(report) << "the page never heard the drop";
  EXPECT_EQ((*report)["drops"], (json::Value::array({json::Value::array({"/tmp/first file.wav", "/tmp/second.wav"})})));
}

// The plugins as the main page reaches them, with their scopes.
TEST_F(ShellDesktop, PluginsAnswerThePageWithinTheirScopes) {
  const fs::path dir = testing::fresh_test_dir("shell-plugins");
  fs::create_directories(dir / "recordings");
  std::ofstream(dir / "recordings" / "a.txt") << "inside";
  std::ofstream(dir / "secret.txt") << "outside";
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");

  ShellConfig shell_config = config();
  shell_config.init_scripts.push_back(opener_link_script());
  Shell shell(shell_config);
  std::vector<std::vector<std::string>> launched;
  PluginOptions options;
  options.product_name = "Vumo";
  options.version = "1.2.3";
  options.identifier = "com.vumo.dictation";
  options.fs_allows = [dir](const fs::path& p) {
    return p.lexically_normal().string().starts_with((dir / "recordings/").string());
  };
  options.url_allowed = [](std::string_view url) { return context_->capabilities->opener_allows(url); };
  options.autostart.emplace(dir / "config", "Vumo", "/opt/vumo/vumo");
  options.launch = [&](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
    launched.push_back(argv);
    return {};
  };
  install_plugins(shell, std::move(options));
  ASSERT_TRUE(shell.create_window({.label = "main", .url = "/", .title = "Vumo"}));
  const auto report = probe(shell, "main", calls_probe("const DIR = " + json::quote(dir.string()) + ";" + R"JS(
    await run("version", "plugin:app|version", {});
    await run("locale", "plugin:os|locale", {});
    await run("theme", "plugin:window|theme", {});
    await run("inside", "plugin:fs|read_text_file", { path: DIR + "/recordings/a.txt" });
    await run("outside", "plugin:fs|read_text_file", { path: DIR + "/recordings/../secret.txt" });
    // Ranged reads of an open file, as the History page streams a recording.
    const rid = await b.invoke("plugin:fs|open", { path: DIR + "/recordings/a.txt", options: { read: true } });
    out.ranges = [
      await b.invoke("plugin:fs|fstat", { rid }),
      await b.invoke("plugin:fs|seek", { rid, offset: 2, whence: 0 }),
      await b.invoke("plugin:fs|read", { rid, len: 3 }),
      await b.invoke("plugin:fs|read", { rid, len: 100 }),
      await b.invoke("plugin:fs|read", { rid, len: 100 }),
    ];
    await b.invoke("plugin:resources|close", { rid });
    await run("readClosed", "plugin:fs|read", { rid, len: 1 });
    await run("openOutside", "plugin:fs|open", { path: DIR + "/secret.txt", options: { read: true } });
    await run("openToWrite", "plugin:fs|open", { path: DIR + "/recordings/a.txt", options: { write: true } });
    await run("link", "plugin:opener|open_url", { url: "https://example.org/help" });
    await run("badLink", "plugin:opener|open_url", { url: "file:///etc/passwd" });
    const a = document.createElement("a");
    a.href = "https://example.org/clicked";
    a.target = "_blank";
    a.textContent = "link";
    document.body.appendChild(a);
    a.click();
    await new Promise((resolve) => setTimeout(resolve, 200));
    await run("enable", "plugin:autostart|enable", {});
    await run("enabled", "plugin:autostart|is_enabled", {});
    await run("update", "plugin:updater|check", {});
    await run("mic", "plugin:macos-permissions|check_microphone_permission", {});
  )JS"));
  ASSERT_TRUE(report) << "the page never reported";
  const json::Value& r = *report;
  EXPECT_EQ(r["version"], (json::Value{{"ok", "1.2.3"}}));
  EXPECT_EQ(r["locale"], (json::Value{{"ok", "de-DE"}}));
  EXPECT_EQ(r["theme"], (json::Value{{"ok", "light"}}));
  EXPECT_EQ(r["inside"], (json::Value{{"ok", "inside"}}));
  EXPECT_EQ(r["outside"],
            (json::Value{{"err", "forbidden path: " + dir.string() + "/recordings/../secret.txt"}}));
  EXPECT_EQ(r["ranges"], (json::Value::array({{{"isFile", true}, {"isDirectory", false}, {"isSymlink", false}, {"size", 6}},
                                               2, "c2lk", "ZQ==", ""})))
      << "size, position, \"sid\", \"e\", the end";
  EXPECT_EQ(r["readClosed"], (json::Value{{"err", "invalid args for command plugin:fs|read: rid of an open file is required"}}));
  EXPECT_EQ(r["openOutside"], (json::Value{{"err", "forbidden path: " + dir.string() + "/secret.txt"}}));
  EXPECT_EQ(r["openToWrite"], (json::Value{{"err", "files can only be opened for reading"}}));
  EXPECT_EQ(r["link"], (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(r["badLink"], (json::Value{{"err", "Not allowed to open url file:///etc/passwd"}}));
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.org/help"},
                                                            {"xdg-open", "https://example.org/clicked"}}));
  EXPECT_EQ(r["enable"], (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(r["enabled"], (json::Value{{"ok", true}}));
  EXPECT_TRUE(fs::exists(dir / "config" / "autostart" / "Vumo.desktop"));
  EXPECT_EQ(r["update"], (json::Value{{"err", "update endpoint not configured"}}));
  EXPECT_EQ(r["mic"], (json::Value{{"ok", true}}));
}

// Every event delivered to a page and every answer to its calls passes its
// values to the page's script engine. None of that may stay behind in the
// application's process: a page that hears thousands of events (the overlay's
// level bars, a dictation after another) costs no more memory than one that
// heard a few.
TEST_F(ShellDesktop, EventsAndAnswersToAPageLeaveNothingBehind) {
  Shell shell(config());
  bool listening = false;
  int seen = 0;
  shell.add_command("probe_listening", [&](Call call) {
    listening = true;
    call.resolve(nullptr);
  });
  shell.add_command("probe_seen", [&](Call call) {
    seen = call.args()["seen"].get<int>();
    call.resolve(nullptr);
  });
  shell.add_command("get_app_settings", [](Call call) {
    call.resolve({{"onboarding_completed", true}, {"selected_model", ""}, {"theme", "system"}});
  });
  shell.add_command("get_retired_models", [](Call call) { call.resolve(json::Value::array()); });
  ASSERT_TRUE(shell.create_window({.label = "main", .url = "/", .title = "Vumo", .width = 720, .height = 600}));

  // The page counts the events and reports every 500th: an answer per report.
  constexpr const char* kCounter = R"JS(
(async () => {
  const b = window.__VUMO_BRIDGE__;
  if (!b || document.readyState !== "complete" || window.__counting) return;
  window.__counting = true;
  let seen = 0;
  const handler = b.transformCallback(() => {
    seen += 1;
    if (seen % 500 === 0) b.invoke("probe_seen", { seen });
  }, false);
  await b.invoke("plugin:event|listen", { event: "probe-burst", target: { kind: "Any" }, handler });
  await b.invoke("probe_listening", {});
})();
)JS";
  ASSERT_TRUE(eval_until(shell, "main", kCounter, [&] { return listening; })) << "the page never listened";

  // A payload the size of a level event's, sent in rounds of 2000.
  const std::string payload = R"({"levels":[)" + std::string(200, '1') + "]}";
  constexpr int kRound = 2000;
  auto send_round = [&](int round) {
    for (int i = 0; i < kRound; ++i) shell.emit_json("probe-burst", payload);
    return pump_until(shell, [&] { return seen >= round * kRound; }, 60s);
  };
  // The heap at the end of a round holds what stays, and at times what is
  // only passing through: on a busy machine a few hundred kilobytes are now
  // and then still in use when a round ends, and gone a round or so later.
  // What stays is in use at the end of every round, so of two rounds in a
  // row the lower end is the one to compare, and many rounds between the
  // two measures make what stays stand out.
  int round = 0;
  auto heap_after_rounds = [&](int rounds) -> std::optional<long long> {
    long long lowest = std::numeric_limits<long long>::max();
    for (int i = 0; i < rounds; ++i) {
      if (!send_round(++round)) return std::nullopt;
      malloc_trim(0);
      lowest = std::min(lowest, static_cast<long long>(mallinfo2().uordblks));
    }
    return lowest;
  };
  // The first round fills what the engine and its connection keep for good
  // (the second's end is measured with its own).
  const std::optional<long long> before = heap_after_rounds(2);
  ASSERT_TRUE(before) << "the page heard " << seen;
  constexpr int kRoundsBetween = 6;
  for (int i = 0; i < kRoundsBetween; ++i) ASSERT_TRUE(send_round(++round)) << "the page heard " << seen;
  const std::optional<long long> after = heap_after_rounds(2);
  ASSERT_TRUE(after) << "the page heard " << seen;
  const long long grown = *after - *before;
  // Kept values cost some 400 bytes an event; the events at least between
  // the two measures kept nothing if the heap grew by less than 50 bytes
  // each.
  constexpr long long kEvents = (kRoundsBetween + 1) * kRound;
  EXPECT_LT(grown, 50 * kEvents) << "the heap grew by " << grown << " bytes over " << kEvents << " events";
}

// The overlay page as the desktop drives it through dictations, without the
// rest of the application: the window as the desktop creates it, and per
// dictation shown, a second of level events, the transcribing card, hidden.
// A probe counts the element trees the page removes and those the script
// engine has collected since: trees removed but never collected are kept by
// something, and hold native memory while they wait.
class OverlayDictations {
 public:
  struct Trees {
    long long elements = -1;  // in the document now
    long long removed = -1;
    long long collected = -1;
  };

  // Runs the shell's loop until the condition holds or the limit passes.
  using Pump = std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>;

  // `parts` narrows a dictation to some of its parts: w (the native window
  // shown and hidden), o (the overlay's show, ready, transcribing and hide
  // events), l (the level events); s makes it a live dictation (the large
  // card, its text growing every few level events, then its working phase).
  OverlayDictations(Shell& shell, Pump pump, std::string parts)
      : shell_(shell), pump_(std::move(pump)), parts_(std::move(parts)) {
    shell_.add_command("probe_counts", [this](Call call) {
      counts_ = call.args();
      call.resolve(nullptr);
    });
    shell_.on_page_listen([this](std::string_view window, std::string_view event) {
      if (window == kLabel && event == "mic-level") listening_ = true;
    });
    shell_.add_command("get_appearance_settings", [](Call call) {
      call.resolve({{"app_language", "en"}, {"theme", "light"}, {"overlay_position", "bottom"}});
    });
  }

  // Opens the overlay window; false when its page never listened.
  bool open() {
    WindowOptions overlay;
    overlay.label = kLabel;
    overlay.url = "/src/overlay/index.html";
    overlay.width = 266;
    overlay.height = 50;
    overlay.visible = false;
    overlay.decorated = false;
    overlay.resizable = false;
    overlay.always_on_top = true;
    overlay.skip_taskbar = true;
    overlay.skip_pager = true;
    overlay.focus = false;
    overlay.transparent = true;
    overlay.shaped_by_page = true;
    overlay.init_scripts.push_back(R"JS(
      window.__probeTrees = { removed: 0, collected: 0 };
      const collected = new FinalizationRegistry(() => { window.__probeTrees.collected += 1; });
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.removedNodes) {
            if (node.nodeType !== Node.ELEMENT_NODE) continue;
            window.__probeTrees.removed += 1;
            collected.register(node, 0);
          }
        }
      }).observe(document, { subtree: true, childList: true });
      // When each card appeared and its frame was painted (two frames on, as
      // the page's shape report waits), on the wall clock. The page keeps its
      // card hidden between shows: a card appears when it is in the page and
      // nothing around it is hidden.
      window.__probeDrawn = [];
      let shown = false;
      new MutationObserver(() => {
        const card = document.querySelector('[data-testid="overlay-card"]');
        const now = card !== null && card.closest('[hidden]') === null;
        if (now && !shown) {
          requestAnimationFrame(() => requestAnimationFrame(() => {
            window.__probeDrawn.push(performance.timeOrigin + performance.now());
          }));
        }
        shown = now;
      }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden'] });
    )JS");
    return shell_.create_window(overlay).has_value() && pump_([&] { return listening_; }, kPageLimit);
  }

  void dictate() {
    const bool window = has('w');
    const bool overlay_events = has('o');
    if (window) shell_.show(kLabel);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    shown_ms_.push_back(std::chrono::duration<double, std::milli>(now).count());
    const bool live = has('s');
    if (overlay_events) shell_.emit("show-overlay", live ? "streaming" : "recording");
    run_for(60ms);
    if (overlay_events) shell_.emit("recording-ready", nullptr);
    std::string words = "Dictated";
    for (int i = 0; i < 30; ++i) {
      json::Value levels = json::Value::array();
      for (int k = 0; k < 16; ++k) {
        seed_ = seed_ * 1103515245 + 12345;
        levels.push_back(static_cast<double>((seed_ >> 16) % 1000) / 1000.0);
      }
      if (has('l')) shell_.emit("mic-level", levels);
      if (live && i % 5 == 4) {
        words += " word" + std::to_string(i);
        shell_.emit("stream-text-event", json::Value{{"committed", words}, {"tentative", "and more"}});
      }
      run_for(33ms);
    }
    if (overlay_events && live) {
      shell_.emit("stream-phase-event", json::Value{{"phase", "working"}, {"kind", "transcribing"}});
    } else if (overlay_events) {
      shell_.emit("show-overlay", "transcribing");
    }
    run_for(300ms);
    if (overlay_events) shell_.emit("hide-overlay", nullptr);
    run_for(300ms);
    if (window) shell_.hide(kLabel);
  }

  // The time from each show to its card drawn, in ms, in the order of the
  // dictations; paired in order, so meaningful when every dictation drew its
  // card (the overlay events among the parts).
  std::vector<double> show_to_drawn_ms() {
    counts_.reset();
    shell_.eval(kLabel, "window.__VUMO_BRIDGE__.invoke('probe_counts', { drawn: window.__probeDrawn })");
    std::vector<double> out;
    if (!pump_([&] { return counts_.has_value(); }, kPageLimit)) return out;
    const json::Value& drawn = (*counts_)["drawn"];
    for (std::size_t i = 0; i < drawn.size() && i < shown_ms_.size(); ++i) {
      out.push_back(drawn[i].get<double>() - shown_ms_[i]);
    }
    return out;
  }

  Trees trees() {
    counts_.reset();
    shell_.eval(kLabel,
                "window.__VUMO_BRIDGE__.invoke('probe_counts', { elements: document.getElementsByTagName('*').length,"
                " removed: window.__probeTrees.removed, collected: window.__probeTrees.collected })");
    if (!pump_([&] { return counts_.has_value(); }, kPageLimit)) return {};
    const json::Value& c = *counts_;
    return {c["elements"].get<long long>(), c["removed"].get<long long>(), c["collected"].get<long long>()};
  }

  void run_for(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    pump_([&] { return std::chrono::steady_clock::now() > until; }, span + kPageLimit);
  }

  static constexpr std::string_view kLabel = "recording_overlay";

 private:
  bool has(char part) const { return parts_.find(part) != std::string::npos; }

  // A bound for a machine that is slow or busy, as the fixture's.
  static constexpr std::chrono::milliseconds kPageLimit = 120s;

  Shell& shell_;
  Pump pump_;
  std::string parts_;
  bool listening_ = false;
  std::optional<json::Value> counts_;
  std::vector<double> shown_ms_;  // wall clock at each show
  unsigned seed_ = 1;
};

// The screen's pixels in a rectangle, read from the root window: under a
// compositing manager, what the user sees there.
std::vector<unsigned long> screen_pixels(int x, int y, int width, int height) {
  std::vector<unsigned long> pixels;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return pixels;
  if (XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap)) {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) pixels.push_back(XGetPixel(image, col, row) & 0xffffff);
    }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return pixels;
}

// Under a compositing manager the overlay's window is transparent around its
// card. When the card narrows (the live card's text, then the small card),
// the window's pixels beside the new card must show what lies below it
// again, not the wider card drawn before.
TEST_F(ShellDesktop, TheOverlayLeavesNoTrailOfAWiderCardUnderACompositor) {
  auto compositor = testing::Compositor::start();
  ASSERT_TRUE(compositor) << compositor.error();
  Shell shell(config());
  ASSERT_TRUE(pump_until(shell, [] { return gdk_screen_is_composited(gdk_screen_get_default()) == TRUE; }, 20s))
      << "the toolkit never saw the compositing manager";
  // The page subscribes to its events one after another, this one last.
  bool listening = false;
  shell.on_page_listen([&](std::string_view window, std::string_view event) {
    if (window == "recording_overlay" && event == "model-state-changed") listening = true;
  });
  shell.add_command("get_appearance_settings", [](Call call) {
    call.resolve({{"app_language", "en"}, {"theme", "light"}, {"overlay_position", "bottom"}});
  });
  std::optional<json::Value> card;
  shell.add_command("card_box", [&](Call call) {
    card = call.args();
    call.resolve(nullptr);
  });
  constexpr int kX = 100, kY = 100, kWidth = 400, kHeight = 120;
  WindowOptions overlay;
  overlay.label = "recording_overlay";
  overlay.url = "/src/overlay/index.html";
  overlay.width = kWidth;
  overlay.height = kHeight;
  overlay.visible = false;
  overlay.decorated = false;
  overlay.resizable = false;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.focus = false;
  overlay.transparent = true;
  overlay.shaped_by_page = true;
  ASSERT_TRUE(shell.create_window(overlay).has_value());
  ASSERT_TRUE(pump_until(shell, [&] { return listening; }, 120s)) << "the overlay page never listened";
  ASSERT_TRUE(shell.set_position("recording_overlay", kX, kY).has_value());
  // The window is still hidden: the screen shows what lies below it.
  const std::vector<unsigned long> below = screen_pixels(kX, kY, kWidth, kHeight);
  ASSERT_EQ(below.size(), static_cast<std::size_t>(kWidth * kHeight));

  const std::string measure =
      "(() => { const r = document.querySelector('[data-testid=\"overlay-card\"]')?.getBoundingClientRect();"
      "  if (r) window.__VUMO_BRIDGE__.invoke('card_box', { left: r.left, right: r.right, width: r.width }); })()";
  // The card's box once two measures in a row agree (its transition ran).
  json::Value last_card;
  const auto settled_card = [&](auto wanted) {
    last_card = json::Value();
    card.reset();
    return eval_until(shell, "recording_overlay", measure, [&] {
      if (!card) return false;
      const bool steady = *card == last_card && wanted((*card)["width"].get<double>());
      last_card = *card;
      card.reset();
      return steady;
    });
  };
  // The pixels beside the card (two pixels around it are left out for its
  // edge's smoothing) that do not show what lies below the window.
  struct Trail {
    int pixels = 0;
    int left = kWidth, right = -1, top = kHeight, bottom = -1;
  };
  const auto trail_beside = [&](int card_left, int card_right) {
    Trail trail;
    const std::vector<unsigned long> shown = screen_pixels(kX, kY, kWidth, kHeight);
    if (shown.size() != below.size()) return Trail{kWidth * kHeight};
    for (int row = 0; row < kHeight; ++row) {
      for (int col = 0; col < kWidth; ++col) {
        if (col >= card_left - 2 && col < card_right + 2) continue;
        const std::size_t at = static_cast<std::size_t>(row) * kWidth + col;
        if (shown[at] == below[at]) continue;
        ++trail.pixels;
        trail.left = std::min(trail.left, col), trail.right = std::max(trail.right, col);
        trail.top = std::min(trail.top, row), trail.bottom = std::max(trail.bottom, row);
      }
    }
    return trail;
  };

  // The open card (392 wide) with its text, on screen.
  ASSERT_TRUE(shell.show("recording_overlay").has_value());
  shell.emit("show-overlay", "streaming");
  shell.emit("recording-ready", nullptr);
  shell.emit("stream-text-event", json::Value{{"committed", "Please book the meeting room for Thursday afternoon"},
                                              {"tentative", ""}});
  ASSERT_TRUE(settled_card([](double width) { return width > 300; })) << "the open card never showed";
  const double open_width = last_card["width"].get<double>();
  const int small_left = static_cast<int>((kWidth - open_width / 2) / 2);
  ASSERT_TRUE(pump_until(shell, [&] { return trail_beside(small_left, kWidth - small_left).pixels > 1000; }))
      << "the open card never reached the screen";

  // Then the small card, in the middle of the window: beside it, on both
  // sides, only the open card was drawn.
  shell.emit("show-overlay", "transcribing");
  ASSERT_TRUE(settled_card([&](double width) { return width < open_width - 100; })) << "the card did not narrow";
  const int card_left = static_cast<int>(last_card["left"].get<double>());
  const int card_right = static_cast<int>(std::ceil(last_card["right"].get<double>()));
  Trail trail;
  const bool cleared = pump_until(
      shell, [&] { return (trail = trail_beside(card_left, card_right)).pixels == 0; }, 5s);
  (void)display_->screenshot("overlay-after-narrowing-composited");
  EXPECT_TRUE(cleared) << trail.pixels << " pixels beside the small card are not what lies below the window, within x "
                       << trail.left << ".." << trail.right << ", y " << trail.top << ".." << trail.bottom
                       << " of the window";
  (void)shell.hide("recording_overlay");
}

// What the web process's memory does over many dictations of the overlay
// page (OverlayDictations). A measurement, not a check (the figures vary from
// run to run by tens of MB on a busy machine); run it with the number of
// dictations:
//   VUMO_OVERLAY_MEMORY_DICTATIONS=200 platform/shell/core/shell_desktop_test
//       --gtest_filter='*OverlayMemoryOverDictations'
// It prints "OVERLAY_MEMORY dictations=<n> web_anon_mib=<..> elements=<..> ..."
// every 20 dictations, and at the end "OVERLAY_SHOW_TO_DRAWN_MS median=<..>",
// the time from a show to its card painted. Memory figures are the least of
// a few looks over two seconds, past the short peaks of the script engine's
// compilers. Environment variables of the
// script engine reach the web process (JSC_logGC=1 shows the live script heap
// after each collection; JSC_useJIT=0 runs the page without compiling it).
//
// VUMO_OVERLAY_MEMORY_PARTS narrows a dictation to some of its parts, for
// finding which one the process keeps something of (OverlayDictations); all
// three by default, and "wols" measures live dictations. Beside each figure it prints what the page holds
// ("elements" in the document) and how many element trees it removed and the
// script engine has collected since the start ("removed", "collected"):
// trees removed but never collected are kept by a script or wait for a full
// collection; memory that grows while all are collected is kept natively or waits for a
// full collection.
TEST_F(ShellDesktop, OverlayMemoryOverDictations) {
  const char* asked = ::getenv("VUMO_OVERLAY_MEMORY_DICTATIONS");
  if (asked == nullptr) GTEST_SKIP() << "a measurement: set VUMO_OVERLAY_MEMORY_DICTATIONS";
  const int dictations = std::atoi(asked);
  const char* parts_asked = ::getenv("VUMO_OVERLAY_MEMORY_PARTS");
  Shell shell(config());
  OverlayDictations overlay(shell, [&](auto done, auto limit) { return pump_until(shell, done, limit); },
                           parts_asked != nullptr ? parts_asked : "wol");
  ASSERT_TRUE(overlay.open()) << "the overlay page never listened";

  auto web_process_mib = [&] {
    double least = 0;
    for (int look = 0; look < 8; ++look) {
      overlay.run_for(250ms);
      for (const auto& p : testing::sample_tree(::getpid()).processes) {
        if (!p.role.starts_with("WebKitWebProces")) continue;
        const double mib = static_cast<double>(p.anonymous_kib) / 1024.0;
        least = look == 0 ? mib : std::min(least, mib);
      }
    }
    return least;
  };
  for (int done = 0;; ++done) {
    if (done % 20 == 0 || done == dictations) {
      const double mib = web_process_mib();
      const OverlayDictations::Trees trees = overlay.trees();
      std::printf("OVERLAY_MEMORY dictations=%d web_anon_mib=%.1f elements=%lld removed=%lld collected=%lld\n", done,
                  mib, trees.elements, trees.removed, trees.collected);
      std::fflush(stdout);
    }
    if (done == dictations) break;
    overlay.dictate();
  }
  // How quickly the card is drawn after the show, past the first dictations.
  std::vector<double> drawn = overlay.show_to_drawn_ms();
  if (drawn.size() > 5) {
    drawn.erase(drawn.begin(), drawn.begin() + 5);
    std::sort(drawn.begin(), drawn.end());
    std::printf("OVERLAY_SHOW_TO_DRAWN_MS median=%.1f p90=%.1f of=%zu\n", drawn[drawn.size() / 2],
                drawn[drawn.size() * 9 / 10], drawn.size());
  }
}

}  // namespace
}  // namespace vumo::shell
