/*
 * Runs the application commands by name with JSON arguments through a command bench and checks the
 * reply text, the settings and the side effects. The fixture gives each test a settings store in a
 * fresh directory and replaces folder lookup, folder opening and the log filter with callbacks
 * that read or record fixture fields, so a test changes a field and calls again to see the other
 * outcome. A derived fixture points two providers at a loopback HTTP server for the model list
 * command. Its routes are set up first, then the server is started, then the command is called.
 */
#include "commands/mod/app_commands.h"

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.h"
#include "loopback_server.h"
#include "platform/shell/store/fake_save_timer.h"
#include "settings/settings_json.h"
#include "tests/support/command_bench.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vumo::commands {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

using Reply = vumo::testing::CommandReply;

// The callbacks given to the commands capture `this`, so they read the fixture's fields at the
// time of the call and not at registration. Members are destroyed in reverse order of declaration,
// which is why the stores and the environment are declared ahead of `store_`.
class AppCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the timer factory goes into the options before the registry is built from
  // them, and the languages are set before the settings store receives `env`. Commands are
  // registered last, when their dependencies are complete.
  AppCommandsTest() {
    root = vumo::testing::fresh_test_dir("vumo-app-commands");
    store::StoreOptions options;
    options.timer_factory = timers.factory();
    stores = std::make_unique<store::StoreRegistry>(options);
    env.languages = {"en-US"};
    env.ui_languages = {"en_US"};
    store_ = std::make_unique<settings::SettingsStore>(
        *stores, [this]() -> std::expected<fs::path, std::string> { return root / "settings_store.json"; }, env);
    auto d = std::make_shared<AppCommandDeps>(*store_, events);
    d->app_data_dir = [this]() -> AppCommandDeps::PathResult {
      // A set error wins over the path. Commands that derive a folder from the data directory
      // therefore fail with the same text, as the folder test shows for the recordings folder.
      if (data_dir_error) return std::unexpected(*data_dir_error);
      return root / "data";
    };
    d->log_dir = [this]() -> AppCommandDeps::PathResult { return root / "data" / "logs"; };
    d->portable_data_dir = [this] { return portable; };
    d->open_path = [this](const fs::path& p) -> std::expected<void, std::string> {
      // The path is recorded before the folder check, so `opened` also holds paths that were
      // refused.
      opened.push_back(p.string());
      if (!fs::is_directory(p)) return std::unexpected("not a folder: " + p.string());
      return {};
    };
    d->set_log_filter = [this](std::uint8_t level) { filter = level; };
    // Short enough that the silent provider test ends quickly, and far below the five seconds its
    // handler may wait.
    d->model_list_timeout = std::chrono::milliseconds(300);
    deps = d;
    register_app_commands(registry, deps);
  }
  // The settings store was built on the registry, so it goes first. The directory is removed once
  // both are gone.
  ~AppCommandsTest() override {
    store_.reset();
    stores.reset();
    fs::remove_all(root);
  }

  // Fails the test when the command is unknown or gave no answer, but still returns the reply, so
  // the caller's own expectations run as well. Arguments must be valid JSON, since `J::parse`
  // throws otherwise.
  Reply call(std::string name, const std::string& args = "{}") {
    Reply reply = bench.call(std::move(name), J::parse(args));
    EXPECT_TRUE(reply.known && reply.answered) << reply.text;
    return reply;
  }
  // Reads the settings through the store rather than from the file on disk, so it needs no save to
  // have happened.
  J stored() { return settings::settings_to_json_value(store_->get_settings()); }

  fs::path root;
  store::ManualTimers timers;
  std::unique_ptr<store::StoreRegistry> stores;
  settings::FixedSettingsEnvironment env;
  std::unique_ptr<settings::SettingsStore> store_;
  RecordingEventSink events;
  std::shared_ptr<const AppCommandDeps> deps;
  vumo::testing::CommandBench bench;
  // These two are references into `bench`, so `bench` has to be declared before them.
  ipc::CommandRegistry& registry = bench.registry;
  ipc::ManagedState& state = bench.state;

  std::optional<std::string> data_dir_error;
  std::optional<fs::path> portable;
  std::vector<std::string> opened;
  // Empty means that no command has touched the log filter since the last reset.
  std::optional<std::uint8_t> filter;
};

