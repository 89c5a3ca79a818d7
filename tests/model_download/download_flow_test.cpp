// The model download flow against a loopback hub and mirror: the language
// detector before a model that needs it, models already present, failures
// and their events, cancellation in every state, and joined requests.
#include <gtest/gtest.h>

#include <thread>

#include "base/sync/clock.h"
#include "fake_hub.h"
#include "managers/model/download/download_flow.h"

namespace vumo::model {
namespace {

using namespace std::chrono_literals;
using namespace vumo::model::testing;

// Each test builds a World in a temporary folder, so the manager, the downloads and the loopback
// hub share a cache, a catalog and an event recorder. Tests that depend on timing run the download
// on a second thread, wait for a signal from the hub or the back-off hook, act, and join. The
// hub's request counts and the recorded events then show what was fetched and what was announced.
// Replies of kind Hold or Pause stay blocked until the server's gate opens, which World's
// destructor does at the latest.
const std::string kAlpha = "acme/alpha-gguf/alpha-Q8_0.gguf";  // languages en, de: needs the detector
const std::string kBeta = "acme/beta-gguf/beta-F16.gguf";      // languages en, en-US: does not

// A manager over a temporary folder, a loopback hub serving the catalog's
// files, and the downloads over both.
class World {
 public:
  explicit World(const fs::path& dir, bool with_detector = true) : dir_(dir), settings_(dir / "settings") {
    // The seeds and lengths all differ, so no two files share bytes or a digest, and sums of sizes
    // are easy to tell apart: 700 for alpha plus 300 for the detector gives 1000.
    alpha = pattern(700, 1);
    beta = pattern(500, 2);
    langid = pattern(300, 3);
    direct = pattern(400, 4);

    entries_.push_back(make_entry("acme/alpha-gguf", "Alpha", {{"alpha-Q8_0.gguf", "Q8_0", alpha.size()}}, "Q8_0"));
    entries_.push_back(make_entry("acme/beta-gguf", "Beta", {{"beta-F16.gguf", "F16", beta.size()}}, "F16"));
    // Both tags reduce to "en", so this entry counts as one language and its download has no
    // detector step.
    entries_.back().metadata.languages = std::vector<std::string>{"en", "en-US"};
    for (auto [repo, file, content] : {std::tuple{"acme/alpha-gguf", "alpha-Q8_0.gguf", &alpha},
                                       std::tuple{"acme/beta-gguf", "beta-F16.gguf", &beta}}) {
      catalog::CatalogModel m;
      m.id = repo;
      m.repository = repo;
      m.revision = kRevision;
      m.role = "asr";
      m.quant = "Q";
      // The digest comes from the bytes the hub really serves, so a normal download verifies;
      // tests that want a mismatch replace the served content later.
      m.files["Q"] = {file, content->size(), sha256_of(*content)};
      models_.push_back(m);
    }
    if (with_detector) {
      detector_ = small_detector();
      // The spec from the fixture is kept except for digest and size, which must match the langid
      // bytes served below.
      detector_->sha256 = sha256_of(langid);
      detector_->size = langid.size();
    }

    serve(kAlpha, alpha);
    serve(kBeta, beta);
    serve("acme/langid-gguf/langid-F16.gguf", langid);

    ModelManagerOptions o;
    o.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return dir_ / "data"; };
    // The manager looks for cached models in the same folder that the hub builder below downloads
    // into; if the two differed, a finished download would not show up as present.
    o.hub_roots = [this] { return std::vector<fs::path>{dir_ / "hub"}; };
    o.catalog_entries = &entries_;
    // The manager gets the address of the optional, which stays empty when with_detector is false;
    // that is how a catalog without a detector is set up.
    o.language_detector = &detector_;
    o.settings = &settings_.store();
    o.events = &events;
    o.runs_architecture = [](std::string_view) { return true; };  // an engine that runs every family
    manager = *ModelManager::create(o);

