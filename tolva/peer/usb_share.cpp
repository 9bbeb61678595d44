// Exports of this host's USB devices to peers, the bindings the daemon made, and `usb` requests.
#include "tolva/peer/usb_share.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/core/blocking.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/files/files_io.hpp"
#include "tolva/peer/relay_pump.hpp"
#include "tolva/peer/usb_attach.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-asio/cloexec.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/run_command.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vq::aio::race_operators;
using asio::ip::tcp;
using boost::system::error_code;
using vq::Error;
using vq::Result;
using vq::net::Stream;

namespace {

constexpr int kUnbindTries = 20;
constexpr int kConnectTries = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kImportReplyLimit = std::chrono::seconds(15);
constexpr std::uint16_t kUsbipPort = 3240;

std::shared_ptr<spdlog::logger> usb_share_log() { return target_logger("tolva::usb"); }

bool contains_already(std::string_view text) {
  std::string low(text);
  std::transform(low.begin(), low.end(), low.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return low.find("already") != std::string::npos;
}

// The load-modify-save of the saved list under the file mutex.
template <class Change>
void change_saved(UsbShares& shares, Change change) {
  std::optional<fs::path> path = shares.path();
  if (!path) return;
  std::lock_guard lock(shares.file_mutex);
  std::vector<std::string> list = load_saved_shares(shares);
  const std::vector<std::string> before = list;
  change(list);
  if (list == before) return;
  Result<void> saved;
  if (!list.empty()) {
    // Through a temporary sibling: a torn record would leave a binding that nobody undoes.
    saved = vq::replace_file(*path, nlohmann::json(list).dump());
  } else {
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec) saved = Error::os(ec, context_phrase(Ctx::remove, path_text(*path)));
  }
  if (!saved) {
    usb_share_log()->warn("记 tolva 开的 USB 共享（{}）没成：{}", path_text(*path),
                          full_text(saved.error()));
  }
}

// The tool's state, run like every other tool but read with the state's own failure texts.
Result<std::vector<UsbEntry>> entries_of(const Result<vq::CommandOutput>& ran) {
  if (!ran) return ran.error().context("跑 usbipd state");
  if (ran->status != 0) {
    return Error::msg("usbipd state：" + std::string(vq::trim_white(vq::lossy_utf8(ran->err))));
  }
  return parse_usbipd_entries(ran->out);
}

struct Connected {
  Result<tcp::socket> socket;
};

// The owner of the socket that accepted `socket`: any local user may listen on 3240 when no
// server does, and whoever does gets the import and can present any device to the peer.
std::optional<std::uint32_t> server_uid(const tcp::socket& socket) {
  error_code lec;
  error_code rec;
  const tcp::endpoint ours = socket.local_endpoint(lec);
  const tcp::endpoint theirs = socket.remote_endpoint(rec);
  if (lec || rec) return std::nullopt;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (std::optional<std::uint32_t> uid = tcp_socket_uid(text.str(), theirs, ours)) return uid;
  }
  return std::nullopt;
}

constexpr int kOwnerLookups = 20;
constexpr auto kOwnerLookupPause = std::chrono::milliseconds(10);

// The server's end shows in the table once it has seen the handshake end: a moment after ours.
asio::awaitable<Result<void>> check_server_owner(const tcp::socket& socket) {
  std::optional<std::uint32_t> uid;
  for (int i = 0; i < kOwnerLookups && !uid; ++i) {
    if (i > 0) co_await vq::aio::sleep_for(kOwnerLookupPause);
    uid = server_uid(socket);
  }
  if (!uid) {
    co_return Error::io(vq::IoKind::other,
                        "查不到本机 127.0.0.1:3240 上是谁在听：不把 USB 设备交给它");
  }
  if (*uid != 0) {
    co_return Error::io(
        vq::IoKind::other,
        fmt::format(
            "本机 127.0.0.1:3240 上听着的不是 root 的 usbipd（uid {}）：不把 USB 设备交给它",
            *uid));
  }
  co_return Result<void>{};
}

