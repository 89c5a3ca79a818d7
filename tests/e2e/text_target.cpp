// A window with one focused text view, the place a dictation pastes into.
// Every change of its text is written to the file named by argv[1] (through
// a temporary file and a rename, so a reader never sees half a text). SIGUSR1
// empties the text view, for the next text; the emptied text is written too. Every key event
// the window gets is logged to stderr with its modifier state, to tell what
// a chord became when a held key mixed with it.
//
//   text_target <out-file> [title] [primary-on-shift-insert] [slow=<ms>] [no-ping] [close-after=<n>] [no-paste]
//               [hold=<n>]
//
// The default title is "Dictation Target". The options play windows that
// make typing hard, or paste differently:
//   primary-on-shift-insert  Shift+Insert pastes the PRIMARY selection, as
//                            xterm and VTE terminals do (a text view pastes
//                            CLIPBOARD on it)
//   slow=<ms>                takes that long over each key press, as a busy
//                            program does
//   no-ping                  does not announce _NET_WM_PING in WM_PROTOCOLS
//                            (GTK announces it, and answers every ping): a
//                            client nobody can ask whether it has read the
//                            keys sent to it
//   close-after=<n>          destroys the window once its text holds n
//                            characters (logging "text_target: closed"); the
//                            program goes on running without it, and the file
//                            keeps the text the window held
//   no-paste                 never pastes (Ctrl+V is a key to it, as to a
//                            terminal): it never reads the clipboard
//   hold=<n>                 stops in its n-th key press of each text (logging
//                            "text_target: holding") until it gets SIGUSR2
//                            (at most a minute): a typist that waits for the
//                            window to read each key waits there, so that a
//                            test acts in the middle of a text at a moment
//                            it knows
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string out_path;
unsigned slow_ms = 0;
long close_after = 0;
long hold_at = 0;
long presses = 0;
GtkWidget* toplevel = nullptr;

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
  // Busy: the key's character goes in, and the next event is read, only
  // after this while.
  if (slow_ms > 0 && event->type == GDK_KEY_PRESS) g_usleep(gulong{slow_ms} * 1000);
  if (event->type == GDK_KEY_PRESS && ++presses == hold_at) {
    std::fprintf(stderr, "text_target: holding\n");
    // SIGUSR2 is blocked in every thread, so it waits for this.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGUSR2);
    const timespec limit{60, 0};
    sigtimedwait(&wake, nullptr, &limit);
  }
  return FALSE;
}

// With close-after: the window goes once its text holds that many
// characters; the text written last stays in the file.
void on_changed(GtkTextBuffer* buffer, gpointer) {
  if (!toplevel) return;  // the view is going with its window
  write_text(buffer);
  if (close_after <= 0 || gtk_text_buffer_get_char_count(buffer) < close_after) return;
  GtkWidget* window = toplevel;
  toplevel = nullptr;
  gtk_widget_destroy(window);
  gdk_display_sync(gdk_display_get_default());
  std::fprintf(stderr, "text_target: closed\n");
}

// Takes _NET_WM_PING out of the protocols GDK announced as it realized the
// window, and leaves the others.
void announce_no_ping(GtkWidget* window) {
  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(window));
  const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
  const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
  Atom* announced = nullptr;
  int count = 0;
  std::vector<Atom> kept;
  if (XGetWMProtocols(display, xid, &announced, &count)) {
    for (int i = 0; i < count; ++i)
      if (announced[i] != ping) kept.push_back(announced[i]);
    XFree(announced);
  }
  XSetWMProtocols(display, xid, kept.data(), static_cast<int>(kept.size()));
  XSync(display, False);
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
  // Before any thread starts, which takes the mask over: see hold=.
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &held, nullptr);
  gtk_init(&argc, &argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: text_target <out-file> [title] [options]\n");
    return 2;
  }
  out_path = argv[1];
  bool primary_on_shift_insert = false;
  bool no_ping = false;
  bool no_paste = false;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "no-paste") no_paste = true;
    if (option == "primary-on-shift-insert") primary_on_shift_insert = true;
    if (option == "no-ping") no_ping = true;
    if (option.rfind("slow=", 0) == 0) slow_ms = static_cast<unsigned>(std::atoi(option.c_str() + 5));
    if (option.rfind("close-after=", 0) == 0) close_after = std::atol(option.c_str() + 12);
    if (option.rfind("hold=", 0) == 0) hold_at = std::atol(option.c_str() + 5);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  toplevel = window;
  gtk_window_set_title(GTK_WINDOW(window), argc > 2 ? argv[2] : "Dictation Target");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 240);
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(log_key), nullptr);
  if (primary_on_shift_insert)
    g_signal_connect(view, "key-press-event", G_CALLBACK(paste_primary_on_shift_insert), buffer);
  if (no_paste)
    g_signal_connect(view, "paste-clipboard",
                     G_CALLBACK(+[](GtkTextView* v, gpointer) { g_signal_stop_emission_by_name(v, "paste-clipboard"); }),
                     nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(log_key), nullptr);
  // A window closed on purpose leaves the program running.
  if (close_after <= 0) g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer data) -> gboolean {
        if (toplevel) gtk_text_buffer_set_text(static_cast<GtkTextBuffer*>(data), "", -1);
        presses = 0;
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
  if (no_ping) {
    gtk_widget_realize(window);
    announce_no_ping(window);
  }
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
