// Message frames (a length-prefixed JSON record) and typed frames (kind, length, payload) on byte
// streams: asynchronous on any Asio stream, blocking for tools and the fuzzer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vq-net/error.hpp"
#include "vq-net/record.hpp"

namespace vq::msg {

// Largest message body a reader takes unless it names a maximum of its own.
inline constexpr std::size_t kDefaultMaxBody = 65536;
// The reply to a clipboard-history request carries whole clipboard entries.
inline constexpr std::size_t kClipHistoryMaxBody = 64 * 1024 * 1024;
// Largest typed-frame payload; a hostile length costs the reader at most this much.
inline constexpr std::size_t kMaxTaggedPayload = 16 * 1024 * 1024;

// Typed frame kinds of the desktop, camera, audio and voice streams and the gamepad connection.
inline constexpr std::uint8_t kFrameVideo = 0x10;    // video frame header, then one encoded picture
inline constexpr std::uint8_t kFrameControl = 0x11;  // compact JSON of one control record
inline constexpr std::uint8_t kFrameAudio = 0x12;    // audio packet header, then one Opus packet
inline constexpr std::uint8_t kFrameGamepad = 0x20;  // 72 bytes beginning with "FJOY"

struct TaggedFrame {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> payload;

  bool operator==(const TaggedFrame&) const = default;
};

// The I/O kind an OS or Asio error stands for.
IoKind io_kind(const boost::system::error_code& ec);
// An OS or Asio error as an error value; OS errors read "Connection reset by peer (os error 104)".
// The end of a stream reads "early eof": callers only see it where the end came too soon.
Error io_error(const boost::system::error_code& ec);
// The same for an errno value.
Error os_error(int err);

// A blocking reader over bytes that the caller keeps alive; needs no io_context (fuzzer, tools).
// At the end every read reports asio::error::eof.
class BufferReader {
 public:
  explicit BufferReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit BufferReader(std::string_view bytes)
      : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    return read_into(boost::asio::buffer_sequence_begin(buffers),
                     boost::asio::buffer_sequence_end(buffers), ec);
  }

  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  template <class It>
  std::size_t read_into(It first, It last, boost::system::error_code& ec) {
    ec = {};
    std::size_t wanted = 0;
    std::size_t done = 0;
    for (; first != last; ++first) {
      boost::asio::mutable_buffer b(*first);
      wanted += b.size();
      done += copy_out(b);
    }
    if (wanted > 0 && done == 0) ec = boost::asio::error::eof;
    return done;
  }
  std::size_t copy_out(boost::asio::mutable_buffer b);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A blocking writer that keeps everything written, for tools that build frames in memory.
class BufferWriter {
 public:
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    std::size_t done = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      append(b);
      done += b.size();
    }
    return done;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::vector<std::uint8_t> take() { return std::exchange(bytes_, {}); }

 private:
  void append(boost::asio::const_buffer b);

  std::vector<std::uint8_t> bytes_;
};

// One buffer holding the whole frame, so that it leaves in one write request: for callers that
// write through a byte sink of their own. A body the length field cannot carry is an error.
Result<std::vector<std::uint8_t>> message_frame(std::string_view body);
Result<std::vector<std::uint8_t>> tagged_frame(std::uint8_t kind,
                                               std::span<const std::uint8_t> payload);

// The 4-byte big-endian number at bytes, as lengths and typed-frame payloads (an exit code)
// carry it.
std::uint32_t decode_be32(const std::uint8_t* bytes);

// "消息太大：N 字节", the error of a message body above the reader's maximum.
Error message_too_big(std::uint64_t length);

