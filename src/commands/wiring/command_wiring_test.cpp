/*
 * Calls the application's commands by name with JSON arguments and checks the reply text, the
 * events, the stored settings and the state of the fakes. The base fixture registers the handlers
 * while the managed state is still empty, and a test fills that state when it needs the managers,
 * so both the answers with and without them can be checked. The desktop fixture then registers the
 * audio, shortcut and input-simulator owners in the same registry, replacing the answers that said
 * they were not available. All the objects share one settings store and one event sink, and the
 * order in which they are declared and released matters because handlers and threads refer to the
 * fixture's members.
 */
#include "commands/wiring/command_wiring.h"

#include <pthread.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.h"
#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "commands/wiring/audio_command_wiring.h"
#include "commands/mod/shortcut_commands.h"
#include "commands/wiring/shortcut_command_wiring.h"
#include "ipc/surface_table.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/scripted_environment.h"
#include "managers/history/stored_history_settings.h"
#include "pello-recorder/src/backend/fake_backend.h"
#include "pello-recorder/src/backend/host_backend.h"
#include "platform/shell/plugins/global_shortcut/fake_global_shortcuts.h"
#include "platform/sound_output/fake_sound_output.h"
#include "shortcut/fake_shortcut_services.h"
#include "tests/support/command_bench.h"
#include "tests/support/log_capture.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/wav_bytes.h"

namespace vumo::commands {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
using Reply = vumo::testing::CommandReply;
namespace supervisor = engine_supervisor::supervisor;

// Whether the calling thread has this name (as the kernel keeps it).
bool current_thread_is(std::string_view name) {
  // Linux keeps at most 15 characters of a thread name plus the terminator, hence 16 bytes.
  // "shortcut-retry" has 14 and fits; a name of 16 or more could not match here. A failed read
  // counts as no match.
  char own[16] = {};
  return pthread_getname_np(pthread_self(), own, sizeof own) == 0 && name == own;
}

// Stands in for the transcription queue: it keeps the ids in the order they arrive and runs
// nothing, so a test can compare the exact calls a command made.
class FakeJobs final : public JobsPort {
 public:
  void cancel_entry(std::int64_t id) override { cancelled.push_back(id); }
  void enqueue(std::int64_t id) override { queued.push_back(id); }
  std::expected<history::HistoryEntry, std::string> import_file(std::string_view path) override {
    // The import fails with a text of its own, so the sweep over the commands sees an ordinary
    // error and no history entry has to be made up.
    return std::unexpected("cannot decode " + std::string(path));
  }
  std::vector<std::int64_t> cancelled, queued;
};

// An engine thread that answers loads and unloads as the supervisor does and
// drops every other command.
transcription::EngineStarter quiet_engine() {
  // The starter returns the sending end together with the thread that owns the receiving end. The
  // lambda is mutable because it moves the receiver in and reads from it, and its copy of `shared`
  // keeps that object alive while the thread runs.
  return [](std::shared_ptr<supervisor::SupervisorShared> shared) {
    auto [tx, rx] = make_channel<supervisor::SupervisorCommand>();
    std::jthread thread([shared, rx = std::move(rx)]() mutable {
      while (auto c = rx.recv()) {
        if (auto* unload = std::get_if<supervisor::command::Unload>(&*c)) {
          // The shared record is cleared before the acknowledgement goes out, so whoever waits for
          // the reply already finds no loaded model.
          shared->loaded_model().clear();
          shared->loaded_model().unload_carried_out();
          (void)unload->reply.send(supervisor::Ack{});
        }
      }
    });
    return std::pair{std::move(tx), std::move(thread)};
  };
}

// A sample argument of the type written in the table notation.
J sample(const ipc::TypeMap& types, const ipc::TypeExpr& t) {
  using K = ipc::TypeExpr::Kind;
  // The values need only have the right JSON shape. Integers become 1, which is why the queue fake
  // later reports the id 1; lists and maps are empty, and a nullable value is null.
  switch (t.kind) {
    case K::Primitive:
      switch (t.primitive) {
        case ipc::Primitive::Bool: return true;
        case ipc::Primitive::String: return "x";
        case ipc::Primitive::F32:
        case ipc::Primitive::F64: return 0.5;
        default: return 1;
      }
    case K::List: return J::array();
    case K::Map: return J::object();
    case K::Nullable: return nullptr;
    case K::Tuple: return nullptr;
    case K::Reference: {
      // `types` must be the map that the command collection filled, since references are resolved
      // by name in it. An enum gives the name of its first variant, another named type an empty
      // object, and an unknown name null.
      const ipc::NamedType* named = types.find(t.reference);
      if (named == nullptr) return nullptr;
      // `front()` requires an enum with at least one variant.
      if (const auto* e = std::get_if<ipc::EnumBody>(&named->body)) return e->variants.front().name;
      return J::object();
    }
  }
  return nullptr;
}

class CommandWiringTest : public ::testing::Test {
 protected:
  // `settings` is built from `root`, so `root` has to stay declared before it. The body runs once
  // the members exist, and registers handlers that refer to the store and the event sink.
  CommandWiringTest() : settings(root.path() / "settings") {
    auto o = model::testing::local_manager_options(root.path() / "data", catalog, detector, settings);
    o.events = &events;
    models = *model::ModelManager::create(o);

    // The registry takes these dependencies as pointers to const, but the fixture keeps its own
    // non-const pointer. That lets the desktop fixture set the shortcut primitives after
    // registration and clear them again before teardown.
    setting_deps = std::make_shared<SettingCommandDeps>(settings.store(), events);
    app_deps = std::make_shared<AppCommandDeps>(settings.store(), events);
    register_application_commands(registry, {settings.store(), events, setting_deps, app_deps});
  }

