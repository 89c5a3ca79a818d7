/*
 * Checks the store through real files in a fresh folder per test. Most tests swap in a manual
 * timer, so an automatic save happens when the test fires it, on the test's own thread, and no
 * waiting is needed. One test uses the real timer and polls for its result. What happens when a
 * process dies or exits is tested in a forked child, whose file the parent then inspects. Stores
 * save on registry destruction too, so inner scopes decide when that happens.
 */
#include "platform/shell/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/shell/store/fake_save_timer.h"
#include "tests/support/temp_dir.h"

namespace vumo::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing file reads as an empty string, which the polling in the real timer test relies on.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type bits and keeps the permissions: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vumo::testing::fresh_test_dir("vumo-store");
  }
  void TearDown() override { fs::remove_all(root_); }

  StoreOptions manual_options() {
    StoreOptions options;
    options.timer_factory = timers_.factory();
    // This folder is not created here, so tests that save into it also show that the store creates
    // it.
    options.base_dir = root_ / "data";
    return options;
  }

  fs::path root_;
  // Holds plain pointers to timers that the stores own, so a pointer must not be used once its
  // store is gone.
  ManualTimers timers_;
};

TEST_F(StoreTest, OnePathOneStore) {
  StoreRegistry registry(manual_options());
  auto a = registry.open("settings_store.json");
  // The same file, spelled as an absolute path with a redundant dot.
  auto b = registry.open(root_ / "data" / "." / "settings_store.json");
  ASSERT_TRUE(a && b);
  // This is the shared pointer's get, so the two store addresses are compared, not stored values.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->path(), root_ / "data" / "settings_store.json");

  EXPECT_EQ((*a)->get("settings"), std::nullopt);
  (*a)->set("settings", json{{"theme", "dark"}});
  EXPECT_EQ((*b)->get("settings"), (json{{"theme", "dark"}}));

  // Without a base folder a relative path has nothing to be resolved against, so the open must
  // fail.
  StoreOptions no_base_options;
  no_base_options.timer_factory = timers_.factory();
  StoreRegistry no_base(no_base_options);
  EXPECT_FALSE(no_base.open("settings_store.json").has_value());
}

TEST_F(StoreTest, AutomaticSaveWritesAPrivateFileInAPrivateFolder) {
  StoreRegistry registry(manual_options());
  auto store = *registry.open("nested/settings_store.json");
  // The newest timer belongs to the store just opened, as timers are listed in order of creation.
  ManualSaveTimer& timer = *timers_.timers->back();
  EXPECT_EQ(timer.armed(), std::nullopt);

  // The keys are given as b, then a, so the order check below cannot pass just by keeping
  // insertion order.
  store->set("settings", json{{"b", 1}, {"a", true}});
  EXPECT_EQ(timer.armed(), std::chrono::milliseconds(100));
  const fs::path file = root_ / "data" / "nested" / "settings_store.json";
  EXPECT_FALSE(fs::exists(file)) << "nothing is written before the delay";

  // The save runs inside this call, so the file can be checked right after it.
  ASSERT_TRUE(timer.fire());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", {{"a", true}, {"b", 1}}}}));
  EXPECT_LT(read_file(file).find("\"a\""), read_file(file).find("\"b\"")) << "keys in byte order";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root_ / "data"), 0700u);
  EXPECT_EQ(mode_of(root_ / "data" / "nested"), 0700u);
  EXPECT_FALSE(store->dirty());

  // A fresh registry reads what was saved.
  StoreRegistry again(manual_options());
  EXPECT_EQ((*again.open(file))->get("settings"), (json{{"a", true}, {"b", 1}}));
}

TEST_F(StoreTest, RealTimerSavesAfterTheDelay) {
  StoreOptions options;
  options.autosave_delay = std::chrono::milliseconds(1);
  StoreRegistry registry(options);
  const fs::path file = root_ / "s.json";
  auto store = *registry.open(file);
  store->set("k", 1);
  store->set("k", 2);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Until the file exists the text is empty, and the parse gives a discarded value that equals
  // nothing, without throwing. With a 1 ms delay the value 1 may be saved by itself first, so the
  // loop waits for 2.
  auto saved = [&] { return json::parse(read_file(file), nullptr, false) == json{{"k", 2}}; };
  while (!saved() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(saved());
}

TEST_F(StoreTest, CrashBetweenWriteAndRenameKeepsTheOldFile) {
  const fs::path file = root_ / "data" / "settings_store.json";
  {
    StoreRegistry registry(manual_options());
    auto store = *registry.open(file);
    store->set("settings", json{{"theme", "light"}});
    ASSERT_TRUE(store->save().has_value());
  }
  // Compared byte for byte later, so even a rewrite with equal values but other formatting would
  // show.
  const std::string before = read_file(file);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StoreOptions options = manual_options();
    // At this point the new text is complete in the temporary file but the old file is still in
    // place. _exit skips destructors and exit hooks, so no second save can run; the code 42 tells
    // the parent that this point was reached.
    options.before_rename = [](const fs::path&) { ::_exit(42); };  // the process dies here
    StoreRegistry registry(options);
    auto store = *registry.open(file);
    store->set("settings", json{{"theme", "dark"}});
    (void)store->save();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42) << "the save must have reached the rename";

  EXPECT_EQ(read_file(file), before);
  StoreRegistry registry(manual_options());
  // The old file must also still load, not just be unchanged.
  EXPECT_EQ((*registry.open(file))->get("settings"), (json{{"theme", "light"}}));
}