TEST_F(AppCommandsTest, FoldersAreReportedAndOpenedWithoutBeingCreated) {
  EXPECT_EQ(J::parse(call("get_app_dir_path").text), (root / "data").string());
  EXPECT_EQ(J::parse(call("get_log_dir_path").text), (root / "data" / "logs").string());

  // No folder exists yet: the opener's refusal comes back with the command's prefix.
  Reply recordings = call("open_recordings_folder");
  EXPECT_EQ(recordings.message(), "Failed to open recordings folder: not a folder: " + (root / "data/recordings").string());
  EXPECT_FALSE(fs::exists(root / "data" / "recordings"));
  EXPECT_TRUE(call("open_log_dir").message().starts_with("Failed to open log directory: not a folder: "));

  // Only the data folder is created here, so this is the one successful opening in the test;
  // success without a value reads as JSON null.
  fs::create_directories(root / "data");
  EXPECT_EQ(call("open_app_data_dir").text, "null");

  // Portable mode: "logs" in the portable folder, whether or not it exists.
  portable = root / "portable";
  EXPECT_EQ(J::parse(call("get_log_dir_path").text), (root / "portable" / "logs").string());
  EXPECT_EQ(call("is_portable").text, "true");
  // The portable folder does not exist either, so the opener refuses. The reply is ignored because
  // only the recorded path matters here.
  call("open_log_dir");
  EXPECT_EQ(opened.back(), (root / "portable" / "logs").string());

  data_dir_error = "no home folder";
  EXPECT_EQ(call("get_app_dir_path").message(), "Failed to get app data directory: no home folder");
  EXPECT_EQ(call("open_app_data_dir").message(), "Failed to get app data directory: no home folder");
  EXPECT_EQ(call("open_recordings_folder").message(), "Failed to get app data directory: no home folder");
}

