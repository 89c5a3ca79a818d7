/*
 * Runs ModelManager against a temporary directory that holds both the app data folder and the hub
 * cache, and checks the registry, the settings, the events, the log and the files left on disk.
 * Most tests lay out files first and then call make(), because the manager discovers models and
 * chooses the selected one while it is being created. Tests of refresh, path lookup, deletion and
 * rescan then change the disk under a live manager and check that it notices. Fixture fields such
 * as the catalog and the engine check feed options(), so a test edits them before it creates a
 * manager.
 */
#include "managers/model/model_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/support/model_fixtures.h"

namespace vumo::model {
namespace {

using namespace vumo::model::testing;

// Captures what the manager logs (records at info and above go to standard
// error until logging is configured).
class StderrLog {
 public:
  // GoogleTest allows one stderr capture at a time, so a second StderrLog may only be built once
  // the first was taken or destroyed.
  StderrLog() { ::testing::internal::CaptureStderr(); }
  // Ends a capture that take() did not end, for instance when an ASSERT leaves the test early;
  // otherwise the next capture in this process would abort.
  ~StderrLog() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  // Call it at most once: it ends the capture as well as returning the text, and what is logged
  // afterwards goes to the real standard error.
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// GoogleTest builds a new fixture for each test, so no files, settings or events carry over from
// one test to the next.
class ModelManagerTest : public ::testing::Test {
 protected:
  ModelManagerTest() : settings_(dir_.path() / "settings") {}

  fs::path data() { return dir_.path() / "data"; }
  fs::path models() { return data() / "models"; }
  fs::path hub() { return dir_.path() / "hub"; }
  // Gives the hub cache folder of a repository, so "acme/alpha-gguf" becomes
  // "models--acme--alpha-gguf" under hub().
  fs::path repo_dir(const std::string& repo) {
    std::string folder = "models--" + repo;
    // The search resumes at the position just replaced, which now holds a dash, so the loop moves
    // on. In "models--acme/alpha-gguf" the slash at index 12 is replaced, the next find returns
    // npos and the loop ends.
    for (std::size_t at = 0; (at = folder.find('/', at)) != std::string::npos;) folder.replace(at, 1, "--");
    return hub() / folder;
  }
  // A file in the hub cache stored as the hub client stores it: content in
  // "blobs", a relative link in the snapshot folder.
  fs::path hub_file(const std::string& repo, const std::string& rev, const std::string& file,
                    const std::string& blob, const GgufSpec* spec = nullptr) {
    fs::path b = repo_dir(repo) / "blobs" / blob;
    // An existing blob is left as it is and spec is then ignored. Tests rely on this to make a
    // second link to the same content by passing the same blob name again.
    if (!fs::exists(b)) {
      if (spec) {
        write_gguf(b, *spec);
      } else {
        // Without a spec the content is plain text and no GGUF header, which is enough where a
        // file is recognised by its repository and name.
        write_file(b, "blob " + blob);
      }
    }
    fs::path link = repo_dir(repo) / "snapshots" / rev / file;
    relative_link(b, link);
    return link;
  }

  // The callbacks capture this and the pointers refer to fixture fields, so the fixture must
  // outlive each manager made from these options. resource_ and runs_ are read at this moment;
  // changing them later does not affect a manager that exists.
  ModelManagerOptions options() {
    ModelManagerOptions o;
    o.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return data(); };
    o.hub_roots = [this] { return std::vector<fs::path>{hub()}; };
    o.catalog_entries = &catalog_;
    o.language_detector = &detector_;
    o.settings = &settings_.store();
    o.events = &events_;
    // The resolver joins the path to the temporary root without looking at the disk, so it also
    // returns paths at which no file exists.
    if (resource_) o.resolve_resource = [this](std::string_view rel) { return std::optional(dir_.path() / std::string(rel)); };
    o.runs_architecture = runs_;
    return o;
  }
  // Reports a failed creation and returns null, since ASSERT macros cannot be used in a function
  // that returns a value. A test that wants to stop there has to assert on the pointer itself.
  std::shared_ptr<ModelManager> make() {
    auto m = ModelManager::create(options());
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
    return m ? *m : nullptr;
  }
  // Keeps the order of the list, so comparing the result checks the display order as well as the
  // members.
  std::vector<std::string> ids(const std::vector<ModelInfo>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }

