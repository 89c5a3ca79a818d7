#include "paste_tx/reliable_paste.h"

#include <optional>

#include "base/log/log.h"
#include "base/sync/thread.h"

namespace vumo::paste_tx {
namespace {

constexpr std::string_view kTarget = "vumo_app_lib::paste_tx::x11";
constexpr std::string_view kReadTarget = "vumo_app_lib::paste_tx";

std::string_view printed_method(settings::PasteMethod m) {
  switch (m) {
    case settings::PasteMethod::CtrlV: return "CtrlV";
    case settings::PasteMethod::ShiftInsert: return "ShiftInsert";
    case settings::PasteMethod::CtrlShiftV: return "CtrlShiftV";
    default: return "?";
  }
}

}  // namespace

struct ReliablePaste::Transaction {
  explicit Transaction(PasteTxRequest r) : request(std::move(r)) {}

  const PasteTxRequest request;

  // Timing state.
  std::mutex timing;
  std::vector<Clock::time_point> reads;
  Clock::time_point published_at{};
  std::optional<Clock::time_point> chord_at;
  bool chord_failed = false;
  bool ownership_lost = false;
  bool settled = false;
  bool submitted = false;
  bool first_read_logged = false;

  // Written before publishing, read by the settling only.
  std::vector<platform::ClipboardItem> snapshot;
  platform::Clipboard::OwnerId published = 0;

