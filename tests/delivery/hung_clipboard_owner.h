// A client that takes the CLIPBOARD selection and then never reads its
// events, so every conversion request to it goes unanswered.
#pragma once

#include <memory>

namespace vumo::testing {

class HungClipboardOwner {
 public:
  virtual ~HungClipboardOwner() = default;
};

// Null when the display cannot be opened or the selection not taken.
std::unique_ptr<HungClipboardOwner> take_clipboard_and_hang();

}  // namespace vumo::testing
