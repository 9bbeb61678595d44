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
    : QObject(parent), cols_(std::max(1, cols)), rows_(std::max(1, rows)) {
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
}

TermEmulator::~TermEmulator() { vterm_free(vt_); }

void TermEmulator::write(const QByteArray& utf8) {
  if (utf8.isEmpty()) return;
  vterm_input_write(vt_, utf8.constData(), static_cast<std::size_t>(utf8.size()));
  vterm_screen_flush_damage(screen_);
  emit changed();
}

void TermEmulator::resize(int cols, int rows) {
  cols = std::max(1, cols);
  rows = std::max(1, rows);
  if (cols == cols_ && rows == rows_) return;
  cols_ = cols;
  rows_ = rows;
  vterm_set_size(vt_, rows, cols);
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

int TermEmulator::onMoveCursor(VTermPos pos, VTermPos, int visible, void* user) {
  auto* self = static_cast<TermEmulator*>(user);
  self->cursorRow_ = pos.row;
  self->cursorCol_ = pos.col;
  self->cursorVisible_ = visible != 0;
  return 1;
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
  }
  self->scrollback_.pop_back();
  return 1;
}

void TermEmulator::onOutput(const char* s, std::size_t len, void* user) {
  emit static_cast<TermEmulator*>(user)->output(QByteArray(s, static_cast<qsizetype>(len)));
}

}  // namespace tolva::ui