  // Everything the commands fetch by parameter name.
  void manage_everything() {
    manage_model_services(state, models);
    transcription::TranscriptionManagerOptions t;
    t.events = &events;
    t.models = models;
    t.settings = &settings.store();
    t.start_engine = quiet_engine();
    // A worker is "this program" by default, which here is the test binary:
    // started with the worker's flag it would run every test again, each
    // starting more. The device listing asks a program that is not there.
    t.worker_launch.executable = (root.path() / "no-worker-here").string();
    t.x64_under_arm64_emulation = false;
    manage_transcription_manager(state, *transcription::TranscriptionManager::create(std::move(t)));
    history::HistoryManager::Dependencies h;
    // The history manager asks for shared ownership, while `events` is a plain member. The empty
    // deleter keeps the last release from destroying it; `events` is declared before `bench`, so
    // it outlives the managed state.
    h.events = std::shared_ptr<EventSink>(&events, [](EventSink*) {});
    h.settings = std::make_shared<history::StoredHistorySettings>(settings.store());
    state.manage(*history::HistoryManager::create(root.path() / "data", std::move(h)));
    state.manage(std::make_shared<notices::NoticeStore>(events));
    // The cast makes the managed type the port and not the fake, because the commands ask for
    // `JobsPort`. Both pointers share the same object, so `jobs` still shows what the commands
    // did.
    state.manage(std::static_pointer_cast<JobsPort>(jobs));
  }

  Reply call(std::string name, const J& args) { return bench.call(std::move(name), args); }

