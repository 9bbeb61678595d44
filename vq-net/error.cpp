// Out-of-line parts of the error value.
#include "vq-net/error.hpp"

#include <boost/throw_exception.hpp>

namespace vq {

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(ErrorException(e), loc);
}

}  // namespace vq
