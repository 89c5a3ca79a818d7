/*
 * Drives the setting commands through a command bench, the way a page would call them, against a
 * real settings store in a fresh test folder. The fixture replaces each effect and shortcut
 * function with a fake that appends a line to one list, and records events in a sink, so a test
 * can compare what was stored, what was done and what was sent. Refusals by the fakes are switched
 * on through fixture fields in the middle of a test. State carries over between the calls of one
 * test, so the order of the calls matters.
 */
#include "commands/mod/setting_commands.h"

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.h"
#include "platform/shell/store/fake_save_timer.h"
#include "settings/settings_json.h"
#include "tests/support/command_bench.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vumo::commands {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using settings::AppSettings;

using Reply = vumo::testing::CommandReply;

// The settings store in a test folder, the commands over it, and fakes that
// record every effect in order.
class SettingCommandsTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: folder, store registry, settings store, dependencies with their
  // fakes, and the command registration last.
  SettingCommandsTest() {
    root = vumo::testing::fresh_test_dir("vumo-setting-commands");
    store::StoreOptions options;
    options.timer_factory = timers.factory();
    stores = std::make_unique<store::StoreRegistry>(options);
    // Fixed language lists are handed to the store, so that what it derives from them is the same
    // on each machine.
    env.languages = {"en-US"};
    env.ui_languages = {"en_US"};
    env.catalog_languages = {"en", "de"};
    store_ = std::make_unique<settings::SettingsStore>(
        *stores, [this]() -> std::expected<fs::path, std::string> { return root / "settings_store.json"; }, env);

    // Filled through this non-const pointer and then kept as a pointer to const, so the fakes must
    // be complete before the pointer is stored in the fixture.
    auto d = std::make_shared<SettingCommandDeps>(*store_, events);
    SettingEffects& e = d->effects;
    e.apply_main_window_theme = [this](settings::Theme t) { note("window theme " + std::string(settings::spelling(t))); };
    e.apply_autostart = [this](bool on) { note(std::string("autostart ") + (on ? "on" : "off")); };
    e.set_debug_mode = [this](bool on) { note(std::string("debug mode ") + (on ? "on" : "off")); };
    e.set_overlay_enabled = [this](bool on) { note(std::string("overlay enabled ") + (on ? "on" : "off")); };
    e.apply_overlay_placement = [this] { note("overlay placed"); };
    e.sync_tray = [this] { note("tray synced"); };
    e.set_tray_visible = [this](bool on) { note(std::string("tray ") + (on ? "shown" : "hidden")); };
    e.engine_settings_changed = [this](std::string_view reason) { note("engine: " + std::string(reason)); };
    // The call is noted before the failure is considered, so a failed switch leaves a line in the
    // list as well.
    e.switch_vad_backend = [this](settings::VadBackend b) -> std::expected<void, std::string> {
      note("vad " + std::string(settings::spelling(b)));
      if (vad_failure) return std::unexpected(*vad_failure);
      return {};
    };
    // A clock that stands still makes prompt ids predictable, and makes two prompts added in a row
    // fall into the same millisecond.
    e.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1765700000123)); };

    ShortcutService& s = d->shortcuts;
    // Makes one fake per operation; its lines read like "register framework transcribe
    // ctrl+space". `what` is copied into the inner lambda because the fake outlives the
    // constructor.
    auto record = [this](std::string what) {
      return [this, what](const settings::ShortcutBinding& b) -> std::expected<void, std::string> {
        note(what + " " + b.id + " " + b.current_binding);
        // Compared at the time of the call, so a test can change refused_text between two
        // commands. The attempt has already been noted, which means a refused call shows up in the
        // list too. Unregistering can be refused in the same way.
        if (b.current_binding == refused_text) return std::unexpected(std::string("key is taken"));
        return {};
      };
    };
    // Refuses a text that contains "fn" at any position, which gives the tests a simple invalid
    // shortcut such as "fn+a". Nothing is noted, so checks leave no line in the list.
    s.validate_framework_shortcut = [](std::string_view text) -> std::expected<void, std::string> {
      if (text.find("fn") != std::string_view::npos)
        return std::unexpected(std::string("The 'fn' key is not supported by Framework global shortcuts"));
      return {};
    };
    s.register_framework_shortcut = record("register framework");
    s.unregister_framework_shortcut = record("unregister framework");
    s.register_pello_keys_shortcut = record("register pello_keys");
    s.unregister_pello_keys_shortcut = record("unregister pello_keys");
    // Reads the flag on each call, so the answer changes once the start below has succeeded.
    s.pello_keys_started = [this] { return pello_started; };
    // The flag is set only on success; after a failure the service still counts as not started.
    s.init_pello_keys_shortcuts = [this]() -> std::expected<void, std::string> {
      note("init pello_keys");
      if (pello_start_failure) return std::unexpected(*pello_start_failure);
      pello_started = true;
      return {};
    };
    s.init_framework_shortcuts = [this] { note("init framework"); };
    deps = d;
    register_setting_commands(registry, deps);
  }

  // The settings store refers to the registry, so it goes first, then the registry, and the folder
  // is removed once neither is left to use it.
  ~SettingCommandsTest() override {
    store_.reset();
    stores.reset();
    fs::remove_all(root);
  }

  void note(std::string what) { effects.push_back(std::move(what)); }

  // Sends one command with its arguments as JSON text. Only an unknown command or a missing answer
  // fails here; a refusal is a normal reply, which the tests judge through `ok`, `text` and
  // `message()`.
  Reply call(std::string name, const std::string& args = "{}") {
    Reply reply = bench.call(std::move(name), J::parse(args));
    EXPECT_TRUE(reply.known && reply.answered) << reply.text;
    return reply;
  }
  // The stored settings as JSON.
  J stored() { return settings::settings_to_json_value(store_->get_settings()); }
  // Payloads of the events with this name only, so a test can ignore other events.
  std::vector<std::string> events_named(std::string_view name) { return events.payloads(name); }

  fs::path root;
  store::ManualTimers timers;
  std::unique_ptr<store::StoreRegistry> stores;
  settings::FixedSettingsEnvironment env;
  std::unique_ptr<settings::SettingsStore> store_;
  // The dependencies hold a reference to this sink, and handlers write to it while the tests read
  // it.
  RecordingEventSink events;
  std::shared_ptr<const SettingCommandDeps> deps;
  vumo::testing::CommandBench bench;
  // These two are references into the bench, so the bench must be declared before them.
  ipc::CommandRegistry& registry = bench.registry;
  ipc::ManagedState& state = bench.state;

  // One list for effects and shortcut calls together, so their order relative to each other can be
  // compared.
  std::vector<std::string> effects;
  // When set, the detector switch fails with this text.
  std::optional<std::string> vad_failure;
  // The start value matches no binding used in these tests, so nothing is refused until a test
  // sets it.
  std::string refused_text = "<none>";
  bool pello_started = false;
  // When set, starting pello-keys fails with this text.
  std::optional<std::string> pello_start_failure;
};