  // Members are destroyed in reverse order. `root` comes first because the settings and the
  // managers keep their files under it, and `bench` comes after the events, models and
  // dependencies that its handlers and state use.
  model::testing::TempDir root;
  model::testing::SettingsHarness settings;
  std::vector<catalog::CatalogEntry> catalog = model::testing::small_catalog();
  std::optional<catalog::LanguageDetectorSpec> detector;
  RecordingEventSink events;
  std::shared_ptr<model::ModelManager> models;
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  std::shared_ptr<SettingCommandDeps> setting_deps;
  std::shared_ptr<AppCommandDeps> app_deps;
  vumo::testing::CommandBench bench;
  // These are references into `bench`, not objects of their own: assigning to `registry` replaces
  // the contents that `bench.call` uses.
  ipc::CommandRegistry& registry = bench.registry;
  ipc::ManagedState& state = bench.state;
};

// Sweeps the whole command collection with made-up arguments. An error is a fine answer as long as
// it comes from the command itself and not from the dispatcher failing to find a handler, an
// argument or a managed object.
TEST_F(CommandWiringTest, EveryCommandAnswersWithAValueOrATextOfItsOwn) {
  manage_everything();
  ipc::TypeMap types;
  const auto collection = ipc::collect_command_types(types);
  // The exact count makes an added or removed command show up here. The number and the table of
  // unavailable owners below have to be changed together with the collection.
  ASSERT_EQ(collection.size(), 135u);
  std::map<std::string, int> unavailable;
  for (const auto& command : collection) {
    J args = J::object();
    for (const auto& [name, type] : command.args) args[ipc::wire_key(name)] = sample(types, type);
    Reply reply = call(command.name, args);
    ASSERT_TRUE(reply.known) << command.name;
    ASSERT_TRUE(reply.answered) << command.name;
    if (reply.ok) {
      EXPECT_TRUE(J::accept(reply.text)) << command.name << ": " << reply.text;
      continue;
    }
    // An error travels as a JSON string, so it is parsed before its text is compared; the raw
    // reply would still carry quotes and escapes.
    const std::string message = J::parse(reply.text).get<std::string>();
    EXPECT_NE(message, ipc::not_found_text(command.name));
    EXPECT_EQ(message.find("nothing handles it"), std::string::npos) << command.name << ": " << message;
    EXPECT_EQ(message.find("invalid args"), std::string::npos) << command.name << ": " << message;
    EXPECT_EQ(message.find("state not managed"), std::string::npos) << command.name << ": " << message;
    // Groups the refusals by reason, the text after the first colon and space. "`is_recording` is
    // not available: the microphone manager is not running" counts under "the microphone manager
    // is not running". The expected table adds up to 15 of the 135 commands: 9 + 3 + 1 + 1 + 1.
    if (message.find("is not available:") != std::string::npos) ++unavailable[message.substr(message.find(':') + 2)];
  }
  // Only the owners that are not part of this build are missing.
  EXPECT_EQ(unavailable, (std::map<std::string, int>{{"the microphone manager is not running", 9},
                                                     {"the shortcut service is not running", 3},
                                                     {"the transcription coordinator is not running", 1},
                                                     {"input simulation is not set up", 1},
                                                     {"the main window is not available", 1}}));
  // The id is the integer sample, 1, so this shows that the argument reached the queue. The failed
  // file import adds nothing to the list.
  EXPECT_EQ(jobs->queued, std::vector<std::int64_t>{1});
  EXPECT_EQ(jobs->cancelled, (std::vector<std::int64_t>{1, 1}));  // cancel, then delete
}

// Here nothing is put into the state, so each call stops at the first object its command fetches.
// The expected text carries the parameter name of that object, which is therefore part of what the
// pages may see.
TEST_F(CommandWiringTest, StateFetchedByNameNamesItsFieldWhenAbsent) {
  const std::pair<const char*, const char*> cases[] = {
      {"cancel_download", "modelManager"},
      {"get_retired_models", "modelManager"},
      {"delete_model", "modelManager"},
      {"get_model_load_status", "transcriptionManager"},
      {"is_model_loading", "transcriptionManager"},
      {"delete_history_entry", "historyManager"},
      {"retry_history_entry_transcription", "jobs"},
      {"get_active_notices", "store"},
  };
  for (auto [command, field] : cases) {
    // The state comes before the arguments: an empty object still names the state.
    Reply reply = call(command, J::object());
    ASSERT_TRUE(reply.answered) << command;
    EXPECT_EQ(J::parse(reply.text).get<std::string>(), ipc::state_not_managed_text(field, command));
  }
  // With the model manager present, `delete_model` gets one step further and names the next object
  // it lacks. This fixes the order of the two lookups: model manager first, transcription manager
  // second.
  state.manage(models);
  Reply reply = call("delete_model", J::object());
  EXPECT_EQ(J::parse(reply.text).get<std::string>(), ipc::state_not_managed_text("transcriptionManager", "delete_model"));
}

TEST_F(CommandWiringTest, CommandsAnsweredInsideTheDispatcher) {
  manage_everything();
  EXPECT_EQ(call("is_laptop", J::object()).text, "false");
  EXPECT_EQ(call("get_retired_models", J::object()).text, "[]");
  EXPECT_EQ(call("get_model_load_status", J::object()).text, R"({"is_loaded":false,"current_model":null})");
  // No download was started, yet the command answers null and still sends its event once, so a
  // page that shows a stale download gets told.
  EXPECT_EQ(call("cancel_download", J{{"modelId", "acme/alpha-gguf/alpha-Q8_0.gguf"}}).text, "null");
  EXPECT_EQ(events.payloads("model-download-cancelled").size(), 1u);
  Reply missing = call("cancel_download", J::object());
  EXPECT_EQ(J::parse(missing.text).get<std::string>(),
            "invalid args `modelId` for command `cancel_download`: command cancel_download missing required key modelId");
}

TEST_F(CommandWiringTest, TheAppearanceReadCarriesNoSecret) {
  ASSERT_TRUE(settings.store().update_settings([](settings::AppSettings& s) {
    s.app_language = "ja";
    s.theme = settings::Theme::Dark;
    s.overlay_position = settings::OverlayPosition::Top;
    s.post_process_api_keys["openai"] = "sk-do-not-show";
  }));
  Reply reply = call("get_appearance_settings", J::object());
  ASSERT_TRUE(reply.ok) << reply.text;
  // The whole text is compared, not single fields, so a field added to this reply fails the test
  // even if it has nothing to do with keys.
  EXPECT_EQ(reply.text, R"({"app_language":"ja","theme":"dark","overlay_position":"top"})");
  // The counterpart: the full settings do contain the stored key. Without this check the exact
  // reply above could pass merely because the key had not been stored.
  EXPECT_NE(call("get_app_settings", J::object()).text.find("sk-do-not-show"), std::string::npos);
}

TEST_F(CommandWiringTest, NoticesAreListedAndDismissedBySourceAndCode) {
  auto store = std::make_shared<notices::NoticeStore>(events);
  state.manage(store);
  EXPECT_EQ(call("get_active_notices", J::object()).text, "[]");
  store->store_notice({notices::NoticeCode::NoMicrophone, notices::NoticeLevel::Error, notices::NoticeSource::Dictation,
                       std::string("no source")});
  // Storing the notice sent events too; they are dropped so that the checks below see only what
  // the dismissals cause.
  events.clear();
  EXPECT_EQ(call("dismiss_notice", J{{"source", "dictation"}, {"code", "PasteFailed"}}).text, "null");
  EXPECT_TRUE(events.events().empty()) << "another code of the source stays, silently";
  EXPECT_TRUE(J::parse(call("dismiss_notice", J{{"source", "Dictation"}, {"code", "NoMicrophone"}}).text)
                  .get<std::string>()
                  .starts_with("invalid args `source` for command `dismiss_notice`: unknown variant `Dictation`"));
  EXPECT_EQ(call("get_active_notices", J::object()).text,
            R"([{"code":"NoMicrophone","level":"error","source":"dictation","detail":"no source","hooked":false}])");
  // The code is written here as an object with one key and a null value, the other form accepted
  // for a variant without data. It dismisses the same notice as the plain string would.
  EXPECT_EQ(call("dismiss_notice", J{{"source", "dictation"}, {"code", J{{"NoMicrophone", nullptr}}}}).text, "null");
  EXPECT_EQ(call("get_active_notices", J::object()).text, "[]");
  // One event for the whole sequence: neither the code that matched nothing nor the refused
  // argument announced a change. The list it carries is already empty.
  EXPECT_EQ(events.payloads("notices-changed"), std::vector<std::string>{R"({"notices":[],"raised":null})"});
}

TEST_F(CommandWiringTest, ManualUnloadIsRefusedWhileAFileTranscribes) {
  manage_everything();
  auto manager = state.find<transcription::TranscriptionManager>();
  {
    // The busy mark lasts as long as this object. The inner braces end it before the second call,
    // which then goes through.
    auto busy = manager->mark_file_jobs_busy();
    EXPECT_EQ(J::parse(call("unload_model_manually", J::object()).text).get<std::string>(),
              "The model can't change while a file is transcribing");
  }
  EXPECT_EQ(call("unload_model_manually", J::object()).text, "null");
}

TEST_F(CommandWiringTest, AnAcceleratorChangeMarksTheEngineForAReload) {
  SettingEffects effects;
  // The effects are connected while the state is still empty, so the manager has to be looked up
  // when the effect runs. A lookup made at connection time would find nothing, and the later
  // change would be lost.
  connect_process_setting_effects(effects, state);
  effects.engine_settings_changed("before the manager exists");  // nothing to mark yet
  manage_everything();
  auto manager = state.find<transcription::TranscriptionManager>();
  // Puts the engine into the state a failed accelerator leaves behind. The mark alone asks for no
  // reload, as the next line confirms, so the request seen afterwards comes from the settings
  // effect, which also takes the mark away.
  manager->supervisor_shared().mark_gpu_unavailable("test");
  ASSERT_FALSE(manager->reload_requested());
  effects.engine_settings_changed("the transcribe.cpp accelerator setting changed");
  EXPECT_TRUE(manager->reload_requested());
  EXPECT_FALSE(manager->supervisor_shared().gpu_unavailable());
}

TEST_F(CommandWiringTest, TheTypedEventRegistryIsMountedOnce) {
  auto mounted = mount_typed_events(state);
  ASSERT_TRUE(mounted) << mounted.error();
  EXPECT_EQ(state.find<ipc::TypedEventRegistry>(), *mounted);
  EXPECT_EQ((*mounted)->event_for(ipc::TypeInfo<ipc::NoticesChanged>::id), std::optional<std::string>("notices-changed"));
  // Mounting again succeeds and returns the same object, so a pointer taken after the first call
  // stays the one the state holds.
  auto again = mount_typed_events(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *mounted);
}

// The application's commands plus the audio, shortcut and input-simulator
// commands, over the real microphone manager (a scripted capture backend),
// a real shortcut app (fake keyboard implementations) and a fake sound output.
class DesktopCommandWiringTest : public CommandWiringTest {
 protected:
  // The base constructor has already registered the application commands, so the owners added here
  // replace its "not available" answers. The handlers capture `this`; the destructor therefore
  // empties the registry before the fixture's members go.
  DesktopCommandWiringTest() {
    settings.set([](settings::AppSettings& s) { s.keyboard_implementation = settings::KeyboardImplementation::Framework; });
    fake->add_device({.id = "fake:desk", .name = "Desk Mic", .backend = "Fake", .is_default = true,
                      .id_is_stable = true, .channels = 2},
                     {16000, 2, recorder::SampleFormat::F32});
    output->devices = {{"sink.a", "Speakers"}};
    std::filesystem::create_directories(root.path() / "resources");
    std::string pcm;
    vumo::testing::put16(pcm, 1000);
    // Writes a sound file with a single 16-bit sample. Only the stop sound exists, so a test can
    // play one sound and see the other fail. The temporary stream closes at the end of the
    // statement, which leaves the file complete for its first reader.
    std::ofstream(root.path() / "resources/marimba_stop.wav", std::ios::binary) << vumo::testing::wav_bytes({}, pcm);

    AudioCommandDeps audio;
    audio.update_settings = [this](const std::function<void(settings::AppSettings&)>& change) -> std::expected<void, std::string> {
      auto written = settings.store().update_settings(change);
      if (!written) return std::unexpected(written.error());
      return {};
    };
    audio.list_input_devices = [this]() -> std::expected<std::vector<InputDeviceEntry>, std::string> {
      auto devices = recorder::list_input_devices(*fake);
      if (!devices) return std::unexpected(devices.error().message());
      std::vector<InputDeviceEntry> out;
      for (auto& d : *devices) out.push_back({d.id, d.name, d.is_default, d.channels});
      return out;
    };
    // The members are given by position: the settings, two folder lookups and the sound output.
    // The first lookup answers the temporary folder, under which `resources` was made; the second
    // answers an error.
    audio.feedback = {[this] { return settings.get(); },
                      [this]() -> std::expected<fs::path, std::string> { return root.path(); },
                      []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("none")); },
                      output};
    register_audio_commands(registry, std::move(audio));

