// The terminal screen over libvterm's screen layer.
#include "app/session/term_emulator.hpp"

#include <algorithm>

namespace tolva::ui {

namespace {

// libvterm marks the right half of a wide character with this first code point.
constexpr std::uint32_t kRightHalf = 0xffffffffu;

QString charsOf(const VTermScreenCell& c) {
  QString out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
    if (c.chars[i] == kRightHalf) return QString();
    const char32_t ch = c.chars[i];
    out += QString::fromUcs4(&ch, 1);
  }
  return out;
}

VTermScreenCell blankCell() {
  VTermScreenCell c{};
  c.width = 1;
  vterm_color_rgb(&c.fg, 0xd0, 0xd0, 0xd0);
  c.fg.type |= VTERM_COLOR_DEFAULT_FG;
  vterm_color_rgb(&c.bg, 0x12, 0x12, 0x12);
  c.bg.type |= VTERM_COLOR_DEFAULT_BG;
  return c;
}

}  // namespace

TermEmulator::TermEmulator(int cols, int rows, QObject* parent)
    : QObject(parent),
      monotonicMs([] {
        return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
      }),
      cols_(std::max(kMinCols, cols)),
      rows_(std::max(1, rows)),
      repeatBudget_(static_cast<qsizetype>(cols_) * rows_),
      refilledAt_(monotonicMs()) {
  vt_ = vterm_new(rows_, cols_);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, &TermEmulator::onOutput, this);
  screen_ = vterm_obtain_screen(vt_);
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.damage = &TermEmulator::onDamage;
    c.movecursor = &TermEmulator::onMoveCursor;
    c.settermprop = &TermEmulator::onProp;
    c.sb_pushline = &TermEmulator::onPushLine;
    c.sb_popline = &TermEmulator::onPopLine;
    return c;
  }();
  vterm_screen_set_callbacks(screen_, &callbacks, this);
  vterm_screen_set_damage_merge(screen_, VTERM_DAMAGE_SCROLL);
  vterm_screen_enable_altscreen(screen_, 1);
  VTermScreenCell blank = blankCell();
  vterm_state_set_default_colors(vterm_obtain_state(vt_), &blank.fg, &blank.bg);
  vterm_screen_reset(screen_, 1);
  // A repeat that reaches libvterm anyway must not be its first character (it loops for ever):
  // one is printed, and the reset clears it from the screen but not from the repeat.
  static constexpr char kPrimeRepeat[] =
      " \x1b"
      "c";
  vterm_input_write(vt_, kPrimeRepeat, sizeof kPrimeRepeat - 1);
}

TermEmulator::~TermEmulator() { vterm_free(vt_); }

