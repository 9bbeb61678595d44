// The receiving side of a file transfer: where each item lands, the checks of peer paths, the
// hidden temporary and part files, resume from a part file's length, and free names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/files/files_io.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_file.hpp"

namespace tolva {

// The totals of the sender's closing `end` record, with what the receiver saw itself.
struct ReceiveTotals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t saved = 0;  // bytes that part files already held: not sent again
  // What the sender left out (names that are not UTF-8, special files): the count, and the
  // texts it had room for.
  std::uint64_t skipped = 0;
  std::vector<std::string> skipped_names{};
  // Link records, "rel → target" (the top item's name for its empty rel): never created.
  LinkNotes links{};
  // Where the top item went.
  std::filesystem::path top{};
};

// The hidden files that one daemon run's receivers write, each with the transfer that writes
// it. A transfer whose peer came back on a new connection cannot bring anything more, yet its
// stream waits until the old connection times out; the same file from the same peer takes such
// a transfer's place instead of being refused meanwhile.
class ReceiveLocks {
 public:
  explicit ReceiveLocks(mode_t umask = 022) : umask_(umask) {}
  struct Writer {
    std::string peer;            // who sends the file
    std::function<bool()> gone;  // its stream can bring nothing more
    std::function<void()> stop;  // ends its wait for data; any thread
  };
  // `hidden` is written by `writer` from now on; the token releases it.
  std::uint64_t hold(const std::filesystem::path& hidden, Writer writer);
  void release(const std::filesystem::path& hidden, std::uint64_t token);
  // Stops the writer of `hidden` when it is `peer`'s and gone; whether it did.
  bool stop_gone(const std::filesystem::path& hidden, std::string_view peer);
  // The run's umask, read once: reading it costs a file read, too much for every file.
  mode_t umask() const { return umask_; }

 private:
  const mode_t umask_;
  struct Held {
    std::uint64_t token = 0;
    Writer writer;
  };
  std::mutex mutex_;
  std::map<std::string, Held, std::less<>> held_;
  std::uint64_t next_ = 1;
};

// Who a receive runs for. Without `locks` (the command-line client, which is its own process)
// another transfer's hidden file is only ever refused.
struct ReceiveOwner {
  std::shared_ptr<ReceiveLocks> locks;
  ReceiveLocks::Writer self;
};

// Where a receiver tells that a file continues from its part file. Without one it is logged;
// the command line prints it as its own line.
using ReceiveNote = std::function<void(const std::string&)>;

// Told a part file's path and length when a body that stopped keeps it for a later resume.
using ReceiveKept = std::function<void(const std::filesystem::path&, std::uint64_t)>;

// What a receiver of a user's own copy does beyond the daemon's way.
struct ReceiveOptions {
  // The top item does not replace whatever already holds its name: it takes the first free
  // "name (n)" beside it (unique_name), and a top file is renamed into place only while its
  // name is still free. A part file of the plain name still resumes. No file below it replaces
  // one either (one sent twice, one put there meanwhile).
  bool keep_existing = false;
  // Told once where the top item goes, with a top file's size, before its data is read (a
  // file small enough to travel in one piece: right after it is in place).
  std::function<void(const std::filesystem::path&, std::optional<std::uint64_t>)> on_top{};
  // Told the bytes a part file already holds when a file continues from it.
  std::function<void(std::uint64_t)> on_resumed{};
  // Told where a stopped file's part file stays, with its length.
  ReceiveKept on_kept{};
  // Blocking, on the pool. Asked of the top item's path, of each directory before it is made and
  // of the folder of the files that go into it: a failure ends the transfer with its cause.
  std::function<vq::Result<void>(const std::filesystem::path&)> may_write{};
  // Who the receive runs for, where another transfer's file may be taken over.
  ReceiveOwner owner{};
  // The top item's own place below `dest` (a directory), a checked relative path whose last
  // name it takes whatever the sender calls it: the directories on the way are made or opened
  // one by one without following a link, as a tree's are.
  std::optional<std::filesystem::path> place{};
};

// Receives one transfer into `dest` (a directory the top item goes into, or the top item's own
// path) up to the sender's `end` record. The caller then answers with `end` or `error`. `dest`
// and the directories above the top item are the user's and followed as named; below the top
// item everything is made or opened through the descriptors of directories that this transfer
// sent, with no link followed, and a record whose directory was not sent is refused. A top
// link ends the tree: nothing may follow it.
template <TransferStream S>
boost::asio::awaitable<vq::Result<ReceiveTotals>> receive_files(
    S& stream, std::filesystem::path dest, boost::asio::any_io_executor blocking,
    ReceiveNote note = {});
