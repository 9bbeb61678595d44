// The stream's error values.
#include "vq-fs/stream.hpp"

#include <fmt/format.h>

namespace vq::fs {

Error data_too_long(std::uint64_t length) {
  return Error::io(IoKind::invalid_data, "数据太长：" + std::to_string(length) + " 字节");
}

Error request_too_slow(std::chrono::steady_clock::duration waited) {
  // Seconds as a floating-point number, so that a limit of 200 ms reads 0.2 and not 0.
  const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(waited).count();
  return Error::io(IoKind::timed_out, fmt::format("请求 {} 秒没发完", seconds));
}

Error no_reply_error() { return Error::io(IoKind::unexpected_eof, "对方没回复就关了流"); }

Error into_io_error(const Error& error) {
  // What this function returns has a kind too, so an error passed through it twice is not wrapped
  // again.
  if (error.kind() != IoKind::none) return error;
  std::string text = error.message();
  // Outermost first: "a" caused by "b", itself caused by "c", becomes "a: b: c".
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) {
    text += ": ";
    text += c->message();
  }
  return Error::io(IoKind::invalid_data, std::move(text));
}

}  // namespace vq::fs
