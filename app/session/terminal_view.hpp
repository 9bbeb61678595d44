// The painted terminal: the emulator's cells in the monospaced font on a dark background, sized
// to the item's box, with the keyboard going to the emulator only while it is not read-only.
#pragma once

#include <QFont>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "app/session/term_emulator.hpp"

namespace tolva::ui {

class TerminalView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(TermEmulator* emulator READ emulator WRITE setEmulator NOTIFY emulatorChanged)
  Q_PROPERTY(bool readOnly MEMBER readOnly_ NOTIFY readOnlyChanged)
  // The screen's text (the window tests' map reads it).
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
  Q_PROPERTY(int fontSize READ fontSize WRITE setFontSize NOTIFY fontChanged)

 public:
  explicit TerminalView(QQuickItem* parent = nullptr);

  TermEmulator* emulator() const { return emulator_; }
  void setEmulator(TermEmulator* emulator);
  QString text() const { return emulator_ ? emulator_->screenText() : QString(); }
  int fontSize() const { return fontSize_; }
  void setFontSize(int size);
  bool readOnly() const { return readOnly_; }
  // The cell box in logical pixels.
  QSizeF cellSize() const { return {cellW_, cellH_}; }

  void paint(QPainter* painter) override;

  // A key press as libvterm takes it: handled when it produced a key or characters.
  static bool sendKey(TermEmulator& emulator, int qtKey, Qt::KeyboardModifiers mods,
                      const QString& text);

 signals:
  void emulatorChanged();
  void readOnlyChanged();
  void textChanged();
  void fontChanged();

 protected:
  void geometryChange(const QRectF& now, const QRectF& old) override;
  void keyPressEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void fit();
  void onChanged();

  QPointer<TermEmulator> emulator_;
  QMetaObject::Connection changedLink_;
  bool readOnly_ = true;
  int fontSize_ = 14;
  QFont font_;
  qreal cellW_ = 8;
  qreal cellH_ = 16;
  qreal ascent_ = 12;
  int scrolled_ = 0;  // lines of scrollback shown above the screen
};

}  // namespace tolva::ui
