// Probe datagrams, their keys and the path records.
#include "vq-net/path_proto.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/endian/conversion.hpp>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include "vq-net/quic.hpp"
#include "vq-net/record_impl.hpp"
#include "vq-net/sock_tables.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::PathMsg);

namespace vq::net {

namespace {

constexpr std::size_t kKindAt = 1;
constexpr std::size_t kTagAt = 2;
constexpr std::size_t kSeqAt = kTagAt + kConnTagLen;
constexpr std::size_t kEchoAt = kSeqAt + 8;
static_assert(kEchoAt + 8 == kProbeSignedLen);

// Distinct inputs for each value taken from the one exported secret.
constexpr std::string_view kTagInfo = "tolva path tag";
constexpr std::string_view kDiallerInfo = "tolva path dialler";
constexpr std::string_view kAcceptorInfo = "tolva path acceptor";

std::array<std::uint8_t, SHA256_DIGEST_SIZE> hmac(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> data) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, data.size(), data.data());
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> out{};
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

std::array<std::uint8_t, SHA256_DIGEST_SIZE> hmac(std::span<const std::uint8_t> key,
                                                  std::string_view info) {
  return hmac(key, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
}

std::uint64_t get_be64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

bool known_kind(std::uint8_t kind) {
  return kind == static_cast<std::uint8_t>(ProbeKind::probe) ||
         kind == static_cast<std::uint8_t>(ProbeKind::reply);
}

}  // namespace

ConnTag derive_conn_tag(std::span<const std::uint8_t> secret) {
  auto full = hmac(secret, kTagInfo);
  ConnTag tag{};
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

Result<ProbeKeys> derive_probe_keys(std::span<const std::uint8_t> secret, bool dialler) {
  if (secret.size() != kPathSecretLen) {
    return Error::msg("路径密钥材料长度 " + std::to_string(secret.size()) + " 不对");
  }
  ProbeKeys keys;
  keys.tag = derive_conn_tag(secret);
  ProbeKey from_dialler = hmac(secret, kDiallerInfo);
  ProbeKey from_acceptor = hmac(secret, kAcceptorInfo);
  keys.send = dialler ? from_dialler : from_acceptor;
  keys.recv = dialler ? from_acceptor : from_dialler;
  return keys;
}

Result<ProbeKeys> probe_keys(const Connection& conn) {
  Result<std::vector<std::uint8_t>> secret =
      conn.export_keying_material(kPathKeyLabel, {}, kPathSecretLen);
  if (!secret) return secret.error().context("导出路径密钥");
  return derive_probe_keys(*secret, conn.is_client());
}

std::array<std::uint8_t, kProbeLen> encode_probe(const Probe& probe, const ProbeKeys& keys) {
  std::array<std::uint8_t, kProbeLen> out{};
  out[0] = kProbeMarker;
  out[kKindAt] = static_cast<std::uint8_t>(probe.kind);
  std::copy(keys.tag.begin(), keys.tag.end(), out.begin() + kTagAt);
  boost::endian::store_big_u64(out.data() + kSeqAt, probe.seq);
  boost::endian::store_big_u64(out.data() + kEchoAt, probe.echo);
  auto mac = hmac(keys.send, std::span<const std::uint8_t>(out.data(), kProbeSignedLen));
  std::copy_n(mac.begin(), kProbeMacLen, out.begin() + kProbeSignedLen);
  return out;
}

Probe reply_to(const Probe& probe) { return Probe{ProbeKind::reply, probe.seq, probe.echo}; }

bool is_probe_datagram(std::span<const std::uint8_t> datagram) {
  return datagram.size() >= 2 && datagram[0] == kProbeMarker && datagram[kKindAt] != 0;
}

std::optional<ConnTag> probe_conn_tag(std::span<const std::uint8_t> datagram) {
  if (datagram.size() != kProbeLen || datagram[0] != kProbeMarker ||
      !known_kind(datagram[kKindAt])) {
    return std::nullopt;
  }
  ConnTag tag{};
  std::copy_n(datagram.begin() + kTagAt, tag.size(), tag.begin());
  return tag;
}

ProbeRead decode_probe(std::span<const std::uint8_t> datagram, const ProbeKeys& keys) {
  ProbeRead out;
  if (datagram.size() != kProbeLen) {
    out.check = ProbeCheck::bad_length;
    return out;
  }
  if (datagram[0] != kProbeMarker) {
    out.check = ProbeCheck::not_probe;
    return out;
  }
  if (!known_kind(datagram[kKindAt])) {
    out.check = ProbeCheck::bad_kind;
    return out;
  }
  if (!std::equal(keys.tag.begin(), keys.tag.end(), datagram.begin() + kTagAt)) {
    out.check = ProbeCheck::other_conn;
    return out;
  }
  auto mac = hmac(keys.recv, datagram.first(kProbeSignedLen));
  if (memeql_sec(mac.data(), datagram.data() + kProbeSignedLen, kProbeMacLen) == 0) {
    out.check = ProbeCheck::bad_mac;
    return out;
  }
  out.check = ProbeCheck::ok;
  out.probe.kind = static_cast<ProbeKind>(datagram[kKindAt]);
  out.probe.seq = get_be64(datagram.data() + kSeqAt);
  out.probe.echo = get_be64(datagram.data() + kEchoAt);
  return out;
}

std::string_view probe_check_text(ProbeCheck check) {
  switch (check) {
    case ProbeCheck::ok:
      return "";
    case ProbeCheck::bad_length:
      return "探测包长度不对";
    case ProbeCheck::not_probe:
      return "不是探测包";
    case ProbeCheck::bad_kind:
      return "探测包类型不对";
    case ProbeCheck::other_conn:
      return "不是这条连接的探测包";
    case ProbeCheck::bad_mac:
      return "探测包校验不对";
  }
  return "探测包不对";
}

}  // namespace vq::net

namespace vq::msg {

PathMsg path_add(const boost::asio::ip::udp::endpoint& addr) {
  return path::Add{net::addr_text(net::canonical_addr(addr))};
}

PathMsg path_del(const boost::asio::ip::udp::endpoint& addr) {
  return path::Del{net::addr_text(net::canonical_addr(addr))};
}

std::optional<boost::asio::ip::udp::endpoint> path_msg_addr(std::string_view text) {
  std::optional<boost::asio::ip::udp::endpoint> parsed = net::parse_socket_addr(text);
  if (!parsed) return std::nullopt;
  boost::asio::ip::udp::endpoint addr = net::canonical_addr(*parsed);
  // Probes go only where a peer could really be: no wildcard, no port 0, no group or broadcast
  // address, and none of our own fake relay addresses.
  const auto ip = addr.address();
  if (addr.port() == 0 || ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  if (ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::broadcast()) return std::nullopt;
  if (net::route_id_of(addr) || net::relay_link_id_of(addr)) return std::nullopt;
  return addr;
}

}  // namespace vq::msg
