// The sending side of a file transfer: one file, directory tree or link as file records with
// the raw data between them, resumable from the receiver's part file for large files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/files/files_io.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// Largest record a transfer reads.
inline constexpr std::size_t kFileRecordMax = 65536;
// File data moves in pieces of this size: large enough that the pool hop per piece costs
// nothing next to the transport.
inline constexpr std::size_t kFileCopyBuffer = 1024 * 1024;
// Application code of a stream reset that abandons a file body.
inline constexpr std::uint64_t kAbandonedBody = 1;

// What a sender says of an entry it leaves out: its path below the top item, bytes that are not
// UTF-8 written as "\xff", and why.
std::string not_utf8_note(std::string_view escaped_rel);
std::string special_file_note(std::string_view rel);
std::string data_dir_note(std::string_view rel);

// A directory below the top that a peer's transfer leaves out, with all below it: true for the
// daemon's own data directory (data_dir_note names it). Judged on the directory's own metadata.
using LeaveOut = std::function<bool(const struct stat&)>;

// The texts of left-out entries that an `end` record carries: all of them while they fit in a
// few kilobytes, so that the record stays far below the record limit.
inline constexpr std::size_t kSkippedNamesBudget = 8192;

struct SendTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // announced sizes, resumed files in full
  std::uint64_t saved = 0;  // accepted resume offsets: bytes not sent again
  // Entries left out, in walk order: names that are not UTF-8 (nothing below such a directory
  // is read) and special files (FIFOs, sockets, devices).
  std::vector<std::string> skipped{};
  // Links sent as links, "rel → target" (the top item's own name for its empty rel): no
  // receiver creates them.
  LinkNotes links{};
};

// Sends `path` (a file, a directory with everything below it, or a link as a link) and the
// closing `end` record, which names what was left out. On an error the caller writes the `error`
// record, unless the error came in the middle of a file's data: the stream was then reset, so
// that the receiver cannot take later bytes for file data, and writing fails. File system calls
// run on `blocking`.
template <TransferStream S>
boost::asio::awaitable<vq::Result<SendTotals>> send_files(S& stream, std::filesystem::path path,
                                                          boost::asio::any_io_executor blocking);

// Where a sender tells that a file goes again from its start: the receiver's part file held
// other bytes. Without one it is logged; the command line prints it as its own line.
using SendNote = std::function<void(const std::string&)>;

struct SendOptions {
  LeaveOut leave_out{};  // empty: nothing left out
  SendNote note{};       // empty: logged
};

// The same with `options`. (No default argument: GCC copies a coroutine's defaulted argument
// bytewise, which a function object does not survive.)
template <TransferStream S>
boost::asio::awaitable<vq::Result<SendTotals>> send_files(S& stream, std::filesystem::path path,
                                                          boost::asio::any_io_executor blocking,
                                                          SendOptions options);

// The same for an item already open, announced as `path`: `item` is an O_PATH descriptor of the
// item itself (a final link not followed). It and everything below it are reached through
// descriptors only, each entry by its own name without following a link: nothing renamed into
// the tree while it goes out leads out of it.
template <TransferStream S>
boost::asio::awaitable<vq::Result<SendTotals>> send_opened(S& stream, std::filesystem::path path,
                                                           UniqueFd item,
                                                           boost::asio::any_io_executor blocking);
template <TransferStream S>
boost::asio::awaitable<vq::Result<SendTotals>> send_opened(S& stream, std::filesystem::path path,
                                                           UniqueFd item,
                                                           boost::asio::any_io_executor blocking,
                                                           SendOptions options);

// One `file` record and its data; returns the accepted resume offset (0 when none).
template <TransferStream S>
boost::asio::awaitable<vq::Result<std::uint64_t>> send_one_file(
    S& stream, std::filesystem::path path, std::string rel, std::optional<std::string> name,
    FileMeta meta, boost::asio::any_io_executor blocking);

extern template boost::asio::awaitable<vq::Result<SendTotals>> send_files(
    vq::net::Stream&, std::filesystem::path, boost::asio::any_io_executor);
extern template boost::asio::awaitable<vq::Result<SendTotals>> send_files(
    CtlStream&, std::filesystem::path, boost::asio::any_io_executor);
extern template boost::asio::awaitable<vq::Result<SendTotals>> send_files(
    vq::net::Stream&, std::filesystem::path, boost::asio::any_io_executor, SendOptions);
extern template boost::asio::awaitable<vq::Result<SendTotals>> send_files(
    CtlStream&, std::filesystem::path, boost::asio::any_io_executor, SendOptions);
extern template boost::asio::awaitable<vq::Result<SendTotals>> send_opened(
    vq::net::Stream&, std::filesystem::path, UniqueFd, boost::asio::any_io_executor);
extern template boost::asio::awaitable<vq::Result<SendTotals>> send_opened(
    CtlStream&, std::filesystem::path, UniqueFd, boost::asio::any_io_executor);
extern template boost::asio::awaitable<vq::Result<SendTotals>> send_opened(
    vq::net::Stream&, std::filesystem::path, UniqueFd, boost::asio::any_io_executor, SendOptions);
extern template boost::asio::awaitable<vq::Result<std::uint64_t>> send_one_file(
    vq::net::Stream&, std::filesystem::path, std::string, std::optional<std::string>, FileMeta,
    boost::asio::any_io_executor);
extern template boost::asio::awaitable<vq::Result<std::uint64_t>> send_one_file(
    CtlStream&, std::filesystem::path, std::string, std::optional<std::string>, FileMeta,
    boost::asio::any_io_executor);

// The name the top item is announced under: its last component, "root" when it has none.
std::string top_name(const std::filesystem::path& path);

// Fails, naming the path with its odd bytes escaped, when the top item's own name cannot travel
// in a record (bytes that are not UTF-8): there is nothing else to send then. Entries below it
// with such names are left out and named by the walk instead.
vq::Result<void> check_top_name(const std::filesystem::path& path);

}  // namespace tolva
