// A dictation's surroundings for tests: a scripted microphone, a scripted
// transcriber, and a context whose user-visible effects (tray, overlay,
// notices, events, paste hand-offs) all land in one ordered trace.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/dictation.h"
#include "actions/transcribe_action.h"
#include "base/sync/channel.h"
#include "managers/history/history_manager.h"
#include "tests/support/history_fixtures.h"

namespace vumo::actions::testing {

// Everything the user would notice, in order: "tray:Recording",
// "overlay:transcribing", "hide", "raise:TranscriptionFailed",
// "store:NoModelSelected", "event:<name> <payload>", "paste", "sound".
class Trace final : public EventSink {
 public:
  // Entries stand in the order in which callers get the lock, so effects coming from the test's
  // thread and from pool threads end up in one sequence.
  void add(std::string s) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(s));
  }
  // The payload follows the name after one space, so an event `x` with payload `{}` is stored as
  // "event:x {}". An empty payload still leaves the space at the end.
  void emit(std::string_view name, std::string payload) override {
    add("event:" + std::string(name) + " " + payload);
  }
  // Hands out a copy, so a test can walk the list while a pool thread goes on adding to it.
  std::vector<std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Items that start with `prefix`.
  std::vector<std::string> with(std::string_view prefix) const {
    // Filters a snapshot taken by items(), which takes the lock itself. Holding mutex_ here as
    // well would deadlock, since it is not recursive.
    std::vector<std::string> out;
    for (auto& i : items())
      if (i.starts_with(prefix)) out.push_back(i);
    return out;
  }
  // Matches by prefix, not by whole item: "tray:" is found in "tray:Idle", and an empty prefix is
  // found as soon as the trace holds anything.
  bool has(std::string_view prefix) const { return !with(prefix).empty(); }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// The switch has no default case; a value outside the three enumerators ends at "?" below.
inline std::string tray_name(TrayIconState s) {
  switch (s) {
    case TrayIconState::Idle: return "Idle";
    case TrayIconState::Recording: return "Recording";
    case TrayIconState::Transcribing: return "Transcribing";
  }
  return "?";
}

