// The tray's shared state and the one way to ask for a tray update.
//
//   tray.sync_tray();                                   // any thread
//   tray.set_tray_icon_state(TrayIconState::Recording); // any thread
//
// A request numbers itself, builds a snapshot on the calling thread (without
// the tray lock), makes sure its icon is decoded and cached, stores the
// snapshot unless a newer request already stored one, and queues one apply
// step on the main thread unless one is already queued. The apply step
// (main thread) takes the newest stored snapshot, sets the icon when its path
// changed and replaces the whole menu and tooltip when the menu changed.
// A burst of requests therefore costs one apply.
//
// Called on the main thread, a request runs its apply before it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/main_thread.h"
#include "platform/shell/tray/tray_icon.h"
#include "tray/tray_snapshot.h"

namespace vumo::tray {

// What a request, the apply and the readers of the icon state share.
struct TrayState {
  TrayIconState icon_state = TrayIconState::Idle;
  std::uint64_t generation = 0;
  std::optional<TraySnapshot> latest_snapshot;
  std::uint64_t latest_generation = 0;
  bool apply_pending = false;
  std::optional<TrayMenuSnapshot> applied_menu;
  std::optional<std::string_view> applied_icon_path;
  std::map<std::string_view, shell::tray::Image> icon_cache;  // keyed by icon path
};

// What the tray needs from the desktop around it.
struct TrayEnvironment {
  // Queues work for the main thread.
  MainThread* main_thread = nullptr;
  // True on the main thread (work is then run at once).
  std::function<bool()> on_main_thread{};
  // Reads and decodes an icon file given by its relative resource path.
  std::function<std::expected<shell::tray::Image, std::string>(std::string_view icon_path)> load_icon{};
  // Whether update checks are locked off: the build's setting, which the
  // update commands read too.
  std::function<bool()> update_checks_locked = [] { return true; };
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Tray {
 public:
  Tray(TraySources& sources, TrayEnvironment environment);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The tray icon that the apply step changes; requests made while there is
  // none only count. Main thread; the icon must outlive the tray or be unset.
  void set_tray_icon(shell::tray::TrayIcon* icon);

  void sync_tray();
  void set_tray_icon_state(TrayIconState state);
  // Shows or hides the icon on the main thread (at once when called there);
  // logs the outcome. Without an icon it only logs the failure.
  void set_tray_visible(bool visible);
  // Whether there is an icon and it was not hidden since (an icon starts
  // shown); a hide that failed leaves it shown.
  bool tray_shown() const;
  // A sync that also forgets the applied menu, so that the next apply
  // rebuilds the menu even when nothing in it changed.
  void force_tray_rebuild();

  // The apply step; main thread only.
  void apply_tray_snapshot();

  // The lock over the shared state; readers of `icon_state` take it briefly.
  std::unique_lock<std::mutex> lock_tray_state() const { return std::unique_lock(mutex_); }
  TrayState& state() { return state_; }
  TrayIconState icon_state() const;

 private:
  enum class Request { Sync, SetState, ForceRebuild };
  void request(Request kind, TrayIconState new_state);
  void dispatch_tray_apply();

  TraySources& sources_;
  TrayEnvironment env_;
  std::atomic<shell::tray::TrayIcon*> icon_{nullptr};
  std::atomic<bool> shown_{true};
  mutable std::mutex mutex_;
  TrayState state_;
};

// "1.5ms", "250µs", "2s", "0ns": the largest unit in which the value is at
// least 1, without trailing zeros in the fraction.
std::string format_took(std::chrono::nanoseconds took);

}  // namespace vumo::tray
