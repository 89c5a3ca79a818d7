#include "clipboard/prepared_paste.h"

#include "base/log/log.h"
#include "base/sync/thread.h"
#include "base/text/debug_format.h"
#include "clipboard/log_target.h"

namespace vumo::clipboard {

void log_first_read_after_chord(std::chrono::milliseconds since_chord) {
  log::debug(kClipboard, "Clipboard read {}ms after the paste chord", since_chord.count());
}

void give_back_offer(paste_tx::TextOffer& offer) {
  offer.withdraw();
  if (offer.still_ours()) (void)offer.restore();
}

std::shared_ptr<paste_tx::TextOffer> ClaimedPaste::use() {
  if (offer_ && !offer_->still_ours()) {
    log::info(kClipboard, "The clipboard changed since the release; saving it again for the paste");
    give_back();
  }
  return std::move(offer_);
}

void ClaimedPaste::give_back() {
  if (auto offer = std::move(offer_)) give_back_offer(*offer);
}

PreparedPaste::PreparedPaste(const PasteServices& services) : s_(services) {
  worker_ = std::jthread([this] {
    set_current_thread_name("paste-prepare");
    prepare();
  });
}

PreparedPaste::~PreparedPaste() {
  if (worker_.joinable()) worker_.join();
  give_back();
}

void PreparedPaste::prepare() {
  const auto started = s_.clock->now();
  std::shared_ptr<paste_tx::TextOffer> offer;
  // A clipboard that cannot be saved whole is left to the paste, which
  // saves it again then.
  if (auto saved = s_.clipboard->read_all(); saved) {
    offer = paste_tx::TextOffer::create_pending(*s_.clipboard, *s_.clock, std::move(*saved), log_first_read_after_chord);
    if (auto published = offer->publish(); !published) {
      log::debug(kClipboard, "Could not take the clipboard at the release: {}", published.error());
      offer.reset();
    }
  } else {
    log::debug(kClipboard, "Could not save the clipboard at the release: {}", saved.error());
  }
  bool asked = false;
  {
    std::lock_guard lock(mutex_);
    if (offer) {
      owned_at_ = s_.clock->now();
      offer_ = offer;
      state_ = State::Ready;
      asked = give_back_asked_;
      log::debug(kClipboard, "Clipboard taken for the paste at the release in {}",
                 text::debug_duration(owned_at_ - started));
    } else {
      state_ = State::GivenBack;
      s_.paste_lock->unlock();
    }
  }
  prepared_.notify_all();
  if (asked) give_back();
}

std::optional<ClaimedPaste> PreparedPaste::claim() {
  std::unique_lock lock(mutex_);
  prepared_.wait(lock, [this] { return state_ != State::Preparing; });
  // A give-back asked for meanwhile is done by the preparation's thread.
  if (state_ != State::Ready || give_back_asked_) return std::nullopt;
  state_ = State::Claimed;
  return ClaimedPaste(std::move(offer_), owned_at_);
}

void PreparedPaste::give_back() {
  std::shared_ptr<paste_tx::TextOffer> offer;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Preparing) {
      give_back_asked_ = true;
      return;
    }
    if (state_ != State::Ready) return;
    state_ = State::GivenBack;
    offer = std::move(offer_);
  }
  give_back_offer(*offer);
  s_.paste_lock->unlock();
  prepared_.notify_all();
}

void PastePreparer::prepare() {
  give_back();
  if (!s_.clipboard) return;
  const settings::AppSettings settings = s_.get_settings();
  if (!pastes_through_clipboard(settings.paste_method) || (settings.reliable_paste && s_.reliable_paste)) return;
  if (!s_.paste_lock->try_lock()) {
    log::debug(kClipboard, "Not preparing the paste at the release: another delivery is running");
    return;
  }
  // A text still offered to a target that has not read it yet keeps the
  // clipboard until it does.
  if (s_.reliable_paste && s_.reliable_paste->settling()) {
    s_.paste_lock->unlock();
    return;
  }
  auto prepared = std::make_shared<PreparedPaste>(s_);
  std::lock_guard lock(mutex_);
  prepared_ = std::move(prepared);
}

std::shared_ptr<PreparedPaste> PastePreparer::take() {
  std::lock_guard lock(mutex_);
  return std::move(prepared_);
}

void PastePreparer::give_back() {
  std::shared_ptr<PreparedPaste> prepared;
  {
    std::lock_guard lock(mutex_);
    prepared = std::move(prepared_);
  }
  if (prepared) prepared->give_back();
}

}  // namespace vumo::clipboard
