// File transfers between two QUIC endpoints in the test process: trees, resume, broken and
// shrinking bodies, path checks, listings and free names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tolva/core/pipe.hpp"
#include "tolva/files/files_io.hpp"
#include "tolva/files/files_list.hpp"
#include "tolva/files/files_recv.hpp"
#include "tolva/files/files_send.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva::test;
using namespace vq::aio::race_operators;
namespace fs = std::filesystem;
namespace fm = vq::msg::file_msg;
using tolva::ReceiveTotals;
using tolva::SendTotals;
using vq::Result;
using vq::msg::FileMsg;
using vq::net::Stream;
using vq::test::TempDir;

constexpr std::uint64_t MiB = 1024 * 1024;
const std::string kUnsafe = "不安全的路径（或者这个系统上放不下的名字）：";

void put_file(const fs::path& p, const std::vector<std::uint8_t>& bytes, std::int64_t mtime = 0) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (mtime != 0) {
    timespec times[2]{{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
}

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// Every file and directory below `root` (links as links), with what each holds.
std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>, std::int64_t>> tree_of(
    const fs::path& root) {
  std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>, std::int64_t>> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    if (it->is_symlink()) {
      out.emplace_back(rel.string(), "link", std::vector<std::uint8_t>(), 0);
    } else if (it->is_directory()) {
      out.emplace_back(rel.string(), "dir", std::vector<std::uint8_t>(), 0);
    } else {
      out.emplace_back(rel.string(), "file", file_bytes(it->path()), mtime_of(it->path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What the receiving end of a raw stream saw: each record, with the data of files counted.
struct Seen {
  std::vector<FileMsg> records;
  std::vector<std::vector<std::uint8_t>> bodies;
};

class FileTransferTest : public LoopbackPair {
 protected:
  struct Outcome {
    Result<SendTotals> sent;
    Result<ReceiveTotals> got;
  };

  // send_files on one end, receive_files on the other. (No default argument for the options:
  // GCC copies a coroutine's defaulted argument bytewise, which their strings do not survive.)
  asio::awaitable<Outcome> transfer(const fs::path& src, const fs::path& dest) {
    return transfer(src, dest, tolva::ReceiveOptions{});
  }
  asio::awaitable<Outcome> transfer(const fs::path& src, const fs::path& dest,
                                    tolva::ReceiveOptions options) {
    Conns c = co_await connect();
    Stream out = must(co_await c.out.open_bi());
    auto send = [&]() -> asio::awaitable<Result<SendTotals>> {
      Result<SendTotals> r = co_await tolva::send_files(out, src, blocking());
      out.finish();
      co_return r;
    };
    auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
      Stream in = must(co_await c.in.accept_bi());
      co_return co_await tolva::receive_files(in, dest, blocking(), {}, std::move(options));
    };
    auto [sent, got] = co_await (send() && receive());
    co_return Outcome{std::move(sent), std::move(got)};
  }

  // receive_files against a sender that writes `records` (and `data` after the first file
  // record), then ends its side.
  asio::awaitable<Result<ReceiveTotals>> receive_raw(const std::vector<FileMsg>& records,
                                                     const fs::path& dest,
                                                     std::vector<std::uint8_t> data = {}) {
    Conns c = co_await connect();
    Stream out = must(co_await c.out.open_bi());
    auto send = [&]() -> asio::awaitable<void> {
      bool data_sent = false;
      for (const FileMsg& r : records) {
        must(co_await vq::msg::write_msg(out, r));
        const auto* f = std::get_if<fm::File>(&r);
        if (f == nullptr || data_sent) continue;
        if (f->resume) (void)co_await vq::msg::read_msg<FileMsg>(out);
        if (!data.empty()) co_await asio::async_write(out, asio::buffer(data), asio::use_awaitable);
        data_sent = true;
      }
      out.finish();
    };
    auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
      Stream in = must(co_await c.in.accept_bi());
      co_return co_await tolva::receive_files(in, dest, blocking());
    };
    co_return co_await (send() && receive());
  }

  // send_files against a reader that answers every resumable file with `offset` (or with the
  // reply given) and keeps what it read. `before_reply` runs as a resumable file's record
  // arrives, while the sender waits; with `item`, send_opened sends it as `src`.
  asio::awaitable<std::pair<Result<SendTotals>, Seen>> send_raw(
      const fs::path& src, std::optional<FileMsg> reply = std::nullopt, std::uint64_t offset = 0,
      std::function<void()> before_reply = {}, tolva::UniqueFd item = tolva::UniqueFd()) {
    Conns c = co_await connect();
    Stream out = must(co_await c.out.open_bi());
    auto send = [&]() -> asio::awaitable<Result<SendTotals>> {
      // Not one conditional expression of two co_awaits: GCC destroys its result twice.
      Result<SendTotals> r = SendTotals{};
      if (item) {
        r = co_await tolva::send_opened(out, src, std::move(item), blocking());
      } else {
        r = co_await tolva::send_files(out, src, blocking());
      }
      out.finish();
      co_return r;
    };
    auto read = [&]() -> asio::awaitable<Seen> {
      Stream in = must(co_await c.in.accept_bi());
      Seen seen;
      for (;;) {
        Result<std::optional<FileMsg>> r = co_await vq::msg::read_msg<FileMsg>(in);
        if (!r || !*r) break;
        seen.records.push_back(**r);
        const auto* f = std::get_if<fm::File>(&**r);
        if (f == nullptr) continue;
        std::uint64_t skip = 0;
        if (f->resume) {
          if (before_reply) before_reply();
          if (reply) {
            must(co_await vq::msg::write_msg(in, *reply));
            if (!std::holds_alternative<fm::Offset>(*reply)) break;
            skip = std::get<fm::Offset>(*reply).offset;
            if (skip > f->size) break;
          } else {
            FileMsg o(fm::Offset{offset});
            must(co_await vq::msg::write_msg(in, o));
            skip = offset;
          }
        }
        std::vector<std::uint8_t> body(f->size - skip);
        if (!body.empty()) {
          auto [ec, n] = co_await asio::async_read(in, asio::buffer(body),
                                                   asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        seen.bodies.push_back(std::move(body));
      }
      co_return seen;
    };
    auto [sent, seen] = co_await (send() && read());
    co_return std::pair{std::move(sent), std::move(seen)};
  }

  TempDir tmp_;
};

// ---- whole transfers ---------------------------------------------------------------------------

TEST_F(FileTransferTest, TreeArrivesIdentical) {
  const fs::path src = tmp_.path() / "src" / "树";
  put_file(src / "empty.bin", {}, 1600000000);
  put_file(src / "big.bin", pattern(10 * MiB + 5, 1), 1700000000);
  put_file(src / "目录" / "子" / "深.txt", pattern(100, 2), 1500000000);
  put_file(src / "B.txt", pattern(3, 3), 1234567890);
  put_file(src / "a.txt", pattern(70000, 4), 1234567891);
  fs::create_directories(src / "空目录");
  fs::create_symlink("big.bin", src / "链接");
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);

  run([&]() -> asio::awaitable<void> {
    Outcome o = co_await transfer(src, dest);
    CO_ASSERT(o.sent && o.got);
    const std::uint64_t bytes = 10 * MiB + 5 + 100 + 3 + 70000;
    EXPECT_EQ(o.sent->files, 5u);
    EXPECT_EQ(o.sent->bytes, bytes);
    EXPECT_EQ(o.sent->saved, 0u);
    EXPECT_EQ(o.got->files, 5u);
    EXPECT_EQ(o.got->bytes, bytes);
    // Both ends know of the link that the receiver does not create.
    EXPECT_EQ(o.sent->links.lines(), std::vector<std::string>{"链接 → big.bin"});
    EXPECT_EQ(o.got->links.lines(), std::vector<std::string>{"链接 → big.bin"});
    EXPECT_TRUE(o.sent->skipped.empty());
    EXPECT_EQ(o.got->skipped, 0u);
  });

  auto want = tree_of(src);
  // Links are carried as records but never created by a receiver.
  std::erase_if(want, [](const auto& e) { return std::get<1>(e) == "link"; });
  EXPECT_EQ(tree_of(dest / "树"), want);
  EXPECT_EQ(names_in(dest), std::vector<std::string>{"树"}) << "no temporary file is left";
}

// A user's own download keeps what already holds the top item's name (a file with edits, a
// folder, a planted link) and takes the first free "name (n)"; the daemon's way replaces a file.
TEST_F(FileTransferTest, KeepingExistingTargetsTakesAFreeName) {
  struct Case {
    const char* name;
    std::uint64_t size;  // 0: a folder
    const char* lands;
  };
  const Case cases[] = {
      {"a.txt", 3, "a (2).txt"},            // one piece; "a (1).txt" is taken too
      {"big.bin", 9 * MiB, "big (1).bin"},  // resumable, through its part file
      {"d", 0, "d (1)"},
      {"ln", 4, "ln (1)"},  // a link planted under the name
  };
  const fs::path dest = tmp_.path() / "dest";
  const fs::path victim = tmp_.path() / "victim";
  put_file(victim, pattern(5, 9));
  put_file(dest / "a.txt", pattern(7, 8));
  put_file(dest / "a (1).txt", pattern(7, 8));
  put_file(dest / "big.bin", pattern(7, 8));
  put_file(dest / "d" / "mine", pattern(7, 8));
  fs::create_symlink(victim, dest / "ln");
  for (const Case& c : cases) {
    const fs::path src = tmp_.path() / "src" / c.name;
    if (c.size == 0) {
      put_file(src / "inner", pattern(11, 1));
    } else {
      put_file(src, pattern(c.size, 2));
    }
  }
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      std::vector<std::pair<fs::path, std::optional<std::uint64_t>>> told;
      tolva::ReceiveOptions options;
      options.keep_existing = true;
      options.on_top = [&](const fs::path& p, std::optional<std::uint64_t> size) {
        told.emplace_back(p, size);
      };
      Outcome o = co_await transfer(tmp_.path() / "src" / c.name, dest, std::move(options));
      CO_ASSERT(o.sent && o.got);
      EXPECT_EQ(o.got->top, dest / c.lands) << c.name;
      CO_ASSERT(told.size() == 1u);
      EXPECT_EQ(told[0].first, dest / c.lands);
      EXPECT_EQ(told[0].second, c.size == 0 ? std::nullopt : std::optional(c.size));
      if (c.size == 0) {
        EXPECT_EQ(file_bytes(dest / c.lands / "inner"), pattern(11, 1));
      } else {
        EXPECT_EQ(file_bytes(dest / c.lands), pattern(c.size, 2)) << c.name;
      }
    }
    // Without the option the file is replaced, as a peer's upload replaces it.
    Outcome o = co_await transfer(tmp_.path() / "src" / "a.txt", dest);
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.got->top, dest / "a.txt");
    // A part file of the free plain name continues, and says how much it held.
    const fs::path resumed = tmp_.path() / "src" / "r.bin";
    const std::vector<std::uint8_t> whole = pattern(9 * MiB, 3);
    put_file(resumed, whole, 1700000000);
    const fs::path part = tolva::temp_path(dest / "r.bin", 9 * MiB, 1700000000, true);
    put_file(part, std::vector<std::uint8_t>(whole.begin(), whole.begin() + MiB));
    std::vector<std::uint64_t> held;
    tolva::ReceiveOptions keep;
    keep.keep_existing = true;
    keep.on_resumed = [&](std::uint64_t n) { held.push_back(n); };
    o = co_await transfer(resumed, dest, std::move(keep));
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.got->top, dest / "r.bin");
    EXPECT_EQ(held, std::vector<std::uint64_t>{MiB});
    EXPECT_EQ(file_bytes(dest / "r.bin"), whole);
  });
  EXPECT_EQ(file_bytes(dest / "a.txt"), pattern(3, 2));
  EXPECT_EQ(file_bytes(dest / "a (1).txt"), pattern(7, 8));
  EXPECT_EQ(file_bytes(dest / "big.bin"), pattern(7, 8));
  EXPECT_EQ(names_in(dest / "d"), std::vector<std::string>{"mine"});
  EXPECT_TRUE(fs::is_symlink(dest / "ln"));
  EXPECT_EQ(file_bytes(victim), pattern(5, 9));
}

