// A client that takes the CLIPBOARD selection (or another) and then never
// reads its events, so every conversion request to it goes unanswered.
#pragma once

#include <memory>

namespace vumo::testing {

class HungClipboardOwner {
 public:
  virtual ~HungClipboardOwner() = default;
};

// Null when the display cannot be opened or the selection not taken.
std::unique_ptr<HungClipboardOwner> take_clipboard_and_hang();
// The same for the selection `name` (CLIPBOARD_MANAGER: a clipboard manager
// that never answers).
std::unique_ptr<HungClipboardOwner> take_selection_and_hang(const char* name);

}  // namespace vumo::testing