QByteArray TermEmulator::expandRepeats(const QByteArray& in) {
  QByteArray out;
  out.reserve(in.size());
  for (const char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    switch (scan_) {
      case Scan::text:
        // An ESC goes out with what follows it, unless that starts a control sequence.
        if (b == 0x1b) {
          scan_ = Scan::escape;
          break;
        }
        if (b >= 0x20 && b != 0x7f) {
          // A character's lead byte starts it, continuation bytes add to it.
          if ((b & 0xc0) != 0x80 || lastChar_.size() >= 4) lastChar_.clear();
          lastChar_ += ch;
        }
        out += ch;
        break;
      case Scan::escape:
        if (b == '[') {
          scan_ = Scan::csi;
          csi_ = "\x1b[";
          csiArgs_ = 1;
          break;
        }
        // Other controls act inside an escape without ending it. DEL and bytes above ASCII are
        // passed over, as libvterm reads them: sent ahead of the ESC they would end a character
        // that libvterm never sees.
        if (b < 0x20 && b != 0x1b && b != 0x18 && b != 0x1a) {
          out += ch;
          break;
        }
        if (b >= 0x7f) break;
        // A second ESC starts the escape again: the first one, sent on its own, would leave
        // libvterm inside an escape while a repeat expanded here goes out.
        if (b == 0x1b) break;
        out += '\x1b';
        out += ch;
        if (b == 0x18 || b == 0x1a) {
          scan_ = Scan::text;
        } else if (b >= 0x20 && b <= 0x2f) {
          scan_ = Scan::escapeMore;
        } else {
          const bool string = b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_';
          scan_ = string ? Scan::string : Scan::text;
        }
        break;
      case Scan::escapeMore:
        if (b == 0x1b) {
          scan_ = Scan::escape;
          break;
        }
        // libvterm starts a control sequence at "[" after intermediates too: its escape is
        // cancelled and the sequence read here.
        if (b == '[') {
          out += '\x18';
          scan_ = Scan::csi;
          csi_ = "\x1b[";
          csiArgs_ = 1;
          break;
        }
        out += ch;
        if (b == 'P' || b == ']' || b == 'X' || b == '^' || b == '_') {
          scan_ = Scan::string;
        } else if ((b >= 0x30 && b <= 0x7e) || b == 0x18 || b == 0x1a) {
          scan_ = Scan::text;
        }
        break;
      case Scan::string:
        if (b == 0x1b) {
          scan_ = Scan::escape;
          break;
        }
        if (b == 0x07 || b == 0x18 || b == 0x1a) scan_ = Scan::text;
        out += ch;
        break;
      case Scan::csi:
      case Scan::csiDropped:
        if (b < 0x20) {
          // Controls inside a sequence act at once; ESC, CAN and SUB cancel it.
          if (b == 0x1b || b == 0x18 || b == 0x1a) {
            csi_.clear();
            scan_ = b == 0x1b ? Scan::escape : Scan::text;
            if (b == 0x1b) break;
          }
          out += ch;
          break;
        }
        if (b == 0x7f) {
          out += ch;
          break;
        }
        if (b >= 0x40 && b <= 0x7e) {
          if (scan_ == Scan::csi) finishCsi(ch, out);
          scan_ = Scan::text;
          csi_.clear();
          break;
        }
        if (scan_ == Scan::csiDropped) break;
        csi_ += ch;
        if (b == ';' || b == ':') ++csiArgs_;
        // Past libvterm's 16 arguments its parser writes out of bounds.
        if (csiArgs_ >= kMaxCsiArgs || csi_.size() > 256) {
          csi_.clear();
          scan_ = Scan::csiDropped;
        }
        break;
    }
  }
  return out;
}

void TermEmulator::keepCursorOnScreen() {
  // libvterm 0.1.4 leaves the cursor above a screen that lost its top row, and puts back a
  // cursor saved on a larger screen when the alternate screen ends.
  VTermPos at{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &at);
  const int row = std::clamp(at.row, 0, rows_ - 1);
  const int col = std::clamp(at.col, 0, cols_ - 1);
  if (row == at.row && col == at.col) return;
  const QByteArray move =
      "\x1b[" + QByteArray::number(row + 1) + ";" + QByteArray::number(col + 1) + "H";
  vterm_input_write(vt_, move.constData(), static_cast<std::size_t>(move.size()));
}

void TermEmulator::finishCsi(char final, QByteArray& out) {
  if (final != 'b') {
    out += csi_;
    out += final;
    return;
  }
  // A repeat has plain parameters (the first one counts); with a leader or an intermediate it is
  // none and is dropped.
  const QByteArray params = csi_.mid(2);
  for (const char p : params) {
    if (p < '0' || p > ';') return;
  }
  const QByteArray first = params.split(';').front().split(':').front();
  const qsizetype asked = first.isEmpty() ? 1 : first.left(6).toLongLong();
  const qsizetype count = std::clamp<qsizetype>(asked, 1, static_cast<qsizetype>(cols_) * rows_);
  // CAN first: an escape libvterm still reads (one with intermediates, ended here by an ESC)
  // would take the repeated characters and the text after them as its own.
  out += '\x18';
  if (lastChar_.isEmpty()) return;
  // A few bytes of repeats would otherwise make megabytes of text, and many small writes of them
  // would keep the window's thread busy.
  const qsizetype printed = std::min(count, repeatBudget_);
  repeatBudget_ -= printed;
  out.reserve(out.size() + printed * lastChar_.size());
  for (qsizetype i = 0; i < printed; ++i) out += lastChar_;
}

