/*
 * Connects bindings to the shell's global-shortcut service, from key text to a handled key event.
 * Registration checks and parses the text, asks the service for the combination, then drops an
 * earlier combination of the same binding and records the new one in `service_registered`. The
 * service later calls the stored handler, which passes matching events on to
 * `handle_shortcut_event`. Registering, retrying and unregistering take `service_mutex`, so the
 * record and the service change together. At start-up the default bindings are run through the
 * same registration.
 */
#include "shortcut/service_impl.h"

#include <cctype>
#include <vector>

#include "base/log/log.h"
#include "base/text/unicode.h"
#include "settings/defaults.h"
#include "shortcut/handler.h"

namespace vumo::shortcut {
namespace {

constexpr std::string_view kTarget = "vumo_app_lib::shortcut::service_impl";
using shell::kGlobalShortcutServiceName;

std::string trim(std::string_view s) { return std::string(text::trim_whitespace(s)); }

// The cast to unsigned char is needed because `std::tolower` is undefined for negative values,
// which bytes of non-ASCII text are where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares exactly, so the part must already be trimmed and in lower case, as
// `validate_service_shortcut` passes it.
bool is_modifier_word(const std::string& part) {
  static constexpr std::string_view kWords[] = {"alt",    "cmd",     "win",     "ctrl",   "meta",   "shift",
                                                "super",  "option",  "control", "command", "windows"};
  for (auto w : kWords)
    if (part == w) return true;
  return false;
}

std::expected<shell::Accelerator, std::string> parse_for(const std::string& text) {
  return shell::parse_accelerator(text);
}

}  // namespace

// The checks run from the most specific message to the general one: blank text, fn, modifiers
// alone, then whatever the parser rejects. The order decides which text the user sees.
std::expected<void, std::string> validate_service_shortcut(std::string_view text) {
  if (trim(text).empty()) return std::unexpected(std::string("Shortcut cannot be empty"));
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Splits at each plus and keeps empty parts: "ctrl+" gives "ctrl" and "". The empty part is no
  // modifier word, so this text passes the modifier check and is refused by the parser instead.
  while (true) {
    const auto plus = text.find('+', start);
    parts.push_back(lower(trim(text.substr(start, plus == text.npos ? text.npos : plus - start))));
    if (plus == text.npos) break;
    start = plus + 1;
  }
  // fn is missing from the modifier words, so without this loop "ctrl+fn" would count as having a
  // main key and go on to the parser.
  for (const auto& part : parts) {
    if (part == "fn" || part == "function")
      return std::unexpected(fmt::format("The 'fn' key is not supported by {} global shortcuts",
                                         kGlobalShortcutServiceName));
  }
  // The loop above pushes at least one part, so starting from true cannot call an empty list "all
  // modifiers".
  bool all_modifiers = true;
  for (const auto& part : parts) all_modifiers = all_modifiers && is_modifier_word(part);
  if (all_modifiers)
    return std::unexpected(fmt::format(
        "{} shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers",
        kGlobalShortcutServiceName));
  if (auto parsed = parse_for(std::string(text)); !parsed)
    return std::unexpected(fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error()));
  return {};
}

namespace {

// Under `app.service_mutex`.
std::expected<void, std::string> register_locked(ShortcutApp& app, const settings::ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  if (auto valid = validate_service_shortcut(text); !valid) {
    log::warn(kTarget, "register_service_shortcut validation error for binding '{}': {}", text, valid.error());
    return valid;
  }
  // Validation returns a verdict without the parsed value, so the text is parsed again here.
  auto accelerator = parse_for(text);
  if (!accelerator) {
    auto message = fmt::format("Failed to parse shortcut '{}': {}", text, accelerator.error());
    log::error(kTarget, "register_service_shortcut parse error: {}", message);
    return std::unexpected(message);
  }
  shell::GlobalShortcuts* service = app.services().global_shortcuts;
  if (!service) {
    auto message = fmt::format("Couldn't register shortcut '{}': the global-shortcut service is not available", text);
    log::error(kTarget, "register_service_shortcut registration error: {}", message);
    return std::unexpected(message);
  }
  // The check does not look at the binding id, so the same combination registered again for the
  // same binding is refused as well.
  if (service->is_registered(*accelerator)) {
    auto message = fmt::format("Shortcut '{}' is already in use", text);
    log::warn(kTarget, "register_service_shortcut duplicate error: {}", message);
    return std::unexpected(message);
  }
  // The handler outlives this call, so it keeps its own copies of the id and the combination. It
  // holds `app` by reference, which must stay alive as long as the registration.
  auto registered = service->register_shortcut(
      *accelerator, [&app, id = binding.id, own = *accelerator](const shell::Accelerator& event,
                                                                 shell::ShortcutState state, std::uint32_t time) {
        on_service_shortcut_event(app, id, own, event, state, time);
      });
  if (!registered) {
    auto message = fmt::format("Couldn't register shortcut '{}': {}", text, registered.error());
    // A conflict with another program is told once: the shortcut is tried
    // again every few seconds while it lasts.
    if (registered.error() == shell::kHeldByAnotherProgram && !app.note_held_shortcut(binding.id, text, true)) {
      log::debug(kTarget, "register_service_shortcut registration error: {}", message);
    } else {
      // Other refusals skip `note_held_shortcut` through the short-circuit above, so they are
      // logged as errors each time.
      log::error(kTarget, "register_service_shortcut registration error: {}", message);
    }
    return std::unexpected(message);
  }
  // A binding holds one combination: an earlier one of the same binding
  // would stay grabbed and keep firing with nothing able to remove it.
  if (auto old = app.service_registered.find(binding.id);
      old != app.service_registered.end() && !(old->second == *accelerator)) {
    // The earlier combination goes after the new one is in place, so a refused change never leaves
    // the binding without a key. A failed removal is a warning and does not undo the new
    // registration.
    if (auto removed = service->unregister_shortcut(old->second); !removed)
      log::warn(kTarget, "Failed to unregister the earlier shortcut '{}' of binding '{}': {}",
                shell::accelerator_text(old->second), binding.id, removed.error());
  }
  app.service_registered.insert_or_assign(binding.id, *accelerator);
  // Success clears the held mark, so a retry still waiting for this binding finds nothing to do.
  app.note_held_shortcut(binding.id, text, false);
  return {};
}

}  // namespace

