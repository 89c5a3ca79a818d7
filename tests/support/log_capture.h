// Collects the log records of one test: while it lives, every record that
// passes `record_level` reaches it through the web-view destination (as that
// destination's JSON payload), and the console shows only records up to
// `console_level`. Destroying it puts the log back to its start-up state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vumo::testing {

class LogCapture {
 public:
  // Levels: 1 error, 2 warn, 3 info, 4 debug, 5 trace.
  explicit LogCapture(std::uint8_t console_level = 2, std::uint8_t record_level = 4);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How many records hold `text`.
  int count(std::string_view text) const;
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Position of the first record holding `text`, or -1.
  int find(std::string_view text) const;
  // The first record holding `text`, or an empty text.
  std::string first(std::string_view text) const;
  // Every record so far, one a line.
  std::string all() const;
  std::vector<std::string> records() const;

 private:
  // Shared with the log hook: a thread that outlives the capture (a detached
  // worker still logging while the test ends) writes into records nobody
  // reads any more instead of into a destroyed object.
  struct State {
    std::mutex mutex;
    std::vector<std::string> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vumo::testing
