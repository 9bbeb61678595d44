// What vqs does without a daemon: results, usage, error lines, and shared parsers and printers.
#include "vqs/cli.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "vq-net/json_text.hpp"
#include "vq-net/text.hpp"

namespace vqs {

namespace {

constexpr std::string_view kUsage =
    "用法：\n"
    "  vqs status [--json]\n"
    "  vqs --version（本程序和本机后台的版本、提交号）\n"
    "  vqs login <邮箱> | logout | devices [--json] | account（账号）\n"
    "  vqs log [条数] [--json]（连接日志：谁连了我、我连了谁）\n"
    "  vqs wake <ID 或 MAC> [--port 9]（网络唤醒：往局域网发魔术包）\n"
    "  vqs mcp（给 Claude Code、Codex 等 AI 工具用的 MCP 服务器：claude mcp add tolva -- vqs "
    "mcp）\n"
    "  vqs <ID> ping\n"
    "  vqs <ID> wake <MAC 或设备 ID>（请对方往它的局域网发唤醒包：ESP32 版、或者那边开着的电脑）\n"
    "  vqs <ID> power [press | hold | reset]（ESP32 版：按电源键 / 长按强制关机 / 复位）\n"
    "  vqs <ID> shell（断开后对方留着，默认 30 分钟）\n"
    "  vqs <ID> shell --list [--json] | --attach <号> | --close <号>（留着的终端会话）\n"
    "  vqs <ID> shell -c \"命令\"\n"
    "  vqs <ID> cp <源> <目标>（对方的路径前面加冒号）\n"
    "  vqs <ID> send <文件>...（传到对方「下载」、放进对方剪贴板）\n"
    "  vqs <ID> forward <本地口>:[主机:]<口> [--keep]\n"
    "  vqs <ID> clip [set [文字 | --image a.png] | sync]（set 不给文字就读标准输入）\n"
    "  vqs [<ID>] clip history [--json | --md] [-n 条数] | rm <编号>... | "
    "clear（剪贴板历史：本机的 / 对方的；--md 导出给大模型整理）\n"
    "  vqs [<ID>] clip history show <编号> [-o 文件]（一条的全文；图片要 -o 存成 PNG）\n"
    "  vqs clip history copy <编号> | on | off；vqs <ID> clip history send "
    "<编号>（本机的一条发过去）"
    "| take <编号>（对方的一条拿过来）| restore <编号>（对方的一条放回对方剪贴板）\n"
    "  vqs <ID> vpn up [--exit [--bypass 网段]...] [--route 网段]... | vpn down（--exit："
    "经对方上网，对方当出口；--bypass：这些网段不走隧道，Linux）\n"
    "  vqs <ID> mount :<对方目录> <本机目录>\n"
    "  vqs [<ID>] umount <本机目录>\n"
    "  vqs mount [--json]（本机挂着的）\n"
    "  vqs <ID> ls [路径] [--json]\n"
    "  vqs <ID> sync [--delete] [--dry-run] <源> <目标>（单向同步目录：一边是对方的、前面加冒号；"
    "只传缺的、变了的）\n"
    "  vqs <ID> auth（对方要密码时；或者设 VQS_PASSWORD）\n"
    "  vqs <ID> serial list | serial <对方串口> [波特率] [--local 本机路径]\n"
    "  vqs serial（在转的）| serial list（本机的串口）| unserial <本机路径>\n"
    "  vqs <ID> usb list | usb attach <busid> | usb install（对方装 USB 分享工具，"
    "它的设备才能接给别人）\n"
    "  vqs usb（接着的）| usb list（本机的设备）| usb detach <编号或 busid> | usb install"
    "（本机装 USB/IP 工具 usbip、usbipd）\n"
    "\n"
    "本机当被控端的设置（马上生效）：\n"
    "  vqs otp [new]（本机现在的一次性密码：新装默认开着，别人拿它连，用掉就换；new 换一个）\n"
    "  vqs passwd [--stdin | --clear]（本机的固定密码，跟密钥对可以同时有；--clear 关掉："
    "知道它的都能连，同一账号的输一次就什么都能用）\n"
    "  vqs key [gen | import <那一行> | export | clear | --device]（密钥对，跟固定密码可以同时有："
    "自己的每台设备导入同一把，互相连不用密码；clear 删掉）；vqs authorize [\"<vqs key 那一行>\" "
    "| --rm <开头几位>]（本机的 authorized_keys：拿着里面密钥的设备不用密码、什么都能用，像 ssh）\n"
    "  vqs config [--json] | config name <名字> | ask on|off（连接时允许）| otp on|off（临时密码）"
    "| feature <功能> on|off（只管点允许、临时密码进来的）| port <口> | term-keep <分钟>\n"
    "\n"
    "<ID> 也能写「IP:口」：不经服务器直接连（第一次连的设备对方要问你、要密码）\n"
    "配置目录：--dir 目录，或 $TOLVA_DIR，默认 ~/.config/tolva（root 用、装过系统服务时是 "
    "/var/lib/tolva）\n";

constexpr std::string_view kPasswordHint =
    "（对方要密码：先 vqs <ID> auth 输一次，或者 VQS_PASSWORD=密码 vqs "
    "…；密码可以是对方首页的一次性"
    "密码）";
constexpr std::string_view kFeatureHint =
    "（要被连的那台自己开：它的设置「谁能连我」里打开这一项，没有界面的机器上 vqs config feature "
    "<功能> on，比如终端是 shell；用密钥对或同一账号连的不受这个限制）";

}  // namespace

std::string_view usage_text() { return kUsage; }

// Standard output is flushed first so that anything already printed comes out before the usage
// text. std::exit does not unwind the stack, so destructors of the caller's local objects do not
// run.
void usage_exit() {
  std::cout.flush();
  std::cerr << kUsage;
  std::cerr.flush();
  std::exit(2);
}

// Walks the cause pointers until null. A message "a" caused by "b", itself caused by "c", gives
// "a: b: c"; an error without a cause gives its message alone.
std::string error_chain(const Error& e) {
  std::string out = e.message();
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

// The hints are chosen by fixed pieces of the message's wording, so a change to the wording where
// an error is made silently loses its hint. Both pieces may occur in one message; the password
// hint then comes first.
std::vector<std::string> error_hints(std::string_view message) {
  std::vector<std::string> hints;
  if (message.find("要密码") != std::string_view::npos) hints.emplace_back(kPasswordHint);
  if (message.find("没开「") != std::string_view::npos) hints.emplace_back(kFeatureHint);
  return hints;
}

bool approval_wait_applies(std::string_view message, const std::optional<std::string>& password,
                           int retries_so_far) {
  // An empty password counts as none here, as it does in peer_password_from_env.
  if (password && !password->empty()) return false;
  if (message.find(kApprovalMarker) == std::string_view::npos) return false;
  // With the limit of 15, a count of 14 still allows one more attempt and 15 ends the waiting.
  return retries_so_far < kApprovalRetries;
}

std::string approval_wait_note(std::string_view message) {
  return "vqs：" + std::string(message) +
         "——等着（也可以 VQS_PASSWORD=密码 vqs …，或者先 vqs <ID> auth）";
}

// Unset and not valid UTF-8 both come back as none, so a caller can't tell them apart. A variable
// set to nothing comes back as an empty text, which peer_password_from_env filters out itself.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string text(v);
  if (!vq::valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> peer_password_from_env() {
  auto v = env_text("VQS_PASSWORD");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool json_flag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--json") return true;
  }
  return false;
}

// ---- numbers ------------------------------------------------------------------------------------

std::string_view int_error_text(IntError e) {
  // There is no default case, so a compiler that checks switches can point out a new enumerator.
  // The return after the switch serves a value outside the enumeration.
  switch (e) {
    case IntError::empty:
      return "cannot parse integer from empty string";
    case IntError::invalid_digit:
      return "invalid digit found in string";
    case IntError::too_large:
      return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

// Scans the whole text even after the value has grown too large, so a bad character further on
// wins over the overflow: with max 255, "999x" is reported as an invalid digit and "999" as too
// large. A lone "+" is an invalid digit, not an empty text.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return Error::msg(std::string(int_error_text(IntError::empty)));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error::msg(std::string(int_error_text(IntError::invalid_digit)));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error::msg(std::string(int_error_text(IntError::invalid_digit)));
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so value itself never passes max. With max 255 and value 25, digit
    // 5 gives (255 - 5) / 10 = 25 and is taken; digit 6 gives 249 / 10 = 24, and 25 is above it.
    if (!overflow && (value > (max - d) / 10)) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return Error::msg(std::string(int_error_text(IntError::too_large)));
  return value;
}

// For callers with an error text of their own: the reason for the failure is dropped.
std::optional<std::uint64_t> parse_unsigned_opt(std::string_view text, std::uint64_t max) {
  auto r = parse_unsigned(text, max);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view s = text;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars refuses a leading "+". It is put back on
  // the result at the end.
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  std::string lower;
  // Lowercased by ASCII arithmetic, independent of the locale; the copy serves the word
  // comparisons and the exponent test below, while the number is read from s.
  for (char c : s) lower += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
  if (lower == "inf" || lower == "infinity") {
    return negative ? -INFINITY : INFINITY;
  }
  if (lower == "nan") return NAN;
  if (s.empty()) return std::nullopt;
  // std::from_chars also knows spellings such as "nan(1)"; this filter leaves just the characters
  // of a decimal number, so the words accepted are the three compared above.
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // On this error std::from_chars leaves value unchanged, so the exponent's sign decides the
  // result: "1e400" becomes infinity and "1e-400" becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as decimal readers do.
    bool big = lower.find('e') == std::string::npos || lower.find("e-") == std::string::npos;
    value = big ? INFINITY : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    // Reached when no number was found, as in ".", or when something is left over: "1.5.2" stops
    // at the second point, before the end of the text.
    return std::nullopt;
  }
  return negative ? -value : value;
}

// ---- texts
// ----------------------------------------------------------------------------------------

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, and the mask keeps those top two bits.
    // Every other byte starts a character, so the six bytes of "密码" count as 2.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The width is in characters, not bytes, so a two-character Chinese word padded to 4 gets two
// blanks although it already takes six bytes.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n) out += ' ';
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  for (std::size_t n = char_count(text); n < width; ++n) out += ' ';
  out += text;
  return out;
}

std::string shortest_float(double v) {
  // Spelled out here because std::to_chars would write "nan", or "-nan" for a negative one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Plain notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters. 400 bytes hold them all.
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, ptr);
}

