// A window with one focused text view, the place a dictation pastes into.
// Every change of its text is written to the file named by argv[1] (through
// a temporary file and a rename, so a reader never sees half a text). SIGUSR1
// empties the text view; the emptied text is written too. Every key event
// the window gets is logged to stderr with its modifier state, to tell what
// a chord became when a held key mixed with it.
//
//   text_target <out-file> [title] [primary-on-shift-insert]
//
// The default title is "Dictation Target". With primary-on-shift-insert,
// Shift+Insert pastes the PRIMARY selection, as xterm and VTE terminals do
// (a text view pastes CLIPBOARD on it).
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

std::string out_path;

void write_text(GtkTextBuffer* buffer) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  const std::string temporary = out_path + ".part";
  GError* error = nullptr;
  if (!g_file_set_contents(temporary.c_str(), text, -1, &error)) {
    std::fprintf(stderr, "text_target: %s\n", error->message);
    g_clear_error(&error);
  } else if (std::rename(temporary.c_str(), out_path.c_str()) != 0) {
    std::perror("text_target: rename");
  }
  g_free(text);
}

gboolean log_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const gchar* name = gdk_keyval_name(event->keyval);
  std::fprintf(stderr, "text_target: key %s %s state 0x%x time %u\n", event->type == GDK_KEY_PRESS ? "press" : "release",
               name ? name : "?", event->state, event->time);
  return FALSE;
}

// Shift+Insert: the PRIMARY selection's text goes in at the cursor.
gboolean paste_primary_on_shift_insert(GtkWidget*, GdkEventKey* event, gpointer buffer) {
  if (!(event->state & GDK_SHIFT_MASK) || (event->keyval != GDK_KEY_Insert && event->keyval != GDK_KEY_KP_Insert))
    return FALSE;
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_PRIMARY),
      +[](GtkClipboard*, const gchar* text, gpointer data) {
        if (text) gtk_text_buffer_insert_at_cursor(static_cast<GtkTextBuffer*>(data), text, -1);
      },
      buffer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: text_target <out-file> [title]\n");
    return 2;
  }
  out_path = argv[1];

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argc > 2 ? argv[2] : "Dictation Target");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 240);
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(buffer, "changed", G_CALLBACK(+[](GtkTextBuffer* b, gpointer) { write_text(b); }), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(log_key), nullptr);
  if (argc > 3 && std::string(argv[3]) == "primary-on-shift-insert")
    g_signal_connect(view, "key-press-event", G_CALLBACK(paste_primary_on_shift_insert), buffer);
  g_signal_connect(window, "key-release-event", G_CALLBACK(log_key), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer data) -> gboolean {
        gtk_text_buffer_set_text(static_cast<GtkTextBuffer*>(data), "", -1);
        return G_SOURCE_CONTINUE;
      },
      buffer);
  g_unix_signal_add(
      SIGTERM, +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  write_text(buffer);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
