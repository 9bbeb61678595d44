// Directory listings whose read fails part-way; this program links with readdir wrapped, so a
// test can make the read fail after a given number of entries.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolva/core/pipe.hpp"
#include "tolva/files/files_list.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/tests/temp_dir.hpp"

extern "C" dirent* __real_readdir(DIR* dir);

namespace {

// When armed, readdir fails with `err` once `after` entries other than "." and ".." were read.
struct ReaddirFault {
  bool armed = false;
  int after = 0;
  int err = EIO;
  int delivered = 0;
};
ReaddirFault fault;

}  // namespace

extern "C" dirent* __wrap_readdir(DIR* dir) {
  if (fault.armed && fault.delivered == fault.after) {
    errno = fault.err;
    return nullptr;
  }
  dirent* e = __real_readdir(dir);
  if (e != nullptr && fault.armed) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") ++fault.delivered;
  }
  return e;
}

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq::msg::ListMsg;

// Arms the fault for one scope.
struct Armed {
  Armed(int after, int err) { fault = ReaddirFault{true, after, err, 0}; }
  ~Armed() { fault = ReaddirFault{}; }
};

// The records a peer reads for a listing of `dir`.
std::vector<ListMsg> listing(const fs::path& dir) {
  asio::io_context io;
  asio::thread_pool pool(1);
  tolva::DuplexPair pipe = tolva::make_duplex(io.get_executor(), io.get_executor());
  auto serve = [&]() -> asio::awaitable<vq::Result<void>> {
    vq::Result<void> r = co_await tolva::list_dir(pipe.server, dir, pool.get_executor());
    pipe.server.shutdown_send();
    co_return r;
  };
  auto read = [&]() -> asio::awaitable<std::vector<ListMsg>> {
    std::vector<ListMsg> out;
    for (;;) {
      vq::Result<std::optional<ListMsg>> r = co_await vq::msg::read_msg<ListMsg>(pipe.client);
      if (!r || !*r) co_return out;
      out.push_back(std::move(**r));
    }
  };
  auto served = asio::co_spawn(io, serve(), asio::use_future);
  auto records = asio::co_spawn(io, read(), asio::use_future);
  io.run();
  EXPECT_TRUE(served.get());
  return records.get();
}

TEST(ListingReadFault, EntriesBeforeTheErrorAreKeptAndTheListingEnds) {
  vq::test::TempDir tmp;
  const fs::path dir = tmp.path() / "d";
  fs::create_directories(dir);
  std::set<std::string> all;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i);
    std::ofstream(dir / name) << i;
    all.insert(name);
  }
  struct Case {
    int after;
    int err;
  };
  const Case cases[] = {{0, EIO}, {1, EIO}, {3, EIO}, {4, ENOENT}, {5, EIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    std::vector<ListMsg> records;
    {
      Armed armed(c.after, c.err);
      records = listing(dir);
    }
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), ListMsg(vq::msg::list_msg::End{dir.string(), tmp.path().string()}))
        << "the listing ends as a whole one does, without an error";
    std::set<std::string> got;
    for (std::size_t i = 0; i + 1 < records.size(); ++i) {
      const auto* batch = std::get_if<vq::msg::list_msg::Entries>(&records[i]);
      ASSERT_NE(batch, nullptr);
      for (const auto& e : batch->entries) got.insert(e.name);
    }
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.after));
    EXPECT_TRUE(std::includes(all.begin(), all.end(), got.begin(), got.end()));
  }
}

}  // namespace