  // Must stay the first field: the constructor builds settings_ from its path, and being destroyed
  // last keeps the directory in place while the other fields go away.
  TempDir dir_;
  SettingsHarness settings_;
  RecordingEventSink events_;
  std::vector<catalog::CatalogEntry> catalog_ = small_catalog();
  std::optional<catalog::LanguageDetectorSpec> detector_ = small_detector();
  bool resource_ = false;
  // As an engine that runs every family, unless a test says otherwise.
  std::function<bool(std::string_view)> runs_ = [](std::string_view) { return true; };
};

// With no model files anywhere, the manager still creates the models folder and lists every model
// it knows as not downloaded.
TEST_F(ModelManagerTest, FreshInstall) {
  StderrLog log;
  auto m = make();
  std::string text = log.take();
  ASSERT_TRUE(m);
  EXPECT_TRUE(fs::is_directory(models()));
  // The count covers the catalog entries only; the other five of the seven models listed below are
  // built into the manager.
  EXPECT_NE(text.find("Seeded 2 catalog model(s) into the registry"), std::string::npos) << text;
  auto list = m->get_available_models();
  // Ranked catalog model first, then by recommendation, accuracy, speed, name.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"acme/alpha-gguf/alpha-Q8_0.gguf", "breeze-asr", "large", "turbo",
                                                 "medium", "acme/beta-gguf/beta-F16.gguf", "small"}));
  for (const auto& info : list) EXPECT_FALSE(info.is_downloaded) << info.id;
  // A second call must return the same order, so that the list does not jump about between two
  // reads.
  EXPECT_EQ(ids(m->get_available_models()), ids(list));
  EXPECT_EQ(settings_.get().selected_model, "");
}

// A null catalog_entries makes the manager seed from build_catalog_entries() instead of the small
// test catalog.
TEST_F(ModelManagerTest, FreshInstallWithTheBuiltInCatalog) {
  ModelManagerOptions o = options();
  o.catalog_entries = nullptr;
  o.language_detector = nullptr;
  auto m = ModelManager::create(o);
  ASSERT_TRUE(m);
  const auto& entries = catalog::build_catalog_entries();
  auto list = (*m)->get_available_models();
  // The 5 stands for the built-in models that are registered besides the catalog, the same five as
  // in FreshInstall.
  EXPECT_EQ(list.size(), 5 + entries.size());
  for (const auto& info : list) EXPECT_FALSE(info.is_downloaded) << info.id;
  // The ten ranked catalog models lead, in their rank order.
  std::unordered_map<std::string, std::uint32_t> orders;
  for (const auto& e : entries)
    if (e.display_order) orders[e.id] = *e.display_order;
  // Stops the test before the loop below if the number of ranks differs, as the loop assumes ranks
  // 1 to 10.
  ASSERT_EQ(orders.size(), 10u);
  // Ranks start at 1 and list positions at 0, hence i + 1. If an unranked model is among the first
  // ten, at() throws and the test fails.
  for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(orders.at(list[i].id), i + 1) << list[i].id;
}

TEST_F(ModelManagerTest, SeedingKeepsExistingKeysAndEmptyFileNamesAreNeverInstalled) {
  // An entry without files gets the bare repository as its id and an empty file name.
  catalog_.push_back(make_entry("acme/empty-gguf", "Empty", {}, "Q8_0"));
  auto dup = make_entry("acme/dup", "Duplicate", {}, "");
  // Takes the id of a built-in model, so seeding finds the key in use and must leave the built-in
  // entry alone.
  dup.id = "small";
  catalog_.push_back(dup);
  StderrLog log;
  auto m = make();
  // Three are the two of the small catalog plus "Empty"; the duplicate was not inserted and is not
  // counted.
  EXPECT_NE(log.take().find("Seeded 3 catalog model(s)"), std::string::npos);
  EXPECT_EQ(m->get_model_info("small")->name, "Whisper Small");
  auto empty = m->get_model_info("acme/empty-gguf");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->filename, "");
  // The models folder exists, but an empty file name names no file.
  EXPECT_FALSE(empty->is_downloaded);
  EXPECT_EQ(m->get_model_path("acme/empty-gguf").error(), "Model not available: acme/empty-gguf");
}

