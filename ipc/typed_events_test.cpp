// The typed events: their registration order and names, mounting, and
// emission through the registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc/surface_types.h"
#include "ipc/typed_events.h"

namespace vumo::ipc {
namespace {

// Compares an ordered list, so the order counts as well as the names. The map sorts by bytes,
// which puts `transcription-complete-event` before `transcription-job` because `c` comes before
// `j`.
TEST(IpcTypedEvents, SevenEventsOrderedByNameWithTheirPayloads) {
  auto surface = build_surface();
  ASSERT_TRUE(surface) << surface.error();
  auto& built = *surface;
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& [name, registration] : built.events) {
    // The name is held twice, as the map key and in the registration, and the two must agree.
    EXPECT_EQ(name, registration.name);
    events.emplace_back(name, notation(registration.payload));
  }
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"history-update-payload", "HistoryUpdatePayload"},
                        {"notices-changed", "NoticesChanged"},
                        {"recording-state-event", "RecordingStateEvent"},
                        {"stream-phase-event", "StreamPhaseEvent"},
                        {"stream-text-event", "StreamTextEvent"},
                        {"transcription-complete-event", "TranscriptionCompleteEvent"},
                        {"transcription-job", "TranscriptionJob"},
                    }));
  EXPECT_EQ(EventOf<NoticesChanged>::name, "notices-changed");
  // `emit_typed` looks up this same id, so a different one here would make the payload count as
  // unmounted.
  EXPECT_EQ(built.events.at("notices-changed").payload_id, TypeInfo<NoticesChanged>::id);
}

// No call names its event: the names in the expected list come from the registry, found by payload
// type.
TEST(IpcTypedEvents, EmitsMountedPayloadsAsCompactJson) {
  auto surface = build_surface();
  ASSERT_TRUE(surface) << surface.error();
  auto& built = *surface;
  TypedEventRegistry registry;
  registry.mount(built);
  RecordingEventSink sink;
  EXPECT_TRUE(emit_typed(registry, sink, RecordingStateEvent{RecordingPhase::Locked}));
  EXPECT_TRUE(emit_typed(registry, sink, StreamTextEvent{"hello", " wor"}));
  EXPECT_TRUE(emit_typed(registry, sink, history::HistoryUpdatePayload::deleted(42)));
  // The JSON is compared as text, so member order, spacing and the leading blank in " wor" all
  // count.
  EXPECT_EQ(sink.events(), (std::vector<RecordingEventSink::Event>{
                               {"recording-state-event", R"({"phase":"locked"})"},
                               {"stream-text-event", R"({"committed":"hello","tentative":" wor"})"},
                               {"history-update-payload", R"({"action":"deleted","id":42})"},
                           }));
}

TEST(IpcTypedEvents, UnmountedPayloadsAndRepeatedNamesAreErrors) {
  TypedEventRegistry empty;
  RecordingEventSink sink;
  // With nothing mounted the lookup fails before the sink is reached, which is why it must stay
  // empty.
  const auto emitted = emit_typed(empty, sink, StreamTextEvent{});
  ASSERT_FALSE(emitted);
  EXPECT_EQ(emitted.error(), "typed event payload StreamTextEvent emitted before the event registry was mounted");
  EXPECT_TRUE(sink.events().empty());

  TypedEventBuilder builder({}, {});
  register_typed_events(builder);
  // Only the name collides; the id 1 plays no part. `finish` returns this fault before it
  // describes a payload, so the empty commands and type map suffice.
  builder.register_event_type("notices-changed", 1, &TypeInfo<NoticesChanged>::describe);
  const auto built = std::move(builder).finish();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "typed event \"notices-changed\" registered twice");
}

}  // namespace
}  // namespace vumo::ipc
