// Typed events: the named events whose payloads the typed layer describes.
//
// Start-up registers each event with a `TypedEventBuilder` (generated:
// `register_typed_events`), which describes every payload type into the same
// type map as the command collection. Setup then mounts the result into the
// `TypedEventRegistry` that lives for the rest of the process; from then on
// any thread may `emit_typed`. Emitting a payload type that was never mounted
// is a programming error that `emit_typed` returns to its caller; nothing is
// sent then.
//
// Thread safety: the builder is used on the start-up thread only. The
// registry takes its write lock once, when mounted, and a read lock for each
// emission while it looks the payload type up.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/events/event_sink.h"
#include "ipc/json_codec.h"
#include "ipc/type_map.h"

namespace vumo::ipc {

struct EventRegistration {
  std::string name;
  std::uint64_t payload_id = 0;
  // The payload type, once the builder has described it.
  TypeExpr payload;
  bool operator==(const EventRegistration&) const = default;
};

class TypedEventBuilder {
 public:
  using Describe = TypeExpr (*)(TypeMap&);

  // The builder starts from the command collection and the type map it filled.
  TypedEventBuilder(std::vector<CommandRecord> commands, TypeMap types)
      : commands_(std::move(commands)), types_(std::move(types)) {}

  // Adds one event. A name registered twice is a programming error that
  // `finish` reports.
  void register_event_type(std::string_view name, std::uint64_t payload_id, Describe describe);

  struct Built {
    std::vector<CommandRecord> commands;
    TypeMap types;
    // By event name (byte order).
    std::map<std::string, EventRegistration> events;
  };

  // Describes every payload type, in ascending order of event name, into the
  // type map, and hands everything over; or the first programming error: a
  // name registered twice, or a type the tables name but do not describe.
  std::expected<Built, std::string> finish() &&;

 private:
  std::vector<CommandRecord> commands_;
  TypeMap types_;
  std::map<std::string, std::pair<std::uint64_t, Describe>> events_;
  std::optional<std::string> fault_;
};

// Registers the typed events with `builder`, in their fixed order. Generated.
void register_typed_events(TypedEventBuilder& builder);

// The command collection, the seven typed events and every named type they
// use, as start-up builds them; or the programming error `finish` found.
std::expected<TypedEventBuilder::Built, std::string> build_surface();

class TypedEventRegistry {
 public:
  // Files the payload type of every event of `built`.
  void mount(const TypedEventBuilder::Built& built);

  // The event that carries the payload type `payload_id`, if mounted.
  std::optional<std::string> event_for(std::uint64_t payload_id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::string> by_payload_;
};

// The error of a payload type emitted without being mounted.
std::string unmounted_event_payload(std::string_view type_name);

// Sends `payload` (a typed event payload: include "ipc/surface_types.h") to
// the web views under the event its type is registered
// for, as compact JSON with the fields in the order of the description. A
// payload type that was never mounted sends nothing and is the error.
template <class T>
[[nodiscard]] std::expected<void, std::string> emit_typed(const TypedEventRegistry& registry, EventSink& sink,
                                                          const T& payload) {
  auto name = registry.event_for(TypeInfo<T>::id);
  if (!name) return std::unexpected(unmounted_event_payload(TypeInfo<T>::name));
  sink.emit(*name, to_json_text(payload));
  return {};
}

}  // namespace vumo::ipc
