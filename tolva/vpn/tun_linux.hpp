// The VPN's TUN adapter on Linux: /dev/net/tun named "tolva" with its address, MTU and routes
// set over netlink, a reader thread feeding the pump, and the routes of the tunnel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "tolva/vpn/tun_device.hpp"
#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::uint32_t kVpnMtu = 1150;
inline constexpr char kTunName[] = "tolva";
// The packets the reader thread may queue for the pump; beyond them packets are dropped.
inline constexpr std::size_t kTunQueue = 1024;

struct Cidr {
  boost::asio::ip::address_v4 network;  // host bits cleared
  std::uint8_t prefix = 0;              // 0 to 32
  bool operator==(const Cidr&) const = default;
};
// a.b.c.d/bits.
vq::Result<Cidr> parse_cidr(std::string_view text);

// The adapter's fixed identity of one address pair, as "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
std::string adapter_guid(const boost::asio::ip::address_v4& own,
                         const boost::asio::ip::address_v4& peer);

// The TUN device of one tunnel. Closing (or destroying) it removes the interface, and with it its
// address and routes, and then runs what was handed to it with `on_close` (the exit-mode undo).
class LinuxTun : public TunDevice {
 public:
  ~LinuxTun() override = default;
  virtual std::uint32_t ifindex() const = 0;
  // Runs once, after the interface is gone.
  virtual void on_close(std::function<void()> undo) = 0;
};

struct TunOptions {
  boost::asio::ip::address_v4 own;
  boost::asio::ip::address_v4 peer;
  std::uint32_t mtu = kVpnMtu;
  // Packets from the peer whose source is not `only_from`, or whose destination is not
  // `only_to`, are dropped and counted: the peer speaks for its own tunnel address only (unless it
  // is the exit that this host's traffic goes out through), and reaches this host's own tunnel
  // address, not whatever this host would forward.
  std::optional<boost::asio::ip::address_v4> only_from;
  std::optional<boost::asio::ip::address_v4> only_to;
};

// Blocking. Needs CAP_NET_ADMIN. `ex` is the pump's executor, which reads complete on.
vq::Result<std::unique_ptr<LinuxTun>> open_tun(const TunOptions& options,
                                               const boost::asio::any_io_executor& ex);

// Blocking. An on-link route through the interface, metric 0; an existing one counts as added.
vq::Result<void> vpn_add_route(std::uint32_t ifindex, const boost::asio::ip::address_v4& network,
                               std::uint8_t prefix);

// ---- exit mode on the client -------------------------------------------------------------------

// What entering exit mode changed, undone by `undo` (bypass routes, then the DNS rule).
class ExitModeState {
 public:
  struct Bypass {
    boost::asio::ip::address_v4 dest;
    boost::asio::ip::address_v4 gateway;
    std::uint32_t ifindex = 0;
    std::uint8_t prefix = 32;
  };
  ExitModeState() = default;
  ExitModeState(const ExitModeState&) = delete;
  ExitModeState& operator=(const ExitModeState&) = delete;
  ~ExitModeState() { undo(); }
  void undo();

  std::vector<Bypass> bypass;
  bool rule_installed = false;
  std::filesystem::path saved;        // the copy of resolv.conf put back on undo
  std::filesystem::path resolv;       // the file that was rewritten
  std::filesystem::path routes_mark;  // the data directory's mark of routes in the table
};

// Where the DNS rule lives on this machine.
struct DnsSetup {
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  std::filesystem::path data_dir;  // the daemon's: holds the copy of resolv.conf
};

// Blocking. Host routes through the current gateway for each underlay address (IPv4 only; none
// for loopback, multicast, 0.0.0.0, on-link destinations or those already through the tunnel),
// routes the same way for each of the `networks` kept outside the tunnel, then every name lookup
// to `nameserver`. A failed DNS rule fails it, its routes removed again.
vq::Result<std::unique_ptr<ExitModeState>> enter_exit_mode(
    std::uint32_t tun_ifindex, const std::vector<boost::asio::ip::address>& underlay,
    const boost::asio::ip::address_v4& nameserver, const DnsSetup& dns,
    const std::vector<Cidr>& networks = {});

// Blocking. Puts back a resolv.conf that an earlier run left rewritten, and removes the routes
// beside the tunnel that a killed run of this data directory left in the table.
void clean_leftover_exit_mode(const DnsSetup& dns);

// The marker line of a rewritten resolv.conf.
inline constexpr char kExitDnsMarker[] = "# tolva-exit: DNS 交给隧道那头（经对方上网）";
// resolv.conf's text while exit mode holds.
std::string exit_resolv_text(const boost::asio::ip::address_v4& nameserver);

}  // namespace tolva
