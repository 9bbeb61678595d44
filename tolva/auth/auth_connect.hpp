// Outgoing requests to peers: the authenticated connection with its one automatic proof, the
// stream to a peer service with its retries after a refusal, the transport of remote file-system
// requests, and password sharing with the devices of the same account.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "vq-fs/stream.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

class ConnLog;
struct PeersReached;

// Where one daemon notes its outgoing connections; a null member notes nothing there.
struct ConnNotes {
  std::shared_ptr<ConnLog> log;
  std::shared_ptr<PeersReached> reached;
};

inline constexpr std::size_t kPeerReplyMax = 64 * 1024;

// Dials the peer and, once per QUIC connection, proves the remembered password or else the key
// pair (best effort, 15 s each). Only the dial's error is returned.
// With no state (null) no proofs run.
boost::asio::awaitable<vq::Result<std::shared_ptr<vq::net::PeerConn>>> connect_authenticated(
    std::shared_ptr<vq::net::Node> node, std::string target, std::shared_ptr<AuthState> state,
    ConnNotes notes);

// An accepted request: the stream (sending half not finished, reading positioned after the
// reply) and the note the peer may have sent with its acceptance.
struct PeerStream {
  vq::net::Stream stream;
  std::optional<std::string> note;
  std::string peer_id;  // the connection's, whatever address was typed
};
// `auth` only when the peer answered; `answered` false when no reply was obtained.
struct PeerRefusal {
  std::string why;
  std::optional<std::string> auth;
  bool answered = false;
};
using PeerStreamResult = std::variant<PeerStream, PeerRefusal>;

struct RequestOnConn {
  vq::net::Stream stream;
  vq::msg::Reply reply;
};
// Opens a stream, writes the request and reads the peer's reply ("对方没回" at end of stream).
boost::asio::awaitable<vq::Result<RequestOnConn>> request_on_connection(
    std::shared_ptr<vq::net::PeerConn> conn, const vq::msg::Req& request,
    std::shared_ptr<ConnLog> log);

// Sends the request; after a refusal proves the key pair, then the remembered password, and sends
// it again after each proof that worked.
boost::asio::awaitable<PeerStreamResult> open_peer_stream(std::shared_ptr<vq::net::Node> node,
                                                          std::string peer, vq::msg::Req request,
                                                          std::shared_ptr<AuthState> state,
                                                          ConnNotes notes);

// One remote file-system request on its own stream of an authenticated connection: the `fs`
// request for `mount_path`, then the exchange (the reply and its payload, or the I/O failure).
// With `logged`, the connection log notes the mount once per connection: `logged` holds the
// connection it was last noted on.
boost::asio::awaitable<vq::Result<vq::fs::FsCallReply>> send_fs_request(
    std::shared_ptr<vq::net::Node> node, std::shared_ptr<AuthState> auth, ConnNotes notes,
    std::string peer, std::string mount_path, vq::fs::FsReq request, vq::fs::FsData data,
    std::shared_ptr<std::atomic<std::uint64_t>> logged = nullptr);
// The transport of a mount: send_fs_request for every attempt of its request engine.
vq::fs::FsTransport fs_transport(std::shared_ptr<vq::net::Node> node,
                                 std::shared_ptr<AuthState> auth, ConnNotes notes, std::string peer,
                                 std::string mount_path);

// The account's side of authentication (tolva/account/account_auth.cpp).
// Whether the peer is a device of the user's account (within about 3 s; false without an
// account in the state).
boost::asio::awaitable<bool> is_same_account_device(std::shared_ptr<AuthState> state,
                                                    std::string peer_id);

// Tries a password just proved to `peer_id` on the account's other devices, in the background
// on `ex`; the outcome goes to the log. Without a state nothing is tried.
void share_password_with_account(const boost::asio::any_io_executor& ex,
                                 std::shared_ptr<AuthState> state,
                                 std::shared_ptr<vq::net::Node> node, std::string peer_id,
                                 std::string password);

}  // namespace tolva