// A microphone without audio, kept as a small state machine under mutex_. binding_ names the
// recording that holds the microphone, stopping_ marks it while take_recording finishes it, and
// set_aside_ names one that was parked so that another can start. The public fields script the
// answers and carry no lock of their own, so set them before other threads use the object.
class FakeMicrophone final : public DictationMicrophone {
 public:
  bool is_recording() override {
    std::lock_guard lock(mutex_);
    // A recording being stopped no longer counts as recording, although binding_ stays set until
    // take_recording is done with it.
    return binding_ && !stopping_;
  }
  std::optional<std::string> recording_binding() override {
    std::lock_guard lock(mutex_);
    if (stopping_) return std::nullopt;
    return binding_;
  }
  std::uint64_t cancel_generation() override { return cancel_.load(); }
  std::expected<void, RecordingStartFailure> try_start_recording(const std::string& binding_id, VadMode vad) override {
    std::lock_guard lock(mutex_);
    // Noted before the refusals below, so last_vad shows the mode of the last attempt, even a
    // failed one.
    last_vad = vad;
    // The scripted failure comes first and applies whether or not a recording runs.
    if (start_failure) return std::unexpected(*start_failure);
    // binding_ is still set while a recording is being stopped, so a start made from
    // on_finish_stop is refused too. A recording set aside does not stand in the way.
    if (binding_) return std::unexpected(RecordingStartFailure{"Already recording", RecordingStartFailure::Capture::None});
    binding_ = binding_id;
    return {};
  }
  std::expected<void, std::string> ensure_vad() override {
    ++vad_loads;
    return {};
  }
  void advance_recording_generation() override { ++recording_generation; }
  void restore_output_mute() override { ++mute_restores; }
  // Never waits: a recording still running refuses the start.
  std::expected<void, RecordingStartFailure> try_start_recording_ahead(const std::string& binding_id, VadMode vad,
                                                                        std::chrono::nanoseconds) override {
    // Counts attempts, refused ones included.
    ++ahead_starts;
    return try_start_recording(binding_id, vad);
  }
  bool set_aside_recording(const std::string& binding_id) override {
    std::lock_guard lock(mutex_);
    // An empty binding_ compares unequal to every id, so this also covers the case where nothing
    // is recording.
    if (binding_ != binding_id || stopping_) return false;
    // Emptying binding_ frees the microphone for the next start, while set_aside_ keeps the id for
    // take_recording. An id set aside earlier is replaced.
    binding_.reset();
    set_aside_ = binding_id;
    return true;
  }
  bool holds_set_aside(const std::string& binding_id) override {
    std::lock_guard lock(mutex_);
    return set_aside_ == binding_id;
  }
  // Ends the recording of `binding_id` and returns the scripted samples. The caller passes the
  // cancel generation it read earlier; if a cancel has raised it since, the samples are withheld.
  // With 0 passed in and one cancel_recording() during the stop, cancel_ is 1 and the result is
  // nullopt.
  std::optional<std::vector<float>> take_recording(const std::string& binding_id,
                                                   std::uint64_t cancel_generation) override {
    {
      std::lock_guard lock(mutex_);
      // A recording set aside has already given up the microphone, so it is handed over without
      // the stopping phase and without on_finish_stop. It is looked at first, so it wins over a
      // running recording with the same id.
      if (set_aside_ == binding_id) {
        set_aside_.reset();
        if (cancel_.load() != cancel_generation) return std::nullopt;
        return samples;
      }
      if (binding_ != binding_id || stopping_) return std::nullopt;
      // Marks the stop as under way, so a second take_recording for the same id gets nothing. The
      // block then ends to release the lock.
      stopping_ = true;
    }
    // Runs without the lock, so the hook can call back into this microphone, for example
    // cancel_recording(), without deadlocking.
    if (on_finish_stop) on_finish_stop();
    std::lock_guard lock(mutex_);
    // The microphone is freed before the generation is compared, so a cancelled stop leaves it
    // ready for the next start as well.
    binding_.reset();
    stopping_ = false;
    if (cancel_.load() != cancel_generation) return std::nullopt;
    // A copy: later recordings return the same samples until the test changes them.
    return samples;
  }
  bool digital_silence() override { return silence; }
  std::optional<RecordingStartFailure> recording_failure() override { return cut_short; }
  bool cancel_recording() override {
    std::lock_guard lock(mutex_);
    // Worked out before anything is cleared. A recording already in its stopping phase does not
    // count, so cancelling during on_finish_stop returns false.
    bool was = (binding_ && !stopping_) || set_aside_;
    // Raised even when nothing is recording: this is how a take_recording in its stopping phase
    // learns of the cancel, as binding_ is left to it.
    ++cancel_;
    if (binding_ && !stopping_) binding_.reset();
    set_aside_.reset();
    return was;
  }
  // Unlike cancel_recording, this leaves the cancel generation and a recording set aside as they
  // are.
  bool discard_recording() override {
    std::lock_guard lock(mutex_);
    if (!binding_ || stopping_) return false;
    binding_.reset();
    return true;
  }
  // Starts a recording directly, as a successful start would.
  void begin(const std::string& binding_id) {
    // Skips the scripted failure, the check for a running recording and last_vad, and replaces a
    // binding already held.
    std::lock_guard lock(mutex_);
    binding_ = binding_id;
  }

  // Set to nullopt, take_recording returns nothing even for a recording that ran its course.
  std::optional<std::vector<float>> samples = std::vector<float>(32000, 0.25f);
  bool silence = false;
  std::optional<RecordingStartFailure> start_failure;
  std::optional<RecordingStartFailure> cut_short;  // the last recording's microphone failure
  // Called on the thread that runs take_recording, between the two locked sections, so a test can
  // act in the middle of a stop.
  std::function<void()> on_finish_stop;
  std::optional<VadMode> last_vad;
  std::atomic<int> vad_loads{0}, mute_restores{0}, recording_generation{0}, ahead_starts{0};