// Each file is one case of how the models folder is sorted. Three become custom models with the
// file stem as id, ggml-small.bin marks a built-in model as downloaded, the alpha file joins its
// catalog family, and the others add no custom model.
TEST_F(ModelManagerTest, ModelsFolderDiscovery) {
  write_file(models() / "ggml-small.bin", "legacy");
  write_gguf(models() / "my-model_v2.gguf", {.architecture = "unknown-arch"});
  write_gguf(models() / "named.gguf", {.architecture = "whisper", .name = "  Named Model \n",
                                       .languages = std::vector<std::string>{"zh-Hant", "en", "zh"},
                                       .streaming = true});
  write_file(models() / "a.gguf", "not really gguf");
  write_file(models() / "plain.bin", "bin");
  write_file(models() / "empty.gguf", "");
  write_file(models() / "empty.bin", "");
  write_file(models() / "small.gguf", "stem is a legacy id");
  write_file(models() / ".hidden.gguf", "x");
  write_file(models() / "CAPS.GGUF", "x");
  write_file(models() / "model.onnx", "x");
  fs::create_directories(models() / "folder.gguf");
  write_file(models() / "alpha-Q4_K_M.gguf", "quant");
  write_file(models() / "langid-F16.gguf", "detector");

  auto m = make();
  auto list = m->get_available_models();
  std::vector<std::string> custom;
  for (const auto& info : list)
    if (info.is_custom) custom.push_back(info.id);
  // The manager lists models in display order, so the ids are sorted to compare them as a set.
  std::sort(custom.begin(), custom.end());
  // A GGUF file whose header cannot be read, and an empty file, are no models.
  EXPECT_EQ(custom, (std::vector<std::string>{"my-model_v2", "named", "plain"}));

  EXPECT_TRUE(m->get_model_info("small")->is_downloaded);
  auto my = *m->get_model_info("my-model_v2");
  // The header has no name here, so the name comes from the stem: "my-model_v2" has its dash and
  // underscore turned into spaces and each word capitalised.
  EXPECT_EQ(my.name, "My Model V2");
  EXPECT_EQ(my.description, "Not officially supported");
  EXPECT_EQ(my.source, ModelSource(LocalSource{}));
  EXPECT_TRUE(my.is_downloaded);
  auto named = *m->get_model_info("named");
  // A name from the header wins over the stem and loses its surrounding white space.
  EXPECT_EQ(named.name, "Named Model");
  // Language tags are cut to their base code and repeats are dropped in order of first appearance:
  // "zh-Hant", "en", "zh" becomes "zh", "en".
  EXPECT_EQ(named.supported_languages, (std::vector<std::string>{"zh", "en"}));
  EXPECT_TRUE(named.supports_language_selection && named.supports_streaming);

  // A file name that fits a catalog family is registered under the repository plus the file name,
  // as a hub download of it would be, and not under its stem.
  auto quant = m->get_model_info("acme/alpha-gguf/alpha-Q4_K_M.gguf");
  ASSERT_TRUE(quant);
  EXPECT_EQ(quant->name, "Alpha (Q4_K_M)");
  EXPECT_TRUE(quant->is_downloaded);
  EXPECT_FALSE(quant->is_custom || quant->is_recommended);
  // The language detector's file is recognised by name and kept out of the models a user can
  // choose.
  EXPECT_FALSE(m->get_model_info("langid-F16"));
}

TEST_F(ModelManagerTest, TheDefaultEnglishModelIsACustomModel) {
  // The build's default model names an architecture the catalog does not
  // list; the models folder registers it all the same.
  write_gguf(models() / "pocketsphinx-en-us.gguf",
             {.architecture = "pocketsphinx", .name = "PocketSphinx English (US)",
              .languages = std::vector<std::string>{"en"}, .streaming = true});
  auto m = make();
  auto info = m->get_model_info("pocketsphinx-en-us");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "PocketSphinx English (US)");
  EXPECT_TRUE(info->is_custom && info->is_downloaded && info->supports_streaming);
  EXPECT_EQ(*m->get_model_path("pocketsphinx-en-us"), models() / "pocketsphinx-en-us.gguf");
}

// The hub cache is shared with other programs, so only speech models and files known to the
// catalog may be picked up from it.
TEST_F(ModelManagerTest, HubCacheDiscovery) {
  GgufSpec whisper{.architecture = "whisper"};
  GgufSpec other{.architecture = "llama"};
  hub_file("acme/tiny-asr-gguf", "snap1", "tiny.gguf", "t1", &whisper);
  // runs_ accepts every family in this test, so this file is left out for its architecture and not
  // because the engine cannot load it.
  hub_file("acme/tiny-asr-gguf", "snap1", "llm.gguf", "t2", &other);
  hub_file("acme/tiny-asr-gguf", "snap1", "notes.txt", "t3");
  // A catalog quant and the catalog's own default file.
  hub_file("acme/alpha-gguf", kRevision, "alpha-Q4_K_M.gguf", "a4");
  hub_file("acme/alpha-gguf", kRevision, "alpha-Q8_0.gguf", "a8");
  // A dangling link is skipped.
  relative_link(repo_dir("acme/tiny-asr-gguf") / "blobs/gone", repo_dir("acme/tiny-asr-gguf") / "snapshots/snap1/gone.gguf");

  StderrLog log;
  auto m = make();
  std::string text = log.take();
  auto tiny = m->get_model_info("acme/tiny-asr-gguf/tiny.gguf");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->description, "From Hugging Face cache: acme/tiny-asr-gguf");
  // The revision is the name of the snapshot folder the file was found in.
  EXPECT_EQ(tiny->source, ModelSource(HuggingFaceSource{"acme/tiny-asr-gguf", "snap1"}));
  EXPECT_EQ(tiny->name, "tiny");
  EXPECT_TRUE(tiny->is_downloaded);
  EXPECT_FALSE(m->get_model_info("acme/tiny-asr-gguf/llm.gguf"));
  EXPECT_FALSE(m->get_model_info("acme/tiny-asr-gguf/gone.gguf"));
  EXPECT_NE(text.find("Discovered HF cache model: acme/tiny-asr-gguf/tiny.gguf (acme/tiny-asr-gguf)"),
            std::string::npos);
  EXPECT_NE(text.find("Discovered catalog quant in HF cache: acme/alpha-gguf/alpha-Q4_K_M.gguf (acme/alpha-gguf)"),
            std::string::npos);
  EXPECT_TRUE(m->get_model_info("acme/alpha-gguf/alpha-Q4_K_M.gguf")->is_downloaded);
  EXPECT_TRUE(m->get_model_info("acme/alpha-gguf/alpha-Q8_0.gguf")->is_downloaded);
  // The path returned is the link in the snapshot folder, which keeps the file name, and not the
  // blob it points to.
  EXPECT_EQ(*m->get_model_path("acme/alpha-gguf/alpha-Q8_0.gguf"),
            repo_dir("acme/alpha-gguf") / "snapshots" / kRevision / "alpha-Q8_0.gguf");
}

