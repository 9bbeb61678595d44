// One clipboard exchange with a peer for a local client.
#include "tolva/clip/clip_send.hpp"

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/clip/clip_history.hpp"
#include "tolva/clip/clip_keep.hpp"
#include "tolva/clip/clip_report.hpp"
#include "tolva/clip/clip_sync.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/run/daemon_context.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using nlohmann::json;
using vq::Error;
using vq::Result;
using vq::msg::ClipContent;
using vq::msg::ClipEmpty;

namespace {

asio::awaitable<Result<void>> write_json(CtlStream& client, const json& value) {
  const std::string body = vq::json_text(value);
  co_return co_await vq::msg::write_msg_body(client, body);
}

struct Exchange {
  DaemonContext& ctx;
  ClipAccess access;
  std::string peer;
  vq::net::Stream& stream;
  ClipTransferReporter& reporter;
};

asio::awaitable<Result<void>> take_from_peer(Exchange& x) {
  vq::msg::ClipProgressFn progress = [&x](const vq::msg::ClipProgress& p) {
    report_progress(x.reporter, ClipDir::in, p);
  };
  Result<vq::msg::ClipRead> got =
      co_await vq::msg::read_clip_body(x.stream, x.access.blocking, progress, x.access.decodes);
  if (!got) {
    // A picture cut off on its way spoils only this content; it says how far it got.
    const std::string why = full_text(got.error());
    if (why.find("就断了") == std::string::npos) co_return got.error();
    report_failed(x.reporter, ClipDir::in, why);
    co_return Result<void>{};
  }
  if (auto* notice = std::get_if<vq::msg::ClipNotice>(&*got)) {
    report_failed(x.reporter, ClipDir::in, std::move(notice->text));
    co_return Result<void>{};
  }
  ClipContent& content = std::get<vq::msg::ClipReceived>(*got).content;
  if (std::holds_alternative<ClipEmpty>(content)) {
    report_done(x.reporter, ClipDir::in, content);
    co_return Result<void>{};
  }
  ClipContent copy = content;
  if (Result<void> put = co_await x.access.clip->clip_set(std::move(copy)); !put) {
    report_failed(x.reporter, ClipDir::in,
                  fmt::format("放不进本机剪贴板：{}", full_text(put.error())));
    co_return Result<void>{};
  }
  report_done(x.reporter, ClipDir::in, content);
  record_clip_history(x.ctx.clip.history, x.access.blocking, std::move(content), x.peer);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> give_to_peer(Exchange& x) {
  Result<ClipContent> content = co_await x.access.clip->clip_get();
  if (!content) co_return content.error();
  vq::msg::ClipProgressFn progress = [&x](const vq::msg::ClipProgress& p) {
    report_progress(x.reporter, ClipDir::out, p);
  };
  const ClipContent& sent = *content;
  Result<void> written =
      co_await vq::msg::write_clip_body(x.stream, std::nullopt, sent, x.access.blocking, progress);
  if (!written) co_return written;
  Result<std::optional<vq::msg::Resp>> answer =
      co_await vq::msg::read_msg_max<vq::msg::Resp>(x.stream, kPeerReplyMax);
  if (!answer) co_return answer.error();
  if (!*answer) co_return Error::io(vq::IoKind::unexpected_eof, "对方没回就断了");
  if ((*answer)->ok) {
    report_done(x.reporter, ClipDir::out, sent);
    if (!std::holds_alternative<ClipEmpty>(sent)) {
      history_mark_sent(x.ctx.clip.history, sent, x.peer);
    }
  } else {
    report_failed(x.reporter, ClipDir::out, (*answer)->why.value_or(""));
  }
  x.stream.finish();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> clip_send_to_peer(DaemonContext& ctx,
                                                std::shared_ptr<vq::net::Node> node,
                                                CtlStream& client, const ipc::Clip& request) {
  Result<ClipAccess> access = process_clip_access(ctx.blocking.get_executor(), ctx.desk.paste);
  if (!access) {
    const json refused = {{"ok", false},
                          {"local", true},
                          {"why", fmt::format("本机剪贴板打不开：{}", access.error().text())}};
    co_return co_await write_json(client, refused);
  }
  access->decodes = {ctx.clip.decodes, request.peer};
  const vq::msg::Req peer_request{vq::msg::req::Clip{request.act, std::nullopt}};
  PeerStreamResult opened = co_await open_peer_stream(node, request.peer, peer_request,
                                                      ctx.peers.auth, ctx.peers.conn_notes());
  if (auto* refusal = std::get_if<PeerRefusal>(&opened)) {
    const vq::msg::Reply reply{false, refusal->why, refusal->auth};
    co_return co_await vq::msg::write_msg(client, reply);
  }
  vq::net::Stream& stream = std::get<PeerStream>(opened).stream;
  const bool sync = request.act == "sync";
  if (sync) stream.set_priority(-1);
  const json accepted = {{"ok", true}};
  if (Result<void> w = co_await write_json(client, accepted); !w) co_return w;

  auto ex = co_await asio::this_coro::executor;
  auto [records, drained] = vq::aio::make_channel<json>(vq::aio::unbounded);
  vq::aio::Task<> writer =
      vq::aio::Task<>::spawn(ex, clip_record_writer(std::move(drained), client));
  ClipTransferReporter reporter;
  reporter.records = std::move(records);
  // The peer's identity as the history names it: the connection's, else what the user typed.
  const std::string peer = request.peer;
  Exchange x{ctx, *access, peer, stream, reporter};
  Result<void> outcome;
  if (request.act == "get") {
    outcome = co_await take_from_peer(x);
  } else if (request.act == "set") {
    outcome = co_await give_to_peer(x);
  } else {
    ClipSyncCallback notify = [&reporter, history = ctx.clip.history, blocking = access->blocking,
                               peer](const ClipSyncEvent& event) {
      clip_sync_notify(reporter, history, blocking, peer, event);
    };
    outcome = co_await clip_sync_until_closed(stream, *access, std::move(notify), client);
  }
  const std::optional<std::string> why =
      outcome ? std::nullopt : std::optional<std::string>(full_text(outcome.error()));
  report_connection_lost(reporter, why.value_or("停了"));
  publish_record(
      reporter.records,
      json{{"ev", "end"}, {"ok", outcome.has_value()}, {"why", why ? json(*why) : json(nullptr)}});
  reporter.records.reset();
  co_await writer.join();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> serve_clip_control(DaemonContext& ctx,
                                                 std::shared_ptr<vq::net::Node> node,
                                                 CtlStream& client, const ipc::Clip& request) {
  if (request.act == "get" || request.act == "set" || request.act == "sync") {
    co_return co_await clip_send_to_peer(ctx, std::move(node), client, request);
  }
  if (is_keep_act(request.act)) co_return co_await clip_keep_control(ctx, client, request);
  const json unknown = {{"ok", false}, {"why", fmt::format("剪贴板不认识 {}", request.act)}};
  co_return co_await write_json(client, unknown);
}

}  // namespace tolva
