// The overlay's cards in the application's own window (GTK + WebKit) on a
// private X display, driven by the native overlay as the application drives
// it: in every interface language and state, each line the card draws lies
// whole inside the card's visible box, measured once the window shows the
// card the page reported as drawn.
//
// The cases and the measures are the ones the headless Chromium run uses
// (ui/tests/e2e/overlay-cases.mjs), loaded into the page, so that the two
// runs never drift apart; the window is sized by the native overlay for each
// state, and each case's window size in the table must be that size.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "overlay/overlay_window.h"
#include "platform/process/process.h"
#include "tests/support/shell_desktop.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace vumo::overlay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class OverlayDesktop : public testing::ShellOnPrivateDesktop {};

// The shared case table and measures as the page's globals: the module's
// text with its exports made plain declarations.
std::string cases_script() {
  std::ifstream file(fs::path(VUMO_UI_DIR) / "tests/e2e/overlay-cases.mjs");
  std::stringstream text;
  text << file.rdbuf();
  const std::string plain = std::regex_replace(text.str(), std::regex("^export ", std::regex::multiline), "");
  return "(() => {\n" + plain +
         "\nwindow.__cases = { OVERLAY_CASES, cardFaults, kinsokuFaults, firstLineAfterScrollBack, motionsEnded };\n"
         "window.__VUMO_BRIDGE__.invoke('probe_answer', { cases: OVERLAY_CASES });\n})();";
}

std::vector<std::string> languages() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(fs::path(VUMO_UI_DIR) / "locales")) {
    if (entry.is_directory()) out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs in the page, given the language and the case: waits, frame by frame
// within a limit, until the page shows the language and the case's card and
// nothing of the card moves but its endless motions (each motion that ends is
// brought to its end at once), then answers the card's box and the window's
// size as the page sees them.
constexpr const char* kSettled = R"JS(
(async ({ lang, ready }) => {
  const shown = (e) => e !== null && e.closest("[hidden]") === null && e.getClientRects().length > 0;
  const card = () => document.querySelector('[data-testid="overlay-card"]');
  const box = () => JSON.stringify(card()?.getBoundingClientRect());
  const still = () => document.documentElement.lang === lang && shown(card()) && shown(document.querySelector(ready)) &&
    window.__cases.motionsEnded();
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  // Still over three frames in a row: a change the page has yet to render
  // (an event's answer on its way) has shown by then.
  const limit = performance.now() + 30000;
  for (let calm = 0, last = ""; calm < 3 && performance.now() < limit; await frame()) {
    const now = still() ? box() : "";
    calm = now && now === last ? calm + 1 : 0;
    last = now;
  }
  const r = still() ? card().getBoundingClientRect() : null;
  window.__VUMO_BRIDGE__.invoke("probe_answer", {
    card: r && { x: r.x, y: r.y, width: r.width, height: r.height },
    window: { width: innerWidth, height: innerHeight },
  });
})
)JS";

// Runs in the page, given the language: waits, frame by frame within a limit,
// until the page has shown a card in that language, as it does once it has
// the answers a show asks for. The events that follow a show in a dictation
// come later than those answers; in a case they come at once, so they wait
// for this.
constexpr const char* kShown = R"JS(
(async ({ lang }) => {
  const shown = () => {
    const card = document.querySelector('[data-testid="overlay-card"]');
    return document.documentElement.lang === lang && card !== null && card.closest("[hidden]") === null &&
      card.getClientRects().length > 0;
  };
  const limit = performance.now() + 30000;
  while (!shown() && performance.now() < limit) await new Promise((done) => requestAnimationFrame(() => done()));
  window.__VUMO_BRIDGE__.invoke("probe_answer", { shown: shown() });
})
)JS";

// Runs in the page, given the language and whether the case scrolls back:
// the lines the card does not draw whole.
constexpr const char* kMeasure = R"JS(
(({ lang, scrollBack }) => {
  const { cardFaults, kinsokuFaults, firstLineAfterScrollBack } = window.__cases;
  const found = cardFaults();
  if (scrollBack && !firstLineAfterScrollBack()) found.push("first line not shown scrolled back");
  if (lang === "ja") found.push(...kinsokuFaults({ selector: '[data-testid="overlay-card"] .srow', words: true }));
  window.__VUMO_BRIDGE__.invoke("probe_answer", { found });
})
)JS";

