// The control request `assistant`: settings, the peer's microphone and speaker streams, the
// gateway's WebSocket through the gateway peer, the hello, the session and how it ended.
#include "tolva/assistant/assistant.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/assistant/gateway_ws.hpp"
#include "tolva/assistant/voice_devices.hpp"
#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_connect.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/run/ctl_reply.hpp"
#include "tolva/run/daemon_context.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/json_member.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva {

namespace asio = boost::asio;
using json = nlohmann::json;
using vq::Error;
using vq::Result;
using namespace vq::aio::race_operators;

namespace {

std::shared_ptr<spdlog::logger> assistant_log() { return target_logger("tolva::assistant"); }

constexpr auto kHelloLimit = std::chrono::seconds(15);

}  // namespace

namespace assistant {

Result<AssistantCfg> assistant_cfg(const AuthState* state) {
  if (state == nullptr) return Error::msg("后台还没起来");
  return assistant_cfg_in(state->dir);
}

Result<AssistantCfg> assistant_cfg_in(const std::filesystem::path& dir) {
  const json config = read_config_json(dir);
  const json* value = config.is_object() ? vq::member(config, "assistant") : nullptr;
  if (value == nullptr || !value->is_object()) {
    return Error::msg("还没设语音助手（设置里填网关节点和令牌）");
  }
  Result<AssistantCfg> cfg = parse_assistant_cfg(*value);
  if (!cfg) return cfg.error().context("assistant 配置不对");
  if (cfg->via.value_or("").empty() || cfg->token.value_or("").empty()) {
    return Error::msg("语音助手没设好：要网关节点（via）和令牌（token）");
  }
  return cfg;
}

asio::awaitable<Result<std::string>> read_hello(GatewayLink& link) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kHelloLimit);
  const auto deadline = limit.expiry();
  vq::aio::Receiver<GatewayMsg>& rx = link.messages();
  for (;;) {
    vq::aio::Receiver<GatewayMsg>::Taken t = rx.try_receive();
    if (t.item) {
      GatewayMsg& msg = *t.item;
      if (msg.kind == GatewayMsg::Kind::failed) co_return Error::msg(msg.text);
      if (msg.kind != GatewayMsg::Kind::text) continue;
      const json value = vq::parse_json_or_discarded(msg.text);
      const json* type = value.is_object() ? vq::member(value, "type") : nullptr;
      if (type == nullptr || !type->is_string()) continue;
      if (*type == "hello") {
        const json* id = vq::member(value, "session_id");
        co_return id != nullptr && id->is_string() ? id->get<std::string>() : std::string();
      }
      if (*type == "error") {
        const json* message = vq::member(value, "message");
        co_return Error::msg(fmt::format("语音网关：{}", message != nullptr && message->is_string()
                                                             ? message->get<std::string>()
                                                             : std::string()));
      }
      continue;
    }
    if (t.closed) co_return Error::msg("语音网关没回 hello 就关了");
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Error::msg("语音网关 15 秒没回 hello");
    }
    co_await (rx.wait() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace assistant

namespace {

using namespace assistant;

struct Opened {
  AssistantCfg cfg;
  vq::net::Stream mic;
  vq::net::Stream speaker;
  std::shared_ptr<GatewayLink> gateway;
  std::string session_id;
};

// Steps up to the hello reply; every failure here is answered with {ok: false}.
asio::awaitable<Result<Opened>> open_session(PeerParts& peers, std::shared_ptr<vq::net::Node> node,
                                             const std::string& peer) {
  Result<AssistantCfg> cfg = assistant_cfg(peers.auth.get());
  if (!cfg) co_return cfg.error();
  Opened o;
  o.cfg = std::move(*cfg);
  Result<vq::net::Stream> mic = co_await open_peer_audio(peers, node, peer, "listen");
  if (!mic) co_return mic.error().context("听不了对方的麦克风");
  o.mic = std::move(*mic);
  Result<vq::net::Stream> speaker = co_await open_peer_audio(peers, node, peer, "play");
  if (!speaker) co_return speaker.error().context("用不了对方的喇叭");
  o.speaker = std::move(*speaker);

  const std::string via = *o.cfg.via;
  vq::msg::Req fwd{vq::msg::req::Fwd{o.cfg.host, o.cfg.port}};
  PeerStreamResult gateway =
      co_await open_peer_stream(node, via, std::move(fwd), peers.auth, peers.conn_notes());
  if (auto* refused = std::get_if<PeerRefusal>(&gateway)) {
    co_return Error::msg(fmt::format("连不上语音网关（节点 {}）：{}", via, refused->why));
  }
  GatewayRequest request{o.cfg.host,   o.cfg.port, o.cfg.path,
                         *o.cfg.token, peer,       node->my_id().value_or("")};
  Result<std::shared_ptr<GatewayLink>> ws =
      co_await open_gateway_ws(std::move(std::get<PeerStream>(gateway).stream), std::move(request));
  if (!ws) co_return ws.error();
  o.gateway = std::move(*ws);
  const std::string hello(kHello);
  if (Result<void> sent = co_await o.gateway->send_text(hello); !sent) co_return sent.error();
  Result<std::string> session_id = co_await read_hello(*o.gateway);
  if (!session_id) co_return session_id.error();
  o.session_id = std::move(*session_id);
  co_return o;
}

}  // namespace

asio::awaitable<Result<void>> assistant_connect(DaemonContext& ctx, CtlStream connection,
                                                std::string peer,
                                                std::shared_ptr<vq::net::Node> node) {
  // Both halves: the session writes through this one, the command reader reads through its copy.
  auto control = std::make_shared<CtlStream>(std::move(connection));
  Result<Opened> opened = co_await open_session(ctx.peers, node, peer);
  if (!opened) co_return co_await write_resp(*control, false, opened.error().text());

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  VoiceSession s;
  s.peer_mic = start_mic_reader(ex, std::move(opened->mic));
  if (Result<void> w = co_await write_resp(*control, true); !w) co_return w;
  assistant_log()->info("语音助手：{} 的麦克风、喇叭接上了网关（会话 {}）", peer,
                        opened->session_id);
  s.gateway_ws = std::move(opened->gateway);
  s.session_id = std::move(opened->session_id);
  const json listen = {{"type", "listen"}, {"state", "start"}, {"mode", "realtime"}};
  if (Result<void> sent = co_await s.gateway_ws->send_text(gateway_text(listen, s.session_id));
      !sent) {
    co_return sent;
  }

  auto [command_tx, command_rx] = vq::aio::make_channel<json>(kCommandQueue);
  // Not a Task: after a failure below the reader is left to end with the connection.
  auto stop_commands = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(
      ex, read_commands(control, std::move(command_tx)),
      asio::bind_cancellation_slot(stop_commands->slot(), [stop_commands](std::exception_ptr) {}));
  Result<vq::audio::Encoder> encoder = vq::audio::create_opus_encoder(kSpeechRate, kSpeakerKbps);
  if (!encoder) co_return encoder.error();

  s.control_conn = control;
  s.command_rx = std::move(command_rx);
  s.peer_id = peer;
  s.devices = node_voice_devices(ctx, ex, node, peer);
  s.peer_speaker = stream_frame_sink(std::move(opened->speaker));
  s.speaker_encoder.emplace(std::move(*encoder));
  prepare_session(s);

  Result<void> ended = co_await voice_session_run(s);

  stop_commands->emit(asio::cancellation_type::terminal);
  s.peer_speaker->finish();
  if (s.interject && s.interject->play) s.interject->play->finish();
  co_await s.gateway_ws->close();
  if (ended) {
    assistant_log()->info("语音助手关了：{}", peer);
  } else {
    const std::string why = ended.error().text();
    assistant_log()->warn("语音助手断了：{}：{}", peer, why);
    const json closed = {{"ev", "closed"}, {"why", why}};
    static_cast<void>(co_await vq::msg::write_msg_body(*control, closed.dump()));
  }
  co_return Result<void>{};
}

}  // namespace tolva