// Names match in any case. The number 1 means trace and sets filter 5, while "ERROR" sets filter
// 1, so incoming numbers and filter values run in opposite directions. The integers 0 and 6 are
// refused as values, -1 already as a type.
TEST_F(AppCommandsTest, LogLevelByNameInAnyCaseOrByNumber) {
  struct Case {
    const char* args;
    std::optional<std::uint8_t> filter;
    const char* stored;  // null: refused
    // Has to be given in each refused row, because it is appended to a `std::string`, which must
    // not receive a null pointer.
    const char* reason = nullptr;
  };
  const Case cases[] = {
      {R"({"level":"Info"})", 3, "info"},
      {R"({"level":1})", 5, "trace"},
      {R"({"level":"ERROR"})", 1, "error"},
      {R"({"level":0})", std::nullopt, nullptr, "invalid value: integer `0`, expected a string or integer representing log level"},
      {R"({"level":6})", std::nullopt, nullptr, "invalid value: integer `6`, expected a string or integer representing log level"},
      {R"({"level":-1})", std::nullopt, nullptr, "invalid type: integer `-1`, expected a string or integer representing log level"},
      {R"({"level":2.5})", std::nullopt, nullptr, "invalid type: floating point `2.5`, expected a string or integer representing log level"},
      {R"({"level":true})", std::nullopt, nullptr, "invalid type: boolean `true`, expected a string or integer representing log level"},
      {R"({"level":"verbose"})", std::nullopt, nullptr, "unknown variant `verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"{}", std::nullopt, nullptr, "command set_log_level missing required key level"},
  };
  for (const Case& c : cases) {
    // Without the reset, a refused row would still see the filter left by the row before it, and
    // "not called" could not be told from "called earlier".
    filter.reset();
    // Taken anew for each row, since accepted rows change the level: the refused rows here start
    // from "error", left by the third row.
    const J before = stored()["log_level"];
    Reply reply = call("set_log_level", c.args);
    EXPECT_EQ(filter, c.filter) << c.args;
    if (c.stored) {
      EXPECT_EQ(reply.text, "null") << c.args;
      EXPECT_EQ(stored()["log_level"], c.stored) << c.args;
    } else {
      EXPECT_EQ(reply.message(), std::string("invalid args `level` for command `set_log_level`: ") + c.reason);
      EXPECT_EQ(stored()["log_level"], before) << c.args;
    }
  }
}

TEST_F(AppCommandsTest, FixedAnswersOfThisPlatformAndTheUpdateLock) {
  EXPECT_EQ(call("get_secure_input_status").text,
            R"({"enabled":false,"sustained":false,"culprit_pid":null,"culprit_name":null,"fallback_active":false,"covered_bindings":[],"degraded_bindings":[],"uncovered_bindings":[],"recorder_blocked":false})");
  for (const char* args : {R"({"durationSecs":10})", R"({"durationSecs":null})", "{}"})
    EXPECT_EQ(call("run_keyboard_diagnostic", args).message(), "The keyboard diagnostic is only supported on macOS");
  // A value of the wrong type is refused while the arguments are read, so the platform message
  // never appears.
  EXPECT_TRUE(call("run_keyboard_diagnostic", R"({"durationSecs":"ten"})").message().starts_with("invalid args"));
  EXPECT_EQ(call("check_apple_intelligence_available").text, "false");
  EXPECT_EQ(call("reset_macos_permission", R"({"permission":"microphone"})").text, "null");
  // Permission names are matched with their exact case, unlike log levels.
  EXPECT_TRUE(call("reset_macos_permission", R"({"permission":"Microphone"})").message().starts_with("invalid args"));
  EXPECT_EQ(call("is_update_checks_locked").text, "true");
  EXPECT_EQ(call("trigger_update_check").text, "null");
  EXPECT_TRUE(events.events().empty()) << "a locked build never asks for an update check";
  EXPECT_EQ(call("is_portable").text, "false");
  EXPECT_EQ(call("show_main_window_command").message(),
            "`show_main_window_command` is not available: the main window is not available");
}

// Choosing "default" as the output device stores null, and the getter turns null back into
// "default". The clamshell microphone gives back "Default" just as it was sent, capital included.
TEST_F(AppCommandsTest, DeviceChoicesAndSoundsInTheSettings) {
  EXPECT_EQ(call("get_selected_output_device").text, R"("default")");
  EXPECT_EQ(call("set_selected_output_device", R"({"deviceName":"alsa_output.usb"})").text, "null");
  EXPECT_EQ(call("get_selected_output_device").text, R"("alsa_output.usb")");
  EXPECT_EQ(call("set_selected_output_device", R"({"deviceName":"default"})").text, "null");
  EXPECT_EQ(stored()["selected_output_device"], nullptr);
  EXPECT_EQ(call("set_clamshell_microphone", R"({"deviceName":"Default"})").text, "null");
  EXPECT_EQ(call("get_clamshell_microphone").text, R"("Default")");
  EXPECT_EQ(call("get_selected_microphone").text, R"("default")");
  EXPECT_EQ(call("get_microphone_mode").text, "false");

  fs::create_directories(root / "data" / "custom_stop.wav");  // a folder of that name counts
  EXPECT_EQ(call("check_custom_sounds").text, R"({"start":false,"stop":true})");
}

// A device "Deny" beats a desktop "Allow", and a desktop "Allow" beats an app "Deny". The app's
// value counts when the desktop value is absent or "Prompt", and a device "Allow" alone leaves the
// result unknown. Matching is exact: "ALLOW" and "allow " with a trailing blank count as no
// answer.
TEST(MicrophonePermissionTest, TheFirstRuleThatAppliesDecides) {
  using O = std::optional<std::string>;
  struct Case {
    O device, app, desktop;
    const char* overall;
  };
  const Case cases[] = {
      {{}, {}, {}, "unknown"},
      {"Allow", "Deny", "Allow", "allowed"},
      {"Allow", "Deny", {}, "denied"},
      {"Deny", {}, "Allow", "denied"},
      {"Allow", "Allow", "Prompt", "allowed"},
      {"Allow", {}, "Prompt", "unknown"},
      {"ALLOW", "allow ", {}, "unknown"},
  };
  for (const Case& c : cases) {
    auto status = microphone_permission_status(c.device, c.app, c.desktop);
    EXPECT_TRUE(status.supported);
    EXPECT_EQ(ipc::serialised_name(status.overall_access), c.overall)
        << c.device.value_or("-") << "/" << c.app.value_or("-") << "/" << c.desktop.value_or("-");
  }
}

// ---- Provider model list ------------------------------------------------------

class ProviderModelsTest : public AppCommandsTest {
 protected:
  // The custom URL ends in two slashes on purpose: its route is "/v1/models", so the command has
  // to drop them before adding the path. Only "openai" gets a key, which leaves "custom" as the
  // case without one.
  ProviderModelsTest() {
    store_->update_settings([this](settings::AppSettings& s) {
      for (auto& p : s.post_process_providers) {
        if (p.id == "custom") p.base_url = server.url("/v1//");
        if (p.id == "openai") p.base_url = server.url("/openai");
      }
      s.post_process_api_keys["openai"] = "sk-test";
    });
  }
  // The handler runs after this function has returned, so path, status, body and type are captured
  // by value; only the fixture is reached through `this`.
  void answer(std::string path, int status, std::string body, std::string type = "application/json") {
    server.server().Get(path, [=, this](const httplib::Request& req, httplib::Response& res) {
      seen_authorization = req.get_header_value("Authorization");
      res.status = status;
      res.set_content(body, type);
    });
  }
  vumo::testing::LoopbackServer server;
  // Differs from the empty string that a request without the header leaves behind, so an expected
  // "" also proves that a request arrived.
  std::string seen_authorization = "<none>";
};

// Each entry gives its string `id`, or else its `name`: the entry with id 3 yields "m2". The bare
// 7 is skipped, and the repeated "model-a" stays in the list twice.
TEST_F(ProviderModelsTest, BothAnswerShapesAndWhatTheyHold) {
  answer("/v1/models", 200, R"({"data":[{"id":"model-a"},{"name":"m1"},{"id":3,"name":"m2"},7,{"id":"model-a"}]})");
  answer("/openai/models", 200, R"(["x","y",1])");
  server.start();
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"custom"})").text, R"(["model-a","m1","m2","model-a"])");
  EXPECT_EQ(seen_authorization, "") << "no key, no authorisation header";
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"openai"})").text, R"(["x","y"])");
  EXPECT_EQ(seen_authorization, "Bearer sk-test");
  // An object without a `data` list gives no models rather than an error.
  EXPECT_EQ(model_ids_of(R"({"models":["a"]})"), std::vector<std::string>{});
  EXPECT_EQ(model_ids_of(R"({"data":[]})"), std::vector<std::string>{});
}