std::string fixed1(double v) {
  char buf[400];
  // The largest double takes 309 digits, a sign and one decimal, which still fits the buffer.
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

CivilTime civil_from_unix(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // C++ division rounds toward zero, so a time before 1970 leaves a negative rest. For -1 the rest
  // becomes 86399 and the day -1, which reads as 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Days to civil date, after Howard Hinnant's algorithm.
  std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days. The shift for negative z makes the division round down,
  // so doe stays within 0 to 146096. For day 0, z is 719468, era 4 and doe 135080.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // The corrections take out the leap days, so that a plain division by 365 gives the year of the
  // era. Day 0 gives 134991 / 365 = 369, hence y = 1969.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  // Years run from 1 March here, which puts the leap day at the very end of a year. Day 0 is day
  // 306 of its year.
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, five months take 153 days, so this linear formula finds the month without a
  // table. Day 306 gives mp 10 and d 1, and the next line turns mp 10 into January.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime t;
  // January and February close the March-based year, so they belong to the next calendar year: y
  // 1969 with month 1 is 1970.
  t.year = m <= 2 ? y + 1 : y;
  t.month = static_cast<unsigned>(m);
  t.day = static_cast<unsigned>(d);
  t.hour = static_cast<unsigned>(rem / 3600);
  t.minute = static_cast<unsigned>((rem % 3600) / 60);
  t.second = static_cast<unsigned>(rem % 60);
  return t;
}

std::string format_month_time(std::int64_t secs) {
  CivilTime t = civil_from_unix(secs);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u-%02u %02u:%02u:%02u", t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

std::string format_utc_minute(std::int64_t secs) {
  CivilTime t = civil_from_unix(secs);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(t.year),
                t.month, t.day, t.hour, t.minute);
  return buf;
}

// Copies the kept line ends and tabs as they are and sends each stretch between them through
// escape_controls. start marks the first byte not yet written, so the final piece call picks up
// the tail after the last kept character.
std::string shown_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  auto piece = [&](std::size_t end) { out += escape_controls(text.substr(start, end - start)); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A carriage return is kept only right before a line feed. Alone it would move a terminal's
    // cursor back over text already shown, so it stays in the piece and is escaped.
    const bool crlf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (text[i] != '\n' && text[i] != '\t' && !crlf) continue;
    piece(i);
    const std::size_t len = crlf ? 2 : 1;
    out += text.substr(i, len);
    // Steps over the second byte of CR LF. In "a\r\nb" the pair is found at 1, i becomes 2, start
    // becomes 3, and the loop goes on at "b".
    i += len - 1;
    start = i + 1;
  }
  piece(text.size());
  return out;
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// ---- reading replies
// --------------------------------------------------------------------------------

std::optional<std::string> json_str(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// The fallback serves an absent member and one of the wrong type; an empty text that is present is
// kept.
std::string json_str_or(const nlohmann::json& v, std::string_view key, std::string_view fallback) {
  auto s = json_str(v, key);
  return s ? *s : std::string(fallback);
}

std::string json_shown(const nlohmann::json& v, std::string_view key, std::string_view fallback) {
  // The fallback is escaped as well, so the whole result has been through escape_controls
  // whichever way it came.
  return escape_controls(json_str_or(v, key, fallback));
}

bool json_true(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  // The number 1 and the text "true" do not count as true.
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

std::optional<std::uint64_t> json_u64(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<std::uint64_t>();
  // A JSON value built from a signed integer in C++ has the signed type even when it is positive,
  // so it needs this second test. A fraction type such as 3.0 is refused by both.
  if (m->is_number_integer()) {
    std::int64_t i = m->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<double> json_number(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

// One line, with non-ASCII characters written as they are. The replace handler matters: with
// nlohmann's default one, a text holding invalid UTF-8 would make dump throw.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_compact(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  // An absent member and one that holds null print the same.
  if (m == nullptr) return "null";
  return compact(*m);
}

std::string pretty(const nlohmann::json& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty(const nlohmann::ordered_json& v) {
  return v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::string> json_texts(const nlohmann::json& v, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* m = member(v, key);
  if (m == nullptr || !m->is_array()) return out;
  for (const auto& e : *m) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

nlohmann::json parse_or_null(std::string_view text) {
  nlohmann::json v = vq::parse_json_or_discarded(text);
  // The result can't tell malformed text from the valid JSON text "null".
  if (v.is_discarded()) return nullptr;
  return v;
}

// An empty element still gets its separators: "a", "" and "b" joined by "," give "a,,b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace vqs
