// The copy and listing commands: file transfers run on the daemon's relayed stream with the
// same sender and receiver as the daemon's own, and listings read up to their closing record.
#include "vqs/copy.hpp"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "tolva/files/files_recv.hpp"
#include "tolva/files/files_send.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record_json.hpp"

namespace vqs {

// ---- copy
// -----------------------------------------------------------------------------------------

Result<CopyPlan> plan_copy(std::string_view source, std::string_view target) {
  bool from_peer = source.starts_with(":");
  bool to_peer = target.starts_with(":");
  if (from_peer == to_peer) return Error::msg("源和目标正好有一个是对方的路径（前面加冒号）");
  if (from_peer) {
    return CopyPlan{CopyDirection::download, std::string(source.substr(1)), std::string(target)};
  }
  return CopyPlan{CopyDirection::upload, std::string(target.substr(1)), std::string(source)};
}

std::string format_copy_summary(CopyDirection direction, std::uint64_t files, std::uint64_t bytes,
                                std::uint64_t moved, double seconds) {
  double mb = static_cast<double>(bytes) / 1e6;
  double moved_mb = static_cast<double>(moved) / 1e6;
  return std::string(direction == CopyDirection::upload ? "上传" : "下载") + " " +
         std::to_string(files) + " 个文件，" + fixed1(mb) + " MB，" + fixed1(seconds) + " 秒，" +
         fixed1(moved_mb / std::max(seconds, 0.001)) + " MB/s\n";
}

std::string format_left_out(std::uint64_t skipped, const std::vector<std::string>& notes,
                            const tolva::LinkNotes& links) {
  std::string out;
  // Names come from the peer: nothing in them may drive the terminal.
  for (const std::string& note : notes) out += "  跳过 " + escape_controls(note) + "\n";
  if (skipped > notes.size()) out += fmt::format("  ……还有 {} 项没列出\n", skipped - notes.size());
  for (const std::string& link : links.lines()) {
    out += "  跳过 " + escape_controls(link) + "（符号链接，cp 不带）\n";
  }
  if (links.more() != 0) out += fmt::format("  ……还有 {} 个符号链接没列出\n", links.more());
  const std::uint64_t all = std::max<std::uint64_t>(skipped, notes.size()) + links.count();
  if (all != 0) out += fmt::format("跳过 {} 项，没传（见上）\n", all);
  return out;
}

namespace {

constexpr std::string_view kResumeHint = "传到一半断了；再跑一次同样的 cp，8 MB 以上的文件会接着传";

struct CopyTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t resumed = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> notes;
  tolva::LinkNotes links;
};

// A failure of the transfer itself, with the hint to run it again where that helps: only when
// the transfer broke off (the stream failed or ended early: each such text of the sender and
// receiver says "断了"), not for a source that is missing or no file, nor a refused target.
Error transfer_failure(const Error& e) {
  const vq::IoKind kind = e.kind();
  const bool broke = kind == vq::IoKind::unexpected_eof || kind == vq::IoKind::broken_pipe ||
                     kind == vq::IoKind::connection_reset || kind == vq::IoKind::timed_out ||
                     e.text().find("断了") != std::string::npos;
  if (!broke || tolva::is_busy_refusal(e.text())) return e;
  return e.context(std::string(kResumeHint));
}

// No buffer of its own around the stream: records leave in one write each and file data
// moves in pieces of a megabyte, so a buffer would only add a copy.
Task<Result<CopyTotals>> receive_into(CtlStream& stream, fs::path local,
                                      boost::asio::any_io_executor blocking) {
  // The note of a resumed file is the command's own line, not a log line.
  auto note = [](const std::string& text) { std::cerr << escape_controls(text) << "\n"; };
  Result<tolva::ReceiveTotals> got =
      co_await tolva::receive_files(stream, std::move(local), std::move(blocking), note);
  if (!got) co_return got.error();
  co_return CopyTotals{got->files,   got->bytes,         got->saved,
                       got->skipped, got->skipped_names, got->links};
}

Task<Result<CopyTotals>> send_from(CtlStream& stream, fs::path local,
                                   boost::asio::any_io_executor blocking) {
  // A file that goes again from its start is told on the command's own line.
  tolva::SendOptions options{
      {}, [](const std::string& text) { std::cerr << escape_controls(text) << "\n"; }};
  Result<tolva::SendTotals> sent =
      co_await tolva::send_files(stream, std::move(local), std::move(blocking), std::move(options));
  if (!sent) co_return sent.error();
  co_return CopyTotals{sent->files,          sent->bytes,   sent->saved,
                       sent->skipped.size(), sent->skipped, sent->links};
}

}  // namespace

