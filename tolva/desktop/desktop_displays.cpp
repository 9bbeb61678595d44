// The display list, display texts and the display picker.
#include "tolva/desktop/desktop_displays.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace tolva {

std::uint32_t extent(std::int32_t from, std::int32_t to) {
  const std::int64_t d = std::int64_t{to} - from;
  return d < 0 ? 0 : static_cast<std::uint32_t>(d);
}

namespace {

constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr std::string_view kSeparator = "、";

std::string display_id(std::string_view device_name) {
  if (device_name.starts_with(kDevicePrefix)) device_name.remove_prefix(kDevicePrefix.size());
  std::string id(device_name);
  for (char& c : id) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return id;
}

// An optional "+" and one or more ASCII digits that fit 64 bits; nothing else is an index.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

vq::Error no_such_display(std::string_view wanted, std::string_view have) {
  return vq::Error::io(vq::IoKind::other, fmt::format("没有显示器 {}（有：{}）", wanted, have));
}

}  // namespace

std::vector<DisplayInfo> list_displays(const std::vector<vq::desktop::Monitor>& monitors) {
  std::vector<DisplayInfo> out;
  out.reserve(monitors.size());
  for (const auto& m : monitors) {
    std::string id = display_id(m.device_name);
    out.push_back(DisplayInfo{.id = id,
                              .name = id,
                              .x = m.left,
                              .y = m.top,
                              .width = extent(m.left, m.right),
                              .height = extent(m.top, m.bottom),
                              .primary = m.primary,
                              .all = false});
  }
  return out;
}

std::vector<DisplayInfo> list_displays() { return list_displays(vq::desktop::list_monitors()); }

vq::Result<std::string> resolve_display(std::string_view text, const DisplayLister& lister) {
  if (text.empty()) return std::string("primary");
  if (!text.starts_with('@')) return std::string(text);
  const std::string_view wanted = text.substr(1);
  const std::vector<DisplayInfo> list = lister ? lister() : list_displays();
  for (const auto& d : list) {
    if (d.name == wanted || d.id == wanted) return d.id;
  }
  if (auto index = parse_index(wanted); index && *index < list.size()) return list[*index].id;
  std::string have;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) have += kSeparator;
    have += fmt::format("{} {}", i, list[i].name);
  }
  return no_such_display(wanted, have);
}

vq::Result<DisplayInfo> pick_display(std::string_view id, const std::vector<DisplayInfo>& list) {
  if (!id.empty()) {
    auto it =
        std::find_if(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == id; });
    if (it != list.end()) return *it;
    std::string have;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) have += kSeparator;
      have += list[i].id;
    }
    return no_such_display(id, have);
  }
  auto it = std::find_if(list.begin(), list.end(),
                         [](const DisplayInfo& d) { return d.primary && !d.all; });
  if (it == list.end())
    it = std::find_if(list.begin(), list.end(), [](const DisplayInfo& d) { return !d.all; });
  if (it != list.end()) return *it;
  if (!list.empty()) return list.front();
  return vq::Error::io(vq::IoKind::other, "这台电脑上没找到显示器");
}

}  // namespace tolva
