// Logging the failure of a spawned task.
#include "vq-asio/log_failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace vq::aio {

namespace {

// Awaitable operators that lose both sides throw them together; the first is the cause.
std::exception_ptr first_cause(std::exception_ptr e) {
  for (int depth = 0; e && depth < 8; ++depth) {
    try {
      std::rethrow_exception(e);
    } catch (const boost::asio::multiple_exceptions& both) {
      e = both.first_exception();
    } catch (...) {
      return e;
    }
  }
  return e;
}

}  // namespace

bool is_cancellation(std::exception_ptr e) {
  e = first_cause(e);
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void LogFailure::operator()(std::exception_ptr e) const {
  e = first_cause(e);
  if (!e || is_cancellation(e)) return;
  spdlog::logger& log = logger_ ? *logger_ : *spdlog::default_logger_raw();
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    log.warn("{}出错：{}", name_, x.what());
  } catch (...) {
    log.warn("{}出错", name_);
  }
}

}  // namespace vq::aio