TEST_F(FileTransferTest, SingleFileLandsInADirectoryOrAtAPathThatDoesNotExist) {
  const fs::path src = tmp_.path() / "a.txt";
  put_file(src, pattern(10, 1), 1700000001);
  const fs::path dir = tmp_.path() / "D";
  fs::create_directories(dir);
  const fs::path fresh = tmp_.path() / "P" / "q" / "r.txt";
  run([&]() -> asio::awaitable<void> {
    const std::vector<fs::path> dests{dir, fresh};
    for (const fs::path& dest : dests) {
      Outcome o = co_await transfer(src, dest);
      CO_ASSERT(o.sent && o.got);
    }
  });
  EXPECT_EQ(file_bytes(dir / "a.txt"), pattern(10, 1));
  EXPECT_EQ(mtime_of(dir / "a.txt"), 1700000001);
  EXPECT_EQ(file_bytes(fresh), pattern(10, 1));
}

TEST_F(FileTransferTest, SenderRecordsFollowTheWalkOrder) {
  const fs::path src = tmp_.path() / "docs";
  put_file(src / "a.txt", pattern(3, 1), 1700000000);
  put_file(src / "B.txt", pattern(4, 2));
  put_file(src / "sub" / "x.txt", pattern(5, 3));
  put_file(src / "z" / "y.bin", pattern(8 * MiB, 4));
  fs::create_symlink("a.txt", src / "ln");
  fs::create_symlink("/nowhere", src / "z" / "dangling");

  run([&]() -> asio::awaitable<void> {
    auto [sent, seen] = co_await send_raw(src, std::nullopt, 0);
    CO_ASSERT(sent);
    std::vector<std::string> order;
    for (const FileMsg& m : seen.records) {
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, fm::Dir>) {
              order.push_back("dir " + r.rel + (r.name ? " name=" + *r.name : "") + " " +
                              std::to_string(r.mode));
            } else if constexpr (std::is_same_v<R, fm::File>) {
              order.push_back("file " + r.rel + " " + std::to_string(r.size) + " " +
                              std::to_string(r.mode) + (r.resume ? " resume" : ""));
            } else if constexpr (std::is_same_v<R, fm::Link>) {
              order.push_back("link " + r.rel + " -> " + r.target);
            } else if constexpr (std::is_same_v<R, fm::End>) {
              order.push_back("end " + std::to_string(r.files) + " " + std::to_string(r.bytes));
            }
          },
          static_cast<const FileMsg::variant&>(m));
    }
    const std::vector<std::string> want{
        "dir  name=docs 493",
        "file B.txt 4 420",
        "file a.txt 3 420",
        "link ln -> a.txt",
        "dir sub 493",
        "dir z 493",
        "link z/dangling -> /nowhere",
        "file z/y.bin 8388608 420 resume",
        "file sub/x.txt 5 420",
        "end 4 8388620",
    };
    EXPECT_EQ(order, want);
    EXPECT_EQ(std::get<fm::File>(seen.records[2]).mtime, 1700000000);
    CO_ASSERT(seen.bodies.size() == 4u);
    EXPECT_EQ(seen.bodies[2], pattern(8 * MiB, 4));
  });
}

TEST_F(FileTransferTest, TopItemsOfEveryKind) {
  const fs::path empty_dir = tmp_.path() / "empty";
  fs::create_directories(empty_dir);
  const fs::path link = tmp_.path() / "ln";
  fs::create_symlink("somewhere/else", link);
  const fs::path just_below = tmp_.path() / "below";
  put_file(just_below, pattern(8 * MiB - 1, 1));
  run([&]() -> asio::awaitable<void> {
    {
      auto [sent, seen] = co_await send_raw(empty_dir);
      CO_ASSERT(sent);
      EXPECT_EQ(seen.records, (std::vector<FileMsg>{fm::Dir{"", 493, "empty"}, fm::End{0, 0}}));
    }
    {
      auto [sent, seen] = co_await send_raw(link);
      CO_ASSERT(sent);
      EXPECT_EQ(seen.records,
                (std::vector<FileMsg>{fm::Link{"", "somewhere/else", "ln"}, fm::End{0, 0}}));
    }
    {
      // 8,388,607 bytes are not resumable: the data follows at once.
      auto [sent, seen] = co_await send_raw(just_below);
      CO_ASSERT(sent && seen.records.size() == 2u);
      EXPECT_FALSE(std::get<fm::File>(seen.records[0]).resume);
      EXPECT_EQ(seen.bodies.at(0), pattern(8 * MiB - 1, 1));
    }
    {
      Stream unused;
      auto missing = co_await tolva::send_files(unused, tmp_.path() / "missing", blocking());
      CO_ASSERT(!missing);
      EXPECT_EQ(missing.error().text(),
                (tmp_.path() / "missing").string() + "：No such file or directory (os error 2)");
    }
  });
}

// A directory whose record went out is entered as what it was then: a link put in its place
// before the walk reaches it is not followed out of the tree, and the transfer ends naming it.
TEST_F(FileTransferTest, ADirectorySwappedForALinkIsNotEnteredThroughIt) {
  const fs::path src = tmp_.path() / "docs";
  const fs::path outside = tmp_.path() / "outside";
  put_file(src / "sub" / "inside.txt", pattern(6, 1));
  put_file(src / "z.bin", pattern(8 * MiB, 2));
  put_file(outside / "secret.txt", pattern(7, 3));
  run([&]() -> asio::awaitable<void> {
    // The record of sub is out and z.bin waits for its reply: sub becomes a link to outside.
    auto swap = [&] {
      fs::rename(src / "sub", tmp_.path() / "sub.moved");
      fs::create_directory_symlink(outside, src / "sub");
    };
    auto [sent, seen] = co_await send_raw(src, std::nullopt, 0, swap);
    EXPECT_NE(error_of(sent).find((src / "sub").string()), std::string::npos) << error_of(sent);
    std::vector<std::string> files;
    for (const FileMsg& m : seen.records) {
      if (const auto* f = std::get_if<fm::File>(&m)) files.push_back(f->rel);
    }
    EXPECT_EQ(files, std::vector<std::string>{"z.bin"});
    for (const auto& body : seen.bodies) EXPECT_NE(body, pattern(7, 3));
  });
}

