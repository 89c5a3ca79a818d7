// Engine fixtures for tests above the engine: model files of the scripted
// "fixture" architecture (see platform/transcribe/fixture_model.h for its
// keys), written with the project's GGUF writer, and a worker launcher that
// counts the worker processes started through it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/gguf/gguf_writer.h"

namespace vumo::testing {

// What a fixture model says about itself and how it answers. Keys left
// empty are not written.
struct FixtureModel {
  std::optional<std::string> name{};                          // general.name
  std::vector<std::string> languages{"en"};                   // general.languages
  std::optional<std::string> text{"hello from the fixture"};  // the transcript of every run
  std::optional<std::string> language{};                      // the language a run reports
  // Further script keys, set in order after the ones above.
  std::vector<std::pair<std::string, gguf::Value>> keys{};
  // Set last, for keys easier written through the writer's typed setters.
  std::function<void(gguf::Writer&)> script{};
};

// Writes the model to `path`, creating its folder. On failure, the writer's
// error.
std::expected<void, std::string> write_fixture_model(const std::filesystem::path& path, const FixtureModel& model);

// A shell script in `dir` that notes every start in a file beside it, then
// runs `executable` with the script's arguments: hand its path to whatever
// starts worker processes and ask `starts()` how many it started.
class CountingLauncher {
 public:
  CountingLauncher(const std::filesystem::path& dir, const std::string& executable);
  const std::filesystem::path& path() const { return script_; }
  int starts() const;

 private:
  std::filesystem::path script_;
  std::filesystem::path counter_;
};

}  // namespace vumo::testing
