// The control-pipe client of vqs: one connection per exchange, the reply checks, the shared
// exchanges (status, settings, account, auth) and peer streams relayed by the daemon.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vqs/cli.hpp"

namespace vqs {

namespace fs = std::filesystem;
using tolva::CtlStream;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::size_t kReplyMax = 65536;
// A daemon that has not read the request by then is given up on, whatever the request: a daemon
// that takes it answers in its own time.
inline constexpr std::chrono::milliseconds kUntakenLimit{15000};

// How a connection to the daemon of a data directory is opened. Tests put a scripted daemon
// here; an empty function restores the control pipe.
using Connector = std::function<Task<Result<CtlStream>>(fs::path)>;
void set_connector(Connector connector);

// "连不上本机的 tolva（<dir>/tolva.sock）：后台没起来？" with the open failure as its cause.
Task<Result<CtlStream>> local_connect(fs::path dir);

// No reply: "tolva 没回"; `ipc_refused` true: the refusal; else the reply read as Resp.
Result<vq::msg::Resp> check_reply(const std::optional<nlohmann::json>& reply);
// The first two checks of check_reply; the reply is returned unchanged.
Result<nlohmann::json> check_reply_value(const std::optional<nlohmann::json>& reply);

// One framed request written, one framed reply of at most `max` bytes read; none when the
// daemon closed before a whole length prefix. A request the daemon leaves unread for
// `untaken` fails with "本机的 tolva {} 秒都没接这个请求…".
Task<Result<std::optional<nlohmann::json>>> exchange_on(
    CtlStream& stream, tolva::IpcReq request, std::size_t max = kReplyMax,
    std::chrono::milliseconds untaken = kUntakenLimit);
// A fresh connection for one request; the reply through check_reply_value / check_reply.
Task<Result<nlohmann::json>> control_value(fs::path dir, tolva::IpcReq request);
Task<Result<vq::msg::Resp>> control_resp(fs::path dir, tolva::IpcReq request);

Task<Result<nlohmann::json>> status_exchange(fs::path dir);
// The reply object when its `ok` is true; else `why` or "不行".
Task<Result<nlohmann::json>> settings_exchange(fs::path dir, std::optional<nlohmann::json> set);
Task<Result<nlohmann::json>> account_exchange(fs::path dir, std::string act, std::string email,
                                              std::string code);
// Hands a peer's password to the daemon; prints nothing.
Task<Result<void>> auth_request(fs::path dir, std::string peer, std::string password);

// A peer stream: the service's note (the reply's `why`) and the connection that now carries it.
struct PeerStream {
  std::string note;
  CtlStream stream;
};
Task<Result<PeerStream>> open_via_daemon(fs::path dir, std::string peer, vq::msg::Req request);

// Starts the user's browser on `url` without waiting; a failure only prints a note.
void open_in_browser(const std::string& url);

}  // namespace vqs
