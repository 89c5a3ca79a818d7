// An in-memory clipboard for tests. Content owned through `own` is "ours";
// `copy_from_other_program` plays another program taking the clipboard, and
// `paste_into_target` plays an application reading a target (which runs a
// rendered target's `render`, as a real conversion request would). A
// window's program is the window's own number, so the fake keyboard's
// focused window 1 and the reader 1 are the same program. Each selection
// is a fake of its own: a second one plays PRIMARY.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clipboard/clipboard.h"

namespace vumo::platform {

class FakeClipboard final : public Clipboard {
 public:
  std::expected<std::optional<std::string>, std::string> read_text() override {
    for (const auto& t : utf8_text_targets()) {
      auto r = read_target(t);
      if (!r || *r) return r;
    }
    return std::optional<std::string>();
  }

  std::expected<std::optional<std::string>, std::string> read_target(const std::string& target) override {
    if (unanswered()) return std::unexpected(std::string("the clipboard owner did not answer within 0 ms"));
    return paste_into_target(target, kOwnReader);
  }

  std::expected<std::vector<ClipboardItem>, std::string> read_all() override {
    {
      std::unique_lock lock(mutex_);
      reads_released_.wait(lock, [this] { return !reads_held_; });
    }
    if (unanswered()) return std::unexpected(std::string("the clipboard owner did not answer within 0 ms"));
    std::shared_ptr<ClipboardContent> content;
    {
      std::lock_guard lock(mutex_);
      content = content_;
    }
    std::vector<ClipboardItem> out;
    if (!content) return out;
    out = content->items;
    for (const auto& t : content->rendered_targets) {
      if (auto bytes = content->render ? content->render(t, kOwnReader) : std::nullopt) out.push_back({t, t, 8, *bytes});
    }
    return out;
  }

  std::expected<OwnerId, std::string> own(ClipboardContent content) override {
    std::lock_guard lock(mutex_);
    if (refuse_own_) return std::unexpected(std::string("could not take the clipboard"));
    content_ = std::make_shared<ClipboardContent>(std::move(content));
    ours_ = true;
    ++changes_;
    return ++id_;
  }

  bool owns(OwnerId owner) const override {
    std::function<void()> before;
    {
      std::lock_guard lock(mutex_);
      before = std::exchange(before_owns_, {});
    }
    if (before) before();
    std::lock_guard lock(mutex_);
    return ours_ && content_ && id_ == owner;
  }

  std::expected<void, std::string> clear() override {
    std::lock_guard lock(mutex_);
    content_.reset();
    ours_ = false;
    ++id_;
    ++changes_;
    return {};
  }

  std::optional<std::uint64_t> changes() override {
    std::lock_guard lock(mutex_);
    return changes_;
  }

  ClipboardClient window_client(std::uint64_t window) const override { return window; }

  std::optional<std::uint64_t> text_requests_by(ClipboardClient reader) override {
    std::lock_guard lock(mutex_);
    std::uint64_t count = 0;
    for (const auto& asked : text_requests_)
      if (asked == reader) ++count;
    return count;
  }

  // Without `set_manager`, no clipboard manager runs. A manager that keeps
  // the content takes the clipboard with it, as another program.
  HandOver hand_over(std::chrono::milliseconds) override {
    HandOver answer;
    {
      std::lock_guard lock(mutex_);
      if (!ours_ || !content_) return HandOver::NotOwner;
      answer = manager_;
      ++hand_overs_;
    }
    if (answer == HandOver::Kept) take_over_as_keeper(kManager);
    return answer;
  }

  // --- test controls ---

  // How a clipboard manager answers `hand_over`: NoManager (none runs),
  // Kept, Refused or TimedOut.
  void set_manager(HandOver answer) {
    std::lock_guard lock(mutex_);
    manager_ = answer;
  }
  // How often a content of ours was handed to the manager.
  int hand_overs() const {
    std::lock_guard lock(mutex_);
    return hand_overs_;
  }

  // Another program owns the clipboard with `items` (ours loses it).
  void copy_from_other_program(std::vector<ClipboardItem> items) {
    std::function<void()> lost;
    {
      std::lock_guard lock(mutex_);
      if (ours_ && content_) lost = std::move(content_->lost);
      content_ = std::make_shared<ClipboardContent>();
      content_->items = std::move(items);
      ours_ = false;
      ++id_;
      ++changes_;
    }
    if (lost) lost();
  }

  // A clipboard keeper (a clipboard manager that takes over every new
  // clipboard content) adopts what the clipboard holds: `keeper` reads
  // every target, the rendered ones too, and owns the clipboard with them
  // as another program (ours loses it). Nothing happens when nobody owns it.
  void take_over_as_keeper(ClipboardClient keeper) {
    std::shared_ptr<ClipboardContent> content;
    {
      std::lock_guard lock(mutex_);
      content = content_;
    }
    if (!content) return;
    std::vector<ClipboardItem> items = content->items;
    for (const auto& t : content->rendered_targets)
      if (auto bytes = content->render ? content->render(t, keeper) : std::nullopt) items.push_back({t, t, 8, *bytes});
    copy_from_other_program(std::move(items));
  }

  // The application `reader` (by default the one the fake keyboard's focus
  // names) asks for `target`; none when it is not offered.
  // A request for a text target counts in `text_requests_by`, whoever owns
  // the clipboard.
  std::optional<std::string> paste_into_target(const std::string& target, ClipboardClient reader = 1) {
    std::shared_ptr<ClipboardContent> content;
    {
      std::lock_guard lock(mutex_);
      content = content_;
      if (is_utf8_text_target(target)) text_requests_.push_back(reader);
    }
    if (!content) return std::nullopt;
    for (const auto& item : content->items)
      if (item.target == target) return item.bytes;
    for (const auto& t : content->rendered_targets)
      if (t == target && content->render) return content->render(t, reader);
    return std::nullopt;
  }

  // What the clipboard holds now, every fixed item (rendered targets left out).
  std::vector<ClipboardItem> items() const {
    std::lock_guard lock(mutex_);
    return content_ ? content_->items : std::vector<ClipboardItem>{};
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !content_;
  }
  // Reads fail as if the owner never answered.
  void set_owner_unanswering(bool on) {
    std::lock_guard lock(mutex_);
    unanswering_ = on;
  }
  // `read_all` waits until `release_reads`, as with an owner slow to answer.
  void hold_reads() {
    std::lock_guard lock(mutex_);
    reads_held_ = true;
  }
  void release_reads() {
    {
      std::lock_guard lock(mutex_);
      reads_held_ = false;
    }
    reads_released_.notify_all();
  }
  // `action` runs once, at the start of the next `owns` (from its caller's
  // thread, no lock held): a test acts between a look and what follows it.
  void before_next_owns(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    before_owns_ = std::move(action);
  }
  void set_refuse_own(bool on) {
    std::lock_guard lock(mutex_);
    refuse_own_ = on;
  }

 private:
  // The program that reads through this clipboard itself.
  static constexpr ClipboardClient kOwnReader = 0x7fff0000;
  static constexpr ClipboardClient kManager = 0x7ffe0000;

  bool unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswering_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<ClipboardContent> content_;
  bool ours_ = false;
  bool unanswering_ = false;
  bool reads_held_ = false;
  std::condition_variable reads_released_;
  bool refuse_own_ = false;
  mutable std::function<void()> before_owns_;
  std::vector<ClipboardClient> text_requests_;
  OwnerId id_ = 0;
  std::uint64_t changes_ = 0;
  HandOver manager_ = HandOver::NoManager;
  int hand_overs_ = 0;
};

}  // namespace vumo::platform
