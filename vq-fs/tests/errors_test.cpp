// Error numbers: a listed errno passes, any other gives 5; without a code the message's
// "(os error N)" counts, else the kind.
#include "vq-fs/errors.hpp"

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

namespace vq::fs {
namespace {

TEST(ReplyErrno, ListedNumbersPassOthersAreEio) {
  const struct {
    int err;
    int want;
  } cases[] = {{ENOENT, 2},  {EACCES, 13}, {EEXIST, 17}, {ENOTEMPTY, 39}, {EBUSY, 16},
               {ENOSPC, 28}, {ELOOP, 40},  {EINTR, 4},   {ENXIO, 6},      {EDQUOT, 122},
               {0, 5},       {-2, 5},      {EMFILE, 5},  {ECONNRESET, 5}, {EHOSTUNREACH, 5}};
  for (const auto& c : cases) EXPECT_EQ(reply_errno(c.err), c.want) << c.err;
}

TEST(IoErrorErrno, CodeThenMessageThenKind) {
  const std::error_code missing(ENOENT, std::generic_category());
  const struct {
    Error error;
    int want;
  } cases[] = {
      // The gate's failures: an OS code kept under a context phrase, its own kinds.
      {Error::os(missing, missing.message()).context("/srv/x"), 2},
      {Error::os(std::error_code(ENOTDIR, std::system_category()), "m"), 20},
      {Error::io(IoKind::not_a_directory, "/srv/f 不是目录"), 20},
      {Error::io(IoKind::permission_denied, "/srv 不在允许导出的目录里"), 13},
      // The code outranks the kind.
      {Error::io(IoKind::other, "x", std::error_code(EEXIST, std::system_category())), 17},
      {Error::os(std::error_code(EMFILE, std::system_category()), "m"), 5},
      // Only the text of vq::msg::io_error carries the number.
      {Error::io(IoKind::other, "Directory not empty (os error 39)"), 39},
      {Error::msg("Too many open files (os error 24)"), 5},
      {Error::msg("写 a").context("b"), 5},
      {Error::msg("外层").context("x"), 5},
      {Error::io(IoKind::other, "(os error )"), 5},
      {Error::io(IoKind::other, "(os error 2x)"), 5},
      // The kinds.
      {Error::io(IoKind::invalid_input, "x"), 22},
      {Error::io(IoKind::invalid_data, "x"), 22},
      {Error::io(IoKind::not_found, "x"), 2},
      {Error::io(IoKind::broken_pipe, "x"), 32},
      {Error::io(IoKind::timed_out, "x"), 110},
      {Error::io(IoKind::other, "x"), 5},
      {Error::io(IoKind::unexpected_eof, "early eof"), 5},
      {Error::io(IoKind::connection_reset, "x"), 5},
      {Error::msg("x"), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_errno(c.error), c.want) << c.error.text();
  // A cause's "(os error N)" counts when the outer message has none.
  const Error inner = Error::io(IoKind::other, "Read-only file system (os error 30)");
  Error outer = inner.context("写 /x");
  EXPECT_EQ(io_error_errno(outer), 30);
}

}  // namespace
}  // namespace vq::fs
