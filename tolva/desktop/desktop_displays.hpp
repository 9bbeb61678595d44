// The displays of this machine as viewers name them: the list, the display texts of requests,
// and picking one display out of a list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/desktop/desktop_stats.hpp"
#include "vq-desktop/displays.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// The length from one edge to the other, 0 when they are the wrong way round.
std::uint32_t extent(std::int32_t from, std::int32_t to);

// Primary first, then by left edge, then by top edge; the index of a display is its position.
// Blocking (asks the window system): run it on the blocking pool. Never fails; monitors that
// cannot be read are left out.
std::vector<DisplayInfo> list_displays();
// The same list made from monitors already in that order.
std::vector<DisplayInfo> list_displays(const std::vector<vq::desktop::Monitor>& monitors);

using DisplayLister = std::function<std::vector<DisplayInfo>()>;

// A viewer's display text to a display id: empty is "primary", "@" followed by a name, id or
// index names a display of the list, anything else is taken as an id as it stands. Lists the
// displays (with `lister` when given, else list_displays(); blocking) only for "@" texts.
// Fails with an I/O error of kind other whose message goes to the user unchanged.
vq::Result<std::string> resolve_display(std::string_view text,
                                        const DisplayLister& lister = DisplayLister{});

// The display with the requested id, or for an empty id the primary one (else the first real
// display, else the first of the list). Fails with an I/O error of kind other.
vq::Result<DisplayInfo> pick_display(std::string_view id, const std::vector<DisplayInfo>& list);

}  // namespace tolva
