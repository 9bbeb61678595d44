// A view of the pictures of a viewer session that somebody else owns (call tiles, the camera
// preview, the floating video windows): named by the viewer's handle, pulled on every display
// frame, painted as one texture turned, mirrored and fitted into the item.
#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace tolva::ui {

// QML use: ViewerImage { viewer: <handle of an open RemoteViewer>; fit: "contain"; mirror: false;
// quarters: 1 } with a placeholder of the caller's shown while !hasImage. The view never closes
// the viewer; a handle that names no open viewer shows nothing (and keeps the last picture).
class ViewerImage : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  // RemoteViewer::handle() of the viewer to show; 0 for none.
  Q_PROPERTY(qint64 viewer READ viewer WRITE setViewer NOTIFY viewerChanged)
  // "contain": the whole picture, letterboxed; "cover": fills the item, cropped.
  Q_PROPERTY(QString fit READ fit WRITE setFit NOTIFY layoutChanged)
  // Flipped left to right, as shown (after the turn).
  Q_PROPERTY(bool mirror READ mirror WRITE setMirror NOTIFY layoutChanged)
  // Clockwise quarter turns of the picture (any integer; taken modulo 4).
  Q_PROPERTY(int quarters READ quarters WRITE setQuarters NOTIFY layoutChanged)
  // Whether a picture has come since the view was made.
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY hasImageChanged)
  // The last picture's size in pixels, before the turn.
  Q_PROPERTY(QSize pictureSize READ pictureSize NOTIFY hasImageChanged)

 public:
  explicit ViewerImage(QQuickItem* parent = nullptr);
  ~ViewerImage() override;

  qint64 viewer() const { return viewer_; }
  void setViewer(qint64 handle);
  QString fit() const { return fit_; }
  void setFit(const QString& fit);
  bool mirror() const { return mirror_; }
  void setMirror(bool on);
  int quarters() const { return quarters_; }
  void setQuarters(int q);
  bool hasImage() const { return hasImage_; }
  QSize pictureSize() const { return pictureSize_; }
  bool decoding() const { return decoding_; }

  // The picture's bounding box in a box of that size: the picture turned by quarters, fitted.
  static QRectF placed(const QSizeF& picture, const QSizeF& box, int quarters, bool cover);

  // One pull: at most one picture waits for the paint, and only a new one asks for it.
  void _onTick();
  // How often the newest picture is looked for.
  static constexpr int kPullMs = 15;

 signals:
  void viewerChanged();
  void layoutChanged();
  void hasImageChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;

 private:
  void follow(QQuickWindow* w);
  void pullWhileShown();

  qint64 viewer_ = 0;
  QString fit_ = QStringLiteral("contain");
  bool mirror_ = false;
  int quarters_ = 0;
  bool hasImage_ = false;
  QSize pictureSize_;
  // Read by the paint, which runs while the interface thread waits.
  QImage pending_;
  bool decoding_ = false;
  QPointer<QQuickWindow> tickWindow_;
  QTimer* pull_ = nullptr;
};

}  // namespace tolva::ui
