// The test relay's forwarding rules and tokens.
#include "testsupport/relay_rules.hpp"

#include <algorithm>
#include <cstring>

#include <nettle/hmac.h>
#include <nettle/memops.h>

namespace vq::testsupport {

namespace {

// Works out what a test relay sends for each message it receives, without touching a socket: the
// caller passes the bytes, the sender, a steady time for liveness and a Unix time for token
// expiry. A registration with a valid token stores the sender on one side of a session, and data
// from a live sender then goes unchanged to one live address on the other side. Both paths share
// the session map, which shrinks only when the caller runs prune. The STUN answer at the end keeps
// no state.
constexpr std::uint8_t kData = 1;
constexpr std::uint8_t kRegistration = 2;
constexpr std::uint8_t kReply = 3;
constexpr std::size_t kHeader = 8;
constexpr std::size_t kMacLen = 16;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}

// Covers session and expiry together, so a token cannot be moved to another session or have its
// expiry changed. Asking nettle for 16 bytes yields the first half of the 32-byte digest.
std::array<std::uint8_t, kMacLen> token_mac(const TokenKey& key, std::uint32_t session,
                                            std::uint64_t expiry) {
  std::uint8_t input[12];
  put_be32(input, session);
  put_be64(input + 4, expiry);
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, sizeof input, input);
  std::array<std::uint8_t, kMacLen> mac{};
  hmac_sha256_digest(&ctx, mac.size(), mac.data());
  return mac;
}

}  // namespace

// Compares the variant's alternative first, so UDP sources sort before links and std::get on the
// other peer cannot throw.
bool RelayPeer::operator<(const RelayPeer& other) const {
  if (where.index() != other.where.index()) return where.index() < other.where.index();
  if (const auto* link = std::get_if<std::uint64_t>(&where)) {
    return *link < std::get<std::uint64_t>(other.where);
  }
  return std::get<udp::endpoint>(where) < std::get<udp::endpoint>(other.where);
}

std::array<std::uint8_t, kTokenLen> make_token(const TokenKey& key, std::uint32_t session,
                                               std::uint64_t expiry) {
  std::array<std::uint8_t, kTokenLen> token{};
  put_be64(token.data(), expiry);
  std::array<std::uint8_t, kMacLen> mac = token_mac(key, session, expiry);
  std::memcpy(token.data() + 8, mac.data(), mac.size());
  return token;
}

bool token_valid(const TokenKey& key, std::uint32_t session, std::span<const std::uint8_t> token,
                 std::uint64_t now_unix) {
  // Must come first, since the expiry read and the comparison below touch all 24 bytes.
  if (token.size() != kTokenLen) return false;
  std::uint64_t expiry = be64(token.data());
  // The expiry second itself is too late: a token for 1000 passes at 999 and fails at 1000.
  if (now_unix >= expiry) return false;
  std::array<std::uint8_t, kMacLen> mac = token_mac(key, session, expiry);
  // Takes the same time wherever the bytes differ, which memcmp does not promise.
  return nettle_memeql_sec(mac.data(), token.data() + 8, mac.size()) != 0;
}

std::vector<std::uint8_t> relay_reply(std::uint8_t role, bool reachable, std::uint32_t session) {
  std::vector<std::uint8_t> msg(kHeader, 0);
  msg[0] = kReply;
  msg[1] = role;
  msg[2] = reachable ? 1 : 0;
  put_be32(msg.data() + 4, session);
  return msg;
}

bool RelayRules::any_live(const std::vector<Addr>& side, Clock::time_point now) {
  return std::any_of(side.begin(), side.end(), [&](const Addr& a) { return live(a, now); });
}

std::vector<RelayOut> RelayRules::handle(std::span<const std::uint8_t> msg, const RelayPeer& from,
                                         Clock::time_point now, std::uint64_t now_unix) {
  // Guarantees the eight header bytes from which both handlers read the session at offset 4.
  if (msg.size() < kHeader) return {};
  if (msg[0] == kRegistration) return registration(msg, from, now, now_unix);
  if (msg[0] == kData && msg.size() > kHeader) return data(msg, from, now);
  return {};
}

std::vector<RelayOut> RelayRules::registration(std::span<const std::uint8_t> msg,
                                               const RelayPeer& from, Clock::time_point now,
                                               std::uint64_t now_unix) {
  // The role indexes a two-element array below, so 2 and above must stop here.
  if (msg.size() != kHeader + kTokenLen || msg[1] >= 2) return {};
  const std::uint8_t role = msg[1];
  const std::uint32_t session = be32(msg.data() + 4);
  // Checked before the session lookup, so a bad token cannot create a map entry.
  if (!token_valid(key_, session, msg.subspan(kHeader), now_unix)) return {};
  auto it = sessions_.find(session);
  if (it == sessions_.end()) {
    // The cap stops new sessions only; sessions already in the map go on accepting registrations.
    if (sessions_.size() >= kMaxSessions) return {};
    it = sessions_.emplace(session, Session{}).first;
  }
  std::vector<Addr>& side = it->second.sides[role];
  const std::vector<Addr>& other = it->second.sides[1 - role];
  // Has to be read before the sender is added or refreshed, or it would always be true and the
  // other side would never be notified.
  const bool had_live = any_live(side, now);
  auto known =
      std::find_if(side.begin(), side.end(), [&](const Addr& a) { return a.peer == from; });
  if (known != side.end()) {
    // Leaves the data time alone, so registering again does not cost the address its hold on the
    // traffic.
    known->seen = now;
  } else {
    if (side.size() >= kAddrsPerSide) {
      // A fifth address pushes out the one seen longest ago.
      side.erase(std::min_element(side.begin(), side.end(),
                                  [](const Addr& a, const Addr& b) { return a.seen < b.seen; }));
    }
    side.push_back(Addr{from, now, std::nullopt});
  }
  std::vector<RelayOut> out;
  out.push_back(RelayOut{from, relay_reply(role, any_live(other, now), session)});
  // Tells the other side only when this side goes from no live address to one. With two live
  // addresses opposite, a first registration gives three messages: the reply and two notices.
  if (!had_live) {
    for (const Addr& a : other) {
      if (live(a, now)) out.push_back(RelayOut{a.peer, relay_reply(1 - role, true, session)});
    }
  }
  return out;
}