// The logic that the asynchronous and the blocking operations share.
namespace detail {

inline constexpr std::size_t kLengthBytes = 4;
inline constexpr std::size_t kTaggedHeaderBytes = 5;
// How far ahead of the bytes received a body or payload read grows its buffer.
inline constexpr std::size_t kBodyStep = 16 * 1024;

bool is_interrupted(const boost::system::error_code& ec);
Error write_zero_error();

// Runs before the payload buffer is allocated.
Result<void> check_tagged_length(std::uint32_t length);

// How a header read that stopped (ec) or completed (no ec) ends: true when complete, false at a
// clean end of stream, else the I/O error.
Result<bool> header_outcome(const boost::system::error_code& ec);
// The same for a body or payload read, where an end of stream is "early eof".
Result<void> body_outcome(const boost::system::error_code& ec);

// Reads exactly n bytes unless the stream stops; an empty code means all n arrived, eof that the
// stream ended first. `got`, when given, receives how many bytes came.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> read_full(Stream& stream, std::uint8_t* out,
                                                            std::size_t n,
                                                            std::size_t* got = nullptr) {
  std::size_t done = 0;
  boost::system::error_code result;
  while (done < n) {
    auto [ec, k] =
        co_await stream.async_read_some(boost::asio::buffer(out + done, n - done),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    done += k;
    if (ec) {
      if (is_interrupted(ec)) continue;
      result = ec;
      break;
    }
    if (k == 0) {
      result = boost::asio::error::eof;
      break;
    }
  }
  if (got != nullptr) *got = done;
  co_return result;
}

template <class Stream>
boost::system::error_code read_full_sync(Stream& stream, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    boost::system::error_code ec;
    std::size_t k = stream.read_some(boost::asio::buffer(out + got, n - got), ec);
    got += k;
    if (ec) {
      if (is_interrupted(ec)) continue;
      return ec;
    }
    if (k == 0) return boost::asio::error::eof;
  }
  return {};
}

// One write-all: loops until every byte is accepted; a write that accepts nothing is write-zero.
template <class Stream>
boost::asio::awaitable<Result<void>> write_all(Stream& stream,
                                               std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, k] = co_await stream.async_write_some(
        boost::asio::buffer(bytes.data() + done, bytes.size() - done),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    done += k;
    if (ec) {
      if (is_interrupted(ec)) continue;
      co_return io_error(ec);
    }
    if (k == 0) co_return write_zero_error();
  }
  co_return Result<void>{};
}

template <class Stream>
Result<void> write_all_sync(Stream& stream, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    boost::system::error_code ec;
    std::size_t k =
        stream.write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done), ec);
    done += k;
    if (ec) {
      if (is_interrupted(ec)) continue;
      return io_error(ec);
    }
    if (k == 0) return write_zero_error();
  }
  return {};
}

template <class T>
Result<std::optional<T>> parse_body(std::string_view body) {
  Result<T> parsed = rec::from_json<T>(body);
  if (!parsed) return Result<std::optional<T>>(boost::system::in_place_error, parsed.error());
  return Result<std::optional<T>>(boost::system::in_place_value, std::move(*parsed));
}

// A 4-byte big-endian length and that many bytes into Bytes (std::string or a byte vector).
// nullopt: the stream ended before the length was complete. A length above max fails with
// too_big(length) before the bytes are read.
template <class Bytes, class Stream, class TooBig>
boost::asio::awaitable<Result<std::optional<Bytes>>> read_prefixed(Stream& stream, std::size_t max,
                                                                   TooBig too_big) {
  using Out = Result<std::optional<Bytes>>;
  std::uint8_t header[kLengthBytes];
  Result<bool> complete = header_outcome(co_await read_full(stream, header, sizeof header));
  if (!complete) co_return Out(boost::system::in_place_error, complete.error());
  if (!*complete) co_return std::optional<Bytes>();
  std::uint32_t length = decode_be32(header);
  if (length > max) co_return Out(boost::system::in_place_error, too_big(length));
  // The length is only the peer's word: the buffer grows with the bytes that really come.
  Bytes body;
  std::size_t done = 0;
  while (done < length) {
    const std::size_t step = std::min<std::size_t>(length - done, kBodyStep);
    body.resize(done + step);
    auto* out = reinterpret_cast<std::uint8_t*>(body.data()) + done;
    Result<void> read = body_outcome(co_await read_full(stream, out, step));
    if (!read) co_return Out(boost::system::in_place_error, read.error());
    done += step;
  }
  co_return std::optional<Bytes>(std::move(body));
}

