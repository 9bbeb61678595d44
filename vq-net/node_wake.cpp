// Wake-on-LAN: target resolution, magic packets to the LAN broadcast addresses, own MACs.
#include "vq-net/node_wake.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/cloexec.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/node.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

namespace asio = boost::asio;
using asio::ip::address_v4;

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

}  // namespace

MagicPacket magic_packet(const msg::MacAddress& mac) {
  MagicPacket packet;
  std::fill_n(packet.begin(), 6, std::uint8_t{0xff});
  for (std::size_t i = 0; i < 16; ++i) {
    std::copy(mac.begin(), mac.end(), packet.begin() + 6 + i * mac.size());
  }
  return packet;
}

std::vector<address_v4> wake_broadcasts(std::span<const LanInterface> interfaces,
                                        const std::optional<address_v4>& ip) {
  std::vector<address_v4> out;
  auto add = [&out](const address_v4& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const LanInterface& iface : interfaces) {
    if (iface.broadcast) add(*iface.broadcast);
  }
  // The device's last address reaches its subnet even when no interface of ours lists it; a
  // loopback or unspecified address names no subnet.
  if (ip && !ip->is_loopback() && !ip->is_unspecified()) {
    address_v4::bytes_type bytes = ip->to_bytes();
    bytes[3] = 255;
    add(address_v4(bytes));
  }
  if (out.empty()) out.push_back(address_v4::broadcast());
  return out;
}

Result<DatagramSender> open_broadcast_sender() {
  struct Socket {
    asio::io_context io;
    asio::ip::udp::socket socket{io};
  };
  auto s = std::make_shared<Socket>();
  boost::system::error_code ec;
  s->socket.open(asio::ip::udp::v4(), ec);
  vq::aio::close_on_exec(s->socket);
  if (!ec) s->socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) return msg::io_error(ec);
  return DatagramSender(
      [s](const udp::endpoint& to, std::span<const std::uint8_t> bytes) -> Result<void> {
        boost::system::error_code send_ec;
        s->socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, send_ec);
        if (send_ec) return msg::io_error(send_ec);
        return {};
      });
}

Result<std::vector<std::string>> send_wake_packets_via(std::span<const msg::MacAddress> macs,
                                                       std::uint16_t port,
                                                       const std::optional<address_v4>& ip,
                                                       std::span<const LanInterface> interfaces,
                                                       const DatagramSender& send) {
  const std::vector<address_v4> destinations = wake_broadcasts(interfaces, ip);
  std::vector<std::string> sent_to;
  for (const msg::MacAddress& mac : macs) {
    const MagicPacket packet = magic_packet(mac);
    for (const address_v4& dest : destinations) {
      const udp::endpoint to(dest, port);
      // Twice: a broadcast datagram has no acknowledgement, and a sleeping card may miss one.
      bool any = false;
      for (int copy = 0; copy < 2; ++copy) {
        if (Result<void> r = send(to, packet); !r) {
          spdlog::debug("魔术包发到 {} 没发出去：{}", addr_text(to), r.error().text());
          continue;
        }
        any = true;
      }
      std::string text = addr_text(to);
      if (any && std::find(sent_to.begin(), sent_to.end(), text) == sent_to.end()) {
        sent_to.push_back(std::move(text));
      }
    }
  }
  if (sent_to.empty()) {
    return Error::io(IoKind::other, "一个魔术包都没发出去（没有能发广播的网卡？）");
  }
  return sent_to;
}

Result<std::vector<std::string>> send_wake_packets(std::span<const msg::MacAddress> macs,
                                                   std::uint16_t port,
                                                   const std::optional<address_v4>& ip) {
  Result<DatagramSender> sender = open_broadcast_sender();
  if (!sender) return sender.error();
  const std::vector<LanInterface> interfaces = lan_interfaces();
  return send_wake_packets_via(macs, port, ip, interfaces, *sender);
}

std::string resolve_wake_peer(const PeerMemory& memory, std::string_view target,
                              const std::optional<std::string>& dialled) {
  if (dialled) return *dialled;
  if (std::optional<std::string> id = memory.direct_id_by_addr(target)) return *id;
  if (std::optional<std::string> id = memory.known_id_by_addr(target)) return *id;
  return std::string(target);
}

Result<WakeResult> wake_on_lan(const PeerMemory& memory, std::string_view typed, std::uint16_t port,
                               const WakePeerResolver& resolve, const WakePacketSender& send) {
  const std::string target(trim_white(typed));
  if (port == 0) port = wake_default_port;

  std::vector<msg::MacAddress> macs;
  std::optional<address_v4> ip;
  if (std::optional<msg::MacAddress> mac = msg::parse_mac(target)) {
    macs.push_back(*mac);
  } else {
    const std::optional<MacEntry> entry = memory.mac_entry(resolve(target));
    if (!entry || entry->macs.empty()) {
      return Error::msg(
          "不知道 " + short_label(target) +
          " 的网卡地址（MAC）：它开着、跟本机在同一个局域网里的时候本机会记下来（局域网"
          "发现、直接连都带），也可以直接填 MAC");
    }
    for (const std::string& text : entry->macs) {
      if (std::optional<msg::MacAddress> m = msg::parse_mac(text)) macs.push_back(*m);
    }
    boost::system::error_code ec;
    const address_v4 last = asio::ip::make_address_v4(entry->ip, ec);
    if (!ec) ip = last;
  }

  Result<std::vector<std::string>> sent = send(macs, port, ip);
  if (!sent) return sent.error().context("发魔术包");
  WakeResult out;
  for (const msg::MacAddress& mac : macs) out.macs.push_back(msg::format_mac(mac));
  out.sent_to = std::move(*sent);
  spdlog::info("唤醒 {}：MAC {}，发到 {}", short_label(target), join(out.macs), join(out.sent_to));
  return out;
}

Result<WakeResult> wake_on_lan(const PeerMemory& memory, std::string_view target,
                               std::uint16_t port, const WakePeerResolver& resolve) {
  return wake_on_lan(
      memory, target, port, resolve,
      [](std::span<const msg::MacAddress> macs, std::uint16_t p,
         const std::optional<address_v4>& ip) { return send_wake_packets(macs, p, ip); });
}

std::vector<std::string> local_macs(std::span<const LanInterface> interfaces,
                                    const std::map<std::string, msg::MacAddress>& adapters) {
  std::vector<std::string> out;
  for (const LanInterface& iface : interfaces) {
    auto it = adapters.find(iface.name);
    if (it == adapters.end()) continue;
    std::string text = msg::format_mac(it->second);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> local_macs() {
  Result<SystemInterfaces> system = read_system_interfaces();
  if (!system) return {};
  const std::vector<LanInterface> interfaces = lan_interfaces(*system);
  return local_macs(interfaces, adapter_macs(*system));
}

}  // namespace vq::net