// Covers setters that only store. The rows run in order on the same store, so each one starts from
// what the row before it left; the sound theme, for example, first falls back and is then set to
// "pop".
TEST_F(SettingCommandsTest, PlainSettersStoreTheValueWithinThePagesRanges) {
  struct Case {
    const char* command;
    const char* args;
    // The name of the field in the settings JSON, which can differ from the name of the argument.
    const char* key;
    J expected;
    // Null means that no "Invalid" warning may be logged for this row.
    const char* warning = nullptr;
  };
  const Case cases[] = {
      {"change_paste_delay_ms_setting", R"({"ms":0})", "paste_delay_ms", 10},
      {"change_paste_delay_ms_setting", R"({"ms":3600000})", "paste_delay_ms", 5000},
      {"change_paste_delay_after_ms_setting", R"({"ms":250})", "paste_delay_after_ms", 250},
      {"change_hold_threshold_ms_setting", R"({"ms":7})", "hold_threshold_ms", 100},
      {"change_hold_threshold_ms_setting", R"({"ms":99999})", "hold_threshold_ms", 1000},
      {"change_extra_recording_buffer_setting", R"({"ms":60000})", "extra_recording_buffer_ms", 1500},
      {"change_language_detection_window_setting", R"({"secs":0})", "language_detection_window_secs", 2},
      {"change_language_detection_window_setting", R"({"secs":31})", "language_detection_window_secs", 30},
      {"change_audio_feedback_volume_setting", R"({"volume":2.5})", "audio_feedback_volume", 1.0},
      {"change_audio_feedback_volume_setting", R"({"volume":-0.5})", "audio_feedback_volume", 0.0},
      {"change_audio_feedback_volume_setting", R"({"volume":0.3})", "audio_feedback_volume", 0.3f},
      {"change_word_correction_threshold_setting", R"({"threshold":4000})", "word_correction_threshold", 1.0},
      {"change_audio_feedback_setting", R"({"enabled":true})", "audio_feedback", true},
      {"change_sound_theme_setting", R"({"theme":"Pop"})", "sound_theme", "marimba",
       "Invalid sound theme 'Pop', defaulting to marimba"},
      {"change_sound_theme_setting", R"({"theme":"pop"})", "sound_theme", "pop"},
      {"change_typing_tool_setting", R"({"tool":""})", "typing_tool", "auto",
       "Invalid typing tool '', defaulting to auto"},
      {"change_paste_method_setting", R"({"method":"none"})", "paste_method", "none"},
      {"change_clipboard_handling_setting", R"({"handling":"keep"})", "clipboard_handling", "dont_modify",
       "Invalid clipboard handling 'keep', defaulting to dont_modify"},
      {"change_auto_submit_key_setting", R"({"key":"ctrl_enter"})", "auto_submit_key", "ctrl_enter"},
      {"change_external_script_path_setting", R"({"path":""})", "external_script_path", ""},
      {"change_external_script_path_setting", R"({"path":null})", "external_script_path", nullptr},
      {"update_custom_words", R"({"words":["b","a","a",""]})", "custom_words", J::array({"b", "a", "a", ""})},
      {"change_chinese_script_setting", R"({"script":"traditional"})", "chinese_script", "traditional_tw"},
      {"change_shortcut_activation_setting", R"({"activation":{"toggle":null}})", "shortcut_activation", "toggle"},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so that the count of warnings belongs to this row alone.
    vumo::testing::LogCapture log;
    Reply reply = call(c.command, c.args);
    EXPECT_TRUE(reply.ok) << c.command << " " << c.args << ": " << reply.text;
    // A command without a result answers with JSON null.
    EXPECT_EQ(reply.text, "null");
    EXPECT_EQ(stored()[c.key], c.expected) << c.command << " " << c.args;
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1) << log.all();
    }
    else EXPECT_FALSE(log.contains("Invalid")) << log.all();
  }
  // The lists are never cleared in the loop, so being empty here proves that none of the rows ran
  // an effect or sent an event.
  EXPECT_TRUE(effects.empty());
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(call("get_available_typing_tools").text, R"(["auto"])");
}

