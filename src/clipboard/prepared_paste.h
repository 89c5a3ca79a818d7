// A clipboard paste made ready at the release of the dictation shortcut.
//
// A release is acted on only after the coordinator's deferral (a press
// within it continues the dictation); then the recording is taken and
// transcribed, and only then does the paste save what the clipboard holds,
// take the clipboard with the text and send its chord. Saving every target
// of a rich copy (an image, a file list) can take long, so a preparation
// saves the clipboard at the release, in the background, and the paste uses
// that save unless the clipboard changed since.
//
//   PastePreparer preparer(services);
//   preparer.prepare();                  // the release (coordinator thread)
//   auto prepared = preparer.take();     // the stop: it goes with the dictation
//   preparer.give_back();                // or: the dictation goes on
//
//   // the paste step, with the text known and the paste lock held
//   auto saved = prepared->saved();      // none: save the clipboard now
//
// A preparation only reads the clipboard: the clipboard is taken only by
// the paste of a text, so a dictation that pastes nothing (a bounce, a
// cancel, an empty, failed or filtered result, another paste method) leaves
// the clipboard with its owner, every target and every clipboard manager
// untouched. Only the clipboard paste without the transaction is prepared:
// the transaction reads the clipboard it saves itself.
//
// Dropping a preparation never waits for its save: a clipboard owner slow
// to answer holds up only the preparer's own thread (and the paste that
// waits for the save), never the coordinator. The preparer waits for saves
// still running when it is destroyed.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/sync/clock.h"
#include "clipboard/paste.h"

namespace vumo::clipboard {

class PreparedPaste {
 public:
  PreparedPaste(platform::Clipboard& clipboard, Clock& clock) : clipboard_(clipboard), clock_(clock) {}
  PreparedPaste(const PreparedPaste&) = delete;
  PreparedPaste& operator=(const PreparedPaste&) = delete;

  // Waits for the save and returns every target it saved; none when the
  // save failed or the clipboard changed since it began (the paste then
  // saves the clipboard again).
  std::optional<std::vector<platform::ClipboardItem>> saved();

  // Saves the clipboard (the preparer's thread).
  void save();

 private:
  platform::Clipboard& clipboard_;
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable finished_;
  // The clipboard's count of changes before the save began, and the save.
  std::optional<std::uint64_t> changes_before_;
  std::optional<std::expected<std::vector<platform::ClipboardItem>, std::string>> saved_;
};

class PastePreparer {
 public:
  explicit PastePreparer(const PasteServices& services) : s_(services) {}
  // Waits for the saves still running.
  ~PastePreparer() = default;

  // A release that may stop the dictation in a moment: saves the clipboard
  // when the settings paste through the clipboard without the transaction
  // and no other delivery runs (a preparation left over is dropped).
  void prepare();
  // The dictation stops: its preparation, if any, goes with it.
  std::shared_ptr<PreparedPaste> take();
  // The dictation goes on (or was cancelled): its preparation is dropped.
  void give_back();

 private:
  // A save on a thread of its own, and whether it is done (its thread may
  // then be joined at once).
  struct Saver {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  const PasteServices& s_;
  std::mutex mutex_;
  std::shared_ptr<PreparedPaste> prepared_;
  std::list<Saver> savers_;  // last: joined first
};

}  // namespace vumo::clipboard
