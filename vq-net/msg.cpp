// Framing logic shared by the asynchronous and the blocking operations: lengths, limits, the one
// write buffer and the mapping of stream errors to error values.
#include "vq-net/msg.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include <boost/endian/conversion.hpp>

namespace vq::msg {

namespace {

bool is_os_error(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() ||
         ec.category() == boost::system::generic_category();
}

bool is_stream_end(const boost::system::error_code& ec) {
  return io_kind(ec) == IoKind::unexpected_eof;
}

Error frame_too_big() { return Error::io(IoKind::invalid_data, "帧太大"); }

}  // namespace

IoKind io_kind(const boost::system::error_code& ec) {
  if (!ec) return IoKind::none;
  if (ec == boost::asio::error::eof) return IoKind::unexpected_eof;
  int value = ec.value();
  if (!is_os_error(ec)) {
    // Other categories say what they stand for through their POSIX condition, if any.
    const boost::system::error_condition cond = ec.default_error_condition();
    if (cond.category() != boost::system::generic_category()) return IoKind::other;
    value = cond.value();
  }
  return errno_kind(value);
}

Error message_too_big(std::uint64_t length) {
  return Error::msg("消息太大：" + std::to_string(length) + " 字节");
}

Error os_error(int err) {
  return io_error(boost::system::error_code(err, boost::system::system_category()));
}

Error io_error(const boost::system::error_code& ec) {
  IoKind kind = io_kind(ec);
  if (kind == IoKind::unexpected_eof) return Error::io(kind, "early eof");
  if (is_os_error(ec)) {
    return Error::io(kind, ec.message() + " (os error " + std::to_string(ec.value()) + ")",
                     std::error_code(ec.value(), std::system_category()));
  }
  return Error::io(kind, ec.message());
}

std::size_t BufferReader::copy_out(boost::asio::mutable_buffer b) {
  std::size_t n = std::min(b.size(), remaining());
  if (n > 0) std::memcpy(b.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void BufferWriter::append(boost::asio::const_buffer b) {
  const auto* p = static_cast<const std::uint8_t*>(b.data());
  bytes_.insert(bytes_.end(), p, p + b.size());
}

Result<std::vector<std::uint8_t>> message_frame(std::string_view body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
    return message_too_big(body.size());
  }
  std::vector<std::uint8_t> frame(detail::kLengthBytes + body.size());
  boost::endian::store_big_u32(frame.data(), static_cast<std::uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(frame.data() + detail::kLengthBytes, body.data(), body.size());
  return frame;
}

Result<std::vector<std::uint8_t>> tagged_frame(std::uint8_t kind,
                                               std::span<const std::uint8_t> payload) {
  // The length field cannot say more; the reader's own limit is far below it.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return frame_too_big();
  std::vector<std::uint8_t> frame(detail::kTaggedHeaderBytes + payload.size());
  frame[0] = kind;
  boost::endian::store_big_u32(frame.data() + 1, static_cast<std::uint32_t>(payload.size()));
  if (!payload.empty()) {
    std::memcpy(frame.data() + detail::kTaggedHeaderBytes, payload.data(), payload.size());
  }
  return frame;
}

std::uint32_t decode_be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

namespace detail {

bool is_interrupted(const boost::system::error_code& ec) {
  return is_os_error(ec) && ec.value() == EINTR;
}

Error write_zero_error() { return Error::io(IoKind::write_zero, "write zero"); }

Result<void> check_tagged_length(std::uint32_t length) {
  if (length > kMaxTaggedPayload) return frame_too_big();
  return {};
}

Result<bool> header_outcome(const boost::system::error_code& ec) {
  if (!ec) return Result<bool>(boost::system::in_place_value, true);
  if (is_stream_end(ec)) return Result<bool>(boost::system::in_place_value, false);
  return Result<bool>(boost::system::in_place_error, io_error(ec));
}

Result<void> body_outcome(const boost::system::error_code& ec) {
  if (!ec) return {};
  return io_error(ec);
}

}  // namespace detail

}  // namespace vq::msg
