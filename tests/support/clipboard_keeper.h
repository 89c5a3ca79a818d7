// A clipboard keeper as desktops run them (clipboard managers): each time
// another program takes the CLIPBOARD selection from it, it reads every
// target the new owner offers (hints to keep away included, which it does
// not heed) and takes the clipboard with them, so that a copy outlives its
// program. As the clipboard managers of the desktops, it also owns the
// CLIPBOARD_MANAGER selection and answers a program that ends with the
// clipboard (SAVE_TARGETS): it reads the targets that program names (all
// of them when it names none), takes the clipboard with them and then says
// it keeps them; a content it could not read is refused. It reads the
// targets named in one MULTIPLE request. A keeper made to
// keep only what is handed over (`Keeps::HandedOver`) does nothing else.
// It runs on threads and X connections of its own.
//
//   testing::ClipboardKeeper keeper;   // adopts what the clipboard holds now
//   testing::ClipboardKeeper capitals(upper);  // serves its own version of each text
//   ... another program copies, or a paste offers its text ...
//   keeper.losses();                   // how often it was taken from it
//   keeper.settled();                  // it has adopted what followed each
//   keeper.saves();                    // contents handed over to it
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard/clipboard.h"

struct _XDisplay;  // Xlib's Display, whose header's macros stay out of the tests

namespace vumo::testing {

class ClipboardKeeper {
 public:
  enum class Keeps { EveryCopy, HandedOver };
  // The text a keeper serves in place of a text it adopts, as managers
  // that trim or rewrite what they keep do.
  using Version = std::function<std::string(const std::string&)>;
  // Adopts what the clipboard holds now (on $DISPLAY) unless it keeps only
  // what is handed over; with `version`, each text it adopts is served as
  // that version of it.
  explicit ClipboardKeeper(Keeps keeps = Keeps::EveryCopy, Version version = {});
  explicit ClipboardKeeper(Version version) : ClipboardKeeper(Keeps::EveryCopy, std::move(version)) {}
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;
  ~ClipboardKeeper();

  // Whether it could open the clipboard and, where no other manager runs,
  // took the CLIPBOARD_MANAGER selection.
  bool ok() const { return clipboard_ != nullptr && manager_display_ != nullptr; }
  // How often another program took the clipboard from the keeper, up to
  // every change the server made before the call.
  int losses();
  // Waits (up to 10 s) until the keeper has adopted what followed each loss.
  bool settled();
  // The text of each content it adopted, in order, as it read it (none:
  // no text).
  std::vector<std::optional<std::string>> adopted();
  // The text of each content a program handed over to it and it kept, in
  // order (none: no text).
  std::vector<std::optional<std::string>> saves();

 private:
  void adopt();
  void serve_manager(std::stop_token stop);
  // Keeps the clipboard's `wanted` targets (every target when empty); false
  // when it could read none.
  bool save(const std::vector<std::string>& wanted);
  // Owns the clipboard with `items`; a loss is adopted again when it keeps every copy.
  void keep(std::vector<platform::ClipboardItem> items);

  Keeps keeps_;

  Version version_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  ::_XDisplay* manager_display_ = nullptr;
  unsigned long manager_window_ = 0;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable_any lost_;
  int losses_ = 0;
  int unanswered_ = 0;
  std::vector<std::optional<std::string>> adopted_;
  std::vector<std::optional<std::string>> saves_;
  std::jthread manager_thread_;  // last: they use the members above
  std::jthread thread_;
};

}  // namespace vumo::testing