std::vector<RelayOut> RelayRules::data(std::span<const std::uint8_t> msg, const RelayPeer& from,
                                       Clock::time_point now) {
  auto it = sessions_.find(be32(msg.data() + 4));
  if (it == sessions_.end()) return {};
  // Data carries no role here, so the sender's side is found by its address.
  for (int role = 0; role < 2; ++role) {
    std::vector<Addr>& side = it->second.sides[role];
    auto sender =
        std::find_if(side.begin(), side.end(), [&](const Addr& a) { return a.peer == from; });
    if (sender == side.end() || !live(*sender, now)) continue;
    // Data alone keeps an address live, without further registrations.
    sender->seen = now;
    sender->data = now;
    const std::vector<Addr>& other = it->second.sides[1 - role];
    const Addr* best = nullptr;
    // The address that carried data most recently keeps the traffic, so both directions stay on
    // one path while it works.
    for (const Addr& a : other) {
      // An address that last sent data 4 s ago qualifies; at 5 s it no longer does.
      if (!live(a, now) || !a.data || now - *a.data >= kRecentData) continue;
      if (best == nullptr || *a.data > *best->data) best = &a;
    }
    if (best == nullptr) {
      // With no recent data, a UDP address beats a link even if the link was seen later; within
      // one kind the latest seen wins.
      for (const Addr& a : other) {
        if (!live(a, now)) continue;
        if (best == nullptr || (best->peer.is_link() && !a.peer.is_link()) ||
            (best->peer.is_link() == a.peer.is_link() && a.seen > best->seen)) {
          best = &a;
        }
      }
    }
    if (best == nullptr) return {};
    return {RelayOut{best->peer, std::vector<std::uint8_t>(msg.begin(), msg.end())}};
  }
  return {};
}

// Sessions emptied here stay in the map until prune.
void RelayRules::drop_link(std::uint64_t link) {
  const RelayPeer peer{link};
  for (auto& [id, session] : sessions_) {
    for (auto& side : session.sides) {
      std::erase_if(side, [&](const Addr& a) { return a.peer == peer; });
    }
  }
}

void RelayRules::prune(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) {
    return !any_live(entry.second.sides[0], now) && !any_live(entry.second.sides[1], now);
  });
}

// ---- STUN -------------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> stun_binding_answer(std::span<const std::uint8_t> msg,
                                                             const udp::endpoint& from) {
  constexpr std::uint32_t kCookie = 0x2112A442;
  if (msg.size() < 20 || msg[0] != 0x00 || msg[1] != 0x01 || be32(msg.data() + 4) != kCookie) {
    return std::nullopt;
  }
  const std::uint16_t length = static_cast<std::uint16_t>((msg[2] << 8) | msg[3]);
  // The STUN length leaves out the 20-byte header and must match exactly, so trailing bytes are
  // refused.
  if (length % 4 != 0 || msg.size() != 20u + length) return std::nullopt;
  std::vector<std::uint8_t> value;
  // XORs with the cookie's upper half, 0x2112: port 50000 (0xC350) becomes 0xE242.
  const std::uint16_t port = from.port() ^ static_cast<std::uint16_t>(kCookie >> 16);
  value.push_back(0);
  if (from.address().is_v4()) {
    value.push_back(0x01);
    value.push_back(static_cast<std::uint8_t>(port >> 8));
    value.push_back(static_cast<std::uint8_t>(port));
    auto bytes = from.address().to_v4().to_bytes();
    // Bytes 4 to 7 were checked to be the cookie in network order, so no byte swapping is needed.
    for (std::size_t i = 0; i < 4; ++i) value.push_back(bytes[i] ^ msg[4 + i]);
  } else {
    value.push_back(0x02);
    value.push_back(static_cast<std::uint8_t>(port >> 8));
    value.push_back(static_cast<std::uint8_t>(port));
    auto bytes = from.address().to_v6().to_bytes();
    // The cookie and the transaction ID, which follows it in the header.
    for (std::size_t i = 0; i < 16; ++i) value.push_back(bytes[i] ^ msg[4 + i]);
  }
  std::vector<std::uint8_t> out(20);
  out[0] = 0x01;
  out[1] = 0x01;
  // For IPv4 the value is 8 bytes, the attribute 12 and the whole answer 32; for IPv6 they are 20,
  // 24 and 44.
  const std::size_t attr_len = 4 + value.size();
  out[2] = static_cast<std::uint8_t>(attr_len >> 8);
  out[3] = static_cast<std::uint8_t>(attr_len);
  // Returns the cookie and transaction ID, by which the client matches the answer to its request.
  std::memcpy(out.data() + 4, msg.data() + 4, 16);
  out.push_back(0x00);
  out.push_back(0x20);  // XOR-MAPPED-ADDRESS
  out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

}  // namespace vq::testsupport
