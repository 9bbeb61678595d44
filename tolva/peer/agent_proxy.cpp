// The service's proxies to the session agent.
#include "tolva/peer/agent_proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/core/agent_req.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/daemon/agent_pipe.hpp"
#include "tolva/peer/peer_request.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> log() { return target_logger("tolva::svcproxy"); }

std::string text_field(const nlohmann::json& record, const char* name) {
  auto it = record.find(name);
  if (it == record.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void hold(std::vector<std::string>& list, const std::string& code, bool down) {
  list.erase(std::remove(list.begin(), list.end(), code), list.end());
  if (down) list.push_back(code);
}

}  // namespace

bool track_cad_chord(CadChord& chord, const nlohmann::json& record) {
  const std::string code = text_field(record, "code");
  auto d = record.find("down");
  const bool down = d != record.end() && d->is_boolean() && d->get<bool>();
  if (code == "AltLeft" || code == "AltRight") {
    hold(chord.alt, code, down);
    return false;
  }
  if (code == "ControlLeft" || code == "ControlRight") {
    hold(chord.ctrl, code, down);
    return false;
  }
  if (!down) return false;
  const std::string name = code.empty() ? text_field(record, "key") : code;
  return name == "Delete" && !chord.ctrl.empty() && !chord.alt.empty();
}

bool is_ctrl_alt_del_combo(std::string_view combo) {
  bool ctrl = false;
  bool alt = false;
  bool del = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = combo.find('+', start);
    std::string_view part =
        combo.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) {
      part.remove_prefix(1);
    }
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) {
      part.remove_suffix(1);
    }
    std::string lower(part);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ctrl = ctrl || lower == "ctrl" || lower == "control";
    alt = alt || lower == "alt";
    del = del || lower == "del" || lower == "delete";
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return ctrl && alt && del;
}

Result<void> invoke_send_sas() {
  // No policy value exists here, and nothing can raise the secure attention sequence.
  return Error::msg("这台 Windows 没有 sas.dll：Linux 上没有 SendSAS（安全注意序列）");
}

asio::awaitable<Result<void>> send_sas(const std::string& label) {
  Result<void> sent = invoke_send_sas();
  if (sent) log()->info("[{}] Ctrl+Alt+Del：服务发了安全注意序列（SendSAS）", label);
  co_return sent;
}

asio::awaitable<Result<void>> refuse_viewer(vq::net::Stream& stream, std::string why) {
  log()->warn("{}", why);
  vq::msg::Resp resp{false, std::move(why)};
  Result<void> written = co_await vq::msg::write_msg(stream, resp);
  if (written) stream.finish();
  co_return written;
}

asio::awaitable<Result<void>> proxy_gui_op(PeerRequest& r, const vq::msg::req::Gui& gui) {
  if (const auto* key = std::get_if<vq::msg::gui_op::Key>(&gui.op);
      key != nullptr && is_ctrl_alt_del_combo(key->combo)) {
    const std::string label = "vqs";
    Result<void> sent = co_await send_sas(label);
    vq::msg::Resp resp = sent ? vq::msg::Resp{true, std::string("{}")}
                              : vq::msg::Resp{false, full_text(sent.error())};
    Result<void> written = co_await vq::msg::write_msg(r.stream, resp);
    if (written) r.stream.finish();
    co_return written;
  }
  Result<AgentConnection> conn =
      co_await connect_agent_pipe(std::nullopt, std::chrono::milliseconds(10000));
  std::optional<Error> failed;
  if (!conn) {
    failed = conn.error();
  } else {
    const AgentReq req = agent_req::Gui{gui.display, gui.op};
    if (Result<void> w = co_await vq::msg::write_msg(conn->stream, req); !w) failed = w.error();
  }
  if (failed) {
    co_return co_await refuse_viewer(
        r.stream, fmt::format("{} 截不了屏 / 点不了：{}", device_name(), full_text(*failed)));
  }
  std::array<std::uint8_t, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await conn->stream.async_read_some(asio::buffer(buffer),
                                                         asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      Result<void> w = co_await vq::msg::detail::write_all(
          r.stream, std::span<const std::uint8_t>(buffer.data(), n));
      if (!w) co_return w.error().context("转屏幕操作的回话");
    }
    if (ec == asio::error::eof) break;
    if (ec) co_return vq::msg::io_error(ec).context("转屏幕操作的回话");
  }
  conn->stream = CtlStream();
  co_await finish_and_wait(r.stream, std::chrono::seconds(10));
  co_return Result<void>{};
}

}  // namespace tolva
