// A small GTK window for the desktop tests of text delivery.
//
//   vumo_test_text_window entry|view [busy=<ms>|deaf] [watch-hint] [close-after=<n>] [stop-after=<n>]
//
// Shows one focused text widget (a GtkEntry or a GtkTextView) over the whole
// screen and reports on standard output, one line each:
//   ready                      the widget has the keyboard focus
//   key <name> <modifiers>     a key press reached the widget, e.g. "key v control+shift"
//   text <hex>                 the widget's whole text after a change, as hex of its UTF-8
//   hint <value>               with watch-hint: the clipboard changed owner, and its
//                              password-manager hint is <value> ("-" when it has none),
//                              as a clipboard manager would look
// busy=<ms> plays an application that is busy when the paste key arrives: it
// stops answering for that long before it handles the key. deaf plays one
// that never pastes: Ctrl+V and Shift+Insert are swallowed. close-after=<n>
// destroys the window once its text holds n characters (and reports
// "closed"); the program ends with it. stop-after=<n> stops the program
// (SIGSTOP, after reporting the text) once its text holds n characters, so
// that the keys after them wait unread until the test lets it go on
// (SIGCONT).
// It runs until its standard input closes or it is killed.
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void emit(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const char* text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int busy_ms = 0;
bool deaf = false;
long close_after = 0;
long stop_after = 0;
GtkWidget* toplevel = nullptr;

// With close-after: the window goes once the text holds that many characters.
void close_when_full(const char* text) {
  if (close_after <= 0 || g_utf8_strlen(text, -1) < close_after || !toplevel) return;
  close_after = 0;
  gtk_widget_destroy(toplevel);
  toplevel = nullptr;
  gdk_display_sync(gdk_display_get_default());
  emit("closed");
}

// With stop-after: the program stops once the text holds that many characters.
void stop_when_full(const char* text) {
  if (stop_after <= 0 || g_utf8_strlen(text, -1) < stop_after) return;
  stop_after = 0;
  raise(SIGSTOP);
}

bool is_paste_key(const GdkEventKey* event) {
  const guint key = gdk_keyval_to_lower(event->keyval);
  return ((event->state & GDK_CONTROL_MASK) && key == GDK_KEY_v) ||
         ((event->state & GDK_SHIFT_MASK) && key == GDK_KEY_Insert);
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  const char* name = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
  std::string mods;
  auto add = [&](const char* m) { mods += mods.empty() ? m : std::string("+") + m; };
  if (event->state & GDK_CONTROL_MASK) add("control");
  if (event->state & GDK_SHIFT_MASK) add("shift");
  if (event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) add("super");
  emit(std::string("key ") + (name ? name : "?") + " " + (mods.empty() ? "none" : mods));
  if (is_paste_key(event)) {
    if (deaf) return TRUE;
    if (busy_ms > 0) g_usleep(static_cast<gulong>(busy_ms) * 1000);
  }
  return FALSE;
}

void on_hint(GtkClipboard*, GtkSelectionData* data, gpointer) {
  const gint length = gtk_selection_data_get_length(data);
  const guchar* bytes = gtk_selection_data_get_data(data);
  emit("hint " + (length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string("-")));
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer) {
  gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), on_hint,
                                 nullptr);
}

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer) {
  static bool said = false;
  if (!said) emit("ready");
  said = true;
  return FALSE;
}

void on_entry_changed(GtkEditable* editable, gpointer) {
  emit("text " + hex(gtk_entry_get_text(GTK_ENTRY(editable))));
  close_when_full(gtk_entry_get_text(GTK_ENTRY(editable)));
  stop_when_full(gtk_entry_get_text(GTK_ENTRY(editable)));
}

void on_buffer_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  emit("text " + hex(text));
  close_when_full(text);
  stop_when_full(text);
  g_free(text);
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
  gtk_main_quit();
  return FALSE;
}

void on_mapped(GtkWidget* window, gpointer widget) {
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(widget));
  // Without a window manager nobody gives the window the input focus.
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string mode = argc > 1 ? argv[1] : "entry";
  bool watch_hint = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option.rfind("busy=", 0) == 0) busy_ms = std::atoi(option.c_str() + 5);
    if (option == "deaf") deaf = true;
    if (option.rfind("close-after=", 0) == 0) close_after = std::atol(option.c_str() + 12);
    if (option.rfind("stop-after=", 0) == 0) stop_after = std::atol(option.c_str() + 11);
    if (option == "watch-hint") watch_hint = true;
  }
  if (watch_hint)
    g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(on_owner_change), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  toplevel = window;
  gtk_window_set_title(GTK_WINDOW(window), "Vumo delivery test");
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* widget = nullptr;
  if (mode == "view") {
    widget = gtk_text_view_new();
    g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget)), "changed", G_CALLBACK(on_buffer_changed), nullptr);
  } else {
    widget = gtk_entry_new();
    g_signal_connect(widget, "changed", G_CALLBACK(on_entry_changed), nullptr);
  }
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "map", G_CALLBACK(on_mapped), widget);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(window), widget);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_HUP | G_IO_IN | G_IO_ERR), on_stdin, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
