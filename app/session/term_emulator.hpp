// One terminal screen on libvterm: UTF-8 output of the remote shell in, the keyboard's bytes out,
// with the alternate screen and a scrollback of the lines that left the top.
#pragma once

#include <vterm.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tolva::ui {

// One cell as the view paints it: colours already resolved to RGB.
struct TermCell {
  QString text;  // empty for a blank cell and for the right half of a wide character
  int width = 1;
  bool bold = false, italic = false, underline = false, strike = false, reverse = false;
  bool defaultFg = true, defaultBg = true;
  QColor fg, bg;
};

class TermEmulator : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the terminal tab")
  Q_PROPERTY(int cols READ cols NOTIFY resized)
  Q_PROPERTY(int rows READ rows NOTIFY resized)

 public:
  static constexpr int kScrollbackLines = 2000;
  // libvterm 0.1.4 writes past its line for a wide character on a screen of one column.
  static constexpr int kMinCols = 2;
  // libvterm 0.1.4 copies each run of text it is given onto the stack: it gets slices this long.
  static constexpr qsizetype kSliceBytes = 64 * 1024;
  // Repeats print a screen's worth of characters per this time, at most a screen's worth at
  // once: a flood of small writes costs no more than one large one.
  static constexpr std::chrono::milliseconds kRepeatRefill{50};

  explicit TermEmulator(int cols = 80, int rows = 24, QObject* parent = nullptr);
  ~TermEmulator() override;
  TermEmulator(const TermEmulator&) = delete;
  TermEmulator& operator=(const TermEmulator&) = delete;

  int cols() const { return cols_; }
  int rows() const { return rows_; }
  // Text for the screen: UTF-8 with escape sequences. Repeats beyond their budget (see
  // kRepeatRefill) are dropped.
  void write(const QByteArray& utf8);
  // Below kMinCols columns or 1 row counts as that; a change reports resized.
  void resize(int cols, int rows);
  // A key with no text of its own (VTermKey) or a character, with VTermModifier bits.
  void key(int vtermKey, int mods);
  void unichar(char32_t c, int mods);

  // Row 0 is the top of the screen; negative rows reach into the scrollback (-1 the newest).
  TermCell cell(int row, int col) const;
  int scrollback() const { return static_cast<int>(scrollback_.size()); }
  int cursorRow() const;
  int cursorCol() const;
  bool cursorVisible() const { return cursorVisible_; }
  bool altScreen() const { return altScreen_; }
  // The screen's rows without trailing blanks, joined by "\n", trailing empty rows left out.
  QString screenText() const;

 signals:
  // Bytes the keyboard (or an answer of the emulator) sends to the remote side.
  void output(const QByteArray& bytes);
  void resized(int cols, int rows);
  // The screen or the cursor changed.
  void changed();

 public:
  // Milliseconds of a monotonic clock, for the repeat budget; tests set their own.
  std::function<qint64()> monotonicMs;

 private:
  static int onDamage(VTermRect rect, void* user);
  static int onMoveCursor(VTermPos pos, VTermPos old, int visible, void* user);
  static int onProp(VTermProp prop, VTermValue* value, void* user);
  static int onPushLine(int cols, const VTermScreenCell* cells, void* user);
  static int onPopLine(int cols, VTermScreenCell* cells, void* user);
  static void onOutput(const char* s, std::size_t len, void* user);
  TermCell toCell(VTermScreenCell c) const;
  QByteArray expandRepeats(const QByteArray& in);
  void finishCsi(char final, QByteArray& out);
  // Into libvterm in slices of at most kSliceBytes.
  void feed(const QByteArray& bytes);
  void keepCursorOnScreen();
  void refillRepeats();

  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;
  int cols_;
  int rows_;
  bool cursorVisible_ = true;
  bool altScreen_ = false;
  // Where the repeat filter is in the byte stream, the last character printed, the sequence so
  // far.
  enum class Scan { text, escape, escapeMore, string, csi, csiDropped };
  static constexpr int kMaxCsiArgs = 16;
  Scan scan_ = Scan::text;
  QByteArray lastChar_;
  QByteArray csi_;  // without its final byte
  int csiArgs_ = 0;
  qsizetype repeatBudget_ = 0;  // characters repeats may still print
  qint64 refilledAt_ = 0;
  // Oldest first.
  std::deque<std::vector<VTermScreenCell>> scrollback_;
};

}  // namespace tolva::ui
