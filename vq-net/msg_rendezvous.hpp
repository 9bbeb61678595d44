// Records of the rendezvous session between a node and the directory server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// A device as the directory knows it.
struct PeerInfo {
  std::string id;
  std::string name;
  std::string fp;                  // SHA-256 of the device's certificate, 64 lower-case hex digits
  std::vector<std::string> addrs;  // "IP:port" texts; may be empty

  static constexpr std::string_view record_name = "PeerInfo";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("id", &PeerInfo::id), rec::field("name", &PeerInfo::name),
                       rec::field("fp", &PeerInfo::fp), rec::field("addrs", &PeerInfo::addrs));
  }
  bool operator==(const PeerInfo&) const = default;
};

// One external relay granted for one relay session.
struct RelayGrant {
  std::string name;
  std::optional<std::string> udp;  // none: the relay offers no UDP service
  std::optional<std::string> tcp;
  std::string token;  // opaque credential: passed on unchanged, never logged

  static constexpr std::string_view record_name = "RelayGrant";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("name", &RelayGrant::name), rec::field("udp", &RelayGrant::udp),
                       rec::field("tcp", &RelayGrant::tcp),
                       rec::field("token", &RelayGrant::token).hidden());
  }
  bool operator==(const RelayGrant&) const = default;
};

namespace up {

// The first record of every session.
struct Hello {
  std::optional<std::string> want_id;  // the ID this node asks to keep; null: none
  std::string name;
  std::vector<std::string> addrs;
  std::string ver;
  std::vector<std::string> caps;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("want_id", &Hello::want_id), rec::field("name", &Hello::name),
                       rec::field("addrs", &Hello::addrs), rec::field("ver", &Hello::ver),
                       rec::field("caps", &Hello::caps).def().omit_empty());
  }
  bool operator==(const Hello&) const = default;
};

// The node's local addresses changed.
struct Addrs {
  std::vector<std::string> addrs;

  static constexpr auto record_fields() { return rec::fields(rec::field("addrs", &Addrs::addrs)); }
  bool operator==(const Addrs&) const = default;
};

// Asks the server to bring this node together with a peer.
struct Dial {
  std::string to;         // a device ID, or "fp:" and a fingerprint
  std::uint64_t req = 0;  // repeated in the answer; unique among pending dials
  bool backup = false;    // an extra connection to a peer already connected

  static constexpr auto record_fields() {
    return rec::fields(rec::field("to", &Dial::to), rec::field("req", &Dial::req),
                       rec::field("backup", &Dial::backup).def().omit_false());
  }
  bool operator==(const Dial&) const = default;
};

}  // namespace up

// Node to server.
struct Up : std::variant<up::Hello, up::Addrs, up::Dial> {
  using variant::variant;
  static constexpr std::string_view record_name = "Up";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 3> variant_names{"hello", "addrs", "dial"};
  bool operator==(const Up&) const = default;
};

namespace down {

// The server accepts the session.
struct Welcome {
  std::string id;    // this node's ID from now on
  std::string seen;  // this node's public address as the server sees it

  static constexpr auto record_fields() {
    return rec::fields(rec::field("id", &Welcome::id), rec::field("seen", &Welcome::seen));
  }
  bool operator==(const Welcome&) const = default;
};

struct Rejected {
  std::string why;

  static constexpr auto record_fields() { return rec::fields(rec::field("why", &Rejected::why)); }
  bool operator==(const Rejected&) const = default;
};

// The server sees this node at another public address.
struct Seen {
  std::string seen;

  static constexpr auto record_fields() { return rec::fields(rec::field("seen", &Seen::seen)); }
  bool operator==(const Seen&) const = default;
};

struct DialOk {
  std::uint64_t req = 0;
  PeerInfo peer;
  std::uint32_t session = 0;  // the relay session under which the two may meet
  std::vector<RelayGrant> relays;
  std::vector<std::string> relay_order;  // relay names, "main" included, best first

  static constexpr auto record_fields() {
    return rec::fields(rec::field("req", &DialOk::req), rec::field("peer", &DialOk::peer),
                       rec::field("session", &DialOk::session),
                       rec::field("relays", &DialOk::relays).def(),
                       rec::field("relay_order", &DialOk::relay_order).def());
  }
  bool operator==(const DialOk&) const = default;
};

struct DialErr {
  std::uint64_t req = 0;
  std::string why;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("req", &DialErr::req), rec::field("why", &DialErr::why));
  }
  bool operator==(const DialErr&) const = default;
};

// The newest released version, for the update check.
struct Latest {
  std::string version;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("version", &Latest::version));
  }
  bool operator==(const Latest&) const = default;
};

// Another node dials this one through the server.
struct Incoming {
  PeerInfo from;
  std::uint32_t session = 0;
  bool backup = false;
  std::vector<RelayGrant> relays;
  std::vector<std::string> relay_order;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("from", &Incoming::from),
                       rec::field("session", &Incoming::session),
                       rec::field("backup", &Incoming::backup).def(),
                       rec::field("relays", &Incoming::relays).def(),
                       rec::field("relay_order", &Incoming::relay_order).def());
  }
  bool operator==(const Incoming&) const = default;
};

}  // namespace down

// Server to node.
struct Down : std::variant<down::Welcome, down::Rejected, down::Seen, down::DialOk, down::DialErr,
                           down::Latest, down::Incoming> {
  using variant::variant;
  static constexpr std::string_view record_name = "Down";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 7> variant_names{
      "welcome", "rejected", "seen", "dial_ok", "dial_err", "latest", "incoming"};
  bool operator==(const Down&) const = default;
};

// What a node tells the server it supports, in this order.
inline constexpr std::array<std::string_view, 2> kHelloCaps{"relay2", "latest"};

// The node's hello for a new session. It asks for the saved ID, else the configured one,
// else for none. `addrs` are the local addresses as already selected for announcing.
Up make_hello(std::optional<std::string> saved_id, std::optional<std::string> configured_id,
              std::string name, std::vector<std::string> addrs);

// A PeerInfo as a generic JSON object, for replies built as JSON values (keys come out in
// ascending order when written).
nlohmann::json peer_info_json(const PeerInfo& peer);

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::PeerInfo);
VQ_RECORD_EXTERN(vq::msg::RelayGrant);
VQ_RECORD_EXTERN(vq::msg::Up);
VQ_RECORD_EXTERN(vq::msg::Down);