// An item opened before its name was given to a link to somewhere else goes out as what was
// opened, under the name it was asked for.
TEST_F(FileTransferTest, AnOpenedItemGoesOutAsItWasOpened) {
  const fs::path outside = tmp_.path() / "outside";
  put_file(outside / "inside.txt", pattern(5, 9));
  put_file(tmp_.path() / "outside.txt", pattern(5, 9));
  put_file(tmp_.path() / "d" / "inside.txt", pattern(4, 1));
  put_file(tmp_.path() / "f.txt", pattern(4, 2));
  struct Case {
    fs::path item;
    fs::path elsewhere;
    FileMsg top;
    std::vector<std::uint8_t> body;
  };
  const std::vector<Case> cases{
      {tmp_.path() / "d", outside, fm::Dir{"", 493, "d"}, pattern(4, 1)},
      {tmp_.path() / "f.txt", tmp_.path() / "outside.txt", fm::File{"", 4, 0644, 0, "f.txt"},
       pattern(4, 2)},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.item.string());
      tolva::UniqueFd item(::open(c.item.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      CO_ASSERT(item);
      fs::rename(c.item, c.item.string() + ".moved");
      fs::create_symlink(c.elsewhere, c.item);
      auto [sent, seen] = co_await send_raw(c.item, std::nullopt, 0, {}, std::move(item));
      CO_ASSERT(sent && !seen.records.empty());
      FileMsg top = seen.records.front();
      if (auto* f = std::get_if<fm::File>(&top)) {
        f->mtime = 0;
        f->mode = 0644;
      }
      EXPECT_EQ(top, c.top);
      EXPECT_EQ(seen.bodies, std::vector<std::vector<std::uint8_t>>{c.body});
    }
  });
}

TEST_F(FileTransferTest, ResumeRepliesTheSenderJudges) {
  const fs::path src = tmp_.path() / "big";
  const std::uint64_t size = 8 * MiB;
  put_file(src, pattern(size, 5));
  struct Case {
    std::optional<FileMsg> reply;
    std::string error;  // empty: accepted
    std::uint64_t saved = 0;
  };
  const std::vector<Case> cases{
      {FileMsg(fm::Offset{0}), "", 0},
      {FileMsg(fm::Offset{3 * MiB}), "", 3 * MiB},
      {FileMsg(fm::Offset{size}), "", size},
      {FileMsg(fm::Offset{size + 1}), "续传：对方回的不对（Some(Offset { offset: 8388609 })）"},
      {FileMsg(fm::Error{"磁盘满了"}), "磁盘满了"},
      {FileMsg(fm::End{0, 0}),
       "续传：对方回的不对（Some(End { files: 0, bytes: 0, skipped: 0, skipped_names: [] })）"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      auto [sent, seen] = co_await send_raw(src, c.reply);
      if (c.error.empty()) {
        CO_ASSERT(sent);
        EXPECT_EQ(sent->saved, c.saved);
        EXPECT_EQ(sent->bytes, size);
        CO_ASSERT(seen.bodies.size() == 1u);
        const auto all = pattern(size, 5);
        EXPECT_TRUE(seen.bodies[0] ==
                    std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(c.saved),
                                              all.end()));
      } else {
        CO_ASSERT(!sent);
        EXPECT_EQ(sent.error().text(), c.error);
      }
    }
  });
}

TEST_F(FileTransferTest, BrokenConnectionKeepsThePartFileAndTheNextRunResumes) {
  const fs::path src = tmp_.path() / "src" / "big.bin";
  const std::uint64_t size = 10 * MiB;
  const auto data = pattern(size, 9);
  put_file(src, data, 1700000000);
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  const fs::path part = dest / ".big.bin.tolva-part-10485760-1700000000";
  vq::test::LogCapture log;

  run([&]() -> asio::awaitable<void> {
    // First run: 4 MiB arrive, then the sender's connection goes away.
    Conns c = co_await connect();
    Stream out = must(co_await c.out.open_bi());
    FileMsg record(fm::File{"", size, 420, 1700000000, "big.bin", true});
    must(co_await vq::msg::write_msg(out, record));
    // The receiver tells where the part file stays and what it holds.
    std::vector<std::pair<fs::path, std::uint64_t>> kept;
    auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
      Stream in = must(co_await c.in.accept_bi());
      tolva::ReceiveOptions options;
      options.on_kept = [&kept](const fs::path& p, std::uint64_t n) { kept.emplace_back(p, n); };
      co_return co_await tolva::receive_files(in, dest, blocking(), {}, std::move(options));
    };
    auto send = [&]() -> asio::awaitable<void> {
      auto offset = must(co_await vq::msg::read_msg<FileMsg>(out));
      EXPECT_EQ(offset, FileMsg(fm::Offset{0}));
      co_await asio::async_write(out, asio::buffer(data.data(), 4 * MiB), asio::use_awaitable);
      while (!fs::exists(part) || fs::file_size(part) < 4 * MiB) {
        co_await sleep_for(std::chrono::milliseconds(5));
      }
      c.out.close(0, "bye");
    };
    Result<ReceiveTotals> got = co_await (send() && receive());
    CO_ASSERT(!got);
    EXPECT_EQ(got.error().message(),
              (dest / "big.bin").string() +
                  " 收到 4194304 / 10485760 字节时断了，再跑一次 cp 从这里接着传");
    EXPECT_EQ(fs::file_size(part), 4 * MiB);
    EXPECT_EQ(kept, (std::vector<std::pair<fs::path, std::uint64_t>>{{part, 4 * MiB}}));

    // Second run: the part file's length is the offset.
    Outcome o = co_await transfer(src, dest);
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.sent->saved, 4 * MiB);
    EXPECT_EQ(o.got->saved, 4 * MiB) << "the receiver counts what it did not need";
    EXPECT_EQ(o.sent->bytes, size);
  });
  EXPECT_TRUE(file_bytes(dest / "big.bin") == data);
  EXPECT_EQ(mtime_of(dest / "big.bin"), 1700000000);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_NE(
      log.text().find("续传 " + (dest / "big.bin").string() + "：已有 4194304 / 10485760 字节"),
      std::string::npos)
      << log.text();
}

// A part file is named by the file's size and time alone, which a file rewritten with its time
// kept (cp -p, tar x, rsync -t) keeps: it is continued only when its bytes are the file's, and
// otherwise the file goes again from its start, both ends saying so.
TEST_F(FileTransferTest, APartFileIsContinuedOnlyWhenItHoldsTheFilesBytes) {
  const std::uint64_t size = 10 * MiB;
  const std::uint64_t held = 3 * MiB;
  const auto data = pattern(size, 7);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> part;
    std::uint64_t saved;
  };
  auto changed_at = [&](std::uint64_t at) {
    std::vector<std::uint8_t> p(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(held));
    p[at] ^= 0x55;
    return p;
  };
  const std::vector<Case> cases{
      {"the file's own bytes",
       std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(held)),
       held},
      {"rewritten at its start", changed_at(0), 0},
      {"one byte other at the part's end", changed_at(held - 1), 0},
      {"another file's bytes", pattern(held, 8), 0},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path src = tmp_.path() / c.name / "src" / "big.bin";
      put_file(src, data, 1700000000);
      const fs::path dest = tmp_.path() / c.name / "dest";
      const fs::path part = dest / ".big.bin.tolva-part-10485760-1700000000";
      put_file(part, c.part);
      const std::string target = (dest / "big.bin").string();
      vq::test::LogCapture log;
      Outcome o = co_await transfer(src, dest);
      CO_ASSERT(o.sent && o.got);
      EXPECT_EQ(o.sent->saved, c.saved);
      EXPECT_EQ(o.got->saved, c.saved);
      EXPECT_TRUE(file_bytes(dest / "big.bin") == data);
      EXPECT_FALSE(fs::exists(part));
      const bool resumed = c.saved != 0;
      const std::string text = log.text();
      auto has = [&text](const std::string& line) { return text.find(line) != std::string::npos; };
      EXPECT_EQ(has("续传 " + target + "：已有 3145728 / 10485760 字节，接着收"), resumed) << text;
      EXPECT_EQ(has("续传 " + target + "：已有的 3145728 字节和对方的文件不一样，从头收"), !resumed)
          << text;
      EXPECT_EQ(has("续传 " + src.string() + "：对方已有的 3145728 字节和这边的文件不一样，从头传"),
                !resumed)
          << text;
    }
  });
}

