// Local port forwards: a listener on this machine whose connections are carried through a peer
// (one `fwd` stream each), the daemon's table of the running ones, and the relay that both ends
// use once a `fwd` stream is set up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tolva/core/config.hpp"
#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Opens a new authenticated stream to `peer`, writes the request and reads the peer's answer.
// Success: the stream, ready for what follows the answer. A refusal is an error whose text is
// the peer's `why`; a stream that ends without an answer is the error "对方没回".
using PeerOpener = std::function<boost::asio::awaitable<vq::Result<vq::net::Stream>>(
    std::string peer, vq::msg::Req request)>;

// One daemon's opener, used by its forwards and offers; empty until the daemon's node is up.
class PeerOpenerSlot {
 public:
  void set(PeerOpener opener);
  PeerOpener get() const;

 private:
  mutable std::mutex mutex_;
  PeerOpener opener_;
};

// The last connection of one forward that could not be carried, until one is carried again:
// written by its connection tasks, read by listings on any thread.
struct ForwardFailure {
  std::mutex mutex;
  std::optional<std::string> why;
  std::int64_t at = 0;  // seconds since the Unix epoch
};

// The running forwards of one daemon by listen text; reached through the functions below.
// Going away closes every listener.
struct ForwardTable {
  ForwardTable() = default;
  ForwardTable(const ForwardTable&) = delete;
  ForwardTable& operator=(const ForwardTable&) = delete;
  ~ForwardTable();

  struct Entry {
    std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
    std::string peer;
    std::string host;
    std::uint16_t port = 0;
    bool keep = false;
    std::shared_ptr<ForwardFailure> failure;
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
};

// Binds a TCP listener on `listen` ("host:port", "[v6]:port"; a name goes through the system
// resolver, the first address that binds is used). Errors carry the context "本机监听 {}".
vq::Result<boost::asio::ip::tcp::acceptor> start_forward_listener(
    const boost::asio::any_io_executor& ex, std::string_view listen);

// Starts the accept task on `acceptor` and enters the forward in the table under `listen`; an
// older forward on the same text is replaced and its listener closed. Connections already
// accepted run on independently; each goes through `opener`, and one that cannot be carried is
// logged and kept as the entry's failure.
void start_saved_forwards(ForwardTable& table, const PeerOpener& opener,
                          const boost::asio::any_io_executor& ex, std::string listen,
                          boost::asio::ip::tcp::acceptor acceptor, std::string peer,
                          std::string host, std::uint16_t port, bool keep);

// Takes the forward out of the table and closes its listener; false when there was none.
bool stop_forward(ForwardTable& table, std::string_view listen);

// Stops and forgets every running forward.
void reset_forwards(ForwardTable& table);

// One record per running forward, with its last failure, in no particular order.
std::vector<ForwardInfo> list_forwards(ForwardTable& table);

// The saved forwards at daemon start: each is bound and registered with keep; one that cannot
// listen is logged and skipped. No peer is contacted.
void start_config_forwards(ForwardTable& table, const PeerOpener& opener,
                           const boost::asio::any_io_executor& ex,
                           const std::vector<FwdCfg>& forwards);

// Copies bytes both ways between a TCP connection and a peer stream, each direction through a
// RelayBuffer. The end of one side ends the other side's sending direction; an error on either
// ends both.
boost::asio::awaitable<void> relay_tcp_stream(boost::asio::ip::tcp::socket tcp,
                                              vq::net::Stream stream);

// Peer side of `fwd`: connects to host:port (5 s for the whole attempt), answers with a `Resp`
// and relays. Fails only when the answer cannot be written.
boost::asio::awaitable<vq::Result<void>> serve_fwd(vq::net::Stream stream, std::string host,
                                                   std::uint16_t port);

// ---- control requests ---------------------------------------------------------------------------

// `forward`: asks the peer for the forward itself (a refusal, or a target the peer cannot reach,
// fails the request with the peer's text), binds, logs, saves when `keep` (in `dir`, the data
// directory), replies, and only after a written reply registers the forward.
boost::asio::awaitable<vq::Result<void>> serve_forward(ForwardTable& table, PeerOpener opener,
                                                       CtlStream& stream, ipc::Forward request,
                                                       std::filesystem::path dir);

// `unforward`: stops the running forward and removes the saved one; `Resp` ok when either was
// there, else "本机 {} 上没有转发".
boost::asio::awaitable<vq::Result<void>> serve_unforward(ForwardTable& table, CtlStream& stream,
                                                         std::string listen,
                                                         std::filesystem::path dir);

}  // namespace tolva