// These arguments fail while they are decoded, before a handler runs: a negative or fractional
// count, an enum spelling that is not known or has the wrong case, or a missing argument.
TEST_F(SettingCommandsTest, RefusedArgumentsChangeNothing) {
  const J before = stored();
  // Enum arguments are strict about case, so "GPU" and "Toggle" are refused. The row without
  // "enabled" shows that decoding comes before the lock on update checks, since its message is
  // about the arguments and not about the lock.
  for (auto [command, args] : std::vector<std::pair<const char*, const char*>>{
           {"change_paste_delay_ms_setting", R"({"ms":-5})"},
           {"change_paste_delay_ms_setting", R"({"ms":1.5})"},
           {"change_language_detection_setting", R"({"mode":"sometimes"})"},
           {"change_chinese_script_setting", R"({"script":"zh-TW"})"},
           {"change_transcribe_accelerator_setting", R"({"accelerator":"GPU"})"},
           {"change_shortcut_activation_setting", R"({"activation":"Toggle"})"},
           {"change_post_process_api_format_setting", R"({"providerId":"custom","apiFormat":"Anthropic"})"},
           {"change_update_checks_setting", "{}"},
       }) {
    Reply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << command << " " << args;
    EXPECT_TRUE(reply.message().starts_with("invalid args `")) << reply.text;
  }
  // Compares the whole record, so a change to a field that no row names would be noticed as well.
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(effects.empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SettingCommandsTest, AFailedWriteIsTheCommandsFailure) {
  (void)store_->get_settings();
  // The store's folder is gone and a file holds its name: no write can succeed.
  fs::remove_all(root);
  // The file takes the path of the folder, so the folder cannot be created again for the write.
  std::ofstream(root.string()) << "in the way";
  Reply reply = call("change_theme_setting", R"({"theme":"dark"})");
  EXPECT_FALSE(reply.ok);
  // Only asks that there is some text, because the wording of a file system error depends on the
  // platform.
  EXPECT_FALSE(reply.message().empty());
  EXPECT_TRUE(effects.empty()) << "effects ran after a failed write";
  EXPECT_TRUE(events.events().empty());
}

// Covers setters that act after storing. Each row gives the stored value, the effect lines and the
// events that one call must cause, and empty lists demand that nothing happened.
TEST_F(SettingCommandsTest, SettersWithEffectsStoreThenActThenTell) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
    J expected;
    // Compared in full and in order: a style change must switch the overlay first and place it
    // second.
    std::vector<std::string> effects;
    // Pairs of event name and payload text, compared character by character, so the order of the
    // payload's members counts too.
    std::vector<std::pair<std::string, std::string>> events;
  };
  const std::string wanted_version = "  1.2.3\n";
  const Case cases[] = {
      {"change_theme_setting", R"({"theme":"Dark"})", "theme", "system", {"window theme system"},
       {{"theme-changed", R"("system")"}}},
      {"change_theme_setting", R"({"theme":"dark"})", "theme", "dark", {"window theme dark"},
       {{"theme-changed", R"("dark")"}}},
      {"change_start_hidden_setting", R"({"enabled":true})", "start_hidden", true, {},
       {{"settings-changed", R"({"setting":"start_hidden","value":true})"}}},
      {"change_autostart_setting", R"({"enabled":true})", "autostart_enabled", true, {"autostart on"},
       {{"settings-changed", R"({"setting":"autostart_enabled","value":true})"}}},
      {"change_debug_mode_setting", R"({"enabled":false})", "debug_mode", false, {"debug mode off"},
       {{"settings-changed", R"({"setting":"debug_mode","value":false})"}}},
      {"change_selected_language_setting", R"({"language":"xx-nowhere"})", "selected_language", "xx-nowhere",
       {"tray synced"}, {{"settings-changed", R"({"setting":"selected_language","value":"xx-nowhere"})"}}},
      {"change_spoken_languages_setting", R"({"languages":["de","de",""]})", "spoken_languages",
       J::array({"de", "de", ""}), {"tray synced"}, {}},
      {"change_language_detection_setting", R"({"mode":"always"})", "language_detection", "always", {"tray synced"},
       {}},
      {"change_app_language_setting", R"({"language":" de "})", "app_language", " de ", {"tray synced"}, {}},
      {"change_overlay_position_setting", R"({"position":"none"})", "overlay_position", "bottom", {"overlay placed"},
       {}},
      {"change_overlay_position_setting", R"({"position":"top"})", "overlay_position", "top", {"overlay placed"}, {}},
      {"change_overlay_style_setting", R"({"style":"none"})", "overlay_style", "none",
       {"overlay enabled off", "overlay placed"}, {}},
      {"change_overlay_style_setting", R"({"style":"full"})", "overlay_style", "minimal",
       {"overlay enabled on", "overlay placed"}, {}},
      {"change_show_tray_icon_setting", R"({"enabled":false})", "show_tray_icon", false, {"tray hidden"}, {}},
      {"change_show_whats_new_on_update_setting", R"({"enabled":false})", "show_whats_new_on_update", false, {},
       {{"settings-changed", R"({"setting":"show_whats_new_on_update","value":false})"}}},
      {"change_whats_new_last_seen_version_setting", R"({"version":"  1.2.3\n"})", "whats_new_last_seen_version",
       "1.2.3", {}, {{"settings-changed", R"({"setting":"whats_new_last_seen_version","value":"1.2.3"})"}}},
      {"change_transcribe_gpu_device", R"({"device":""})", "transcribe_gpu_device", "",
       {"engine: the transcribe.cpp GPU device setting changed"}, {}},
      {"change_transcribe_accelerator_setting", R"({"accelerator":"gpu"})", "transcribe_accelerator", "gpu",
       {"engine: the transcribe.cpp accelerator setting changed"}, {}},
      {"change_transcribe_gpu_device", "{}", "transcribe_gpu_device", nullptr,
       {"engine: the transcribe.cpp GPU device setting changed"}, {}},
  };
  // Both lists are cleared for each row, but the store is not, so settings from earlier rows
  // remain in place.
  for (const Case& c : cases) {
    effects.clear();
    events.clear();
    Reply reply = call(c.command, c.args);
    EXPECT_EQ(reply.text, "null") << c.command << " " << c.args;
    EXPECT_EQ(stored()[c.key], c.expected) << c.command << " " << c.args;
    EXPECT_EQ(effects, c.effects) << c.command << " " << c.args;
    // Flattens the recorded events into pairs so that they can be compared with the row in one
    // step.
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& e : events.events()) sent.emplace_back(e.name, e.payload_json);
    EXPECT_EQ(sent, c.events) << c.command << " " << c.args;
  }
}

