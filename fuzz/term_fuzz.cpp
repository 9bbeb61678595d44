// Feeds the user interface's terminal screen what a peer's shell may print, in pieces with
// resizes and key presses between, up to 200 x 80 and up to 64 KiB in one write (taken whole, or
// a short pattern repeated, as a flood of repeats is): it never crashes or hangs, the cursor stays
// on the screen, the screen text never has more rows than the screen, and every cell and scrollback
// line reads back.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "app/session/term_emulator.hpp"
#include "fuzz/fuzz_input.hpp"

using tolva::ui::TermEmulator;
using vq::fuzz::check;
using vq::fuzz::FuzzInput;

namespace {

void checkScreen(const TermEmulator& e) {
  check(e.cursorRow() >= 0 && e.cursorRow() < e.rows());
  check(e.cursorCol() >= 0 && e.cursorCol() <= e.cols());
  const QStringList lines = e.screenText().split('\n');
  check(lines.size() <= e.rows());
  for (const QString& line : lines) check(line.toUcs4().size() <= e.cols() * 6);
  for (int r = -e.scrollback(); r < e.rows(); r += 7) {
    for (int c = 0; c < e.cols(); c += 3) check(e.cell(r, c).width >= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const int cols = 1 + in.byte() % 200;
  const int rows = 1 + in.byte() % 80;
  TermEmulator e(cols, rows);
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    if (op < 8) {
      const int c = in.byte() % 240;
      e.resize(c, in.byte() % 90);
    } else if (op < 12) {
      const int key = in.byte() % 20;
      e.key(key, in.byte() & 7);
    } else if (op < 16) {
      const auto c = static_cast<char32_t>(in.u32() % 0x110000);
      e.unichar(c, in.byte() & 7);
    } else if (op < 24) {
      const std::size_t total = 1 + in.u16();
      const auto pattern = op < 20 ? in.take(total) : in.take(1 + in.byte() % 32);
      QByteArray big;
      while (!pattern.empty() && static_cast<std::size_t>(big.size()) < total) {
        big += QByteArray(reinterpret_cast<const char*>(pattern.data()),
                          static_cast<qsizetype>(pattern.size()));
      }
      e.write(big.left(static_cast<qsizetype>(total)));
    } else {
      const auto piece = in.take(op);
      e.write(QByteArray(reinterpret_cast<const char*>(piece.data()),
                         static_cast<qsizetype>(piece.size())));
    }
    checkScreen(e);
  }
  // The end of a cancelled sequence and a full reset, then the screen of the view's start.
  e.write(
      "\x18\x1b\\\x1b"
      "c"
      "ok");
  e.resize(80, 24);
  checkScreen(e);
  return 0;
}
