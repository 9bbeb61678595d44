// Local channels to the daemon: one byte stream (IpcConn) with exact reads over the chunks the
// library posts, the refusal of a channel or service (Refused), and the one-shot exchanges that
// run on the pool: a request and its reply, a peer's directory listing, a service check.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>

#include "app/core/port.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

// A channel or a peer service that was refused: why, and what the peer wants before it grants
// the service ("password", "password_or_ask" or "denied").
class Refused : public std::runtime_error {
 public:
  Refused(QString why, std::optional<QString> auth);
  QString why;
  std::optional<QString> auth;
  bool needPassword() const { return auth == "password" || auth == "password_or_ask"; }
  bool denied() const { return auth == "denied"; }
};

// The bytes received on one channel, for one reader at a time (a second waiting reader takes
// the first one's place). GUI thread.
class ByteQueue {
 public:
  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue();

  void add(QByteArray chunk);
  void end();
  // Exactly n bytes; null when the stream ends first (the queued bytes stay). n = 0 gives an
  // empty list at once.
  QCoro::Task<std::optional<QByteArray>> take(qint64 n);
  // 1 to max bytes as soon as any are there; null at the end.
  QCoro::Task<std::optional<QByteArray>> some(qint64 max);
  qint64 count() const { return count_; }
  bool ended() const { return ended_; }

 private:
  struct Wait {
    ByteQueue& queue;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { queue.waiter_ = h; }
    void await_resume() const noexcept {}
  };
  QCoro::Task<bool> need(qint64 n);
  void wake();

  std::deque<QByteArray> chunks_;
  qsizetype frontUsed_ = 0;  // bytes of the first chunk already taken
  qint64 count_ = 0;
  bool ended_ = false;
  std::coroutine_handle<> waiter_;
};

// One byte stream to the daemon of a data directory. Owned through shared_ptr: a coroutine of
// it keeps it alive until it returns. GUI thread.
class IpcConn : public std::enable_shared_from_this<IpcConn> {
  struct Made {};

 public:
  // Throws Refused with the library's text when no channel opens.
  static QCoro::Task<std::shared_ptr<IpcConn>> open(QString configDir);
  // Opens a channel to a peer's service: the reply's why is kept on an accepted channel;
  // refusals throw Refused after closing the channel.
  // The request is the peer service's Req as JSON; one that does not read as a Req is refused
  // here, as the daemon would refuse it.
  static QCoro::Task<std::shared_ptr<IpcConn>> service(QString configDir, QString peer, Json req);
  static QCoro::Task<std::shared_ptr<IpcConn>> service(QString configDir, QString peer,
                                                       vq::msg::Req req);

  IpcConn(Made, qint64 handle);
  IpcConn(const IpcConn&) = delete;
  IpcConn& operator=(const IpcConn&) = delete;
  ~IpcConn();

  qint64 handle() const { return handle_; }
  bool isClosed() const { return closed_; }
  const std::optional<QString>& why() const { return why_; }
  ByteQueue& queue() { return queue_; }

  QCoro::Task<std::optional<QByteArray>> take(qint64 n);
  QCoro::Task<std::optional<QByteArray>> some(qint64 max);
  // One JSON object; null at the end of the stream. Throws WireError for a body that is no
  // JSON object and TooBigError for one above kMaxMsgBody, before reading it.
  QCoro::Task<std::optional<Json>> msg();
  // Any JSON value of a body at most max bytes long.
  QCoro::Task<std::optional<Json>> any(qint64 max);
  // One typed frame (kind, payload); throws WireError for a payload above kMaxFramePayload.
  QCoro::Task<std::optional<std::pair<int, QByteArray>>> readFrame();

  // Blocking writes of small messages; false when closed or not every byte was written.
  bool write(const QByteArray& bytes);
  bool send(const Json& map);
  bool send(const IpcReq& request);
  bool send(const vq::msg::AssistantCommand& command);
  bool frame(int kind, const QByteArray& payload);
  // Written by the library in the background; one at a time per channel.
  QCoro::Task<bool> writeAsync(QByteArray bytes);
  QCoro::Task<bool> sendAsync(Json map);

  // Once: ends the stream in the library and every wait on this channel.
  void close();

 private:
  struct LaterDelete {
    void operator()(Port* port) const;
  };
  using PortPtr = std::unique_ptr<Port, LaterDelete>;

  void startReading();

  qint64 handle_;
  ByteQueue queue_;
  bool closed_ = false;
  std::optional<QString> why_;
  PortPtr readPort_;
  PortPtr writePort_;
  std::deque<PostedMessage> writeOutcomes_;
  bool writeEnded_ = false;
  std::coroutine_handle<> writeWaiter_;
};

// One control request on a fresh channel, on the pool: the reply object, or {"ok": true,
// "list": …} for a list, or {"ok": false, "why": …} (with "no_daemon": true when no daemon
// answers, and "no_answer": true as well when it took the channel but said nothing for the reply
// deadline). Never fails.
QFuture<Json> ipcRequest(const QString& configDir, const IpcReq& request);
// What a listing holds at most: a peer's directory may be endless, and the whole of it stays in
// memory. Entries count their name's bytes and a share for the rest.
inline constexpr std::size_t kListMaxEntries = 100000;
inline constexpr std::size_t kListMaxBytes = 64u << 20;
inline constexpr std::size_t kListEntryShare = 64;
// A peer's directory: {"ok": true, "path", "parent", "entries"} or a failure map. A listing that
// reaches kListMaxEntries or kListMaxBytes ends there, without its closing record (the path is
// the one asked for, no parent) and with "more": true.
QFuture<Json> listDir(const QString& configDir, const QString& peer, const QString& path);
// Whether a peer grants a service: the daemon's answer to opening it (req as for service).
QFuture<Json> checkService(const QString& configDir, const QString& peer, const Json& req);

// The `open` request for a peer service given as JSON; throws WireError when req is no Req.
IpcReq openRequest(const QString& peer, const Json& req);
// A request as the daemon reads it, for readers that look at what was sent.
Json jsonOf(const IpcReq& request);

// A one-shot exchange that has waited this long while its daemon answered nothing at all, to it
// or to any other exchange, ends as "no daemon"; until that daemon answers again, one exchange
// at a time goes to it and the others are answered at once. 10 s; tests shorten it.
inline constexpr std::chrono::milliseconds kReplyDeadline{10000};
void setReplyDeadline(std::chrono::milliseconds deadline);
// The why of an exchange ended by the deadline, or answered at once meanwhile.
inline constexpr const char* kNoAnswerText = "本机的 tolva 不回话了（停住了或者卡住了）";

}  // namespace tolva::ui