  // True when a read at or after the chord exists. Timing lock held.
  bool read_after_chord() const {
    if (!chord_at) return false;
    for (auto t : reads)
      if (t >= *chord_at) return true;
    return false;
  }
};

ReliablePaste::ReliablePaste(platform::Clipboard& clipboard, clipboard::InputSimulator& simulator, Clock& clock,
                             PasteTxTiming timing)
    : clipboard_(clipboard), simulator_(simulator), clock_(clock), timing_(timing) {}

ReliablePaste::~ReliablePaste() {
  shutdown_.cancel();
  wait_settled();
}

void ReliablePaste::wait_settled() {
  std::vector<SettleThread> threads;
  {
    std::lock_guard lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
}

bool ReliablePaste::settling() {
  std::lock_guard lock(threads_mutex_);
  for (const auto& t : threads_)
    if (!t.done->load()) return true;
  return false;
}

std::expected<void, PasteTxError> ReliablePaste::paste(const PasteTxRequest& request) {
  using Kind = PasteTxError::Kind;
  auto locked = simulator_.lock();
  if (!locked) return std::unexpected(PasteTxError{Kind::Unavailable, locked.error()});

  auto tx = std::make_shared<Transaction>(request);
  tx->published_at = clock_.now();

  std::shared_ptr<Transaction> old;
  {
    std::lock_guard lock(active_mutex_);
    old = std::move(active_);
  }
  if (old) settle_superseded(old);

  auto snapshot = clipboard_.read_all();
  if (!snapshot) return std::unexpected(PasteTxError{Kind::Unavailable, "Clipboard snapshot failed: " + snapshot.error()});
  tx->snapshot = std::move(*snapshot);

  platform::ClipboardContent content;
  content.items.push_back({kPasswordManagerHintTarget, kPasswordManagerHintTarget, 8, "secret"});
  content.rendered_targets = platform::utf8_text_targets();
  std::weak_ptr<Transaction> weak = tx;
  Clock* clock = &clock_;
  content.render = [weak, clock](const std::string&) -> std::optional<std::string> {
    auto t = weak.lock();
    if (!t) return std::nullopt;
    const auto now = clock->now();
    std::lock_guard lock(t->timing);
    t->reads.push_back(now);
    if (!t->first_read_logged && t->chord_at && now >= *t->chord_at) {
      t->first_read_logged = true;
      log::info(kReadTarget, "[reliable-paste] clipboard read {}ms after chord",
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *t->chord_at).count());
    }
    return t->request.text;
  };
  content.lost = [weak]() {
    if (auto t = weak.lock()) {
      std::lock_guard lock(t->timing);
      t->ownership_lost = true;
    }
  };
  auto owner = clipboard_.own(std::move(content));
  if (!owner) {
    restore_snapshot(*tx);
    return std::unexpected(PasteTxError{Kind::Unavailable, "Clipboard publish failed: " + owner.error()});
  }
  tx->published = *owner;
  {
    std::lock_guard lock(tx->timing);
    tx->published_at = clock_.now();
  }
  {
    std::lock_guard lock(active_mutex_);
    active_ = tx;
  }
  {
    std::lock_guard lock(threads_mutex_);
    std::erase_if(threads_, [](SettleThread& t) { return t.done->load(); });  // jthread joins
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({done, spawn_named("paste-tx", [this, tx, done] {
                          settle_loop(tx);
                          done->store(true);
                        })});
  }
  log::info(kTarget, "[reliable-paste] published transcript (delayed render)");

  {
    std::lock_guard lock(tx->timing);
    tx->chord_at = clock_.now();
  }
  auto chord = clipboard::send_paste_chord(locked->keyboard(), request.method, clock_);
  if (!chord) {
    {
      std::lock_guard lock(tx->timing);
      tx->chord_failed = true;
    }
    log::error(kTarget, "[reliable-paste] failed to send paste chord: {}", chord.error());
    return std::unexpected(PasteTxError{Kind::ChordFailed, chord.error()});
  }
  log::info(kTarget, "[reliable-paste] paste chord sent ({})", printed_method(request.method));
  return {};
}

void ReliablePaste::settle_superseded(const std::shared_ptr<Transaction>& old) {
  bool read = false;
  {
    std::lock_guard lock(old->timing);
    old->settled = true;
    read = old->read_after_chord();
  }
  if (old->request.auto_submit && read) submit_after_paste(*old);
  if (clipboard_.owns(old->published)) finish(*old);
}

void ReliablePaste::settle_loop(std::shared_ptr<Transaction> tx) {
  enum class Why { Lost, Quiet, ChordFailed, Timeout, Superseded };
  Why why = Why::Timeout;
  bool read = false;
  for (;;) {
    clock_.sleep_for(timing_.tick, shutdown_);
    std::lock_guard lock(tx->timing);
    const auto now = clock_.now();
    bool settle = shutdown_.is_cancelled() || tx->settled || tx->ownership_lost;
    if (!settle && tx->chord_at) {
      std::optional<Clock::time_point> newest;
      for (auto t : tx->reads)
        if (t >= *tx->chord_at && (!newest || t > *newest)) newest = t;
      settle = newest && now - *newest >= timing_.quiet;
    }
    if (!settle) {
      settle = now - tx->published_at >= (tx->chord_failed ? timing_.chord_failed_timeout : timing_.read_timeout);
    }
    if (!settle) continue;
    tx->settled = true;
    read = tx->read_after_chord();
    why = tx->ownership_lost ? Why::Lost : read ? Why::Quiet : tx->chord_failed ? Why::ChordFailed : Why::Timeout;
    break;
  }
  switch (why) {
    case Why::Lost: log::info(kTarget, "[reliable-paste] settling: clipboard ownership lost"); break;
    case Why::Quiet: log::info(kTarget, "[reliable-paste] settling: reads went quiet"); break;
    case Why::ChordFailed:
      log::info(kTarget, "[reliable-paste] settling: chord injection failed, restoring quickly");
      break;
    default: log::info(kTarget, "[reliable-paste] settling: no read within timeout, restoring anyway"); break;
  }
  if ((why == Why::Lost || why == Why::Quiet) && tx->request.auto_submit && read) submit_after_paste(*tx);
  bool lost = false;
  {
    std::lock_guard lock(tx->timing);
    lost = tx->ownership_lost;
  }
  if (!lost && clipboard_.owns(tx->published)) {
    finish(*tx);
  } else {
    log::info(kTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
  }
  std::lock_guard lock(active_mutex_);
  if (active_ == tx) active_.reset();
}

void ReliablePaste::submit_after_paste(Transaction& tx) {
  {
    std::lock_guard lock(tx.timing);
    if (tx.submitted) return;
    tx.submitted = true;
  }
  auto locked = simulator_.try_lock();
  if (!locked) {
    log::warn(kTarget, "[reliable-paste] skipping auto-submit: input state busy");
    return;
  }
  (void)clipboard::send_auto_submit_key(locked->keyboard(), tx.request.auto_submit_key);
}

void ReliablePaste::finish(Transaction& tx) {
  if (tx.request.copy_to_clipboard) {
    if (clipboard_.write_text(tx.request.text)) {
      log::info(kTarget, "[reliable-paste] left transcript on clipboard as plain text");
    } else {
      log::warn(kTarget, "[reliable-paste] could not open clipboard to leave transcript");
    }
    return;
  }
  restore_snapshot(tx);
}

void ReliablePaste::restore_snapshot(Transaction& tx) {
  bool restored = false;
  if (tx.snapshot.empty()) {
    restored = clipboard_.clear().has_value();
  } else {
    platform::ClipboardContent previous;
    previous.items = tx.snapshot;
    restored = clipboard_.own(std::move(previous)).has_value();
  }
  if (!restored) {
    log::warn(kTarget, "[reliable-paste] could not open clipboard to restore");
    return;
  }
  log::info(kTarget, "[reliable-paste] restored previous clipboard");
}

}  // namespace vumo::paste_tx
