// Display selection, independent of how the displays are listed.
#include "vq-desktop/displays.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace vq::desktop {
namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";

// Length of the UTF-8 sequence for a white-space code point at the front, else 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                       "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                       "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                       "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto w : wide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  // Walk back to the start of the last code point and test it.
  if (s.empty()) return 0;
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::string_view last = s.substr(start);
  return space_at_front(last) == last.size() ? last.size() : 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

std::string normalise_name(std::string_view s) {
  while (s.starts_with(kDevicePrefix)) s.remove_prefix(kDevicePrefix.size());
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

DisplaySelector parse_display_selector(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t == ":0" || equals_ascii_nocase(t, "primary")) return SelectPrimary{};
  if (t != "+" && t != "-") {
    std::string_view d = t.starts_with('+') ? t.substr(1) : t;
    bool digits =
        !d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t n = 0;
    if (digits) {
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
      if (ec == std::errc{} && end == d.data() + d.size()) return SelectIndex{n};
    }
  }
  return SelectName{normalise_name(t)};
}

void sort_monitors(std::vector<Monitor>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.left != b.left) return a.left < b.left;
    return a.top < b.top;
  });
}

std::string join_monitor_names(const std::vector<Monitor>& monitors) {
  std::string out;
  for (const auto& m : monitors) {
    if (!out.empty()) out += "、";
    out += m.device_name;
  }
  return out;
}

Result<Monitor> find_display_in(const std::vector<Monitor>& monitors, std::string_view text) {
  DisplaySelector sel = parse_display_selector(text);
  if (std::holds_alternative<SelectPrimary>(sel)) {
    if (monitors.empty())
      return Error::msg("这台机器上一个显示器都没有（没接显示器，或者在服务里跑、看不到桌面）");
    return monitors.front();
  }
  if (auto* idx = std::get_if<SelectIndex>(&sel)) {
    if (idx->index < monitors.size()) return monitors[idx->index];
    return Error::msg(
        fmt::format("没有第 {} 个显示器（有 {}）", idx->index, join_monitor_names(monitors)));
  }
  const auto& name = std::get<SelectName>(sel).name;
  for (const auto& m : monitors) {
    if (normalise_name(m.device_name) == name) return m;
  }
  return Error::msg(fmt::format("没有显示器 {}（有 {}）", text, join_monitor_names(monitors)));
}

std::int32_t display_pixel(float fraction, std::int32_t low, std::int32_t high) {
  float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
  float span = static_cast<float>(std::max(high - low - 1, 0));
  return low + static_cast<std::int32_t>(std::round(f * span));
}

Result<Monitor> find_display(std::string_view text) {
  Result<std::vector<Monitor>> monitors = query_monitors();
  if (!monitors) return monitors.error();
  return find_display_in(*monitors, text);
}

}  // namespace vq::desktop
