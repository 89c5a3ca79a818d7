#include "paste_tx/text_offer.h"

namespace vumo::paste_tx {

std::shared_ptr<TextOffer> TextOffer::create(platform::Clipboard& clipboard, Clock& clock, std::string text,
                                             std::vector<platform::ClipboardItem> snapshot,
                                             FirstReadObserver on_first_read, bool snapshot_failed) {
  return std::make_shared<TextOffer>(clipboard, clock, std::move(text), std::move(snapshot), std::move(on_first_read),
                                     snapshot_failed);
}

TextOffer::TextOffer(platform::Clipboard& clipboard, Clock& clock, std::string text,
                     std::vector<platform::ClipboardItem> snapshot, FirstReadObserver on_first_read,
                     bool snapshot_failed)
    : clipboard_(clipboard),
      clock_(clock),
      text_(std::move(text)),
      snapshot_(std::move(snapshot)),
      on_first_read_(std::move(on_first_read)),
      snapshot_failed_(snapshot_failed) {}

std::expected<void, std::string> TextOffer::publish() {
  platform::ClipboardContent content;
  content.items.push_back({kPasswordManagerHintTarget, kPasswordManagerHintTarget, 8, "secret"});
  content.rendered_targets = platform::utf8_text_targets();
  // The clipboard may answer a late request after the offer is gone.
  std::weak_ptr<TextOffer> weak = weak_from_this();
  content.render = [weak](const std::string&, platform::ClipboardClient reader) -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    self->record_read(reader);
    return self->text_;
  };
  content.lost = [weak]() {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      self->lost_ = true;
    }
  };
  auto owner = clipboard_.own(std::move(content));
  if (!owner) return std::unexpected(owner.error());
  std::lock_guard lock(mutex_);
  published_ = *owner;
  return {};
}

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
  if (first && on_first_read_) on_first_read_(*first);
}

void TextOffer::chord_at_now(std::optional<platform::ClipboardClient> target) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  chord_at_ = now;
  target_ = target;
}

bool TextOffer::counts(const Read& read) const {
  return chord_at_ && read.at >= *chord_at_ && (!target_ || read.reader == *target_);
}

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
  std::lock_guard lock(mutex_);
  if (lost_) return Progress::Lost;
  if (auto newest = newest_read_after_chord(); newest && now - *newest >= quiet) return Progress::ReadsQuiet;
  if (now >= deadline) return Progress::TimedOut;
  return Progress::Waiting;
}

bool TextOffer::read_after_chord() const {
  std::lock_guard lock(mutex_);
  return newest_read_after_chord().has_value();
}

bool TextOffer::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

bool TextOffer::still_ours() const {
  std::optional<platform::Clipboard::OwnerId> published;
  {
    std::lock_guard lock(mutex_);
    if (lost_) return false;
    published = published_;
  }
  return published && clipboard_.owns(*published);
}

bool TextOffer::restore() {
  if (snapshot_.empty() && snapshot_failed_) return leave_text();
  if (snapshot_.empty()) return clipboard_.clear().has_value();
  platform::ClipboardContent previous;
  previous.items = snapshot_;
  return clipboard_.own(std::move(previous)).has_value();
}

bool TextOffer::leave_text() { return clipboard_.write_text(text_).has_value(); }

}  // namespace vumo::paste_tx