// The same quant lies in both places and would get the same id from each. The models folder claims
// the key first, so the hub scan finds it taken and logs no discovery.
TEST_F(ModelManagerTest, AQuantInTheModelsFolderIsNotRegisteredTwice) {
  write_file(models() / "alpha-Q4_K_M.gguf", "quant");
  hub_file("acme/alpha-gguf", kRevision, "alpha-Q4_K_M.gguf", "a4");
  StderrLog log;
  auto m = make();
  std::string text = log.take();
  EXPECT_NE(text.find("Discovered catalog quant in models dir"), std::string::npos);
  EXPECT_EQ(text.find("Discovered catalog quant in HF cache"), std::string::npos);
}

// Once their files are gone, a custom model and an extra catalog quant leave the registry, while a
// built-in model stays and is only marked as not downloaded. A running download keeps even a
// discovered entry.
TEST_F(ModelManagerTest, StatusRefreshDropsVanishedDiscoveriesButKeepsRunningDownloads) {
  write_gguf(models() / "mine.gguf", {});
  write_gguf(models() / "other.gguf", {});
  write_file(models() / "ggml-small.bin", "x");
  write_file(models() / "alpha-Q4_K_M.gguf", "x");
  auto m = make();
  fs::remove(models() / "mine.gguf");
  fs::remove(models() / "other.gguf");
  fs::remove(models() / "ggml-small.bin");
  fs::remove(models() / "alpha-Q4_K_M.gguf");
  write_file(models() / "ggml-large-v3-turbo.bin.partial", "12345");
  {
    // The entries are shared with running downloads and may only be touched under this mutex. The
    // inner scope releases it before the refresh, which looks at the same entries.
    std::lock_guard lock(m->active_downloads()->mutex);
    m->active_downloads()->entries.emplace("other", ActiveDownload{});
    m->active_downloads()->entries.emplace("turbo", ActiveDownload{});
  }
  m->update_download_status();
  EXPECT_FALSE(m->get_model_info("mine"));
  EXPECT_FALSE(m->get_model_info("acme/alpha-gguf/alpha-Q4_K_M.gguf"));
  auto other = m->get_model_info("other");
  ASSERT_TRUE(other);  // its download runs
  EXPECT_TRUE(other->is_downloading);
  auto small = *m->get_model_info("small");
  EXPECT_FALSE(small.is_downloaded);
  EXPECT_FALSE(small.is_downloading);
  auto turbo = *m->get_model_info("turbo");
  EXPECT_TRUE(turbo.is_downloading);
  // The size is that of the ".partial" file written above, whose content "12345" is five bytes.
  EXPECT_EQ(turbo.partial_size, 5u);
}

TEST_F(ModelManagerTest, BundledModelIsCopiedOnceUnderATemporaryName) {
  resource_ = true;
  // The resolver is asked for a path relative to the resource root, which is the temporary
  // directory here.
  write_file(dir_.path() / "resources/models/ggml-small.bin", "bundled");
  {
    StderrLog log;
    auto m = make();
    std::string text = log.take();
    EXPECT_NE(text.find("Migrating bundled model ggml-small.bin to user directory"), std::string::npos);
    EXPECT_NE(text.find("Successfully migrated ggml-small.bin"), std::string::npos);
    EXPECT_TRUE(m->get_model_info("small")->is_downloaded);
  }
  EXPECT_EQ(read_file(models() / "ggml-small.bin"), "bundled");
  // The temporary name must be gone after a successful copy, so that the model appears under its
  // real name only when it is complete.
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.migrating"));
  // Content that differs from the bundled file would show whether the second start copies again; a
  // file already in place must win.
  write_file(models() / "ggml-small.bin", "user copy");
  StderrLog log;
  // Only the work done at creation matters here, so the manager itself is dropped.
  make();
  EXPECT_EQ(log.take().find("Migrating"), std::string::npos);
  EXPECT_EQ(read_file(models() / "ggml-small.bin"), "user copy");
}

