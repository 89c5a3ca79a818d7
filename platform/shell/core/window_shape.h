// A window cut to the area its page draws.
//
// A transparent window shows what lies below it only through a compositing
// manager; without one (many X11 desktops) the toolkit fills the transparent
// part with an opaque background. Such a window is cut, with the X Shape
// extension, to the rounded rectangle its page reports as drawn, and shows
// nothing while the page reports nothing: nothing but one pixel in its
// middle, since a window with no pixel left counts as covered and its web
// view would stop drawing. With a compositing manager the window keeps its
// full rectangle (its transparency does the work).
//
// Main thread only (GTK).
#pragma once

#include <optional>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace vumo::shell {

// A rounded rectangle in the window's (logical) pixels.
struct ShapeArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
  bool operator==(const ShapeArea&) const = default;
};

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The area as whole-pixel rectangles: bands of rows, each cut at the rounded
// corners, covering the pixels whose centre lies inside the area. Empty for
// an area without pixels.
std::vector<PixelRect> shape_rectangles(const ShapeArea& area);

// Cuts `window` to `area` (nothing shown for none) when the screen has no
// compositing manager, and lifts any cut when it has one. Follows the
// compositing manager coming and going. The cut reaches the X server at once
// (or as the window is realized), so a map that follows never shows the
// window whole or in an earlier cut.
void shape_window(GtkWidget* window, std::optional<ShapeArea> area);

// Writes the window's cut again for the size it has now (a hidden window: the
// size it will be shown at), where the pixel that keeps a window showing
// nothing drawing lies in its middle. Does nothing for a window never cut.
void refresh_window_shape(GtkWidget* window);

}  // namespace vumo::shell
