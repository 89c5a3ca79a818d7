// The application's embedded pages in the real WebKit shell, on a private
// Xvfb display and session bus shared by a test suite.
//
//   class MyTest : public vumo::testing::ShellOnPrivateDesktop {};
//   TEST_F(MyTest, ...) {
//     shell::Shell shell(config());
//     shell.create_window({.label = "main", .url = "/"});
//     pump_until(shell, [&] { return done; });
//   }
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/app_context.h"
#include "base/json/value.h"
#include "platform/shell/core/shell.h"
#include "tests/support/dbus_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_display.h"

namespace vumo::testing {

class ShellOnPrivateDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // WebKit2GTK 4.1 starts its web processes without a sandbox unless asked
    // and falls back to software rendering without GL, so Xvfb needs no
    // WebKit switches. A fixed theme keeps screenshots comparable.
    ::setenv("GTK_THEME", "Adwaita", 1);
    auto x = XDisplay::start();
    ASSERT_TRUE(x) << x.error();
    display_ = x->release();
    auto bus = DbusSession::start();
    ASSERT_TRUE(bus) << bus.error();
    bus_ = new DbusSession(std::move(*bus));
    bus_->export_address();
    ASSERT_TRUE(shell::Shell::init());
    context_ = new app_context::AppContext(app_context::make_app_context(ui_assets::embedded()));
    // The web views keep their stored data (local storage, caches) in a
    // folder of this suite's own: suites running side by side, and whatever
    // a user's home holds, never meet.
    web_data_ = new std::filesystem::path(fresh_test_dir("shell-web-data"));
  }

  static void TearDownTestSuite() {
    delete context_;
    delete web_data_;
    delete bus_;
    delete display_;
  }

  // The shell as the application configures it: the embedded assets, the
  // content security policy and the plugin access of the window capabilities.
  static shell::ShellConfig config() {
    const app_context::AppContext* ctx = context_;
    shell::ShellConfig c;
    c.assets = [ctx](std::string_view path) -> std::optional<shell::AssetResponse> {
      auto served = ctx->serve(path);
      if (!served) return std::nullopt;
      return shell::AssetResponse{served->mime_type, std::move(served->bytes)};
    };
    c.content_security_policy = ctx->security.content_security_policy;
    c.access = [ctx](std::string_view key, std::string_view label, shell::Origin origin) {
      return ctx->capabilities->check(key, label,
                                      origin == shell::Origin::Local ? app_context::PageOrigin::Local
                                                                     : app_context::PageOrigin::Remote);
    };
    c.arch = "x86_64";
    c.web_data_dir = *web_data_;
    return c;
  }

  // How long a page may take to load and answer: a bound for a machine
  // that is slow or busy, never waited out when the page answers.
  static constexpr std::chrono::milliseconds kPageLimit = std::chrono::seconds(120);

  // Runs the loop until `done` holds or the limit passes.
  template <class P>
  static bool pump_until(shell::Shell& shell, P done, std::chrono::milliseconds limit = kPageLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!shell.iterate(false)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Evaluates `script` in the window every 250 ms (pages load at their own
  // pace, and a script run too early does nothing) until `done` holds or the
  // limit passes.
  template <class P>
  static bool eval_until(shell::Shell& shell, std::string_view window, const std::string& script, P done,
                         std::chrono::milliseconds limit = kPageLimit) {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    return pump_until(
        shell,
        [&] {
          if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(250)) {
            shell.eval(window, script);
            last = std::chrono::steady_clock::now();
          }
          return done();
        },
        limit);
  }

  // A page script that runs once, when the page has loaded: `body` calls
  // `await run(name, command, args)` for each command it tries (and may do
  // more in between); the answers, `{ok: value}` or `{err: error}` by name,
  // are reported through the command "probe_report".
  static std::string calls_probe(std::string_view body) {
    return R"JS((async () => {
    const b = window.__VUMO_BRIDGE__;
    if (!b || document.readyState !== "complete" || window.__probeStarted) return;
    window.__probeStarted = true;
    const out = {};
    const run = async (name, cmd, args) => {
      try { out[name] = { ok: await b.invoke(cmd, args) }; } catch (e) { out[name] = { err: e }; }
    };
)JS" + std::string(body) + R"JS(
    await b.invoke("probe_report", out);
  })();)JS";
  }

  // Evaluates `script` in the window (`eval_until`) until it reports
  // through the command "probe_report"; the report, or none when the limit
  // passed first.
  static std::optional<json::Value> probe(shell::Shell& shell, std::string_view window, const std::string& script,
                                          std::chrono::milliseconds limit = kPageLimit) {
    std::optional<json::Value> report;
    shell.add_command("probe_report", [&report](shell::Call call) {
      report = call.args();
      call.resolve(nullptr);
    });
    eval_until(shell, window, "{" + script + "}", [&] { return report.has_value(); }, limit);
    // A report that comes later has nowhere to go.
    shell.add_command("probe_report", [](shell::Call call) { call.resolve(nullptr); });
    return report;
  }

  static inline XDisplay* display_ = nullptr;
  static inline DbusSession* bus_ = nullptr;
  static inline app_context::AppContext* context_ = nullptr;
  static inline std::filesystem::path* web_data_ = nullptr;
};

}  // namespace vumo::testing