// Holds for a build in which VUMO_DISABLE_UPDATER is not zero; in another build the command would
// store the value instead.
TEST_F(SettingCommandsTest, UpdateChecksStayLockedOff) {
  for (const char* args : {R"({"enabled":true})", R"({"enabled":false})"}) {
    Reply reply = call("change_update_checks_setting", args);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.message(), "Update checks are disabled by system configuration (VUMO_DISABLE_UPDATER)");
  }
  // The stored value is still true after both requests, so the refused request to set false did
  // not get through.
  EXPECT_EQ(stored()["update_checks_enabled"], true);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SettingCommandsTest, PostProcessSwitchRegistersOrUnregistersItsBinding) {
  // Set directly in the store, so that the switch below has a service to call and no lines from
  // changing the implementation appear in the list.
  store_->update_settings([](AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::Framework; });
  EXPECT_EQ(call("change_post_process_enabled_setting", R"({"enabled":true})").text, "null");
  refused_text = "ctrl+shift+space";  // already in use: the setting stands all the same
  EXPECT_EQ(call("change_post_process_enabled_setting", R"({"enabled":false})").text, "null");
  // The second line is there although the fake refused it, and the command still answered null.
  EXPECT_EQ(effects, (std::vector<std::string>{"register framework transcribe_with_post_process ctrl+shift+space",
                                               "unregister framework transcribe_with_post_process ctrl+shift+space"}));
  EXPECT_EQ(stored()["post_process_enabled"], false);

  effects.clear();
  store_->update_settings([](AppSettings& s) { s.bindings.erase("transcribe_with_post_process"); });
  (void)store_->get_settings();  // the load merges missing default bindings back
  // With no keyboard implementation the switch has nothing to register, so the list must stay
  // empty.
  store_->update_settings([](AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::None; });
  EXPECT_EQ(call("change_post_process_enabled_setting", R"({"enabled":true})").text, "null");
  EXPECT_TRUE(effects.empty());
}

TEST_F(SettingCommandsTest, VadBackendSwitchesTheDetectorBeforeStoring) {
  // "silero" is what the fresh settings hold, so the command returns before it reaches the
  // detector.
  EXPECT_EQ(call("change_vad_backend_setting", R"({"backend":"silero"})").text, "null");
  EXPECT_TRUE(effects.empty()) << "the stored backend needs no switch";

  vad_failure = "detector model missing";
  Reply failed = call("change_vad_backend_setting", R"({"backend":"earshot"})");
  EXPECT_EQ(failed.message(), "Failed to update VAD backend: detector model missing");
  // The detector refused, so the stored backend is still the old one.
  EXPECT_EQ(stored()["vad_backend"], "silero");

  vad_failure.reset();
  EXPECT_EQ(call("change_vad_backend_setting", R"({"backend":"earshot"})").text, "null");
  EXPECT_EQ(stored()["vad_backend"], "earshot");
  // Two equal lines: one from the failed attempt and one from the successful one. The request for
  // the stored backend added none.
  EXPECT_EQ(effects, (std::vector<std::string>{"vad earshot", "vad earshot"}));
  // An unknown backend is refused by the decoder, whose message names the argument.
  EXPECT_TRUE(call("change_vad_backend_setting", R"({"backend":"webrtc"})").message().starts_with("invalid args `backend`"));
}