 private:
  std::mutex mutex_;
  std::optional<std::string> binding_;
  std::optional<std::string> set_aside_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> cancel_{0};
};

// Each answer comes from a public field and most calls only bump a counter; the trace is held by
// reference and must outlive this object.
class FakeTranscriber final : public DictationTranscriber {
 public:
  explicit FakeTranscriber(Trace& trace) : trace_(trace) {}
  // Returns `load_starts` and leaves `loaded` as it is: a test that wants the model to appear
  // later sets that itself.
  bool initiate_model_load(bool) override {
    ++load_requests;
    return load_starts;
  }
  bool model_loaded() override { return loaded; }
  std::expected<void, std::string> resolve_model_path(const std::string&) override {
    if (path_error) return std::unexpected(*path_error);
    return {};
  }
  std::optional<bool> model_supports_streaming(const std::string&) override { return streaming; }
  // Puts the id before the error, so "m" failing with "bad file" reads "m: bad file".
  notices::Notice model_load_failed_notice(const std::string& id, const std::string& error) override {
    return {notices::NoticeCode::ModelLoadFailed, notices::NoticeLevel::Error, notices::NoticeSource::Dictation,
            id + ": " + error};
  }
  void start_stream() override { ++stream_starts; }
  void stop_stream_worker() override { ++stream_stops; }
  bool is_live_streaming() override { return live; }
  // No worker is handed over, even when `live` reports a running stream.
  std::optional<transcription::LiveFeed> take_stream_worker() override { return std::nullopt; }
  std::expected<transcription::TranscriptionResult, transcription::TranscribeError> transcribe(
      std::vector<float> samples, Clock::time_point, std::optional<transcription::RawTranscript>) override {
    // Stored before the hook runs, so the count is there for on_transcribe to read and remains
    // when the hook returns an error.
    transcribed_samples = samples.size();
    // A hook replaces the whole answer, so `text` is then not used. It can return an error or hold
    // the call up for as long as a test needs.
    if (on_transcribe) return on_transcribe();
    return transcription::TranscriptionResult{text, "en", history::LanguageSource::Model};
  }
  void maybe_unload_immediately(std::string_view context) override { trace_.add("unload-policy:" + std::string(context)); }
  void cancel_engine_request() override { ++engine_cancels; }

  bool loaded = true;
  bool load_starts = false;
  bool live = false;
  std::optional<bool> streaming = false;
  std::optional<std::string> path_error;
  std::string text = "hello world";
  std::function<std::expected<transcription::TranscriptionResult, transcription::TranscribeError>()> on_transcribe;
  std::atomic<int> load_requests{0}, stream_starts{0}, stream_stops{0}, engine_cancels{0};
  std::atomic<std::size_t> transcribed_samples{0};

 private:
  Trace& trace_;
};