TEST_F(ModelManagerTest, AShippedModelIsInPlaceOnTheFirstStartAndADeletedOneComesBackOnARescan) {
  resource_ = true;
  // Automatic selection fills in a model only after onboarding, and the checks on selected_model
  // below depend on it.
  settings_.set([](settings::AppSettings& s) { s.onboarding_completed = true; });
  write_gguf(dir_.path() / "resources/models/shipped-en.gguf", {.architecture = "pocketsphinx", .name = "Shipped"});
  ModelManagerOptions o = options();
  // The second name has no resource file behind it; it must be passed over without making creation
  // fail.
  o.shipped_models = {"shipped-en.gguf", "not-shipped.gguf"};
  auto created = ModelManager::create(o);
  ASSERT_TRUE(created) << created.error();
  auto& m = *created;
  auto info = m->get_model_info("shipped-en");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_downloaded);
  EXPECT_EQ(settings_.get().selected_model, "shipped-en");
  EXPECT_FALSE(fs::exists(models() / "not-shipped.gguf"));
  EXPECT_FALSE(fs::exists(models() / "shipped-en.gguf.migrating"));

  // Deleted (as the Models page deletes the model in use), it is gone until
  // the user asks for it again; then it is back, and in use again.
  settings_.set([](settings::AppSettings& s) { s.selected_model.clear(); });
  ASSERT_TRUE(m->delete_model("shipped-en"));
  EXPECT_FALSE(m->get_model_info("shipped-en"));
  EXPECT_FALSE(fs::exists(models() / "shipped-en.gguf"));
  // Drops the events of creation and deletion, so that the count below covers the rescan alone.
  events_.clear();
  ASSERT_TRUE(m->rescan_local_models());
  info = m->get_model_info("shipped-en");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_downloaded);
  EXPECT_EQ(settings_.get().selected_model, "shipped-en");
  EXPECT_EQ(events_.payloads("models-updated").size(), 1u);

  // A copy the user changed is theirs: a rescan leaves it alone.
  write_file(models() / "shipped-en.gguf", "user copy");
  ASSERT_TRUE(m->rescan_local_models());
  EXPECT_EQ(read_file(models() / "shipped-en.gguf"), "user copy");
}

// Creation reports its failures as an error text, with the cause appended to the step that failed
// or with the number of the system error.
TEST_F(ModelManagerTest, FailuresOfConstruction) {
  ModelManagerOptions o = options();
  o.app_data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected("no home"); };
  EXPECT_EQ(ModelManager::create(o).error(), "Failed to get app data dir: no home");
  // With a regular file in place of the data folder, the models folder cannot be created below it,
  // and Linux reports error 20, "Not a directory".
  write_file(data(), "a file where the data folder should be");
  auto failed = ModelManager::create(options());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("(os error 20)"), std::string::npos) << failed.error();
}

// One start of the manager: the settings and files it finds, and the selection it must leave in
// the settings.
struct SelectionCase {
  const char* what;
  std::string selected;
  bool onboarded;
  std::vector<std::string> files;  // relative to the models folder; a trailing "/" makes a folder
  std::string expected;
};

// A selection whose files are present is kept, even for a retired id that is no longer listed.
// Otherwise it is cleared, and a replacement is chosen only after onboarding: "turbo" without its
// file becomes empty before onboarding although small is there, while a retired model without
// files becomes "small" after it.
TEST_F(ModelManagerTest, AutomaticSelection) {
  std::vector<SelectionCase> cases{
      {"retired model with its old folder", "parakeet-tdt-0.6b-v2", true, {"parakeet-tdt-0.6b-v2-int8/"},
       "parakeet-tdt-0.6b-v2"},
      {"retired model without files, replaced after onboarding", "parakeet-tdt-0.6b-v2", true,
       {"ggml-small.bin"}, "small"},
      {"retired model with one of two legacy files", "gigaam-v3-e2e-ctc", true, {"giga-am-v3.int8.onnx"},
       "gigaam-v3-e2e-ctc"},
      {"downloaded legacy model kept", "small", true, {"ggml-small.bin", "ggml-large-v3-q5_0.bin"}, "small"},
      {"nothing selected before onboarding", "", false, {"ggml-small.bin"}, ""},
      {"missing model cleared before onboarding", "turbo", false, {"ggml-small.bin"}, ""},
      {"most accurate unranked model", "", true, {"ggml-small.bin", "ggml-large-v3-q5_0.bin"}, "large"},
      {"nothing downloaded", "", true, {}, ""},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the files of the previous case have to go first; the
    // settings are overwritten below for the same reason.
    fs::remove_all(models());
    fs::create_directories(models());
    for (const auto& f : c.files) {
      if (f.ends_with("/")) {
        fs::create_directories(models() / f);
      } else {
        write_file(models() / f, "x");
      }
    }
    settings_.set([&](settings::AppSettings& s) {
      s.selected_model = c.selected;
      s.onboarding_completed = c.onboarded;
    });
    // The selection is made during creation and written to the settings, so the manager is not
    // needed afterwards.
    make();
    EXPECT_EQ(settings_.get().selected_model, c.expected) << c.what;
  }
}

