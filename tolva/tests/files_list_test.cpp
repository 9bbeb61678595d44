// Directory listings streamed to a peer: batches, links, the closing record and unreadable
// directories.
#include "tolva/files/files_list.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva::test;
using namespace vq::aio::race_operators;
namespace fs = std::filesystem;
using vq::Result;
using vq::msg::ListEntry;
using vq::msg::ListMsg;
using vq::net::Stream;
using vq::test::TempDir;

class ListDirTest : public LoopbackPair {
 protected:
  // The records a peer reads for a listing of `dir`, and the body length of each.
  asio::awaitable<std::vector<std::pair<ListMsg, std::size_t>>> listing(const fs::path& dir) {
    Conns c = co_await connect();
    Stream out = must(co_await c.out.open_bi());
    must(co_await vq::msg::write_msg(out, nlohmann::json("hi")));
    Stream in = must(co_await c.in.accept_bi());
    must(co_await vq::msg::read_msg<nlohmann::json>(in));
    auto serve = [&]() -> asio::awaitable<void> {
      must(co_await tolva::list_dir(in, dir, blocking()));
      in.finish();
    };
    auto read = [&]() -> asio::awaitable<std::vector<std::pair<ListMsg, std::size_t>>> {
      std::vector<std::pair<ListMsg, std::size_t>> out_records;
      for (;;) {
        std::optional<std::string> body =
            must(co_await vq::msg::read_msg_body(out, std::numeric_limits<std::uint32_t>::max()));
        if (!body) break;
        out_records.emplace_back(must(vq::rec::from_json<ListMsg>(*body)), body->size());
      }
      co_return out_records;
    };
    co_return co_await (serve() && read());
  }
  TempDir tmp_;
};

TEST_F(ListDirTest, FiveThousandEntriesGoOutInBatchesThenEnd) {
  const fs::path dir = tmp_.path() / "many";
  fs::create_directories(dir);
  for (int i = 0; i < 5000; ++i) {
    std::ofstream(dir / ("文件-" + std::to_string(i) + ".txt")) << i;
  }
  run([&]() -> asio::awaitable<void> {
    auto records = co_await listing(dir);
    CO_ASSERT(records.size() > 2u);
    std::size_t entries = 0;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      const auto* batch = std::get_if<vq::msg::list_msg::Entries>(&records[i].first);
      CO_ASSERT(batch != nullptr);
      std::size_t weight = 0;
      for (const ListEntry& e : batch->entries) weight += must(vq::rec::to_json(e)).size() + 1;
      // Every batch but the last closes at the entry that reaches the limit.
      if (i + 2 < records.size()) {
        const std::size_t last = must(vq::rec::to_json(batch->entries.back())).size() + 1;
        EXPECT_GE(weight, vq::msg::list_batch_weight);
        EXPECT_LT(weight - last, vq::msg::list_batch_weight);
      }
      EXPECT_LT(records[i].second, 65536u);
      entries += batch->entries.size();
    }
    EXPECT_EQ(entries, 5000u);
    EXPECT_EQ(records.back().first,
              ListMsg(vq::msg::list_msg::End{dir.string(), tmp_.path().string()}));
  });
}

TEST_F(ListDirTest, KindsOfEntries) {
  const fs::path dir = tmp_.path() / "kinds";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "f.txt") << "12345";
  fs::create_directory_symlink("sub", dir / "to-dir");
  fs::create_symlink("f.txt", dir / "to-file");
  fs::create_symlink("missing", dir / "broken");
  std::ofstream(dir / "old") << "x";
  timespec before_1970[2]{{-100, 0}, {-100, 0}};
  ::utimensat(AT_FDCWD, (dir / "old").c_str(), before_1970, 0);
  timespec t[2]{{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (dir / "f.txt").c_str(), t, 0);

  run([&]() -> asio::awaitable<void> {
    auto records = co_await listing(dir);
    CO_ASSERT(records.size() == 2u);
    auto entries = std::get<vq::msg::list_msg::Entries>(records[0].first).entries;
    std::sort(entries.begin(), entries.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
    CO_ASSERT(entries.size() == 6u);
    EXPECT_EQ(entries[0].name, "broken");
    EXPECT_EQ(entries[0].kind, "link");
    EXPECT_TRUE(entries[0].link);
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[1], (ListEntry{"f.txt", "file", 5, 1700000000, false}));
    EXPECT_EQ(entries[2].mtime, 0) << "before 1970";
    EXPECT_EQ(entries[3].kind, "dir");
    EXPECT_EQ(entries[3].size, 0u);
    EXPECT_EQ(entries[4].name, "to-dir");
    EXPECT_EQ(entries[4].kind, "dir");
    EXPECT_TRUE(entries[4].link);
    EXPECT_EQ(entries[5], (ListEntry{"to-file", "file", 5, 1700000000, true}));
  });
}

TEST_F(ListDirTest, EmptyMissingAndRootDirectories) {
  const fs::path empty = tmp_.path() / "empty";
  fs::create_directories(empty);
  const fs::path gone = tmp_.path() / "gone";
  run([&]() -> asio::awaitable<void> {
    auto records = co_await listing(empty);
    EXPECT_EQ(records.size(), 1u) << "no entries record";
    EXPECT_EQ(records.at(0).first,
              ListMsg(vq::msg::list_msg::End{empty.string(), tmp_.path().string()}));

    records = co_await listing(gone);
    CO_ASSERT(records.size() == 1u);
    EXPECT_EQ(records[0].first, ListMsg(vq::msg::list_msg::Error{
                                    gone.string() + "：No such file or directory (os error 2)"}));

    records = co_await listing("/");
    CO_ASSERT(!records.empty());
    EXPECT_EQ(records.back().first, ListMsg(vq::msg::list_msg::End{"/", std::nullopt}));
  });
}

}  // namespace