// The answer of a sender that verifies is checked as its first reply is: only the receiver's
// offset or 0. A sender that ends there leaves the part file as it was.
TEST_F(FileTransferTest, AVerifyingSendersAnswerIsChecked) {
  const std::uint64_t size = 9 * MiB;
  struct Case {
    std::optional<FileMsg> answer;  // none: the sender ends its side
    std::string error;
  };
  const std::vector<Case> cases{
      {FileMsg(fm::Offset{1}), "续传：对方回的不对（Some(Offset { offset: 1 })）"},
      {FileMsg(fm::Error{"读不了"}), "读不了"},
      {std::nullopt, "续传：对方回的不对（None）"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.error);
      const fs::path dest = tmp_.path() / "answers";
      const fs::path part = dest / ".f.tolva-part-9437184-5";
      put_file(part, pattern(1000, 4));
      Conns conns = co_await connect();
      Stream out = must(co_await conns.out.open_bi());
      auto send = [&]() -> asio::awaitable<void> {
        FileMsg record(fm::File{"", size, 420, 5, "f", true, true});
        must(co_await vq::msg::write_msg(out, record));
        auto offset = must(co_await vq::msg::read_msg<FileMsg>(out));
        const auto* o = offset ? std::get_if<fm::Offset>(&*offset) : nullptr;
        EXPECT_TRUE(o != nullptr && o->offset == 1000 && o->sha256 && o->sha256->size() == 64)
            << (offset ? vq::rec::debug_text(*offset) : "None");
        if (c.answer) must(co_await vq::msg::write_msg(out, *c.answer));
        out.finish();
      };
      auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
        Stream in = must(co_await conns.in.accept_bi());
        co_return co_await tolva::receive_files(in, dest, blocking());
      };
      Result<ReceiveTotals> got = co_await (send() && receive());
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_TRUE(file_bytes(part) == pattern(1000, 4)) << "the part file is left as it was";
    }
  });
}

TEST_F(FileTransferTest, AFileThatShrinksLeavesNoPartFileBehind) {
  const fs::path src = tmp_.path() / "shrunk.bin";
  put_file(src, pattern(9 * MiB, 3), 1700000000);
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  run([&]() -> asio::awaitable<void> {
    Conns c = co_await connect();
    Stream out = must(co_await c.out.open_bi());
    auto send = [&]() -> asio::awaitable<Result<std::uint64_t>> {
      // Announced with the size it had when its directory was read.
      tolva::FileMeta meta{tolva::FileKind::file, 10 * MiB, 1700000000};
      Result<std::uint64_t> r =
          co_await tolva::send_one_file(out, src, "", "shrunk.bin", meta, blocking());
      // The caller's error record can no longer reach the receiver as file data.
      FileMsg error(fm::Error{"x"});
      EXPECT_FALSE(co_await vq::msg::write_msg(out, error));
      co_return r;
    };
    auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
      Stream in = must(co_await c.in.accept_bi());
      co_return co_await tolva::receive_files(in, dest, blocking());
    };
    auto [sent, got] = co_await (send() && receive());
    CO_ASSERT(!sent && !got);
    EXPECT_EQ(sent.error().text(), src.string() + " 读的时候变短了（9437184 / 10485760 字节）");
    EXPECT_TRUE(got.error().text().starts_with((dest / "shrunk.bin").string() + " 只收到 "))
        << got.error().text();
  });
  EXPECT_TRUE(names_in(dest).empty()) << "the part file was discarded";
}

TEST_F(FileTransferTest, BodiesThatEndEarly) {
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  const std::string t = (dest / "f").string();
  struct Case {
    FileMsg record;
    std::size_t sent;
    std::string error;
    std::vector<std::string> left;  // in dest afterwards
  };
  const std::vector<Case> cases{
      {fm::File{"", 20, 420, 5, "f", false}, 10, t + " 只收到 10 / 20 字节就断了", {}},
      // A sender that fails resets its stream, so a clean end only means that it went away:
      // every byte came from the file and is kept for the next run.
      {fm::File{"", 9 * MiB, 420, 5, "f", true},
       1000,
       t + " 收到 1000 / 9437184 字节时断了，再跑一次 cp 从这里接着传",
       {".f.tolva-part-9437184-5"}},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      const std::vector<FileMsg> records{c.record};
      Result<ReceiveTotals> got = co_await receive_raw(records, dest, pattern(c.sent, 1));
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(names_in(dest), c.left);
    }
  });
  EXPECT_EQ(fs::file_size(dest / ".f.tolva-part-9437184-5"), 1000u);
}

// ---- the client's side: the same routines on the daemon's relayed control stream --------------

TEST_F(FileTransferTest, OverTheControlStream) {
  const fs::path src = tmp_.path() / "src" / "树";
  put_file(src / "empty.bin", {}, 1600000000);
  put_file(src / "big.bin", pattern(9 * MiB, 1), 1700000000);
  put_file(src / "目录" / "深.txt", pattern(100, 2), 1500000000);
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  const fs::path part = dest / "树" / ".big.bin.tolva-part-9437184-1700000000";
  const auto big = pattern(9 * MiB, 1);
  struct Case {
    std::string what;
    bool reset;  // the sender abandons the body instead of going away
    bool part_kept;
  };
  const std::vector<Case> cases{{"client went away", false, true}, {"sender reset", true, false}};

  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    using Both = std::pair<Result<SendTotals>, Result<ReceiveTotals>>;
    auto transfer_over_pipe = [&]() -> asio::awaitable<Both> {
      tolva::DuplexPair pipe = tolva::make_duplex(ex, ex);
      auto send = [&]() -> asio::awaitable<Result<SendTotals>> {
        Result<SendTotals> r = co_await tolva::send_files(pipe.client, src, blocking());
        pipe.client.shutdown_send();
        co_return r;
      };
      auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
        co_return co_await tolva::receive_files(pipe.server, dest, blocking());
      };
      auto [sent, got] = co_await (send() && receive());
      co_return Both{std::move(sent), std::move(got)};
    };

    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(dest / "树");
      // The top directory, then big.bin's first 3 MiB; then the sender stops.
      tolva::DuplexPair pipe = tolva::make_duplex(ex, ex);
      auto send = [&]() -> asio::awaitable<void> {
        tolva::CtlStream out = std::move(pipe.client);
        FileMsg top(fm::Dir{"", 493, "树"});
        must(co_await vq::msg::write_msg(out, top));
        FileMsg record(fm::File{"big.bin", 9 * MiB, 420, 1700000000, std::nullopt, true});
        must(co_await vq::msg::write_msg(out, record));
        EXPECT_EQ(must(co_await vq::msg::read_msg<FileMsg>(out)), FileMsg(fm::Offset{0}));
        co_await asio::async_write(out, asio::buffer(big.data(), 3 * MiB), asio::use_awaitable);
        if (c.reset) {
          out.reset(tolva::kAbandonedBody);
          FileMsg error(fm::Error{"x"});
          EXPECT_FALSE(co_await vq::msg::write_msg(out, error)) << "nothing passes a reset";
        }
      };
      auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
        co_return co_await tolva::receive_files(pipe.server, dest, blocking());
      };
      Result<ReceiveTotals> broken = co_await (send() && receive());
      CO_ASSERT(!broken);
      EXPECT_EQ(fs::exists(part), c.part_kept) << broken.error().text();
      if (c.part_kept) {
        EXPECT_EQ(fs::file_size(part), 3 * MiB);
        EXPECT_TRUE(broken.error().text().ends_with(
            " 收到 3145728 / 9437184 字节时断了，再跑一次 cp 从这里接着传"))
            << broken.error().text();
      }

      auto [sent, got] = co_await transfer_over_pipe();
      CO_ASSERT(sent && got);
      EXPECT_EQ(sent->files, 3u);
      EXPECT_EQ(got->bytes, 9 * MiB + 100);
      EXPECT_EQ(sent->saved, c.part_kept ? 3 * MiB : 0);
    }
  });
  EXPECT_EQ(tree_of(dest / "树"), tree_of(src));
}

// A control stream that keeps each write apart, as the daemon's relay reads them.
class WriteLog : public tolva::CtlStream::Impl {
 public:
  explicit WriteLog(asio::any_io_executor ex, std::vector<std::vector<std::uint8_t>>& writes)
      : ex_(std::move(ex)), writes_(writes) {}
  asio::any_io_executor executor() const override { return ex_; }
  void read(asio::mutable_buffer, tolva::CtlStream::IoHandler handler) override {
    asio::post(ex_, [h = std::move(handler)]() mutable {
      std::move(h)(boost::system::error_code(asio::error::eof), 0);
    });
  }
  void write(asio::const_buffer b, tolva::CtlStream::IoHandler handler) override {
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    writes_.emplace_back(p, p + b.size());
    asio::post(ex_, [h = std::move(handler), n = b.size()]() mutable {
      std::move(h)(boost::system::error_code(), n);
    });
  }
  void shutdown_send() override {}
  void reset() override {}

 private:
  asio::any_io_executor ex_;
  std::vector<std::vector<std::uint8_t>>& writes_;
};

std::vector<std::uint8_t> frame_of(const FileMsg& msg) {
  return must(vq::msg::message_frame(must(vq::rec::to_json(msg))));
}

// A file of one piece goes out as its record, its data and the end in one write, so that the
// relay and the receiver wake once for it; the bytes are the same as record by record.
TEST_F(FileTransferTest, AFileOfOnePieceGoesOutInOneWriteWithItsEnd) {
  struct Case {
    std::uint64_t size;
    bool one_write;
  };
  const std::vector<Case> cases{{1, true}, {4096, true}, {MiB, true}, {MiB + 1, false}};
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      const fs::path src = tmp_.path() / "one.bin";
      const auto data = pattern(static_cast<std::size_t>(c.size), 4);
      put_file(src, data, 1700000000);
      std::vector<std::vector<std::uint8_t>> writes;
      tolva::CtlStream out(std::make_unique<WriteLog>(ex, writes));
      Result<SendTotals> sent = co_await tolva::send_files(out, src, blocking());
      CO_ASSERT(sent);
      EXPECT_EQ(sent->files, 1u);
      EXPECT_EQ(sent->bytes, c.size);
      EXPECT_EQ(writes.size() == 1, c.one_write) << writes.size() << " writes";
      struct stat st {};
      ::stat(src.c_str(), &st);
      const auto mode = static_cast<std::uint32_t>(st.st_mode & 0777);
      std::vector<std::uint8_t> expected =
          frame_of(FileMsg(fm::File{"", c.size, mode, 1700000000, "one.bin", false}));
      expected.insert(expected.end(), data.begin(), data.end());
      const auto end = frame_of(FileMsg(fm::End{1, c.size, 0, {}}));
      expected.insert(expected.end(), end.begin(), end.end());
      std::vector<std::uint8_t> all;
      for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
      EXPECT_EQ(all, expected);
    }
  });
}

