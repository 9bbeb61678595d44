// The service's proxies to the session agent.
#include "tolva/peer/agent_proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/clip/clip_agent.hpp"
#include "tolva/core/agent_req.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/desktop/desk_ctl.hpp"
#include "tolva/desktop/desktop.hpp"
#include "tolva/desktop/desktop_sender.hpp"
#include "tolva/desktop/desktop_settings.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> agent_proxy_log() { return target_logger("tolva::svcproxy"); }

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

std::chrono::milliseconds reconnect_limit(std::chrono::steady_clock::duration elapsed) {
  const auto left = std::chrono::seconds(60) - elapsed;
  return std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::seconds(1));
}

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
  return Error::msg("Linux 上没有安全注意序列（SendSAS）：发不了 Ctrl+Alt+Del");
}

asio::awaitable<Result<void>> send_sas(const std::string& label) {
  Result<void> sent = invoke_send_sas();
  if (sent) agent_proxy_log()->info("[{}] Ctrl+Alt+Del：服务发了安全注意序列（SendSAS）", label);
  co_return sent;
}

asio::awaitable<Result<void>> refuse_viewer(vq::net::Stream& stream, std::string why) {
  agent_proxy_log()->warn("{}", why);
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
      Result<void> w =
          co_await vq::msg::write_all(r.stream, std::span<const std::uint8_t>(buffer.data(), n));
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

// ---- the desktop-session proxy ------------------------------------------------------------------

namespace tolva {

namespace {

using vq::msg::TaggedFrame;

constexpr std::size_t kAgentAnswerMax = 65536;

struct AgentLink {
  std::shared_ptr<CtlStream> stream;
  std::uint32_t pid = 0;
};

struct AgentStart {
  vq::msg::Resp resp;
  AgentLink link;
};

asio::awaitable<Result<std::optional<vq::msg::Resp>>> read_answer(CtlStream& stream) {
  co_return co_await vq::msg::read_msg_max<vq::msg::Resp>(stream, kAgentAnswerMax);
}

asio::awaitable<Result<AgentStart>> start_agent_desktop(const AgentReq& request,
                                                        std::chrono::milliseconds limit) {
  using namespace vq::aio::race_operators;
  Result<AgentConnection> conn = co_await connect_agent_pipe(std::nullopt, limit);
  if (!conn) co_return conn.error();
  auto stream = std::make_shared<CtlStream>(std::move(conn->stream));
  if (Result<void> w = co_await vq::msg::write_msg(*stream, request); !w) co_return w.error();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(20));
  std::variant<Result<std::optional<vq::msg::Resp>>, std::tuple<boost::system::error_code>> got =
      co_await (read_answer(*stream) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) co_return Error::msg("采集进程 20 秒没回");
  Result<std::optional<vq::msg::Resp>>& answer = std::get<0>(got);
  if (!answer) co_return answer.error();
  if (!*answer) co_return Error::msg("采集进程没回话就关了");
  co_return AgentStart{std::move(**answer), AgentLink{stream, conn->pid}};
}

asio::awaitable<Result<void>> agent_frame_pump(std::shared_ptr<CtlStream> stream,
                                               vq::aio::Sender<TaggedFrame> frames) {
  for (;;) {
    Result<std::optional<TaggedFrame>> frame = co_await vq::msg::read_tagged_frame(*stream);
    if (!frame) co_return frame.error();
    if (!*frame) co_return Result<void>{};
    const bool room = co_await frames.send(std::move(**frame));
    if (!room) co_return Result<void>{};
  }
}

asio::awaitable<Result<AgentLink>> reconnect_agent_desktop(AgentReq request) {
  const auto began = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::string pending;
  for (;;) {
    const std::chrono::milliseconds limit =
        reconnect_limit(std::chrono::steady_clock::now() - began);
    Result<AgentStart> started = co_await start_agent_desktop(request, limit);
    if (started && started->resp.ok) co_return std::move(started->link);
    pending = started ? started->resp.why.value_or("") : full_text(started.error());
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    if (secs > 59) {
      co_return Error::msg(fmt::format("{} 秒没接上新的采集进程：{}", 60, pending));
    }
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<void>> viewer_frame_writer(vq::net::Stream& viewer,
                                                  vq::aio::Receiver<std::string> control,
                                                  vq::aio::Receiver<TaggedFrame> frames) {
  using namespace vq::aio::race_operators;
  bool control_open = true;
  bool frames_open = true;
  while (control_open || frames_open) {
    if (control_open) {
      vq::aio::Receiver<std::string>::Taken t = control.try_receive();
      if (t.item) {
        const std::string& text = *t.item;
        Result<void> w = co_await vq::msg::write_tagged_frame(
            viewer, vq::msg::kFrameControl,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size()));
        if (!w) co_return w;
        continue;
      }
      if (t.closed) control_open = false;
    }
    if (frames_open) {
      vq::aio::Receiver<TaggedFrame>::Taken t = frames.try_receive();
      if (t.item) {
        Result<void> w =
            co_await vq::msg::write_tagged_frame(viewer, t.item->kind, t.item->payload);
        if (!w) co_return w;
        continue;
      }
      if (t.closed) frames_open = false;
    }
    if (control_open && frames_open) {
      co_await (control.wait() || frames.wait());
    } else if (control_open) {
      co_await control.wait();
    } else if (frames_open) {
      co_await frames.wait();
    }
  }
  viewer.finish();
  co_return Result<void>{};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace

asio::awaitable<Result<void>> proxy_desktop_session(PeerRequest& r,
                                                    const vq::msg::req::Desktop& desktop) {
  using namespace vq::aio::race_operators;
  auto ex = co_await asio::this_coro::executor;
  const std::string viewer_id = r.conn ? r.conn->peer().id : std::string();
  const std::string viewer_name = r.conn ? r.conn->peer().name : std::string();
  const bool view_only = desktop.view_only || r.by_offer;
  const AgentReq request =
      agent_req::Desktop{viewer_id,   viewer_name,       desktop.display, view_only,
                         desktop.fps, desktop.max_width, desktop.layers,  desktop.codecs};
  Result<AgentStart> started = co_await start_agent_desktop(request, std::chrono::seconds(15));
  if (!started) {
    co_return co_await refuse_viewer(
        r.stream, fmt::format("{} 的远程桌面：{}", device_name(), full_text(started.error())));
  }
  if (Result<void> w = co_await vq::msg::write_msg(r.stream, started->resp); !w) co_return w;
  if (!started->resp.ok) {
    r.stream.finish();
    co_return Result<void>{};
  }
  AgentLink link = std::move(started->link);
  agent_proxy_log()->info("[{}] 远程桌面：转给采集进程 {}（{}）", viewer_id, link.pid,
                          agent_session_label());

  auto [control_tx, control_rx] = vq::aio::make_channel<std::string>(32);
  auto [frames_tx, frames_rx] = vq::aio::make_channel<TaggedFrame>(4);
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  auto writer = vq::aio::Task<Result<void>>::spawn(
      ex, viewer_frame_writer(r.stream, std::move(control_rx), std::move(frames_rx)),
      {"", nullptr, wake});
  DeskViewerGuard registration = register_desk_viewer(
      r.ctx.desk.sessions, r.ctx.peers.auth, viewer_id, viewer_name, view_only, control_tx);
  ViewerIo io = stream_io(r.stream);
  FrameReader reader = spawn_frame_reader(ex, io.read_frame, wake, 4);
  auto pump = vq::aio::Task<Result<void>>::spawn(ex, agent_frame_pump(link.stream, frames_tx),
                                                 {"", nullptr, wake});
  vq::aio::Task<Result<AgentLink>> reconnect;
  bool attached = true;
  CadChord chord;
  nlohmann::json saved_config = nlohmann::json::object();
  std::optional<std::string> saved_audio;
  auto offer = [&control_tx](const nlohmann::json& record) { control_tx.try_send(record.dump()); };

  Result<void> outcome;
  for (;;) {
    if (writer.finished()) {
      outcome = task_result(writer);
      break;
    }
    vq::aio::Receiver<Result<TaggedFrame>>::Taken t = reader.frames.try_receive();
    if (t.closed) break;
    if (t.item) {
      if (!*t.item) {
        outcome = t.item->error();
        break;
      }
      TaggedFrame frame = std::move(**t.item);
      bool forward = true;
      if (frame.kind == vq::msg::kFrameControl) {
        nlohmann::json record = vq::parse_json_or_discarded(frame.payload);
        const auto kind = record.is_object() ? record.find("t") : record.end();
        if (record.is_object() && kind != record.end() && kind->is_string()) {
          const std::string name = kind->get<std::string>();
          if (name == "key" && !view_only) {
            if (track_cad_chord(chord, record)) {
              forward = false;
              Result<void> sent = co_await send_sas(viewer_id);
              if (!sent) {
                const std::string why = full_text(sent.error());
                agent_proxy_log()->warn("[{}] Ctrl+Alt+Del：{}", viewer_id, why);
                offer({{"t", "action"}, {"a", "cad"}, {"ok", false}, {"why", why}});
              }
            }
          } else if (name == "chat") {
            forward = false;
            const vq::msg::desk_host::ChatAck ack =
                receive_chat(r.ctx.peers.auth.get(), viewer_id, viewer_name, record);
            control_tx.try_send(record_text(vq::msg::DeskFromHost{ack}));
          } else if (name == "audio") {
            saved_audio = text_of(frame.payload);
          } else if (name == "config") {
            for (auto it = record.begin(); it != record.end(); ++it) saved_config[it.key()] = *it;
          } else if (name == "release_all") {
            chord = CadChord{};
          }
        }
      }
      if (forward && attached) {
        Result<void> w =
            co_await vq::msg::write_tagged_frame(*link.stream, frame.kind, frame.payload);
        if (!w) attached = false;
      }
      continue;
    }
    if (pump && pump.finished()) {
      const Result<void> ended = task_result(pump);
      pump = vq::aio::Task<Result<void>>();
      attached = false;
      const std::string why = ended ? std::string("关了") : full_text(ended.error());
      agent_proxy_log()->info(
          "[{}] 采集进程 {} 那头断了（{}）：等屏幕上那个会话的采集进程，对方这边不断", viewer_id,
          link.pid, why);
      link.stream.reset();
      reconnect = vq::aio::Task<Result<AgentLink>>::spawn(ex, reconnect_agent_desktop(request),
                                                          {"", nullptr, wake});
      continue;
    }
    if (reconnect && reconnect.finished()) {
      if (std::exception_ptr failed = reconnect.failure()) {
        outcome = task_failure(failed);
        break;
      }
      const Result<AgentLink>& next = reconnect.value();
      if (!next) {
        outcome = next.error();
        break;
      }
      link = *next;
      reconnect = vq::aio::Task<Result<AgentLink>>();
      attached = true;
      std::vector<std::string> replay;
      if (!saved_config.empty()) {
        nlohmann::json config = saved_config;
        config["t"] = "config";
        replay.push_back(config.dump());
      }
      if (saved_audio) replay.push_back(*saved_audio);
      for (const std::string& item : replay) {
        const std::vector<std::uint8_t> body = bytes_of(item);
        static_cast<void>(
            co_await vq::msg::write_tagged_frame(*link.stream, vq::msg::kFrameControl, body));
      }
      pump = vq::aio::Task<Result<void>>::spawn(ex, agent_frame_pump(link.stream, frames_tx),
                                                {"", nullptr, wake});
      agent_proxy_log()->info("[{}] 远程桌面接到新的采集进程 {} 上了（{}）", viewer_id, link.pid,
                              agent_session_label());
      continue;
    }
    co_await (reader.frames.wait() || wake->wait());
  }

  reader.task.cancel();
  co_await reader.task.join();
  pump.cancel();
  reconnect.cancel();
  if (link.stream) link.stream->reset(0);
  link.stream.reset();
  frames_tx.reset();
  control_tx.reset();
  if (!writer.finished()) {
    const bool done = co_await writer.join_for(std::chrono::seconds(2));
    if (!done) {
      writer.cancel();
      co_await writer.join();
    }
  }
  agent_proxy_log()->info("[{}] 远程桌面结束（服务这头）", viewer_id);
  co_return outcome;
}

}  // namespace tolva
