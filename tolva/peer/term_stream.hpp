// The peer requests `pty` and `term` and the terminal stream of an attached client: the reply,
// the replay, typed frames both ways and the end of the stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/peer/term_sessions.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Terminal frame kinds.
inline constexpr std::uint8_t kTermInput = 1;   // client to host
inline constexpr std::uint8_t kTermOutput = 3;  // host to client, also the replay
inline constexpr std::uint8_t kTermExit = 5;    // host to client: big-endian i32
inline constexpr std::uint8_t kTermError = 6;   // host to client: the text that ends the stream
inline constexpr std::uint8_t kTermResize = 7;  // client to host: cols, rows as big-endian u16

// Switches off focus reporting and the win32 input mode in the client's terminal.
inline constexpr std::string_view kTermResetSequence = "\x1b[?1004l\x1b[?9001l";

// Starts a shell for the pseudo-terminal of a `pty` request: the login shell, started in the
// home directory when that is a directory, with TERM from the request (pty_term).
vq::Result<PtySpawn> spawn_terminal(std::uint16_t cols, std::uint16_t rows,
                                    const std::string& term);

// What the terminal stream needs of the daemon run.
struct TermHost {
  std::shared_ptr<TermRegistry> registry;
  boost::asio::any_io_executor blocking;  // the shell's input is written here
};

boost::asio::awaitable<vq::Result<void>> attach_session(vq::net::Stream& stream,
                                                        const TermHost& host,
                                                        std::shared_ptr<TermSession> session,
                                                        std::uint16_t cols, std::uint16_t rows,
                                                        bool replay);
boost::asio::awaitable<vq::Result<void>> term_sessions_control(vq::net::Stream& stream,
                                                               const TermHost& host,
                                                               std::string peer,
                                                               vq::msg::req::Term request);
// The `pty` request over a started shell, or the start's failure.
boost::asio::awaitable<vq::Result<void>> serve_pty_spawned(vq::net::Stream& stream,
                                                           const TermHost& host, std::string peer,
                                                           std::uint16_t cols, std::uint16_t rows,
                                                           vq::Result<PtySpawn> spawned);

boost::asio::awaitable<vq::Result<void>> serve_pty(PeerRequest& r, const vq::msg::req::Pty& pty);
boost::asio::awaitable<vq::Result<void>> serve_term(PeerRequest& r, const vq::msg::req::Term& term);

}  // namespace tolva
