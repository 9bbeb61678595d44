// The test relay's forwarding rules: sessions with two sides, registrations checked against
// tokens, data forwarded to the other side; also the tokens that the directory hands out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace vq::testsupport {

using udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Where a relay message came from and where an answer goes: a UDP source (canonical form) or
// one TCP relay link, by the relay's own number for it.
struct RelayPeer {
  std::variant<udp::endpoint, std::uint64_t> where;

  bool is_link() const { return std::holds_alternative<std::uint64_t>(where); }
  bool operator==(const RelayPeer&) const = default;
  bool operator<(const RelayPeer& other) const;
};

struct RelayOut {
  RelayPeer to;
  std::vector<std::uint8_t> bytes;

  bool operator==(const RelayOut&) const = default;
};

inline constexpr std::size_t kTokenLen = 24;
using TokenKey = std::array<std::uint8_t, 32>;

// 8 bytes of expiry (Unix seconds, big-endian), then the first 16 bytes of
// HMAC-SHA256(key, session BE32 || expiry BE64).
std::array<std::uint8_t, kTokenLen> make_token(const TokenKey& key, std::uint32_t session,
                                               std::uint64_t expiry);
bool token_valid(const TokenKey& key, std::uint32_t session, std::span<const std::uint8_t> token,
                 std::uint64_t now_unix);

class RelayRules {
 public:
  static constexpr std::chrono::seconds kLive{45};
  static constexpr std::chrono::seconds kRecentData{5};
  static constexpr std::size_t kAddrsPerSide = 4;
  static constexpr std::size_t kMaxSessions = 200000;

  explicit RelayRules(const TokenKey& key) : key_(key) {}

  // One relay message from `from`: what the relay sends in answer (replies, forwarded data).
  std::vector<RelayOut> handle(std::span<const std::uint8_t> msg, const RelayPeer& from,
                               Clock::time_point now, std::uint64_t now_unix);
  // Forgets the addresses of a relay link that went away.
  void drop_link(std::uint64_t link);
  // Forgets sessions in which nothing is live any more.
  void prune(Clock::time_point now);
  std::size_t session_count() const { return sessions_.size(); }

 private:
  struct Addr {
    RelayPeer peer;
    Clock::time_point seen;
    std::optional<Clock::time_point> data;
  };
  struct Session {
    std::array<std::vector<Addr>, 2> sides;
  };

  static bool live(const Addr& a, Clock::time_point now) { return now - a.seen < kLive; }
  static bool any_live(const std::vector<Addr>& side, Clock::time_point now);

  std::vector<RelayOut> registration(std::span<const std::uint8_t> msg, const RelayPeer& from,
                                     Clock::time_point now, std::uint64_t now_unix);
  std::vector<RelayOut> data(std::span<const std::uint8_t> msg, const RelayPeer& from,
                             Clock::time_point now);

  TokenKey key_;
  std::map<std::uint32_t, Session> sessions_;
};

// A registration reply: type 3, the role, the reachable flag, the session.
std::vector<std::uint8_t> relay_reply(std::uint8_t role, bool reachable, std::uint32_t session);

// The answer to a STUN binding request (XOR-MAPPED-ADDRESS of `from`); none for anything else.
std::optional<std::vector<std::uint8_t>> stun_binding_answer(std::span<const std::uint8_t> msg,
                                                             const udp::endpoint& from);

}  // namespace vq::testsupport
