// The one rule by which outside text reaches a terminal, a log line or the app, and the cut of a
// claimed name.
#include "vq-net/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(EscapeControls, ControlsMarksAndBadBytesAreWrittenOut) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      // C0 and DEL as bytes.
      {"a\x1b]0;title\x07z", "a\\x1b]0;title\\x07z"},
      {"\x1b[2J\r\n\t", "\\x1b[2J\\x0d\\x0a\\x09"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"x\x7fy", "x\\x7fy"},
      // C1 as characters: U+009B is a CSI of its own for some terminals.
      {"\u0085\u009b[2J\u0080", "\\u{85}\\u{9b}[2J\\u{80}"},
      // Bytes that are not UTF-8, a lone C1 byte among them.
      {"\x9b[2J", "\\x9b[2J"},
      {"caf\xe9 \xff", "caf\\xe9 \\xff"},
      {"\xe4\xb8", "\\xe4\\xb8"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      // Marks that reorder the line around them, and line separators.
      {"invoice\u202etxt.sh", "invoice\\u{202e}txt.sh"},
      {"\u202a\u202d\u2066\u2069\u200e\u200f\u061c",
       "\\u{202a}\\u{202d}\\u{2066}\\u{2069}\\u{200e}"
       "\\u{200f}\\u{61c}"},
      {"行\u2028行\u2029", "行\\u{2028}行\\u{2029}"},
      // Everything else stays as it is.
      {"名字 \\\\.\\pipe 😀\u00a0\u200b", "名字 \\\\.\\pipe 😀\u00a0\u200b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(vq::escape_controls(c.text), c.shown);
    // Shown text shown again is the same: a reason that went through one program and then
    // another is not written out twice.
    EXPECT_EQ(vq::escape_controls(c.shown), c.shown);
  }
}

TEST(CutChars, KeepsWholeCharactersAndTheirBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string kept;
  } cases[] = {
      {"abc", 2, "ab"},
      {"名字很长", 2, "名字"},
      {"ab", 5, "ab"},
      {"a\x1b[2J", 3, "a\x1b["},
      {"\xff\xfe名", 2, "\xff\xfe"},
      {"😀x", 1, "😀"},
      {"x", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vq::cut_chars(c.text, c.max), c.kept) << c.text;
}

}  // namespace
