// Fixed system values for tests: every answer is a public member.
#pragma once

#include <map>
#include <mutex>

#include "platform/system/system_values.h"

namespace vumo::platform {

// Tests set the fields directly. Only the environment is guarded by the mutex, so the other fields
// should be set before another thread reads them.
class FakeSystemValues final : public SystemValues {
 public:
  std::optional<ColorScheme> scheme;
  std::optional<double> text_scale;
  // Starts as a success with an empty list, while data_home starts as an error.
  std::expected<std::vector<std::string>, std::string> preferred;
  std::vector<std::string> display;
  std::map<ConsentScope, std::string> consent;
  // The transparent comparison lets env look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> environment;
  std::optional<std::filesystem::path> executable;
  std::expected<std::filesystem::path, std::string> data_home =
      std::unexpected(std::string("no home folder"));

  std::optional<ColorScheme> color_scheme() override { return scheme; }
  std::optional<double> text_scale_factor() override { return text_scale; }
  std::expected<std::vector<std::string>, std::string> preferred_languages() override {
    return preferred;
  }
  std::vector<std::string> display_languages() override { return display; }
  std::optional<std::string> microphone_consent(ConsentScope scope) override {
    // A scope without an entry gives nullopt, which differs from an entry with an empty text.
    auto it = consent.find(scope);
    if (it == consent.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> env(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  void set_env(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mutex_);
    // Replaces an earlier value and changes only this map, not the environment of the process.
    environment.insert_or_assign(std::string(name), std::string(value));
  }
  std::optional<std::filesystem::path> executable_path() override { return executable; }
  std::expected<std::filesystem::path, std::string> user_data_home() override {
    return data_home;
  }

 private:
  std::mutex mutex_;
};

}  // namespace vumo::platform
