// What authentication asks of the web-service account: whether a peer is a device of the same
// account, and the password a user set, tried on the account's other devices.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "tolva/account/account.hpp"
#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/auth_prove.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> auth_connect_log() { return target_logger("tolva::auth"); }

}  // namespace

asio::awaitable<bool> is_same_account_device(std::shared_ptr<AuthState> state,
                                             std::string peer_id) {
  if (!state || !state->account) co_return false;
  std::shared_ptr<Account> account = state->account;
  co_return co_await account->is_same_account_device(std::move(peer_id));
}

namespace {

constexpr std::chrono::seconds kShareAttemptLimit{10};

asio::awaitable<void> password_sharing_task(std::shared_ptr<AuthState> state,
                                            std::shared_ptr<vq::net::Node> node,
                                            std::string peer_id, std::string password) {
  std::vector<std::string> ids;
  if (std::shared_ptr<Account> account = state->account) {
    co_await account->refresh_same_account_if_stale();
    ids = account->same_account_ids();
  }
  if (ids.empty()) co_return;
  {
    std::lock_guard lock(state->client_keys_mutex);
    std::erase_if(ids, [&](const std::string& id) {
      return id == peer_id || state->client_keys.contains(id);
    });
  }
  for (const std::string& id : ids) {
    auto tried = co_await (connect_and_prove_password(*node, state, id, password) ||
                           vq::aio::sleep_for(kShareAttemptLimit));
    if (tried.index() == 1) {
      auth_connect_log()->info("同一账号的 {} 10 秒没连上，没试密码", id);
    } else if (Result<void>& proved = std::get<0>(tried); !proved) {
      auth_connect_log()->info("同一账号的 {} 没用上这个密码：{}", id, full_text(proved.error()));
    } else {
      auth_connect_log()->info("同一账号的 {} 也是这个密码：记住了", id);
    }
  }
}

}  // namespace

void share_password_with_account(const asio::any_io_executor& ex, std::shared_ptr<AuthState> state,
                                 std::shared_ptr<vq::net::Node> node, std::string peer_id,
                                 std::string password) {
  if (!state) return;
  asio::co_spawn(ex,
                 password_sharing_task(std::move(state), std::move(node), std::move(peer_id),
                                       std::move(password)),
                 vq::aio::LogFailure("把密码交给账号的设备", auth_connect_log()));
}

}  // namespace tolva
