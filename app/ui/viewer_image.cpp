// The viewer image's pull and paint: the pixels taken on the interface thread become a texture in
// the next paint, which turns, mirrors and places it under one transform node.
#include "app/ui/viewer_image.hpp"

#include <algorithm>
#include <utility>

#include <QMatrix4x4>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <QSGTransformNode>

#include "app/core/viewer.hpp"

namespace tolva::ui {

ViewerImage::ViewerImage(QQuickItem* parent) : QQuickItem(parent), pull_(new QTimer(this)) {
  setFlag(ItemHasContents, true);
  pull_->setTimerType(Qt::PreciseTimer);
  pull_->setInterval(kPullMs);
  connect(pull_, &QTimer::timeout, this, &ViewerImage::_onTick);
  // A covering picture is cropped to the item.
  setClip(true);
  // A parent given here set the window before this class's scene hook existed.
  if (window() != nullptr) follow(window());
}

ViewerImage::~ViewerImage() = default;

void ViewerImage::setViewer(qint64 handle) {
  if (handle == viewer_) return;
  // The picture shown stays until the new viewer gives one.
  viewer_ = handle;
  emit viewerChanged();
  pullWhileShown();
}

void ViewerImage::setFit(const QString& fit) {
  if (fit == fit_) return;
  fit_ = fit;
  emit layoutChanged();
  update();
}

void ViewerImage::setMirror(bool on) {
  if (on == mirror_) return;
  mirror_ = on;
  emit layoutChanged();
  update();
}

void ViewerImage::setQuarters(int q) {
  if (q == quarters_) return;
  quarters_ = q;
  emit layoutChanged();
  update();
}

QRectF ViewerImage::placed(const QSizeF& picture, const QSizeF& box, int quarters, bool cover) {
  if (picture.isEmpty() || box.isEmpty()) return {};
  const bool odd = ((quarters % 4) + 4) % 2 == 1;
  const QSizeF turned = odd ? picture.transposed() : picture;
  const QSizeF size =
      turned.scaled(box, cover ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
  return {(box.width() - size.width()) / 2, (box.height() - size.height()) / 2, size.width(),
          size.height()};
}

void ViewerImage::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickItem::itemChange(change, data);
  if (change == ItemSceneChange) follow(data.window);
}

void ViewerImage::geometryChange(const QRectF& now, const QRectF& before) {
  QQuickItem::geometryChange(now, before);
  update();
}

void ViewerImage::follow(QQuickWindow* w) {
  tickWindow_ = w;
  pullWhileShown();
}

void ViewerImage::pullWhileShown() {
  if (viewer_ != 0 && tickWindow_) {
    if (!pull_->isActive()) pull_->start();
  } else {
    pull_->stop();
  }
}

void ViewerImage::_onTick() {
  RemoteViewer* v = viewer_ != 0 ? RemoteViewer::byHandle(viewer_) : nullptr;
  if (v != nullptr && !decoding_) {
    if (std::optional<ViewerFrame> f = v->take()) {
      const QSize size(f->width, f->height);
      pending_ = std::move(*f).intoImage();
      decoding_ = true;
      if (!hasImage_ || size != pictureSize_) {
        hasImage_ = true;
        pictureSize_ = size;
        emit hasImageChanged();
      }
      // Only a new picture is painted: a still one costs no frame of the window.
      update();
    }
  }
}

QSGNode* ViewerImage::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* root = static_cast<QSGTransformNode*>(old);
  QQuickWindow* w = window();
  QImage fresh;
  if (decoding_) {
    fresh = std::exchange(pending_, QImage());
    decoding_ = false;
  }
  if (w == nullptr || (root == nullptr && fresh.isNull())) {
    delete root;
    return nullptr;
  }
  if (root == nullptr) {
    root = new QSGTransformNode;
    QSGImageNode* image = w->createImageNode();
    image->setOwnsTexture(true);
    image->setFiltering(QSGTexture::Linear);
    root->appendChildNode(image);
  }
  auto* image = static_cast<QSGImageNode*>(root->firstChild());
  if (!fresh.isNull()) image->setTexture(w->createTextureFromImage(fresh));
  const QSizeF picture =
      image->texture() != nullptr ? QSizeF(image->texture()->textureSize()) : QSizeF();
  const QRectF box = placed(picture, size(), quarters_, fit_ == QLatin1String("cover"));
  // Drawn around the origin, then turned, mirrored and moved to the box's centre.
  const int q = ((quarters_ % 4) + 4) % 4;
  const QSizeF drawn = q % 2 == 1 ? box.size().transposed() : box.size();
  image->setRect(QRectF(-drawn.width() / 2, -drawn.height() / 2, drawn.width(), drawn.height()));
  QMatrix4x4 m;
  m.translate(float(box.center().x()), float(box.center().y()));
  if (mirror_) m.scale(-1, 1);
  m.rotate(90.0f * float(q), 0, 0, 1);
  root->setMatrix(m);
  return root;
}

}  // namespace tolva::ui