// The window's cut as X shows it: the extents of its bounding shape, in
// window pixels.
struct Extents {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

std::optional<Extents> shape_extents(Display* dpy, unsigned long window) {
  Bool bounding = False;
  Bool clip = False;
  int bx = 0, by = 0, cx = 0, cy = 0;
  unsigned bw = 0, bh = 0, cw = 0, ch = 0;
  if (!XShapeQueryExtents(dpy, window, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch) || !bounding) {
    return std::nullopt;
  }
  return Extents{bx, by, static_cast<int>(bw), static_cast<int>(bh)};
}

// The window's place on the screen.
std::optional<Extents> screen_rect(Display* dpy, unsigned long window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, window, &a)) return std::nullopt;
  int x = 0, y = 0;
  ::Window child = 0;
  if (!XTranslateCoordinates(dpy, window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child)) return std::nullopt;
  return Extents{x, y, a.width, a.height};
}

TEST_F(OverlayDesktop, CardsAreDrawnWholeInTheirWindowInEveryLanguageAndState) {
  const std::vector<std::string> langs = languages();
  ASSERT_FALSE(langs.empty());
  const std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display_->name().c_str()), XCloseDisplay);
  ASSERT_NE(x, nullptr);
  Display* dpy = x.get();

  shell::Shell shell(config());
  std::string language = "en";
  std::set<std::string> listened;
  std::optional<json::Value> answer;
  shell.on_page_listen([&](std::string_view window, std::string_view event) {
    if (window == kOverlayLabel) listened.emplace(event);
  });
  shell.add_command("get_appearance_settings", [&](shell::Call call) {
    call.resolve({{"app_language", language}, {"theme", "light"}, {"overlay_position", "bottom"}});
  });
  shell.add_command("probe_answer", [&](shell::Call call) {
    answer = call.args();
    call.resolve(nullptr);
  });

  // The window as the application creates it, driven by the native overlay
  // over this shell at a text scale of 1. The overlay's own timers (the hide
  // after a fade, a notice's time-out) never run: each case shows its card
  // until it has been measured.
  const shell::WindowOptions o = overlay_window_options();
  ASSERT_TRUE(shell.create_window(o));
  OverlayWindow w;
  const std::string label(kOverlayLabel);
  w.exists = [&] { return shell.has_window(label); };
  w.show = [&] { (void)shell.show(label); };
  w.hide = [&] { (void)shell.hide(label); };
  w.set_bounds = [&](const Bounds& b) -> std::expected<void, std::string> {
    if (auto moved = shell.set_position(label, b.x, b.y); !moved) return moved;
    return shell.set_size(label, b.width, b.height);
  };
  w.monitor_with_cursor = [&]() -> std::optional<Monitor> {
    const auto monitors = shell.monitors();
    if (monitors.empty()) return std::nullopt;
    return Monitor{monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height, 1.0};
  };
  w.text_scale = [] { return 1.0; };
  w.emit_all = [&](std::string_view e, std::string p) { shell.emit_json(e, std::move(p)); };
  w.emit_overlay = [&](std::string_view e, std::string p) {
    shell.emit_json_to(shell::EventTarget::window(label), e, std::move(p));
  };
  w.run_on_main = [&](std::function<void()> task) { shell.run_on_main(std::move(task)); };
  w.run_later = [](std::chrono::milliseconds, std::function<void()>) {};
  Overlay overlay(w, [] {
    settings::AppSettings s;
    s.overlay_position = settings::OverlayPosition::Bottom;
    return s;
  });
  overlay.enabled = true;
  ASSERT_TRUE(pump_until(shell, [&] { return listened.contains("show-overlay"); })) << "the overlay page never listened";
  const auto xid = shell.native_id(label);
  ASSERT_TRUE(xid);

  // Runs `script` in the page, which ends by answering.
  const auto ask = [&](const std::string& script) -> std::optional<json::Value> {
    answer.reset();
    shell.eval(label, script);
    if (!pump_until(shell, [&] { return answer.has_value(); })) return std::nullopt;
    return answer;
  };
  const auto table = ask(cases_script());
  ASSERT_TRUE(table) << "the page did not load the cases";
  const json::Value cases = (*table)["cases"];
  ASSERT_GT(cases.size(), 0u);
  // The page hears every event the cases send before the first is sent.
  std::set<std::string> used = {"hide-overlay"};
  for (const json::Value& c : cases) {
    for (const json::Value& event : c["events"]) used.insert(event[0].get<std::string>());
  }
  ASSERT_TRUE(pump_until(shell, [&] { return std::ranges::includes(listened, used); }))
      << "the overlay page does not listen for every event of the cases";

  // The cut X shows, once it is the page's report: `want` in whole pixels
  // (the card's edges rounded outwards), or the one pixel of nothing.
  const auto cut_is = [&](std::optional<Extents> want) {
    return pump_until(shell, [&] {
      const auto e = shape_extents(dpy, *xid);
      // A window never cut (before its first card) shows nothing either.
      if (!want) return !e || (e->width <= 1 && e->height <= 1);
      if (!e) return false;
      return std::abs(e->x - want->x) <= 1 && std::abs(e->y - want->y) <= 1 &&
             std::abs(e->width - want->width) <= 2 && std::abs(e->height - want->height) <= 2;
    });
  };
  // What the screen shows of the window, kept as an artefact.
  const fs::path shots = VUMO_TEST_ARTIFACTS;
  fs::create_directories(shots);
  const auto screenshot = [&](const std::string& stem) {
    const auto rect = screen_rect(dpy, *xid);
    if (!rect) return false;
    const std::string geometry = std::to_string(rect->width) + "x" + std::to_string(rect->height) + "+" +
                                 std::to_string(rect->x) + "+" + std::to_string(rect->y);
    auto child = process::Child::spawn({.program = "/usr/bin/import",
                                        .args = {"import", "-display", display_->name(), "-window", "root", "-crop",
                                                 geometry, "+repage", (shots / (stem + ".png")).string()},
                                        .env_set = {},
                                        .null_streams = true});
    if (!child) return false;
    std::optional<process::ExitStatus> status;
    pump_until(shell, [&] {
      auto st = child->try_wait();
      if (st && *st) status = **st;
      return status.has_value();
    });
    return status && status->code == 0;
  };

  std::vector<std::string> faults;
  for (const std::string& lang : langs) {
    language = lang;
    for (const json::Value& c : cases) {
      const std::string name = c["name"].get<std::string>();
      const std::string where = lang + " " + name;
      overlay.hide_overlay();
      ASSERT_TRUE(cut_is(std::nullopt)) << where << ": the window still shows the last card";
      for (const json::Value& event : c["events"]) {
        const std::string kind = event[0].get<std::string>();
        if (kind == "show-overlay") {
          overlay.show_recording_overlay(event[1].get<std::string>());
          const auto shown = ask(std::string(kShown) + "(" + json::Value{{"lang", lang}}.dump() + ")");
          ASSERT_TRUE(shown) << where << ": the page did not answer";
          EXPECT_EQ((*shown)["shown"], true) << where << ": the page never showed the card";
        } else {
          shell.emit_to(shell::EventTarget::window(label), kind, event[1]);
        }
      }
      const json::Value args{{"lang", lang}, {"ready", c["ready"]}};
      const auto settled = ask(std::string(kSettled) + "(" + args.dump() + ")");
      ASSERT_TRUE(settled) << where << ": the page did not answer";
      const json::Value& window = (*settled)["window"];
      EXPECT_EQ(window, c["window"]) << where << ": the native overlay opens another window than the table's";
      const json::Value& card = (*settled)["card"];
      if (card.is_null()) {
        faults.push_back(where + ": never shown");
        continue;
      }
      const double x = card["x"].get<double>(), y = card["y"].get<double>();
      const Extents want{static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)),
                         static_cast<int>(std::ceil(x + card["width"].get<double>()) - std::floor(x)),
                         static_cast<int>(std::ceil(y + card["height"].get<double>()) - std::floor(y))};
      if (!cut_is(want)) {
        faults.push_back(where + ": the window never showed the card the page drew");
        continue;
      }
      const json::Value measure_args{{"lang", lang}, {"scrollBack", c.contains("scrollBack")}};
      const auto found = ask(std::string(kMeasure) + "(" + measure_args.dump() + ")");
      ASSERT_TRUE(found) << where << ": the page did not answer";
      if (!cut_is(want)) faults.push_back(where + ": the card moved while it was measured");
      for (const json::Value& f : (*found)["found"]) faults.push_back(where + ": " + f.get<std::string>());
      if (lang == "en" || lang == "de" || lang == "ja") {
        EXPECT_TRUE(screenshot("overlay-card-" + name + "-" + lang)) << where << ": no screenshot";
      }
    }
  }
  std::string all;
  for (const std::string& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << "overlay cards not drawn whole in the real window:\n" << all;
}

}  // namespace
}  // namespace vumo::overlay
