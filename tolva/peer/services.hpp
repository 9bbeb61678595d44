// The services an admitted peer request is served by: one branch per request kind, the small
// services served here (port forward, ping, wake, power, spawn, file removal) and the interfaces
// of the services that later parts of the daemon fill.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/core/config.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_lan.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// A service that a later part of the daemon provides, answering its request on the stream.
template <class R>
using PeerService = std::function<boost::asio::awaitable<vq::Result<void>>(PeerRequest&, const R&)>;

// Each starts as a refusal "这个版本的 tolva 还没有{svc}"; whoever brings the service replaces it
// before the daemon takes requests.
struct PendingServices {
  PeerService<vq::msg::req::Pty> pty;
  PeerService<vq::msg::req::Term> term;
  PeerService<vq::msg::req::Clip> clip;
  PeerService<vq::msg::req::Vpn> vpn;
  PeerService<vq::msg::req::Gui> gui;
  PeerService<vq::msg::req::Desktop> desktop;  // after the meeting-relay check
  PeerService<vq::msg::req::Joy> joy;          // after the target check
  PeerService<vq::msg::req::Audio> audio;
  PeerService<vq::msg::req::Meet> meet;  // after the meeting-relay check
  PeerService<vq::msg::req::Serial> serial;
  PeerService<vq::msg::req::Usb> usb;
};
PendingServices make_pending_services();

// Serves an admitted request by its branch. `fs` and `web` never come here.
boost::asio::awaitable<vq::Result<void>> serve_admitted(PeerRequest& request,
                                                        const vq::msg::Req& req);

// ---- ping ------------------------------------------------------------------------------------

// This host's system as a probe answer names it (the desktop's config record says the same).
inline constexpr const char* kHostOs = "linux";
// TOLVA_TEST_OS when set, valid text and not empty; else kHostOs.
std::string test_os_name();
// {"kind":…,"os":…} as compact text; `kind` is the run's device kind.
std::string ping_answer(std::string_view kind);

// ---- spawn, wake, power ----------------------------------------------------------------------

struct Spawned {
  std::uint32_t pid = 0;
  std::string log;
};

// Where the spawn log files go, a directory only this user may write (made 0700 when missing):
// "tolva" in $XDG_RUNTIME_DIR, else "tolva-<uid>" below the temporary directory, else (that name
// taken by someone else) a fresh "tolva-<uid>-XXXXXX" beside it.
vq::Result<std::filesystem::path> spawn_log_dir();
// What the log names of a command line at info: its program, the first word (arguments may
// hold secrets).
std::string command_program(std::string_view cmd);
// Blocking. `sh -c cmd` in a new session, detached (never waited for), input from /dev/null,
// output and errors into "vqs-spawn-{ms}.log" (created exclusively; "-1", "-2", ... added when
// the name is taken).
vq::Result<Spawned> spawn_detached(const std::string& cmd);
// {"log":…,"pid":…} as compact text.
std::string spawn_answer(const Spawned& spawned);

// The MACs a wake target stands for: the target itself when it is one, else the valid texts the
// node remembers for that device ID, in their stored order.
std::vector<vq::msg::MacAddress> wake_macs(std::string_view target,
                                           const std::vector<std::string>& remembered);
std::string power_refusal(std::string_view device);

boost::asio::awaitable<vq::Result<void>> serve_spawn(PeerRequest& request,
                                                     const vq::msg::req::Spawn& spawn);
boost::asio::awaitable<vq::Result<void>> serve_wake(PeerRequest& request,
                                                    const vq::msg::req::Wake& wake);
boost::asio::awaitable<vq::Result<void>> serve_power(PeerRequest& request,
                                                     const vq::msg::req::Power& power);

// ---- serial ports ----------------------------------------------------------------------------

// No serial port of this system is forwarded: "这个 Linux 版的 tolva 不转串口（没有串口服务）".
std::string serial_refusal();
// The peer request's reply text: the refusal for "list" and "open" (compared exactly), else
// "串口不认识 {op}（只有 list、open）".
std::string serial_reply_text(std::string_view op);
// Answers `ok` false with that text and finishes the sending side; nothing else is read.
boost::asio::awaitable<vq::Result<void>> serve_serial(PeerRequest& request,
                                                      const vq::msg::req::Serial& serial);

}  // namespace tolva
