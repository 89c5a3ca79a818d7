// The settings file on any bytes: the store's load (kept aside when it does
// not read), the record's reader with its salvage, the migrations, and the
// write back. Every input ends in a settings record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/store/fake_save_timer.h"
#include "platform/shell/store/store.h"
#include "settings/settings_environment.h"
#include "settings/settings_json.h"
#include "settings/settings_store.h"

namespace fs = std::filesystem;

namespace {

// The run's folder, removed when the fuzzer exits.
struct Folder {
  fs::path path;
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& folder() {
  static const Folder dir{[] {
    fs::path d = fs::temp_directory_path() / ("vumo-settings-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }()};
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder(), ec)) fs::remove_all(entry.path(), ec);
  const fs::path file = folder() / "settings_store.json";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  vumo::store::ManualTimers timers;
  vumo::store::StoreOptions options;
  options.timer_factory = timers.factory();
  vumo::store::StoreRegistry registry(options);
  vumo::settings::FixedSettingsEnvironment env;
  env.languages = {"en-US", "de"};
  vumo::settings::SettingsStore store(registry, [&] { return std::expected<fs::path, std::string>(file); }, env);
  auto settings = store.get_settings();
  (void)vumo::settings::settings_to_json_value(settings);
  return 0;
}