// Every entry says whether the engine runs its family (the catalog's family,
// a file's header, Whisper for the built-in and headerless entries), and
// automatic selection passes over a model the engine cannot load.
TEST_F(ModelManagerTest, MarksWhatTheEngineRunsAndSelectsOnlyThat) {
  runs_ = [](std::string_view arch) { return arch == "pocketsphinx"; };
  // Changed before make(), as the entries are seeded from the catalog at creation. The first entry
  // is the alpha model and the second the beta model.
  catalog_[0].metadata.architecture = "pocketsphinx";
  catalog_[1].metadata.architecture = "parakeet";
  write_file(models() / "ggml-small.bin", "legacy");
  write_gguf(models() / "pocketsphinx-en-us.gguf", {.architecture = "pocketsphinx"});
  write_gguf(models() / "other.gguf", {.architecture = "parakeet"});
  const GgufSpec parakeet{.architecture = "parakeet"};
  hub_file("someone/cached-gguf", "snap1", "cached.gguf", "b1", &parakeet);
  settings_.set([](settings::AppSettings& s) { s.onboarding_completed = true; });

  auto m = make();
  std::map<std::string, bool> runnable;
  for (const auto& info : m->get_available_models()) runnable[info.id] = info.is_runnable;
  // Comparing the whole map also catches a model that is missing or was registered unexpectedly.
  EXPECT_EQ(runnable, (std::map<std::string, bool>{{"acme/alpha-gguf/alpha-Q8_0.gguf", true},
                                                    {"acme/beta-gguf/beta-F16.gguf", false},
                                                    {"small", false}, {"medium", false}, {"turbo", false},
                                                    {"large", false}, {"breeze-asr", false},
                                                    {"pocketsphinx-en-us", true}, {"other", false},
                                                    {"someone/cached-gguf/cached.gguf", false}}));
  // The downloaded Whisper file ranks above the English model, but only the
  // English model can be loaded.
  EXPECT_EQ(settings_.get().selected_model, "pocketsphinx-en-us");
}

// A path is given out only for a model that is known, downloaded, complete and not being
// downloaded at the moment; each check has its own error text.
TEST_F(ModelManagerTest, ModelPathResolution) {
  write_file(models() / "ggml-small.bin", "x");
  write_file(models() / "ggml-small.bin.partial", "x");
  write_file(models() / "ggml-large-v3-q5_0.bin", "x");
  write_file(models() / "beta-F16.gguf", "x");
  write_file(models() / "beta-F16.gguf.partial", "x");
  write_gguf(models() / "mine.gguf", {});
  auto m = make();

  EXPECT_EQ(m->get_model_path("nope").error(), "Model not found: nope");
  // Ids are compared with case, so "Small" is not "small".
  EXPECT_EQ(m->get_model_path("Small").error(), "Model not found: Small");
  EXPECT_EQ(m->get_model_path("turbo").error(), "Model not available: turbo");
  // For a built-in model a ".partial" beside the file means the file is not to be used, even
  // though it exists. The lookup only reports this and deletes nothing.
  EXPECT_EQ(m->get_model_path("small").error(), "Model file is incomplete: small");
  EXPECT_TRUE(fs::exists(models() / "ggml-small.bin.partial"));
  EXPECT_EQ(*m->get_model_path("large"), models() / "ggml-large-v3-q5_0.bin");
  // A hub model found only in the models folder: its stale ".partial" goes.
  EXPECT_EQ(*m->get_model_path("acme/beta-gguf/beta-F16.gguf"), models() / "beta-F16.gguf");
  EXPECT_FALSE(fs::exists(models() / "beta-F16.gguf.partial"));

  // Sets the flag in the registry only; the complete file is still on disk, so the refusal comes
  // from the flag alone.
  m->with_registry([](Registry& r) { r.at("large").is_downloading = true; });
  EXPECT_EQ(m->get_model_path("large").error(), "Model is currently downloading: large");

  events_.clear();
  // The registry still calls both models downloaded, so the lookup has to check the disk and
  // correct the entries itself.
  fs::remove(models() / "mine.gguf");
  fs::remove(models() / "beta-F16.gguf");
  EXPECT_EQ(m->get_model_path("mine").error(), "Complete model file not found: mine");
  EXPECT_FALSE(m->get_model_info("mine"));
  EXPECT_EQ(m->get_model_path("acme/beta-gguf/beta-F16.gguf").error(),
            "Complete model file not found in HF cache or models dir: acme/beta-gguf/beta-F16.gguf");
  auto beta = m->get_model_info("acme/beta-gguf/beta-F16.gguf");
  ASSERT_TRUE(beta);  // a catalog model's own file: kept, not downloaded
  EXPECT_FALSE(beta->is_downloaded);
  // One event for each of the two failed lookups, so that the model list is read again; the
  // payload is the JSON text null.
  EXPECT_EQ(events_.payloads("models-updated"), (std::vector<std::string>{"null", "null"}));
  // An id that is not registered changes nothing and so must not send a third event.
  m->remove_vanished_models("unknown");
  EXPECT_EQ(events_.payloads("models-updated").size(), 2u);
}

