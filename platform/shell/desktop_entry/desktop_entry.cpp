/*
 * Renders an application's menu entry and its icons and stores them below a data directory,
 * writing a file only when its bytes differ. The text fields are checked before anything is
 * written; then each icon goes through encoding to disk, and the entry itself comes last. The
 * first failure ends the run with a message, and icons stored by then stay.
 */
#include "platform/shell/desktop_entry/desktop_entry.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/file/file.h"
#include "platform/shell/autostart/autostart.h"

namespace vumo::shell {

namespace fs = std::filesystem;

namespace {

std::expected<std::string, std::string> png_of(const DesktopEntryIcon& icon) {
  // gdk-pixbuf gets a bare pointer and cannot see the vector's length, so the length must match
  // first: size 2 needs exactly 2 * 2 * 4 = 16 bytes.
  if (icon.size <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.size) * icon.size * 4)
    return std::unexpected("the icon has no pixels or a wrong size");
  // The pixbuf borrows the vector's bytes without copying, and the null destroy function leaves
  // them to their owner. It is released before this function returns, while `icon` still lives.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size,
                                               icon.size * 4, nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "cannot encode the icon";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  // PNG data contains zero bytes, so the length has to be passed along.
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

// Writes `content` to `path` unless it holds exactly that already.
std::expected<void, std::string> keep_file(const fs::path& path, std::string_view content) {
  // A failed read, as for a file that does not exist yet, falls through to the write.
  if (auto existing = file::read_whole_file(path); existing && *existing == content) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  if (auto written = file::replace_file(path, content, 0644); !written) return std::unexpected(written.error().text());
  return {};
}

}  // namespace

std::string desktop_entry_text(const DesktopEntry& entry) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + entry.name + "\n"
         "Comment=" + entry.comment + "\n"
         "Exec=" + desktop_exec_value(entry.executable) + "\n"
         "Icon=" + entry.id + "\n"
         "StartupWMClass=" + entry.window_class + "\n"
         "Terminal=false\n"
         "Categories=Utility;Accessibility;\n";
}

std::expected<void, std::string> install_desktop_entry(const fs::path& data_home, const DesktopEntry& entry) {
  for (const std::string* text : {&entry.id, &entry.name, &entry.comment, &entry.executable, &entry.window_class}) {
    // A line break would end the key's line, and the rest of the value would be read as a line of
    // its own.
    if (text->find_first_of("\r\n") != std::string::npos)
      return std::unexpected("line breaks cannot go into a desktop entry");
  }
  if (entry.id.empty() || entry.id.find('/') != std::string::npos) return std::unexpected("the entry needs a plain id");
  for (const DesktopEntryIcon& icon : entry.icons) {
    auto png = png_of(icon);
    if (!png) return std::unexpected(png.error());
    const std::string size = std::to_string(icon.size) + "x" + std::to_string(icon.size);
    if (auto kept = keep_file(data_home / "icons" / "hicolor" / size / "apps" / (entry.id + ".png"), *png); !kept)
      return kept;
  }
  return keep_file(data_home / "applications" / (entry.id + ".desktop"), desktop_entry_text(entry));
}

}  // namespace vumo::shell