// ---- Bindings ----------------------------------------------------------------

class BindingCommandsTest : public SettingCommandsTest {
 protected:
  // Runs after the base constructor has registered the commands. That is early enough, because the
  // shortcut routines look the implementation up on each call.
  BindingCommandsTest() {
    store_->update_settings([](AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::Framework; });
  }
  // Reads the binding from the store anew each time, not from a command's reply.
  J binding(const char* id) { return stored()["bindings"][id]; }
};

// Walks through the ways in which a binding change can end. Some are failures of the command
// itself, with an error message; others are successful replies that carry "success":false and an
// error text. The steps build on each other, and the list of calls is cleared only where a step
// needs a fresh one.
TEST_F(BindingCommandsTest, ChangeBindingOutcomes) {
  // A blank text fails the command, while the unknown id below gives a reply with "success":false.
  Reply blank = call("change_binding", R"({"id":"transcribe","binding":"   "})");
  EXPECT_EQ(blank.message(), "Binding cannot be empty");

  Reply unknown = call("change_binding", R"({"id":"dictate","binding":"ctrl+d"})");
  EXPECT_EQ(unknown.text, R"({"success":false,"binding":null,"error":"Binding with id 'dictate' not found in defaults"})");
  EXPECT_TRUE(effects.empty());

  // Cancel is checked and stored, never registered: it is registered only
  // while a recording runs (also when only the defaults knew it).
  Reply bad_cancel = call("change_binding", R"({"id":"cancel","binding":"fn+q"})");
  EXPECT_EQ(bad_cancel.message(), "The 'fn' key is not supported by Framework global shortcuts");
  EXPECT_EQ(binding("cancel")["current_binding"], "escape");
  // Stored with its spaces as sent; the check does not tidy the text.
  Reply cancel = call("change_binding", R"({"id":"cancel","binding":" ctrl+q "})");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(binding("cancel")["current_binding"], " ctrl+q ");
  // Removes the stored entry, so the next call has to work from the defaults and put the binding
  // back.
  store_->update_settings([](AppSettings& s) { s.bindings.erase("cancel"); });
  EXPECT_TRUE(call("change_binding", R"({"id":"cancel","binding":"ctrl+w"})").ok);
  EXPECT_EQ(binding("cancel")["current_binding"], "ctrl+w");
  EXPECT_TRUE(effects.empty()) << "cancel is stored without registration";

  // Escape alone is the cancel key, never a dictation shortcut; nothing is
  // taken off the system for the refusal.
  for (const char* escape : {"escape", " Esc ", "ESCAPE"}) {
    // Spaces and case make no difference to the rule. The JSON is built with dump() because the
    // text varies from one round to the next.
    Reply refused = call("change_binding", J{{"id", "transcribe"}, {"binding", escape}}.dump());
    EXPECT_EQ(refused.message(), "Escape alone cannot start a dictation: it cancels one. Add a modifier key.");
  }
  EXPECT_TRUE(effects.empty());
  EXPECT_EQ(binding("transcribe")["current_binding"], "ctrl+space");
  // The same key is accepted for the cancel binding, so the refusal depends on the id as well as
  // on the text.
  EXPECT_TRUE(call("change_binding", R"({"id":"cancel","binding":"escape"})").ok);

  Reply invalid = call("change_binding", R"({"id":"transcribe","binding":"fn+a"})");
  EXPECT_EQ(invalid.message(), "The 'fn' key is not supported by Framework global shortcuts");
  // The old shortcut is taken off before the new text is checked, so after a refusal it has to be
  // registered again; both lines name the old keys.
  EXPECT_EQ(effects, (std::vector<std::string>{"unregister framework transcribe ctrl+space",
                                               "register framework transcribe ctrl+space"}));

  effects.clear();
  // This text passes the check, so the failure now comes from the registration and not from the
  // validation.
  refused_text = "alt+r";
  Reply refused = call("change_binding", R"({"id":"transcribe","binding":"alt+r"})");
  EXPECT_EQ(refused.text,
            R"({"success":false,"binding":null,"error":"Failed to register shortcut: key is taken"})");
  // The last call must put the old shortcut back, or the user would be left without one after a
  // refusal.
  EXPECT_EQ(effects.back(), "register framework transcribe ctrl+space");
  EXPECT_EQ(binding("transcribe")["current_binding"], "ctrl+space");

  effects.clear();
  Reply changed = call("change_binding", R"({"id":"transcribe","binding":"alt+t"})");
  // The reply carries the whole binding with the new keys, and the default stays as it was.
  EXPECT_EQ(changed.text,
            R"({"success":true,"binding":{"id":"transcribe","name":"Transcribe","description":"Converts your speech into text.","default_binding":"ctrl+space","current_binding":"alt+t"},"error":null})");
  // On success there are exactly two calls: the old keys off, the new keys on.
  EXPECT_EQ(effects, (std::vector<std::string>{"unregister framework transcribe ctrl+space",
                                               "register framework transcribe alt+t"}));
  EXPECT_EQ(binding("transcribe")["current_binding"], "alt+t");
}

