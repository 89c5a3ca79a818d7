// Real desktop programs on the private display (see x_display.h), for the
// delivery tests that type and paste as into a user's session: a window
// manager, a compositing manager, and a Qt 5 and a Qt 6 text editor.
//
//   auto wm = vumo::testing::WindowManager::start();     // openbox
//   ASSERT_TRUE(wm) << wm.error();
//   auto editor = vumo::testing::QtTextEditor::start(); // featherpad
//   // or QtTextEditor::start(QtTextEditor::Program::FocusWriter)
//   ASSERT_TRUE(editor) << editor.error();
//   ... type into (*editor)->window() ...
//   EXPECT_EQ((*editor)->wait_text("typed"), "typed");
//
// Each program runs as a child of the test with a home folder of its own
// (no user settings, no session restored) and ends with its object. The
// display's $DISPLAY must be set. Not thread safe: use them on the test's
// main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/process.h"

namespace vumo::testing {

// Openbox managing the display's windows: it reparents them into frames,
// gives the focus to a window as it maps and pings its clients, as a
// user's window manager does.
class WindowManager {
 public:
  // Returns once openbox manages the display (it has announced itself on
  // the root window).
  static std::expected<std::unique_ptr<WindowManager>, std::string> start(
      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Stops it: the windows it framed go back to the root window.
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

 private:
  explicit WindowManager(process::Child child) : child_(std::move(child)) {}
  process::Child child_;
};

// A compositing manager (xcompmgr) on the display: windows with an alpha
// channel show what lies below them, and every window is drawn through it
// into the screen, as under a desktop's compositor.
class Compositor {
 public:
  // Returns once it holds the display's compositing manager selection.
  static std::expected<std::unique_ptr<Compositor>, std::string> start(
      std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

 private:
  explicit Compositor(process::Child child) : child_(std::move(child)) {}
  process::Child child_;
};

// A Qt text editor editing an empty plain text file of its own: what is
// typed into it is read back by saving the file (Ctrl+S through XTest).
// Its settings leave a typed text as it is: no indentation carried to a
// new line, no brackets closed, no quotes made typographic, no line end
// added at the save.
class QtTextEditor {
 public:
  enum class Program {
    // FeatherPad, built on Qt 5.
    FeatherPad,
    // FocusWriter, built on Qt 6, in a window of its own size rather than
    // the full screen it takes at first.
    FocusWriter,
  };
  static const char* name(Program program);

  // Returns once its window is mapped and has the keyboard focus, and
  // (FocusWriter, whose window shows before the file is loaded into it)
  // once it reads keys: a letter typed and saved until the file holds it,
  // then removed and the empty file saved.
  static std::expected<std::unique_ptr<QtTextEditor>, std::string> start(
      Program program = Program::FeatherPad, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~QtTextEditor();
  QtTextEditor(const QtTextEditor&) = delete;
  QtTextEditor& operator=(const QtTextEditor&) = delete;

  // The editor's top-level window (the client's, inside a frame where a
  // window manager runs).
  std::uint64_t window() const { return window_; }
  // Whether the window has the keyboard focus now.
  bool focused() const;

  // A click (through XTest) on the first title of FeatherPad's menu bar,
  // File: the menu opens, or closes where it was open. An open menu holds the
  // keyboard and the pointer grabbed while the focus stays on the window.
  void click_menu_bar() const;
  // Whether a menu of the editor shows and holds the keyboard grabbed.
  bool menu_open() const;
  // Whether the editor still runs with its window and no other (no dialog
  // a menu command opened).
  bool alone_and_running();

  // Saves the file and waits (within `limit`) until it holds `want`;
  // returns what it held last. Keys typed before the call are read by the
  // editor before the save's, in order.
  std::string wait_text(const std::string& want, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  // Whether keys reach the text within `limit`; the file is empty again
  // at the end.
  bool wait_taking_keys(std::chrono::milliseconds limit);

  QtTextEditor(process::Child child, std::filesystem::path file, std::uint64_t window)
      : child_(std::move(child)), file_(std::move(file)), window_(window) {}
  process::Child child_;
  std::filesystem::path file_;
  std::uint64_t window_;
};

}  // namespace vumo::testing
