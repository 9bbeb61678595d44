// Helpers for tests that run nodes over real sockets on loopback.
#pragma once

#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vq-net/error.hpp"
#include "vq-net/quic.hpp"

namespace vq::test {

template <class T>
T must(vq::Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// The directories handed out below, removed when the test process exits.
struct MadeTestDirs {
  std::vector<std::filesystem::path> dirs;
  ~MadeTestDirs() {
    for (const auto& dir : dirs) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
};

inline MadeTestDirs& made_test_dirs() {
  static MadeTestDirs made;
  return made;
}

// An empty directory of this process and test, named with `prefix` and `suffix`.
inline std::filesystem::path fresh_test_dir(const std::string& prefix,
                                            const std::string& suffix = "") {
  auto dir = std::filesystem::path(::testing::TempDir()) /
             (prefix + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix);
  std::filesystem::remove_all(dir);
  made_test_dirs().dirs.push_back(dir);
  return dir;
}

// Runs `body` on `io` for at most 30 s; then stops the endpoints and the loop and rethrows what
// the body threw.
inline void run_test_body(boost::asio::io_context& io, std::vector<vq::net::Endpoint>& endpoints,
                          std::function<boost::asio::awaitable<void>()> body) {
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    for (auto& ep : endpoints) ep.stop();
    io.stop();
  });
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(done) << "the test body did not finish";
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vq::test
