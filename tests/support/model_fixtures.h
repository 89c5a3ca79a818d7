// Fixtures shared by the model manager's tests: a temporary folder, a small
// catalog, a settings store on disk and GGUF files made with the project's
// GGUF writer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_entries.h"
#include "managers/model/model_manager.h"
#include "platform/shell/store/fake_save_timer.h"
#include "settings/settings_environment.h"
#include "settings/settings_store.h"
#include "tests/support/temp_dir.h"
#include "tools/gguf/gguf_writer.h"

namespace vumo::model::testing {

namespace fs = std::filesystem;

// A fresh folder for the running test, removed afterwards.
using TempDir = vumo::testing::TempDir;

inline void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A GGUF file with the given header values, written by the project's writer.
struct GgufSpec {
  std::optional<std::string> architecture{};
  std::optional<std::string> name{};
  std::optional<std::vector<std::string>> languages{};
  std::optional<bool> streaming{};
};

inline void write_gguf(const fs::path& p, const GgufSpec& spec) {
  fs::create_directories(p.parent_path());
  gguf::Writer w;
  if (spec.architecture) w.set_string("general.architecture", *spec.architecture);
  if (spec.name) w.set_string("general.name", *spec.name);
  if (spec.languages) w.set_string_array("general.languages", *spec.languages);
  if (spec.streaming) w.set_bool("stt.capability.streaming", *spec.streaming);
  auto ok = w.write(p);
  ASSERT_TRUE(ok.has_value()) << ok.error();
}

inline catalog::CatalogEntry make_entry(std::string repo, std::string name,
                                        std::vector<catalog::CatalogEntryFile> files, std::string quant,
                                        float accuracy = 0.5f, float speed = 0.5f, bool recommended = false,
                                        std::optional<std::uint32_t> order = std::nullopt) {
  catalog::CatalogEntry e;
  e.source = {repo, "0123456789abcdef0123456789abcdef01234567"};
  e.name = std::move(name);
  e.description = e.name + " description";
  e.files = std::move(files);
  e.quant = std::move(quant);
  const catalog::CatalogEntryFile* def = nullptr;
  for (const auto& f : e.files)
    if (f.quant == e.quant) def = &f;
  if (!def && !e.files.empty()) def = &e.files.front();
  e.id = def ? repo + "/" + def->filename : repo;
  e.metadata.languages = std::vector<std::string>{"en", "de"};
  e.metadata.streaming = true;
  // A family the shipped engine runs, so that the entries can be downloaded
  // and chosen like real ones.
  e.metadata.architecture = "pocketsphinx";
  e.accuracy_score = accuracy;
  e.speed_score = speed;
  e.is_recommended = recommended;
  e.display_order = order;
  return e;
}

inline constexpr const char* kRevision = "0123456789abcdef0123456789abcdef01234567";

// Two catalog models: "acme/alpha-gguf" (Q8_0 chosen, also Q4_K_M) ranked
// first, and "acme/beta-gguf" (one file) unranked.
inline std::vector<catalog::CatalogEntry> small_catalog() {
  std::vector<catalog::CatalogEntry> entries;
  entries.push_back(make_entry("acme/alpha-gguf", "Alpha",
                               {{"alpha-Q8_0.gguf", "Q8_0", 800u << 20}, {"alpha-Q4_K_M.gguf", "Q4_K_M", 400u << 20}},
                               "Q8_0", 0.9f, 0.8f, true, 1u));
  entries.push_back(make_entry("acme/beta-gguf", "Beta", {{"beta-F16.gguf", "F16", 100u << 20}}, "F16", 0.7f, 0.9f));
  return entries;
}

inline std::optional<catalog::LanguageDetectorSpec> small_detector() {
  catalog::LanguageDetectorSpec d;
  d.repository = "acme/langid-gguf";
  d.revision = kRevision;
  d.filename = "langid-F16.gguf";
  return d;
}

// A settings store kept in a temporary folder; saves only when asked.
class SettingsHarness {
 public:
  explicit SettingsHarness(const fs::path& dir) : dir_(dir) {
    store::StoreOptions options;
    options.timer_factory = timers_.factory();
    registry_ = std::make_unique<store::StoreRegistry>(options);
    env_.languages = {"en-US"};
    env_.ui_languages = {"en_US"};
    env_.catalog_languages = {"en"};
    store_ = std::make_unique<settings::SettingsStore>(
        *registry_, [this]() -> std::expected<fs::path, std::string> { return dir_ / "settings_store.json"; },
        env_);
  }
  settings::SettingsStore& store() { return *store_; }
  void set(const std::function<void(settings::AppSettings&)>& change) {
    ASSERT_TRUE(store_->update_settings(change).has_value());
  }
  settings::AppSettings get() { return store_->get_settings(); }

 private:
  fs::path dir_;
  store::ManualTimers timers_;
  std::unique_ptr<store::StoreRegistry> registry_;
  settings::FixedSettingsEnvironment env_;
  std::unique_ptr<settings::SettingsStore> store_;
};

// Options of a manager whose app data folder is `data` and that sees no hub
// cache, reading the given catalog, language detector and settings (which
// the caller keeps alive). Callers add whatever else their test needs.
inline ModelManagerOptions local_manager_options(const fs::path& data,
                                                 const std::vector<catalog::CatalogEntry>& catalog,
                                                 const std::optional<catalog::LanguageDetectorSpec>& detector,
                                                 SettingsHarness& settings) {
  ModelManagerOptions o;
  o.app_data_dir = [data]() -> std::expected<fs::path, std::string> { return data; };
  o.hub_roots = [] { return std::vector<fs::path>{}; };
  o.catalog_entries = &catalog;
  o.language_detector = &detector;
  o.settings = &settings.store();
  o.runs_architecture = [](std::string_view) { return true; };  // an engine that runs every family
  return o;
}
// The options keep pointers to the catalog and the detector: a temporary
// would dangle as soon as the call ends.
ModelManagerOptions local_manager_options(const fs::path&, const std::vector<catalog::CatalogEntry>&,
                                         std::optional<catalog::LanguageDetectorSpec>&&, SettingsHarness&) = delete;

// Makes `link` a relative symbolic link to `target` (as the hub client does).
inline void relative_link(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::relative(target, link.parent_path()), link);
}

}  // namespace vumo::model::testing