TEST_F(FileTransferTest, ExistingPartFiles) {
  const fs::path dest = tmp_.path() / "dest";
  const std::uint64_t size = 8 * MiB;
  const auto data = pattern(size, 7);
  const fs::path part = dest / ".p.bin.tolva-part-8388608-1700000000";
  struct Case {
    std::vector<std::uint8_t> part;  // held before the transfer
    std::uint64_t saved;
  };
  const std::vector<Case> cases{
      {{}, 0},  // an empty part file resumes at 0
      {std::vector<std::uint8_t>(data.begin(), data.end()), size},  // complete: nothing follows
      {pattern(size + 1, 1), 0},  // longer than the file: truncated
  };
  const fs::path src = tmp_.path() / "p.bin";
  put_file(src, data, 1700000000);
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      put_file(part, c.part);
      Outcome o = co_await transfer(src, dest);
      CO_ASSERT(o.sent && o.got);
      EXPECT_EQ(o.sent->saved, c.saved);
      EXPECT_TRUE(file_bytes(dest / "p.bin") == data);
      EXPECT_EQ(mtime_of(dest / "p.bin"), 1700000000);
      EXPECT_EQ(names_in(dest), std::vector<std::string>{"p.bin"});
    }
  });
}

TEST_F(FileTransferTest, ReceiverRecordSequences) {
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  struct Case {
    std::string what;
    std::vector<FileMsg> records;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases{
      {"nothing", {}, "对方什么都没发"},
      {"end first", {fm::End{1, 2}}, "对方一开头就结束了"},
      {"error first", {fm::Error{"对方的错"}}, "对方的错"},
      {"offset first", {fm::Offset{3}}, "对方发了续传回复，格式乱了"},
      {"no end", {fm::Dir{"", 493, "d"}}, "没收到结束就断了"},
      {"offset later", {fm::Dir{"", 493, "d"}, fm::Offset{1}}, "对方发了续传回复，格式乱了"},
      {"error later", {fm::Dir{"", 493, "d"}, fm::Error{"坏了"}}, "坏了"},
      {"empty rel below the top", {fm::Dir{"", 493, "d"}, fm::Dir{"", 493, {}}}, kUnsafe},
      {"top name with a slash", {fm::Dir{"", 493, "a/b"}}, kUnsafe + "a/b"},
      {"link below", {fm::Dir{"", 493, "d"}, fm::Link{"../x", "t", {}}}, kUnsafe + "../x"},
      {"top link", {fm::Link{"", "/etc", "l"}, fm::End{0, 0}}, ""},
      {"unnamed top", {fm::Dir{"", 493, {}}, fm::End{0, 0}}, ""},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Result<ReceiveTotals> got = co_await receive_raw(c.records, dest);
      if (c.error.empty()) {
        EXPECT_TRUE(got) << error_of(got);
      } else {
        CO_ASSERT(!got);
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  });
  EXPECT_FALSE(fs::exists(dest / "l")) << "links are never created";
  EXPECT_TRUE(fs::is_directory(dest / "root")) << "a top item without a name is named root";
}

// A hostile or careless sender's records against a folder that holds the user's files, a link
// the user keeps there and, outside it, a folder a link leads to: nothing outside the new top
// item changes, whatever the records say, and the refusal names the cause.
TEST_F(FileTransferTest, RecordsNeverLeadOutOfTheTopItem) {
  const fs::path root = tmp_.path() / "hostile";
  const fs::path dest = root / "dl";
  struct Body {
    FileMsg record;
    std::string data;  // after a file record
  };
  auto file = [](std::string rel, std::string data, std::optional<std::string> name = {}) {
    return Body{fm::File{std::move(rel), data.size(), 0644, 1700000000, std::move(name), false},
                data};
  };
  auto dir = [](std::string rel, std::optional<std::string> name = {}) {
    return Body{fm::Dir{std::move(rel), 0755, std::move(name)}, ""};
  };
  const Body end{fm::End{1, 4}, ""};
  const Body top_link{fm::Link{"", "x", "Documents"}, ""};
  struct Case {
    std::string what;
    bool keep;
    std::vector<Body> records;
    std::string error;  // how the refusal begins, {dest} the destination; empty: success
    std::string made;   // the new top item below `dest`, where changes are fine
  };
  const std::string no_more = "顶层是符号链接，后面不该还有 ";
  const std::vector<Case> cases{
      {"top link, then a file",
       false,
       {top_link, file("notes.txt", "EVIL"), end},
       no_more + "notes.txt",
       ""},
      {"top link, then a file, kept",
       true,
       {top_link, file("notes.txt", "EVIL"), end},
       no_more + "notes.txt",
       ""},
      {"top link, then a directory", false, {top_link, dir("sub"), end}, no_more + "sub", ""},
      {"top link, then a link",
       false,
       {top_link, {fm::Link{"l", "y", {}}, ""}, end},
       no_more + "l",
       ""},
      {"top link alone", true, {top_link, {fm::End{0, 0}, ""}}, "", ""},
      {"a file whose directory was never sent",
       false,
       {dir("", "Documents"), file("sub/notes.txt", "EVIL"), end},
       "{dest}/Documents/sub/notes.txt 的上级目录不是这次传来的，不收",
       "Documents"},
      {"a directory whose parent was never sent",
       false,
       {dir("", "t"), dir("a/b"), end},
       "{dest}/t/a/b 的上级目录不是这次传来的，不收",
       "t"},
      {"a file below a top file",
       false,
       {file("", "1234", "f"), file("x", "EVIL"), end},
       "{dest}/f/x 的上级目录不是这次传来的，不收",
       "f"},
      {"a top directory that is a link",
       false,
       {dir("", "projects"), file("planted.txt", "EVIL"), end},
       "{dest}/projects 是符号链接，不往里写",
       ""},
      {"a top directory that is a link, kept",
       true,
       {dir("", "projects"), file("planted.txt", "EVIL"), end},
       "",
       "projects (1)"},
      {"a directory record that is a link",
       false,
       {dir("", "Documents"), dir("escape"), file("escape/p.txt", "EVIL"), end},
       "{dest}/Documents/escape 是符号链接，不往里写",
       "Documents"},
      {"a file through a link without its directory",
       false,
       {dir("", "Documents"), file("escape/p.txt", "EVIL"), end},
       "{dest}/Documents/escape/p.txt 的上级目录不是这次传来的，不收",
       "Documents"},
      {"a file over a link to outside",
       false,
       {dir("", "Documents"), file("escape", "EVIL"), end},
       "",
       "Documents"},
      {"the same file twice, kept",
       true,
       {dir("", "Documents"), file("notes.txt", "ONE!"), file("notes.txt", "TWO!"), end},
       "改名到 {dest}/Documents (1)/notes.txt：",
       "Documents (1)"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(root);
      put_file(dest / "Documents" / "notes.txt", {'m', 'i', 'n', 'e'});
      put_file(root / "outside" / "o.txt", {'o'});
      fs::create_symlink("../outside", dest / "projects");
      fs::create_symlink("../../outside", dest / "Documents" / "escape");
      auto before = tree_of(root);
      Conns conns = co_await connect();
      Stream out = must(co_await conns.out.open_bi());
      auto send = [&]() -> asio::awaitable<void> {
        for (const Body& b : c.records) {
          if (!co_await vq::msg::write_msg(out, b.record)) break;
          if (b.data.empty()) continue;
          auto [ec, n] = co_await asio::async_write(out, asio::buffer(b.data),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        out.finish();
      };
      auto receive = [&]() -> asio::awaitable<Result<ReceiveTotals>> {
        Stream in = must(co_await conns.in.accept_bi());
        tolva::ReceiveOptions options;
        options.keep_existing = c.keep;
        co_return co_await tolva::receive_files(in, dest, blocking(), {}, std::move(options));
      };
      Result<ReceiveTotals> got = co_await (send() && receive());
      if (c.error.empty()) {
        EXPECT_TRUE(got) << error_of(got);
      } else {
        CO_ASSERT(!got);
        std::string want = c.error;
        if (const std::size_t at = want.find("{dest}"); at != std::string::npos) {
          want.replace(at, 6, dest.string());
        }
        EXPECT_TRUE(got.error().text().starts_with(want)) << got.error().text();
      }
      auto after = tree_of(root);
      // What the new top item holds is the transfer's own; everything else stays as it was.
      const std::string made = c.made.empty() ? "" : "dl/" + c.made;
      auto inside = [&](const auto& entry) {
        const std::string& rel = std::get<0>(entry);
        return !made.empty() && (rel == made || rel.starts_with(made + "/"));
      };
      std::erase_if(before, inside);
      std::erase_if(after, inside);
      EXPECT_EQ(after, before);
    }
  });
}

TEST_F(FileTransferTest, RelativePathsFromThePeer) {
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  const std::vector<std::string> refused{
      "../x", "a/./b", "/abs", "a//b", std::string("a\0b", 3), "a/" + std::string(256, 'n')};
  // Names only Windows refuses are names this system holds; a backslash is part of a name.
  const std::vector<std::string> accepted{"a/b.c/d",
                                          "COM10",
                                          "文件/照片 1.jpg",
                                          "C:x",
                                          "x:y",
                                          "aux.txt",
                                          "nul",
                                          "a.",
                                          "a ",
                                          "a\tb",
                                          "a\\b",
                                          "C:\\x\\y",
                                          "a/" + std::string(255, 'n')};
  run([&]() -> asio::awaitable<void> {
    for (const std::string& rel : refused) {
      SCOPED_TRACE(rel);
      const std::vector<FileMsg> records{fm::Dir{"", 493, "t"}, fm::Dir{rel, 493, {}}};
      Result<ReceiveTotals> got = co_await receive_raw(records, dest);
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().text(), kUnsafe + rel);
    }
    for (const std::string& rel : accepted) {
      SCOPED_TRACE(rel);
      // Each directory on the way first, as a sender's walk sends them.
      std::vector<FileMsg> records{fm::Dir{"", 493, "t"}};
      for (std::size_t slash = rel.find('/'); slash != std::string::npos;
           slash = rel.find('/', slash + 1)) {
        records.push_back(fm::Dir{rel.substr(0, slash), 493, {}});
      }
      records.push_back(fm::Dir{rel, 493, {}});
      records.push_back(fm::End{0, 0});
      Result<ReceiveTotals> got = co_await receive_raw(records, dest);
      EXPECT_TRUE(got) << error_of(got);
      EXPECT_TRUE(fs::is_directory(dest / "t" / rel));
    }
  });
}

// Whatever holds the name of a temporary or part file when a file arrives (a link planted by
// another user of a shared directory, a part file that is not the receiver's own) is neither
// followed nor continued: the file arrives whole and nothing else is touched.
TEST_F(FileTransferTest, PlantedTemporaryAndPartFilesAreNeverFollowed) {
  const fs::path dest = tmp_.path() / "dest";
  const fs::path victim = tmp_.path() / "victim";
  const fs::path small = tmp_.path() / "small.txt";
  const fs::path big = tmp_.path() / "big.bin";
  put_file(small, pattern(100, 1), 1700000000);
  put_file(big, pattern(8 * MiB, 2), 1700000000);
  const fs::path tmp_name = dest / ".small.txt.tolva-tmp";
  const fs::path part_name = dest / ".big.bin.tolva-part-8388608-1700000000";
  const auto victim_bytes = pattern(1000, 3);
  struct Case {
    std::string what;
    fs::path src;
    std::function<void(const fs::path& name)> plant;
  };
  auto link_to_victim = [&](const fs::path& name) { fs::create_symlink(victim, name); };
  auto link_to_nowhere = [&](const fs::path& name) {
    fs::create_symlink(tmp_.path() / "created-through-link", name);
  };
  auto foreign_part = [&](const fs::path& name) {
    put_file(name, pattern(1000, 4));
    ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
  };
  auto second_name = [&](const fs::path& name) { fs::create_hard_link(victim, name); };
  const std::vector<Case> cases{
      {"temporary file: link to a file", small, link_to_victim},
      {"temporary file: dangling link", small, link_to_nowhere},
      {"part file: link to a file", big, link_to_victim},
      {"part file: dangling link", big, link_to_nowhere},
      {"part file: second name of a file", big, second_name},
  };
  std::vector<Case> all = cases;
  if (::geteuid() == 0) all.push_back({"part file of another user", big, foreign_part});

  run([&]() -> asio::awaitable<void> {
    for (const Case& c : all) {
      SCOPED_TRACE(c.what);
      fs::remove_all(dest);
      fs::remove(tmp_.path() / "created-through-link");
      fs::create_directories(dest);
      put_file(victim, victim_bytes);
      c.plant(c.src == small ? tmp_name : part_name);
      Outcome o = co_await transfer(c.src, dest);
      CO_ASSERT(o.sent && o.got);
      EXPECT_EQ(o.sent->saved, 0u) << "nothing planted is continued";
      EXPECT_TRUE(file_bytes(dest / c.src.filename()) == file_bytes(c.src));
      EXPECT_EQ(names_in(dest), std::vector<std::string>{c.src.filename().string()});
      EXPECT_TRUE(file_bytes(victim) == victim_bytes);
      EXPECT_FALSE(fs::exists(tmp_.path() / "created-through-link"));
    }
  });
}

// A name that cannot travel in a record (bytes that are not UTF-8: two of them would arrive as
// one "x\ufffdy") is left out and named with its odd bytes escaped, and so is a special file;
// the rest of the tree arrives. Only a top item whose own name cannot travel leaves nothing to
// send.
TEST_F(FileTransferTest, NamesThatCannotTravelAreLeftOutAndNamed) {
  const fs::path src = tmp_.path() / "src" / "t";
  for (const char* f : {"a.txt", "a\\b", "x\xffy", "x\xfey", "sub/deeper/bad\xc0", "sub/ok.txt",
                        "bad\xe4"
                        "dir/inner.txt"}) {
    put_file(src / f, pattern(10, 1), 1700000000);
  }
  ASSERT_EQ(::mkfifo((src / "sub" / "pipe").c_str(), 0600), 0);
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  const std::vector<std::string> notes{
      "bad\\xe4dir（名字不是 UTF-8，传不了）",
      "x\\xfey（名字不是 UTF-8，传不了）",
      "x\\xffy（名字不是 UTF-8，传不了）",
      "sub/pipe（不是普通文件也不是目录，不传）",
      "sub/deeper/bad\\xc0（名字不是 UTF-8，传不了）",
  };
  run([&]() -> asio::awaitable<void> {
    Outcome o = co_await transfer(src, dest);
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.sent->skipped, notes);
    EXPECT_EQ(o.got->skipped, notes.size());
    EXPECT_EQ(o.got->skipped_names, notes);
    EXPECT_EQ(o.got->files, 3u);

    // Nothing goes out for a top item whose name cannot travel.
    const fs::path bad_top = tmp_.path() / "src" / "t\xe4";
    put_file(bad_top / "a.txt", pattern(1, 1));
    auto [sent, seen] = co_await send_raw(bad_top);
    CO_ASSERT(!sent);
    EXPECT_EQ(sent.error().text(),
              "名字不是 UTF-8，传不了：" + (tmp_.path() / "src").string() + "/t\\xe4");
    EXPECT_TRUE(seen.records.empty());
  });
  std::vector<std::string> got;
  for (const auto& [rel, kind, bytes, mtime] : tree_of(dest / "t")) got.push_back(kind + " " + rel);
  EXPECT_EQ(got, (std::vector<std::string>{"file a.txt", "file a\\b", "dir sub", "dir sub/deeper",
                                           "file sub/ok.txt"}));
}