// A context over the fakes, a real history in a scratch folder and a
// coordinator channel whose messages the test reads.
class DictationHarness {
 public:
  // `busy_timeout`: how long the history waits for a database another
  // connection has locked.
  explicit DictationHarness(Clock& clock, std::shared_ptr<DictationTranscriber> transcriber = {},
                            std::chrono::milliseconds busy_timeout = std::chrono::seconds(5))
      : microphone(std::make_shared<FakeMicrophone>()),
        transcriber_fake(std::make_shared<FakeTranscriber>(trace)),
        tasks("dictation-test", 1),
        blocking("dictation-blk", 3) {
    history_settings->retention = {history::RecordingRetentionPeriod::PreserveLimit, 5};
    // The aliasing constructor with an empty owner makes a pointer that refers to `trace` without
    // owning it, so the last release does not delete a member.
    auto history_events = std::shared_ptr<EventSink>(std::shared_ptr<EventSink>(), &trace);
    auto made = history::HistoryManager::create(data.path(), {history_events, history_settings, &clock, busy_timeout});
    EXPECT_TRUE(made) << made.error();
    history = *made;
    // The coordinator gets the sending end and the harness keeps the receiving one, so messages
    // wait for the test to read them.
    auto [tx, rx] = make_channel<transcription_coordinator::CoordinatorCommand>();
    coordinator_rx.emplace(std::move(rx));
    coordinator.emplace(std::move(tx), clock);

    c.microphone = microphone;
    // When a transcriber is passed in, transcriber_fake still exists but the context does not use
    // it; its fields then matter only if the passed one forwards to it.
    c.transcriber = transcriber ? transcriber : transcriber_fake;
    c.history = history;
    // Copies the settings under the lock, so a change made through configure() shows at the next
    // call and not in a copy already taken.
    c.get_settings = [this] {
      std::lock_guard lock(settings_mutex);
      return settings;
    };
    c.app_data_dir = [this]() -> std::expected<std::filesystem::path, std::string> { return data.path(); };
    c.coordinator = [this] { return coordinator; };
    c.clock = &clock;
    c.tasks = &tasks;
    c.blocking = &blocking;
    c.flags = &flags;
    c.events = &trace;
    c.set_tray_icon_state = [this](TrayIconState s) { trace.add("tray:" + tray_name(s)); };
    c.request_overlay_state = [this](std::string_view s) { trace.add("overlay:" + std::string(s)); };
    c.hide_overlay = [this] { trace.add("hide"); };
    c.overlay_active = [this] { return overlay_active.load(); };
    // Raised and stored notices differ only in their trace prefix; both replace last_notice. That
    // field has no lock, so read it once the pipeline is idle.
    c.raise_notice = [this](notices::Notice n) {
      trace.add("raise:" + std::string(notices::notice_code_name(n.code)));
      last_notice = n;
    };
    c.store_notice = [this](notices::Notice n) {
      trace.add("store:" + std::string(notices::notice_code_name(n.code)));
      last_notice = n;
    };
    c.play_stop_sound = [this](settings::SoundTheme) { trace.add("sound"); };
    // Reads the flag when called, so the entry shows whether the shortcut was wanted at that
    // moment.
    c.schedule_cancel_shortcut = [this] { trace.add(std::string("cancel-shortcut:") + (flags.cancel_shortcut_wanted ? "on" : "off")); };
    // No thread starts and nothing is pasted: the request is kept for paste_requests() and the
    // hand-off reports success.
    c.start_paste_thread = [this](clipboard::PasteRequest r) -> std::expected<void, std::string> {
      // Added before the request is stored, so a test that polls the trace can see "paste" a
      // moment before paste_requests() holds it.
      trace.add("paste");
      std::lock_guard lock(paste_mutex);
      pastes.push_back(std::move(r));
      return {};
    };
  }

  ~DictationHarness() {
    // The pools are shut down while all members still exist. Left to member destruction, the
    // context, the settings and the pastes would go first, as they are declared after the pools
    // whose jobs use them.
    tasks.shutdown();
    blocking.shutdown();
  }

  // `change` runs with settings_mutex held, so it must not call anything that reads
  // c.get_settings, which takes the same lock.
  void configure(const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard lock(settings_mutex);
    change(settings);
  }

