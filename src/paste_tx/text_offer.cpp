/*
 * Offers a text on the clipboard, and for some paste methods on PRIMARY too, and puts the earlier
 * contents back afterwards. The text is rendered on request, so each request served is recorded
 * with its time and reader. After publish(), chord_at_now() marks the moment of the paste chord;
 * reads are judged against it, and progress() turns them into a state to poll. The restore methods
 * skip a selection that holds() says has gone to another owner. mutex_ guards the reads, chord
 * data and ownership marks, and is released before calls into a selection because the callbacks
 * take it.
 */
#include "paste_tx/text_offer.h"

#include "base/log/log.h"

namespace vumo::paste_tx {

bool offers_on_primary(settings::PasteMethod method) {
  return method == settings::PasteMethod::ShiftInsert || method == settings::PasteMethod::CtrlShiftV;
}

// Returns nullopt when PRIMARY is absent or the method does not use it, which keeps the offer on
// the clipboard alone.
std::optional<PrimaryOffer> save_primary(platform::Clipboard* primary, settings::PasteMethod method) {
  if (!primary || !offers_on_primary(method)) return std::nullopt;
  auto read = primary->read_all();
  if (!read) {
    log::warn("vumo_app_lib::paste_tx", "Could not save the primary selection before pasting: {}", read.error());
    // A failed read still yields an offer; the flag tells this empty snapshot apart from a
    // selection that really was empty.
    return PrimaryOffer{primary, {}, true};
  }
  return PrimaryOffer{primary, std::move(*read), false};
}

// The object must be owned by a shared_ptr, because content() hands weak references to its
// callbacks.
std::shared_ptr<TextOffer> TextOffer::create(platform::Clipboard& clipboard, Clock& clock, std::string text,
                                             std::vector<platform::ClipboardItem> snapshot,
                                             FirstReadObserver on_first_read, bool snapshot_failed,
                                             std::optional<PrimaryOffer> primary) {
  return std::make_shared<TextOffer>(clipboard, clock, std::move(text), std::move(snapshot), std::move(on_first_read),
                                     snapshot_failed, std::move(primary));
}

TextOffer::TextOffer(platform::Clipboard& clipboard, Clock& clock, std::string text,
                     std::vector<platform::ClipboardItem> snapshot, FirstReadObserver on_first_read,
                     bool snapshot_failed, std::optional<PrimaryOffer> primary)
    : clock_(clock), text_(std::move(text)), on_first_read_(std::move(on_first_read)) {
  // The clipboard is always entry 0 and PRIMARY, if present, entry 1; methods using front() or
  // starting at index 1 rely on this order.
  offered_.push_back({&clipboard, std::move(snapshot), snapshot_failed, std::nullopt, false});
  if (primary && primary->primary)
    offered_.push_back({primary->primary, std::move(primary->snapshot), primary->snapshot_failed, std::nullopt, false});
}

platform::ClipboardContent TextOffer::content(std::size_t index) {
  platform::ClipboardContent content;
  content.items.push_back({kPasswordManagerHintTarget, kPasswordManagerHintTarget, 8, "secret"});
  content.rendered_targets = platform::utf8_text_targets();
  // The selection may answer a late request after the offer is gone.
  std::weak_ptr<TextOffer> weak = weak_from_this();
  content.render = [weak](const std::string&, platform::ClipboardClient reader) -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    // Recorded before the text is returned, and whether or not a chord has been marked yet;
    // counts() sorts that out later.
    self->record_read(reader);
    return self->text_;
  };
  content.lost = [weak, index]() {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->offered_[index].lost = true;
    }
  };
  return content;
}

// All or nothing: if the second selection cannot be owned, the first gets its snapshot back and
// the error is returned.
std::expected<void, std::string> TextOffer::publish() {
  for (std::size_t i = 0; i < offered_.size(); ++i) {
    auto owner = offered_[i].selection->own(content(i));
    if (!owner) {
      // A terminal would paste the user's old selection: no paste at all.
      for (std::size_t taken = 0; taken < i; ++taken) (void)give_back(offered_[taken]);
      return std::unexpected(owner.error());
    }
    std::lock_guard lock(mutex_);
    offered_[i].published = *owner;
  }
  return {};
}

// Calls the observer at most once per offer, for the first read that counts. A read 12.9 ms after
// the chord is reported as 12 ms.
void TextOffer::record_read(platform::ClipboardClient reader) {
  const auto now = clock_.now();
  std::optional<std::chrono::milliseconds> first;
  {
    std::lock_guard lock(mutex_);
    reads_.push_back({now, reader});
    if (!first_read_seen_ && counts(reads_.back())) {
      first_read_seen_ = true;
      first = std::chrono::duration_cast<std::chrono::milliseconds>(now - *chord_at_);
    }
  }
  // Runs after the lock is released, so the observer may call methods that take mutex_.
  if (first && on_first_read_) on_first_read_(*first);
}

void TextOffer::chord_at_now(std::optional<platform::ClipboardClient> target) {
  // The baseline for target_asked_since_chord(), taken before the chord time is stored.
  const auto requests = target ? offered_.front().selection->text_requests_by(*target) : std::nullopt;
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  chord_at_ = now;
  target_ = target;
  target_requests_at_chord_ = requests;
}