std::expected<void, std::string> register_service_shortcut(ShortcutApp& app, settings::ShortcutBinding binding) {
  std::lock_guard lock(app.service_mutex);
  return register_locked(app, binding);
}

std::expected<bool, std::string> retry_service_shortcut(ShortcutApp& app, settings::ShortcutBinding binding) {
  std::lock_guard lock(app.service_mutex);
  if (!app.still_held(binding.id, binding.current_binding)) return false;
  // Uses `register_locked` because this function already holds the mutex that
  // `register_service_shortcut` takes.
  if (auto registered = register_locked(app, binding); !registered) return std::unexpected(registered.error());
  return true;
}

// Removes the combination the given text parses to, not the recorded one, so the caller must pass
// the text that was registered.
std::expected<void, std::string> unregister_service_shortcut(ShortcutApp& app, settings::ShortcutBinding binding) {
  const std::string& text = binding.current_binding;
  auto accelerator = parse_for(text);
  if (!accelerator) {
    auto message = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, accelerator.error());
    log::error(kTarget, "unregister_service_shortcut parse error: {}", message);
    return std::unexpected(message);
  }
  std::lock_guard lock(app.service_mutex);
  shell::GlobalShortcuts* service = app.services().global_shortcuts;
  // A missing service is turned into an error value, so both failures share the message and log
  // line below.
  auto removed = service ? service->unregister_shortcut(*accelerator)
                         : std::expected<void, std::string>(
                               std::unexpected(std::string("the global-shortcut service is not available")));
  if (!removed) {
    auto message = fmt::format("Failed to unregister shortcut '{}': {}", text, removed.error());
    log::error(kTarget, "unregister_service_shortcut error: {}", message);
    return std::unexpected(message);
  }
  // The record is erased only if it names the removed combination: if the binding has moved on to
  // "f9", removing its old "ctrl+alt+d" keeps the "f9" entry.
  if (auto it = app.service_registered.find(binding.id); it != app.service_registered.end() && it->second == *accelerator)
    app.service_registered.erase(it);
  return {};
}

void on_service_shortcut_event(ShortcutApp& app, const std::string& binding_id, const shell::Accelerator& own,
                               const shell::Accelerator& event, shell::ShortcutState state,
                               std::optional<std::uint32_t> time) {
  if (!(event == own)) return;
  // The text is rebuilt from the parsed combination, so its form does not depend on how the user
  // wrote the binding.
  const std::string text = shell::accelerator_text(event);
  const bool pressed = state == shell::ShortcutState::Pressed;
  log::debug(kTarget, "{} global-shortcut event: binding={}, shortcut={}, state={}", kGlobalShortcutServiceName,
             binding_id, text, pressed ? "Pressed" : "Released");
  handle_shortcut_event(app, binding_id, text, pressed, time);
}

void init_service_shortcuts(ShortcutApp& app) {
  const auto defaults = settings::default_bindings();
  // One copy of the settings serves the whole loop, so a change made meanwhile cannot mix two
  // states.
  const settings::AppSettings settings = app.services().get_settings();
  // The level is asked first to spare building the full settings text when it would not be logged.
  if (log::enabled(log::Level::Debug, "vumo_app_lib::settings"))
    log::debug("vumo_app_lib::settings", "Loaded settings: {}", settings.fmt_debug());
  for (const auto& [id, default_binding] : defaults) {
    // The cancel shortcut is left to `sync_cancel_shortcut`, which puts it on and takes it off as
    // the wanted flag changes.
    if (id == kCancel) continue;
    if (id == kTranscribeWithPostProcess && !settings.post_process_enabled) continue;
    auto it = settings.bindings.find(id);
    // The settings' entry wins over the default, so a changed key text is used; the default fills
    // in for an id the settings lack.
    settings::ShortcutBinding binding = it != settings.bindings.end() ? it->second : default_binding;
    if (auto registered = register_service_shortcut(app, std::move(binding)); !registered)
      log::error(kTarget, "Failed to register shortcut {} during init: {}", id, registered.error());
  }
}

}  // namespace vumo::shortcut
