// On the service: the peer's `gui` and `desktop` requests passed to the session agent, and the
// Ctrl+Alt+Delete that only the service could do.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"

namespace vq::net {
class Stream;
}

namespace tolva {

struct PeerRequest;

// The Control and Alt keys a viewer holds down.
struct CadChord {
  std::vector<std::string> ctrl;
  std::vector<std::string> alt;
};
// Whether the key record completes Ctrl+Alt+Delete.
bool track_cad_chord(CadChord& chord, const nlohmann::json& record);
bool is_ctrl_alt_del_combo(std::string_view combo);

// The connection limit of one reattachment attempt: 60 s less what has passed, at least 1 s.
std::chrono::milliseconds reconnect_limit(std::chrono::steady_clock::duration elapsed);

// There is no secure attention sequence to send here.
vq::Result<void> invoke_send_sas();
boost::asio::awaitable<vq::Result<void>> send_sas(const std::string& label);

// `Resp` {false, why} (logged), then the end of the send half.
boost::asio::awaitable<vq::Result<void>> refuse_viewer(vq::net::Stream& stream, std::string why);

boost::asio::awaitable<vq::Result<void>> proxy_desktop_session(
    PeerRequest& r, const vq::msg::req::Desktop& desktop);
boost::asio::awaitable<vq::Result<void>> proxy_gui_op(PeerRequest& r, const vq::msg::req::Gui& gui);

}  // namespace tolva
