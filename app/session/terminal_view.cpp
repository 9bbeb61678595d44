// Painting the terminal's cells and turning key presses into libvterm's keys.
#include "app/session/terminal_view.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>

#include "app/core/format.hpp"

namespace tolva::ui {

namespace {

const QColor kBackground(0x12, 0x12, 0x12);
const QColor kForeground(0xd0, 0xd0, 0xd0);
const QColor kCursor(0xe0, 0xe0, 0xe0);

int modsOf(Qt::KeyboardModifiers m) {
  int out = VTERM_MOD_NONE;
  if (m & Qt::ShiftModifier) out |= VTERM_MOD_SHIFT;
  if (m & Qt::AltModifier) out |= VTERM_MOD_ALT;
  if (m & Qt::ControlModifier) out |= VTERM_MOD_CTRL;
  return out;
}

// Keys without text of their own.
int vtermKeyOf(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VTERM_KEY_ENTER;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VTERM_KEY_TAB;
    case Qt::Key_Backspace:
      return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape:
      return VTERM_KEY_ESCAPE;
    case Qt::Key_Up:
      return VTERM_KEY_UP;
    case Qt::Key_Down:
      return VTERM_KEY_DOWN;
    case Qt::Key_Left:
      return VTERM_KEY_LEFT;
    case Qt::Key_Right:
      return VTERM_KEY_RIGHT;
    case Qt::Key_Insert:
      return VTERM_KEY_INS;
    case Qt::Key_Delete:
      return VTERM_KEY_DEL;
    case Qt::Key_Home:
      return VTERM_KEY_HOME;
    case Qt::Key_End:
      return VTERM_KEY_END;
    case Qt::Key_PageUp:
      return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown:
      return VTERM_KEY_PAGEDOWN;
    default:
      break;
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
    return VTERM_KEY_FUNCTION(qtKey - Qt::Key_F1 + 1);
  return VTERM_KEY_NONE;
}

}  // namespace

TerminalView::TerminalView(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setFlag(ItemIsFocusScope, false);
  setFlag(ItemAcceptsInputMethod, true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setActiveFocusOnTab(true);
  setFillColor(kBackground);
  setOpaquePainting(true);
  font_.setFamilies(monoFamilyList());
  font_.setStyleHint(QFont::Monospace);
  setFontSize(fontSize_);
}

void TerminalView::setFontSize(int size) {
  fontSize_ = std::max(6, size);
  font_.setPixelSize(fontSize_);
  const QFontMetricsF m(font_);
  cellW_ = std::max<qreal>(1, m.horizontalAdvance(QLatin1Char('M')));
  cellH_ = std::max<qreal>(1, std::ceil(m.height()));
  ascent_ = m.ascent();
  emit fontChanged();
  fit();
  update();
}

void TerminalView::setEmulator(TermEmulator* emulator) {
  if (emulator == emulator_) return;
  disconnect(changedLink_);
  emulator_ = emulator;
  scrolled_ = 0;
  if (emulator_)
    changedLink_ = connect(emulator_, &TermEmulator::changed, this, &TerminalView::onChanged);
  fit();
  emit emulatorChanged();
  onChanged();
}

void TerminalView::onChanged() {
  update();
  emit textChanged();
}

void TerminalView::fit() {
  if (!emulator_ || width() <= 0 || height() <= 0) return;
  emulator_->resize(static_cast<int>(width() / cellW_), static_cast<int>(height() / cellH_));
}

void TerminalView::geometryChange(const QRectF& now, const QRectF& old) {
  QQuickPaintedItem::geometryChange(now, old);
  if (now.size() != old.size()) fit();
}

void TerminalView::paint(QPainter* p) {
  p->fillRect(boundingRect(), kBackground);
  if (!emulator_) return;
  const TermEmulator& e = *emulator_;
  const int top = -std::min(scrolled_, e.scrollback());
  const int cursorRow = e.cursorRow();
  const int cursorCol = e.cursorCol();
  for (int r = 0; r < e.rows(); ++r) {
    const qreal y = r * cellH_;
    for (int c = 0; c < e.cols(); ++c) {
      const TermCell cell = e.cell(top + r, c);
      const bool cursorHere = top == 0 && e.cursorVisible() && r == cursorRow && c == cursorCol;
      QColor fg = cell.defaultFg ? kForeground : cell.fg;
      QColor bg = cell.defaultBg ? kBackground : cell.bg;
      bool paintBg = !cell.defaultBg;
      if (cell.reverse) {
        std::swap(fg, bg);
        paintBg = true;
      }
      if (cursorHere && hasActiveFocus()) {
        bg = kCursor;
        fg = kBackground;
        paintBg = true;
      }
      const QRectF box(c * cellW_, y, cellW_ * cell.width, cellH_);
      if (paintBg) p->fillRect(box, bg);
      if (cursorHere && !hasActiveFocus()) {
        p->setPen(kCursor);
        p->drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
      }
      if (!cell.text.isEmpty() && cell.text != QLatin1String(" ")) {
        QFont f = font_;
        f.setBold(cell.bold);
        f.setItalic(cell.italic);
        f.setUnderline(cell.underline);
        f.setStrikeOut(cell.strike);
        p->setFont(f);
        p->setPen(fg);
        p->drawText(QPointF(box.x(), y + ascent_), cell.text);
      }
      if (cell.width > 1) c += cell.width - 1;
    }
  }
}

bool TerminalView::sendKey(TermEmulator& emulator, int qtKey, Qt::KeyboardModifiers mods,
                           const QString& text) {
  int m = modsOf(mods);
  if (qtKey == Qt::Key_Backtab) m |= VTERM_MOD_SHIFT;
  const int key = vtermKeyOf(qtKey);
  if (key != VTERM_KEY_NONE) {
    emulator.key(key, m);
    return true;
  }
  // Control and Alt with a letter or digit: the key's own character, libvterm adds the rest.
  if ((m & (VTERM_MOD_CTRL | VTERM_MOD_ALT)) != 0 && qtKey >= 0x20 && qtKey < 0x7f) {
    char32_t c = static_cast<char32_t>(qtKey);
    if (c >= 'A' && c <= 'Z' && (m & VTERM_MOD_SHIFT) == 0) c = c - 'A' + 'a';
    emulator.unichar(c, m & ~VTERM_MOD_SHIFT);
    return true;
  }
  bool sent = false;
  for (const char32_t c : text.toUcs4()) {
    if (c < 0x20 || c == 0x7f) continue;
    emulator.unichar(c, m & ~VTERM_MOD_SHIFT);
    sent = true;
  }
  return sent;
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
  if (readOnly_ || !emulator_) {
    event->ignore();
    return;
  }
  if (!sendKey(*emulator_, event->key(), event->modifiers(), event->text())) {
    event->ignore();
    return;
  }
  if (scrolled_ != 0) {
    scrolled_ = 0;
    update();
  }
  event->accept();
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
  if (readOnly_ || !emulator_) {
    event->ignore();
    return;
  }
  for (const char32_t c : event->commitString().toUcs4()) emulator_->unichar(c, VTERM_MOD_NONE);
  event->accept();
}

void TerminalView::wheelEvent(QWheelEvent* event) {
  if (!emulator_) return;
  const int lines = event->angleDelta().y() / 40;
  scrolled_ = std::clamp(scrolled_ + lines, 0, emulator_->scrollback());
  update();
  event->accept();
}

void TerminalView::mousePressEvent(QMouseEvent* event) {
  forceActiveFocus(Qt::MouseFocusReason);
  event->accept();
}

void TerminalView::focusInEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusInEvent(event);
  update();
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
  QQuickPaintedItem::focusOutEvent(event);
  update();
}

}  // namespace tolva::ui
