/*
 * Works out whether the desktop is light or dark and keeps GTK's dark preference in step. The
 * constructor decides from the GTK theme name at once, then connects to the session bus
 * asynchronously, subscribes to the settings portal's changes and asks for its present value.
 * Portal answers and GTK theme changes both end in update, which decides anew, stores the result
 * and reports a change. The theme and the forced override are atomics; the rest of the state
 * belongs to the main thread. Pending calls hold a bare pointer to Impl, so the destructor cancels
 * them before it is freed.
 */
#include "platform/shell/core/desktop_theme.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>
#include <string>

#include "base/log/log.h"
#include "platform/shell/core/log_target.h"
#include "platform/shell/core/shell.h"

namespace vumo::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// A theme name's words ("Mint-Y-Dark-Aqua", "Adwaita:dark") name a dark variant.
bool names_dark_variant(std::string_view name) {
  // Whole words are compared, without regard to case: "Mint-Y-Dark-Aqua" yields mint, y, then dark
  // and matches, while "Darker" does not. The last word has no separator after it and is checked
  // at the end.
  std::string word;
  auto dark = [&word] { return word == "dark"; };
  for (char c : name) {
    if (c == '-' || c == ':' || c == '_' || c == ' ') {
      if (dark()) return true;
      word.clear();
    } else {
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which bytes of non-ASCII names can be.
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return dark();
}

// The unsigned number inside a portal answer, however many variants wrap it
// (Read wraps the value once more than ReadOne).
std::optional<std::uint32_t> portal_number(GVariant* value) {
  // Taking a reference of its own lets the loop release each layer alike and leaves the caller's
  // reference untouched.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<std::uint32_t> number;
  // Any other type yields no number instead of being misread.
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(v);
  g_variant_unref(v);
  return number;
}

}  // namespace

// Only 1 and 2 settle it; 0, an unknown number or no answer falls through to the name. With
// "Adwaita-dark", a portal value of 2 gives Light and 0 gives Dark.
Theme desktop_theme_from(std::optional<std::uint32_t> portal_color_scheme, std::string_view gtk_theme_name) {
  if (portal_color_scheme == 1u) return Theme::Dark;
  if (portal_color_scheme == 2u) return Theme::Light;
  return names_dark_variant(gtk_theme_name) ? Theme::Dark : Theme::Light;
}

struct DesktopTheme::Impl {
  std::function<void(Theme)> changed;
  GtkSettings* settings = gtk_settings_get_default();
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  // The last number the portal gave, kept so that a later change of the GTK theme is still judged
  // with the portal first.
  std::optional<std::uint32_t> portal;  // main thread
  std::atomic<Theme> theme{Theme::Light};
  std::atomic<int> forced{-1};  // -1 none, else a Theme

  std::string gtk_theme_name() const {
    // While GTK_THEME is set, a change of the desktop's theme name does not alter the result. An
    // empty value counts as unset.
    if (const char* env = g_getenv("GTK_THEME"); env != nullptr && *env != '\0') return env;
    if (settings == nullptr) return {};
    gchar* name = nullptr;
    // The property is returned as a newly allocated copy, which has to be freed here.
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    std::string out = name ? name : "";
    g_free(name);
    return out;
  }

  std::optional<Theme> forced_theme() const {
    const int f = forced.load();
    return f < 0 ? std::nullopt : std::optional(static_cast<Theme>(f));
  }

  // GTK's preference follows the theme in force, which the web views show
  // as `prefers-color-scheme`.
  void apply_preference() {
    if (settings == nullptr) return;
    const gboolean dark = forced_theme().value_or(theme.load()) == Theme::Dark;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    // Written only when it differs, since setting a property notifies its listeners even when the
    // value is the same.
    if (now != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
  }

  void update() {
    const Theme next = desktop_theme_from(portal, gtk_theme_name());
    // The new theme is stored and GTK's preference set before the callback runs, so a callback
    // that asks for the current theme gets the new one. The exchange also returns the old theme,
    // which keeps repeated answers from being reported as changes.
    const Theme previous = theme.exchange(next);
    apply_preference();
    if (previous != next && changed) changed(next);
  }

  void portal_answered(GVariant* value) {
    // An answer without an unsigned number leaves the last known scheme in place.
    if (auto number = portal_number(value)) {
      portal = *number;
      update();
    }
  }

  void read_portal(const char* method) {
    g_dbus_connection_call(
        bus, kPortalName, kPortalPath, kSettingsInterface, method, g_variant_new("(ss)", kAppearance, kColorScheme),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            // Cancellation is tested before data is used: this callback can run after the
            // destructor, when the pointer no longer leads to a live Impl.
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            const bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            g_clear_error(&error);
            if (cancelled) return;  // the owner is gone
            auto* self = static_cast<Impl*>(data);
            // Portals before version 2 have only the older Read.
            if (old_portal && self->bus != nullptr) self->read_portal("Read");
            return;
          }
          GVariant* value = nullptr;
          // Unpacking a "v" gives a new reference, so the value and the reply are each released.
          g_variant_get(reply, "(v)", &value);
          static_cast<Impl*>(data)->portal_answered(value);
          g_variant_unref(value);
          g_variant_unref(reply);
        },
        this);
  }

  // Takes over the caller's reference to the connection, which the destructor releases.
  void connected(GDBusConnection* connection) {
    bus = connection;
    // Subscribing before the first read means that a change made between the two is not missed.
    subscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          const gchar* space = nullptr;
          const gchar* key = nullptr;
          GVariant* value = nullptr;
          // Unpacking with a format that does not match the value's type is a programming error in
          // GLib, so the type is checked first.
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
          // The two strings are borrowed from the parameters and must not be freed; the value is a
          // reference of its own and must be.
          g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
          // The subscription filters by the namespace only, so changes of its other keys arrive
          // here too.
          if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0)
            static_cast<Impl*>(data)->portal_answered(value);
          g_variant_unref(value);
        },
        this, nullptr);
    read_portal("ReadOne");
  }
};

