// The video area's paint: the picture the tab pulled in this frame becomes the node's texture;
// between pictures the node keeps the last one and only its rectangle follows the item.
#include "app/session/desk_video.hpp"

#include <algorithm>

#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <QTouchEvent>
#include <QWheelEvent>

#include "app/session/desk_session.hpp"
#include "app/session/desktop_tab.hpp"

namespace tolva::ui {

DeskVideo::DeskVideo(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setFlag(ItemIsFocusScope, true);
  setActiveFocusOnTab(true);
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
  setAcceptTouchEvents(true);
}

DeskVideo::~DeskVideo() {
  if (tab_) tab_->setVideo(nullptr);
}

void DeskVideo::setTab(DesktopTabState* tab) {
  if (tab == tab_) return;
  if (tab_) {
    tab_->setVideo(nullptr);
    disconnect(tab_, nullptr, this, nullptr);
  }
  tab_ = tab;
  if (tab_) {
    tab_->setVideo(this);
    connect(tab_, &DesktopTabState::changed, this, &QQuickItem::update);
  }
  emit tabChanged();
  update();
}

QRectF DeskVideo::fitRect(const QSizeF& picture, const QSizeF& view, const QString& scale,
                          int scalePct, qreal dpr) {
  if (picture.isEmpty() || view.isEmpty()) return {};
  QSizeF size;
  if (scale == QLatin1String("original")) {
    size = picture / std::max<qreal>(dpr, 0.01);
  } else if (scale == QLatin1String("custom")) {
    size = picture * (scalePct / 100.0) / std::max<qreal>(dpr, 0.01);
  } else {
    size = picture.scaled(view, Qt::KeepAspectRatio);
  }
  // A picture smaller than the view sits in its middle; a larger one starts at its corner.
  const qreal x = size.width() < view.width() ? (view.width() - size.width()) / 2 : 0;
  const qreal y = size.height() < view.height() ? (view.height() - size.height()) / 2 : 0;
  return {x, y, size.width(), size.height()};
}

QSGNode* DeskVideo::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  if (!tab_ || window() == nullptr) {
    delete node;
    return nullptr;
  }
  const QImage fresh = tab_->takePending();
  const QImage& picture = fresh.isNull() ? tab_->image() : fresh;
  if (picture.isNull()) {
    delete node;
    if (!pictureRect_.isNull()) {
      pictureRect_ = QRectF();
      QMetaObject::invokeMethod(this, &DeskVideo::pictureRectChanged, Qt::QueuedConnection);
    }
    return nullptr;
  }
  if (node == nullptr) {
    node = window()->createImageNode();
    node->setOwnsTexture(true);
  }
  if (!fresh.isNull() || node->texture() == nullptr) {
    node->setTexture(window()->createTextureFromImage(picture));
  }
  // The interface thread waits while this runs.
  tab_->view().setViewSize(size());
  tab_->view().setDpr(window()->effectiveDevicePixelRatio());
  const QRectF r = tab_->view().videoRect().value_or(QRectF());
  node->setRect(r);
  // Pixels shown one to one stay sharp; scaled ones are smoothed.
  const bool exact =
      qFuzzyCompare(r.width() * window()->effectiveDevicePixelRatio(), qreal(picture.width()));
  node->setFiltering(exact ? QSGTexture::Nearest : QSGTexture::Linear);
  if (r != pictureRect_) {
    pictureRect_ = r;
    QMetaObject::invokeMethod(this, &DeskVideo::pictureRectChanged, Qt::QueuedConnection);
  }
  return node;
}

void DeskVideo::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickItem::geometryChange(now, before);
  if (tab_) tab_->view().setViewSize(now.size());
  update();
}

void DeskVideo::focusInEvent(QFocusEvent* event) {
  QQuickItem::focusInEvent(event);
  if (tab_) tab_->input().syncGrab();
}

void DeskVideo::focusOutEvent(QFocusEvent* event) {
  QQuickItem::focusOutEvent(event);
  if (tab_) tab_->focusLost();
}

void DeskVideo::keyPressEvent(QKeyEvent* event) {
  event->setAccepted(tab_ && tab_->input().key(*event));
}

void DeskVideo::keyReleaseEvent(QKeyEvent* event) {
  event->setAccepted(tab_ && tab_->input().key(*event));
}

void DeskVideo::mousePressEvent(QMouseEvent* event) {
  forceActiveFocus(Qt::MouseFocusReason);
  if (tab_) tab_->input().pointerDown(event->position(), static_cast<int>(event->buttons()));
  event->accept();
}

void DeskVideo::mouseMoveEvent(QMouseEvent* event) {
  if (tab_) tab_->input().pointerMove(event->position());
}

void DeskVideo::mouseReleaseEvent(QMouseEvent* event) {
  if (tab_) tab_->input().pointerUp(static_cast<int>(event->buttons()));
}

void DeskVideo::mouseUngrabEvent() {
  if (tab_) tab_->input().buttonsTo(0);
}

void DeskVideo::hoverMoveEvent(QHoverEvent* event) {
  if (tab_) tab_->input().pointerMove(event->position());
}

void DeskVideo::hoverLeaveEvent(QHoverEvent*) {
  if (tab_) tab_->input().leave();
}

void DeskVideo::wheelEvent(QWheelEvent* event) {
  // 120 units are one notch, 50 logical pixels; positive scrolls down and right.
  if (tab_) tab_->input().wheel(-QPointF(event->angleDelta()) * 50.0 / 120.0);
  event->accept();
}

void DeskVideo::touchEvent(QTouchEvent* event) {
  if (!tab_) return;
  const qint64 time = static_cast<qint64>(event->timestamp());
  if (event->type() == QEvent::TouchCancel) {
    for (const QEventPoint& p : event->points()) tab_->input().touchCancel(p.id());
    return;
  }
  for (const QEventPoint& p : event->points()) {
    switch (p.state()) {
      case QEventPoint::Pressed:
        forceActiveFocus(Qt::MouseFocusReason);
        tab_->input().touchDown(p.id(), p.position(), time);
        break;
      case QEventPoint::Updated:
        tab_->input().touchMove(p.id(), p.position(), time);
        break;
      case QEventPoint::Released:
        tab_->input().touchUp(p.id(), p.position(), time);
        break;
      default:
        break;
    }
  }
  event->accept();
}

}  // namespace tolva::ui
