// Logging the failure of a spawned task.
#include "vq-asio/log_failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

namespace vq::aio {

bool is_cancellation(std::exception_ptr e) {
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