// Only so many notes fit in the `end` record; the count is whole.
TEST_F(FileTransferTest, ManyLeftOutNamesKeepTheEndRecordSmall) {
  const fs::path src = tmp_.path() / "many";
  fs::create_directories(src);
  for (int i = 0; i < 400; ++i) {
    put_file(src / (std::string(60, 'n') + std::to_string(i) + "\xff"), pattern(1, 1));
  }
  run([&]() -> asio::awaitable<void> {
    auto [sent, seen] = co_await send_raw(src);
    CO_ASSERT(sent && !seen.records.empty());
    const auto& end = std::get<fm::End>(seen.records.back());
    EXPECT_EQ(end.skipped, 400u);
    EXPECT_GT(end.skipped_names.size(), 50u);
    EXPECT_LT(end.skipped_names.size(), 400u);
    EXPECT_LT(vq::rec::to_json(FileMsg(end))->size(), tolva::kFileRecordMax / 2);
  });
}

// A file's or folder's permission bits arrive masked by the receiver's umask, never more than the
// source has: a private file or folder stays private. No set-user-ID bit; a read-only folder is
// shut only after what it holds has arrived.
TEST_F(FileTransferTest, PermissionBitsArriveMaskedByTheUmask) {
  const fs::path src = tmp_.path() / "modes";
  const std::vector<std::pair<std::string, mode_t>> files{
      {"run", 0755},       {"mine", 0700},    {"plain", 0644},     {"private", 0600},
      {"group", 0640},     {"setuid", 04755}, {"shared", 0666},    {"d-open", 0755},
      {"d-private", 0700}, {"d-group", 0750}, {"d-readonly", 0555}};
  for (const auto& [name, mode] : files) {
    const bool dir = name.starts_with("d-");
    put_file(dir ? src / name / "in" : src / name, pattern(3, 1));
    ASSERT_EQ(::chmod((src / name).c_str(), mode), 0);
  }
  struct Case {
    mode_t umask;
    std::vector<mode_t> want;  // in the order of `files`
  };
  const std::vector<Case> cases{
      {022, {0755, 0700, 0644, 0600, 0640, 0755, 0644, 0755, 0700, 0750, 0555}},
      {077, {0700, 0700, 0600, 0600, 0600, 0700, 0600, 0700, 0700, 0700, 0500}},
      {002, {0755, 0700, 0644, 0600, 0640, 0755, 0664, 0755, 0700, 0750, 0555}}};
  const mode_t before = ::umask(022);
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      const fs::path dest = tmp_.path() / ("dest" + std::to_string(c.umask));
      fs::create_directories(dest);
      ::umask(c.umask);
      Outcome o = co_await transfer(src, dest);
      CO_ASSERT(o.sent && o.got);
    }
  });
  ::umask(before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    const fs::path dest = tmp_.path() / ("dest" + std::to_string(c.umask));
    for (std::size_t i = 0; i < files.size(); ++i) {
      struct stat st {};
      ASSERT_EQ(::stat((dest / "modes" / files[i].first).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.want[i]) << files[i].first;
      if (files[i].first.starts_with("d-")) {
        EXPECT_EQ(file_bytes(dest / "modes" / files[i].first / "in"), pattern(3, 1));
      }
    }
  }
}