TEST_F(BindingCommandsTest, AFailedWriteLeavesRegisteredWhatIsStored) {
  (void)store_->get_settings();
  // Puts a file where the folder was, so the change gets as far as the registration and then
  // cannot be written.
  fs::remove_all(root);
  std::ofstream(root.string()) << "in the way";
  Reply unsaved = call("change_binding", R"({"id":"transcribe","binding":"alt+t"})");
  EXPECT_FALSE(unsaved.ok);
  // The first two lines are the change itself. The last two undo it once the write has failed, so
  // that the registered keys are again those in the settings.
  EXPECT_EQ(effects, (std::vector<std::string>{"unregister framework transcribe ctrl+space",
                                               "register framework transcribe alt+t",
                                               "unregister framework transcribe alt+t",
                                               "register framework transcribe ctrl+space"}));
}

TEST_F(BindingCommandsTest, WithoutAKeyboardImplementationAnyTextIsStored) {
  store_->update_settings([](AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::None; });
  // "whatever" is not a key, but with no implementation there is no check to refuse it and no
  // service to call.
  EXPECT_TRUE(call("change_binding", R"({"id":"transcribe","binding":"whatever"})").ok);
  EXPECT_EQ(binding("transcribe")["current_binding"], "whatever");
  EXPECT_TRUE(effects.empty());
}

TEST_F(BindingCommandsTest, ResetUsesTheStoredDefault) {
  store_->update_settings([](AppSettings& s) {
    // Differs from the usual default "ctrl+space", so the result shows which default the reset
    // reads.
    s.bindings["transcribe"].default_binding = "alt+space";
    s.bindings["transcribe"].current_binding = "alt+t";
  });
  Reply reset = call("reset_binding", R"({"id":"transcribe"})");
  EXPECT_TRUE(reset.ok) << reset.text;
  EXPECT_EQ(binding("transcribe")["current_binding"], "alt+space");

  store_->update_settings([](AppSettings& s) { s.bindings.erase("cancel"); });
  // The id is a built-in one, but only the stored bindings count.
  auto missing = registry.find("reset_binding");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(call("reset_binding", R"({"id":"nothing"})").message(), "Binding with id 'nothing' not found");
}

// Suspending and resuming must act on the same set of bindings; otherwise a shortcut would stay
// off, or one that was off would come on.
TEST_F(BindingCommandsTest, SuspendAndResumeLeaveCancelAloneAndRespectPostProcessing) {
  EXPECT_EQ(call("suspend_all_bindings").text, "null");
  EXPECT_EQ(call("resume_all_bindings").text, "null");
  // Post-processing is off here, so its binding is missing from both halves, and so is "cancel".
  EXPECT_EQ(effects, (std::vector<std::string>{
                         "unregister framework transcribe ctrl+space",
                         "register framework transcribe ctrl+space",
                     }));
  // With post-processing on, its binding is registered, so it goes and comes back too.
  store_->update_settings([](AppSettings& s) { s.post_process_enabled = true; });
  effects.clear();
  EXPECT_EQ(call("suspend_all_bindings").text, "null");
  EXPECT_EQ(call("resume_all_bindings").text, "null");
  // All bindings are taken off before the first one is put back, since these are two separate
  // commands.
  EXPECT_EQ(effects, (std::vector<std::string>{
                         "unregister framework transcribe ctrl+space",
                         "unregister framework transcribe_with_post_process ctrl+shift+space",
                         "register framework transcribe ctrl+space",
                         "register framework transcribe_with_post_process ctrl+shift+space",
                     }));
  EXPECT_EQ(call("get_keyboard_implementation").text, R"("framework")");
}

