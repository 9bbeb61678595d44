#include "tolva/auth/auth_pool.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tolva {

boost::asio::any_io_executor blocking_executor() {
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool.get_executor();
}

}  // namespace tolva