// The same with `options`. (No default argument: GCC copies a coroutine's defaulted argument
// bytewise, which a string does not survive.)
template <TransferStream S>
boost::asio::awaitable<vq::Result<ReceiveTotals>> receive_files(
    S& stream, std::filesystem::path dest, boost::asio::any_io_executor blocking, ReceiveNote note,
    ReceiveOptions options);

// One file's data into its hidden temporary file (or, with `resume`, its part file, answering
// with the part file's length first), blocks of zeros left as holes, then renamed to `target`
// once it holds exactly the announced size; it gets the permission bits of its `mode`, masked by
// the umask. The hidden file is written only while this transfer holds its lock: another
// transfer into the same target fails at once (unless `owner` may take the other one's place),
// and a resumable one tells the sender so before any data. A resumable body that breaks off, or
// that the sender ends early, keeps its part file; one that the sender resets is discarded,
// since its tail cannot be trusted. Returns the resume offset taken.
template <TransferStream S>
boost::asio::awaitable<vq::Result<std::uint64_t>> receive_one_file(
    S& stream, std::filesystem::path target, vq::msg::file_msg::File record,
    boost::asio::any_io_executor blocking, ReceiveNote note = {});
template <TransferStream S>
boost::asio::awaitable<vq::Result<std::uint64_t>> receive_one_file(
    S& stream, std::filesystem::path target, vq::msg::file_msg::File record,
    boost::asio::any_io_executor blocking, ReceiveNote note, ReceiveOwner owner);

extern template boost::asio::awaitable<vq::Result<ReceiveTotals>> receive_files(
    vq::net::Stream&, std::filesystem::path, boost::asio::any_io_executor, ReceiveNote,
    ReceiveOptions);
extern template boost::asio::awaitable<vq::Result<ReceiveTotals>> receive_files(
    CtlStream&, std::filesystem::path, boost::asio::any_io_executor, ReceiveNote, ReceiveOptions);
extern template boost::asio::awaitable<vq::Result<std::uint64_t>> receive_one_file(
    vq::net::Stream&, std::filesystem::path, vq::msg::file_msg::File, boost::asio::any_io_executor,
    ReceiveNote);
extern template boost::asio::awaitable<vq::Result<std::uint64_t>> receive_one_file(
    CtlStream&, std::filesystem::path, vq::msg::file_msg::File, boost::asio::any_io_executor,
    ReceiveNote);
extern template boost::asio::awaitable<vq::Result<ReceiveTotals>> receive_files(
    vq::net::Stream&, std::filesystem::path, boost::asio::any_io_executor, ReceiveNote);
extern template boost::asio::awaitable<vq::Result<ReceiveTotals>> receive_files(
    CtlStream&, std::filesystem::path, boost::asio::any_io_executor, ReceiveNote);
extern template boost::asio::awaitable<vq::Result<std::uint64_t>> receive_one_file(
    vq::net::Stream&, std::filesystem::path, vq::msg::file_msg::File, boost::asio::any_io_executor,
    ReceiveNote, ReceiveOwner);
extern template boost::asio::awaitable<vq::Result<std::uint64_t>> receive_one_file(
    CtlStream&, std::filesystem::path, vq::msg::file_msg::File, boost::asio::any_io_executor,
    ReceiveNote, ReceiveOwner);

// The run's table of hidden files being written (a DaemonContext member).
std::shared_ptr<ReceiveLocks> make_receive_locks();

// Whether an error text is a receiver's refusal of a target that another transfer is writing.
bool is_busy_refusal(std::string_view text);

// The top item's path: `name` ("root" when none) under `dest` when that is a directory, else
// `dest` itself. The name must be one plain component.
vq::Result<std::filesystem::path> put_target(const std::optional<std::string>& name,
                                             const std::filesystem::path& dest, bool dest_is_dir);

using vq::msg::temp_path;

// Blocking. Creates the directory and its missing parents; an existing one is fine. True when
// the directory itself was made.
vq::Result<bool> make_dirs(const std::filesystem::path& dir);

// `name`, or the first "stem (n)ext" with n = 1, 2, ... that is not taken. The extension is the
// text from the last dot; a name without a dot or with its only dot first has none.
std::string unique_name(std::string_view name, const std::set<std::string, std::less<>>& taken);

}  // namespace tolva