template <class Bytes, class Stream, class TooBig>
Result<std::optional<Bytes>> read_prefixed_sync(Stream& stream, std::size_t max, TooBig too_big) {
  using Out = Result<std::optional<Bytes>>;
  std::uint8_t header[kLengthBytes];
  Result<bool> complete = header_outcome(read_full_sync(stream, header, sizeof header));
  if (!complete) return Out(boost::system::in_place_error, complete.error());
  if (!*complete) return std::optional<Bytes>();
  std::uint32_t length = decode_be32(header);
  if (length > max) return Out(boost::system::in_place_error, too_big(length));
  Bytes body;
  std::size_t done = 0;
  while (done < length) {
    const std::size_t step = std::min<std::size_t>(length - done, kBodyStep);
    body.resize(done + step);
    auto* out = reinterpret_cast<std::uint8_t*>(body.data()) + done;
    Result<void> read = body_outcome(read_full_sync(stream, out, step));
    if (!read) return Out(boost::system::in_place_error, read.error());
    done += step;
  }
  return std::optional<Bytes>(std::move(body));
}

// Takes the frame by value: the write may run after the caller's buffers are gone.
template <class Stream>
boost::asio::awaitable<Result<void>> write_frame(Stream& stream,
                                                 Result<std::vector<std::uint8_t>> frame) {
  if (!frame) co_return frame.error();
  co_return co_await write_all(stream, *frame);
}

}  // namespace detail

// Raw bytes behind a frame (a picture's data, a relayed byte stream), written whole: loops until
// every byte is accepted; a write that accepts nothing is write-zero.
using detail::write_all;

// ---- message frames -----------------------------------------------------------------------

// Serialises the record and writes one frame in one write request. No flush: a caller that needs
// the bytes delivered finishes or shuts down the stream itself. A record that cannot be
// serialised writes nothing.
template <class Stream, class T>
boost::asio::awaitable<Result<void>> write_msg(Stream& stream, const T& record) {
  Result<std::string> body = rec::to_json(record);
  if (!body) co_return body.error();
  co_return co_await detail::write_frame(stream, message_frame(*body));
}

// Writes one frame around a body the caller serialised itself (a JSON text), in one write
// request.
template <class Stream>
boost::asio::awaitable<Result<void>> write_msg_body(Stream& stream, std::string_view body) {
  return detail::write_frame(stream, message_frame(body));
}

// Writes one frame and, framed the same way, a block of raw bytes behind it, in one write
// request: a record that carries data of its own.
template <class Stream>
boost::asio::awaitable<Result<void>> write_msg_body_with_data(Stream& stream, std::string_view body,
                                                              std::span<const std::uint8_t> data) {
  Result<std::vector<std::uint8_t>> frame = message_frame(body);
  if (frame) {
    std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
    Result<std::vector<std::uint8_t>> block = message_frame(raw);
    if (!block) {
      frame = block.error();
    } else {
      frame->insert(frame->end(), block->begin(), block->end());
    }
  }
  return detail::write_frame(stream, std::move(frame));
}

// Reads one frame whose body is at most max bytes and returns the body unparsed. nullopt: the
// stream ended cleanly before a new frame. A body above max fails with "消息太大：N 字节" (no
// I/O kind) and is left unread; stream errors carry their I/O kind.
template <class Stream>
boost::asio::awaitable<Result<std::optional<std::string>>> read_msg_body(Stream& stream,
                                                                         std::size_t max) {
  return detail::read_prefixed<std::string>(stream, max, message_too_big);
}

// Reads one block of raw bytes framed like a message body (the data behind a record). As
// read_msg_body, but a length above max fails with the caller's too_big(length).
template <class Stream, class TooBig>
boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_data_block(
    Stream& stream, std::size_t max, TooBig too_big) {
  return detail::read_prefixed<std::vector<std::uint8_t>>(stream, max, std::move(too_big));
}

