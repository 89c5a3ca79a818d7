// The application's tray icon as a panel sees it: its StatusNotifierItem on
// the session bus, read on a thread of its own, which records each state the
// icon passes through ("recording", "transcribing", "idle").
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vumo::testing {

class TrayWatch {
 public:
  // `bus_address`: the session bus the application is on; `resources`: the
  // folder holding the tray_*.png icons the application shows.
  TrayWatch(std::string bus_address, std::filesystem::path resources);
  ~TrayWatch();
  TrayWatch(const TrayWatch&) = delete;
  TrayWatch& operator=(const TrayWatch&) = delete;

  // Whether an item was found on the bus.
  bool found() const { return found_.load(); }
  // The states seen since the last `clear`, without repeats in a row.
  std::vector<std::string> states();
  // The state now shown, if any.
  std::optional<std::string> current();
  void clear();
  // The item's menu path and bus name, once found.
  std::optional<std::pair<std::string, std::string>> menu();

 private:
  void run(std::stop_token stop);

  std::string address_;
  std::filesystem::path resources_;
  std::atomic<bool> found_{false};
  std::mutex mutex_;
  std::vector<std::string> states_;
  std::optional<std::string> current_;
  std::optional<std::pair<std::string, std::string>> menu_;
  std::jthread thread_;
};

}  // namespace vumo::testing
