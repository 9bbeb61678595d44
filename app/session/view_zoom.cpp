// The local view's zoom: a factor of 1 to 5 and an offset that keeps the picture inside the view,
// centred on an axis where it is narrower than the view.
#include "app/session/view_zoom.hpp"

#include <algorithm>
#include <cmath>

namespace tolva::ui {

namespace {

double clampAxis(double offset, double z, double start, double extent, double size) {
  const double e = extent * z;
  if (e <= size) return (size - e) / 2 - start * z;
  return std::clamp(offset, size - e - start * z, -start * z);
}

}  // namespace

QPointF ViewZoom::clamp(QPointF o, double z, const QRectF& rect, const QSizeF& view) const {
  return {clampAxis(o.x(), z, rect.left(), rect.width(), view.width()),
          clampAxis(o.y(), z, rect.top(), rect.height(), view.height())};
}

QRectF ViewZoom::apply(const QRectF& rect, const QSizeF& view) {
  if (!zoomed()) {
    reset();
    return rect;
  }
  const double z = factor;
  offset = clamp(offset, z, rect, view);
  return {rect.left() * z + offset.x(), rect.top() * z + offset.y(), rect.width() * z,
          rect.height() * z};
}

void ViewZoom::gesture(QPointF focalStart, QPointF focalNow, bool starting, const QRectF& rect,
                       const QSizeF& view, double scale) {
  if (starting) {
    baseFactor = factor;
    baseOffset = offset;
  }
  if (!std::isfinite(scale) || scale <= 0) return;
  const double z = std::clamp(baseFactor * scale, kMin, kMax);
  if (z > 1.000001) {
    offset = clamp(focalNow - (focalStart - baseOffset) * (z / baseFactor), z, rect, view);
    factor = z;
  } else {
    reset();
  }
}

void ViewZoom::reset() {
  factor = 1;
  offset = QPointF();
}

}  // namespace tolva::ui
