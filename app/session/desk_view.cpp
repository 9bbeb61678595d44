// The desktop tab's view of the picture: placement by the scale mode, zoom, scrolling and edge
// panning.
#include "app/session/desk_view.hpp"

#include <algorithm>
#include <cmath>

#include <QTimer>

#include "app/session/desk_session.hpp"
#include "app/session/desktop_tab.hpp"
#include "app/session/input_records.hpp"

namespace tolva::ui {

namespace {

struct Thumb {
  double len = 0;
  double start = 0;
  double largest = 0;
};

Thumb thumbOf(double track, double viewport, double content, double offset) {
  Thumb t;
  t.largest = std::max(0.0, content - viewport);
  t.len =
      content > 0 ? std::clamp(track * viewport / content, std::min(24.0, track), track) : track;
  if (t.largest > 0 && track > t.len) t.start = (track - t.len) * offset / t.largest;
  return t;
}

}  // namespace

DeskView::DeskView(DesktopTabState& tab) : tab_(tab) {}

DeskView::~DeskView() = default;

// ---- the picture's size and place

QString DeskView::scaleMode() const {
  const DeskSession* s = tab_.madeSession();
  const QString mode = s != nullptr ? s->scale : QString();
  return mode == QLatin1String("original") || mode == QLatin1String("custom")
             ? mode
             : QStringLiteral("fit");
}

QSize DeskView::pictureSize() const {
  const QImage& image = tab_.image();
  return image.isNull() ? QSize(tab_.remoteW(), tab_.remoteH()) : image.size();
}

std::optional<QSizeF> DeskView::videoSizeOf(QSizeF pic, QSizeF area, const QString& mode, int pct,
                                            double dpr) {
  if (pic.width() <= 0 || pic.height() <= 0 || area.width() <= 0 || area.height() <= 0) {
    return std::nullopt;
  }
  const double d = dpr > 0 ? dpr : 1;
  if (mode == QLatin1String("custom")) return pic * (pct / 100.0) / d;
  if (mode == QLatin1String("original")) return pic / d;
  const double s = std::min(area.width() / pic.width(), area.height() / pic.height());
  return pic * s;
}

DeskView::Overflow DeskView::overflowOf(QSizeF video, QSizeF area) {
  Overflow o;
  const double w = video.width(), h = video.height(), W = area.width(), H = area.height();
  o.h = w > W + 0.5;
  o.v = h > H + 0.5;
  if (o.h && !o.v) o.v = h > H - kBar + 0.5;
  if (o.v && !o.h) o.h = w > W - kBar + 0.5;
  o.visW = o.v ? W - kBar : W;
  o.visH = o.h ? H - kBar : H;
  o.maxX = o.h ? std::max(0.0, w - o.visW) : 0;
  o.maxY = o.v ? std::max(0.0, h - o.visH) : 0;
  return o;
}

std::optional<QSizeF> DeskView::videoSize() const {
  const DeskSession* s = tab_.madeSession();
  return videoSizeOf(QSizeF(pictureSize()), viewSize_, scaleMode(), s ? s->scalePct : 100, dpr_);
}

DeskView::Overflow DeskView::overflow(QSizeF video) const { return overflowOf(video, viewSize_); }

std::optional<QRectF> DeskView::baseRect() {
  const std::optional<QSizeF> v = videoSize();
  if (!v) return std::nullopt;
  if (scaleMode() == QLatin1String("fit")) {
    return QRectF(
        QPointF((viewSize_.width() - v->width()) / 2, (viewSize_.height() - v->height()) / 2), *v);
  }
  const Overflow o = overflow(*v);
  scroll_ = QPointF(std::clamp(scroll_.x(), 0.0, o.maxX), std::clamp(scroll_.y(), 0.0, o.maxY));
  const double d = dpr_ > 0 ? dpr_ : 1;
  auto whole = [d](double x) { return std::round(x * d) / d; };
  const double left = whole(o.h ? -scroll_.x() : (o.visW - v->width()) / 2);
  const double top = whole(o.v ? -scroll_.y() : (o.visH - v->height()) / 2);
  return QRectF(left, top, v->width(), v->height());
}

std::optional<QRectF> DeskView::videoRect() {
  const std::optional<QRectF> base = baseRect();
  if (!base || !zoom_.zoomed()) return base;
  if (scaleMode() == QLatin1String("fit")) return zoom_.apply(*base, viewSize_);
  zoom_.reset();
  return base;
}

std::optional<QPointF> DeskView::norm(QPointF p) {
  const std::optional<QRectF> r = videoRect();
  if (!r || r->width() <= 0 || r->height() <= 0) return std::nullopt;
  return QPointF(std::clamp((p.x() - r->left()) / r->width(), 0.0, 1.0),
                 std::clamp((p.y() - r->top()) / r->height(), 0.0, 1.0));
}

// ---- zoom and scrolling

QVariantMap DeskView::state() {
  QVariantMap out{{"zoomed", false}, {"h", false}, {"v", false}};
  const std::optional<QSizeF> v = videoSize();
  if (!v) return out;
  out["zoomed"] = scaleMode() == QLatin1String("fit") && zoom_.zoomed();
  if (scaleMode() == QLatin1String("fit")) return out;
  baseRect();  // clamps scroll to this layout
  const Overflow o = overflow(*v);
  out.insert({{"h", o.h},
              {"v", o.v},
              {"visW", o.visW},
              {"visH", o.visH},
              {"w", v->width()},
              {"hgt", v->height()},
              {"x", scroll_.x()},
              {"y", scroll_.y()}});
  return out;
}

void DeskView::resetZoom() {
  zoom_.reset();
  tab_.repaint();
  tab_.redraw();
}

void DeskView::zoomBy(double factor, QPointF start, QPointF now, bool begin) {
  if (scaleMode() != QLatin1String("fit")) return;
  const std::optional<QRectF> base = baseRect();
  if (!base) return;
  zoom_.gesture(start, now, begin, *base, viewSize_, factor);
  tab_.redraw();
}

QVariantMap DeskView::barThumb(double track, double viewport, double content, double offset) {
  const Thumb t = thumbOf(track, viewport, content, offset);
  return {{"len", t.len}, {"start", t.start}};
}

double DeskView::barTap(double at, double track, double viewport, double content, double offset) {
  const Thumb t = thumbOf(track, viewport, content, offset);
  double ask = offset;
  if (at < t.start) {
    ask = offset - 0.9 * viewport;
  } else if (at > t.start + t.len) {
    ask = offset + 0.9 * viewport;
  } else {
    return -1;
  }
  return std::clamp(ask, 0.0, t.largest);
}

double DeskView::barDrag(double distance, double track, double viewport, double content,
                         double offset) {
  const Thumb t = thumbOf(track, viewport, content, offset);
  if (track <= t.len) return std::clamp(offset, 0.0, t.largest);
  return std::clamp(offset + distance * t.largest / (track - t.len), 0.0, t.largest);
}

void DeskView::scrollTo(QPointF offset) {
  if (offset == scroll_) return;
  scroll_ = offset;
  tab_.repaint();
  tab_.redraw();
}

// ---- edge panning

double DeskView::edgeAxis(double p, double extent, double offset, double largest) {
  constexpr double kBand = 28, kStep = 20;
  if (largest <= 0) return 0;
  if (p < kBand && offset > 0) {
    return -kStep * std::clamp(1 - std::clamp(p, 0.0, kBand) / kBand, 0.15, 1.0);
  }
  if (p > extent - kBand && offset < largest) {
    return kStep * std::clamp(1 - std::clamp(extent - p, 0.0, kBand) / kBand, 0.15, 1.0);
  }
  return 0;
}

QPointF DeskView::edgeVelocity(QPointF p) const {
  const std::optional<QSizeF> v = videoSize();
  if (!v || scaleMode() == QLatin1String("fit")) return {};
  const Overflow o = overflow(*v);
  return {edgeAxis(p.x(), o.visW, scroll_.x(), o.maxX),
          edgeAxis(p.y(), o.visH, scroll_.y(), o.maxY)};
}

void DeskView::edgeCheck(QPointF p) {
  pointer_ = p;
  if (edgeVelocity(p).isNull()) {
    edgeStop();
    return;
  }
  if (!edgeTimer_) {
    edgeTimer_ = std::make_unique<QTimer>();
    edgeTimer_->setInterval(kEdgeMs);
    QObject::connect(edgeTimer_.get(), &QTimer::timeout, [this] { edgeStep(); });
  }
  if (!edgeTimer_->isActive()) edgeTimer_->start();
}

void DeskView::edgeStep() {
  const QPointF v = pointer_ ? edgeVelocity(*pointer_) : QPointF();
  if (v.isNull()) {
    edgeStop();
    return;
  }
  scrollTo(scroll_ + v);
  baseRect();  // clamps the offset at the end
  if (const std::optional<QPointF> n = norm(*pointer_)) tab_._send(moveRecord(*n));
}

void DeskView::edgeStop() {
  if (edgeTimer_) edgeTimer_->stop();
}

void DeskView::leave() {
  pointer_.reset();
  edgeStop();
}

}  // namespace tolva::ui
