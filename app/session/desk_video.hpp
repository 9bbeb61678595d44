// The desktop tab's video area: paints the tab's newest picture as one texture node, which both
// the OpenGL and the software renderer draw, fitted or scaled as the session's scale mode says.
#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include "app/session/desktop_tab.hpp"

namespace tolva::ui {

class DeskVideo : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(tolva::ui::DesktopTabState* tab READ tab WRITE setTab NOTIFY tabChanged)
  // Where the picture lies in the item, in its coordinates (empty without a picture).
  Q_PROPERTY(QRectF pictureRect READ pictureRect NOTIFY pictureRectChanged)

 public:
  explicit DeskVideo(QQuickItem* parent = nullptr);
  ~DeskVideo() override;

  DesktopTabState* tab() const { return tab_; }
  void setTab(DesktopTabState* tab);
  QRectF pictureRect() const { return pictureRect_; }
  // The rectangle a picture of that size takes in a view of that size.
  static QRectF fitRect(const QSizeF& picture, const QSizeF& view, const QString& scale,
                        int scalePct, qreal dpr);

 signals:
  void tabChanged();
  void pictureRectChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;
  void geometryChange(const QRectF& now, const QRectF& before) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void touchEvent(QTouchEvent* event) override;

 private:
  QPointer<DesktopTabState> tab_;
  QRectF pictureRect_;
};

}  // namespace tolva::ui