// Reads one frame whose body is at most max bytes and parses it as T. nullopt: the stream ended
// cleanly before a new frame. A body above max fails with "消息太大：N 字节" and is left unread.
template <class T, class Stream>
boost::asio::awaitable<Result<std::optional<T>>> read_msg_max(Stream& stream, std::size_t max) {
  Result<std::optional<std::string>> body = co_await read_msg_body(stream, max);
  if (!body) co_return Result<std::optional<T>>(boost::system::in_place_error, body.error());
  if (!*body) co_return std::optional<T>();
  co_return detail::parse_body<T>(**body);
}

template <class T, class Stream>
boost::asio::awaitable<Result<std::optional<T>>> read_msg(Stream& stream) {
  return read_msg_max<T>(stream, kDefaultMaxBody);
}

// Blocking twins, for streams with read_some(buffers, ec) / write_some(buffers, ec).
template <class Stream, class T>
Result<void> write_msg_sync(Stream& stream, const T& record) {
  Result<std::string> body = rec::to_json(record);
  if (!body) return body.error();
  Result<std::vector<std::uint8_t>> frame = message_frame(*body);
  if (!frame) return frame.error();
  return detail::write_all_sync(stream, *frame);
}

template <class Stream>
Result<std::optional<std::string>> read_msg_body_sync(Stream& stream, std::size_t max) {
  return detail::read_prefixed_sync<std::string>(stream, max, message_too_big);
}

template <class T, class Stream>
Result<std::optional<T>> read_msg_max_sync(Stream& stream, std::size_t max) {
  Result<std::optional<std::string>> body = read_msg_body_sync(stream, max);
  if (!body) return Result<std::optional<T>>(boost::system::in_place_error, body.error());
  if (!*body) return std::optional<T>();
  return detail::parse_body<T>(**body);
}

template <class T, class Stream>
Result<std::optional<T>> read_msg_sync(Stream& stream) {
  return read_msg_max_sync<T>(stream, kDefaultMaxBody);
}

// ---- typed frames -------------------------------------------------------------------------

// Writes kind, length and payload in one write request; errors are the stream's I/O errors.
template <class Stream>
boost::asio::awaitable<Result<void>> write_tagged_frame(Stream& stream, std::uint8_t kind,
                                                        std::span<const std::uint8_t> payload) {
  co_return co_await detail::write_frame(stream, tagged_frame(kind, payload));
}

// Reads one typed frame of any kind. nullopt: the stream ended before the 5 header bytes were
// complete. A length above kMaxTaggedPayload is an invalid-data error "帧太大", payload unread.
template <class Stream>
boost::asio::awaitable<Result<std::optional<TaggedFrame>>> read_tagged_frame(Stream& stream) {
  using Out = Result<std::optional<TaggedFrame>>;
  std::uint8_t header[detail::kTaggedHeaderBytes];
  Result<bool> complete =
      detail::header_outcome(co_await detail::read_full(stream, header, sizeof header));
  if (!complete) co_return Out(boost::system::in_place_error, complete.error());
  if (!*complete) co_return std::optional<TaggedFrame>();
  std::uint32_t length = decode_be32(header + 1);
  if (Result<void> ok = detail::check_tagged_length(length); !ok) {
    co_return Out(boost::system::in_place_error, ok.error());
  }
  // The length is only the peer's word: the buffer grows with the bytes that really come.
  TaggedFrame frame{header[0], {}};
  std::size_t done = 0;
  while (done < length) {
    const std::size_t step = std::min<std::size_t>(length - done, detail::kBodyStep);
    frame.payload.resize(done + step);
    Result<void> read =
        detail::body_outcome(co_await detail::read_full(stream, frame.payload.data() + done, step));
    if (!read) co_return Out(boost::system::in_place_error, read.error());
    done += step;
  }
  co_return std::optional<TaggedFrame>(std::move(frame));
}

