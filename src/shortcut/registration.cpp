/*
 * Sends register, retry and unregister calls to a keyboard back end by a switch on the
 * implementation, and keeps the cancel shortcut in step with a wanted flag. `register_shortcut`
 * and `unregister_shortcut` read the implementation from the settings and pass it to the `_with`
 * forms. The cancel path has two stages: a caller stores its wish and schedules a task, and the
 * task compares the wish with `cancel_shortcut_registered` under a mutex and acts where they
 * differ. That record keeps the binding and implementation for the later removal.
 */
#include "shortcut/registration.h"

#include <thread>

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "shortcut/handler.h"
#include "shortcut/pello_keys.h"
#include "shortcut/service_impl.h"

namespace vumo::shortcut {
namespace {

constexpr std::string_view kTarget = "vumo_app_lib::shortcut";
using settings::KeyboardImplementation;

}  // namespace

std::expected<void, std::string> register_shortcut_with(ShortcutApp& app, KeyboardImplementation implementation,
                                                        settings::ShortcutBinding binding) {
  switch (implementation) {
    case KeyboardImplementation::Framework:
      return register_service_shortcut(app, std::move(binding));
    case KeyboardImplementation::PelloKeys: {
      // The state is null when pello-keys did not start, so it is checked before `*state` is
      // taken, and the caller gets an error text.
      auto state = app.pello_keys_state();
      if (!state) return std::unexpected(std::string("PelloKeysState not initialized"));
      return register_pello_keys_shortcut(*state, binding);
    }
    case KeyboardImplementation::None:
      break;
  }
  return {};
}

std::expected<bool, std::string> retry_held_shortcut_with(ShortcutApp& app, KeyboardImplementation implementation,
                                                          settings::ShortcutBinding binding) {
  switch (implementation) {
    case KeyboardImplementation::Framework:
      return retry_service_shortcut(app, std::move(binding));
    case KeyboardImplementation::PelloKeys: {
      auto state = app.pello_keys_state();
      if (!state) return std::unexpected(std::string("PelloKeysState not initialized"));
      return retry_pello_keys_shortcut(*state, binding);
    }
    // Without an implementation nothing was refused, so the answer is false, "left alone", and not
    // an error.
    case KeyboardImplementation::None:
      break;
  }
  return false;
}

std::expected<void, std::string> unregister_shortcut_with(ShortcutApp& app, KeyboardImplementation implementation,
                                                          settings::ShortcutBinding binding) {
  switch (implementation) {
    case KeyboardImplementation::Framework:
      return unregister_service_shortcut(app, std::move(binding));
    // This call takes the app instead of the state; a null state still comes back as an error,
    // from inside the call.
    case KeyboardImplementation::PelloKeys:
      return unregister_pello_keys_shortcut(app, std::move(binding));
    case KeyboardImplementation::None:
      break;
  }
  return {};
}

std::expected<void, std::string> register_shortcut(ShortcutApp& app, settings::ShortcutBinding binding) {
  const auto implementation = app.services().get_settings().keyboard_implementation;
  return register_shortcut_with(app, implementation, std::move(binding));
}

std::expected<void, std::string> unregister_shortcut(ShortcutApp& app, settings::ShortcutBinding binding) {
  const auto implementation = app.services().get_settings().keyboard_implementation;
  return unregister_shortcut_with(app, implementation, std::move(binding));
}

void set_cancel_shortcut_wanted(ShortcutApp& app, bool wanted) {
  // The wish is stored before the task is scheduled, so a task that starts at once already reads
  // it.
  app.cancel_shortcut_wanted.exchange(wanted);
  schedule_cancel_shortcut(app);
}

void schedule_cancel_shortcut(ShortcutApp& app) {
  const auto& spawn = app.services().spawn_task;
  if (spawn) {
    // The task holds `app` by reference, so the app must outlive it; the same goes for the
    // detached thread below.
    spawn([&app] { sync_cancel_shortcut(app); });
  } else {
    // Without a runtime a short-lived thread of its own does the same; the
    // caller never waits (it may be the pello-keys manager thread).
    std::thread([&app] {
      set_current_thread_name("cancel-sync");
      sync_cancel_shortcut(app);
    }).detach();
  }
}

void sync_cancel_shortcut(ShortcutApp& app) {
  std::lock_guard lock(app.cancel_shortcut_mutex);
  // Read under the lock, not when the task was scheduled, so a late task acts on the present wish.
  const bool wanted = app.cancel_shortcut_wanted.load();
  auto& registered = app.cancel_shortcut_registered;
  if (wanted == registered.has_value()) return;

  if (wanted) {
    const settings::AppSettings settings = app.services().get_settings();
    auto it = settings.bindings.find(std::string(kCancel));
    if (it == settings.bindings.end()) return;
    const auto implementation = settings.keyboard_implementation;
    // On failure the record stays empty, so the next scheduled task tries again while the wish is
    // still true.
    if (auto done = register_shortcut_with(app, implementation, it->second); !done) {
      log::error(kTarget, "Failed to register cancel shortcut: {}", done.error());
      return;
    }
    // The implementation is stored with the binding because the settings may name another one by
    // the time of the removal.
    registered = ShortcutApp::CancelRegistration{it->second, implementation};
    return;
  }

  // Take off exactly what was put on, even if the binding's text or the
  // keyboard implementation changed in between.
  if (auto done = unregister_shortcut_with(app, registered->implementation, registered->binding); !done) {
    log::error(kTarget, "Failed to unregister cancel shortcut: {}", done.error());
    // The record is kept here, so a later task still knows what to take off.
    return;
  }
  registered.reset();
}

}  // namespace vumo::shortcut
