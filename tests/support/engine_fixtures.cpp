/*
 * Produces model files for the scripted fixture architecture and a shell script that counts worker
 * starts. The model's keys are set on a GGUF writer first, and the folder and file follow at the
 * end. The launcher's constructor writes the script, each run of the script appends one line to a
 * counter file, and starts() counts those lines.
 */
#include "tests/support/engine_fixtures.h"

#include <fstream>

#include "platform/transcribe/fixture_model.h"

namespace vumo::testing {

namespace fs = std::filesystem;
namespace fx = transcribe_fixture;

std::expected<void, std::string> write_fixture_model(const fs::path& path, const FixtureModel& model) {
  gguf::Writer w;
  w.set_string("general.architecture", fx::kArchitecture);
  if (model.name) w.set_string("general.name", *model.name);
  if (!model.languages.empty()) w.set_string_array("general.languages", model.languages);
  if (model.text) w.set_string(fx::kText, *model.text);
  if (model.language) w.set_string(fx::kLanguage, *model.language);
  // These come after the named keys, and the script hook after these.
  for (const auto& [key, value] : model.keys) w.set(key, value);
  if (model.script) model.script(w);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  return w.write(path);
}

CountingLauncher::CountingLauncher(const fs::path& dir, const std::string& executable)
    : script_(dir / "worker.sh"), counter_(dir / "starts") {
  fs::create_directories(dir);
  // `exec` replaces the shell, so the worker keeps the process id its starter knows.
  std::ofstream(script_) << "#!/bin/sh\necho x >> '" << counter_.string() << "'\nexec '" << executable
                         << "' \"$@\"\n";
  fs::permissions(script_, fs::perms::owner_all);
}

int CountingLauncher::starts() const {
  // Before the first start there is no file; the loop then reads nothing and the count is 0.
  std::ifstream in(counter_);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace vumo::testing