// A daemon run's receivers mask with the umask the run started with (kept by its table of
// hidden files), not with whatever the process has when a file arrives; a file of one piece
// and a file of several pieces alike, into folders that do not exist yet.
TEST_F(FileTransferTest, ADaemonRunMasksWithItsOwnUmask) {
  const fs::path src = tmp_.path() / "modes";
  put_file(src / "one" / "small", pattern(3, 1));
  put_file(src / "two" / "large", pattern(tolva::kFileCopyBuffer + 5, 2));
  ASSERT_EQ(::chmod((src / "one" / "small").c_str(), 0664), 0);
  ASSERT_EQ(::chmod((src / "two" / "large").c_str(), 0755), 0);
  const fs::path dest = tmp_.path() / "deep" / "er";
  const mode_t before = ::umask(022);
  run([&]() -> asio::awaitable<void> {
    tolva::ReceiveOptions options;
    options.owner.locks = std::make_shared<tolva::ReceiveLocks>(077);
    Outcome o = co_await transfer(src, dest, std::move(options));
    CO_ASSERT(o.sent && o.got);
  });
  ::umask(before);
  const std::vector<std::pair<fs::path, mode_t>> want{{dest / "one" / "small", 0600},
                                                      {dest / "two" / "large", 0700}};
  for (const auto& [path, mode] : want) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  EXPECT_EQ(file_bytes(dest / "two" / "large"), pattern(tolva::kFileCopyBuffer + 5, 2));
}

// A file sent to a path below a file fails as a folder that cannot be made, small or large,
// and leaves the file that is in the way alone.
TEST_F(FileTransferTest, AFolderThatIsAFileFailsAsAFolder) {
  const std::vector<std::size_t> sizes{3, tolva::kFileCopyBuffer + 5};
  auto base = [&](std::size_t size) { return tmp_.path() / std::to_string(size); };
  for (const std::size_t size : sizes) {
    put_file(base(size) / "b", pattern(size, 1));
    put_file(base(size) / "dest" / "a", pattern(4, 2));
  }
  run([&]() -> asio::awaitable<void> {
    for (const std::size_t size : sizes) {
      Outcome o = co_await transfer(base(size) / "b", base(size) / "dest" / "a" / "b");
      CO_ASSERT(!o.got);
      EXPECT_NE(o.got.error().text().find("建目录 " + (base(size) / "dest" / "a").string()),
                std::string::npos)
          << o.got.error().text();
    }
  });
  for (const std::size_t size : sizes) {
    EXPECT_EQ(file_bytes(base(size) / "dest" / "a"), pattern(4, 2)) << size;
  }
}

// A hidden file that another transfer holds is never written: a resumable file is refused
// before its data (the sender learns why and sends nothing), a plain one without a byte
// written; the held file and any earlier target stay as they were.
TEST_F(FileTransferTest, ATargetThatAnotherTransferHoldsIsRefusedAtOnce) {
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string hidden;
  };
  const std::vector<Case> cases{{"small.txt", 1000, ".small.txt.tolva-tmp"},
                                {"big.bin", 8 * MiB, ".big.bin.tolva-part-8388608-1700000000"}};
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path src = tmp_.path() / c.name;
      put_file(src, pattern(c.size, 1), 1700000000);
      put_file(dest / c.name, pattern(5, 2));
      // What the other transfer wrote so far: the source's first bytes.
      const fs::path held = dest / c.hidden;
      put_file(held, pattern(100, 1));
      // Another transfer's hold on its hidden file: a lock of its own open file description.
      tolva::UniqueFd other(::open(held.c_str(), O_WRONLY | O_CLOEXEC));
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      CO_ASSERT(::fcntl(other.get(), F_OFD_SETLK, &lock) == 0);
      const std::string why = (dest / c.name).string() + " 正在由另一个传输写入，这次不收";
      Outcome o = co_await transfer(src, dest);
      CO_ASSERT(!o.got);
      EXPECT_EQ(o.got.error().text(), why);
      EXPECT_TRUE(tolva::is_busy_refusal(o.got.error().text()));
      if (c.size >= vq::msg::resume_min_size) {
        CO_ASSERT(!o.sent);
        EXPECT_EQ(o.sent.error().text(), why) << "the sender is told before its data";
      }
      EXPECT_TRUE(file_bytes(held) == pattern(100, 1));
      EXPECT_TRUE(file_bytes(dest / c.name) == pattern(5, 2));
    }
    // Once the other transfer is gone, what it left is continued.
    Outcome o = co_await transfer(tmp_.path() / "big.bin", dest);
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.sent->saved, 100u);
  });
  EXPECT_TRUE(file_bytes(dest / "big.bin") == pattern(8 * MiB, 1));
}

// Every name that a file system holds (255 bytes) can be received: a hidden file whose name
// would be too long is named by a hash of the target's name, and a broken transfer of such a
// file resumes from it.
TEST_F(FileTransferTest, LongestNamesArriveAndResume) {
  const std::string longest(255, 'n');
  const std::string name = std::string(240, 'x') + "文件.bin";  // 250 bytes
  const fs::path src = tmp_.path() / "src";
  put_file(src / longest, pattern(100, 1), 1700000000);
  const std::uint64_t size = 9 * MiB;
  put_file(tmp_.path() / name, pattern(size, 2), 1700000000);
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  const fs::path part = tolva::temp_path(dest / name, size, 1700000000, true);
  EXPECT_LE(part.filename().native().size(), vq::msg::name_max);
  EXPECT_TRUE(part.filename().native().ends_with(".tolva-part-9437184-1700000000"));
  EXPECT_EQ(tolva::temp_path(dest / name, 1, 1, false).filename().native().size(),
            1 + 32 + std::string_view(".tolva-tmp").size());

  run([&]() -> asio::awaitable<void> {
    Outcome o = co_await transfer(src, dest);
    CO_ASSERT(o.sent && o.got);
    // The first 2 MiB of the long-named file, then the sender goes away.
    const std::vector<FileMsg> records{fm::File{"", size, 420, 1700000000, name, true}};
    Result<ReceiveTotals> got = co_await receive_raw(records, dest, pattern(2 * MiB, 2));
    CO_ASSERT(!got);
    EXPECT_EQ(fs::file_size(part), 2 * MiB);
    o = co_await transfer(tmp_.path() / name, dest);
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.sent->saved, 2 * MiB);
  });
  EXPECT_TRUE(file_bytes(dest / "src" / longest) == pattern(100, 1));
  EXPECT_TRUE(file_bytes(dest / name) == pattern(size, 2));
  EXPECT_FALSE(fs::exists(part));
}

std::uint64_t allocated(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// Blocks of zeros stay holes where they arrive, as cp --sparse=auto leaves them: bytes and length
// are the source's and the space taken no more than the source takes. A part file's length
// counts the zeros that arrived last, so that they are not sent again.
TEST_F(FileTransferTest, HolesStayHoles) {
  const fs::path src = tmp_.path() / "sparse";
  fs::create_directories(src);
  struct Piece {
    std::uint64_t at;
    std::size_t len;
  };
  struct Sparse {
    const char* name;
    std::uint64_t size;
    std::vector<Piece> data;
  };
  const std::vector<Sparse> files{
      {"holes.bin", 64 * MiB, {{0, 100}, {20 * MiB + 5, MiB}, {64 * MiB - 10, 10}}},
      {"zero-tail.bin", 40 * MiB, {{0, 4096}}},
      {"zeros.bin", 2 * MiB, {}},
      {"small.bin", 600 * 1024, {{300 * 1024, 1}}},
  };
  for (const Sparse& f : files) {
    tolva::UniqueFd fd(
        ::open((src / f.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    for (const Piece& piece : f.data) {
      const std::vector<std::uint8_t> bytes = pattern(piece.len, 3);
      ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(piece.at)),
                static_cast<ssize_t>(bytes.size()));
    }
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(f.size)), 0);
  }
  // A resumable file whose first transfer ends after 1 MiB of data and 2 MiB of zeros.
  const std::uint64_t size = 10 * MiB;
  std::vector<std::uint8_t> head = pattern(MiB, 4);
  head.resize(3 * MiB);
  std::vector<std::uint8_t> whole = head;
  const std::vector<std::uint8_t> tail = pattern(7 * MiB, 5);
  whole.insert(whole.end(), tail.begin(), tail.end());
  put_file(tmp_.path() / "one" / "resumed.bin", whole, 1700000000);
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  const fs::path part = tolva::temp_path(dest / "resumed.bin", size, 1700000000, true);

  run([&]() -> asio::awaitable<void> {
    Outcome o = co_await transfer(src, dest);
    CO_ASSERT(o.sent && o.got);
    const std::vector<FileMsg> records{fm::File{"", size, 420, 1700000000, "resumed.bin", true}};
    Result<ReceiveTotals> got = co_await receive_raw(records, dest, head);
    CO_ASSERT(!got);
    EXPECT_EQ(fs::file_size(part), 3 * MiB);
    EXPECT_LT(allocated(part), 2 * MiB);
    o = co_await transfer(tmp_.path() / "one" / "resumed.bin", dest);
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.sent->saved, 3 * MiB);
  });
  for (const Sparse& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path got = dest / "sparse" / f.name;
    EXPECT_EQ(fs::file_size(got), f.size);
    EXPECT_TRUE(file_bytes(got) == file_bytes(src / f.name));
    EXPECT_LE(allocated(got), allocated(src / f.name) + 32 * 1024);
  }
  EXPECT_TRUE(file_bytes(dest / "resumed.bin") == whole);
  EXPECT_LT(allocated(dest / "resumed.bin"), 9 * MiB);
}

