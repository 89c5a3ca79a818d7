// A GTK 4 window for the typing benchmark, as the GTK 3 window of the
// delivery tests (tests/delivery/text_window.cpp) is for GTK 3: one
// focused GtkTextView over the whole screen, reporting on standard output,
// one line each:
//   ready        the text view has the keyboard focus
//   text <hex>   its whole text after a change, as hex of its UTF-8
// It runs until its standard input closes or it is killed.
//
//   vumo-bench-gtk4-window
#include <gtk/gtk.h>

#include <cstdio>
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

bool running = true;
GtkWidget* view = nullptr;

void on_buffer_changed(GtkTextBuffer* buffer, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  emit("text " + hex(text));
  g_free(text);
}

// Ready once the window is the active one and the view holds the focus in it.
void report_when_focused(GObject*, GParamSpec*, gpointer window) {
  static bool said = false;
  if (said || !gtk_window_is_active(GTK_WINDOW(window)) || !gtk_widget_has_focus(view)) return;
  said = true;
  emit("ready");
}

void stop() {
  running = false;
  g_main_context_wakeup(nullptr);
}

gboolean on_stdin(GIOChannel*, GIOCondition, gpointer) {
  stop();
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer) { stop(); }

}  // namespace

int main() {
  // Xvfb has no GL, and nothing here talks to an accessibility bus.
  g_setenv("GSK_RENDERER", "cairo", TRUE);
  g_setenv("GTK_A11Y", "none", TRUE);
  gtk_init();
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), "Vumo typing benchmark (GTK 4)");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  view = gtk_text_view_new();
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_buffer_changed), nullptr);
  gtk_window_set_child(GTK_WINDOW(window), view);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(report_when_focused), window);
  g_signal_connect(view, "notify::has-focus", G_CALLBACK(report_when_focused), window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_HUP | G_IO_IN | G_IO_ERR), on_stdin, nullptr);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  while (running) g_main_context_iteration(nullptr, TRUE);
  return 0;
}
