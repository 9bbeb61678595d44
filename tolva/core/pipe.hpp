// The local control endpoint: its name per data directory, the byte stream a control client
// holds, the in-process listener and the Unix socket that stands for the control pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "vq-net/error.hpp"

namespace tolva {

// ---- names ------------------------------------------------------------------------------------

// The bytes that the control endpoint's name hashes: prefix, components, rotating counter.
std::string path_hash_stream(std::string_view path);
// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::string_view bytes);
// Whether `dir` is the service's data directory (case-folded, trailing separators dropped).
bool is_service_dir(const std::filesystem::path& dir);
bool is_service_dir_text(std::string_view dir, std::string_view service_dir);
// "\\.\pipe\tolva-<16 hex>" or "\\.\pipe\tolva-service"; pure. The name shows in logs and
// status; on this platform the endpoint itself is the socket file of control_socket_path.
std::string control_pipe_name(const std::filesystem::path& dir);
std::string control_pipe_name_for(std::string_view dir, bool service_dir);
std::filesystem::path control_socket_path(const std::filesystem::path& dir);
// The data directory of the system service.
std::filesystem::path service_data_dir();

// Set once by the service entry: the socket is then open to every local user and each client
// is checked.
void set_running_as_service(bool on);
bool running_as_service();
// Set once by the entries of the per-session agent and of the per-user clipboard agent; they
// choose who serves the clipboard.
void set_running_as_session_agent(bool on);
bool running_as_session_agent();
void set_running_as_clip_agent(bool on);
bool running_as_clip_agent();

// Who is at the other end of a local socket.
struct PeerCred {
  int pid = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

// ---- the control byte stream --------------------------------------------------------------------

// One owned byte stream between a control client and the daemon: a Unix socket or one end of
// an in-memory duplex. Reads and writes complete on the stream's executor.
class CtlStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  class Impl {
   public:
    virtual ~Impl() = default;
    virtual executor_type executor() const = 0;
    virtual void read(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write(boost::asio::const_buffer buffer, IoHandler handler) = 0;
    // End of stream to the other side after the bytes written so far.
    virtual void shutdown_send() = 0;
    // Both directions stop now; see CtlStream::reset.
    virtual void reset() = 0;
    // The client process of a socket; none for in-memory ends.
    virtual std::optional<PeerCred> peer_cred() const { return std::nullopt; }
    // Bytes written here that the other end has not read yet; none when it cannot be told.
    virtual std::optional<std::size_t> unread_sent() const { return std::nullopt; }
  };

  CtlStream() = default;
  explicit CtlStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  CtlStream(CtlStream&&) noexcept = default;
  CtlStream& operator=(CtlStream&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  executor_type get_executor() const { return impl_->executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first = first_of<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, boost::asio::mutable_buffer b) {
          impl->read(b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    boost::asio::const_buffer first = first_of<boost::asio::const_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, boost::asio::const_buffer b) {
          impl->write(b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  void shutdown_send() { impl_->shutdown_send(); }
  // Abandons the stream in the middle of what it carries, like a QUIC stream reset (the code
  // only matters there): later writes on this end fail, so nothing written after the break can
  // reach the other side. An in-memory end reads it as connection_reset and drops what it held;
  // a socket can only show its end of stream, which the daemon relays as the end of the peer's.
  void reset(std::uint64_t /*code*/) { impl_->reset(); }
  std::optional<PeerCred> peer_cred() const { return impl_->peer_cred(); }
  std::optional<std::size_t> unread_sent() const { return impl_->unread_sent(); }

 private:
  template <class Buffer, class Sequence>
  static Buffer first_of(const Sequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  std::unique_ptr<Impl> impl_;
};

// Two connected in-memory ends; each direction holds at most `capacity` bytes and a writer
// waits while its direction is full. Dropping one end gives the other end of stream.
struct DuplexPair {
  CtlStream client;
  CtlStream server;
};
inline constexpr std::size_t kInProcessBufferBytes = 262144;
DuplexPair make_duplex(const boost::asio::any_io_executor& client_ex,
                       const boost::asio::any_io_executor& server_ex,
                       std::size_t capacity = kInProcessBufferBytes);

// ---- in-process listener -----------------------------------------------------------------------

// The queue of server ends that clients in this process hand to the daemon of this process.
class InProcessQueue;
std::shared_ptr<InProcessQueue> register_in_process_listener(
    const boost::asio::any_io_executor& daemon_ex);
// Waits for the next server end; none once a later registration replaced this queue's sender.
boost::asio::awaitable<std::optional<CtlStream>> next_in_process(InProcessQueue& queue);
bool in_process_daemon_running();
// The daemon's end: in-process clients see no daemon from now on.
void close_in_process_listener(InProcessQueue& queue);
// The client end of a new duplex whose server end went to this process's daemon; none when no
// daemon of this process accepts.
std::optional<CtlStream> connect_in_process(const boost::asio::any_io_executor& client_ex);

void set_in_process_mode(bool on);
bool in_process_mode();

// ---- the control socket -----------------------------------------------------------------------

class ControlPipeListener;

// Binds the control socket of `dir`: a socket file that nobody answers is replaced; one that a
// daemon answers makes this fail. Per-user daemons get 0600, the service 0666 (clients are
// checked one by one instead).
vq::Result<std::shared_ptr<ControlPipeListener>> open_control_pipe(
    const boost::asio::any_io_executor& ex, const std::filesystem::path& dir);
// The next client that passes the client check; refused clients get their framed refusal from
// a task of their own.
boost::asio::awaitable<vq::Result<CtlStream>> accept_pipe_client(ControlPipeListener& listener);
const std::string& listener_name(const ControlPipeListener& listener);

// The client end of the control socket of `dir`; a busy socket is tried 50 times, 20 ms apart.
// The service's socket must be held by the service's own process.
boost::asio::awaitable<vq::Result<CtlStream>> dial_control_pipe(const std::filesystem::path& dir);

// Whether a local client may use the service's socket: root or a member of sudo or wheel, by the
// groups given (a failed read refuses, naming the process). None: accepted; else the refusal text.
std::optional<std::string> check_pipe_client_groups(
    const PeerCred& cred, const vq::Result<std::vector<unsigned>>& groups);

}  // namespace tolva
