// The session agents' sockets: their names, the agent roles' entry and socket server, the
// service's current agent and its connections to agent sockets, the launcher of the agent
// processes and the session agent's clipboard forwarder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolva/clip/clip_agent.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::string_view kAgentPipePrefix = "\\\\.\\pipe\\tolva-agent-";
inline constexpr std::string_view kClipPipePrefix = "\\\\.\\pipe\\tolva-clipu-";
inline constexpr std::string_view kPipeRoot = "\\\\.\\pipe\\";

// ---- names --------------------------------------------------------------------------------------

// "{prefix}{session}-{16 lower-case hex}".
std::string agent_pipe_name(std::string_view prefix, std::uint32_t session, std::uint64_t random);
std::uint64_t random_u64();
// Where a pipe name's socket lives: the part after "\\.\pipe\" in `run_dir`, for a clipboard
// agent (a uid given) in its user's directory "u{uid}" there.
std::filesystem::path agent_socket_path(const std::filesystem::path& run_dir, std::string_view pipe,
                                        std::optional<unsigned> uid);
// The service's runtime directory.
std::filesystem::path agent_run_dir();

// ---- the agent roles ----------------------------------------------------------------------------

struct AgentOptions {
  std::string pipe;
  std::uint32_t parent = 0;
  std::optional<std::string> log;
  bool clip_user = false;
};
vq::Result<AgentOptions> parse_agent_args(const std::vector<std::string>& args);
// A decimal number of at most 32 bits, an optional plus sign before it.
std::optional<std::uint32_t> parse_parent_pid(std::string_view text);

// The session of a process, from its XDG_SESSION_ID.
std::optional<std::uint32_t> process_session_id(pid_t pid);

// ---- the service's side ----------------------------------------------------------------------

struct AgentInfo {
  std::string pipe;
  std::chrono::steady_clock::time_point started;
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
};
std::optional<AgentInfo> current_agent();
void set_current_agent(std::optional<AgentInfo> info);

// The clipboard of the service: each request relayed to the current session agent.
std::shared_ptr<DeskClipboard> start_service_clipboard();
// The clipboard of a session agent: each request relayed to the clipboard agent of the session's
// user, started on demand; `fallback` serves while there is none.
std::shared_ptr<DeskClipboard> start_clip_forwarder(std::shared_ptr<DeskClipboard> fallback);

// The wait after the n-th quick exit of a clipboard agent in a row: 10, 20, 40, 80, 160, 300.
std::uint64_t clip_backoff_seconds(std::uint32_t quick_exits);

// ---- the agent manager ------------------------------------------------------------------------

// The word logged for a session-change code.
std::string_view session_event_word(std::uint32_t event);

class ServiceEvents;
// The body of `tolva-agent-mgr` until a stop or the channel's end.
void agent_manager_loop(std::shared_ptr<ServiceEvents> events, std::filesystem::path exe,
                        std::filesystem::path dir);

}  // namespace tolva
