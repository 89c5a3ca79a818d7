// The dispatcher behind the real WebKit shell, with the application's window
// capabilities: the overlay page, as the user's overlay window holds it, calls
// only the commands it is granted, never receives the settings record with
// the API keys, and follows an interface language changed elsewhere at its
// next show. A screenshot of the overlay is kept as a test artefact.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_context/capabilities.h"
#include "ipc/dispatcher.h"
#include "ipc/shell_invoke.h"
#include "platform/process/process.h"
#include "platform/shell/core/shell.h"
#include "tests/support/shell_desktop.h"

namespace vumo::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WindowAccess : public testing::ShellOnPrivateDesktop {
 protected:
  WindowAccess() {
    // Each handler notes which window called it.
    registry_.on<commands::get_app_settings>([this](CommandContext& ctx) -> std::expected<settings::AppSettings, std::string> {
      called_[std::string(ctx.window_label())].push_back("get_app_settings");
      settings::AppSettings s;
      s.post_process_api_keys["openai"] = "sk-secret";
      return s;
    });
    registry_.on<commands::get_appearance_settings>(
        [this](CommandContext& ctx) -> std::expected<AppearanceSettings, std::string> {
          called_[std::string(ctx.window_label())].push_back("get_appearance_settings");
          return AppearanceSettings{.app_language = language_,
                                    .theme = settings::Theme::Light,
                                    .overlay_position = settings::OverlayPosition::Bottom};
        });
    registry_.on<commands::cancel_operation>(
        [this](CommandContext& ctx) { called_[std::string(ctx.window_label())].push_back("cancel_operation"); });
  }

  CommandRegistry registry_;
  ManagedState state_;
  ThreadPerTaskRuntime runtime_;
  std::string language_ = "en";
  std::map<std::string, std::vector<std::string>> called_;
};

TEST_F(WindowAccess, TheOverlayReadsNoSecretAndFollowsTheLanguageAtEachShow) {
  shell::Shell shell(config());
  // The access check the desktop puts its dispatcher behind.
  const app_context::CapabilityTable& capabilities = *context_->capabilities;
  Dispatcher dispatcher(registry_, state_, runtime_, [&capabilities](std::string_view command, std::string_view window) {
    return capabilities.check_command(command, window);
  });
  shell.set_invoke_handler(shell_invoke_handler(dispatcher));
  // The overlay's events go out only once its page listens to them.
  bool listening = false;
  shell.on_page_listen([&listening](std::string_view window, std::string_view event) {
    if (window == "recording_overlay" && event == "show-overlay") listening = true;
  });
  ASSERT_TRUE(shell.create_window({.label = "recording_overlay", .url = "src/overlay/index.html",
                                   .title = "Recording", .width = 266, .height = 50}));

  // What the page is refused, and what it may call.
  auto access = probe(shell, "recording_overlay", calls_probe(R"JS(
    await run("settings", "get_app_settings", {});
    await run("key", "change_post_process_api_key_setting", { providerId: "openai", apiKey: "sk-mine" });
    await run("appearance", "get_appearance_settings", {});
    out.appearanceKeys = Object.keys(out.appearance.ok ?? {}).join(",");
    await run("cancel", "cancel_operation", {});
  )JS"));
  ASSERT_TRUE(access) << "the overlay page never reported";
  EXPECT_EQ((*access)["settings"], (json::Value{{"err", "Command get_app_settings not allowed by ACL"}}));
  EXPECT_EQ((*access)["key"],
            (json::Value{{"err", "Command change_post_process_api_key_setting not allowed by ACL"}}));
  EXPECT_EQ((*access)["appearance"]["ok"]["app_language"], "en");
  // The record reaches the page with its members in their declared order.
  EXPECT_EQ((*access)["appearanceKeys"], "app_language,theme,overlay_position");
  EXPECT_EQ((*access)["cancel"], (json::Value{{"ok", nullptr}}));

  // The interface language chosen in the main window reaches the overlay at
  // its next show.
  // Evaluated again and again: it declares nothing in the page's scope.
  const std::string working_label = R"JS(
  (async (lang) => {
    const b = window.__VUMO_BRIDGE__;
    const label = document.querySelector(".scard .swork-label");
    if (!b || !label || document.documentElement.lang !== lang) return;
    // The label as it reads: without the invisible marks where a line may
    // break between words.
    const text = label.textContent.replaceAll("\u200b", "");
    await b.invoke("probe_report", { text, lang: document.documentElement.lang });
  })
  )JS";
  ASSERT_TRUE(pump_until(shell, [&] { return listening; })) << "the overlay page never listened";
  // The page listens to its events one after another as it starts: a show
  // that came before its listener is shown again.
  auto shown_in = [&](const std::string& lang) -> std::optional<json::Value> {
    for (int attempt = 0; attempt < 12; ++attempt) {
      shell.emit("hide-overlay", nullptr);
      shell.emit("show-overlay", "transcribing");
      auto report = probe(shell, "recording_overlay", working_label + "(" + json::quote(lang) + ");", 5s);
      if (report) return report;
    }
    return std::nullopt;
  };
  auto english = shown_in("en");
  ASSERT_TRUE(english);
  EXPECT_EQ((*english)["text"], "Transcribing...");
  language_ = "ja";
  auto japanese = shown_in("ja");
  ASSERT_TRUE(japanese) << "the overlay kept its language";
  EXPECT_EQ((*japanese)["text"], "文字起こし中...");

  // Only granted commands ever reached a handler from the overlay: the page
  // reads its appearance (at start and at each show), the probe cancelled once.
  std::vector<std::string> reached = called_["recording_overlay"];
  EXPECT_EQ(std::ranges::count(reached, std::string("cancel_operation")), 1);
  EXPECT_GE(std::ranges::count(reached, std::string("get_appearance_settings")), 4);
  EXPECT_EQ(std::ranges::count(reached, std::string("get_app_settings")), 0);

  // Keep a picture of the overlay in Japanese, once the page has painted.
  ASSERT_TRUE(probe(shell, "recording_overlay", R"JS(
  (() => {
    if (window.__painted) return;
    window.__painted = true;
    requestAnimationFrame(() => requestAnimationFrame(() => window.__VUMO_BRIDGE__.invoke("probe_report", {})));
  })();
  )JS"));
  auto xid = shell.native_id("recording_overlay");
  ASSERT_TRUE(xid);
  fs::create_directories(VUMO_TEST_ARTIFACTS);
  const std::string shot = std::string(VUMO_TEST_ARTIFACTS) + "/overlay-japanese.png";
  auto child = process::Child::spawn({.program = "/usr/bin/import",
                                      .args = {"/usr/bin/import", "-display", display_->name(), "-window",
                                               std::to_string(*xid), shot},
                                      .env_set = {}});
  ASSERT_TRUE(child);
  std::optional<process::ExitStatus> status;
  ASSERT_TRUE(pump_until(shell, [&] {
    auto st = child->try_wait();
    if (st && *st) status = **st;
    return status.has_value();
  }));
  EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace vumo::ipc