// One long sequence from framework to pello-keys, to none, back to pello-keys and to the framework
// again. Each step depends on the implementation and on the started flag that the step before it
// left behind.
TEST_F(BindingCommandsTest, SwitchingKeyboardImplementations) {
  // The same implementation: nothing happens.
  EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"framework"})").text,
            R"({"success":true,"reset_bindings":[]})");
  EXPECT_TRUE(effects.empty());
  EXPECT_TRUE(events.events().empty());

  // The first switch to pello-keys starts it, which registers the bindings itself.
  EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"pello_keys"})").text,
            R"({"success":true,"reset_bindings":[]})");
  // Leaving an implementation unregisters the post-processing binding even while post-processing
  // is off. There are no register lines, because the fake start notes only itself.
  EXPECT_EQ(effects, (std::vector<std::string>{"unregister framework transcribe ctrl+space",
                                               "unregister framework transcribe_with_post_process ctrl+shift+space",
                                               "init pello_keys"}));
  EXPECT_EQ(stored()["keyboard_implementation"], "pello_keys");
  // The switch that starts pello-keys for the first time sends no event, unlike the later ones.
  EXPECT_TRUE(events.events().empty());

  // To none: unregister, register nothing, tell the pages.
  effects.clear();
  EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"none"})").text,
            R"({"success":true,"reset_bindings":[]})");
  EXPECT_EQ(effects, (std::vector<std::string>{"unregister pello_keys transcribe ctrl+space",
                                               "unregister pello_keys transcribe_with_post_process ctrl+shift+space"}));
  // This event has a third member, "reset_bindings", which emit_setting_changed does not write.
  EXPECT_EQ(events_named("settings-changed"),
            std::vector<std::string>{R"({"setting":"keyboard_implementation","value":"none","reset_bindings":[]})"});

  // Back to the started pello-keys with a binding its parser refuses: reset and registered with the default.
  store_->update_settings([](AppSettings& s) {
    // Written directly to the store, because the command would have checked the text and refused
    // it.
    s.bindings["transcribe"].current_binding = "ctrl+notakey";
    // With post-processing off, only the transcribe binding should be registered after the switch.
    s.post_process_enabled = false;
  });
  effects.clear();
  events.clear();
  EXPECT_EQ(call("change_keyboard_implementation_setting", R"({"implementation":"pello_keys"})").text,
            R"({"success":true,"reset_bindings":["transcribe"]})");
  // There is no start line, because pello-keys is already running, and no unregister line, because
  // the implementation before was none.
  EXPECT_EQ(effects, (std::vector<std::string>{"register pello_keys transcribe ctrl+space"}));
  // The reset is stored as well, so the settings and the registered shortcut agree.
  EXPECT_EQ(binding("transcribe")["current_binding"], "ctrl+space");

  // An unknown name means the framework; the event carries the name as sent.
  events.clear();
  vumo::testing::LogCapture log;
  // An unknown implementation is accepted with a warning, like the other enums that arrive as
  // plain text.
  EXPECT_TRUE(call("change_keyboard_implementation_setting", R"({"implementation":"foo"})").ok);
  EXPECT_EQ(stored()["keyboard_implementation"], "framework");
  EXPECT_EQ(log.count("Invalid keyboard implementation 'foo', defaulting to framework"), 1);
  EXPECT_EQ(events_named("settings-changed"),
            std::vector<std::string>{R"({"setting":"keyboard_implementation","value":"foo","reset_bindings":[]})"});
}

// A failed start must not leave the user without shortcuts, so the command fails but brings the
// framework back.
TEST_F(BindingCommandsTest, APelloKeysStartFailureRevertsToTheFramework) {
  pello_start_failure = "Failed to create HotkeyManager: no display";
  Reply reply = call("change_keyboard_implementation_setting", R"({"implementation":"pello_keys"})");
  EXPECT_EQ(reply.message(), "Failed to initialize PelloKeys: Failed to create HotkeyManager: no display. Reverted to Framework.");
  // The old implementation is in the settings again, so later shortcut calls go to the framework.
  EXPECT_EQ(stored()["keyboard_implementation"], "framework");
  // The framework is initialised last, after the failed start.
  EXPECT_EQ(effects.back(), "init framework");
  EXPECT_TRUE(events.events().empty());
}

// ---- Providers and prompts -----------------------------------------------------

