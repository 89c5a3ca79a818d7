/*
 * Carries a tray update from the asking thread to the icon in two halves that meet in one locked
 * state. The first half, request(), numbers the request, builds a snapshot and loads its image,
 * then stores both; the second, apply_tray_snapshot(), copies the newest snapshot out, changes the
 * icon and menu, and records what succeeded. The lock is released during the slow work between, so
 * each half must expect the state to have moved on when it locks again. Visibility goes its own
 * way, through an atomic outside that lock.
 */
#include "tray/tray.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "tray/tray_menu.h"
#include "tray_i18n/tray_strings.h"

namespace vumo::tray {
namespace {

constexpr std::string_view kTarget = "vumo_app_lib::tray";

}  // namespace

Tray::Tray(TraySources& sources, TrayEnvironment environment) : sources_(sources), env_(std::move(environment)) {}

void Tray::set_tray_icon(shell::tray::TrayIcon* icon) { icon_.store(icon); }

bool Tray::tray_shown() const { return icon_.load() != nullptr && shown_.load(); }

TrayIconState Tray::icon_state() const {
  auto lock = lock_tray_state();
  return state_.icon_state;
}

// The Idle passed here and in the forced rebuild is a filler: request() stores the icon state only
// for SetState.
void Tray::sync_tray() { request(Request::Sync, TrayIconState::Idle); }
void Tray::set_tray_icon_state(TrayIconState state) { request(Request::SetState, state); }
void Tray::force_tray_rebuild() { request(Request::ForceRebuild, TrayIconState::Idle); }

void Tray::request(Request kind, TrayIconState new_state) {
  std::uint64_t g = 0;
  TrayIconState s{};
  {
    auto lock = lock_tray_state();
    if (kind == Request::SetState) state_.icon_state = new_state;
    // An empty applied menu differs from any snapshot's menu, which is what makes the apply step
    // rebuild it.
    if (kind == Request::ForceRebuild) state_.applied_menu.reset();
    g = ++state_.generation;
    s = state_.icon_state;
  }
  // The state was already changed above, so an icon state set before there is an icon is kept for
  // a later request.
  if (icon_.load() == nullptr) return;

  TraySnapshot snapshot = build_tray_snapshot(sources_, s);

  bool cached = false;
  {
    auto lock = lock_tray_state();
    cached = state_.icon_cache.contains(snapshot.icon_path);
  }
  // Loading happens without the lock, so two requests may load the same image; the later insert
  // simply replaces the first. A failed load still lets the snapshot through, so its menu can be
  // applied.
  std::optional<shell::tray::Image> image;
  if (!cached) {
    auto loaded = env_.load_icon(snapshot.icon_path);
    if (loaded) {
      image = std::move(*loaded);
    } else {
      log::error(kTarget, "Failed to load tray icon '{}': {}", snapshot.icon_path, loaded.error());
    }
  }

  bool was_pending = false;
  {
    auto lock = lock_tray_state();
    if (image) state_.icon_cache.insert_or_assign(snapshot.icon_path, std::move(*image));
    // Snapshots can finish out of order. If request 5 stored its own first, request 4 finds 4 < 5
    // and drops its older one, though the image it loaded stays cached.
    if (g < state_.latest_generation) {
      log::trace(kTarget, "tray sync: request {} superseded by {}", g, state_.latest_generation);
      return;
    }
    state_.latest_snapshot = std::move(snapshot);
    state_.latest_generation = g;
    // While the flag is set no second apply is queued, since the apply step reads whichever
    // snapshot is newest when it runs.
    was_pending = state_.apply_pending;
    state_.apply_pending = true;
  }
  if (was_pending) {
    log::trace(kTarget, "tray sync: apply already pending");
    return;
  }
  dispatch_tray_apply();
}

void Tray::set_tray_visible(bool visible) {
  // The icon is looked up when this runs, not when it is queued, and shown_ changes only after the
  // shell accepted the call.
  auto apply = [this, visible] {
    shell::tray::TrayIcon* icon = icon_.load();
    auto set = icon ? icon->set_visible(visible) : std::unexpected(std::string("there is no tray icon"));
    if (set) {
      shown_.store(visible);
      log::info(kTarget, "Tray visibility set to: {}", visible);
    } else {
      log::error(kTarget, "Failed to set tray visibility: {}", set.error());
    }
  };
  if (env_.on_main_thread && env_.on_main_thread()) {
    apply();
    return;
  }
  env_.main_thread->post(std::move(apply));
}

void Tray::dispatch_tray_apply() {
  if (env_.on_main_thread && env_.on_main_thread()) {
    apply_tray_snapshot();
    return;
  }
  env_.main_thread->post([this] { apply_tray_snapshot(); });
}

void Tray::apply_tray_snapshot() {
  shell::tray::TrayIcon* icon = icon_.load();
  if (icon == nullptr) return;
  const auto start = env_.now();

  TraySnapshot copy;
  bool icon_changed = false;
  bool menu_changed = false;
  std::optional<shell::tray::Image> image;
  {
    auto lock = lock_tray_state();
    // Cleared under the same lock that copies the snapshot: a request that stores one after this
    // point sees false and dispatches its own apply.
    state_.apply_pending = false;
    if (!state_.latest_snapshot) return;
    copy = *state_.latest_snapshot;
    icon_changed = state_.applied_icon_path != copy.icon_path;
    menu_changed = state_.applied_menu != copy.menu;
    if (!icon_changed && !menu_changed) {
      log::trace(kTarget, "tray apply: nothing changed");
      return;
    }
    if (icon_changed) {
      if (auto it = state_.icon_cache.find(copy.icon_path); it != state_.icon_cache.end()) image = it->second;
    }
  }

  bool icon_applied = false;
  if (icon_changed) {
    if (image) {
      if (auto set = icon->set_icon(*image); set) {
        icon_applied = true;
      } else {
        log::error(kTarget, "Failed to update tray icon '{}': {}", copy.icon_path, set.error());
      }
    } else {
      log::error(kTarget, "Tray icon '{}' is not loaded", copy.icon_path);
    }
  }

  bool menu_applied = false;
  if (menu_changed) {
    const TrayStrings strings = tray_strings_for(copy.menu.app_language);
    const auto menu = build_tray_menu(copy.menu, strings, env_.update_checks_locked());
    if (auto set = icon->set_menu(menu); !set) {
      log::error(kTarget, "Failed to set tray menu: {}", set.error());
    } else {
      menu_applied = true;
      // A tooltip failure does not undo menu_applied, so the tooltip is tried again only when the
      // menu is next set.
      if (auto tip = icon->set_tooltip(kTrayVersionLabel); !tip) {
        log::error(kTarget, "Failed to set tray tooltip: {}", tip.error());
      }
    }
  }

  {
    auto lock = lock_tray_state();
    // Only what succeeded is recorded; a failed icon or menu still differs at the next apply and
    // is tried again then.
    if (icon_applied) state_.applied_icon_path = copy.icon_path;
    if (menu_applied) state_.applied_menu = copy.menu;
  }

  // These fields tell what differed from the applied state; a set that failed has its own error
  // line above.
  log::debug(kTarget, "tray apply: icon={} menu={} busy={} took={}", icon_changed ? copy.icon_path : "unchanged",
             menu_changed ? "rebuilt" : "unchanged", copy.menu.busy ? "true" : "false",
             format_took(std::chrono::duration_cast<std::chrono::nanoseconds>(env_.now() - start)));
}

std::string format_took(std::chrono::nanoseconds took) {
  const long long ns = took.count();
  if (ns <= 0) return "0ns";
  struct Unit {
    long long size;
    const char* name;
  };
  const Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}, {1, "ns"}};
  for (const auto& unit : units) {
    if (ns < unit.size) continue;
    std::string text = fmt::format("{}", ns / unit.size);
    if (long long rest = ns % unit.size; rest != 0) {
      // The remainder is padded to the unit's digit count, or leading zeros would be lost:
      // 1,050,000 ns leaves 50,000, padded to "050000" and trimmed to "05", giving "1.05ms". As
      // the remainder is not zero, the trimming loop stops at a digit.
      std::string fraction = fmt::format("{:0{}}", rest, fmt::format("{}", unit.size - 1).size());
      while (fraction.back() == '0') fraction.pop_back();
      text += "." + fraction;
    }
    return text + unit.name;
  }
  return "0ns";
}

}  // namespace vumo::tray
