// The record engine's non-template parts: the JSON text reader, buffered values, number and
// string forms, and the free-form JSON value.
#include <cmath>
#include <cstring>

#include "vq-net/record_impl.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/text.hpp"

namespace vq::rec::detail {

namespace {

bool is_ws(int b) { return b == ' ' || b == '\n' || b == '\t' || b == '\r'; }
bool is_digit(int b) { return b >= '0' && b <= '9'; }

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid.
std::size_t utf8_len(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Shortest digits that read back as the same value, and the decimal exponent of the first.
template <class F>
void shortest(F v, std::string& digits, int& exp10) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exp10 = 0;
  std::string_view es = s.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
}

// The JSON form of a finite number: the layout of the ryu formatter.
template <class F>
void write_float(std::string& out, F v, int max_kk, int min_kk) {
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string d;
  int x;
  shortest(v, d, x);
  int len = static_cast<int>(d.size());
  int kk = x + 1;
  int k = kk - len;
  if (k >= 0 && kk <= max_kk) {
    out += d;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    out.append(d, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(d, static_cast<std::size_t>(kk));
  } else if (kk > min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out.push_back(d[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(d, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// The debug form of a number, as the language's {:?} prints floats.
template <class F>
void debug_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::signbit(v)) out.push_back('-');
  if (std::isinf(v)) {
    out += "inf";
    return;
  }
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string d;
  int x;
  shortest(v, d, x);
  int len = static_cast<int>(d.size());
  F a = std::fabs(v);
  if (a < static_cast<F>(1e-4) || a >= static_cast<F>(1e16)) {
    out.push_back(d[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(d, 1);
    }
    out.push_back('e');
    out += std::to_string(x);
  } else if (x >= 0) {
    if (len <= x + 1) {
      out += d;
      out.append(static_cast<std::size_t>(x + 1 - len), '0');
      out += ".0";
    } else {
      out.append(d, 0, static_cast<std::size_t>(x + 1));
      out.push_back('.');
      out.append(d, static_cast<std::size_t>(x + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-x - 1), '0');
    out += d;
  }
}

std::string expected_suffix(std::string_view expected) {
  return ", expected " + std::string(expected);
}

}  // namespace

// ---- errors ----------------------------------------------------------------------------------

void fail(std::string msg) { throw JsonError{std::move(msg)}; }

void fail_missing(std::string_view field) { fail("missing field `" + std::string(field) + "`"); }

void fail_duplicate(std::string_view field) {
  fail("duplicate field `" + std::string(field) + "`");
}

std::string unknown_variant_text(std::string_view got, const std::string_view* names,
                                 std::size_t count) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  if (count == 0) return out + "there are no variants";
  out += "expected ";
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 1) return out + quoted(names[0]);
  if (count == 2) return out + quoted(names[0]) + " or " + quoted(names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string error_text(const JsonError& e) {
  if (e.line == 0) return e.msg;
  return e.msg + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

std::string unexpected_text(const Number& n) {
  switch (n.type) {
    case Number::Type::u64:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Type::i64:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Type::f64: {
      std::string out = "floating point `";
      if (std::isfinite(n.f)) {
        write_float(out, n.f, 16, -5);
      } else {
        debug_float(out, n.f);
      }
      return out + "`";
    }
  }
  return {};
}

std::string invalid_value_text(const Number& n, std::string_view expected) {
  return "invalid value: " + unexpected_text(n) + expected_suffix(expected);
}

std::string unexpected_text(const Content& c) {
  switch (c.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return c.b ? "boolean `true`" : "boolean `false`";
    case Kind::number:
      return unexpected_text(c.num);
    case Kind::string: {
      std::string out = "string ";
      debug_string(out, c.str);
      return out;
    }
    case Kind::seq:
      return "sequence";
    case Kind::map:
      return "map";
  }
  return {};
}

// ---- reading text --------------------------------------------------------------------------

int TextSource::next_byte() {
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_++]);
}

int TextSource::peek_byte() {
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

void TextSource::skip_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_]))) ++pos_;
}

void TextSource::fail_at(std::size_t index, std::string msg) const {
  JsonError e{std::move(msg), 1, 0};
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  throw e;
}

void TextSource::fail_peek(std::string msg) const {
  fail_at(std::min(text_.size(), pos_ + 1), std::move(msg));
}

void TextSource::fail_cur(std::string msg) const { fail_at(pos_, std::move(msg)); }

void TextSource::fail_here(std::string msg) { fail_cur(std::move(msg)); }

void TextSource::place(JsonError& e) const {
  try {
    fail_cur(std::string());
  } catch (const JsonError& p) {
    e.line = p.line;
    e.column = p.column;
  }
}

void TextSource::leave_quietly(char close) {
  skip_ws();
  if (peek_byte() == static_cast<unsigned char>(close)) ++pos_;
}

void TextSource::enter() {
  if (--depth_ == 0) fail_peek("recursion limit exceeded");
}

Kind TextSource::peek() {
  skip_ws();
  switch (peek_byte()) {
    case -1:
      fail_peek("EOF while parsing a value");
    case 'n':
      return Kind::null;
    case 't':
    case 'f':
      return Kind::boolean;
    case '"':
      return Kind::string;
    case '[':
      return Kind::seq;
    case '{':
      return Kind::map;
    default:
      if (peek_byte() == '-' || is_digit(peek_byte())) return Kind::number;
      fail_peek("expected value");
  }
}

void TextSource::parse_ident(std::string_view rest) {
  for (char c : rest) {
    int b = next_byte();
    if (b == -1) fail_cur("EOF while parsing a value");
    if (b != static_cast<unsigned char>(c)) fail_cur("expected ident");
  }
}

bool TextSource::read_bool(std::string_view expected) {
  skip_ws();
  int b = peek_byte();
  if (b == -1) fail_peek("EOF while parsing a value");
  if (b == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (b == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  invalid_type(expected);
}

Number TextSource::parse_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek_byte() == '-') {
    ++pos_;
    negative = true;
  }
  int c = next_byte();
  if (c == -1) fail_cur("EOF while parsing a value");
  std::uint64_t sig = 0;
  bool overflow = false;
  if (c == '0') {
    if (is_digit(peek_byte())) fail_peek("invalid number");
  } else if (is_digit(c)) {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek_byte())) {
      auto d = static_cast<std::uint64_t>(next_byte() - '0');
      if (sig > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) sig = sig * 10 + d;
    }
  } else {
    fail_cur("invalid number");
  }
  bool is_float = overflow;
  if (peek_byte() == '.') {
    ++pos_;
    if (!is_digit(peek_byte())) {
      fail_peek(peek_byte() == -1 ? "EOF while parsing a value" : "invalid number");
    }
    while (is_digit(peek_byte())) ++pos_;
    is_float = true;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    ++pos_;
    if (peek_byte() == '+' || peek_byte() == '-') ++pos_;
    int d = next_byte();
    if (d == -1) fail_cur("EOF while parsing a value");
    if (!is_digit(d)) fail_cur("invalid number");
    while (is_digit(peek_byte())) ++pos_;
    is_float = true;
  }
  Number n;
  if (!is_float) {
    if (!negative) {
      n.type = Number::Type::u64;
      n.u = sig;
      return n;
    }
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      n.type = Number::Type::i64;
      n.i = static_cast<std::int64_t>(~sig + 1);  // two's complement of the magnitude
      return n;
    }
  }
  n.type = Number::Type::f64;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  auto r = std::from_chars(first, last, n.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude of the text.
    std::string_view t(first, static_cast<std::size_t>(last - first));
    if (!t.empty() && t[0] == '-') t.remove_prefix(1);
    std::size_t epos = t.find_first_of("eE");
    std::string_view mant = t.substr(0, epos);
    long long exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view es = t.substr(epos + 1);
      bool eneg = !es.empty() && es[0] == '-';
      if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
      for (char ch : es) exp = std::min<long long>(exp * 10 + (ch - '0'), 1'000'000'000);
      if (eneg) exp = -exp;
    }
    std::size_t dot = mant.find('.');
    std::string_view ip = mant.substr(0, dot);
    std::size_t nz = ip.find_first_not_of('0');
    long long mag;
    if (nz != std::string_view::npos) {
      mag = static_cast<long long>(ip.size() - nz);
    } else {
      std::string_view fp = dot == std::string_view::npos ? "" : mant.substr(dot + 1);
      std::size_t fz = fp.find_first_not_of('0');
      mag = fz == std::string_view::npos ? -1'000'000'000 : -static_cast<long long>(fz);
    }
    if (mag + exp > 0) fail_cur("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

Number TextSource::read_number(std::string_view expected) {
  skip_ws();
  int b = peek_byte();
  if (b == -1) fail_peek("EOF while parsing a value");
  if (b == '-' || is_digit(b)) return parse_number();
  invalid_type(expected);
}

std::string TextSource::parse_string_body() {
  std::string out;
  auto hex4 = [&]() -> unsigned {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = next_byte();
      if (h == -1) fail_cur("EOF while parsing a string");
      unsigned d;
      if (h >= '0' && h <= '9') {
        d = static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        d = static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        d = static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail_cur("invalid escape");
      }
      v = v * 16 + d;
    }
    return v;
  };
  for (;;) {
    int b = next_byte();
    if (b == -1) fail_cur("EOF while parsing a string");
    if (b == '"') break;
    if (b < 0x20) fail_cur("control character (\\u0000-\\u001F) found while parsing a string");
    if (b != '\\') {
      out.push_back(static_cast<char>(b));
      continue;
    }
    int e = next_byte();
    switch (e) {
      case -1:
        fail_cur("EOF while parsing a string");
      case '"':
      case '\\':
      case '/':
        out.push_back(static_cast<char>(e));
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        unsigned cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_cur("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (next_byte() != '\\') fail_cur("unexpected end of hex escape");
          if (next_byte() != 'u') fail_cur("unexpected end of hex escape");
          unsigned lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail_cur("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        vq::append_utf8(out, cp);
        break;
      }
      default:
        fail_cur("invalid escape");
    }
  }
  if (!vq::valid_utf8(out)) fail_cur("invalid unicode code point");
  return out;
}

std::string TextSource::read_string(std::string_view expected) {
  skip_ws();
  int b = peek_byte();
  if (b == -1) fail_peek("EOF while parsing a value");
  if (b != '"') invalid_type(expected);
  ++pos_;
  return parse_string_body();
}

bool TextSource::take_null() {
  skip_ws();
  if (peek_byte() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

void TextSource::invalid_type(std::string_view expected) {
  skip_ws();
  std::string what;
  switch (peek_byte()) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      what = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      what = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string s = parse_string_body();
      what = "string ";
      debug_string(what, s);
      break;
    }
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    default:
      if (peek_byte() == '-' || is_digit(peek_byte())) {
        what = unexpected_text(parse_number());
        break;
      }
      fail_peek("expected value");
  }
  fail_cur("invalid type: " + what + expected_suffix(expected));
}

Content TextSource::read_content() {
  Content c;
  switch (peek()) {
    case Kind::null:
      take_null();
      break;
    case Kind::boolean:
      c.kind = Kind::boolean;
      c.b = read_bool("a boolean");
      break;
    case Kind::number:
      c.kind = Kind::number;
      c.num = parse_number();
      break;
    case Kind::string:
      c.kind = Kind::string;
      c.str = read_string("a string");
      break;
    case Kind::seq:
      c.kind = Kind::seq;
      begin_seq("a sequence");
      while (next_elem()) c.seq.push_back(read_content());
      end_seq();
      break;
    case Kind::map: {
      c.kind = Kind::map;
      begin_map("a map");
      std::string key;
      while (next_key(key)) {
        colon();
        c.map.push_back(Member{std::move(key), read_content()});
      }
      end_map();
      break;
    }
  }
  return c;
}

void TextSource::skip_value() { (void)read_content(); }

void TextSource::begin_map(std::string_view expected) {
  skip_ws();
  int b = peek_byte();
  if (b == -1) fail_peek("EOF while parsing a value");
  if (b != '{') invalid_type(expected);
  enter();
  ++pos_;
  first_.push_back(true);
}

bool TextSource::next_key(std::string& key) {
  skip_ws();
  int b = peek_byte();
  if (b == '}') return false;
  if (b == -1) fail_peek("EOF while parsing an object");
  if (first_.back()) {
    first_.back() = false;
  } else if (b == ',') {
    ++pos_;
    skip_ws();
    b = peek_byte();
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (b == '"') {
    ++pos_;
    key = parse_string_body();
    return true;
  }
  if (b == '}') fail_peek("trailing comma");
  if (b == -1) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

void TextSource::colon() {
  skip_ws();
  int b = peek_byte();
  if (b == ':') {
    ++pos_;
    return;
  }
  if (b == -1) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void TextSource::end_map() {
  skip_ws();
  if (peek_byte() != '}') fail_peek("trailing characters");
  ++pos_;
  leave();
  first_.pop_back();
}

void TextSource::begin_seq(std::string_view expected) {
  skip_ws();
  int b = peek_byte();
  if (b == -1) fail_peek("EOF while parsing a value");
  if (b != '[') invalid_type(expected);
  enter();
  ++pos_;
  first_.push_back(true);
}

bool TextSource::next_elem() {
  skip_ws();
  int b = peek_byte();
  if (b == ']') return false;
  if (b == -1) fail_peek("EOF while parsing a list");
  if (first_.back()) {
    first_.back() = false;
  } else if (b == ',') {
    ++pos_;
    skip_ws();
    b = peek_byte();
  } else {
    fail_peek("expected `,` or `]`");
  }
  if (b == ']') fail_peek("trailing comma");
  if (b == -1) fail_peek("EOF while parsing a value");
  return true;
}

void TextSource::end_seq() {
  skip_ws();
  if (peek_byte() != ']') fail_peek("trailing characters");
  ++pos_;
  leave();
  first_.pop_back();
}

void TextSource::finish() {
  skip_ws();
  if (pos_ < text_.size()) fail_peek("trailing characters");
}

// ---- reading buffered values ----------------------------------------------------------------

bool ContentSource::read_bool(std::string_view expected) {
  if (cur_->kind != Kind::boolean) invalid_type(expected);
  return cur_->b;
}

Number ContentSource::read_number(std::string_view expected) {
  if (cur_->kind != Kind::number) invalid_type(expected);
  return cur_->num;
}

std::string ContentSource::read_string(std::string_view expected) {
  if (cur_->kind != Kind::string) invalid_type(expected);
  return cur_->str;
}

void ContentSource::invalid_type(std::string_view expected) const {
  fail("invalid type: " + unexpected_text(*cur_) + expected_suffix(expected));
}

void ContentSource::begin_map(std::string_view expected) {
  if (cur_->kind != Kind::map) invalid_type(expected);
  stack_.push_back({cur_, 0});
}

bool ContentSource::next_key(std::string& key) {
  Frame& f = stack_.back();
  if (f.next >= f.node->map.size()) return false;
  const auto& [k, v] = f.node->map[f.next++];
  key = k;
  cur_ = &v;
  return true;
}

void ContentSource::end_map() {
  cur_ = stack_.back().node;
  stack_.pop_back();
}

void ContentSource::begin_seq(std::string_view expected) {
  if (cur_->kind != Kind::seq) invalid_type(expected);
  stack_.push_back({cur_, 0});
}

bool ContentSource::next_elem() {
  Frame& f = stack_.back();
  if (f.next >= f.node->seq.size()) return false;
  cur_ = &f.node->seq[f.next++];
  return true;
}

void ContentSource::end_seq() { end_map(); }

// ---- writing -----------------------------------------------------------------------------

void write_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_len(s, i, cp);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // not UTF-8: U+FFFD keeps the text readable by every peer
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  write_float(out, v, 16, -5);
}

bool is_finite(double v) { return std::isfinite(v); }

std::string not_finite_text(std::string_view field) {
  return std::string(field) + " 不是有限的数（NaN 或无穷大写不出去）";
}

void write_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  write_float(out, v, 13, -6);
}

void debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_len(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
          out += "\\u{";
          if (cp >= 0x10) out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xF]);
          out.push_back('}');
        } else {
          vq::append_utf8(out, cp);
        }
    }
    i += n;
  }
  out.push_back('"');
}

