// The attach side of USB over IP: installing the USB/IP programs, attaching a peer's device
// through the kernel's usbip, and the devices attached so.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tolva/core/usb.hpp"
#include "vq-net/error.hpp"

namespace vq::net {
class Node;
}

namespace tolva {

struct DaemonContext;
struct AttachedRelay;

// One driver as the installation knows it.
struct DriverSpec {
  std::string_view name;
  std::optional<std::string> (*locate)();
};
extern const DriverSpec kShareDriver;
extern const DriverSpec kAttachDriver;

// The path of the driver's program, installing the package when it is missing.
boost::asio::awaitable<vq::Result<std::string>> install_driver(DaemonContext& ctx,
                                                               const DriverSpec& spec);
// Both drivers, the attach driver first.
boost::asio::awaitable<vq::Result<std::string>> usb_install(DaemonContext& ctx);

// One attached device.
struct AttachedUsb {
  std::string peer;
  std::string busid;
  UsbDev dev;
  std::shared_ptr<AttachedRelay> relay;
  std::uint32_t id = 0;
  // The virtual port; none when the listing did not show it (Linux numbers ports from 0).
  std::optional<std::uint32_t> port;
};

// The attached devices of one daemon run.
struct UsbAttachState {
  std::mutex mutex;
  std::map<std::uint32_t, AttachedUsb> devices;
  std::atomic<std::uint32_t> next_id{1};
};

// Attaches the peer's device `busid`; gives the attached device's JSON form.
boost::asio::awaitable<vq::Result<nlohmann::json>> attach_usb(std::shared_ptr<DaemonContext> ctx,
                                                              std::shared_ptr<vq::net::Node> node,
                                                              std::string peer, std::string busid);
// The control request `usbs` and `usb_detach`; neither fails.
nlohmann::json attached_usb_list(UsbAttachState& state);
nlohmann::json usb_detach(UsbAttachState& state, std::string_view which);

}  // namespace tolva
