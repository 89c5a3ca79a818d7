// A clipboard keeper as desktops run them (clipboard managers): each time
// another program takes the CLIPBOARD selection from it, it reads every
// target the new owner offers (hints to keep away included, which it does
// not heed) and takes the clipboard with them, so that a copy outlives its
// program. It runs on a thread and X connections of its own.
//
//   testing::ClipboardKeeper keeper;   // adopts what the clipboard holds now
//   testing::ClipboardKeeper capitals(upper);  // serves its own version of each text
//   ... another program copies, or a paste offers its text ...
//   keeper.losses();                   // how often it was taken from it
//   keeper.settled();                  // it has adopted what followed each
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

namespace vumo::testing {

class ClipboardKeeper {
 public:
  // The text a keeper serves in place of a text it adopts, as managers
  // that trim or rewrite what they keep do.
  using Version = std::function<std::string(const std::string&)>;
  // Adopts what the clipboard holds now (on $DISPLAY); with `version`, each
  // text it adopts is served as that version of it.
  explicit ClipboardKeeper(Version version = {});
  ClipboardKeeper(const ClipboardKeeper&) = delete;
  ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

  // Whether it could open the clipboard.
  bool ok() const { return clipboard_ != nullptr; }
  // How often another program took the clipboard from the keeper, up to
  // every change the server made before the call.
  int losses();
  // Waits (up to 10 s) until the keeper has adopted what followed each loss.
  bool settled();
  // The text of each content it adopted, in order, as it read it (none:
  // no text).
  std::vector<std::optional<std::string>> adopted();

 private:
  void adopt();

  Version version_;
  std::unique_ptr<platform::Clipboard> clipboard_;
  std::mutex mutex_;
  std::condition_variable_any lost_;
  int losses_ = 0;
  int unanswered_ = 0;
  std::vector<std::optional<std::string>> adopted_;
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace vumo::testing
