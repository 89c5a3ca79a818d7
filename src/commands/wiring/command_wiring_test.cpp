#include "commands/wiring/command_wiring.h"

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/value.h"
#include "base/sync/channel.h"
#include "ipc/surface_table.h"
#include "managers/history/stored_history_settings.h"
#include "tests/support/model_fixtures.h"

namespace vumo::commands {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;
namespace supervisor = engine_supervisor::supervisor;

class InlineRuntime final : public ipc::TaskRuntime {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

class FakeJobs final : public JobsPort {
 public:
  void cancel_entry(std::int64_t id) override { cancelled.push_back(id); }
  void enqueue(std::int64_t id) override { queued.push_back(id); }
  std::expected<history::HistoryEntry, std::string> import_file(std::string_view path) override {
    return std::unexpected("cannot decode " + std::string(path));
  }
  std::vector<std::int64_t> cancelled, queued;
};

// An engine thread that answers loads and unloads as the supervisor does and
// drops every other command.
transcription::EngineStarter quiet_engine() {
  return [](std::shared_ptr<supervisor::SupervisorShared> shared) {
    auto [tx, rx] = make_channel<supervisor::SupervisorCommand>();
    std::jthread thread([shared, rx = std::move(rx)]() mutable {
      while (auto c = rx.recv()) {
        if (auto* unload = std::get_if<supervisor::command::Unload>(&*c)) {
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
      const ipc::NamedType* named = types.find(t.reference);
      if (named == nullptr) return nullptr;
      if (const auto* e = std::get_if<ipc::EnumBody>(&named->body)) return e->variants.front().name;
      return J::object();
    }
  }
  return nullptr;
}

class CommandWiringTest : public ::testing::Test {
 protected:
  CommandWiringTest() : settings(root.path() / "settings") {
    auto o = model::testing::local_manager_options(root.path() / "data", catalog, detector, settings);
    o.events = &events;
    models = *model::ModelManager::create(o);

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
    t.x64_under_arm64_emulation = false;
    manage_transcription_manager(state, *transcription::TranscriptionManager::create(std::move(t)));
    history::HistoryManager::Dependencies h;
    h.events = std::shared_ptr<EventSink>(&events, [](EventSink*) {});
    h.settings = std::make_shared<history::StoredHistorySettings>(settings.store());
    state.manage(*history::HistoryManager::create(root.path() / "data", std::move(h)));
    state.manage(std::make_shared<notices::NoticeStore>(events));
    state.manage(std::static_pointer_cast<JobsPort>(jobs));
  }

  struct Reply {
    bool known = false;
    bool answered = false;
    bool ok = false;
    std::string text;
  };
  Reply call(std::string name, const J& args) {
    Reply reply;
    ipc::Invocation inv;
    inv.command = std::move(name);
    inv.args = json::from_value(args);
    inv.responder = ipc::Responder([&](bool ok, std::string text) {
      reply.answered = true;
      reply.ok = ok;
      reply.text = std::move(text);
    });
    reply.known = dispatcher.dispatch(std::move(inv));
    return reply;
  }

  model::testing::TempDir root;
  model::testing::SettingsHarness settings;
  std::vector<catalog::CatalogEntry> catalog = model::testing::small_catalog();
  std::optional<catalog::LanguageDetectorSpec> detector;
  RecordingEventSink events;
  std::shared_ptr<model::ModelManager> models;
  std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
  std::shared_ptr<SettingCommandDeps> setting_deps;
  std::shared_ptr<AppCommandDeps> app_deps;
  ipc::CommandRegistry registry;
  ipc::ManagedState state;
  InlineRuntime runtime;
  ipc::Dispatcher dispatcher{registry, state, runtime};
};

TEST_F(CommandWiringTest, EveryCommandAnswersWithAValueOrATextOfItsOwn) {
  manage_everything();
  ipc::TypeMap types;
  const auto collection = ipc::collect_command_types(types);
  ASSERT_EQ(collection.size(), 134u);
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
    const std::string message = J::parse(reply.text).get<std::string>();
    EXPECT_NE(message, ipc::not_found_text(command.name));
    EXPECT_EQ(message.find("nothing handles it"), std::string::npos) << command.name << ": " << message;
    EXPECT_EQ(message.find("invalid args"), std::string::npos) << command.name << ": " << message;
    EXPECT_EQ(message.find("state not managed"), std::string::npos) << command.name << ": " << message;
    if (message.find("is not available:") != std::string::npos) ++unavailable[message.substr(message.find(':') + 2)];
  }
  // Only the owners that are not part of this build are missing.
  EXPECT_EQ(unavailable, (std::map<std::string, int>{{"the microphone manager is not running", 9},
                                                     {"the shortcut service is not running", 3},
                                                     {"the transcription coordinator is not running", 1},
                                                     {"input simulation is not set up", 1},
                                                     {"the main window is not available", 1}}));
  EXPECT_EQ(jobs->queued, std::vector<std::int64_t>{1});
  EXPECT_EQ(jobs->cancelled, (std::vector<std::int64_t>{1, 1}));  // cancel, then delete
}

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
  state.manage(models);
  Reply reply = call("delete_model", J::object());
  EXPECT_EQ(J::parse(reply.text).get<std::string>(), ipc::state_not_managed_text("transcriptionManager", "delete_model"));
}

TEST_F(CommandWiringTest, CommandsAnsweredInsideTheDispatcher) {
  manage_everything();
  EXPECT_EQ(call("is_laptop", J::object()).text, "false");
  EXPECT_EQ(call("get_retired_models", J::object()).text, "[]");
  EXPECT_EQ(call("get_model_load_status", J::object()).text, R"({"is_loaded":false,"current_model":null})");
  EXPECT_EQ(call("cancel_download", J{{"modelId", "acme/alpha-gguf/alpha-Q8_0.gguf"}}).text, "null");
  EXPECT_EQ(events.payloads("model-download-cancelled").size(), 1u);
  Reply missing = call("cancel_download", J::object());
  EXPECT_EQ(J::parse(missing.text).get<std::string>(),
            "invalid args `modelId` for command `cancel_download`: command cancel_download missing required key modelId");
}

TEST_F(CommandWiringTest, NoticesAreListedAndDismissedBySourceAndCode) {
  auto store = std::make_shared<notices::NoticeStore>(events);
  state.manage(store);
  EXPECT_EQ(call("get_active_notices", J::object()).text, "[]");
  store->store_notice({notices::NoticeCode::NoMicrophone, notices::NoticeLevel::Error, notices::NoticeSource::Dictation,
                       std::string("no source")});
  events.clear();
  EXPECT_EQ(call("dismiss_notice", J{{"source", "dictation"}, {"code", "PasteFailed"}}).text, "null");
  EXPECT_TRUE(events.events().empty()) << "another code of the source stays, silently";
  EXPECT_TRUE(J::parse(call("dismiss_notice", J{{"source", "Dictation"}, {"code", "NoMicrophone"}}).text)
                  .get<std::string>()
                  .starts_with("invalid args `source` for command `dismiss_notice`: unknown variant `Dictation`"));
  EXPECT_EQ(call("get_active_notices", J::object()).text,
            R"([{"code":"NoMicrophone","level":"error","source":"dictation","detail":"no source"}])");
  EXPECT_EQ(call("dismiss_notice", J{{"source", "dictation"}, {"code", J{{"NoMicrophone", nullptr}}}}).text, "null");
  EXPECT_EQ(call("get_active_notices", J::object()).text, "[]");
  EXPECT_EQ(events.payloads("notices-changed"), std::vector<std::string>{R"({"notices":[],"raised":null})"});
}

TEST_F(CommandWiringTest, ManualUnloadIsRefusedWhileAFileTranscribes) {
  manage_everything();
  auto manager = state.find<transcription::TranscriptionManager>();
  {
    auto busy = manager->mark_file_jobs_busy();
    EXPECT_EQ(J::parse(call("unload_model_manually", J::object()).text).get<std::string>(),
              "The model can't change while a file is transcribing");
  }
  EXPECT_EQ(call("unload_model_manually", J::object()).text, "null");
}

TEST_F(CommandWiringTest, AnAcceleratorChangeMarksTheEngineForAReload) {
  SettingEffects effects;
  connect_process_setting_effects(effects, state);
  effects.engine_settings_changed("before the manager exists");  // nothing to mark yet
  manage_everything();
  auto manager = state.find<transcription::TranscriptionManager>();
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
  auto again = mount_typed_events(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *mounted);
}

}  // namespace
}  // namespace vumo::commands