// The path is looked up anew on every call, so one manager sees the files come and go.
TEST_F(ModelManagerTest, LanguageDetectorPath) {
  auto m = make();
  EXPECT_FALSE(m->language_detector_path());
  // A folder with the detector's name must not be taken for the model file.
  fs::create_directories(models() / "langid-F16.gguf");
  EXPECT_FALSE(m->language_detector_path());
  fs::remove(models() / "langid-F16.gguf");
  write_file(models() / "langid-F16.gguf", "x");
  EXPECT_EQ(m->language_detector_path(), models() / "langid-F16.gguf");
  fs::path cached = hub_file("acme/langid-gguf", kRevision, "langid-F16.gguf", "l1");
  // Both copies exist now, and the one in the hub cache is preferred to the one in the models
  // folder.
  EXPECT_EQ(m->language_detector_path(), cached);
  // Both files are still on disk, so the empty result of the new manager comes from the missing
  // detector spec alone.
  detector_.reset();
  EXPECT_FALSE(make()->language_detector_path());
}

// ---- Deletion -----------------------------------------------------------------

TEST_F(ModelManagerTest, DeletingAnUnknownModelFails) {
  auto m = make();
  EXPECT_EQ(m->delete_model("nope").error(), "Model not found: nope");
  EXPECT_TRUE(events_.payloads("model-deleted").empty());
}

TEST_F(ModelManagerTest, DeletingAHubModelWithAnUnsharedBlob) {
  fs::path link = hub_file("acme/alpha-gguf", kRevision, "alpha-Q8_0.gguf", "a8");
  fs::path blob = repo_dir("acme/alpha-gguf") / "blobs/a8";
  write_file(models() / "alpha-Q8_0.gguf.partial", "x");
  auto m = make();
  // Started after make(), so the text holds only what the deletion logs.
  StderrLog log;
  ASSERT_TRUE(m->delete_model("acme/alpha-gguf/alpha-Q8_0.gguf").has_value());
  std::string text = log.take();
  EXPECT_FALSE(fs::exists(blob));
  // exists() on the path would follow the link and report false once the blob is gone.
  // symlink_status looks at the link itself and shows whether it was really removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(models() / "alpha-Q8_0.gguf.partial"));
  auto blob_line = text.find("Deleting HF cache blob at: " + blob.string());
  auto link_line = text.find("Deleting HF cache file at: " + link.string());
  ASSERT_NE(blob_line, std::string::npos) << text;
  // The blob goes before its link: if the work stops in between, a dangling link remains, which a
  // later deletion can still clear, instead of a blob that nothing points to.
  EXPECT_LT(blob_line, link_line);
  auto info = m->get_model_info("acme/alpha-gguf/alpha-Q8_0.gguf");
  ASSERT_TRUE(info);  // the catalog model's own file: the entry stays
  EXPECT_FALSE(info->is_downloaded);
  // The payload is the id as a JSON string, hence the escaped quotes.
  EXPECT_EQ(events_.payloads("model-deleted"), std::vector<std::string>{"\"acme/alpha-gguf/alpha-Q8_0.gguf\""});
}

TEST_F(ModelManagerTest, DeletingAHubModelKeepsBlobsOtherLinksUse) {
  const std::string repo = "acme/alpha-gguf";
  fs::path mine = hub_file(repo, kRevision, "alpha-Q4_K_M.gguf", "shared");
  // The blob exists already, so this call only adds a second link to it, under another file name
  // and in another revision.
  fs::path elsewhere = hub_file(repo, "older", "nested/copy.gguf", "shared");  // not a candidate
  auto m = make();
  StderrLog log;
  ASSERT_TRUE(m->delete_model("acme/alpha-gguf/alpha-Q4_K_M.gguf").has_value());
  std::string text = log.take();
  // Removing the blob would break the other link, so only the link of the deleted model goes.
  EXPECT_TRUE(fs::exists(repo_dir(repo) / "blobs/shared"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mine)));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(text.find("Keeping HF cache blob"), std::string::npos);
  // An extra quant of a catalog model leaves the registry.
  EXPECT_FALSE(m->get_model_info("acme/alpha-gguf/alpha-Q4_K_M.gguf"));
}

// The model's file name appears in three revisions, twice as a link to one blob and once as a
// plain file. All three are deleted, and since both links belong to the model, no user of the blob
// remains and it goes too.
TEST_F(ModelManagerTest, DeletingOneContentLinkedFromTwoRevisions) {
  const std::string repo = "acme/alpha-gguf";
  fs::path first = hub_file(repo, kRevision, "alpha-Q8_0.gguf", "same");
  fs::path second = hub_file(repo, "other", "alpha-Q8_0.gguf", "same");
  fs::path plain_dir = repo_dir(repo) / "snapshots/third";
  write_file(plain_dir / "alpha-Q8_0.gguf", "plain copy");
  auto m = make();
  ASSERT_TRUE(m->delete_model("acme/alpha-gguf/alpha-Q8_0.gguf").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(first)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(second)));
  EXPECT_FALSE(fs::exists(plain_dir / "alpha-Q8_0.gguf"));
  EXPECT_FALSE(fs::exists(repo_dir(repo) / "blobs/same"));
}

