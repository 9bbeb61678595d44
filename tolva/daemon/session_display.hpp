// The X display and authority file the service gives its session agent: named only by the
// session's own processes or by an X server that root runs, as /proc shows them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/run/console_session.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// What the scan reads of one process.
struct ProcEntry {
  std::string cmdline;  // arguments, each ended by NUL
  std::string environ;  // NAME=value entries, each ended by NUL
  std::string status;   // the text of /proc/<pid>/status
  std::string cgroup;   // the text of /proc/<pid>/cgroup
};

struct ProcUids {
  unsigned real = 0;
  unsigned effective = 0;

  bool operator==(const ProcUids&) const = default;
};

// The real and effective uid of the "Uid:" line; none without a well-formed one.
std::optional<ProcUids> proc_uids(std::string_view status);
// The logind session whose scope ("session-<id>.scope") holds the process; none outside one.
std::optional<std::string> cgroup_session(std::string_view cgroup);
// NUL-separated pieces; an empty piece is kept, the final NUL ends the last one.
std::vector<std::string> split_nul(std::string_view text);

struct SessionDisplay {
  std::string display;
  std::optional<std::string> xauthority;

  bool operator==(const SessionDisplay&) const = default;
};

// logind's display, else the DISPLAY of a process of the session; the -auth file of the X
// server of that display, else the XAUTHORITY of a process of the session. A process counts
// for the session when its real and effective uid are the session's user and its logind scope
// (or, outside any scope, its XDG_SESSION_ID) is the session; an X server counts too when root
// runs it. Every other process is ignored.
std::optional<SessionDisplay> pick_session_display(const LoginSession& session,
                                                   std::span<const ProcEntry> processes);
// The same over every process of the machine.
std::optional<SessionDisplay> session_display(const LoginSession& session);

inline constexpr std::size_t kMaxXauthorityBytes = 1 << 20;
// The authority file's bytes, read only when it is a regular file of `uid` or of root and at
// most kMaxXauthorityBytes long.
vq::Result<std::string> read_session_xauthority(const std::string& path, unsigned uid);

}  // namespace tolva
