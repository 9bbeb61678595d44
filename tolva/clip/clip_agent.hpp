// The agents' request server (one `AgentReq` per connection: desktop sessions, GUI operations,
// clipboard requests, the agent's own facts) and the service's relay of clipboard requests to the
// clipboard agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/clip/clip_parse.hpp"
#include "tolva/core/agent_req.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/desktop/desk_gui.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_clip.hpp"

namespace tolva {

struct PasteState;

// What the server of one agent process serves with.
struct AgentServer {
  // The clipboard agent's server: desktop sessions and GUI operations are refused.
  bool clip_only = false;
  // The process's clipboard worker, started on first use.
  std::function<vq::Result<std::shared_ptr<DeskClipboard>>()> clip_worker = [] {
    return clipboard();
  };
  // The clipboard's change counter; none: unavailable.
  std::function<std::optional<std::uint32_t>()> clip_seq = [] { return tolva::clip_seq(); };
  boost::asio::any_io_executor blocking;  // GUI operations and PNG work
  std::shared_ptr<GuiInput> gui_input = std::make_shared<GuiInput>();
  std::shared_ptr<PasteState> paste;
  // Runs one GUI operation (blocking); empty: run_gui_op. Tests put a stuck one here.
  std::function<vq::Result<GuiResult>(const agent_req::Gui&)> run_gui;
  std::chrono::milliseconds gui_limit{15000};
  // After a stuck operation was answered; empty: a plain thread ends the process with status 3
  // 300 ms later.
  std::function<void()> exit_after_stuck;
};

// Serves the one request of an accepted connection. The caller has checked the client.
boost::asio::awaitable<vq::Result<void>> clip_agent_serve(CtlStream& conn, AgentServer& server);

// {"desktop": null (no input desktop here), "pid", "session": the login session's number from
// XDG_SESSION_ID, else null}.
nlohmann::json agent_info();

// ---- the relay to the clipboard agent -----------------------------------------------------------

// A new connection to the clipboard agent, checked to belong to the process `pid`.
struct AgentConnection {
  CtlStream stream;
  std::uint32_t pid = 0;
};
using AgentConnector = std::function<boost::asio::awaitable<vq::Result<AgentConnection>>()>;

struct ClipTarget {
  std::string pipe;
  std::uint32_t pid = 0;
  unsigned uid = 0;
};
// A connection to the current session agent (no target) or to the given clipboard agent,
// checked to be served by that agent's process (tolva/daemon/agent_pipe.cpp).
boost::asio::awaitable<vq::Result<AgentConnection>> connect_agent_pipe(
    std::optional<ClipTarget> target, std::chrono::milliseconds limit);
// The current session agent's session: "会话 Some(N)" or "会话 None".
std::string agent_session_label();

// The content the agent delivered last, with its counter, kept across requests.
struct ClipRelayCache {
  std::uint32_t pid = 0;
  std::uint32_t seq = 0;
  std::optional<vq::msg::ClipContent> content;
};

// One request each, on a new connection.
boost::asio::awaitable<vq::Result<vq::msg::ClipContent>> relay_clip_get(
    AgentConnector& connect, ClipRelayCache& cache, boost::asio::any_io_executor blocking);
boost::asio::awaitable<vq::Result<void>> relay_clip_set(AgentConnector& connect,
                                                        vq::msg::ClipContent content,
                                                        boost::asio::any_io_executor blocking);
boost::asio::awaitable<vq::Result<std::vector<std::string>>> relay_clip_files(
    AgentConnector& connect);
boost::asio::awaitable<vq::Result<void>> relay_clip_set_files(AgentConnector& connect,
                                                              std::vector<std::string> paths);

// The service's clipboard: the thread `tolva-clip-agent` relays each request, one at a time, to
// the clipboard agent that `connect` reaches.
std::shared_ptr<DeskClipboard> start_clip_agent_relay(AgentConnector connect);

}  // namespace tolva
