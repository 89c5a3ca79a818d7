#include "platform/shell/core/window_shape.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>

namespace vumo::shell {

std::vector<PixelRect> shape_rectangles(const ShapeArea& area) {
  std::vector<PixelRect> rects;
  const int top = static_cast<int>(std::lround(area.y));
  const int bottom = static_cast<int>(std::lround(area.y + area.height));
  const double left = area.x;
  const double right = area.x + area.width;
  const double r = std::clamp(area.radius, 0.0, std::min(area.width, area.height) / 2.0);
  for (int y = top; y < bottom; ++y) {
    // How far the corner's arc lies inside the edge at this row's centre.
    const double centre = y + 0.5;
    double inset = 0;
    const double from_edge = std::min(centre - area.y, area.y + area.height - centre);
    if (r > 0 && from_edge < r) {
      const double dy = r - from_edge;
      inset = r - std::sqrt(std::max(0.0, r * r - dy * dy));
    }
    // The same cut on both sides keeps the shape symmetric.
    const int cut = static_cast<int>(std::lround(inset));
    const int x0 = static_cast<int>(std::lround(left)) + cut;
    const int x1 = static_cast<int>(std::lround(right)) - cut;
    if (x1 <= x0) continue;
    if (!rects.empty() && rects.back().x == x0 && rects.back().width == x1 - x0 &&
        rects.back().y + rects.back().height == y) {
      ++rects.back().height;
    } else {
      rects.push_back({x0, y, x1 - x0, 1});
    }
  }
  return rects;
}

namespace {

struct Shape {
  std::optional<ShapeArea> area;
};

// GDK hands a toplevel's shape to the X server only when it next draws the
// window: not while the window is hidden, and after the map when it is shown.
// A window shown right after its cut changed would first appear whole (a grey
// box, the first time) or in its previous cut. The cut therefore also goes to
// the X window at once, ahead of any map that follows on the same connection;
// GDK's own later write is the same region. `region` null: no cut.
void write_to_server(GtkWidget* window, const cairo_region_t* region) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;  // not realized: realizing writes it
  if (!gdk_display_supports_shapes(gdk_window_get_display(gdk))) return;
  ::Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  if (region == nullptr) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  // The X window counts device pixels; GDK scales the same way.
  const int scale = gdk_window_get_scale_factor(gdk);
  std::vector<XRectangle> rects;
  for (int i = 0; i < cairo_region_num_rectangles(region); ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back({static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                     static_cast<unsigned short>(r.width * scale), static_cast<unsigned short>(r.height * scale)});
  }
  // A cairo region's rectangles come in bands of rows, each sorted by x.
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()), ShapeSet,
                          YXBanded);
}

void apply(GtkWidget* window, const Shape& shape) {
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    gtk_widget_shape_combine_region(window, nullptr);
    write_to_server(window, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  if (shape.area) {
    for (const PixelRect& r : shape_rectangles(*shape.area)) {
      const cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
      cairo_region_union_rectangle(region, &rect);
    }
  }
  if (cairo_region_is_empty(region)) {
    // A window with nothing left counts as covered, and the web view then
    // stops drawing its page, which would never report what it drew: one
    // pixel in the middle, where the page draws first, keeps it going.
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    const cairo_rectangle_int_t dot{std::max(0, width / 2), std::max(0, height / 2), 1, 1};
    cairo_region_union_rectangle(region, &dot);
  }
  gtk_widget_shape_combine_region(window, region);
  write_to_server(window, region);
  cairo_region_destroy(region);
}

Shape* shape_of(GtkWidget* window) { return static_cast<Shape*>(g_object_get_data(G_OBJECT(window), "vumo-shape")); }

}  // namespace

void shape_window(GtkWidget* window, std::optional<ShapeArea> area) {
  Shape* shape = shape_of(window);
  if (shape == nullptr) {
    shape = new Shape();
    g_object_set_data_full(G_OBJECT(window), "vumo-shape", shape, [](gpointer p) { delete static_cast<Shape*>(p); });
    g_signal_connect_object(
        gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer window) {
          if (Shape* s = shape_of(GTK_WIDGET(window))) apply(GTK_WIDGET(window), *s);
        }),
        window, GConnectFlags(0));
    // The X window exists from here on: it gets its cut before anything can map it.
    g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* window, gpointer) {
                             if (Shape* s = shape_of(window)) apply(window, *s);
                           }),
                           nullptr);
  }
  shape->area = area;
  apply(window, *shape);
}

void refresh_window_shape(GtkWidget* window) {
  if (Shape* shape = shape_of(window)) apply(window, *shape);
}

}  // namespace vumo::shell
