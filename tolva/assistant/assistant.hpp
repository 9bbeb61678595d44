// The voice assistant: its settings, and the control request `assistant`, which joins a voice
// gateway behind a gateway peer to the microphone and speaker of another peer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolva/assistant/voice_session.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"

namespace tolva {

struct AuthState;
struct DaemonContext;

namespace assistant {

inline constexpr std::string_view kHello =
    R"({"audio_params":{"channels":1,"format":"pcm16","frame_duration":60,"sample_rate":16000},)"
    R"("transport":"websocket","type":"hello","version":1})";

// The settings of the `assistant` key, read anew from tolva.json; `via` and `token` are set
// and not empty in a result.
vq::Result<AssistantCfg> assistant_cfg(const AuthState* state);
// The same from the data directory `dir`.
vq::Result<AssistantCfg> assistant_cfg_in(const std::filesystem::path& dir);

// The session ID of the gateway's hello reply, within 15 s of the call.
boost::asio::awaitable<vq::Result<std::string>> read_hello(GatewayLink& link);

}  // namespace assistant

// Serves the control request `assistant` on `connection` until the session ends. Writes the one
// reply itself; an error returned came after that reply and is not for the user interface.
boost::asio::awaitable<vq::Result<void>> assistant_connect(DaemonContext& ctx, CtlStream connection,
                                                           std::string peer,
                                                           std::shared_ptr<vq::net::Node> node);

}  // namespace tolva