TEST_F(ProviderModelsTest, FailuresBeforeAndAfterTheRequest) {
  answer("/v1/models", 401, R"({"error":"bad key"})");
  answer("/openai/models", 200, "<html>not json</html>", "text/html");
  server.start();
  // Blanks of any kind, the no-break and the ideographic space too, are no key.
  store_->update_settings([](settings::AppSettings& s) { s.post_process_api_keys["groq"] = " \t\u00a0\u3000 "; });

  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"nope"})").message(), "Provider 'nope' not found");
  // The base URL of "groq" was not pointed at the loopback server, so this refusal has to come
  // before a request is sent.
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"groq"})").message(),
            "API key is required for Groq. Please add an API key to list available models.");
  // Having no key does not stop the custom provider: the request goes out, and status and body
  // come back in the message.
  EXPECT_EQ(call("fetch_post_process_models", R"({"providerId":"custom"})").message(),
            R"(Model list request failed (401 Unauthorized): {"error":"bad key"})");
  vumo::testing::LogCapture log;
  const std::string not_json = call("fetch_post_process_models", R"({"providerId":"openai"})").message();
  EXPECT_TRUE(not_json.starts_with("Failed to parse model list response (kind: decode")) << not_json;
  EXPECT_TRUE(log.contains("Failed to parse model list response")) << log.all();
}

// The handler holds its answer back until the gate opens or five seconds pass, while the client
// gives up after the fixture's 300 milliseconds.
TEST_F(ProviderModelsTest, ASilentProviderRunsIntoTheTimeLimit) {
  server.server().Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
    server.gate().wait(std::chrono::seconds(5));
    res.set_content("[]", "application/json");
  });
  server.start();
  const std::string message = call("fetch_post_process_models", R"({"providerId":"custom"})").message();
  EXPECT_TRUE(message.starts_with("Failed to fetch models (kind: ")) << message;
  EXPECT_NE(message.find("timeout"), std::string::npos) << message;
  // Releases the waiting handler, so that shutting the server down does not have to sit out the
  // rest of the five seconds.
  server.gate().open();
}

}  // namespace
}  // namespace vumo::commands
