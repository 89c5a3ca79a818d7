/*
 * Drives the command dispatcher with a small registry, a task runtime that holds its tasks, and a
 * permission callback, and compares the replies with exact texts. Each call becomes an Invocation
 * whose Responder captures the reply; a synchronous command answers during dispatch, an
 * asynchronous one when the queued task is run. The fixture's handlers store what they were given,
 * so a test can tell whether a handler ran and with which value. Error replies are JSON strings
 * and are decoded before they are compared.
 */
#include "ipc/dispatcher.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace vumo::ipc {
namespace {

struct Reply {
  bool ok = false;
  std::string text;
};

// Runs asynchronous commands only when the test says so.
class QueuedRuntime final : public TaskRuntime {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  // Also runs tasks that are spawned while it is draining, since the queue is looked at again
  // after each one; it returns only when nothing is left.
  void run_all() {
    while (!tasks.empty()) {
      // The task is moved out and removed before it runs, so a task that calls spawn changes a
      // queue that no longer holds the running one.
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> tasks;
};

// Managed state for get_retired_models. The fixture does not register one, so a test must call
// state.manage first or it gets the "state not managed" failure.
struct FakeModels {
  std::vector<vumo::commands::RetiredModelInfo> retired;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Only five commands get a handler. is_recording is deliberately without one, which gives the
  // failure table a name that the dispatcher knows but cannot run.
  DispatcherTest() {
    registry.on<commands::change_audio_feedback_setting>([this](CommandContext&, bool enabled) -> std::expected<void, std::string> {
      stored_feedback = enabled;
      return {};
    });
    registry.on<commands::change_language_detection_window_setting>(
        [](CommandContext&, std::uint32_t) -> std::expected<void, std::string> { return {}; });
    registry.on<commands::change_transcribe_gpu_device>(
        [this](CommandContext&, std::optional<std::string> device) -> std::expected<void, std::string> {
          gpu_device = device;
          return {};
        });
    registry.on<commands::get_retired_models>(
        [](CommandContext& ctx) { return ctx.get<FakeModels>().retired; }, {need<FakeModels>("modelManager")});
    registry.on<commands::get_history_entries>(
        [](CommandContext&, std::optional<std::int64_t>, std::optional<std::size_t> limit)
            -> std::expected<history::PaginatedHistory, std::string> {
          // Comparing an empty optional with 0u is false, so a missing limit passes and only an
          // explicit 0 is refused.
          if (limit == 0u) return std::unexpected(std::string("limit must be positive"));
          return history::PaginatedHistory{};
        });
  }

  // Dispatches `name` with the JSON argument text; the reply, if any arrived.
  std::optional<Reply> call(std::string name, std::string args_json = "{}", bool* known = nullptr,
                            std::string window = "main") {
    // The responder writes here by reference. Draining the runtime before returning makes a queued
    // task write while this local still exists.
    std::optional<Reply> reply;
    Invocation inv;
    inv.command = std::move(name);
    inv.window_label = std::move(window);
    inv.args = json::from_value(json::Value::parse(args_json));
    inv.responder = Responder([&reply](bool ok, std::string text) { reply = Reply{ok, std::move(text)}; });
    // True means the name was taken, not that it succeeded: a refused call and one with bad
    // arguments both return true and answer through the responder.
    bool handled = dispatcher.dispatch(std::move(inv));
    if (known) *known = handled;
    runtime.run_all();
    return reply;
  }

  // The rejection message (the JSON string decoded).
  static std::string message(const Reply& reply) { return json::Value::parse(reply.text).get<std::string>(); }

  // The registry, state and runtime must stay declared above the dispatcher, which is built from
  // them. The registry is still empty at that moment, as the constructor body fills it afterwards,
  // so the dispatcher has to see later registrations.
  CommandRegistry registry;
  ManagedState state;
  QueuedRuntime runtime;
  // The window "side" may only change the feedback setting.
  Dispatcher dispatcher{registry, state, runtime,
                        [this](std::string_view command, std::string_view window) -> std::expected<void, std::string> {
                          // Recorded before the decision, so refused calls show up in `asked` as
                          // well.
                          asked.emplace_back(command, window);
                          if (window != "side" || command == "change_audio_feedback_setting") return {};
                          return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
                        }};
  std::vector<std::pair<std::string, std::string>> asked;
  std::optional<bool> stored_feedback;
  // The marker differs from both nullopt and the empty string, so a handler that received null can
  // be told from one that did not run.
  std::optional<std::string> gpu_device = "unset";
};

// The names differ from real ones by case, a trailing space, a cut or an added suffix, so the
// lookup has to match the whole name exactly.
TEST_F(DispatcherTest, NamesOutsideTheCollectionAreNotTakenAndGetNoReply) {
  for (std::string name : {"Is_recording", "is_recording ", "is_recor", "", "change_whats_new_last_seen_version_setting_x",
                           "plugin:os|locale"}) {
    // Starts as true so that the expected false must have been written by the call.
    bool known = true;
    auto reply = call(name, "{}", &known);
    EXPECT_FALSE(known) << name;
    EXPECT_FALSE(reply.has_value()) << name;
  }
  EXPECT_EQ(not_found_text("is_recor"), "Command is_recor not found");
}

// With `windowSecs` in place of `secs` and no FakeModels managed, two of these calls would fail
// with other texts if the permission check came later.
TEST_F(DispatcherTest, AWindowCallsOnlyTheCommandsItIsGranted) {
  // Refused before the arguments are read, the state fetched or a task
  // started: a synchronous and an asynchronous command alike.
  for (auto [command, args] : {std::pair{"change_language_detection_window_setting", "{\"windowSecs\": 5}"},
                               std::pair{"get_retired_models", "{}"}, std::pair{"get_history_entries", "{\"bad\": 1}"}}) {
    bool known = false;
    auto reply = call(command, args, &known, "side");
    EXPECT_TRUE(known) << command;
    ASSERT_TRUE(reply.has_value()) << command;
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(message(*reply), "Command " + std::string(command) + " not allowed by ACL");
  }
  EXPECT_TRUE(runtime.tasks.empty());

  auto granted = call("change_audio_feedback_setting", R"({"enabled": true})", nullptr, "side");
  ASSERT_TRUE(granted.has_value());
  EXPECT_TRUE(granted->ok);
  EXPECT_EQ(stored_feedback, true);
  EXPECT_EQ(asked.back(), (std::pair<std::string, std::string>{"change_audio_feedback_setting", "side"}));

  // A name outside the collection is not asked about: the bridge answers it.
  asked.clear();
  bool known = true;
  EXPECT_FALSE(call("not_a_command", "{}", &known, "side").has_value());
  EXPECT_FALSE(known);
  EXPECT_TRUE(asked.empty());
}

// The rows fail at successive stages: a missing key, a wrong type, a range error, unmanaged state,
// no handler, and the handler's own error. 4294967296 is 2^32, one more than a u32 can hold. An
// array body counts as one without the key.
TEST_F(DispatcherTest, FailuresBeforeTheHandlerHaveTheirFixedTexts) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {"change_audio_feedback_setting", "{}",
       "invalid args `enabled` for command `change_audio_feedback_setting`: command change_audio_feedback_setting "
       "missing required key enabled"},
      {"change_audio_feedback_setting", R"({"enabled":"yes"})",
       "invalid args `enabled` for command `change_audio_feedback_setting`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"change_audio_feedback_setting", "[true]",
       "invalid args `enabled` for command `change_audio_feedback_setting`: command change_audio_feedback_setting "
       "missing required key enabled"},
      {"change_language_detection_window_setting", R"({"secs":4294967296})",
       "invalid args `secs` for command `change_language_detection_window_setting`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"change_language_detection_window_setting", R"({"secs":1.5})",
       "invalid args `secs` for command `change_language_detection_window_setting`: invalid type: floating point "
       "`1.5`, expected u32"},
      {"get_retired_models", "{}",
       "state not managed for field `modelManager` on command `get_retired_models`. You must call `.manage()` before "
       "using this command"},
      {"is_recording", "{}", "`is_recording` is not available: nothing handles it in this build"},
      {"get_history_entries", R"({"limit":0})", "limit must be positive"},
      {"get_history_entries", R"({"limit":-1})",
       "invalid args `limit` for command `get_history_entries`: invalid value: integer `-1`, expected u64"},
  };
  for (const Case& c : cases) {
    auto reply = call(c.command, c.args);
    ASSERT_TRUE(reply) << c.command << " " << c.args;
    EXPECT_FALSE(reply->ok) << c.command << " " << c.args;
    EXPECT_EQ(message(*reply), c.expected) << c.command << " " << c.args;
  }
  EXPECT_FALSE(stored_feedback.has_value()) << "a handler ran after an argument failure";
}

TEST_F(DispatcherTest, ABytesPayloadFailsAtTheFirstArgumentOnly) {
  std::optional<Reply> reply;
  auto bytes_call = [&](const char* name) {
    // Cleared first, so a reply left from the previous call cannot pass for this one.
    reply.reset();
    Invocation inv;
    inv.command = name;
    inv.bytes_payload = true;
    inv.responder = Responder([&](bool ok, std::string text) { reply = Reply{ok, std::move(text)}; });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
    runtime.run_all();
  };
  bytes_call("change_transcribe_gpu_device");
  ASSERT_TRUE(reply);
  EXPECT_EQ(message(*reply),
            "invalid args `device` for command `change_transcribe_gpu_device`: command change_transcribe_gpu_device "
            "expected a value for key device but the IPC call used a bytes payload");
  // State added after the dispatcher was built is still found, because it is fetched for each
  // call.
  state.manage(std::make_shared<FakeModels>());
  bytes_call("get_retired_models");  // no arguments: the body is ignored
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->text, "[]");
}