  // Waits for the next coordinator message (ProcessingFinished or Cancel);
  // none after a minute (a pipeline that reads and parses a runaway answer
  // of megabytes under the address sanitizer on a busy machine can take
  // more than 20 s).
  std::optional<transcription_coordinator::CoordinatorCommand> next_coordinator_message() {
    auto m = coordinator_rx->recv_for(std::chrono::seconds(60));
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  // Waits for ProcessingFinished, and then for the storage that follows it
  // on the same job.
  bool wait_processing_finished() {
    // Other messages met on the way, such as Cancel, are read and dropped; a test that checks them
    // calls next_coordinator_message() itself. Each message gets a fresh time limit.
    for (;;) {
      auto m = next_coordinator_message();
      if (!m) return false;
      if (std::holds_alternative<transcription_coordinator::ProcessingFinished>(*m)) return wait_idle();
    }
  }
  // Waits until the pipeline's pool (one thread) has run every job queued
  // so far, storage included (at once when the pool is shut down); false
  // after 20 s.
  bool wait_idle() {
    // An empty job queued behind the others: with a single thread it can only finish after them,
    // which would not hold if `tasks` had more. Jobs on `blocking` are not waited for.
    auto done = tasks.spawn([] {}).wait_for(std::chrono::seconds(20));
    return done || done.error().kind == TaskError::Kind::Dropped;
  }
  std::vector<clipboard::PasteRequest> paste_requests() {
    std::lock_guard lock(paste_mutex);
    return pastes;
  }
  // The files of the recordings folder (none when it is not a folder).
  std::vector<std::filesystem::path> recordings() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code given, a folder that cannot be opened yields an end iterator instead of
    // an exception, so the loop does not run.
    for (auto& e : std::filesystem::directory_iterator(history->recordings_dir(), ec)) out.push_back(e.path());
    // The directory gives its entries in no fixed order; sorting lets tests compare by position.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Another connection takes the history database for itself (BEGIN
  // EXCLUSIVE), as another process would, until `unlock_database`.
  void lock_database() {
    // While this lock is held, calls of the history wait up to the `busy_timeout` given to the
    // constructor, so a test of that case should pass a short one.
    locker_.emplace(history->db_path());
    locker_->exec("BEGIN EXCLUSIVE");
  }
  void unlock_database() { locker_.reset(); }

  std::vector<history::HistoryEntry> rows() const {
    auto page = history->get_history_entries(std::nullopt, std::nullopt);
    // A failed read marks the test as failed and returns no rows rather than ending it.
    EXPECT_TRUE(page) << page.error();
    return page ? page->entries : std::vector<history::HistoryEntry>{};
  }

  // Declared first and so destroyed last: the history, the fakes and the context's callbacks all
  // refer to it.
  Trace trace;
  history::testing::ScratchDir data;
  std::shared_ptr<history::testing::FakeSettings> history_settings = std::make_shared<history::testing::FakeSettings>();
  std::shared_ptr<history::HistoryManager> history;
  std::shared_ptr<FakeMicrophone> microphone;
  std::shared_ptr<FakeTranscriber> transcriber_fake;
  ThreadPool tasks;
  ThreadPool blocking;
  DictationFlags flags;
  std::atomic<bool> overlay_active{false};
  std::optional<notices::Notice> last_notice;
  std::optional<Receiver<transcription_coordinator::CoordinatorCommand>> coordinator_rx;
  std::optional<transcription_coordinator::TranscriptionCoordinator> coordinator;
  std::mutex settings_mutex;
  settings::AppSettings settings{};
  std::mutex paste_mutex;
  std::vector<clipboard::PasteRequest> pastes;
  DictationContext c;

 private:
  std::optional<history::testing::RawDb> locker_;
};

// A press of "transcribe" (ctrl+space) under the toggle mode, sent at `at`.
inline transcription_coordinator::Input toggle_press(Clock::time_point at) {
  // The time is the caller's, so a test can space presses by any interval without sleeping.
  return {"transcribe", "ctrl+space", true, settings::ShortcutActivation::Toggle, std::chrono::nanoseconds(0),
          false, at, std::nullopt};
}

// Routes the two dictation bindings to their actions.
class ActionHost final : public transcription_coordinator::CoordinatorHost {
 public:
  // Both actions work on the harness's one context and differ only in the flag, which is true for
  // the post-processing binding. The harness must outlive this host.
  explicit ActionHost(DictationHarness& h) : h_(h), transcribe_(h.c, false), post_(h.c, true) {}
  std::uint64_t cancel_generation() override { return h_.c.microphone->cancel_generation(); }
  bool start_action(const std::string& id, const std::string& s, std::uint64_t cancel_generation) override {
    if (auto* a = find(id)) a->start_dictation(id, s, cancel_generation);
    // Reports whether the binding is known, not whether a recording began; stop_action answers in
    // the same way.
    return find(id) != nullptr;
  }
  bool stop_action(const std::string& id, const std::string& s) override {
    if (auto* a = find(id)) a->stop(id, s);
    return find(id) != nullptr;
  }
  bool start_ahead(const std::string& id, const std::string& s, std::uint64_t cancel_generation) override {
    auto* a = find(id);
    // Here the action's own answer is passed on, and an unknown binding gives false.
    return a && a->start_ahead(id, s, cancel_generation);
  }
  bool take_over_ahead(const std::string& id, const std::string& s) override {
    auto* a = find(id);
    return a && a->take_over_ahead(id, s);
  }
  void stop_ahead(const std::string& id, const std::string& s) override {
    if (auto* a = find(id)) a->stop_ahead(id, s);
  }
  void drop_press(const std::string& id, const std::string&, std::chrono::nanoseconds age) override {
    if (auto* a = find(id)) a->drop_press(id, age);
  }
  bool is_recording() override { return h_.c.microphone->is_recording(); }
  void full_cancel() override { cancel_current_operation_now(h_.c); }

