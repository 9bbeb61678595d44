// Tests of the readers of the records the daemon keeps in its own files.
#include "tolva/core/persisted.hpp"

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using tolva::ConnLogEntry;
using tolva::HistoryEntry;
using tolva::PwHash;
namespace rec = vq::rec;

// What a reader makes of a text: the record written back canonically, or "error: " and the
// reader's text.
using Outcome = std::function<std::string(std::string_view)>;

// Reads T from raw text, so errors carry line and column, and writes the record back, so one
// string comparison covers all fields, the defaults and the order of the keys.
template <class T>
std::string from_text(std::string_view text) {
  vq::Result<T> r = rec::from_json<T>(text);
  if (!r) return "error: " + r.error().text();
  vq::Result<std::string> out = rec::to_json(*r);
  // The different prefix keeps a failure in writing from passing as an expected reader error.
  return out ? *out : "write error: " + out.error().text();
}

// Goes through a parsed value, which has lost the positions and keeps just one of two duplicate
// keys. That is why errors here end without a line and column and why duplicates are tested
// through from_text only.
template <class T>
std::string from_value(std::string_view text) {
  // json::parse throws on malformed text, so the cases for this reader must be valid JSON.
  vq::Result<T> r = rec::from_value<T>(nlohmann::json::parse(text));
  if (!r) return "error: " + r.error().text();
  vq::Result<std::string> out = rec::to_json(*r);
  return out ? *out : "write error: " + out.error().text();
}

// `read` carries the reader and the record type together, so one table can mix both readers;
// `what` serves only to label a failure.
struct PersistedCase {
  const char* what;
  Outcome read;
  const char* text;
  const char* want;
};

void run(const PersistedCase& c) { EXPECT_EQ(c.read(c.text), c.want) << c.what << ": " << c.text; }

