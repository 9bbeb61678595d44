// The `fs` service of the daemon on top of the file-system gate and the serving loop.
#include "tolva/peer/fs_service.hpp"

#include "tolva/auth/auth_admit.hpp"
#include "vq-fs/errors.hpp"
#include "vq-fs/serve.hpp"

namespace tolva {

boost::asio::awaitable<vq::Result<void>> serve_fs_request(
    FsServiceDeps deps, vq::net::Stream& stream, std::shared_ptr<vq::net::PeerConn> conn,
    SharedConfig config, const vq::msg::req::Fs& request, std::function<void()> admitted) {
  FsGate gate = co_await fs_gate(deps.auth, deps.log, std::move(conn), request.path, deps.exports,
                                 std::move(config), deps.pool);
  if (gate.root) {
    if (admitted) admitted();
    vq::fs::ExportRoot root{gate.root->path.string(), gate.root->readonly, gate.root->dir};
    co_return co_await vq::fs::serve_fs_stream(stream, std::move(root), deps.pool);
  }
  const std::int32_t errno_value = gate.error ? vq::fs::io_error_errno(*gate.error) : 13;
  co_return co_await vq::fs::fs_read_request(stream, errno_value);
}

}  // namespace tolva
