// Serving the local control endpoint: the accept loop and the one request of each connection.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"

namespace tolva {

struct DaemonContext;

// Reads one control request from the stream and carries it out for the run of `ctx`.
boost::asio::awaitable<vq::Result<void>> run_local_command(std::shared_ptr<DaemonContext> ctx,
                                                           std::shared_ptr<vq::net::Node> node,
                                                           CtlStream stream);
// The per-client task: a failure is only logged ("本机命令：{}").
boost::asio::awaitable<void> serve_local_client(std::shared_ptr<DaemonContext> ctx,
                                                std::shared_ptr<vq::net::Node> node,
                                                CtlStream stream);
// Waits for in-process and socket clients alike (either may be null) and serves each in a task
// of its own; returns only the error that ended the socket's accept.
boost::asio::awaitable<vq::Error> accept_control_clients(
    std::shared_ptr<DaemonContext> ctx, std::shared_ptr<vq::net::Node> node,
    std::shared_ptr<ControlPipeListener> listener, std::shared_ptr<InProcessQueue> queue);

// ---- pieces of single requests, reachable for tests
// ----------------------------------------------

// {"ok":false,"why":<text>} or {"ok":true}.
nlohmann::json result_to_reply(const vq::Result<void>& result);
// The last `lines` lines (0: 200; at most 5000) of the log file, from its last 256 KiB.
vq::Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint32_t lines);
// The `known` answer from the data directory's peers.json.
nlohmann::json known_answer(const std::filesystem::path* dir);

}  // namespace tolva
