// Always-sync: per chosen peer one task that keeps the clipboards in step for as long as the
// daemon runs, reconnecting after every break; the registry of those tasks, their statuses for
// the user interfaces, the list `clip_keep` of tolva.json, and the control acts that drive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/event_bus.hpp"
#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"
#include "vq-net/wake_timer.hpp"

namespace tolva {

struct DaemonContext;

// Wakes the tasks that wait at the moment of the kick; nothing is kept for a later wait.
class KeepKick {
 public:
  void wake_all();
  void add(const std::shared_ptr<vq::net::WakeTimer>& waiter);
  void remove(const vq::net::WakeTimer* waiter);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<vq::net::WakeTimer>> waiters_;
};

// One peer's status object, replaced only by its task.
struct KeepStatus {
  std::mutex mutex;
  nlohmann::json value;
};

// A sender of one peer's broadcast: the broadcast ends when the last sender goes (the entry's
// and the task's).
struct KeepSender {
  explicit KeepSender(std::shared_ptr<EventBus> b) : bus(std::move(b)) {}
  ~KeepSender() { bus->close(); }
  KeepSender(const KeepSender&) = delete;
  KeepSender& operator=(const KeepSender&) = delete;
  std::shared_ptr<EventBus> bus;
};

// What a restarted task takes over from the entry before it, so that followers stay attached.
struct KeepParts {
  std::shared_ptr<KeepSender> sender;
  std::shared_ptr<KeepStatus> status;
  std::shared_ptr<KeepKick> kick;
};

// What a task started by a control request reports of its first attempt: connected or not, or
// the refusal (then the task has ended).
struct KeepFirst {
  bool connected = false;
  std::optional<PeerRefusal> error;
};
using KeepFirstSender = vq::aio::Sender<KeepFirst>;

struct KeepEntry {
  vq::aio::Task<> task;
  KeepParts parts;
  std::uint64_t serial = 0;  // tells a request's own entry from a later one
};

class SyncedHashes;

struct KeepContents {
  std::filesystem::path dir;
  std::shared_ptr<SyncedHashes> hashes;
  std::shared_ptr<vq::net::Node> node;
  std::weak_ptr<DaemonContext> ctx;
  boost::asio::any_io_executor ex;
  std::unordered_map<std::string, KeepEntry> entries;
  std::uint64_t next_serial = 1;
};

// Without contents until the run starts always-sync.
struct KeepRegistry {
  std::mutex mutex;
  std::optional<KeepContents> contents;
};
std::shared_ptr<KeepRegistry> make_keep_registry();

// Once per run: the listed peers this device can prove itself to, in auto mode; the others are
// dropped from both files.
void start_clip_keep(KeepRegistry& registry, const std::shared_ptr<DaemonContext>& ctx,
                     const boost::asio::any_io_executor& ex, const std::filesystem::path& dir,
                     std::shared_ptr<vq::net::Node> node, const std::vector<std::string>& peers);

// Under the registry's mutex; the caller inserts the entry.
KeepEntry spawn_keep_task(KeepContents& contents, const std::string& peer,
                          std::optional<KeepParts> parts, std::optional<KeepFirstSender> first,
                          bool auto_mode);

void kick_keeps(KeepRegistry& registry);
// {"peer","state"[,"why"][,"retry"]} per entry, sorted by peer.
std::vector<nlohmann::json> list_keeps(KeepRegistry& registry);
// Whether the peer had an entry; both files forget it either way once the registry exists.
bool unkeep_peer(KeepRegistry& registry, const std::string& peer);

struct KeepSubscription {
  nlohmann::json status;
  std::shared_ptr<EventSubscriber> receiver;
};
std::optional<KeepSubscription> subscribe_keep(KeepRegistry& registry, const std::string& peer,
                                               const boost::asio::any_io_executor& ex);
// {"ok":true}, the status, every later value, and {"ev":"end",…} when the entry has gone; ends
// quietly when the client hangs up, with the error of a failed write.
boost::asio::awaitable<vq::Result<void>> watch_keep(KeepRegistry& registry, CtlStream& client,
                                                    const std::string& peer);

// Adds the peer to `clip_keep` of tolva.json, or removes it; nothing is written when the list
// already says so.
std::optional<vq::Error> set_config_keep(const std::filesystem::path& dir, const std::string& peer,
                                         bool add);

// Until the delay has passed or a kick came while waiting.
boost::asio::awaitable<void> clip_keep_wait(std::chrono::steady_clock::duration delay,
                                            std::shared_ptr<KeepKick> kick);

bool is_keep_act(const std::string& act);
// The acts keep, auto, kick, watch, keeps and unkeep of the control request `clip`.
boost::asio::awaitable<vq::Result<void>> clip_keep_control(DaemonContext& ctx, CtlStream& client,
                                                           const ipc::Clip& request);

}  // namespace tolva
