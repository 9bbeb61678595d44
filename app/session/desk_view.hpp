// The desktop tab's view of the picture: its size and place in the video area by the scale mode,
// the local zoom, the scroll offset with its bars, and the panning at the area's edges.
#pragma once

#include <memory>
#include <optional>

#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

#include "app/session/view_zoom.hpp"

class QTimer;

namespace tolva::ui {

class DesktopTabState;

class DeskView {
 public:
  struct Overflow {
    bool h = false;
    bool v = false;
    double maxX = 0;
    double maxY = 0;
    double visW = 0;
    double visH = 0;
  };
  static constexpr double kBar = 12;
  static constexpr int kEdgeMs = 16;
  static std::optional<QSizeF> videoSizeOf(QSizeF picture, QSizeF area, const QString& mode,
                                           int pct, double dpr);
  static Overflow overflowOf(QSizeF video, QSizeF area);
  // The edge-panning step on one axis: position, visible extent, offset, largest offset.
  static double edgeAxis(double p, double extent, double offset, double largest);
  // A scroll bar of track length T: the thumb {len, start}, and the offset a tap at a position
  // along the track or a drag by a distance asks for (clamped; a tap on the thumb gives -1).
  static QVariantMap barThumb(double track, double viewport, double content, double offset);
  static double barTap(double at, double track, double viewport, double content, double offset);
  static double barDrag(double distance, double track, double viewport, double content,
                        double offset);

  explicit DeskView(DesktopTabState& tab);
  ~DeskView();
  DeskView(const DeskView&) = delete;
  DeskView& operator=(const DeskView&) = delete;

  // The video area's size and pixel ratio, as it last laid out.
  QSizeF viewSize() const { return viewSize_; }
  void setViewSize(QSizeF size) { viewSize_ = size; }
  double dpr() const { return dpr_; }
  void setDpr(double dpr) { dpr_ = dpr; }
  QPointF scroll() const { return scroll_; }
  ViewZoom& zoom() { return zoom_; }
  const ViewZoom& zoom() const { return zoom_; }
  // The edge-panning timer once made (tests step it by hand).
  QTimer* edgeTimer() const { return edgeTimer_.get(); }

  QString scaleMode() const;
  QSize pictureSize() const;
  std::optional<QSizeF> videoSize() const;
  // The picture's rectangle without the zoom (clamping the scroll offset to it), and with it.
  std::optional<QRectF> baseRect();
  std::optional<QRectF> videoRect();
  // A point of the video area on the picture, 0..1 across and down.
  std::optional<QPointF> norm(QPointF p);
  // What the video area draws over the picture: the scroll bars from the overflow record
  // ({h, v, visW, visH, w, hgt, x, y}, no bars in "fit" mode) and whether the fit button shows.
  QVariantMap state();
  void scrollTo(QPointF offset);
  void resetZoom();
  // A pinch of the touch mouse: zooms the fitted picture only.
  void zoomBy(double factor, QPointF start, QPointF now, bool begin);
  // The pointer at p: pans while it rests near an edge of a scrolled picture.
  void edgeCheck(QPointF p);
  void edgeStep();
  void edgeStop();
  void leave();

 private:
  Overflow overflow(QSizeF video) const;
  QPointF edgeVelocity(QPointF p) const;

  DesktopTabState& tab_;
  QSizeF viewSize_;
  QPointF scroll_;
  ViewZoom zoom_;
  double dpr_ = 1;
  std::optional<QPointF> pointer_;
  std::unique_ptr<QTimer> edgeTimer_;
};

}  // namespace tolva::ui
