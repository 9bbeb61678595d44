// Byte streams between the application and the daemon's control channel of a data directory,
// read and written either blocking or through the application's ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "tolva/core/pipe.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-net/error.hpp"

namespace tolva::ffi {

inline constexpr std::size_t kChunkBytes = 262144;

// One open stream. Every operation runs on the stream's strand; a read and a write may be in
// progress together, and the close signal ends whatever waits at that moment or later.
class IpcStream {
 public:
  IpcStream(boost::asio::any_io_executor strand, CtlStream conn);

  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Bytes read (0 at the end of the stream), or -1 after an error or the close.
  boost::asio::awaitable<std::int64_t> read(std::span<std::uint8_t> into);
  // Whether all bytes went out before an error or the close.
  boost::asio::awaitable<bool> write(std::span<const std::uint8_t> data);
  // Raises the close signal, then shuts the write half down unless a write holds it.
  boost::asio::awaitable<void> close();

 private:
  // A waiting operation that the close signal cancels.
  class Watch;

  boost::asio::any_io_executor strand_;
  CtlStream conn_;
  vq::aio::AsyncMutex reading_;
  vq::aio::AsyncMutex writing_;
  bool closed_ = false;
  std::vector<boost::asio::cancellation_signal*> waiting_;
};

// A connection to the daemon of `dir`, run on `strand`, whose operations complete there: the
// daemon in this process when one runs, else the control pipe of `dir` within 3 s. Failures
// carry the texts of tolva_ipc_open.
boost::asio::awaitable<vq::Result<CtlStream>> connect_daemon(std::filesystem::path dir,
                                                             boost::asio::any_io_executor strand);

// The bodies of the byte-stream exports.
vq::Result<std::int64_t> ipc_open(const char* dir);
std::int64_t ipc_read(std::int64_t handle, std::uint8_t* buf, std::int64_t cap);
std::int64_t ipc_write(std::int64_t handle, const std::uint8_t* data, std::int64_t len);
std::int32_t ipc_read_port(std::int64_t handle, std::int64_t port);
std::int32_t ipc_write_port(std::int64_t handle, const std::uint8_t* data, std::int64_t len,
                            std::int64_t port);
void ipc_close(std::int64_t handle);
void ipc_close_all();

}  // namespace tolva::ffi