// A folder or a FIFO where the store file should be: neither may end the
// program or block its start; each is kept aside like any unreadable file.
TEST_F(StoreTest, StoreFileThatIsNoRegularFileIsKeptAside) {
  const fs::path file = root_ / "data" / "settings_store.json";
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO" : "folder");
    // Each round starts without the file kept aside by the one before.
    fs::remove_all(root_ / "data");
    fs::create_directories(root_ / "data");
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    else fs::create_directories(file / "inside");

    ::testing::internal::CaptureStderr();
    StoreRegistry registry(manual_options());
    auto store = *registry.open(file);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(file));
    store->set("settings", json{{"a", 1}});
    // Succeeds because moving the folder or FIFO away has freed the name for a regular file.
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", {{"a", 1}}}}));
  }
}

TEST_F(StoreTest, UnreadableFileIsKeptAsideAndTheStoreStartsEmpty) {
  const fs::path file = root_ / "data" / "settings_store.json";
  struct Case { const char* name; std::string text; };
  // The first and third are invalid JSON, the second is valid but no object, and the last is a
  // well-formed object far beyond the nesting limit of 128.
  const Case cases[] = {{"broken JSON", "{\"settings\": {"},
                        {"not an object", "[1, 2]"},
                        {"empty file", ""},
                        {"nested 40,000 levels", "{\"settings\": " + std::string(40000, '[') + std::string(40000, ']') + "}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the folder lets each case expect exactly one kept file.
    fs::remove_all(root_ / "data");
    fs::create_directories(root_ / "data");
    std::ofstream(file, std::ios::binary) << c.text;

    ::testing::internal::CaptureStderr();
    StoreRegistry registry(manual_options());
    auto store = *registry.open(file);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("is unreadable"), std::string::npos) << err;
    EXPECT_EQ(store->get("settings"), std::nullopt);
    EXPECT_FALSE(fs::exists(file));

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(root_ / "data"))
      if (entry.path().extension() == ".corrupt") kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    // The file is moved, not rewritten, so its bytes must be unchanged.
    EXPECT_EQ(read_file(kept[0]), c.text);
    // The name goes on with the UTC time, whose year starts with 20.
    EXPECT_TRUE(kept[0].filename().string().starts_with("settings_store.json.20"));
    EXPECT_EQ(store->kept_aside(), std::optional(kept[0]));

    store->set("settings", json::object());
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(read_file(kept[0]), c.text) << "the copy survives later saves";
  }
}

TEST_F(StoreTest, TextThatIsNotUtf8IsSavedReplaced) {
  StoreRegistry registry(manual_options());
  auto store = *registry.open("s.json");
  // The byte 0xFF never occurs in valid UTF-8. The save writes U+FFFD in its place, the bytes EF
  // BF BD, and keeps the rest of the text.
  store->set("name", std::string("mic \xff"));
  ASSERT_TRUE(store->save().has_value());
  EXPECT_EQ(json::parse(read_file(root_ / "data" / "s.json"))["name"], "mic \xEF\xBF\xBD");
}

TEST_F(StoreTest, FailedSaveIsReportedAndStaysPending) {
  // A regular file stands where the store needs its parent folder, so the save fails before it
  // creates a temporary file.
  std::ofstream(root_ / "blocker") << "a file where a folder should be";
  StoreRegistry registry(manual_options());
  auto store = *registry.open(root_ / "blocker" / "settings_store.json");
  store->set("settings", 1);
  auto saved = store->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("cannot create folder"), std::string::npos) << saved.error();
  // The snapshot had cleared the flag; the failure sets it again. The registry's destructor
  // therefore tries once more at the end of the test and logs that failure.
  EXPECT_TRUE(store->dirty());
}

TEST_F(StoreTest, ChangesAreSavedWhenTheRegistryGoesAway) {
  const fs::path file = root_ / "data" / "settings_store.json";
  {
    // The manual timer is never fired, so the write can come only from the registry's destructor
    // at the end of this scope.
    StoreRegistry registry(manual_options());
    (*registry.open(file))->set("settings", "kept");
  }
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", "kept"}}));
}

TEST_F(StoreTest, ProcessStoresAreSavedAtExit) {
  const fs::path file = root_ / "exit" / "settings_store.json";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child uses the process registry, which has default options and no base folder, so the path
  // must be absolute.
  if (child == 0) {
    auto store = process_stores().open(file);
    // A separate code, so that a failed open is not taken for a clean exit.
    if (!store) ::_exit(2);
    (*store)->set("settings", json{{"theme", "dark"}});
    // Unlike _exit, this runs the exit hook that flushes the registry.
    std::exit(0);  // well before the 100 ms automatic save
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", {{"theme", "dark"}}}}));
}

}  // namespace
}  // namespace vumo::store