void TermEmulator::refillRepeats() {
  const qsizetype screen = static_cast<qsizetype>(cols_) * rows_;
  const qint64 now = monotonicMs();
  const qint64 refill = kRepeatRefill.count();
  // A clock that went back starts the count again.
  const qint64 elapsed = now < refilledAt_ ? 0 : std::min(now - refilledAt_, refill);
  const qsizetype gained = static_cast<qsizetype>(elapsed * screen / refill);
  if (gained > 0 || now < refilledAt_) refilledAt_ = now;
  repeatBudget_ = std::min(screen, repeatBudget_ + gained);
}

void TermEmulator::feed(const QByteArray& bytes) {
  qsizetype at = 0;
  while (at < bytes.size()) {
    qsizetype end = std::min(bytes.size(), at + kSliceBytes);
    // A slice ends before a character's continuation bytes, so that none is split.
    for (int back = 0; back < 3 && end < bytes.size() && end - 1 > at &&
                       (static_cast<unsigned char>(bytes[end]) & 0xc0) == 0x80;
         ++back) {
      --end;
    }
    vterm_input_write(vt_, bytes.constData() + at, static_cast<std::size_t>(end - at));
    at = end;
  }
}

void TermEmulator::write(const QByteArray& utf8) {
  if (utf8.isEmpty()) return;
  // Repeats (CSI b) go to libvterm as the characters they repeat: its own repeat of a wide
  // character over a row's last cell writes through a null pointer, and one before any
  // character loops for ever (0.1.4). Sequences with too many arguments are dropped.
  refillRepeats();
  feed(expandRepeats(utf8));
  keepCursorOnScreen();
  vterm_screen_flush_damage(screen_);
  emit changed();
}

void TermEmulator::resize(int cols, int rows) {
  cols = std::max(kMinCols, cols);
  rows = std::max(1, rows);
  if (cols == cols_ && rows == rows_) return;
  const bool smaller = cols < cols_ || rows < rows_;
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(vt_, rows, cols);
  // libvterm 0.1.4 bounds only the bottom and right scroll margins to a smaller screen: a top or
  // left margin past the new edge makes its next scroll move a negative length. The margins go
  // back to the whole screen, the cursor where it was; the program redraws at its resize anyway.
  if (smaller) {
    static constexpr char kMarginsOff[] =
        "\x1b"
        "7\x1b[s\x1b[r\x1b"
        "8";
    vterm_input_write(vt_, kMarginsOff, sizeof kMarginsOff - 1);
  }
  keepCursorOnScreen();
  vterm_screen_flush_damage(screen_);
  emit resized(cols, rows);
  emit changed();
}

void TermEmulator::key(int vtermKey, int mods) {
  vterm_keyboard_key(vt_, static_cast<VTermKey>(vtermKey), static_cast<VTermModifier>(mods));
}

void TermEmulator::unichar(char32_t c, int mods) {
  vterm_keyboard_unichar(vt_, static_cast<std::uint32_t>(c), static_cast<VTermModifier>(mods));
}

