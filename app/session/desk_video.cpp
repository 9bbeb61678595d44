// The video area's paint: the picture the tab pulled in this frame becomes the node's texture;
// between pictures the node keeps the last one and only its rectangle follows the item.
#include "app/session/desk_video.hpp"

#include <algorithm>

#include <QMetaObject>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include "app/session/desk_session.hpp"
#include "app/session/desktop_tab.hpp"

namespace tolva::ui {

DeskVideo::DeskVideo(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setFlag(ItemIsFocusScope, true);
  setActiveFocusOnTab(true);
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
  const QImage fresh = tab_->_takePending();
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
  const DeskSession* s = tab_->madeSession();
  const QRectF r = fitRect(QSizeF(picture.size()), size(), s ? s->scale : QStringLiteral("fit"),
                           s ? s->scalePct : 100, window()->effectiveDevicePixelRatio());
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
  update();
}

void DeskVideo::focusOutEvent(QFocusEvent* event) {
  QQuickItem::focusOutEvent(event);
  if (tab_) tab_->_onFocusLost();
}

}  // namespace tolva::ui