    app = std::make_shared<shortcut::ShortcutApp>(app_services());
    // The setting commands read their primitives at each call: filled after
    // they registered, before the first call.
    setting_deps->shortcuts = shortcut_service(app);
    register_shortcut_commands(registry, app);
    register_input_simulator_command(registry, {[this] { return simulator_exists; },
                                                [this]() -> std::expected<void, std::string> {
                                                  // Counts attempts, not successes. `simulator_exists`
                                                  // is set only after the error check, so a failed
                                                  // creation leaves the next call free to try again.
                                                  ++simulator_creations;
                                                  if (simulator_error) return std::unexpected(*simulator_error);
                                                  simulator_exists = true;
                                                  return {};
                                                }});
  }
  // The app ends here, while the fakes its threads use still exist.
  ~DesktopCommandWiringTest() override {
    // The app is shared with the shortcut primitives and with the registered handlers. Both let go
    // first, so that the reset below can drop the last reference while the clock, the keyboard
    // fakes and the store are still there.
    setting_deps->shortcuts = {};
    registry = ipc::CommandRegistry();
    app.reset();
  }

  // The shortcut layer's services over the fakes.
  shortcut::ShortcutServices app_services() {
    shortcut::ShortcutServices services;
    services.get_settings = [this] {
      // The settings are read before the hook runs. The retry thread can thus be held here with
      // the old binding already in hand while the test changes the stored one. The thread check
      // lets the command's own reads pass without waiting.
      auto read = settings.get();
      if (retry_read_settings && current_thread_is("shortcut-retry")) retry_read_settings();
      return read;
    };
    services.write_settings = [this](settings::AppSettings s) { return settings.store().write_settings(std::move(s)); };
    services.clock = &clock;
    services.held_shortcuts_remain = [this](std::vector<std::string>) { retry_rounds.release(); };
    services.spawn_task = [this](std::function<void()> task) { tasks.spawn(std::move(task)); };
    services.events = &events;
    services.global_shortcuts = &service;
    // Each start makes a new registry over the same `hotkeys` record, so tests can inspect the
    // registrations without reaching into the app. The key source below works the same way with
    // `keys`.
    services.start_hotkey_manager = [this]() -> std::expected<std::unique_ptr<shortcut::HotkeyRegistry>, pello_keys::HotkeyError> {
      return std::make_unique<shortcut::FakeHotkeyRegistry>(hotkeys);
    };
    services.start_key_listener = [this]() -> std::expected<std::unique_ptr<shortcut::KeyEventSource>, pello_keys::HotkeyError> {
      return std::make_unique<shortcut::FakeKeySource>(keys);
    };
    return services;
  }

  // The microphone manager over the scripted backend, in the state.
  std::shared_ptr<audio::AudioRecordingManager> manage_microphone() {
    audio::AudioManagerEnvironment env = audio::testing::scripted_environment(fake);
    // Replaces the settings access of the scripted environment with the fixture's store. The
    // manager and the commands then read and write the same settings, which the tests on stored
    // values depend on.
    env.get_settings = [this] { return settings.get(); };
    env.update_settings = [this](const std::function<void(settings::AppSettings&)>& change) -> std::expected<void, std::string> {
      auto written = settings.store().update_settings(change);
      if (!written) return std::unexpected(written.error());
      return {};
    };
    auto manager = audio::AudioRecordingManager::create(env, [](std::vector<float>) {}, {});
    state.manage(manager);
    return manager;
  }

  std::string error_of(const Reply& reply) {
    // A reply that unexpectedly succeeded is reported and yields an empty string. Parsing it as an
    // error text would throw for a value such as null and hide the failed expectation.
    EXPECT_FALSE(reply.ok) << reply.text;
    return reply.ok ? std::string() : J::parse(reply.text).get<std::string>();
  }

  std::shared_ptr<recorder::FakeBackend> fake = std::make_shared<recorder::FakeBackend>();
  std::shared_ptr<platform::FakeSoundOutput> output = std::make_shared<platform::FakeSoundOutput>();
  shell::FakeGlobalShortcuts service;
  std::shared_ptr<shortcut::FakeHotkeyRegistry::Shared> hotkeys = std::make_shared<shortcut::FakeHotkeyRegistry::Shared>();
  std::shared_ptr<shortcut::FakeKeySource::Shared> keys = std::make_shared<shortcut::FakeKeySource::Shared>();
  shortcut::HeldTasks tasks;
  // The retry of held shortcuts: its clock, what it runs once it has read
  // the settings (set before the clock lets it run), and one release per
  // round that left a shortcut held.
  FakeClock clock;
  std::function<void()> retry_read_settings;
  std::counting_semaphore<> retry_rounds{0};
  std::shared_ptr<shortcut::ShortcutApp> app;
  bool simulator_exists = false;
  int simulator_creations = 0;
  std::optional<std::string> simulator_error;
  vumo::testing::LogCapture logs{1, 5};
};