TEST_F(ModelManagerTest, DeletingADanglingLinkAndNothingAtAll) {
  const std::string repo = "acme/alpha-gguf";
  fs::path link = hub_file(repo, kRevision, "alpha-Q8_0.gguf", "a8");
  // Leaves the link pointing at nothing before the manager starts, so the model counts as not
  // downloaded but still has something to clean up.
  fs::remove(repo_dir(repo) / "blobs/a8");
  fs::path unrelated = repo_dir(repo) / "blobs/unrelated";
  // Without a target, the link gives no blob to delete, and other blobs of the repository must not
  // be touched instead.
  write_file(unrelated, "x");
  auto m = make();
  StderrLog log;
  ASSERT_TRUE(m->delete_model("acme/alpha-gguf/alpha-Q8_0.gguf").has_value());
  EXPECT_EQ(log.take().find("Keeping HF cache blob"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(unrelated));

  // Nothing on disk: still a success with the event.
  ASSERT_TRUE(m->delete_model("acme/beta-gguf/beta-F16.gguf").has_value());
  EXPECT_EQ(events_.payloads("model-deleted").size(), 2u);
}

TEST_F(ModelManagerTest, DeletingModelsFolderFiles) {
  // Only a partial file exists, so "small" is not downloaded; deleting it still has to clear the
  // remains of the download.
  write_file(models() / "ggml-small.bin.partial", "x");
  write_gguf(models() / "mine.gguf", {});
  auto m = make();
  StderrLog log;
  ASSERT_TRUE(m->delete_model("small").has_value());
  std::string text = log.take();
  EXPECT_NE(text.find("Deleting partial file at: " + (models() / "ggml-small.bin.partial").string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.partial"));
  // The entry of a built-in model stays after a deletion, so that the user can download it again.
  EXPECT_TRUE(m->get_model_info("small"));

  fs::remove(models() / "mine.gguf");  // already gone: the entry still leaves
  ASSERT_TRUE(m->delete_model("mine").has_value());
  EXPECT_FALSE(m->get_model_info("mine"));
  EXPECT_EQ(events_.payloads("model-deleted"), (std::vector<std::string>{"\"small\"", "\"mine\""}));
}

TEST_F(ModelManagerTest, AFailedDeletionStopsAndReportsTheSystemError) {
  write_file(models() / "ggml-large-v3-q5_0.bin", "x");
  auto m = make();
  // A file that cannot be deleted: replaced by a folder that is not empty.
  fs::remove(models() / "ggml-large-v3-q5_0.bin");
  write_file(models() / "ggml-large-v3-q5_0.bin" / "inside", "x");
  write_file(models() / "ggml-large-v3-q5_0.bin.partial", "x");
  auto result = m->delete_model("large");
  ASSERT_FALSE(result);
  // A plain remove does not empty a folder; Linux refuses with error 39, whose text is passed on
  // to the caller.
  EXPECT_EQ(result.error(), "Directory not empty (os error 39)");
  // The partial file comes after the model file in the deletion, so it is still there when the
  // first step fails.
  EXPECT_TRUE(fs::exists(models() / "ggml-large-v3-q5_0.bin.partial"));
  EXPECT_TRUE(events_.payloads("model-deleted").empty());
}

// A rescan works on a copy of the registry and then adds only the ids the live registry lacks.
// Entries that changed in the meantime are therefore not overwritten by the older copy.
TEST_F(ModelManagerTest, RescanMergesOnlyVacantKeys) {
  auto m = make();
  Registry copy = m->registry_snapshot();
  write_gguf(models() / "new-model.gguf", {});
  ASSERT_TRUE(m->discover_models_dir(copy).has_value());
  copy.at("small").name = "changed in the copy";
  // "new-model" is the one new key; the renamed "small" exists already and is skipped, name change
  // included.
  EXPECT_EQ(m->insert_vacant(copy), 1u);
  EXPECT_TRUE(m->get_model_info("new-model"));
  EXPECT_EQ(m->get_model_info("small")->name, "Whisper Small");
}

// The models start in reverse name order with equal accuracy, so the result must come from the
// later sort keys. "z" leads them by its speed of 0.9, and "a" comes before "ab" because a prefix
// sorts first.
TEST(DisplayOrder, TiesAreBrokenByNameBytes) {
  std::vector<ModelInfo> models(3);
  models[0].id = models[0].name = "b";
  models[1].id = models[1].name = "ab";
  models[2].id = models[2].name = "a";
  for (auto& m : models) m.accuracy_score = 0.5f;
  ModelInfo faster;
  faster.id = faster.name = "z";
  faster.accuracy_score = 0.5f;
  faster.speed_score = 0.9f;
  models.push_back(faster);
  ModelInfo ranked;
  ranked.id = ranked.name = "ranked";
  models.push_back(ranked);
  // The map gives the catalog rank by id. Any rank puts a model ahead of all unranked ones, so
  // "ranked" leads although its scores were never set.
  sort_for_display(models, {{"ranked", 3}});
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ranked", "z", "a", "ab", "b"}));
}

}  // namespace
}  // namespace vumo::model