void debug_f64(std::string& out, double v) { debug_float(out, v); }
void debug_f32(std::string& out, float v) { debug_float(out, v); }

float f64_to_f32(double d) {
  // Halfway between FLT_MAX and the next power of two: from here on a float rounds to infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::string upper_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
  return out;
}

// ---- the free-form value ------------------------------------------------------------------

nlohmann::json content_to_json(const Content& c) {
  switch (c.kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return c.b;
    case Kind::number:
      if (c.num.type == Number::Type::u64) return c.num.u;
      if (c.num.type == Number::Type::i64) return c.num.i;
      return c.num.f;
    case Kind::string:
      return c.str;
    case Kind::seq: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : c.seq) a.push_back(content_to_json(e));
      return a;
    }
    case Kind::map: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& [k, v] : c.map) o[k] = content_to_json(v);  // the last one wins
      return o;
    }
  }
  return nullptr;
}

Content json_to_content(const nlohmann::json& v) {
  Content c;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      break;
    case nlohmann::json::value_t::boolean:
      c.kind = Kind::boolean;
      c.b = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      // A non-negative integer reads as unsigned, as it does from text.
      c.kind = Kind::number;
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        c.num.type = Number::Type::u64;
        c.num.u = static_cast<std::uint64_t>(i);
      } else {
        c.num.type = Number::Type::i64;
        c.num.i = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      c.kind = Kind::number;
      c.num.type = Number::Type::u64;
      c.num.u = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      c.kind = Kind::number;
      c.num.type = Number::Type::f64;
      c.num.f = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      c.kind = Kind::string;
      c.str = v.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      c.kind = Kind::seq;
      for (const auto& e : v) c.seq.push_back(json_to_content(e));
      break;
    case nlohmann::json::value_t::object:
      c.kind = Kind::map;
      for (const auto& [k, e] : v.items()) c.map.push_back(Member{k, json_to_content(e)});
      break;
  }
  return c;
}

}  // namespace vq::rec::detail

namespace vq::rec {

void Codec<nlohmann::json>::write(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      detail::write_f64(out, v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      detail::write_json_string(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        detail::write_json_string(out, k);
        out.push_back(':');
        write(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

void Codec<nlohmann::json>::debug(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out += "Number(";
      write(out, v);
      out.push_back(')');
      break;
    case nlohmann::json::value_t::string:
      out += "String(";
      detail::debug_string(out, v.get_ref<const std::string&>());
      out.push_back(')');
      break;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        debug(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        detail::debug_string(out, k);
        out += ": ";
        debug(out, e);
      }
      out.push_back('}');
      break;
    }
    default:
      out += "Null";
  }
}

}  // namespace vq::rec

VQ_RECORD_INSTANTIATE(nlohmann::json);
