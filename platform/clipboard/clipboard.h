// The desktop clipboard: on X11 the CLIPBOARD selection, or, opened with
// `X11ClipboardOptions::selection`, the PRIMARY one (what the user selected
// last, which a middle click and terminals' Shift+Insert paste). Each
// selection is an object of its own.
//
//   auto clipboard = vumo::platform::open_x11_clipboard({});   // or FakeClipboard
//   auto primary = vumo::platform::open_x11_clipboard({.selection = X11Selection::Primary});
//   auto text = clipboard->read_text();                         // none: nothing readable
//   auto items = clipboard->read_all();                         // every target, with its bytes
//   auto owner = clipboard->own(content);                       // become the owner
//   bool still = clipboard->owns(*owner);                       // nobody took it since?
//   auto mark = clipboard->changes();                           // equal later: nobody took it since
//
// Owning the clipboard is delayed rendering: a target of `ClipboardContent`
// either carries its bytes, or is answered by `render` when an application
// asks for it, and `render` is told which program asks. `render` and `lost`
// run on the clipboard's own thread; they must not call back into the
// clipboard and should return quickly.
//
// Every read waits for the current owner within `read_time_limit`; an owner
// that never answers fails the read, it never hangs the caller.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vumo::platform {

// One representation of the clipboard's content.
struct ClipboardItem {
  std::string target;  // e.g. "UTF8_STRING", "image/png", "application/x-private"
  std::string type;    // the type the owner gave its bytes (often the target itself)
  int format = 8;      // unit size in bits: 8, 16 or 32
  std::string bytes;
  bool operator==(const ClipboardItem&) const = default;
};

// A program that talks to the display. On X11 a client connection, named by
// the resource base every window it creates carries, and the process behind
// it where the server knows it: one program may read the clipboard through
// another connection than the one of its focused window (LibreOffice does).
// Two clients are the same program when both processes are known and equal,
// else when they are the same connection. 0: not known.
struct ClipboardClient {
  std::uint64_t connection = 0;
  std::uint64_t pid = 0;  // 0: not known
  constexpr ClipboardClient() = default;
  constexpr ClipboardClient(std::uint64_t connection_id, std::uint64_t process = 0)
      : connection(connection_id), pid(process) {}
  friend constexpr bool operator==(const ClipboardClient& a, const ClipboardClient& b) {
    return a.pid != 0 && b.pid != 0 ? a.pid == b.pid : a.connection == b.connection;
  }
};

struct ClipboardContent {
  // Targets served with fixed bytes.
  std::vector<ClipboardItem> items;
  // Targets answered by `render` (its type is the target, format 8); none
  // from `render` refuses the request. `reader` is the program that asked.
  std::vector<std::string> rendered_targets;
  std::function<std::optional<std::string>(const std::string& target, ClipboardClient reader)> render;
  // Called once when another program takes the clipboard from this content.
  std::function<void()> lost;
};

// The names of text targets, best first: "UTF8_STRING", "text/plain;charset=utf-8".
const std::vector<std::string>& utf8_text_targets();
// Whether `target` is one of those.
bool is_utf8_text_target(const std::string& target);

class Clipboard {
 public:
  using OwnerId = std::uint64_t;

  virtual ~Clipboard() = default;

  // The clipboard's text; none when nobody owns it or it offers no text.
  virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;
  // The bytes of `target`; none when the owner does not offer it.
  virtual std::expected<std::optional<std::string>, std::string> read_target(const std::string& target) = 0;
  // Every target of the current content with its bytes (the protocol's own
  // targets such as TARGETS, TIMESTAMP, MULTIPLE and SAVE_TARGETS left out;
  // a target whose conversion is refused is left out). Empty when nobody
  // owns the clipboard. The text targets are read first; a target the owner
  // does not answer in time is left out too, and the read fails only when
  // that leaves nothing.
  virtual std::expected<std::vector<ClipboardItem>, std::string> read_all() = 0;

  // Becomes the owner of the clipboard with `content`, replacing whatever
  // content this clipboard owned before (that content's `lost` is not
  // called). The id names this content in `owns`.
  virtual std::expected<OwnerId, std::string> own(ClipboardContent content) = 0;
  // True while `owner` is still the clipboard's content.
  virtual bool owns(OwnerId owner) const = 0;
  // Leaves the clipboard without content.
  virtual std::expected<void, std::string> clear() = 0;
  // A count of the times any program (this one too) took or cleared the
  // clipboard, up to every change made before the call: two equal counts
  // mean the clipboard kept its content in between. None when the count is
  // not known (the content may have changed).
  virtual std::optional<std::uint64_t> changes() = 0;

  // How many times the program `reader` has asked for this selection's
  // text (a text target, of whichever program owned the selection then)
  // since the clipboard was opened, up to the requests the server handled
  // before the call. None when such requests cannot be seen. A clipboard
  // keeper serves the text it took over itself, out of the owner's sight:
  // this is how a window's read of that copy shows.
  virtual std::optional<std::uint64_t> text_requests_by(ClipboardClient reader) = 0;

  // The program that created `window` (a window as the keyboard's
  // `focused_window` names it), in the terms `render` names its reader.
  // Asks the server (a window that is gone has no process).
  virtual ClipboardClient window_client(std::uint64_t window) const = 0;

  // What became of the content at the program's end (`hand_over`).
  enum class HandOver {
    Kept,        // the clipboard manager said it keeps the content
    NotOwner,    // this clipboard owns nothing (another program took it)
    NoManager,   // no clipboard manager runs (or the selection has none)
    Refused,     // the manager refused it
    TimedOut,    // the manager did not answer within the limit
  };
  // At the program's end, the content it owns would go with it: hands it
  // to the display's clipboard manager (the program that owns the
  // CLIPBOARD_MANAGER selection) the freedesktop way: asks it to save the
  // content's targets (SAVE_TARGETS) and serves its reads meanwhile, until
  // it answers or `limit` passes. Never waits longer than `limit`.
  virtual HandOver hand_over(std::chrono::milliseconds limit) = 0;

  // Convenience: owns the clipboard with `text` under every text target.
  std::expected<OwnerId, std::string> write_text(const std::string& text);
};

enum class X11Selection { Clipboard, Primary };

struct X11ClipboardOptions {
  const char* display_name = nullptr;  // null: $DISPLAY
  std::chrono::milliseconds read_time_limit{1000};
  X11Selection selection = X11Selection::Clipboard;
};

// The selection `options` names. Two connections of its own: one thread ("x11-clipboard") serves the
// content this process owns; reads go through the other connection, so the
// process can read what it owns itself. A third connection, read by the
// same thread, records every program's requests for the selection's text
// (the RECORD extension; without it `text_requests_by` knows none).
std::expected<std::unique_ptr<Clipboard>, std::string> open_x11_clipboard(X11ClipboardOptions options);

}  // namespace vumo::platform