asio::awaitable<Connected> connect_usbipd() {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint at(asio::ip::address_v4::loopback(), kUsbipPort);
  for (int attempt = 0; attempt < kConnectTries; ++attempt) {
    tcp::socket socket(ex);
    error_code open_ec;
    socket.open(at.protocol(), open_ec);
    vq::aio::close_on_exec(socket);
    auto [ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      error_code nodelay;
      socket.set_option(tcp::no_delay(true), nodelay);
      if (nodelay) co_return Connected{vq::msg::io_error(nodelay)};
      co_return Connected{std::move(socket)};
    }
    co_await vq::aio::sleep_for(kRetryPause);
  }
  co_return Connected{
      Error::io(vq::IoKind::other, "连不上本机的 usbipd（127.0.0.1:3240）：usbipd 服务没在跑？")};
}

// Reads exactly buf's size within the limit; a time-out fails with `late`.
asio::awaitable<Result<void>> read_within(tcp::socket& socket, asio::mutable_buffer buf,
                                          const std::string& late) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kImportReplyLimit);
  auto outcome = co_await (asio::async_read(socket, buf, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return Error::io(vq::IoKind::timed_out, late);
  auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return vq::msg::io_error(ec);
  co_return Result<void>{};
}

struct Imported {
  tcp::socket socket;
  UsbInfo info;
};

// Connects to the local usbipd and imports `busid` from it.
asio::awaitable<Result<Imported>> import_from_usbipd(std::string busid) {
  Connected connected = co_await connect_usbipd();
  if (!connected.socket) co_return connected.socket.error();
  tcp::socket socket = std::move(*connected.socket);
  if (Result<void> owner = co_await check_server_owner(socket); !owner) co_return owner.error();
  const auto request = build_import_request(busid);
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request),
                                              asio::as_tuple(asio::use_awaitable));
  if (wec) co_return vq::msg::io_error(wec);
  std::array<std::uint8_t, kImportReplySize> reply{};
  const std::string late_head = "usbipd 15 秒没回导入应答";
  Result<void> head =
      co_await read_within(socket, asio::buffer(reply.data(), kImportReplyHeaderSize), late_head);
  if (!head) co_return head.error();
  if (Result<void> checked = check_import_reply_header(reply); !checked) {
    co_return checked.error();
  }
  const std::string late_body = "usbipd 的导入应答没读完";
  Result<void> body = co_await read_within(socket,
                                           asio::buffer(reply.data() + kImportReplyHeaderSize,
                                                        kImportReplySize - kImportReplyHeaderSize),
                                           late_body);
  if (!body) co_return body.error();
  Result<UsbInfo> info = parse_import_reply(reply);
  if (!info) co_return info.error();
  co_return Imported{std::move(socket), std::move(*info)};
}

}  // namespace

// ---- the bookkeeping -----------------------------------------------------------------------

std::shared_ptr<UsbShares> make_usb_shares() { return std::make_shared<UsbShares>(); }

void UsbShares::set_path(fs::path path) {
  std::lock_guard lock(path_mutex_);
  path_ = std::move(path);
}

std::optional<fs::path> UsbShares::path() const {
  std::lock_guard lock(path_mutex_);
  return path_;
}

asio::awaitable<Result<ToolResult>> run_tool(asio::any_io_executor pool, std::string program,
                                             std::vector<std::string> args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  for (std::string& a : args) argv.push_back(std::move(a));
  auto job = [argv = std::move(argv)] { return vq::run_command(argv); };
  Result<vq::CommandOutput> ran = co_await run_blocking(pool, std::move(job));
  if (!ran) co_return ran.error().context(context_phrase(Ctx::run, program));
  ToolResult result;
  if (ran->signal == 0) result.code = ran->status;
  const std::string joined = vq::lossy_utf8(ran->out) + vq::lossy_utf8(ran->err);
  result.output = std::string(vq::trim_white(joined));
  co_return result;
}

std::vector<std::string> load_saved_shares(UsbShares& shares) {
  std::optional<fs::path> path = shares.path();
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  return parse_saved_shares(text.str());
}

void remember_share(UsbShares& shares, const std::string& guid) {
  change_saved(shares, [&](std::vector<std::string>& list) {
    if (std::find(list.begin(), list.end(), guid) == list.end()) list.push_back(guid);
  });
}

void forget_share(UsbShares& shares, const std::string& guid) {
  change_saved(shares, [&](std::vector<std::string>& list) { std::erase(list, guid); });
}