    // A legacy-style direct download from the loopback server.
    hub.add_plain_file("/direct/model.bin", {direct, ""});
    manager->with_registry([&](Registry& r) {
      ModelInfo m;
      m.id = "direct";
      m.name = "Direct";
      m.filename = "model.bin";
      m.source = UrlSource{hub.base() + "/direct/model.bin", sha256_of(direct)};
      m.is_runnable = true;
      r.emplace("direct", m);
      // A copy of "direct" with the same URL, so a fetch made for it by mistake would raise the
      // request count of /direct/model.bin.
      ModelInfo unrunnable = m;
      unrunnable.id = "unrunnable";
      unrunnable.is_runnable = false;
      r.emplace("unrunnable", unrunnable);
      // Copied from the runnable entry, so its missing download source is the one reason for it to
      // be refused.
      ModelInfo local = m;
      local.id = "mine";
      local.source = LocalSource{};
      r.emplace("mine", local);
    });

    ModelDownloadOptions d;
    d.hub.clock = &clock;
    // Returning true lets the retry go ahead. By default that happens at once, so failing hubs
    // cost no real time; with backoff_waits set, the hook blocks until the token is cancelled and
    // then returns false, with 20 seconds as the limit against a hang.
    d.hub.backoff_sleep = [this](Clock::duration, const CancelToken& c) {
      backing_off.notify();
      return backoff_waits ? !c.wait_for(20s) : true;
    };
    d.hub.hub_builder = [this]() -> std::expected<hub::HubApiBuilder, hub::HubError> {
      hub::HubApiBuilder b{hub::HubCache(dir_ / "hub")};
      b.with_endpoint(hub.base());
      return b;
    };
    d.mirror_base_url = hub.base() + "/mirror";
    d.catalog_models = &models_;
    downloads = std::make_unique<ModelDownloads>(manager, std::move(d));
  }
  // The gate opens first so that server threads blocked on a held reply can finish. The downloads
  // are then destroyed by hand because their options point at models_, which is declared later and
  // would otherwise be destroyed before them.
  ~World() {
    hub.server().gate().open();
    downloads.reset();
  }

  // The hub serves `id`'s file (and its mirror) with the given behaviour.
  void serve(const std::string& id, const std::string& content,
             std::function<Answer(int)> hub_answer = [](int) { return Answer::Serve; },
             std::function<Answer(int)> mirror_answer = [](int) { return Answer::Fail; }) {
    // The last slash separates repository and file: "acme/beta-gguf/beta-F16.gguf" gives
    // "acme/beta-gguf" and "beta-F16.gguf".
    const auto slash = id.rfind('/');
    const std::string repo = id.substr(0, slash), file = id.substr(slash + 1);
    hub.add_hub_file(repo, kRevision, file, {content, sha256_of(content), std::move(hub_answer)});
    hub.add_plain_file("/mirror/" + repo + "/" + kRevision + "/" + file, {content, "", std::move(mirror_answer)});
  }
  // Must build the same path as FakeHub::add_hub_file, since data_requests looks it up with at()
  // and throws for an unknown path.
  std::string hub_path(const std::string& id) const {
    const auto slash = id.rfind('/');
    return "/" + id.substr(0, slash) + "/resolve/" + kRevision + "/" + id.substr(slash + 1);
  }
  // Takes the lock because download threads change the map while a test is looking at it.
  bool registered() {
    std::lock_guard lock(manager->active_downloads()->mutex);
    return !manager->active_downloads()->entries.empty();
  }

  std::string alpha, beta, langid, direct;
  FakeHub hub;
  FakeClock clock;
  RecordingEventSink events;
  Signal backing_off;
  // A plain bool read on the download thread, so set it before that thread starts.
  bool backoff_waits = false;
  std::shared_ptr<ModelManager> manager;
  std::unique_ptr<ModelDownloads> downloads;

 private:
  fs::path dir_;
  SettingsHarness settings_;
  // The manager and download options hold pointers into these members, so they are filled in the
  // constructor and left alone afterwards.
  std::vector<catalog::CatalogEntry> entries_;
  std::vector<catalog::CatalogModel> models_;
  std::optional<catalog::LanguageDetectorSpec> detector_;
};

TEST(LanguagesNeedDetector, OnlyWhenThePrimarySubtagsDiffer) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(languages_need_detector(V{"en", "de"}));
  EXPECT_TRUE(languages_need_detector(V{"en", "en-US", "fr"}));
  // Region and script suffixes are ignored, after a hyphen or an underscore, so "en" and "en_GB"
  // count as one language. "no" and "nb" are also treated as the same, and an empty list needs no
  // detector.
  for (const V& v : {V{}, V{"en"}, V{"en", "en-US"}, V{"no", "nb"}, V{"en", "en_GB"}, V{"zh-Hans", "zh-Hant"}})
    EXPECT_FALSE(languages_need_detector(v)) << v.size();
}

