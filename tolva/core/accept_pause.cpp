// Accept loops that wait out a shortage of descriptors or memory instead of ending.
#include "tolva/core/accept_pause.hpp"

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/core/daemon_log.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kFirstPause = 100ms;
constexpr std::chrono::milliseconds kLongestPause = 1000ms;
// A flood frees descriptors one at a time, so single accepts succeed in the middle of it; only
// this long without a failure ends the episode.
constexpr std::chrono::seconds kEpisodeEnd = 10s;

}  // namespace

bool accept_shortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return true;
    default:
      return false;
  }
}

asio::awaitable<bool> AcceptPause::wait_out(boost::system::error_code ec) {
  if (!accept_shortage(ec)) co_return false;
  const auto now = std::chrono::steady_clock::now();
  if (!last_shortage_ || now - *last_shortage_ >= kEpisodeEnd) {
    target_logger("tolva::daemon")
        ->warn("{} 暂时接不了新连接（{}）：等一等再接", listener_, ec.message());
  }
  last_shortage_ = now;
  delay_ = delay_.count() == 0 ? kFirstPause : std::min(delay_ * 2, kLongestPause);
  asio::steady_timer pause(co_await asio::this_coro::executor, delay_);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return true;
}

}  // namespace tolva
