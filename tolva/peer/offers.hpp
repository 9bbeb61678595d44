// Offers: showing this machine's camera, screen or one directory to one chosen peer for as long
// as a control connection holds the offer, and being told of a peer's offer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/peer/fwd.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct AuthState;

// "camera", "screen", or "dir:" and a path that is not blank; exact case.
bool valid_offer_item(std::string_view what);

// The standing offers of one daemon: how many holders each (peer, item) has.
struct OfferTable {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::uint64_t> counts;
};

// One standing offer of (peer, item) in `table`; giving it up (destruction or release) withdraws
// it. The table outlives the guard.
class OfferGuard {
 public:
  OfferGuard() = default;
  OfferGuard(OfferTable& table, std::string peer, std::string item);
  OfferGuard(OfferGuard&& other) noexcept;
  OfferGuard& operator=(OfferGuard&& other) noexcept;
  OfferGuard(const OfferGuard&) = delete;
  OfferGuard& operator=(const OfferGuard&) = delete;
  ~OfferGuard() { release(); }

  void release();

 private:
  OfferTable* table_ = nullptr;
  std::string peer_;
  std::string item_;
  bool held_ = false;
};

// Counts one more offer of the pair.
OfferGuard register_offer(OfferTable& table, std::string peer, std::string item);
bool is_offered(OfferTable& table, std::string_view peer, std::string_view item);
// The paths of the "dir:" items offered to the peer, in no particular order.
std::vector<std::string> offered_dirs(OfferTable& table, std::string_view peer);

enum class OfferAdmit : std::uint8_t { no, yes, view_only };

// Whether a standing offer to `peer` (its device ID) admits the request on its own: camera
// admits "call" requests, screen admits `desktop` of a screen (both view-only), a directory admits
// `get` and `list` at or below it.
OfferAdmit offer_admits(OfferTable& table, std::string_view peer, const vq::msg::Req& request);

// Whether `path` lies at or below `dir` once both are expanded from "~" and normalised lexically,
// compared component by component.
bool offered_path_covers(std::string_view dir, std::string_view path);

// The control request `present`: registers in `table`, tells the peer through `opener`, replies,
// then holds the offer until the client goes and tells the peer it ended.
boost::asio::awaitable<vq::Result<void>> serve_present(OfferTable& table, PeerOpener opener,
                                                       CtlStream& stream, ipc::Present request);

// The peer request `present` from `from` (device ID) named `name`; `own_name` is this machine's
// device name for the refusal when nobody here would see it; the event goes through `auth`
// (null: nobody sees it). Replies, then finishes the stream.
boost::asio::awaitable<vq::Result<void>> serve_present_request(const AuthState* auth,
                                                               vq::net::Stream& stream,
                                                               std::string from, std::string name,
                                                               vq::msg::req::Present request,
                                                               std::string own_name);

}  // namespace tolva