// Compares request counts rather than recorded reads: with 3 at the chord, 3 now gives false and 4
// gives true. A missing target or count also gives false.
bool TextOffer::target_asked_since_chord() {
  std::optional<platform::ClipboardClient> target;
  std::optional<std::uint64_t> at_chord;
  {
    std::lock_guard lock(mutex_);
    target = target_;
    at_chord = target_requests_at_chord_;
  }
  if (!target || !at_chord) return false;
  const auto now = offered_.front().selection->text_requests_by(*target);
  return now && *now > *at_chord;
}

// Callers must hold mutex_. Without a target, a read by any client at or after the chord counts;
// without a chord, none does.
bool TextOffer::counts(const Read& read) const {
  return chord_at_ && read.at >= *chord_at_ && (!target_ || read.reader == *target_);
}

// Callers must hold mutex_. It takes the maximum because record_read() reads the clock before
// locking, so concurrent reads may be stored slightly out of time order.
std::optional<Clock::time_point> TextOffer::newest_read_after_chord() const {
  std::optional<Clock::time_point> newest;
  for (const auto& r : reads_)
    if (counts(r) && (!newest || r.at > *newest)) newest = r.at;
  return newest;
}

std::optional<Clock::duration> TextOffer::first_read_since_chord() const {
  std::lock_guard lock(mutex_);
  for (const auto& r : reads_)
    if (counts(r)) return r.at - *chord_at_;
  return std::nullopt;
}

TextOffer::Progress TextOffer::progress(Clock::time_point now, Clock::duration quiet,
                                        Clock::time_point deadline) const {
  // Must come before the lock below, since lost() takes mutex_ itself.
  if (lost()) return Progress::Lost;
  std::lock_guard lock(mutex_);
  // Quiet is measured from the newest counted read and checked before the deadline. With quiet at
  // 150 ms and that read at 1000 ms, 1149 gives Waiting and 1150 gives ReadsQuiet, even if the
  // deadline has passed.
  if (auto newest = newest_read_after_chord(); newest && now - *newest >= quiet) return Progress::ReadsQuiet;
  if (now >= deadline) return Progress::TimedOut;
  return Progress::Waiting;
}

bool TextOffer::read_after_chord() const {
  std::lock_guard lock(mutex_);
  return newest_read_after_chord().has_value();
}

// True only once every selection is lost; losing the clipboard while PRIMARY is still held gives
// false.
bool TextOffer::lost() const {
  std::lock_guard lock(mutex_);
  for (const auto& o : offered_)
    if (!o.lost) return false;
  return true;
}

bool TextOffer::holds(const Offered& offered) const {
  std::optional<platform::Clipboard::OwnerId> published;
  {
    std::lock_guard lock(mutex_);
    if (offered.lost) return false;
    published = offered.published;
  }
  // The lost mark depends on a callback, so the selection is also asked whether the published
  // owner is still current.
  return published && offered.selection->owns(*published);
}

bool TextOffer::still_ours() const {
  for (const auto& o : offered_)
    if (holds(o)) return true;
  return false;
}

bool TextOffer::on_clipboard() const { return holds(offered_.front()); }

bool TextOffer::give_back(const Offered& offered) {
  // With a failed snapshot the earlier contents are unknown, so the offered text is written
  // instead of clearing the selection as if it had been empty.
  if (offered.snapshot.empty() && offered.snapshot_failed) return offered.selection->write_text(text_).has_value();
  if (offered.snapshot.empty()) return offered.selection->clear().has_value();
  platform::ClipboardContent previous;
  previous.items = offered.snapshot;
  return offered.selection->own(std::move(previous)).has_value();
}

// Any recorded read is enough here, even one before the chord.
bool TextOffer::adopted() const {
  std::lock_guard lock(mutex_);
  return offered_.front().lost && !reads_.empty();
}

// Tells whether the clipboard, though lost by this offer, still reads as exactly the same text
// after at least one read.
bool TextOffer::taken_over() {
  if (!adopted()) return false;
  auto now = offered_.front().selection->read_text();
  return now && *now && **now == text_;
}

bool TextOffer::give_back_taken_over() {
  // No holds() check, which would fail for a clipboard already lost; call this only after
  // taken_over() returned true.
  bool all = give_back(offered_.front());
  for (std::size_t i = 1; i < offered_.size(); ++i)
    if (holds(offered_[i])) all = give_back(offered_[i]) && all;
  return all;
}

bool TextOffer::restore() {
  bool all = true;
  for (const auto& o : offered_)
    if (holds(o)) all = give_back(o) && all;
  return all;
}

// Returns true when there is no PRIMARY entry or it is no longer held.
bool TextOffer::restore_primary() {
  bool all = true;
  for (std::size_t i = 1; i < offered_.size(); ++i) {
    Offered& o = offered_[i];
    if (!holds(o)) continue;
    all = give_back(o) && all;
    // Given back, it is no longer the offer's: the offer lives on the
    // clipboard alone, and PRIMARY's content is the user's again.
    std::lock_guard lock(mutex_);
    o.lost = true;
  }
  return all;
}

bool TextOffer::leave_text() {
  bool all = true;
  for (const auto& o : offered_) {
    if (!holds(o)) continue;
    // Only the clipboard, recognised by its address as the first entry, keeps the text; PRIMARY
    // gets its earlier contents back.
    const bool done = &o == &offered_.front() ? o.selection->write_text(text_).has_value() : give_back(o);
    all = done && all;
  }
  return all;
}

}  // namespace vumo::paste_tx
