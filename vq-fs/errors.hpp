// Linux error numbers of "err" replies, whatever failed: a call's errno, or an error value.
#pragma once

#include <cstdint>

#include "vq-net/error.hpp"

namespace vq::fs {

// A number the replies may carry passes unchanged; any other gives 5 (EIO).
std::int32_t reply_errno(int err);

// The number of a failure: its operating-system code, else the "(os error N)" its message ends
// with, else its kind. Never fails: 5 when nothing more specific applies.
std::int32_t io_error_errno(const Error& error);

// The number of an I/O kind alone.
std::int32_t kind_errno(IoKind kind);

}  // namespace vq::fs