TermCell TermEmulator::toCell(VTermScreenCell c) const {
  TermCell out;
  out.text = charsOf(c);
  out.width = std::max(1, static_cast<int>(c.width));
  out.bold = c.attrs.bold;
  out.italic = c.attrs.italic;
  out.underline = c.attrs.underline != 0;
  out.strike = c.attrs.strike;
  out.reverse = c.attrs.reverse;
  out.defaultFg = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
  out.defaultBg = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
  vterm_screen_convert_color_to_rgb(screen_, &c.fg);
  vterm_screen_convert_color_to_rgb(screen_, &c.bg);
  out.fg = QColor(c.fg.rgb.red, c.fg.rgb.green, c.fg.rgb.blue);
  out.bg = QColor(c.bg.rgb.red, c.bg.rgb.green, c.bg.rgb.blue);
  return out;
}

TermCell TermEmulator::cell(int row, int col) const {
  if (col < 0 || col >= cols_ || row >= rows_) return toCell(blankCell());
  if (row < 0) {
    const int at = static_cast<int>(scrollback_.size()) + row;
    if (at < 0) return toCell(blankCell());
    const std::vector<VTermScreenCell>& line = scrollback_[static_cast<std::size_t>(at)];
    return toCell(col < static_cast<int>(line.size()) ? line[static_cast<std::size_t>(col)]
                                                      : blankCell());
  }
  VTermScreenCell c{};
  if (vterm_screen_get_cell(screen_, VTermPos{row, col}, &c) == 0) return toCell(blankCell());
  return toCell(c);
}

QString TermEmulator::screenText() const {
  QStringList lines;
  for (int r = 0; r < rows_; ++r) {
    QString line;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell{};
      if (vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell) == 0) continue;
      if (cell.chars[0] == kRightHalf) continue;
      const QString text = charsOf(cell);
      line += text.isEmpty() ? QStringLiteral(" ") : text;
      if (cell.width > 1) c += cell.width - 1;
    }
    while (line.endsWith(' ')) line.chop(1);
    lines << line;
  }
  while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines.join('\n');
}

int TermEmulator::onDamage(VTermRect, void*) { return 1; }

int TermEmulator::onMoveCursor(VTermPos, VTermPos, int visible, void* user) {
  static_cast<TermEmulator*>(user)->cursorVisible_ = visible != 0;
  return 1;
}

// From the state: the screen's reports miss the moves of a resize.
int TermEmulator::cursorRow() const {
  VTermPos at{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &at);
  return at.row;
}

int TermEmulator::cursorCol() const {
  VTermPos at{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &at);
  return at.col;
}

int TermEmulator::onProp(VTermProp prop, VTermValue* value, void* user) {
  auto* self = static_cast<TermEmulator*>(user);
  if (prop == VTERM_PROP_CURSORVISIBLE) self->cursorVisible_ = value->boolean != 0;
  if (prop == VTERM_PROP_ALTSCREEN) self->altScreen_ = value->boolean != 0;
  return 1;
}

int TermEmulator::onPushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* self = static_cast<TermEmulator*>(user);
  self->scrollback_.emplace_back(cells, cells + cols);
  if (self->scrollback_.size() > static_cast<std::size_t>(kScrollbackLines))
    self->scrollback_.pop_front();
  return 1;
}

int TermEmulator::onPopLine(int cols, VTermScreenCell* cells, void* user) {
  auto* self = static_cast<TermEmulator*>(user);
  if (self->scrollback_.empty()) return 0;
  const std::vector<VTermScreenCell>& line = self->scrollback_.back();
  for (int c = 0; c < cols; ++c) {
    cells[c] = c < static_cast<int>(line.size()) ? line[static_cast<std::size_t>(c)] : blankCell();
    // libvterm marks the cell after a wide one as its right half, past the row's end for the
    // last column of a narrower screen.
    if (cells[c].width > 1 && c + cells[c].width > cols) cells[c] = blankCell();
  }
  self->scrollback_.pop_back();
  return 1;
}

void TermEmulator::onOutput(const char* s, std::size_t len, void* user) {
  emit static_cast<TermEmulator*>(user)->output(QByteArray(s, static_cast<qsizetype>(len)));
}

}  // namespace tolva::ui