DesktopTheme::DesktopTheme(std::function<void(Theme)> changed) : impl_(std::make_unique<Impl>()) {
  impl_->changed = std::move(changed);
  // Stored directly rather than through update, so the callback does not run during construction.
  // If the portal later disagrees, its answer goes through update and is reported as a change.
  impl_->theme.store(desktop_theme_from(std::nullopt, impl_->gtk_theme_name()));
  impl_->apply_preference();
  if (impl_->settings != nullptr) {
    g_signal_connect(impl_->settings, "notify::gtk-theme-name",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { static_cast<Impl*>(data)->update(); }),
                     impl_.get());
  }
  // Without a session bus (or a portal on it) the GTK theme alone decides.
  g_bus_get(
      G_BUS_TYPE_SESSION, impl_->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        // The finish call hands over a reference to the shared connection, which passes on to
        // connected.
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (bus == nullptr) {
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            log::debug(kLog, "No session bus for the desktop's colour scheme: {}", error->message);
          g_clear_error(&error);
          return;
        }
        static_cast<Impl*>(data)->connected(bus);
      },
      impl_.get());
}

DesktopTheme::~DesktopTheme() {
  // Cancelling comes first, so that calls still under way finish as cancelled and leave Impl
  // alone. The signal handlers go next for the same reason, and unsubscribing needs the
  // connection, so that is released afterwards.
  g_cancellable_cancel(impl_->cancellable);
  if (impl_->settings != nullptr) g_signal_handlers_disconnect_by_data(impl_->settings, impl_.get());
  if (impl_->bus != nullptr) {
    if (impl_->subscription != 0) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
    g_object_unref(impl_->bus);
  }
  g_object_unref(impl_->cancellable);
}

Theme DesktopTheme::current() const { return impl_->theme.load(); }

void DesktopTheme::force(std::optional<Theme> theme) {
  // The override is kept apart from the desktop's theme, which goes on being followed meanwhile;
  // clearing it with -1 brings GTK's preference straight back to the latest desktop scheme.
  impl_->forced.store(theme ? static_cast<int>(*theme) : -1);
  impl_->apply_preference();
}

std::optional<Theme> DesktopTheme::forced() const { return impl_->forced_theme(); }

}  // namespace vumo::shell