 private:
  // Returns a pointer to a member, valid as long as the host, or nullptr for any other id, which
  // the callers treat as nothing to do.
  BindingAction* find(const std::string& id) {
    if (id == "transcribe") return &transcribe_;
    if (id == "transcribe_with_post_process") return &post_;
    return nullptr;
  }
  DictationHarness& h_;
  TranscribeAction transcribe_;
  TranscribeAction post_;
};

// The manager's side, noting in the trace when the session guard applies the
// unload policy (the pipeline's last step).
class TracedTranscriber final : public DictationTranscriber {
 public:
  TracedTranscriber(std::shared_ptr<DictationTranscriber> inner, Trace& trace)
      : inner_(std::move(inner)), trace_(trace) {}
  bool initiate_model_load(bool n) override { return inner_->initiate_model_load(n); }
  bool model_loaded() override { return inner_->model_loaded(); }
  std::expected<void, std::string> resolve_model_path(const std::string& id) override {
    return inner_->resolve_model_path(id);
  }
  std::optional<bool> model_supports_streaming(const std::string& id) override {
    return inner_->model_supports_streaming(id);
  }
  notices::Notice model_load_failed_notice(const std::string& id, const std::string& e) override {
    return inner_->model_load_failed_notice(id, e);
  }
  void start_stream() override { inner_->start_stream(); }
  void stop_stream_worker() override { inner_->stop_stream_worker(); }
  bool is_live_streaming() override { return inner_->is_live_streaming(); }
  std::optional<transcription::LiveFeed> take_stream_worker() override { return inner_->take_stream_worker(); }
  std::expected<transcription::TranscriptionResult, transcription::TranscribeError> transcribe(
      std::vector<float> samples, Clock::time_point start, std::optional<transcription::RawTranscript> live) override {
    // Samples and live transcript are moved on, so the recording is not copied a second time by
    // the wrapper.
    return inner_->transcribe(std::move(samples), start, std::move(live));
  }
  void maybe_unload_immediately(std::string_view context) override {
    inner_->maybe_unload_immediately(context);
    // Noted after the inner call has returned. Around a FakeTranscriber on the same trace the
    // entry appears twice, as that one adds it too.
    trace_.add("unload-policy:" + std::string(context));
  }
  void cancel_engine_request() override { inner_->cancel_engine_request(); }

 private:
  std::shared_ptr<DictationTranscriber> inner_;
  Trace& trace_;
};

}  // namespace vumo::actions::testing