asio::awaitable<Result<std::vector<UsbEntry>>> usbipd_state_entries(asio::any_io_executor pool,
                                                                    std::string usbipd) {
  std::vector<std::string> argv{std::move(usbipd), "state"};
  auto job = [argv = std::move(argv)] { return vq::run_command(argv); };
  Result<vq::CommandOutput> ran = co_await run_blocking(pool, std::move(job));
  co_return entries_of(ran);
}

asio::awaitable<void> unshare_usb(asio::any_io_executor pool, UsbShares& shares, std::string usbipd,
                                  std::string busid, std::optional<std::string> guid) {
  std::string last_output;
  for (int attempt = 0; attempt < kUnbindTries; ++attempt) {
    std::vector<std::string> args = guid ? std::vector<std::string>{"unbind", "--guid", *guid}
                                         : std::vector<std::string>{"unbind", "--busid", busid};
    Result<ToolResult> ran = co_await run_tool(pool, usbipd, std::move(args));
    last_output = ran ? ran->output : full_text(ran.error());
    Result<std::vector<UsbEntry>> entries = co_await usbipd_state_entries(pool, usbipd);
    if (entries && share_gone(*entries, busid, guid)) {
      if (guid) forget_share(shares, *guid);
      co_return;
    }
    co_await vq::aio::sleep_for(kRetryPause);
  }
  usb_share_log()->warn(
      "USB 共享没取消掉（busid {}，GUID {}）：usbipd unbind 回「{}」；本地子网里能经 3240 "
      "接走它，手动 usbipd unbind --busid {}",
      busid, guid.value_or("?"), last_output, busid);
}

asio::awaitable<void> clean_leftover_shares(asio::any_io_executor pool, UsbShares& shares) {
  vq::aio::AsyncMutex::Guard held = co_await shares.share_lock.lock();
  if (shares.leftovers_done) co_return;
  shares.leftovers_done = true;
  const std::vector<std::string> saved = load_saved_shares(shares);
  if (saved.empty()) co_return;
  std::optional<std::string> usbipd = find_usbipd();
  if (!usbipd) co_return;
  for (const std::string& guid : saved) {
    usb_share_log()->info("取消上次留下的 USB 共享 {}（tolva 导出到一半停了）", guid);
    std::optional<std::string> which = guid;
    std::string no_busid;
    co_await unshare_usb(pool, shares, *usbipd, std::move(no_busid), std::move(which));
  }
}

// ---- the export ----------------------------------------------------------------------------

