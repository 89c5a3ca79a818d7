// Drags files onto a window as a file manager would: the source side of the
// X drag-and-drop protocol (XDND), offering the files as text/uri-list.
//
//   XdndSource drag;                                  // opens $DISPLAY
//   ASSERT_TRUE(drag.enter(main, 300, 200, {"/tmp/a.wav"}));  // over the window
//   ASSERT_TRUE(drag.drop());                         // the target took the files
//
// Every wait gives up after its time limit; a drag left open is left
// (XdndLeave) when the object goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop_app.h"

namespace vumo::testing {

class XdndSource {
 public:
  using Window = XReader::Window;
  XdndSource();
  ~XdndSource();
  XdndSource(const XdndSource&) = delete;
  XdndSource& operator=(const XdndSource&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Enters the top-level `target` with the files and moves to (x, y) in its
  // coordinates; true once the target accepted the drag there.
  bool enter(Window target, int x, int y, const std::vector<std::string>& paths,
             std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Moves within the target; true once it accepted the drag there.
  bool move(int x, int y, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Leaves the target without dropping.
  void leave();
  // Drops, hands the target the list when it asks, and waits for its answer;
  // true when it took the files.
  bool drop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool wait_for_status(std::chrono::milliseconds limit);
  // Serves the target's requests until it sends `message`; its verdict, or
  // none when it did not answer in time.
  std::optional<bool> wait_for(const char* message, std::chrono::milliseconds limit);
  void send(const char* message, long l1, long l2, long l3, long l4);
  void serve(const void* event);
  unsigned long atom(const char* name);

  Display* display_;
  Window source_ = 0;
  Window target_ = 0;
  std::string uri_list_;
};

}  // namespace vumo::testing