TEST(PwHashRecord, ReadsHexAndWritesItBackInLowerCase) {
  // Columns count from 1 and name the last character read. In the case above u32,
  // {"salt":"00","iters": takes 21 characters and the ten digits end at column 31. A missing field
  // is reported at the closing brace and a duplicate at the end of its second name. 4294967295 is
  // the largest u32; 1.0 is refused although it has no fraction to lose. Unknown keys are skipped,
  // and the output order is salt, iters, key whatever the input order was.
  const PersistedCase cases[] = {
      {"largest iters, upper-case digits", from_text<PwHash>,
       R"({"salt":"00FF","iters":4294967295,"key":"aB","x":[1,{}]})",
       R"({"salt":"00ff","iters":4294967295,"key":"ab"})"},
      {"empty salt and key", from_text<PwHash>, R"({"key":"","iters":1,"salt":""})",
       R"({"salt":"","iters":1,"key":""})"},
      {"iters above u32", from_text<PwHash>, R"({"salt":"00","iters":4294967296,"key":"00"})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"negative iters", from_text<PwHash>, R"({"salt":"00","iters":-1,"key":"00"})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 23"},
      {"iters with a fraction", from_text<PwHash>, R"({"salt":"00","iters":1.0,"key":"00"})",
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 24"},
      {"odd salt", from_text<PwHash>, R"({"salt":"abc","iters":1,"key":"00"})",
       "error: 十六进制长度不对 at line 1 column 13"},
      {"bad digit in key", from_text<PwHash>, R"({"salt":"00","iters":1,"key":"0g"})",
       "error: 不是十六进制 at line 1 column 33"},
      {"salt not a string", from_text<PwHash>, R"({"salt":12,"iters":1,"key":"00"})",
       "error: invalid type: integer `12`, expected a string at line 1 column 10"},
      {"key missing", from_text<PwHash>, R"({"salt":"00","iters":1})",
       "error: missing field `key` at line 1 column 23"},
      {"duplicate iters", from_text<PwHash>, R"({"salt":"00","iters":1,"iters":2,"key":"00"})",
       "error: duplicate field `iters` at line 1 column 30"},
      {"not an object", from_text<PwHash>, R"("00ff")",
       "error: invalid type: string \"00ff\", expected struct PwHash at line 1 column 6"},
      // The parsed-value reader: same rules, no position.
      {"value: upper case", from_value<PwHash>, R"({"salt":"0A","iters":7,"key":"Ff"})",
       R"({"salt":"0a","iters":7,"key":"ff"})"},
      {"value: odd key", from_value<PwHash>, R"({"salt":"00","iters":1,"key":"fff"})",
       "error: 十六进制长度不对"},
      {"value: iters above u32", from_value<PwHash>,
       R"({"salt":"00","iters":4294967296,"key":"00"})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"value: negative iters", from_value<PwHash>, R"({"salt":"00","iters":-5,"key":"00"})",
       "error: invalid value: integer `-5`, expected u32"},
      {"value: iters 1.0", from_value<PwHash>, R"({"salt":"00","iters":1.0,"key":"00"})",
       "error: invalid type: floating point `1.0`, expected u32"},
      {"value: missing salt", from_value<PwHash>, R"({"iters":1,"key":"00"})",
       "error: missing field `salt`"},
      {"value: null", from_value<PwHash>, "null",
       "error: invalid type: null, expected struct PwHash"},
  };
  for (const PersistedCase& c : cases) run(c);
}

TEST(PwHashRecord, DebugTextShowsTheBytes) {
  vq::Result<PwHash> h = rec::from_json<PwHash>(R"({"salt":"00ff","iters":3,"key":"10"})");
  ASSERT_TRUE(h);
  // Each pair of hex digits becomes one byte, so "00ff" is two bytes and the leading zero byte is
  // kept.
  EXPECT_EQ(h->salt.bytes, (std::vector<std::uint8_t>{0x00, 0xff}));
  // The debug text gives the bytes in decimal: hex ff appears as 255 and the key's hex 10 as 16.
  EXPECT_EQ(rec::debug_text(*h), "PwHash { salt: [0, 255], iters: 3, key: [16] }");
}

TEST(ConnLogRecord, ReadsOneLineByTheRules) {
  // t, dir, id, name, svcs and secs must be there; claimed, denied, path, addr and via fall back
  // to empty. A default covers only an absent key, so "claimed":null is still an error. Whitespace
  // such as the final newline may follow the object, but nothing else: in the case with more text
  // the object ends at column 58, a blank follows, and the second brace at column 60 is reported.
  const PersistedCase cases[] = {
      {"required keys only", from_text<ConnLogEntry>,
       R"({"t":1,"dir":"in","id":"123","name":"pc","svcs":["desktop"],"secs":5})",
       R"({"t":1,"dir":"in","id":"123","name":"pc","claimed":"","svcs":["desktop"],"denied":[],)"
       R"("secs":5,"path":"","addr":"","via":[]})"},
      {"every key, an extra one and a trailing newline", from_text<ConnLogEntry>,
       R"({"t":18446744073709551615,"dir":"out","id":"fp:ab","name":"n","claimed":"9",)"
       R"("svcs":[],"denied":["shell"],"secs":0,"path":"relay","addr":"1.2.3.4:5",)"
       R"("via":["r1"],"new":{"a":[null]}})"
       "\n",
       R"({"t":18446744073709551615,"dir":"out","id":"fp:ab","name":"n","claimed":"9",)"
       R"("svcs":[],"denied":["shell"],"secs":0,"path":"relay","addr":"1.2.3.4:5","via":["r1"]})"},
      {"secs missing", from_text<ConnLogEntry>,
       R"({"t":1,"dir":"in","id":"1","name":"pc","svcs":[]})",
       "error: missing field `secs` at line 1 column 49"},
      {"negative secs", from_text<ConnLogEntry>,
       R"({"t":1,"dir":"in","id":"1","name":"pc","svcs":[],"secs":-1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 58"},
      {"more text on the line", from_text<ConnLogEntry>,
       R"({"t":1,"dir":"in","id":"1","name":"pc","svcs":[],"secs":1} {})",
       "error: trailing characters at line 1 column 60"},
      {"svcs missing", from_text<ConnLogEntry>,
       R"({"t":1,"dir":"in","id":"1","name":"pc","secs":1})",
       "error: missing field `svcs` at line 1 column 48"},
      {"claimed null", from_text<ConnLogEntry>,
       R"({"t":1,"dir":"in","id":"1","name":"pc","svcs":[],"secs":1,"claimed":null})",
       "error: invalid type: null, expected a string at line 1 column 72"},
      {"duplicate id", from_text<ConnLogEntry>,
       R"({"t":1,"dir":"in","id":"1","id":"2","name":"pc","svcs":[],"secs":1})",
       "error: duplicate field `id` at line 1 column 31"},
  };
  for (const PersistedCase& c : cases) run(c);
}

// The same minimal and full texts go through both readers and must give identical output, so the
// two can't drift apart in their defaults, ranges or key order.
TEST(HistoryEntryRecord, DefaultsAndRangesInBothReaders) {
  // Holds only the required keys. t is signed here, unlike in the connection log, so -5 is valid.
  const char* minimal = R"({"id":7,"t":-5,"kind":"image","bytes":100,"sha":"abc"})";
  const char* minimal_out =
      R"({"id":7,"t":-5,"kind":"image","text":"","truncated":false,"w":0,"h":0,"bytes":100,)"
      R"("sha":"abc","from":"","sent_to":[]})";
  // Gives the keys in the reverse of the written order, and t the largest signed 64-bit value, so
  // the output shows that neither order nor precision depends on the input.
  const char* full =
      R"({"sent_to":["a","b"],"from":"pc","sha":"s","bytes":3,"h":2,"w":1,"truncated":true,)"
      R"("text":"文字","kind":"text","t":9223372036854775807,"id":1})";
  const char* full_out =
      R"({"id":1,"t":9223372036854775807,"kind":"text","text":"文字","truncated":true,"w":1,)"
      R"("h":2,"bytes":3,"sha":"s","from":"pc","sent_to":["a","b"]})";
  // id is a u64 and refuses -1, while w is a u32 and refuses 4294967296, one above its largest
  // value. A number is not taken as a boolean, so "truncated":1 fails. The type error for an array
  // names the record "Entry", not the C++ type HistoryEntry, and that text is part of what is
  // checked.
  const PersistedCase cases[] = {
      {"defaults, negative t", from_text<HistoryEntry>, minimal, minimal_out},
      {"value: defaults, negative t", from_value<HistoryEntry>, minimal, minimal_out},
      {"every key", from_text<HistoryEntry>, full, full_out},
      {"value: every key", from_value<HistoryEntry>, full, full_out},
      {"sha missing", from_text<HistoryEntry>, R"({"id":7,"t":1,"kind":"text","bytes":1})",
       "error: missing field `sha` at line 1 column 38"},
      {"value: sha missing", from_value<HistoryEntry>, R"({"id":7,"t":1,"kind":"text","bytes":1})",
       "error: missing field `sha`"},
      {"negative id", from_text<HistoryEntry>,
       R"({"id":-1,"t":1,"kind":"text","bytes":1,"sha":""})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {"value: negative id", from_value<HistoryEntry>,
       R"({"id":-1,"t":1,"kind":"text","bytes":1,"sha":""})",
       "error: invalid value: integer `-1`, expected u64"},
      {"w above u32", from_value<HistoryEntry>,
       R"({"id":1,"t":1,"kind":"text","bytes":1,"sha":"","w":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"truncated as a number", from_text<HistoryEntry>,
       R"({"id":1,"t":1,"kind":"text","bytes":1,"sha":"","truncated":1})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 60"},
      {"duplicate kind", from_text<HistoryEntry>,
       R"({"id":1,"t":1,"kind":"a","kind":"b","bytes":1,"sha":""})",
       "error: duplicate field `kind` at line 1 column 31"},
      {"value: an array", from_value<HistoryEntry>, "[1]",
       "error: invalid type: sequence, expected struct Entry"},
  };
  for (const PersistedCase& c : cases) run(c);
}

}  // namespace