TEST_F(DesktopCommandWiringTest, NoCommandIsMissingOnceEveryOwnerRegistered) {
  manage_everything();
  ipc::TypeMap types;
  for (const auto& command : ipc::collect_command_types(types)) {
    J args = J::object();
    for (const auto& [name, type] : command.args) args[ipc::wire_key(name)] = sample(types, type);
    Reply reply = call(command.name, args);
    ASSERT_TRUE(reply.answered) << command.name;
    if (reply.ok) continue;
    const std::string message = J::parse(reply.text).get<std::string>();
    // Seams of the application commands that this fixture leaves empty.
    if (command.name == "show_main_window_command" || command.name == "cancel_operation") continue;
    // Other errors are allowed, since the sample arguments are often refused for good reason, such
    // as an unknown id. Only the two texts that mean an owner did not register count as failures.
    EXPECT_EQ(message.find("is not available"), std::string::npos) << command.name << ": " << message;
    EXPECT_EQ(message.find("nothing handles it"), std::string::npos) << command.name << ": " << message;
  }
}

TEST_F(DesktopCommandWiringTest, AudioArgumentsReachTheirHandlersBeforeTheManagerExists) {
  struct Case {
    const char* command;
    J args;
    const char* reply;
    std::function<bool(const settings::AppSettings&)> stored;
  };
  auto any = [](const settings::AppSettings&) { return true; };
  // The rows share one store and run in order. The name "default" follows "USB Mic", and a null
  // channel follows channel 1, so each clearing row has a stored value to clear. "USB Mic" is not
  // a listed device: without a manager the choice is stored as given.
  const Case cases[] = {
      {"set_selected_microphone", J{{"deviceName", "USB Mic"}}, "null",
       [](const settings::AppSettings& s) { return s.selected_microphone == std::optional<std::string>("USB Mic"); }},
      {"set_selected_microphone", J{{"deviceName", "default"}}, "null",
       [](const settings::AppSettings& s) { return !s.selected_microphone; }},
      {"set_selected_channel", J{{"channel", 1}}, "null",
       [](const settings::AppSettings& s) { return s.selected_channel == std::optional<std::uint16_t>(1); }},
      {"set_selected_channel", J{{"channel", nullptr}}, "null",
       [](const settings::AppSettings& s) { return !s.selected_channel; }},
      {"change_airpods_mode_setting", J{{"enabled", true}}, "null",
       [](const settings::AppSettings& s) { return s.airpods_mode; }},
      {"update_microphone_mode", J{{"alwaysOn", true}}, "null",
       [](const settings::AppSettings& s) { return s.always_on_microphone; }},
      {"get_microphone_channels", J{{"deviceName", "Desk Mic"}}, "2", any},
      {"get_microphone_channels", J{{"deviceName", "Nobody"}}, "1", any},
      {"get_available_microphones", J::object(),
       R"([{"index":"default","name":"Default","is_default":true},{"index":"fake:desk","name":"Desk Mic","is_default":false}])",
       any},
      {"get_available_output_devices", J::object(),
       R"([{"index":"default","name":"Default","is_default":true},{"index":"0","name":"Speakers","is_default":false}])", any},
      {"is_recording", J::object(), "false", any},
  };
  for (const Case& c : cases) {
    Reply reply = call(c.command, c.args);
    EXPECT_TRUE(reply.ok) << c.command << " " << c.args.dump() << ": " << reply.text;
    EXPECT_EQ(reply.text, c.reply) << c.command << " " << c.args.dump();
    EXPECT_TRUE(c.stored(settings.get())) << c.command << " " << c.args.dump();
  }

  EXPECT_EQ(call("play_test_sound", J{{"soundType", "stop"}}).text, "null");
  ASSERT_EQ(output->plays().size(), 1u);
  EXPECT_EQ(call("play_test_sound", J{{"soundType", "start"}}).text, "null");  // no such file: logged only
  // A sound that cannot be played is no error for the caller: the reply is null, the log names the
  // full path, and the number of plays stays at one.
  EXPECT_TRUE(logs.contains("Failed to play sound '" + (root.path() / "resources/marimba_start.wav").string()));
  EXPECT_EQ(output->plays().size(), 1u);

  output->list_error = "connection refused";
  EXPECT_EQ(error_of(call("get_available_output_devices", J::object())),
            "Failed to list output devices: connection refused");
}