TEST(DownloadFlow, CatalogFilesHaveOneMirror) {
  TempDir dir;
  World w(dir.path());
  EXPECT_EQ(w.downloads->mirrors_for(kAlpha),
            (std::vector<MirrorSource>{{w.hub.base() + "/mirror/acme/alpha-gguf/" + kRevision + "/alpha-Q8_0.gguf",
                                        sha256_of(w.alpha), w.alpha.size()}}));
  // A model outside the catalog has no mirror, and neither has an id that names a repository
  // without a file.
  EXPECT_TRUE(w.downloads->mirrors_for("someone/else-gguf/else.gguf").empty());
  EXPECT_TRUE(w.downloads->mirrors_for("acme/alpha-gguf").empty());
}

TEST(DownloadFlow, TheDetectorComesFirstAndCountsIntoTheModelsProgress) {
  TempDir dir;
  World w(dir.path());
  auto done = w.downloads->download_model(kAlpha);
  ASSERT_TRUE(done) << done.error().message;

  EXPECT_EQ(w.hub.order(), (std::vector<std::string>{w.hub_path("acme/langid-gguf/langid-F16.gguf"), w.hub_path(kAlpha)}));
  // 700 + 300 = 1000. The first event must already show this total, so the bar does not jump when
  // the model follows the detector.
  const std::uint64_t total = w.alpha.size() + w.langid.size();
  auto progress = w.events.payloads("model-download-progress");
  ASSERT_GE(progress.size(), 2u);
  // Events sent during the detector step carry the model's id too, so a listener sees one download
  // from start to end.
  for (const auto& p : progress) EXPECT_NE(p.find(R"("model_id":")" + kAlpha + "\""), std::string::npos) << p;
  EXPECT_NE(progress.front().find(fmt::format(R"("total":{})", total)), std::string::npos) << progress.front();
  EXPECT_NE(progress.back().find(fmt::format(R"("downloaded":{},"total":{})", total, total)), std::string::npos)
      << progress.back();
  // Payloads are JSON, so a bare id arrives as a string with its quotes.
  EXPECT_EQ(w.events.payloads("model-download-complete"), std::vector<std::string>{"\"" + kAlpha + "\""});

  auto info = *w.manager->get_model_info(kAlpha);
  EXPECT_TRUE(info.is_downloaded);
  EXPECT_FALSE(info.is_downloading);
  EXPECT_FALSE(w.registered());
  EXPECT_TRUE(w.manager->language_detector_path());
}

TEST(DownloadFlow, PresentModelsNeedNoTransfer) {
  TempDir dir;
  World w(dir.path());
  ASSERT_TRUE(w.downloads->download_model(kBeta));
  ASSERT_TRUE(w.downloads->download_model("direct"));
  // Planted after the first download has finished, so the next request finds the complete file and
  // this remnant side by side.
  write_file(dir.path() / "data/models/model.bin.partial", "left over");
  // Drops the completion events of the first round, so the check below sees those of the repeated
  // requests alone.
  w.events.clear();

  // Hub model in the cache: "complete" again; direct model on disk: its
  // leftover partial file goes, no event.
  ASSERT_TRUE(w.downloads->download_model(kBeta));
  ASSERT_TRUE(w.downloads->download_model("direct"));
  EXPECT_EQ(w.events.payloads("model-download-complete"), std::vector<std::string>{"\"" + kBeta + "\""});
  EXPECT_FALSE(fs::exists(dir.path() / "data/models/model.bin.partial"));
  // The count covers both rounds: one request from the first, none from the second.
  EXPECT_EQ(w.hub.data_requests(w.hub_path(kBeta)), 1);
  EXPECT_EQ(w.hub.data_requests("/direct/model.bin"), 1);
  EXPECT_EQ(read_file(dir.path() / "data/models/model.bin"), w.direct);
}

