// Out-of-line parts of the error value.
#include "vq-net/error.hpp"

#include <cerrno>

#include <boost/throw_exception.hpp>

namespace vq {

IoKind errno_kind(int err) {
  switch (err) {
    case 0:
      return IoKind::none;
    case ECONNRESET:
      return IoKind::connection_reset;
    case EPIPE:
      return IoKind::broken_pipe;
    case EPERM:
    case EACCES:
      return IoKind::permission_denied;
    case ENOENT:
      return IoKind::not_found;
    case ENOTDIR:
      return IoKind::not_a_directory;
    case EINVAL:
      return IoKind::invalid_input;
    case ETIMEDOUT:
      return IoKind::timed_out;
    default:
      return IoKind::other;
  }
}

Error Error::os(std::error_code code, std::string message) {
  const bool from_errno =
      code.category() == std::system_category() || code.category() == std::generic_category();
  return Error(std::move(message), from_errno ? errno_kind(code.value()) : IoKind::other, code);
}

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(ErrorException(e), loc);
}

}  // namespace vq