TEST_F(DesktopCommandWiringTest, TheMicrophoneManagerInTheStateAppliesChangesAndAnswersItsRefusals) {
  // Set before the manager is created, so that it opens its stream at once and the following
  // changes meet a running stream.
  settings.set([](settings::AppSettings& s) { s.always_on_microphone = true; });
  auto manager = manage_microphone();
  ASSERT_TRUE(manager->is_stream_open());

  EXPECT_EQ(call("set_selected_channel", J{{"channel", 1}}).text, "null");
  EXPECT_EQ(settings.get().selected_channel, std::optional<std::uint16_t>(1));

  // The reopening fails: the answer is the manager's text and nothing is stored.
  fake->fail_open(recorder::BackendError{"device unplugged"});
  const std::string failed = error_of(call("change_airpods_mode_setting", J{{"enabled", true}}));
  EXPECT_TRUE(failed.starts_with("Failed to update AirPods mode: ")) << failed;
  EXPECT_NE(failed.find("device unplugged"), std::string::npos) << failed;
  EXPECT_FALSE(settings.get().airpods_mode);
  fake->fail_open(std::nullopt);
  // Brings the stream back after the forced failure, so that the recording below starts from a
  // known state.
  ASSERT_TRUE(manager->start_microphone_stream());

  // Pushes empty blocks, which give the capture side its callbacks without adding audio to the
  // recording. The thread ends and joins by itself when the test leaves the scope, also after a
  // failed assertion.
  std::jthread ticker([this](std::stop_token stop) {  // the stop handshake needs capture callbacks
    while (!stop.stop_requested()) {
      if (auto s = fake->stream()) s->push_f32({});
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(manager->try_start_recording("transcribe", audio::VadMode::Off));
  EXPECT_EQ(call("is_recording", J::object()).text, "true");
  // The store is checked after the refusal too: channel 1 has to stay, since a stored 0 would no
  // longer match what the running stream records.
  EXPECT_EQ(error_of(call("set_selected_channel", J{{"channel", 0}})),
            "Failed to update channel selection: Cannot change the input channel while recording");
  EXPECT_EQ(settings.get().selected_channel, std::optional<std::uint16_t>(1));
  // The microphone choice as the pages make it: refused too, so the
  // running dictation keeps its stream, its audio and its detector.
  EXPECT_EQ(error_of(call("set_selected_microphone", J{{"deviceName", "Desk Mic"}})),
            "Failed to update selected device: Cannot change the microphone while recording");
  EXPECT_EQ(settings.get().selected_microphone, std::nullopt);
  EXPECT_EQ(call("is_recording", J::object()).text, "true");
  // Every value is 0.5, so taking channel 1 out of two still gives exactly 0.5, and the equality
  // count below needs no tolerance. It asks for more than zero and not for a fixed number of
  // samples.
  fake->stream()->push_f32(std::vector<float>(8000, 0.5f));
  auto samples = manager->finish_recording("transcribe", manager->stop_generation());
  ASSERT_TRUE(samples);
  EXPECT_GT(std::count(samples->begin(), samples->end(), 0.5f), 0);
  // A second recording right after the first shows that the finished one handed back what the next
  // needs; the log line would tell if the detector had stayed behind.
  ASSERT_TRUE(manager->try_start_recording("transcribe", audio::VadMode::Off));
  EXPECT_FALSE(logs.contains("did not return its VAD detector"));
  manager->cancel_recording();

  // Idle, the choice moves the stream and is stored once it runs.
  EXPECT_EQ(call("set_selected_microphone", J{{"deviceName", "Desk Mic"}}).text, "null");
  EXPECT_EQ(settings.get().selected_microphone, std::optional<std::string>("Desk Mic"));
}

// The retry of a shortcut another program held reads the binding, then
// registers it; a change of that binding made through the settings in
// between stays as the user made it: the old combination does not come back
// beside or instead of the new one, and no warning about it stays.
TEST_F(DesktopCommandWiringTest, AChangeOfAHeldShortcutMadeWhileItIsTriedAgainStays) {
  using Impl = settings::KeyboardImplementation;
  struct Case {
    Impl implementation;
    bool other_program_lets_go;  // before the retry registers
  };
  // Runs both keyboard implementations, each once with the combination released before the retry
  // registers and once with it still taken. The outcome must be the same in all four cases.
  for (const Case c : {Case{Impl::Framework, true}, Case{Impl::Framework, false}, Case{Impl::PelloKeys, true},
                       Case{Impl::PelloKeys, false}}) {
    SCOPED_TRACE(std::string(c.implementation == Impl::PelloKeys ? "pello-keys" : "global-shortcut service") +
                 (c.other_program_lets_go ? ", let go" : ", still held"));
    // A fresh app per case, so that each starts with nothing registered.
    app.reset();
    // `service` belongs to the fixture and not to the app, so registrations of the previous case
    // would still be listed. They are removed by hand, as the hotkey list is below.
    for (const auto& text : service.registered()) (void)service.unregister_shortcut(*shell::parse_accelerator(text));
    // The hook captures locals of the loop body by reference. It has to be gone before a new app
    // can read the settings, since the earlier case's semaphores no longer exist.
    retry_read_settings = nullptr;
    app = std::make_shared<shortcut::ShortcutApp>(app_services());
    setting_deps->shortcuts = shortcut_service(app);
    {
      std::lock_guard lock(hotkeys->mutex);
      hotkeys->hotkeys.clear();
    }
    // Post-processing is switched on so that a second shortcut, ctrl+shift+space, is registered as
    // well. It stays held and keeps the retry going.
    settings.set([&](settings::AppSettings& s) {
      s.keyboard_implementation = c.implementation;
      s.post_process_enabled = true;
      s.bindings["transcribe"].current_binding = "ctrl+space";
    });
    // The post-processing shortcut stays held throughout: each round of the
    // retry ends with its report.
    for (const char* held : {"ctrl+space", "ctrl+shift+space"}) {
      // The combination is taken in both fakes whichever implementation the case uses, so the
      // setup needs no branch.
      service.hold_elsewhere(held);
      hotkeys->held_elsewhere.push_back(*pello_keys::parse_hotkey(held));
    }
    const auto registered = [&] {
      return c.implementation == Impl::PelloKeys ? shortcut::FakeHotkeyRegistry::registered(*hotkeys)
                                                 : service.registered();
    };
    // Each implementation's own spelling of a combination.
    const auto spelled = [&](const char* text) {
      // The hotkey library formats "ctrl+space" as "Ctrl+Space", while the service keeps the text
      // as written. Expected values go through this helper so that one literal serves both.
      return c.implementation == Impl::PelloKeys ? pello_keys::format_hotkey(*pello_keys::parse_hotkey(text))
                                                 : std::string(text);
    };
    initialize_shortcuts(*app);
    ASSERT_EQ(app->held_shortcuts(), (std::vector<std::string>{"ctrl+space", "ctrl+shift+space"}));

    // The retry has read the settings: the user changes the binding now.
    std::binary_semaphore read{0}, go_on{0};
    // Only the first read stops the retry: `exchange` returns false once and true from then on. A
    // later read in the same round would otherwise wait for a release that does not come.
    std::atomic<bool> paused{false};
    retry_read_settings = [&] {
      if (paused.exchange(true)) return;
      read.release();
      (void)go_on.try_acquire_for(std::chrono::seconds(10));
    };
    if (c.other_program_lets_go) {
      service.let_go_elsewhere("ctrl+space");
      std::lock_guard lock(hotkeys->mutex);
      std::erase(hotkeys->held_elsewhere, *pello_keys::parse_hotkey("ctrl+space"));
    }
    // The retry must already be sleeping before the clock moves. If time were advanced first, it
    // would start its sleep afterwards and nothing would wake it.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::seconds(2));
    ASSERT_TRUE(read.try_acquire_for(std::chrono::seconds(10)));
    // The retry is stopped with the old ctrl+space in hand, and the user's change completes in
    // that gap. Letting it continue afterwards tests whether it registers the stale value.
    Reply changed = call("change_binding", J{{"id", "transcribe"}, {"binding", "ctrl+alt+d"}});
    EXPECT_TRUE(J::parse(changed.text).at("success").get<bool>()) << changed.text;
    go_on.release();
    // The round reports because ctrl+shift+space is still held. Waiting for that report means the
    // retry has dealt with the changed binding before the checks; the time limits turn a lost
    // signal into a failure and not a hang.
    ASSERT_TRUE(retry_rounds.try_acquire_for(std::chrono::seconds(10)));
    retry_read_settings = nullptr;  // the retry sleeps on the clock again

    EXPECT_EQ(registered(), std::vector<std::string>{spelled("ctrl+alt+d")});
    EXPECT_EQ(app->held_shortcuts(), std::vector<std::string>{"ctrl+shift+space"});
    EXPECT_EQ(settings.get().bindings.at("transcribe").current_binding, "ctrl+alt+d");
    // The fakes outlive the loop body, so the held combinations are given back here; otherwise the
    // next case would start with leftovers in its list.
    for (const char* held : {"ctrl+space", "ctrl+shift+space"}) service.let_go_elsewhere(held);
    std::lock_guard lock(hotkeys->mutex);
    hotkeys->held_elsewhere.clear();
  }
}

TEST_F(DesktopCommandWiringTest, BindingAndShortcutCommandsReachTheKeyboardImplementations) {
  EXPECT_EQ(call("initialize_shortcuts", J::object()).text, "null");
  EXPECT_EQ(service.registered(), std::vector<std::string>{"ctrl+space"});
  EXPECT_EQ(call("initialize_shortcuts", J::object()).text, "null");  // once only

  Reply changed = call("change_binding", J{{"id", "transcribe"}, {"binding", "ctrl+alt+k"}});
  EXPECT_TRUE(J::parse(changed.text).at("success").get<bool>()) << changed.text;
  EXPECT_EQ(service.registered(), std::vector<std::string>{"ctrl+alt+k"});
  EXPECT_EQ(settings.get().bindings.at("transcribe").current_binding, "ctrl+alt+k");
  // A modifier without a key is refused. The stored combination has to be registered again
  // afterwards, or the user would be left without a working shortcut.
  EXPECT_FALSE(call("change_binding", J{{"id", "transcribe"}, {"binding", "ctrl"}}).ok);
  EXPECT_EQ(service.registered(), std::vector<std::string>{"ctrl+alt+k"});  // the old one is back

  EXPECT_EQ(call("suspend_all_bindings", J::object()).text, "null");
  EXPECT_TRUE(service.registered().empty());
  EXPECT_EQ(call("resume_all_bindings", J::object()).text, "null");
  EXPECT_TRUE(J::parse(call("reset_binding", J{{"id", "transcribe"}}).text).at("success").get<bool>());
  EXPECT_EQ(service.registered(), std::vector<std::string>{"ctrl+space"});

  // The switch to pello-keys starts it and moves the bindings there.
  Reply switched = call("change_keyboard_implementation_setting", J{{"implementation", "pello_keys"}});
  // The reply must succeed before the two lists are compared: the service ends up empty and the
  // hotkey registry holds the binding, so the shortcut is not active in both at once.
  ASSERT_TRUE(switched.ok) << switched.text;
  EXPECT_TRUE(service.registered().empty());
  EXPECT_EQ(shortcut::FakeHotkeyRegistry::registered(*hotkeys), std::vector<std::string>{"Ctrl+Space"});

  EXPECT_EQ(call("start_pello_keys_recording", J{{"bindingId", "transcribe"}}).text, "null");
  EXPECT_EQ(keys->open, 1);
  EXPECT_TRUE(shortcut::FakeHotkeyRegistry::registered(*hotkeys).empty());  // suspended while keys are recorded
  // The second start is refused while the first still runs. One stop then closes the key source
  // and puts the suspended shortcut back.
  EXPECT_EQ(error_of(call("start_pello_keys_recording", J{{"bindingId", "transcribe"}})), "Already recording");
  EXPECT_EQ(call("stop_pello_keys_recording", J::object()).text, "null");
  EXPECT_EQ(keys->open, 0);
  EXPECT_EQ(shortcut::FakeHotkeyRegistry::registered(*hotkeys), std::vector<std::string>{"Ctrl+Space"});
}

TEST_F(DesktopCommandWiringTest, TheInputSimulatorIsCreatedOnceAndItsFailureIsTheAnswer) {
  simulator_error = "no display";
  EXPECT_EQ(error_of(call("initialize_input_simulator", J::object())), "no display");
  simulator_error.reset();
  EXPECT_EQ(call("initialize_input_simulator", J::object()).text, "null");
  EXPECT_EQ(call("initialize_input_simulator", J::object()).text, "null");
  // Three calls, two attempts: the first failed, the second created the simulator, and the third
  // found it there and only logged that.
  EXPECT_EQ(simulator_creations, 2);
  EXPECT_TRUE(logs.contains("Input simulation already initialized"));
}

}  // namespace
}  // namespace vumo::commands
