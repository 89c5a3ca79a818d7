#include "platform/shell/core/file_drop.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

#include "base/log/log.h"
#include "platform/shell/core/log_target.h"

namespace vumo::shell {

namespace {

constexpr const char* kUriList = "text/uri-list";

// One view's drag in progress. GTK tells a drop as a leave followed at once
// by the drop, so a leave is announced from an idle callback, once it is
// clear that no drop followed.
struct DropState {
  DropEventSink emit;
  GdkDragContext* context = nullptr;  // the drag this state follows; not owned
  bool data_requested = false;
  std::optional<std::vector<std::string>> paths;  // once the source gave them
  bool entered = false;
  bool dropping = false;
  guint drop_time = 0;
  int x = 0;
  int y = 0;
  guint pending_leave = 0;

  void reset() {
    if (pending_leave != 0) g_source_remove(pending_leave);
    pending_leave = 0;
    context = nullptr;
    data_requested = false;
    paths.reset();
    entered = false;
    dropping = false;
  }

  // The drag `c` at (x, y): a drag other than the one followed starts afresh.
  void follow(GdkDragContext* c, int at_x, int at_y) {
    if (context != c) {
      reset();
      context = c;
    }
    x = at_x;
    y = at_y;
  }

  json::Value position() const { return json::Value{{"x", x}, {"y", y}}; }
  json::Value paths_payload() const {
    return json::Value{{"paths", paths.value_or(std::vector<std::string>{})}, {"position", position()}};
  }
};

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// Drags from outside the program that carry files are the shell's; drags
// that start in the program's own pages stay the view's.
bool is_file_drag(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && offers_uri_list(context);
}

void request_paths(GtkWidget* view, DropState& s, guint time) {
  if (s.data_requested) return;
  s.data_requested = true;
  gtk_drag_get_data(view, s.context, gdk_atom_intern_static_string(kUriList), time);
}

void finish_drop(DropState& s) {
  const std::size_t count = s.paths ? s.paths->size() : 0;
  log::debug(kLog, "{} file(s) dropped", count);
  s.emit(kDragDropEvent, s.paths_payload());
  gtk_drag_finish(s.context, count > 0, FALSE, s.drop_time);
  s.reset();
}

gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  if (!is_file_drag(context)) return FALSE;
  s.follow(context, x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  request_paths(view, s, time);
  if (s.entered) s.emit(kDragOverEvent, json::Value{{"position", s.position()}});
  return TRUE;
}

void on_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  if (context != s.context) return;
  g_signal_stop_emission_by_name(view, "drag-leave");
  if (s.pending_leave != 0) return;
  s.pending_leave = g_idle_add(
      [](gpointer data) -> gboolean {
        auto& s = *static_cast<DropState*>(data);
        s.pending_leave = 0;
        if (s.dropping) return G_SOURCE_REMOVE;
        const bool entered = s.entered;
        s.reset();
        if (entered) s.emit(kDragLeaveEvent, json::Value());
        return G_SOURCE_REMOVE;
      },
      &s);
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  if (!is_file_drag(context)) return FALSE;
  s.follow(context, x, y);
  if (s.pending_leave != 0) g_source_remove(s.pending_leave);
  s.pending_leave = 0;
  s.dropping = true;
  s.drop_time = time;
  if (s.paths) {
    finish_drop(s);
  } else {
    request_paths(view, s, time);
  }
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
             gpointer data) {
  auto& s = *static_cast<DropState*>(data);
  if (context != s.context) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  std::vector<std::string> paths;
  // A source that fails to answer gives no data: the drag then carries no paths.
  const gint length = gtk_selection_data_get_length(selection);
  if (length > 0) {
    const guchar* bytes = gtk_selection_data_get_data(selection);
    paths = local_paths_of_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  }
  s.paths = std::move(paths);
  if (s.dropping) {
    finish_drop(s);
    return;
  }
  if (!s.entered) {
    s.entered = true;
    s.emit(kDragEnterEvent, s.paths_payload());
  }
}

}  // namespace

std::vector<std::string> local_paths_of_uri_list(std::string_view uri_list) {
  std::vector<std::string> paths;
  const std::string text(uri_list);
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    // A file of another machine is not the file of that name here.
    const bool local = host == nullptr || g_strcmp0(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
    if (path != nullptr && local) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

void install_file_drop(GtkWidget* view, DropEventSink emit) {
  auto* state = new DropState();
  state->emit = std::move(emit);
  g_object_set_data_full(G_OBJECT(view), "vumo-file-drop", state, [](gpointer data) {
    auto* s = static_cast<DropState*>(data);
    s->reset();
    delete s;
  });
  // Connected before the view's own handlers, which then never see a file drag.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), state);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace vumo::shell
