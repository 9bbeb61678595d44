// One shell command run for a peer: its input from the peer's typed frames, its output and
// error output back as typed frames, and its exit code last.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vq-net/error.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Typed frame kinds of a shell stream.
inline constexpr std::uint8_t kShellStdin = 1;     // peer to host: bytes for standard input
inline constexpr std::uint8_t kShellStdinEnd = 2;  // peer to host: standard input ends
inline constexpr std::uint8_t kShellStdout = 3;    // host to peer
inline constexpr std::uint8_t kShellStderr = 4;    // host to peer
inline constexpr std::uint8_t kShellExit = 5;      // host to peer: big-endian i32, -1 unknown

inline constexpr std::size_t kShellChunk = 32768;  // largest output frame payload
inline constexpr std::size_t kShellQueue = 32;     // output chunks waiting for the peer

// Serves the peer request `shell` {cmd} on an admitted stream: answers with a `Resp`, relays
// input and output, and ends with the exit frame and the end of the sending side.
//
// The command runs as `sh -c <cmd>` (found through PATH), in its own process group, with the
// daemon's environment and working directory. The shell's exit status is the command's, so no
// wrapping is needed around it; a command killed by a signal reports -1. The whole group is
// killed when the runner gives the command up (the peer went away).
boost::asio::awaitable<vq::Result<void>> serve_shell(vq::net::Stream& stream, std::string cmd);

}  // namespace tolva
