#include "platform/shell/core/window_shape.h"

#include <gtk/gtk.h>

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
  gulong composited_handler = 0;
};

void apply(GtkWidget* window, const Shape& shape) {
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    gtk_widget_shape_combine_region(window, nullptr);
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
  cairo_region_destroy(region);
}

}  // namespace

void shape_window(GtkWidget* window, std::optional<ShapeArea> area) {
  auto* shape = static_cast<Shape*>(g_object_get_data(G_OBJECT(window), "vumo-shape"));
  if (shape == nullptr) {
    shape = new Shape();
    g_object_set_data_full(G_OBJECT(window), "vumo-shape", shape, [](gpointer p) { delete static_cast<Shape*>(p); });
    GdkScreen* screen = gtk_widget_get_screen(window);
    shape->composited_handler = g_signal_connect_object(
        screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer window) {
          auto* s = static_cast<Shape*>(g_object_get_data(G_OBJECT(window), "vumo-shape"));
          if (s != nullptr) apply(GTK_WIDGET(window), *s);
        }),
        window, GConnectFlags(0));
  }
  shape->area = area;
  apply(window, *shape);
}

}  // namespace vumo::shell