TEST_F(SettingCommandsTest, ProviderCommands) {
  // The rows pair a refused and an accepted provider for the same kind of change: "openai" does
  // not allow editing its address or format, "custom" does, and "nope" does not exist.
  struct Case {
    const char* command;
    const char* args;
    const char* refusal;  // null: accepted
  };
  const Case cases[] = {
      {"change_post_process_base_url_setting", R"({"providerId":"openai","baseUrl":"http://x"})",
       "Provider 'OpenAI' does not allow editing the base URL"},
      {"change_post_process_base_url_setting", R"({"providerId":"custom","baseUrl":"http://h:1/v1/ "})", nullptr},
      {"change_post_process_api_format_setting", R"({"providerId":"openai","apiFormat":"anthropic"})",
       "Provider 'OpenAI' does not allow changing the API format"},
      {"change_post_process_api_format_setting", R"({"providerId":"custom","apiFormat":"anthropic"})", nullptr},
      {"change_post_process_api_key_setting", R"({"providerId":"custom","apiKey":""})", nullptr},
      {"change_post_process_model_setting", R"({"providerId":"nope","model":"m"})", "Provider 'nope' not found"},
      {"change_post_process_model_setting", R"({"providerId":"custom","model":"llama"})", nullptr},
      {"set_post_process_provider", R"({"providerId":"nope"})", "Provider 'nope' not found"},
      {"set_post_process_provider", R"({"providerId":"custom"})", nullptr},
  };
  for (const Case& c : cases) {
    // Taken anew for each row, because accepted rows change the settings that later rows start
    // from.
    const J before = stored();
    Reply reply = call(c.command, c.args);
    if (c.refusal) {
      EXPECT_EQ(reply.message(), c.refusal);
      // A refusal must leave the whole record as it was, not only the field it was about.
      EXPECT_EQ(stored(), before) << c.command;
    } else {
      EXPECT_EQ(reply.text, "null") << c.command << ": " << reply.text;
    }
  }
  J s = stored();
  // The providers are stored as an array, so the entry has to be found by its id.
  J custom;
  for (const auto& p : s["post_process_providers"])
    if (p["id"] == "custom") custom = p;
  // The address is stored exactly as sent, with its closing slash and space.
  EXPECT_EQ(custom["base_url"], "http://h:1/v1/ ");
  EXPECT_EQ(custom["api_format"], "anthropic");
  // An empty key is kept as an entry of its own and does not remove the provider from the map.
  EXPECT_EQ(s["post_process_api_keys"]["custom"], "");
  EXPECT_EQ(s["post_process_models"]["custom"], "llama");
  EXPECT_EQ(s["post_process_provider_id"], "custom");
}

TEST_F(SettingCommandsTest, PromptCommands) {
  // Two prompts added in the same millisecond get distinct ids.
  Reply first = call("add_post_process_prompt", R"({"name":"A","prompt":"a ${output}"})");
  // The clock has not moved, so the plain id is taken and this prompt gets the suffix "_2".
  Reply second = call("add_post_process_prompt", R"({"name":"B","prompt":"b"})");
  EXPECT_EQ(first.text, R"({"id":"prompt_1765700000123","name":"A","prompt":"a ${output}"})");
  EXPECT_EQ(second.text, R"({"id":"prompt_1765700000123_2","name":"B","prompt":"b"})");

  EXPECT_EQ(call("set_post_process_selected_prompt", R"({"id":"prompt_1765700000123"})").text, "null");
  EXPECT_EQ(call("update_post_process_prompt", R"({"id":"prompt_1765700000123","name":"A2","prompt":"x"})").text,
            "null");
  // Updating an unknown id is an error and does not create a prompt.
  EXPECT_EQ(call("update_post_process_prompt", R"({"id":"zzz","name":"n","prompt":"p"})").message(),
            "Prompt with id 'zzz' not found");
  EXPECT_EQ(call("set_post_process_selected_prompt", R"({"id":"zzz"})").message(), "Prompt with id 'zzz' not found");

  J prompts = stored()["post_process_prompts"];
  // The two added prompts and the one that the settings start with.
  ASSERT_EQ(prompts.size(), 3u);
  // New prompts go to the end, so the first added one is at index 1. The update replaced its name
  // and text but kept its id.
  EXPECT_EQ(prompts[1], (J{{"id", "prompt_1765700000123"}, {"name", "A2"}, {"prompt", "x"}}));

  // Deleting the selected prompt selects the first that remains.
  EXPECT_EQ(call("delete_post_process_prompt", R"({"id":"prompt_1765700000123"})").text, "null");
  // The prompt that was there from the start is first in the list again, so the selection moves to
  // it.
  EXPECT_EQ(stored()["post_process_selected_prompt_id"], "default_improve_transcriptions");
  // Two prompts are left at this point, so the answer is about the unknown id and not about the
  // last prompt.
  EXPECT_EQ(call("delete_post_process_prompt", R"({"id":"zzz"})").message(), "Prompt with id 'zzz' not found");
  EXPECT_EQ(call("delete_post_process_prompt", R"({"id":"prompt_1765700000123_2"})").text, "null");
  EXPECT_EQ(stored()["post_process_selected_prompt_id"], "default_improve_transcriptions")
      << "a selection of another prompt stays";
  // With one prompt left, deletion is refused whatever the id is: "anything" does not exist, yet
  // the message is not that it was not found.
  EXPECT_EQ(call("delete_post_process_prompt", R"({"id":"anything"})").message(), "Cannot delete the last prompt");
}

// Compares the file on disk with a record changed by hand, to show that a series of commands adds
// up and touches nothing else.
TEST_F(SettingCommandsTest, TheSettingsFileAfterASequenceOfCommands) {
  // Starts from the loaded settings, so the fields that no command names are expected to keep
  // their values.
  AppSettings expected = store_->get_settings();
  const std::vector<std::pair<const char*, const char*>> sequence = {
      {"change_paste_delay_ms_setting", R"({"ms":20000})"},
      {"change_theme_setting", R"({"theme":"light"})"},
      {"change_sound_theme_setting", R"({"theme":"Custom"})"},
      {"change_selected_language_setting", R"({"language":"de"})"},
      {"update_custom_words", R"({"words":["Vumo","pello"]})"},
      {"change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"sk-1"})"},
      {"change_transcribe_gpu_device", R"({"device":"vk:0"})"},
      {"change_external_script_path_setting", R"({"path":"/opt/paste.sh"})"},
  };
  for (auto [command, args] : sequence) EXPECT_TRUE(call(command, args).ok) << command;
  // The value sent was 20000; the top of the range is 5000.
  expected.paste_delay_ms = 5000;
  expected.theme = settings::Theme::Light;
  // "Custom" with a capital is not a known spelling, so the fallback is what ends up in the file.
  expected.sound_theme = settings::SoundTheme::Marimba;
  expected.selected_language = "de";
  expected.custom_words = {"Vumo", "pello"};
  expected.post_process_api_keys["openai"] = "sk-1";
  expected.transcribe_gpu_device = "vk:0";
  expected.external_script_path = "/opt/paste.sh";

  // Reads the file without firing a timer or closing the store, so each command must have its
  // change on disk by the time it answers.
  std::ifstream in(root / "settings_store.json");
  const J file = J::parse(in);
  // Compares the complete "settings" object, so a stray change to another field would fail here.
  EXPECT_EQ(file["settings"], settings::settings_to_json_value(expected));
  // Spells out two values as plain JSON, independent of the conversion that produced the expected
  // record above.
  EXPECT_EQ(file["settings"]["paste_delay_ms"], 5000);
  EXPECT_EQ(file["settings"]["theme"], "light");
}

}  // namespace
}  // namespace vumo::commands
