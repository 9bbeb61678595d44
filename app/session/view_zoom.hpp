// The zoom and pan of the local picture (not of the host's screen), kept inside the view.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace tolva::ui {

class ViewZoom {
 public:
  static constexpr double kMin = 1.0;
  static constexpr double kMax = 5.0;

  double factor = 1;
  QPointF offset;
  double baseFactor = 1;
  QPointF baseOffset;

  bool zoomed() const { return factor > 1.000001; }
  QRectF apply(const QRectF& rect, const QSizeF& view);
  void gesture(QPointF focalStart, QPointF focalNow, bool starting, const QRectF& rect,
               const QSizeF& view, double scale);
  void reset();

 private:
  QPointF clamp(QPointF offset, double z, const QRectF& rect, const QSizeF& view) const;
};

}  // namespace tolva::ui
