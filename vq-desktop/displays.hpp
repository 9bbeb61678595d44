// The displays of this machine in a fixed order, and the short display texts that name one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-net/error.hpp"

namespace vq::desktop {

// One display. Ids keep the `\\.\DISPLAYn` form peers know; the rectangle is in pixels of the
// whole desktop, right and bottom exclusive.
struct Monitor {
  std::string device_name;
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool primary = false;

  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct SelectPrimary {
  friend bool operator==(const SelectPrimary&, const SelectPrimary&) = default;
};
struct SelectIndex {
  std::uint64_t index = 0;
  friend bool operator==(const SelectIndex&, const SelectIndex&) = default;
};
// A device name normalised for comparison: leading `\\.\` removed, ASCII lower-cased.
struct SelectName {
  std::string name;
  friend bool operator==(const SelectName&, const SelectName&) = default;
};
using DisplaySelector = std::variant<SelectPrimary, SelectIndex, SelectName>;

// Every text is one of the three forms.
DisplaySelector parse_display_selector(std::string_view text);
// Primary first, then by left edge, then by top edge; ties keep their order.
void sort_monitors(std::vector<Monitor>& monitors);
// Device names in list order joined with "、".
std::string join_monitor_names(const std::vector<Monitor>& monitors);
// Resolves a display text against a given list (in list order).
Result<Monitor> find_display_in(const std::vector<Monitor>& monitors, std::string_view text);

// Absolute position for a fraction of the display: clamped to 0..1 (not finite: 0) and
// rounded onto the pixels of the display, so 1 is the last column or row.
std::int32_t display_pixel(float fraction, std::int32_t low, std::int32_t high);

// The displays of the local X server ($DISPLAY) in list order; empty when there is none. Fails
// when an X server is there but the connection to it failed, naming why.
Result<std::vector<Monitor>> query_monitors();
// The same with a failed connection as no displays.
std::vector<Monitor> list_monitors();
// Looks the text up in query_monitors; its failure is returned as it is.
Result<Monitor> find_display(std::string_view text);

}  // namespace vq::desktop