TEST(DownloadFlow, FailuresLeaveNoMarkBehind) {
  TempDir dir;
  World w(dir.path());
  // Replaces the served bytes while the registry keeps the digest of the original content, so the
  // transfer succeeds and verification fails.
  w.hub.add_plain_file("/direct/model.bin", {"not the expected bytes", ""});
  struct Case {
    std::string id;
    std::string error_start;
  };
  for (const auto& c : std::vector<Case>{{"nope", "Model not found: nope"},
                                         {"mine", "No download source for model"},
                                         {"unrunnable", "Not supported by this version's speech engine"},
                                         {"direct", "Download verification failed for model direct"}}) {
    auto done = w.downloads->download_model(c.id);
    ASSERT_FALSE(done) << c.id;
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test;
    // any detail after the prefix is left open.
    EXPECT_EQ(done.error().message.rfind(c.error_start, 0), 0u) << done.error().message;
    EXPECT_FALSE(done.error().joined);
  }
  EXPECT_FALSE(w.manager->get_model_info("direct")->is_downloading);
  EXPECT_FALSE(w.registered());
  EXPECT_TRUE(w.events.payloads("model-download-complete").empty());
  // The model the engine cannot run was refused before anything was fetched:
  // the one request is the direct model's.
  EXPECT_EQ(w.hub.data_requests("/direct/model.bin"), 1);
}

TEST(DownloadFlow, CancellationInEveryState) {
  enum class State { DetectorStep, HubAttempt, BackOff, Mirror, Direct };
  // Each state gets its own folder and World, so no cached file or event carries over from the one
  // before.
  for (State state : {State::DetectorStep, State::HubAttempt, State::BackOff, State::Mirror, State::Direct}) {
    SCOPED_TRACE(static_cast<int>(state));
    TempDir dir;
    World w(dir.path());
    std::string id = kBeta;
    if (state == State::DetectorStep) {
      id = kAlpha;
      // The request is for alpha but the held file is the detector's, so the cancel arrives before
      // alpha's own transfer has begun.
      w.serve("acme/langid-gguf/langid-F16.gguf", w.langid, [](int) { return Answer::Hold; });
    } else if (state == State::HubAttempt) {
      w.serve(kBeta, w.beta, [](int) { return Answer::Hold; });
    } else if (state == State::BackOff) {
      // The hub answers 500, which sends the download into the back-off hook, and the hook now
      // blocks there until the cancel.
      w.backoff_waits = true;
      w.serve(kBeta, w.beta, [](int) { return Answer::Fail; });
    } else if (state == State::Mirror) {
      // Back-offs return at once here, so the hub attempts run out quickly and the download moves
      // on to the mirror, which holds its reply.
      w.serve(kBeta, w.beta, [](int) { return Answer::Fail; }, [](int) { return Answer::Hold; });
    } else {
      id = "direct";
      w.hub.add_plain_file("/direct/model.bin", {w.direct, "", [](int) { return Answer::Hold; }});
    }

    std::expected<void, DownloadFailure> done;
    std::thread t([&] { done = w.downloads->download_model(id); });
    // In the back-off state no request is held at the server, so the hook's own signal tells that
    // the download has got there.
    if (state == State::BackOff) {
      ASSERT_TRUE(w.backing_off.wait());
    } else {
      ASSERT_TRUE(w.hub.holding().wait());
    }
    EXPECT_TRUE(w.manager->get_model_info(id)->is_downloading);
    w.downloads->cancel_download(id);
    // Checked before the join: the model must stop showing as downloading when cancel_download
    // returns, not when the worker thread ends.
    EXPECT_FALSE(w.manager->get_model_info(id)->is_downloading);
    // The gate is still closed, so a held reply cannot end the transfer; the thread has to come
    // back because of the cancel.
    t.join();

    // A cancelled download returns success, not an error; the cancelled event is what tells it
    // apart from a finished one.
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(w.events.payloads("model-download-cancelled"), std::vector<std::string>{"\"" + id + "\""});
    EXPECT_TRUE(w.events.payloads("model-download-complete").empty());
    EXPECT_TRUE(w.events.payloads("model-download-failed").empty());
    EXPECT_FALSE(w.manager->get_model_info(id)->is_downloading);
    EXPECT_FALSE(w.registered());
  }
}