// Names that only Windows refuses travel and land as they are, the whole tree in one transfer.
TEST_F(FileTransferTest, NamesOnlyWindowsRefusesArrive) {
  const fs::path src = tmp_.path() / "src";
  const std::vector<std::string> names{"a\"b", "con", "trailing.", "aux.txt", "x:y", "q?"};
  for (const std::string& n : names) put_file(src / n, pattern(5, 1), 1700000000);
  put_file(src / "nul" / "inside.txt", pattern(7, 2), 1700000000);
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest);
  run([&]() -> asio::awaitable<void> {
    Outcome o = co_await transfer(src, dest);
    CO_ASSERT(o.sent && o.got);
    EXPECT_EQ(o.got->files, names.size() + 1);
  });
  EXPECT_EQ(tree_of(dest / "src"), tree_of(src));
}

TEST_F(FileTransferTest, TimesBefore1970AndDirectoriesInTheWay) {
  const fs::path dest = tmp_.path() / "dest";
  fs::create_directories(dest / "taken" / "inner");
  run([&]() -> asio::awaitable<void> {
    const std::vector<FileMsg> old{fm::File{"", 2, 420, -5, "old", false}, fm::End{1, 2}};
    Result<ReceiveTotals> got = co_await receive_raw(old, dest, pattern(2, 1));
    EXPECT_TRUE(got) << error_of(got);
    const std::vector<FileMsg> taken{fm::File{"", 2, 420, 5, "taken", false}, fm::End{1, 2}};
    got = co_await receive_raw(taken, dest, pattern(2, 1));
    CO_ASSERT(!got);
    EXPECT_TRUE(got.error().text().starts_with("改名到 " + (dest / "taken").string() + "："))
        << got.error().text();
  });
  EXPECT_EQ(mtime_of(dest / "old"), 0);
  EXPECT_TRUE(fs::exists(dest / ".taken.tolva-tmp")) << "a failed rename keeps the file";
}

// ---- names -------------------------------------------------------------------------------------

// A tree may hold any number of links and a link's target up to 64 KiB: the totals keep the
// first hundred, each part cut at a character boundary, and count the rest.
TEST(LinkNotesTest, KeepsTheFirstLinksCutShortAndCountsTheRest) {
  struct Case {
    const char* name;
    std::size_t links;
    std::string target;
    std::size_t lines;
    std::string first;
  };
  // 299 bytes of ASCII, then a three-byte character across the cut at 300.
  const std::string cut = std::string(299, 'a') + "链" + std::string(65000, 'b');
  const std::vector<Case> cases{
      {"a few", 3, "t", 3, "l0 → t"},
      {"exactly the lines kept", 100, "t", 100, "l0 → t"},
      {"many", 100000, "t", 100, "l0 → t"},
      {"long targets", 1000, cut, 100, "l0 → " + std::string(299, 'a') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolva::LinkNotes notes;
    for (std::size_t i = 0; i < c.links; ++i) notes.add("l" + std::to_string(i), c.target);
    EXPECT_EQ(notes.lines().size(), c.lines);
    EXPECT_EQ(notes.more(), c.links - c.lines);
    EXPECT_EQ(notes.count(), c.links);
    EXPECT_EQ(notes.lines().front(), c.first);
    std::size_t bytes = 0;
    for (const std::string& l : notes.lines()) bytes += l.size();
    EXPECT_LE(bytes, tolva::LinkNotes::kMaxBytes);
  }
}

TEST(UniqueNameTest, PicksTheFirstFreeName) {
  struct Case {
    std::string name;
    std::set<std::string, std::less<>> taken;
    std::string want;
  } cases[] = {
      {"a.txt", {}, "a.txt"},
      {"a.txt", {"b.txt"}, "a.txt"},
      {"a.txt", {"a.txt"}, "a (1).txt"},
      {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".bashrc", {".bashrc"}, ".bashrc (1)"},
      {"notes", {"notes"}, "notes (1)"},
      {"A.txt", {"a.txt"}, "A.txt"},
      {"照片.jpg", {"照片.jpg"}, "照片 (1).jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::unique_name(c.name, c.taken), c.want) << c.name;
  }
}

TEST(FileNamesTest, TopNamesTemporaryFilesAndParents) {
  EXPECT_EQ(tolva::top_name("/home/u/docs"), "docs");
  EXPECT_EQ(tolva::top_name("/home/u/docs/"), "docs");
  EXPECT_EQ(tolva::top_name("/"), "root");
  EXPECT_EQ(tolva::top_name(fs::path(std::string("/x/a\xff"
                                                 "b"))),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(tolva::temp_path("/in/report.pdf", 3, 9, false), fs::path("/in/.report.pdf.tolva-tmp"));
  EXPECT_EQ(tolva::temp_path("/in/b.bin", 10485760, 1700000000, true),
            fs::path("/in/.b.bin.tolva-part-10485760-1700000000"));
  EXPECT_EQ(tolva::temp_path("/in/b.bin", 1, -3, true), fs::path("/in/.b.bin.tolva-part-1--3"));
  EXPECT_EQ(tolva::parent_text("/"), std::nullopt);
  EXPECT_EQ(tolva::parent_text("/home"), "/");
  EXPECT_EQ(tolva::parent_text("/home/u/"), "/home");
  EXPECT_EQ(tolva::parent_text("/home//u"), "/home");
}

// Only the same peer's transfer whose stream is gone is stopped; a writer's release never drops
// the one that took the file over after it.
TEST(ReceiveLocksTest, OnlyAGoneWriterOfTheSamePeerIsStopped) {
  struct Case {
    const char* name;
    std::string holder;
    bool gone;
    std::string asking;
    bool stopped;
  };
  const std::vector<Case> cases{{"same peer, gone", "p1", true, "p1", true},
                                {"same peer, live", "p1", false, "p1", false},
                                {"other peer, gone", "p1", true, "p2", false},
                                {"no peer", "", true, "", false}};
  for (const Case& c : cases) {
    tolva::ReceiveLocks locks;
    int stops = 0;
    const fs::path hidden = "/in/.a.bin.tolva-part-1-2";
    const std::uint64_t token =
        locks.hold(hidden, {c.holder, [&c] { return c.gone; }, [&stops] { ++stops; }});
    EXPECT_EQ(locks.stop_gone(hidden, c.asking), c.stopped) << c.name;
    EXPECT_EQ(stops, c.stopped ? 1 : 0) << c.name;
    EXPECT_FALSE(locks.stop_gone("/in/.other", c.asking)) << c.name;
    locks.release(hidden, token);
    EXPECT_FALSE(locks.stop_gone(hidden, c.asking)) << c.name;
  }
  tolva::ReceiveLocks locks;
  int first = 0;
  int second = 0;
  const fs::path hidden = "/in/.b.bin.tolva-tmp";
  const std::uint64_t old = locks.hold(hidden, {"p", [] { return true; }, [&first] { ++first; }});
  locks.hold(hidden, {"p", [] { return true; }, [&second] { ++second; }});
  locks.release(hidden, old);
  EXPECT_TRUE(locks.stop_gone(hidden, "p"));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(RemovePathTest, FilesLinksAndTrees) {
  TempDir tmp;
  const fs::path target = tmp.path() / "target";
  put_file(target / "keep.txt", pattern(1, 1));
  put_file(tmp.path() / "tree" / "a" / "b.txt", pattern(1, 1));
  put_file(tmp.path() / "file", pattern(1, 1));
  fs::create_directory_symlink(target, tmp.path() / "link");
  for (const char* name : {"tree", "file", "link"}) {
    EXPECT_TRUE(tolva::remove_path(tmp.path() / name)) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / name))) << name;
  }
  EXPECT_TRUE(fs::exists(target / "keep.txt")) << "a link is deleted, not its target";
  auto missing = tolva::remove_path(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            (tmp.path() / "missing").string() + "：No such file or directory (os error 2)");
}

}  // namespace
