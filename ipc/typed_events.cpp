/*
 * Builds the set of typed events at start-up and answers which event carries a payload type.
 * `build_surface` passes the collected commands and their type map through a builder, which
 * describes the payloads into that same map. `mount` then files each event name under its payload
 * id for `event_for` to look up.
 */
#include "ipc/typed_events.h"

#include <mutex>

namespace vumo::ipc {

void TypedEventBuilder::register_event_type(std::string_view name, std::uint64_t payload_id, Describe describe) {
  // On a repeated name `try_emplace` keeps the first entry, and only the first fault is
  // remembered.
  auto [it, inserted] = events_.try_emplace(std::string(name), payload_id, describe);
  if (!inserted && !fault_) fault_ = "typed event \"" + std::string(name) + "\" registered twice";
}

std::expected<TypedEventBuilder::Built, std::string> TypedEventBuilder::finish() && {
  if (fault_) return std::unexpected(std::move(*fault_));
  Built built{std::move(commands_), std::move(types_), {}};
  for (const auto& [name, entry] : events_) {
    const auto& [payload_id, describe] = entry;
    // Describes into `built.types` because `types_` has already been moved from.
    TypeExpr payload = describe(built.types);
    built.events.emplace(name, EventRegistration{name, payload_id, std::move(payload)});
  }
  // Checked after the loop, since describing a payload can itself note a fault.
  if (built.types.fault()) return std::unexpected(*built.types.fault());
  return built;
}

std::expected<TypedEventBuilder::Built, std::string> build_surface() {
  TypeMap types;
  auto commands = collect_command_types(types);
  TypedEventBuilder builder(std::move(commands), std::move(types));
  register_typed_events(builder);
  return std::move(builder).finish();
}

void TypedEventRegistry::mount(const TypedEventBuilder::Built& built) {
  std::unique_lock lock(mutex_);
  // If two events share a payload id, the later name in byte order stays.
  for (const auto& [name, registration] : built.events) by_payload_.insert_or_assign(registration.payload_id, name);
}

std::optional<std::string> TypedEventRegistry::event_for(std::uint64_t payload_id) const {
  std::shared_lock lock(mutex_);
  auto it = by_payload_.find(payload_id);
  if (it == by_payload_.end()) return std::nullopt;
  return it->second;
}

std::string unmounted_event_payload(std::string_view type_name) {
  return "typed event payload " + std::string(type_name) + " emitted before the event registry was mounted";
}

}  // namespace vumo::ipc
