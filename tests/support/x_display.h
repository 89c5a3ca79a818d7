// A private X display for desktop tests.
//
//   auto display = vumo::testing::XDisplay::start();
//   ASSERT_TRUE(display) << display.error();
//   ... open windows, send input: DISPLAY now names the private server ...
//   (*display)->screenshot("paste-into-text-view");  // <build>/test-artifacts/x11/...png
//
// `start` runs `Xvfb -displayfd <fd> -screen 0 1280x800x24 -nolisten tcp`
// (without GLX: nothing drawn in the tests uses OpenGL), which picks a free display number itself and writes it to the descriptor
// once it accepts connections; `start` waits for that number (within a time
// limit), then sets DISPLAY for the whole test process. Destroying the
// XDisplay stops the server and restores the previous DISPLAY.
//
// One display per test process is the intended use: keep it in a static of
// the test suite (SetUpTestSuite) or in a gtest Environment. Not thread safe;
// create and destroy it on the test's main thread.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::testing {

class XDisplay {
 public:
  // Starts the server; the error says why it could not start.
  static std::expected<std::unique_ptr<XDisplay>, std::string> start(
      std::chrono::milliseconds time_limit = std::chrono::seconds(20));

  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // The display's name, e.g. ":3".
  const std::string& name() const { return name_; }

  // Saves the whole screen as <build tree>/test-artifacts/x11/<file_stem>.png
  // with imagemagick's `import -window root`; returns the file's path or
  // the reason it could not be written.
  std::expected<std::string, std::string> screenshot(std::string_view file_stem) const;

 private:
  XDisplay(int pid, std::string name, std::optional<std::string> previous_display);

  int pid_;
  std::string name_;
  std::optional<std::string> previous_display_;
};

}  // namespace vumo::testing
