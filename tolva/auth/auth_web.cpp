// Connections of web page clients, with the names they claim.
#include "tolva/auth/auth_web.hpp"

#include <map>
#include <mutex>

#include "tolva/auth/auth.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-net/text.hpp"

namespace tolva {

struct ClaimedNames {
  std::mutex mutex;
  std::map<ConnKey, std::string> names;
};

std::shared_ptr<ClaimedNames> make_claimed_names() { return std::make_shared<ClaimedNames>(); }

std::string clean_claimed_name(std::string_view text) {
  return vq::clean_claimed_text(text, kClaimedNameMax);
}

void set_claimed_name(const std::shared_ptr<ClaimedNames>& names, const vq::net::PeerConn& peer,
                      std::string_view client) {
  std::string name = clean_claimed_name(client);
  target_logger("tolva::auth")
      ->info("[{}]（{}）是网页客户端：{}", peer.peer().id, peer.peer().name, name);
  const ConnKey key = conn_key(peer.main());
  ClaimedNames& table = *names;
  {
    std::lock_guard lock(table.mutex);
    auto [it, inserted] = table.names.try_emplace(key, name);
    if (!inserted) {
      it->second = std::move(name);
      return;
    }
  }
  // Weakly: the connection may outlive the run.
  on_conn_closed(peer.main(), [key, weak = std::weak_ptr<ClaimedNames>(names)] {
    std::shared_ptr<ClaimedNames> t = weak.lock();
    if (!t) return;
    std::lock_guard lock(t->mutex);
    t->names.erase(key);
  });
}

std::optional<std::string> claimed_name(ClaimedNames& table, const vq::net::Connection& conn) {
  std::lock_guard lock(table.mutex);
  auto it = table.names.find(conn_key(conn));
  if (it == table.names.end()) return std::nullopt;
  return it->second;
}

bool is_registered_conn(ClaimedNames& names, const vq::net::PeerConn& peer) {
  return claimed_name(names, peer.main()).has_value();
}

}  // namespace tolva