TEST(DownloadFlow, ASecondRequestJoinsTheRunningDownload) {
  TempDir dir;
  World w(dir.path());
  LogCapture logs;
  w.serve(kBeta, w.beta, [](int) { return Answer::Pause; });

  std::expected<void, DownloadFailure> first, second;
  std::thread a([&] { first = w.downloads->download_model(kBeta); });
  ASSERT_TRUE(w.hub.holding().wait());
  std::thread b([&] { second = w.downloads->download_model(kBeta); });
  // The gate may open once the second request has joined. If it opened earlier, that request could
  // find the model already present and send a second completion event. The wait gives up after
  // 2000 sleeps of 1 ms.
  for (int i = 0; i < 2000 && !logs.contains("is already running; waiting for it"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(logs.contains("is already running; waiting for it"));
  w.hub.server().gate().open();
  a.join();
  b.join();

  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(w.hub.data_requests(w.hub_path(kBeta)), 1);
  // The joined request gets the result but announces nothing itself.
  EXPECT_EQ(w.events.payloads("model-download-complete").size(), 1u);
  EXPECT_FALSE(w.registered());
}

TEST(DownloadFlow, ARequestAfterACancelWaitsForTheOldDownloadToStop) {
  TempDir dir;
  World w(dir.path());
  // The old download's entry is cancelled but still there; its end comes later.
  auto stopping = std::make_shared<DownloadEnd>();
  CancelToken old;
  old.cancel();
  {
    std::lock_guard lock(w.manager->active_downloads()->mutex);
    // Entered by hand to freeze the moment between a cancel and the end of its download, which a
    // real transfer would pass through too quickly to test.
    w.manager->active_downloads()->entries.emplace(kBeta, ActiveDownload{old, stopping});
  }
  std::expected<void, DownloadFailure> done;
  std::thread t([&] { done = w.downloads->download_model(kBeta); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.hub.data_requests(w.hub_path(kBeta)), 0);
  {
    std::lock_guard lock(w.manager->active_downloads()->mutex);
    // The entry goes before the end is signalled, so the waiting request finds the id free when it
    // wakes.
    w.manager->active_downloads()->entries.erase(kBeta);
  }
  stopping->finish({});
  t.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(w.hub.data_requests(w.hub_path(kBeta)), 1);
}

TEST(DownloadFlow, DetectorDownloadsAreSerialised) {
  TempDir dir;
  World w(dir.path());
  w.serve("acme/langid-gguf/langid-F16.gguf", w.langid, [](int) { return Answer::Pause; });
  std::expected<void, std::string> first;
  std::thread a([&] { first = w.downloads->download_language_detector(); });
  // Once the request is held, the first caller is in the middle of its transfer and owns the
  // detector lock.
  ASSERT_TRUE(w.hub.holding().wait());

  // Waiting for the lock ends at once on cancellation.
  CancelToken cancelled;
  cancelled.cancel();
  auto gave_up = w.downloads->ensure_language_detector({std::nullopt, "x", 0}, cancelled);
  // Giving up on a cancel is a value of false, not an error; true means the detector is there.
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(*gave_up);

  // A second caller waits, then finds the file the first one fetched.
  std::expected<bool, std::string> second;
  std::thread b([&] { second = w.downloads->ensure_language_detector({std::nullopt, "y", 0}, CancelToken()); });
  // Whether the second caller starts before or after the gate opens, it ends with one request: it
  // either waits for the lock or finds the file.
  w.hub.server().gate().open();
  a.join();
  b.join();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(w.hub.data_requests(w.hub_path("acme/langid-gguf/langid-F16.gguf")), 1);
}

TEST(DownloadFlow, LanguageDetectorCommand) {
  TempDir dir;
  {
    World w(dir.path());
    ASSERT_TRUE(w.downloads->download_language_detector());
    ASSERT_TRUE(w.downloads->download_language_detector());  // present: no transfer
    EXPECT_EQ(w.hub.data_requests(w.hub_path("acme/langid-gguf/langid-F16.gguf")), 1);
    // Two events for one transfer: a detector that is already present is still announced as
    // complete, under a fixed id in place of a model's.
    EXPECT_EQ(w.events.payloads("model-download-complete"),
              (std::vector<std::string>{"\"language-detector\"", "\"language-detector\""}));
    EXPECT_FALSE(w.registered());
  }
  TempDir other;
  // Without a detector in the catalog the command fails, and the same message goes to the caller
  // and into the failed event.
  World none(other.path(), false);
  auto r = none.downloads->download_language_detector();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The catalog names no language detector");
  EXPECT_EQ(none.events.payloads("model-download-failed"),
            std::vector<std::string>{
                R"({"error":"The catalog names no language detector","model_id":"language-detector"})"});
}

}  // namespace
}  // namespace vumo::model
