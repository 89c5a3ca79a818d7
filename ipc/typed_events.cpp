#include "ipc/typed_events.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>


namespace vumo::ipc {

void TypedEventBuilder::register_event_type(std::string_view name, std::uint64_t payload_id, Describe describe) {
  auto [it, inserted] = events_.try_emplace(std::string(name), payload_id, describe);
  if (!inserted) {
    std::fprintf(stderr, "typed event \"%.*s\" registered twice\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
}

TypedEventBuilder::Built TypedEventBuilder::finish() && {
  Built built{std::move(commands_), std::move(types_), {}};
  for (const auto& [name, entry] : events_) {
    const auto& [payload_id, describe] = entry;
    TypeExpr payload = describe(built.types);
    built.events.emplace(name, EventRegistration{name, payload_id, std::move(payload)});
  }
  return built;
}

TypedEventBuilder::Built build_surface() {
  TypeMap types;
  auto commands = collect_command_types(types);
  TypedEventBuilder builder(std::move(commands), std::move(types));
  register_typed_events(builder);
  return std::move(builder).finish();
}

void TypedEventRegistry::mount(const TypedEventBuilder::Built& built) {
  std::unique_lock lock(mutex_);
  for (const auto& [name, registration] : built.events) by_payload_.insert_or_assign(registration.payload_id, name);
}

std::optional<std::string> TypedEventRegistry::event_for(std::uint64_t payload_id) const {
  std::shared_lock lock(mutex_);
  auto it = by_payload_.find(payload_id);
  if (it == by_payload_.end()) return std::nullopt;
  return it->second;
}

void unmounted_event_payload(std::string_view type_name) {
  std::fprintf(stderr, "typed event payload %.*s emitted before the event registry was mounted\n",
               static_cast<int>(type_name.size()), type_name.data());
  std::abort();
}

}  // namespace vumo::ipc
