// One remote file-system exchange on a stream: a record frame and a length-prefixed payload in
// each direction, the limits both sides enforce, and the requesting side's call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-fs/records.hpp"
#include "vq-fs/server.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"

namespace vq::fs {

// Largest record body of a request or a reply frame.
inline constexpr std::size_t kFsRecordMax = 65536;
// Largest payload.
inline constexpr std::uint32_t kFsDataMax = 2 * 1024 * 1024;

// "数据太长：N 字节", of the kind invalid data.
Error data_too_long(std::uint64_t length);
// "对方没回复就关了流": the serving side ended its direction before a whole reply length.
Error no_reply_error();
// An I/O error unchanged; any other error as invalid data, its causes joined by ": ".
Error into_io_error(const Error& error);

// Ends the sending direction: QUIC's FIN, a socket's shutdown.
template <class Stream>
void close_send(Stream& stream) {
  if constexpr (requires { stream.finish(); }) {
    stream.finish();
  } else {
    boost::system::error_code ignored;
    stream.shutdown(boost::asio::socket_base::shutdown_send, ignored);
  }
}

// The record's frame in one write, then the payload's length and the payload in their own.
template <class Stream, class Record>
boost::asio::awaitable<Result<void>> write_fs_frame(Stream& stream, const Record& record,
                                                    const FsData& payload) {
  std::string json;
  if constexpr (std::is_same_v<Record, FsReq>) {
    json = write_request(record);
  } else {
    json = write_reply(record);
  }
  std::vector<std::uint8_t> frame(json.size() + 4);
  const auto body_len = static_cast<std::uint32_t>(json.size());
  frame[0] = static_cast<std::uint8_t>(body_len >> 24);
  frame[1] = static_cast<std::uint8_t>(body_len >> 16);
  frame[2] = static_cast<std::uint8_t>(body_len >> 8);
  frame[3] = static_cast<std::uint8_t>(body_len);
  std::copy(json.begin(), json.end(), frame.begin() + 4);
  if (Result<void> wrote_frame = co_await msg::write_all(stream, frame); !wrote_frame) {
    co_return into_io_error(wrote_frame.error());
  }
  const std::size_t size = payload ? payload->size() : 0;
  const auto data_len = static_cast<std::uint32_t>(size);
  const std::array<std::uint8_t, 4> length_bytes{
      static_cast<std::uint8_t>(data_len >> 24), static_cast<std::uint8_t>(data_len >> 16),
      static_cast<std::uint8_t>(data_len >> 8), static_cast<std::uint8_t>(data_len)};
  if (Result<void> wrote_length = co_await msg::write_all(stream, length_bytes); !wrote_length) {
    co_return into_io_error(wrote_length.error());
  }
  if (size != 0) {
    if (Result<void> wrote_data = co_await msg::write_all(stream, *payload); !wrote_data) {
      co_return into_io_error(wrote_data.error());
    }
  }
  co_return Result<void>{};
}

// One payload: 4 bytes of length, then exactly that many bytes into one buffer. The length is
// only the peer's word: the buffer grows with the bytes that really come.
template <class Stream>
boost::asio::awaitable<Result<FsData>> read_fs_data(Stream& stream) {
  auto too_long = [](std::uint64_t length) { return data_too_long(length); };
  Result<std::optional<std::vector<std::uint8_t>>> block =
      co_await msg::read_data_block(stream, kFsDataMax, too_long);
  if (!block) co_return into_io_error(block.error());
  if (!*block) co_return into_io_error(msg::io_error(boost::asio::error::eof));
  if ((*block)->empty()) co_return empty_data();
  co_return FsData(std::make_shared<const std::vector<std::uint8_t>>(std::move(**block)));
}

// A small payload travels inside the buffer of its frame, so that a small exchange leaves in one
// write; a larger one keeps its own write and is never copied.
inline constexpr std::size_t kFsInlinePayload = 65536;

// `lead` (bytes that go first on the stream), the record's frame, the payload's length and, when
// it is small, the payload itself, in one buffer; `inside` tells whether the payload is in it.
template <class Record>
FsData fs_frame_bytes(std::span<const std::uint8_t> lead, const Record& record,
                      const FsData& payload, bool& inside) {
  std::string json;
  if constexpr (std::is_same_v<Record, FsReq>) {
    json = write_request(record);
  } else {
    json = write_reply(record);
  }
  const std::size_t size = payload ? payload->size() : 0;
  inside = size <= kFsInlinePayload;
  std::vector<std::uint8_t> out;
  out.reserve(lead.size() + json.size() + 8 + (inside ? size : 0));
  out.insert(out.end(), lead.begin(), lead.end());
  auto be32 = [&out](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  be32(static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  be32(static_cast<std::uint32_t>(size));
  if (inside && size != 0) out.insert(out.end(), payload->begin(), payload->end());
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(out));
}

// Writes `last`, the final bytes of this direction, and ends the direction. On a QUIC stream the
// end is asked for while the write is under way, so that it leaves in the packet of those bytes
// instead of one of its own; the stream's buffer takes a first write of this size whole.
template <class Stream>
boost::asio::awaitable<Result<void>> write_last(Stream& stream, FsData last) {
  if constexpr (requires { stream.finish(); }) {
    using Done =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;
    auto done = std::make_shared<Done>(co_await boost::asio::this_coro::executor, 1);
    // The handler keeps the bytes: the write may be taken after this frame is gone.
    stream.async_write_some(
        boost::asio::buffer(*last),
        [done, last](boost::system::error_code ec, std::size_t n) { done->try_send(ec, n); });
    stream.finish();
    auto [ec, n] = co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return into_io_error(msg::io_error(ec));
    if (n < last->size()) {
      Result<void> rest = co_await msg::write_all(
          stream, std::span<const std::uint8_t>(last->data() + n, last->size() - n));
      if (!rest) co_return into_io_error(rest.error());
    }
    co_return Result<void>{};
  } else {
    if (Result<void> w = co_await msg::write_all(stream, *last); !w) {
      co_return into_io_error(w.error());
    }
    close_send(stream);
    co_return Result<void>{};
  }
}

// The record with its payload after `lead`, then the end of this direction: in one write with
// the end when the payload is small.
template <class Stream, class Record>
boost::asio::awaitable<Result<void>> write_fs_exchange(Stream& stream, const Record& record,
                                                       const FsData& payload,
                                                       std::span<const std::uint8_t> lead = {}) {
  bool inside = false;
  FsData head = fs_frame_bytes(lead, record, payload, inside);
  if (inside) co_return co_await write_last(stream, std::move(head));
  if (Result<void> w = co_await msg::write_all(stream, *head); !w) {
    co_return into_io_error(w.error());
  }
  co_return co_await write_last(stream, payload);
}

// How long the serving side waits for a request's record and then for its payload. The
// requesting side sends both at once; the payload gets what that side itself waits for an
// exchange of the largest payload (20 s and 1 s per 16 KiB).
struct FsDeadlines {
  std::chrono::steady_clock::duration record = std::chrono::seconds(20);
  std::chrono::steady_clock::duration payload = std::chrono::seconds(20 + kFsDataMax / 16384);
};
// "请求 {} 秒没发完", of the kind timed out.
Error request_too_slow(std::chrono::steady_clock::duration waited);

// The read's outcome, or request_too_slow once `limit` has passed.
template <class T>
boost::asio::awaitable<Result<T>> read_within(std::chrono::steady_clock::duration limit,
                                              boost::asio::awaitable<Result<T>> read) {
  using namespace vq::aio::race_operators;
  std::variant<Result<T>, std::monostate> got = co_await (std::move(read) || aio::sleep_for(limit));
  if (got.index() == 1) co_return request_too_slow(limit);
  co_return std::move(std::get<0>(got));
}

// A request frame's body as a generic JSON text; none when the stream ended before a whole
// length. Failures come as I/O errors.
template <class Stream>
boost::asio::awaitable<Result<std::optional<std::string>>> read_fs_record(Stream& stream) {
  Result<std::optional<std::string>> body = co_await msg::read_msg_body(stream, kFsRecordMax);
  if (!body) co_return into_io_error(body.error());
  co_return body;
}

struct FsCallReply {
  FsResp reply;
  FsData data;
};

// One request with its payload to the peer: the reply with its payload, or an I/O error.
using FsTransport =
    std::function<boost::asio::awaitable<Result<FsCallReply>>(const FsReq&, const FsData&)>;

// The requesting side of one exchange on a fresh stream whose `Req` is written, or goes first as
// the frame `lead`: the request and its payload, the end of this direction, then the reply and
// its payload. An "err" reply is a reply; no time limit of its own.
template <class Stream>
boost::asio::awaitable<Result<FsCallReply>> fs_call(Stream& stream, const FsReq& request,
                                                    const FsData& payload,
                                                    std::span<const std::uint8_t> lead = {}) {
  Result<void> written = co_await write_fs_exchange(stream, request, payload, lead);
  // A serving side that refuses answers without reading the payload and stops this direction:
  // its answer is still read.
  Result<std::optional<std::string>> body = co_await msg::read_msg_body(stream, kFsRecordMax);
  if (!written && (!body || !*body)) co_return written.error();
  if (!body) co_return into_io_error(body.error());
  if (!*body) co_return no_reply_error();
  Result<FsResp> reply = read_reply(**body);
  if (!reply) co_return into_io_error(reply.error());
  Result<FsData> data = co_await read_fs_data(stream);
  if (!data) co_return data.error();
  co_return FsCallReply{std::move(*reply), std::move(*data)};
}

}  // namespace vq::fs
