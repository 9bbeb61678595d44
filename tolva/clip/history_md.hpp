// A clipboard history as one Markdown text for an assistant to sort out, and the time texts the
// command-line client shares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tolva/core/persisted.hpp"

namespace tolva {

// "YYYY-MM-DD HH:MM" of `t_ms` shifted by `offset_min`, proleptic Gregorian.
std::string format_history_time(std::int64_t t_ms, std::int64_t offset_min);
// The local time's offset from UTC now, in minutes east, from the C library's zone (TZ).
std::int32_t local_utc_offset_minutes();

using PeerNameFn = std::function<std::string(const std::string&)>;

// Entries newest first; at most 2 MiB of sections, then a note of how many were left out.
std::string clip_history_export_markdown(const std::vector<HistoryEntry>& entries,
                                         const std::string& title, std::int64_t offset_min,
                                         const PeerNameFn& name, bool english);

}  // namespace tolva