// Typed frames through a buffer of its own: one read of the stream brings whatever has arrived,
// often a whole frame or several, where read_tagged_frame reads the header and the payload apart
// (a wake-up each on a QUIC stream, a system call each on a socket). The same frames, ends and
// errors as read_tagged_frame, except that bytes behind a refused header may have been read.
// One reader per stream, used for every frame read from it.
class TaggedFrameReader {
 public:
  template <class Stream>
  boost::asio::awaitable<Result<std::optional<TaggedFrame>>> next(Stream& stream) {
    using Out = Result<std::optional<TaggedFrame>>;
    for (;;) {
      const std::size_t have = end_ - begin_;
      if (have >= detail::kTaggedHeaderBytes) {
        const std::uint32_t length = decode_be32(buf_.data() + begin_ + 1);
        if (Result<void> ok = detail::check_tagged_length(length); !ok) {
          co_return Out(boost::system::in_place_error, ok.error());
        }
        if (have >= detail::kTaggedHeaderBytes + length) co_return std::optional(take(length));
      }
      // The room ahead stays one step: a claimed length only grows the buffer as bytes come.
      if (begin_ > 0) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
        end_ = have;
        begin_ = 0;
      }
      if (buf_.size() < end_ + detail::kBodyStep) buf_.resize(end_ + detail::kBodyStep);
      auto [ec, k] = co_await stream.async_read_some(
          boost::asio::buffer(buf_.data() + end_, detail::kBodyStep),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      end_ += k;
      if (!ec && k > 0) continue;
      if (ec && detail::is_interrupted(ec)) continue;
      if (!ec) ec = boost::asio::error::eof;
      if (end_ - begin_ >= detail::kTaggedHeaderBytes) {
        const std::uint32_t claimed = decode_be32(buf_.data() + begin_ + 1);
        // Bytes read before the error still make up their frame.
        if (end_ - begin_ >= detail::kTaggedHeaderBytes + claimed &&
            detail::check_tagged_length(claimed)) {
          continue;
        }
        Result<void> read = detail::body_outcome(ec);
        co_return Out(boost::system::in_place_error, read.error());
      }
      Result<bool> complete = detail::header_outcome(ec);
      if (!complete) co_return Out(boost::system::in_place_error, complete.error());
      co_return std::optional<TaggedFrame>();
    }
  }

 private:
  TaggedFrame take(std::uint32_t length) {
    const auto at = buf_.begin() + static_cast<std::ptrdiff_t>(begin_);
    TaggedFrame frame{*at, std::vector<std::uint8_t>(at + detail::kTaggedHeaderBytes,
                                                     at + detail::kTaggedHeaderBytes + length)};
    begin_ += detail::kTaggedHeaderBytes + length;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      // A large frame's room goes with it; a quiet stream keeps one step.
      if (buf_.size() > 4 * detail::kBodyStep) std::vector<std::uint8_t>().swap(buf_);
    }
    return frame;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

template <class Stream>
Result<void> write_tagged_frame_sync(Stream& stream, std::uint8_t kind,
                                     std::span<const std::uint8_t> payload) {
  Result<std::vector<std::uint8_t>> frame = tagged_frame(kind, payload);
  if (!frame) return frame.error();
  return detail::write_all_sync(stream, *frame);
}

template <class Stream>
Result<std::optional<TaggedFrame>> read_tagged_frame_sync(Stream& stream) {
  using Out = Result<std::optional<TaggedFrame>>;
  std::uint8_t header[detail::kTaggedHeaderBytes];
  Result<bool> complete =
      detail::header_outcome(detail::read_full_sync(stream, header, sizeof header));
  if (!complete) return Out(boost::system::in_place_error, complete.error());
  if (!*complete) return std::optional<TaggedFrame>();
  std::uint32_t length = decode_be32(header + 1);
  if (Result<void> ok = detail::check_tagged_length(length); !ok) {
    return Out(boost::system::in_place_error, ok.error());
  }
  TaggedFrame frame{header[0], {}};
  std::size_t done = 0;
  while (done < length) {
    const std::size_t step = std::min<std::size_t>(length - done, detail::kBodyStep);
    frame.payload.resize(done + step);
    Result<void> read =
        detail::body_outcome(detail::read_full_sync(stream, frame.payload.data() + done, step));
    if (!read) return Out(boost::system::in_place_error, read.error());
    done += step;
  }
  return std::optional<TaggedFrame>(std::move(frame));
}

}  // namespace vq::msg