TEST_F(DispatcherTest, ValuesAndOptionalArgumentsReachTheHandler) {
  auto models = std::make_shared<FakeModels>();
  models->retired.push_back({"old", "Old", 12, "org/new"});
  state.manage(models);
  auto reply = call("get_retired_models");
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(reply->text, R"([{"id":"old","name":"Old","size_mb":12,"replacement_repo":"org/new"}])");

  // An omitted key, an explicit null and a body that is not an object all reach an optional
  // argument as nullopt, whereas the required `enabled` fails on such an array.
  for (const char* args : {"{}", R"({"device":null})", "[1]"}) {
    gpu_device = "unset";
    reply = call("change_transcribe_gpu_device", args);
    ASSERT_TRUE(reply && reply->ok) << args;
    EXPECT_EQ(reply->text, "null");
    EXPECT_EQ(gpu_device, std::nullopt) << args;
  }
  // An empty string is a value of its own and must not be folded into nullopt.
  reply = call("change_transcribe_gpu_device", R"({"device":""})");
  ASSERT_TRUE(reply && reply->ok);
  EXPECT_EQ(gpu_device, std::optional<std::string>(""));
}

TEST_F(DispatcherTest, AsynchronousCommandsReplyFromTheirTaskAfterLaterSynchronousOnes) {
  std::vector<std::string> order;
  // Unlike `call`, this leaves the queue alone, so the test decides when asynchronous replies
  // arrive.
  auto invoke = [&](const char* name, const char* args) {
    Invocation inv;
    inv.command = name;
    inv.args = json::from_value(json::Value::parse(args));
    inv.responder = Responder([&order, name](bool, std::string text) { order.push_back(std::string(name) + " " + text); });
    EXPECT_TRUE(dispatcher.dispatch(std::move(inv)));
  };
  invoke("get_history_entries", R"({"cursor":null})");
  invoke("get_history_entries", R"({"limit":"ten"})");  // fails in its task, later
  EXPECT_TRUE(order.empty());
  invoke("change_audio_feedback_setting", R"({"enabled":true})");
  // The synchronous command was invoked third but answers first; the two queued ones follow in the
  // order they were spawned.
  ASSERT_EQ(order.size(), 1u);
  runtime.run_all();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "change_audio_feedback_setting null");
  EXPECT_EQ(order[1], R"(get_history_entries {"entries":[],"has_more":false})");
  EXPECT_EQ(order[2],
            R"(get_history_entries "invalid args `limit` for command `get_history_entries`: invalid type: string \"ten\", expected u64")");
}

TEST(ResponderTest, OnlyTheFirstReplyIsSent) {
  std::vector<std::string> sent;
  Responder responder([&](bool ok, std::string text) { sent.push_back((ok ? "ok " : "err ") + text); });
  // Copies share the record of having replied, so a rejection through the copy silences the
  // original. The text given to reject is encoded as a JSON string, which is why its quotes come
  // out escaped.
  Responder copy = responder;
  copy.reject("first \"failure\"");
  responder.resolve_json("true");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"(err "first \"failure\"")");
}

}  // namespace
}  // namespace vumo::ipc