Task<CmdResult> cmd_cp(fs::path dir, std::string peer, std::string source, std::string target) {
  const auto start = std::chrono::steady_clock::now();
  Result<CopyPlan> plan = plan_copy(source, target);
  if (!plan) co_return plan.error();
  // File system calls, one at a time, off the command's only thread.
  boost::asio::thread_pool blocking(1);
  vq::msg::Req request;
  if (plan->direction == CopyDirection::download) {
    request = vq::msg::req::Get{plan->remote};
  } else {
    // A top item whose name cannot travel leaves nothing to send: the peer is not even asked.
    if (Result<void> named = tolva::check_top_name(plan->local); !named) co_return named.error();
    request = vq::msg::req::Put{plan->remote};
  }
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return opened.error();
  CtlStream& stream = opened->stream;
  CopyTotals totals;
  if (plan->direction == CopyDirection::download) {
    Result<CopyTotals> got = co_await receive_into(stream, plan->local, blocking.get_executor());
    if (!got) co_return transfer_failure(got.error());
    totals = std::move(*got);
  } else {
    Result<CopyTotals> sent = co_await send_from(stream, plan->local, blocking.get_executor());
    if (!sent) co_return transfer_failure(sent.error());
    totals = std::move(*sent);
    stream.shutdown_send();
    if (totals.resumed != 0) {
      std::cerr << "续传：上次已经传过去 " << fixed1(static_cast<double>(totals.resumed) / 1e6)
                << " MB，这次接着传\n";
    }
    auto result = co_await vq::msg::read_msg_max<vq::msg::FileMsg>(stream, kReplyMax);
    if (!result) co_return result.error();
    if (!*result) co_return Error::msg("对方没回结果就断了");
    if (const auto* end = std::get_if<vq::msg::file_msg::End>(&**result)) {
      totals.files = end->files;
      totals.bytes = end->bytes;
    } else if (const auto* error = std::get_if<vq::msg::file_msg::Error>(&**result)) {
      co_return Error::msg("对方没收完：" + error->why);
    } else {
      co_return Error::msg("对方没回结果就断了");
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t moved = totals.bytes - std::min(totals.resumed, totals.bytes);
  std::cerr << format_copy_summary(plan->direction, totals.files, totals.bytes, moved, seconds);
  // As rsync does: what was left out is named, and the status says that the copy is not whole.
  const std::string left_out = format_left_out(totals.skipped, totals.notes, totals.links);
  std::cerr << left_out;
  co_return left_out.empty() ? 0 : 1;
}

// ---- listing
// ---------------------------------------------------------------------------------------

Task<Result<Listing>> recv_listing(CtlStream& stream) {
  Listing listing;
  std::size_t held = 0;
  while (true) {
    Result<std::optional<vq::msg::ListMsg>> read =
        co_await vq::msg::read_msg_max<vq::msg::ListMsg>(stream, kReplyMax);
    if (!read) co_return read.error();
    if (!*read) co_return Error::msg("没收到结束就断了");
    vq::msg::ListMsg& msg = **read;
    if (auto* entries = std::get_if<vq::msg::list_msg::Entries>(&msg)) {
      for (auto& e : entries->entries) {
        held += e.name.size() + e.kind.size() + kListingEntryShare;
        if (held > kListingMaxBytes) {
          co_return Error::msg(
              fmt::format("对方的列表太大（超过 {} MiB），不收了", kListingMaxBytes >> 20));
        }
        listing.entries.push_back(std::move(e));
      }
    } else if (auto* end = std::get_if<vq::msg::list_msg::End>(&msg)) {
      listing.path = std::move(end->path);
      listing.parent = std::move(end->parent);
      co_return listing;
    } else {
      co_return Error::msg(std::get<vq::msg::list_msg::Error>(msg).why);
    }
  }
}

std::string format_listing(Listing listing, bool json) {
  if (json) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : listing.entries) {
      nlohmann::json o{{"name", e.name}, {"kind", e.kind}, {"size", e.size}, {"mtime", e.mtime}};
      if (e.link) o["link"] = true;
      entries.push_back(std::move(o));
    }
    nlohmann::json out{
        {"entries", std::move(entries)},
        {"parent", listing.parent ? nlohmann::json(*listing.parent) : nlohmann::json()},
        {"path", listing.path}};
    return pretty(out) + "\n";
  }
  std::stable_sort(listing.entries.begin(), listing.entries.end(),
                   [](const vq::msg::ListEntry& a, const vq::msg::ListEntry& b) {
                     bool ad = a.kind == "dir";
                     bool bd = b.kind == "dir";
                     if (ad != bd) return ad;
                     return a.name < b.name;
                   });
  // Names come from the peer: nothing in them may drive the terminal.
  std::string out = escape_controls(listing.path) + "\n";
  for (const auto& e : listing.entries) {
    std::string type = e.link ? "l" : e.kind == "file" ? "-" : e.kind == "dir" ? "d" : "?";
    out += type + " " + pad_left(std::to_string(e.size), 12) + " " + format_utc_minute(e.mtime) +
           " " + escape_controls(e.name) + (e.kind == "dir" ? "/" : "") + "\n";
  }
  return out;
}

Task<CmdResult> cmd_ls(fs::path dir, std::string peer, std::string path, bool json) {
  vq::msg::Req request = vq::msg::req::List{std::move(path)};
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return opened.error();
  Result<Listing> listing = co_await recv_listing(opened->stream);
  opened->stream = CtlStream();
  if (!listing) co_return listing.error();
  std::cout << format_listing(std::move(*listing), json);
  co_return 0;
}

}  // namespace vqs
