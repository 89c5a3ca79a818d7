// Files dragged from other programs onto a web view, as events to its page.
//
// The view's own handling of such drags (the page's drop events, and for a
// drop the page does not take, a navigation to the file) is replaced: every
// drag that carries a URI list from outside the program becomes
//   "vumo://drag-enter" {paths, position}   once the dragged paths are known,
//   "vumo://drag-over"  {position}          while the pointer moves,
//   "vumo://drag-drop"  {paths, position}   when the files are dropped,
//   "vumo://drag-leave" null                when the drag leaves without a drop,
// where `paths` holds the local files of the list (other URIs are left out)
// and `position` is {x, y} in the view. Drags inside the page are left to
// the view.
//
// Main thread only (GTK).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

typedef struct _GtkWidget GtkWidget;

namespace vumo::shell {

inline constexpr std::string_view kDragEnterEvent = "vumo://drag-enter";
inline constexpr std::string_view kDragOverEvent = "vumo://drag-over";
inline constexpr std::string_view kDragDropEvent = "vumo://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "vumo://drag-leave";

using DropEventSink = std::function<void(std::string_view event, const json::Value& payload)>;

// Takes over the file drags of `view` (a WebKitWebView) for as long as it lives.
void install_file_drop(GtkWidget* view, DropEventSink emit);

// The local file paths of a text/uri-list ("file:///tmp/a%20b.wav" ->
// "/tmp/a b.wav"), in order; comments, blank lines and other schemes are
// left out.
std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list);

}  // namespace vumo::shell
