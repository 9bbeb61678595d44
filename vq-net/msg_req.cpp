// The peer service request record and the service name each request is admitted under.
#include "vq-net/msg_req.hpp"

#include <type_traits>

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::LinkHello);
VQ_RECORD_INSTANTIATE(vq::msg::Req);

namespace vq::msg {

std::string_view service_name(const Req& request) {
  return std::visit(
      [&request](const auto& r) -> std::string_view {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, req::Shell> || std::is_same_v<R, req::Pty> ||
                      std::is_same_v<R, req::Term> || std::is_same_v<R, req::Spawn>) {
          return "shell";
        } else if constexpr (std::is_same_v<R, req::Get> || std::is_same_v<R, req::Put> ||
                             std::is_same_v<R, req::List> || std::is_same_v<R, req::Rm>) {
          return "file";
        } else if constexpr (std::is_same_v<R, req::Vpn>) {
          return r.exit ? "exit" : "vpn";
        } else if constexpr (std::is_same_v<R, req::Fs>) {
          return "mount";
        } else if constexpr (std::is_same_v<R, req::Gui>) {
          return "desktop";
        } else if constexpr (std::is_same_v<R, req::Desktop>) {
          // A camera picture is a call; a picture from a meeting relay is a meeting.
          if (r.display.starts_with("camera")) return "call";
          if (r.display.starts_with("relay:")) return "meet";
          return "desktop";
        } else if constexpr (std::is_same_v<R, req::Audio>) {
          return "call";
        } else {
          // The remaining services are admitted under their own tag.
          return Req::variant_names[request.index()];
        }
      },
      static_cast<const Req::variant&>(request));
}

}  // namespace vq::msg
