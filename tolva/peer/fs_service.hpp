// The daemon's `fs` service: the file-system gate decides, then the stream carries one exchange
// against the chosen root, or the refusal's error number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth_policy.hpp"
#include "tolva/core/config.hpp"
#include "vq-fs/server.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct AuthState;
class ConnLog;
class LiveExports;

// What the gate decided from, read again for every request of a connection: the same values
// let the root decided before serve this request as well.
struct FsGateInputs {
  AuthPolicy policy;  // a changed policy decides again
  bool web = false;
  bool key = false;
  bool same_account = false;
  std::uint8_t bits = 0;
  std::vector<ExportCfg> exports;  // as configured, before "~" is expanded
  bool operator==(const FsGateInputs&) const = default;
};

// The roots the gate let each connection's mount use, for its later requests; a connection's go
// when it closes. A mount sends thousands of requests, each on a stream of its own: the gate's
// admission and the opening of the root are not repeated for each.
class FsAdmittedRoots {
 public:
  // The root kept for this connection and path when it was decided from the same inputs and
  // still stands where it was opened (the handler checks that); its `stale` is set.
  std::optional<vq::fs::ExportRoot> find(std::uint64_t conn, const std::string& path,
                                         const FsGateInputs& now);
  // Keeps the root; true when it is the connection's first (its closing must drop them).
  bool keep(std::uint64_t conn, const std::string& path, FsGateInputs inputs,
            vq::fs::ExportRoot root);
  void drop(std::uint64_t conn);

 private:
  struct Held {
    FsGateInputs inputs;
    vq::fs::ExportRoot root;
  };
  std::mutex mutex_;
  std::map<std::uint64_t, std::map<std::string, Held>> by_conn_;
};

// What the service needs of the daemon run.
struct FsServiceDeps {
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<ConnLog> log;
  std::shared_ptr<const LiveExports> exports;
  boost::asio::any_io_executor pool;       // the blocking pool the operations run on
  std::shared_ptr<FsAdmittedRoots> roots;  // none: every request goes through the whole gate
  // The run's data directory, which no request reaches; none: nothing is kept out.
  std::shared_ptr<const vq::fs::SealedDir> sealed = nullptr;
};

// Serves one incoming `fs` stream positioned after its request: admitted (`admitted` is called
// first), the exchange against the root; refused, "err" 13; a directory that cannot be served,
// the number of its error. A root kept in `deps.roots` from the gate's decision on an earlier
// stream of the connection serves while that decision's inputs are unchanged.
boost::asio::awaitable<vq::Result<void>> serve_fs_request(
    FsServiceDeps deps, vq::net::Stream& stream, std::shared_ptr<vq::net::PeerConn> conn,
    SharedConfig config, const vq::msg::req::Fs& request, std::function<void()> admitted = {});

}  // namespace tolva
