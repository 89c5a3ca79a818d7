/*
 * Polls the tray item over the bus on a background thread and turns the icon pictures it sees into
 * state names. The thread loads the known pictures, searches for the item, then compares each
 * newly named icon with them. Results reach callers through fields guarded by one mutex, and the
 * accessors return copies.
 */
#include "tests/e2e/tray_watch.h"

#include <chrono>

#include "platform/shell/tray/tray_icon.h"
#include "tests/support/tray_panel.h"

namespace vumo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TrayWatch::TrayWatch(std::string bus_address, fs::path resources)
    : address_(std::move(bus_address)), resources_(std::move(resources)) {
  // Started in the body, once every member is built, since run uses them at once.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

TrayWatch::~TrayWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> TrayWatch::states() {
  std::lock_guard lock(mutex_);
  return states_;
}

std::optional<std::string> TrayWatch::current() {
  std::lock_guard lock(mutex_);
  return current_;
}

void TrayWatch::clear() {
  std::lock_guard lock(mutex_);
  // current_ stays, and an icon whose name has not changed is not recorded again after this.
  states_.clear();
}

std::optional<std::pair<std::string, std::string>> TrayWatch::menu() {
  std::lock_guard lock(mutex_);
  return menu_;
}

void TrayWatch::run(std::stop_token stop) {
  TrayPanel panel(address_, 2s);
  if (!panel.ok()) return;
  // The icons the application may show, by state.
  std::vector<std::pair<std::string, shell::tray::Image>> known;
  // If the folder can't be opened the loop sees no entries, and every icon then counts as
  // "unknown".
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(resources_, ec)) {
    const std::string stem = entry.path().stem().string();
    if (!stem.starts_with("tray_") || entry.path().extension() != ".png") continue;
    auto image = shell::tray::load_image_file(entry.path().string());
    if (!image) continue;
    // "tray_idle_dark" gives "idle_dark" here and "idle" below; without a second underscore the
    // whole rest is kept.
    std::string state = stem.substr(5);
    state = state.substr(0, state.find('_'));
    known.emplace_back(state, std::move(*image));
  }

  std::optional<std::string> item;
  std::string last_name;
  auto next_search = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (!item && std::chrono::steady_clock::now() >= next_search) {
      item = panel.find_item();
      next_search = std::chrono::steady_clock::now() + 300ms;
      if (item) {
        found_ = true;
        if (auto menu = panel.property(*item, "Menu")) {
          std::lock_guard lock(mutex_);
          menu_ = std::pair{*item, *menu};
        }
      }
    }
    if (item) {
      auto name = panel.property(*item, "IconName");
      auto dir = panel.property(*item, "IconThemePath");
      if (name && dir && *name != last_name) {
        // The file goes when the next icon replaces it: a missed one is read again.
        if (auto image = shell::tray::load_image_file((fs::path(*dir) / (*name + ".png")).string())) {
          last_name = *name;
          std::string state = "unknown";
          // No early exit: if several known pictures are equal, the last one loaded names the
          // state.
          for (const auto& [s, picture] : known)
            if (picture == *image) state = s;
          std::lock_guard lock(mutex_);
          current_ = state;
          // Differently named icons can mean the same state: idle, idle, recording is stored as
          // idle, recording.
          if (states_.empty() || states_.back() != state) states_.push_back(state);
        }
      }
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace vumo::testing