namespace {

// An address of the table: the bytes of the address as 32-bit words, each in host order.
std::optional<std::vector<std::uint8_t>> table_address(std::string_view hex) {
  if (hex.empty() || hex.size() % 8 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    std::uint32_t word = 0;
    auto [end, ec] = std::from_chars(hex.data() + at, hex.data() + at + 8, word, 16);
    if (ec != std::errc() || end != hex.data() + at + 8) return std::nullopt;
    std::array<std::uint8_t, 4> raw{};
    std::memcpy(raw.data(), &word, raw.size());
    bytes.insert(bytes.end(), raw.begin(), raw.end());
  }
  return bytes;
}

std::vector<std::uint8_t> address_bytes(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// "ADDR:PORT" of the table against an endpoint; an IPv4 endpoint also matches its mapped form.
bool table_endpoint_is(std::string_view field, const tcp::endpoint& want) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned port = 0;
  const std::string_view port_hex = field.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  if (ec != std::errc() || end != port_hex.data() + port_hex.size() || port != want.port()) {
    return false;
  }
  std::optional<std::vector<std::uint8_t>> got = table_address(field.substr(0, colon));
  if (!got) return false;
  if (*got == address_bytes(want.address())) return true;
  if (want.address().is_v4() && got->size() == 16) {
    const asio::ip::address_v6 mapped =
        asio::ip::make_address_v6(asio::ip::v4_mapped, want.address().to_v4());
    return *got == address_bytes(mapped);
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> tcp_socket_uid(std::string_view table, const tcp::endpoint& local,
                                            const tcp::endpoint& remote) {
  // Lines: sl local rem st queues timer retrnsmt uid ...; the first line names the columns.
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sl, loc, rem, st, queues, timer, retr, uid;
    if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    if (!table_endpoint_is(loc, local) || !table_endpoint_is(rem, remote)) continue;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    if (ec == std::errc() && end == uid.data() + uid.size()) return value;
  }
  return std::nullopt;
}

asio::awaitable<UsbRelayEnd> relay_usbip(tcp::socket& socket, Stream& stream, std::size_t buffer) {
  UsbRelayEnd end;
  auto fail_both = [&](Error e) {
    if (!end.error) end.error = std::move(e);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    stream.reset(0);
    stream.stop_sending(0);
  };
  auto from_peer = [&]() -> asio::awaitable<void> {
    RelayBuffer buf(std::min(buffer, kRelayBufferFirst), buffer);
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(buf.space(), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, written] = co_await asio::async_write(socket, asio::buffer(buf.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
        if (wec) {
          fail_both(vq::msg::io_error(wec));
          co_return;
        }
        end.to_socket += n;
        buf.filled(n);
      }
      if (ec == asio::error::eof || (!ec && n == 0)) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (ec) {
        fail_both(vq::msg::io_error(ec));
        co_return;
      }
    }
  };
  auto to_peer = [&]() -> asio::awaitable<void> {
    RelayBuffer buf(std::min(buffer, kRelayBufferFirst), buffer);
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(buf.space(), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
        if (wec) {
          fail_both(vq::msg::io_error(wec));
          co_return;
        }
        end.to_peer += n;
        buf.filled(n);
      }
      if (ec == asio::error::eof || (!ec && n == 0)) {
        stream.finish();
        co_return;
      }
      if (ec) {
        fail_both(vq::msg::io_error(ec));
        co_return;
      }
    }
  };
  co_await (from_peer() && to_peer());
  co_return end;
}

asio::awaitable<Result<void>> usb_reply(Stream& stream, std::string message) {
  co_return co_await refuse_in_service(stream, std::move(message));
}

std::string export_answer(const UsbDev& dev, const UsbInfo& info) {
  nlohmann::json answer = {{"dev", usb_dev_value(dev)},
                           {"devid", info.busnum << 16 | info.devnum},
                           {"info", usb_info_value(info)},
                           {"speed", info.speed}};
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<void>> export_usb(DaemonContext& ctx, Stream& stream, std::string busid,
                                         std::string peer_label) {
  if (!is_busid(busid)) {
    std::string malformed = fmt::format("{} 不是 USB 设备的 busid（像 1-2、3-1.4）", busid);
    co_return co_await usb_reply(stream, std::move(malformed));
  }
  std::optional<std::string> found = find_usbipd();
  if (!found) {
    std::string missing = usbipd_missing_message();
    co_return co_await usb_reply(stream, std::move(missing));
  }
  const std::string usbipd = *found;
  asio::any_io_executor pool = peer_blocking_pool(ctx);
  UsbShares& shares = *ctx.storage.usb_shares;
  co_await clean_leftover_shares(pool, shares);

  // Whether this export makes the binding: known from the list when it reads, else from the
  // bind's own answer, so that a device the user shared is never unbound on a guess.
  Result<std::vector<UsbEntry>> before = co_await usbipd_state_entries(pool, usbipd);
  bool we_bound = !before || !guid_of(*before, busid).has_value();
  std::optional<std::string> guid;
  std::optional<Error> failure;

  std::vector<std::string> bind_args{"bind", "--busid", busid};
  Result<ToolResult> bound = co_await run_tool(pool, usbipd, std::move(bind_args));
  if (!bound) {
    if (!before) we_bound = false;
    failure = bound.error();
  } else {
    const bool already = contains_already(bound->output);
    if (!before) we_bound = bound->code == 0 && !already;
    if (bound->code != 0 && !already) {
      failure = Error::io(vq::IoKind::other,
                          fmt::format("usbipd bind --busid {}：{}", busid, bound->output));
    }
  }
  if (!failure && we_bound) {
    Result<std::vector<UsbEntry>> after = co_await usbipd_state_entries(pool, usbipd);
    if (after) guid = guid_of(*after, busid);
    if (guid) remember_share(shares, *guid);
  }

  std::optional<Imported> imported;
  if (!failure) {
    Result<Imported> got = co_await import_from_usbipd(busid);
    if (got) {
      imported.emplace(std::move(*got));
    } else {
      failure = got.error();
    }
  }
  if (failure) {
    if (we_bound) co_await unshare_usb(pool, shares, usbipd, busid, guid);
    std::string said = fmt::format("{} 导出不了 {}：{}", device_name(), busid, full_text(*failure));
    co_return co_await usb_reply(stream, std::move(said));
  }

  const UsbInfo& info = imported->info;
  std::optional<UsbDev> dev;
  try {
    auto lookup = [] { return usbipd_state(); };
    Result<std::vector<UsbDev>> listed = co_await run_blocking(pool, std::move(lookup));
    if (listed) {
      for (const UsbDev& d : *listed) {
        if (d.busid == busid) {
          dev = d;
          break;
        }
      }
    }
  } catch (const std::exception&) {
    // A failed lookup only costs the description.
  }
  if (!dev) {
    dev.emplace();
    dev->busid = busid;
    dev->vid_pid = fmt::format("{:04x}:{:04x}", info.vendor, info.product);
  }
  // The description is the device's own product string: no line breaks into the log.
  usb_share_log()->info("[{}] USB {} 经 usbipd 导出了（{} {}）", peer_label, busid, dev->vid_pid,
                        vq::clean_claimed_text(dev->name, 200));

  std::optional<std::string> answer = export_answer(*dev, info);
  Result<void> written = co_await write_resp(stream, true, std::move(answer));
  if (!written) {
    if (we_bound) co_await unshare_usb(pool, shares, usbipd, busid, guid);
    co_return written;
  }
  UsbRelayEnd end = co_await relay_usbip(imported->socket, stream, kRelayBufferMax);
  if (we_bound) co_await unshare_usb(pool, shares, usbipd, busid, guid);
  if (end.error) {
    usb_share_log()->info("[{}] USB {} 还回本机了（{}）", peer_label, busid, full_text(*end.error));
  } else {
    usb_share_log()->info("[{}] USB {} 还回本机了（发 {}、收 {} 字节）", peer_label, busid,
                          end.to_socket, end.to_peer);
  }
  error_code ignored;
  imported->socket.close(ignored);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_usb_request(DaemonContext& ctx, Stream& stream, std::string op,
                                                std::string busid, std::string peer_label) {
  if (op == "list") {
    Result<std::vector<UsbDev>> listed = Error::msg("");
    try {
      auto list_job = [] { return usbipd_state(); };
      listed = co_await run_blocking(peer_blocking_pool(ctx), std::move(list_job));
    } catch (const std::exception& e) {
      co_return Error::msg(e.what());
    }
    const bool listed_ok = listed.has_value();
    std::optional<std::string> list_why =
        listed_ok ? usb_list_json(*listed) : full_text(listed.error());
    Result<void> list_written = co_await write_resp(stream, listed_ok, std::move(list_why));
    if (!list_written) co_return list_written;
    co_await finish_and_wait(stream, std::chrono::seconds(5));
    co_return Result<void>{};
  }
  if (op == "export") {
    co_return co_await export_usb(ctx, stream, std::move(busid), std::move(peer_label));
  }
  if (op == "install") {
    // The same fixed installation as the local one: nothing of the peer's reaches the command.
    Result<std::string> installed = co_await install_driver(ctx, kShareDriver);
    std::optional<std::string> install_why =
        installed ? fmt::format("{} 的 USB 分享工具 usbipd 装好了（{}）", device_name(), *installed)
                  : full_text(installed.error());
    const bool install_ok = installed.has_value();
    Result<void> install_written = co_await write_resp(stream, install_ok, std::move(install_why));
    if (install_written) stream.finish();
    co_return install_written;
  }
  std::string unknown = fmt::format("USB 不认识 {}（只有 list、export、install）", op);
  co_return co_await usb_reply(stream, std::move(unknown));
}

asio::awaitable<Result<void>> serve_usb_peer(PeerRequest& request, const vq::msg::req::Usb& usb) {
  co_return co_await serve_usb_request(request.ctx, request.stream, usb.op, usb.busid,
                                       request.conn->peer().id);
}

asio::awaitable<void> clean_leftover_shares_of(std::shared_ptr<DaemonContext> ctx) {
  co_await clean_leftover_shares(peer_blocking_pool(*ctx), *ctx->storage.usb_shares);
}

}  // namespace tolva
