// The accepting side of the authentication exchange: a peer proves the fixed password, the
// temporary password or a trusted key on a stream whose request was `auth`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node_admission.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Answers the approval prompts still waiting for a connection once it proved itself.
void settle_asks_for_conn(AuthState& state, const vq::net::Connection& conn);

// How long the peer has to send its proof once the challenge is out.
inline constexpr std::chrono::seconds kProofLimit{10};

// Runs the exchange after the request was read. A refusal is a reply and ends without error; the
// error is what broke the exchange (the stream, the peer's records, the random source, a proof
// that did not come within kProofLimit). `unadmitted`, when given, learns while this device works
// on the proof, so that the connection is not taken out for room meanwhile.
boost::asio::awaitable<vq::Result<void>> authenticate_incoming(
    std::shared_ptr<AuthState> state, vq::net::Stream& stream,
    std::shared_ptr<vq::net::PeerConn> peer, vq::net::UnadmittedConns* unadmitted = nullptr);

}  // namespace tolva
