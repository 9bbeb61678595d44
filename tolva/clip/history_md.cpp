// The Markdown export of a clipboard history.
#include "tolva/clip/history_md.hpp"

#include <ctime>

#include <fmt/format.h>

namespace tolva {

namespace {

constexpr std::size_t kExportMax = 2097152;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to year, month, day (Howard Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string fence_for(const std::string& text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(longest >= 3 ? longest + 1 : 3, '`');
}

}  // namespace

std::string format_history_time(std::int64_t t_ms, std::int64_t offset_min) {
  const std::int64_t secs = floor_div(t_ms, 1000) + offset_min * 60;
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t rest = secs - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", y, m, d, rest / 3600, rest % 3600 / 60);
}

std::int32_t local_utc_offset_minutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

std::string clip_history_export_markdown(const std::vector<HistoryEntry>& entries,
                                         const std::string& title, std::int64_t offset_min,
                                         const PeerNameFn& name, bool english) {
  const std::size_t n = entries.size();
  std::string range;
  if (n > 0) {
    const std::string from = format_history_time(entries.back().t, offset_min);
    const std::string to = format_history_time(entries.front().t, offset_min);
    range = english ? fmt::format(", {} to {}", from, to) : fmt::format("，{} 到 {}", from, to);
  }
  std::string out = english ? fmt::format("# Clipboard of {} ({} entries{})\n\n", title, n, range)
                            : fmt::format("# {}的剪贴板记录（{} 条{}）\n\n", title, n, range);
  out += english
             ? "> Please organize the clipboard contents below:\n"
               "> 1. Drop duplicates and noise (stray words, paths, one-time codes and the like);\n"
               "> 2. Group them by topic and format each group (keep code in code blocks, list "
               "links);\n"
               "> 3. End with a few sentences on what I was working on and what needs "
               "follow-up.\n\n"
             : "> 请帮我整理下面这些剪贴板内容：\n"
               "> 1. 去掉重复的、没用的（零碎的单词、路径、验证码这类）；\n"
               "> 2. 按主题分组，每组排好版（代码保持代码块，链接列成列表）；\n"
               "> 3. 最后用几句话总结这段时间我在做什么、有哪些要跟进的。\n\n";
  for (std::size_t i = 0; i < n; ++i) {
    const HistoryEntry& e = entries[i];
    std::string heading = fmt::format("## {}. {}", i + 1, format_history_time(e.t, offset_min));
    if (!e.from.empty()) {
      heading += english ? fmt::format(" (from {})", name(e.from))
                         : fmt::format("（从 {} 收到）", name(e.from));
    }
    if (!e.sent_to.empty()) {
      std::string names;
      for (const std::string& to : e.sent_to) {
        if (!names.empty()) names += english ? ", " : "、";
        names += name(to);
      }
      heading +=
          english ? fmt::format(" (sent to {})", names) : fmt::format("（发给过 {}）", names);
    }
    std::string section;
    if (e.kind == "text") {
      const std::string fence = fence_for(e.text);
      std::string note;
      if (e.truncated) {
        note = english ? fmt::format("\n(too long: only the first {} bytes are here, of {})\n",
                                     e.text.size(), e.bytes)
                       : fmt::format("\n（太长，这里只有开头 {} 字节，原来 {} 字节）\n",
                                     e.text.size(), e.bytes);
      }
      std::string_view body = e.text;
      while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      section = fmt::format("{}\n\n{}text\n{}\n{}\n{}\n", heading, fence, body, fence, note);
    } else {
      section = english ? fmt::format("{}\n\n[image {}×{}, {} KB, not exported]\n\n", heading, e.w,
                                      e.h, e.bytes / 1024)
                        : fmt::format("{}\n\n[图片 {}×{}，{} KB，没有导出]\n\n", heading, e.w, e.h,
                                      e.bytes / 1024);
    }
    if (out.size() + section.size() > kExportMax) {
      out += english ? fmt::format("({} more entries not exported: too much)\n", n - i)
                     : fmt::format("（后面还有 {} 条，太多了没导出）\n", n - i);
      break;
    }
    out += section;
  }
  return out;
}

}  // namespace tolva
