// The `fs` service of the daemon on top of the file-system gate and the serving loop.
#include "tolva/peer/fs_service.hpp"

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/auth_web.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/run/data_guard.hpp"
#include "tolva/run/exports.hpp"
#include "vq-fs/errors.hpp"
#include "vq-fs/serve.hpp"

namespace tolva {

namespace {

std::shared_ptr<spdlog::logger> fs_service_log() { return target_logger("tolva::daemon"); }

// A peer that names ever new directories cannot make a connection's table grow without end.
constexpr std::size_t kRootsPerConn = 16;

// What the gate's first stage reads, in its order.
boost::asio::awaitable<FsGateInputs> gate_inputs(const std::shared_ptr<AuthState>& state,
                                                 const vq::net::PeerConn& conn,
                                                 std::vector<ExportCfg> exports) {
  FsGateInputs in;
  in.policy = auth_policy(*state);
  in.web = is_registered_conn(*state->claimed_names, conn);
  in.key = !in.web && conn_key_authorized(*state, conn);
  in.bits = conn_admit_bits_for(*state, conn.main(), click_grant("file", ""));
  if (!in.key && !in.web && (in.bits & (kAdmitOtp | kAdmitPassword)) != 0) {
    in.same_account = co_await is_same_account_device(state, conn.peer().id);
  }
  in.exports = std::move(exports);
  co_return in;
}

}  // namespace

std::optional<vq::fs::ExportRoot> FsAdmittedRoots::find(std::uint64_t conn, const std::string& path,
                                                        const FsGateInputs& now) {
  std::lock_guard lock(mutex_);
  auto c = by_conn_.find(conn);
  if (c == by_conn_.end()) return std::nullopt;
  auto it = c->second.find(path);
  if (it == c->second.end()) return std::nullopt;
  if (it->second.inputs != now || it->second.root.stale->load()) {
    c->second.erase(it);
    return std::nullopt;
  }
  return it->second.root;
}

bool FsAdmittedRoots::keep(std::uint64_t conn, const std::string& path, FsGateInputs inputs,
                           vq::fs::ExportRoot root) {
  root.stale = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  auto [c, first] = by_conn_.try_emplace(conn);
  if (c->second.size() >= kRootsPerConn) c->second.clear();
  c->second.insert_or_assign(path, Held{std::move(inputs), std::move(root)});
  return first;
}

void FsAdmittedRoots::drop(std::uint64_t conn) {
  std::lock_guard lock(mutex_);
  by_conn_.erase(conn);
}

boost::asio::awaitable<vq::Result<void>> serve_fs_request(
    FsServiceDeps deps, vq::net::Stream& stream, std::shared_ptr<vq::net::PeerConn> conn,
    SharedConfig config, const vq::msg::req::Fs& request, std::function<void()> admitted) {
  std::optional<FsGateInputs> inputs;
  if (deps.roots && deps.auth) {
    inputs = co_await gate_inputs(deps.auth, *conn, deps.exports->current(*config));
    if (std::optional<vq::fs::ExportRoot> kept =
            deps.roots->find(conn->main().id(), request.path, *inputs)) {
      if (admitted) admitted();
      co_return co_await vq::fs::serve_fs_stream(stream, std::move(*kept), deps.pool);
    }
  }
  FsGate gate = co_await fs_gate(deps.auth, deps.log, conn, request.path, deps.exports,
                                 std::move(config), deps.pool);
  if (gate.root && deps.sealed) {
    // A directory in the data directory is refused as a whole, before any request of its own.
    auto refused = [&] {
      return data_dir_refused_fd(deps.sealed, gate.root->path, gate.root->dir->get());
    };
    if (std::optional<std::string> why = co_await run_blocking(deps.pool, std::move(refused))) {
      fs_service_log()->warn("{} 要挂 {}：{}", conn->peer().id, request.path, *why);
      co_return co_await vq::fs::fs_read_request(stream, 13);
    }
  }
  if (gate.root) {
    if (admitted) admitted();
    vq::fs::ExportRoot root{gate.root->path.string(), gate.root->readonly, gate.root->dir, nullptr,
                            deps.sealed};
    // Kept under the inputs read before the gate ran: a change while it ran makes the next
    // request decide again.
    if (inputs && deps.roots->keep(conn->main().id(), request.path, *inputs, root)) {
      on_conn_closed(conn->main(),
                     [weak = std::weak_ptr<FsAdmittedRoots>(deps.roots), id = conn->main().id()] {
                       if (std::shared_ptr<FsAdmittedRoots> roots = weak.lock()) roots->drop(id);
                     });
    }
    co_return co_await vq::fs::serve_fs_stream(stream, std::move(root), deps.pool);
  }
  const std::int32_t errno_value = gate.error ? vq::fs::io_error_errno(*gate.error) : 13;
  co_return co_await vq::fs::fs_read_request(stream, errno_value);
}

}  // namespace tolva
