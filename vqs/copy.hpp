// File copy and directory listing over peer streams relayed by the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/files/files_io.hpp"
#include "vq-net/msg_file.hpp"
#include "vqs/control.hpp"

namespace vqs {

// ---- copy
// -------------------------------------------------------------------------------------------

enum class CopyDirection : std::uint8_t { download, upload };
struct CopyPlan {
  CopyDirection direction = CopyDirection::download;
  std::string remote;  // the peer's path without its ":"
  std::string local;
};
// "源和目标正好有一个是对方的路径（前面加冒号）" unless exactly one side starts with ":".
Result<CopyPlan> plan_copy(std::string_view source, std::string_view target);
// `bytes` is what the files hold; the rate counts `moved`, the bytes that went over the wire in
// this run (a resumed file's leading part did not).
std::string format_copy_summary(CopyDirection direction, std::uint64_t files, std::uint64_t bytes,
                                std::uint64_t moved, double seconds);
// What a copy left out: the sender's notes (`skipped` in all, the texts of the first ones) and
// the links, which no receiver creates. One line each and a count; empty when nothing was.
std::string format_left_out(std::uint64_t skipped, const std::vector<std::string>& notes,
                            const tolva::LinkNotes& links);
Task<CmdResult> cmd_cp(fs::path dir, std::string peer, std::string source, std::string target);

// ---- listing
// ----------------------------------------------------------------------------------------

struct Listing {
  std::vector<vq::msg::ListEntry> entries;
  std::string path;
  std::optional<std::string> parent;
};
// What a listing may hold in memory: entries are counted by their name and kind bytes plus a
// fixed share for the rest. A peer cannot make the command collect without end.
inline constexpr std::size_t kListingMaxBytes = 64u << 20;
inline constexpr std::size_t kListingEntryShare = 48;
// Reads listing records up to "end"; "没收到结束就断了" when the stream ends first; fails once the
// entries pass kListingMaxBytes.
Task<Result<Listing>> recv_listing(CtlStream& stream);
std::string format_listing(Listing listing, bool json);
Task<CmdResult> cmd_ls(fs::path dir, std::string peer, std::string path, bool json);

}  // namespace vqs
