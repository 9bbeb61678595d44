// The share side of USB over IP: the peer request `usb`, exports of this host's devices through
// the share tool, and the bookkeeping of the bindings the daemon made itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tolva/core/usb.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct DaemonContext;
struct PeerRequest;

// What one daemon run keeps of its USB shares.
struct UsbShares {
  // The saved-shares file; unset until the run routine sets it, and while unset remembering
  // and forgetting do nothing and loading gives an empty list.
  void set_path(std::filesystem::path path);
  std::optional<std::filesystem::path> path() const;

  // Held for each load-modify-save of the file.
  std::mutex file_mutex;
  // Held for the whole leftover clean-up; guards leftovers_done.
  vq::aio::AsyncMutex share_lock;
  bool leftovers_done = false;
  // One driver installation at a time, held across the whole installation.
  vq::aio::AsyncMutex install_lock;

 private:
  mutable std::mutex path_mutex_;
  std::optional<std::filesystem::path> path_;
};

// What a tool run gave: its exit code (none when a signal ended it) and its output, standard
// output then standard error, each decoded lossily, trimmed as one text.
struct ToolResult {
  std::optional<std::int32_t> code;
  std::string output;
};

// Runs `program` with `args` (no shell) on `pool`; fails only when it cannot start, under
// "跑 {program}".
boost::asio::awaitable<vq::Result<ToolResult>> run_tool(boost::asio::any_io_executor pool,
                                                        std::string program,
                                                        std::vector<std::string> args);

// The GUIDs in the file; an empty list for anything unreadable.
std::vector<std::string> load_saved_shares(UsbShares& shares);
// Blocking; never fail (problems are logged).
void remember_share(UsbShares& shares, const std::string& guid);
void forget_share(UsbShares& shares, const std::string& guid);

// The tool's "state" as entries.
boost::asio::awaitable<vq::Result<std::vector<UsbEntry>>> usbipd_state_entries(
    boost::asio::any_io_executor pool, std::string usbipd);

// Unbinds by GUID when one is given, else by bus ID, until the state shows the share gone (at
// most 20 tries 500 ms apart); a GUID seen gone is forgotten. Never fails.
boost::asio::awaitable<void> unshare_usb(boost::asio::any_io_executor pool, UsbShares& shares,
                                         std::string usbipd, std::string busid,
                                         std::optional<std::string> guid);
// Undoes the saved shares of an interrupted export, once per run.
boost::asio::awaitable<void> clean_leftover_shares(boost::asio::any_io_executor pool,
                                                   UsbShares& shares);

// `Resp` {false, message}, then the end of the send half.
boost::asio::awaitable<vq::Result<void>> usb_reply(vq::net::Stream& stream, std::string message);

// The export of one device to the peer on `stream`; gives only a failed reply write.
boost::asio::awaitable<vq::Result<void>> export_usb(DaemonContext& ctx, vq::net::Stream& stream,
                                                    std::string busid, std::string peer_label);

// The peer request `usb`: "list", "export" and "install".
boost::asio::awaitable<vq::Result<void>> serve_usb_request(DaemonContext& ctx,
                                                           vq::net::Stream& stream, std::string op,
                                                           std::string busid,
                                                           std::string peer_label);

// The dispatcher's service for `usb`, the peer named by its ID in log lines.
boost::asio::awaitable<vq::Result<void>> serve_usb_peer(PeerRequest& request,
                                                        const vq::msg::req::Usb& usb);
// The run routine's clean-up task; it keeps the run's context until it is done.
boost::asio::awaitable<void> clean_leftover_shares_of(std::shared_ptr<DaemonContext> ctx);

// How a relay between a USB/IP connection and a peer stream ended.
struct UsbRelayEnd {
  std::uint64_t to_socket = 0;
  std::uint64_t to_peer = 0;
  std::optional<vq::Error> error;
};
// Copies both directions at once with buffers of up to `buffer` bytes; each end is passed on,
// and the first failure ends both.
boost::asio::awaitable<UsbRelayEnd> relay_usbip(boost::asio::ip::tcp::socket& socket,
                                                vq::net::Stream& stream, std::size_t buffer);

// The uid that /proc/net/tcp or /proc/net/tcp6 (`table`) gives the socket whose own end is
// `local` and whose far end is `remote`; none when the table holds no such socket.
std::optional<std::uint32_t> tcp_socket_uid(std::string_view table,
                                            const boost::asio::ip::tcp::endpoint& local,
                                            const boost::asio::ip::tcp::endpoint& remote);

// The success answer of an export, sorted at every level.
std::string export_answer(const UsbDev& dev, const UsbInfo& info);

}  // namespace tolva
