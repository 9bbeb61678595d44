// The reply to one GUI operation on its stream: a Resp whose `why` holds the result object as
// JSON text, followed for a screenshot by a 4-byte big-endian length and the PNG bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-net/msg.hpp"
#include "vq-net/msg_gui.hpp"
#include "vq-net/msg_reply.hpp"

namespace vq::msg {

// Writes a success: the result object, then the PNG when there is one (a screenshot).
template <class Stream>
boost::asio::awaitable<Result<void>> write_gui_result(Stream& stream, const nlohmann::json& result,
                                                      std::span<const std::uint8_t> png = {},
                                                      bool screenshot = false) {
  Resp resp;
  resp.ok = true;
  resp.why = result.dump();
  if (auto w = co_await write_msg(stream, resp); !w) co_return w.error();
  if (!screenshot) co_return Result<void>{};
  std::vector<std::uint8_t> out(4 + png.size());
  const auto n = static_cast<std::uint32_t>(png.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(png.begin(), png.end(), out.begin() + 4);
  co_return co_await detail::write_all(stream, std::span<const std::uint8_t>(out));
}

// Writes a failure: `ok` false with the error's text; nothing follows.
template <class Stream>
boost::asio::awaitable<Result<void>> write_gui_failure(Stream& stream, const Error& error) {
  Resp resp;
  resp.ok = false;
  resp.why = error.text();
  co_return co_await write_msg(stream, resp);
}

Result<nlohmann::json> parse_gui_result(const Resp& resp);
Result<std::uint32_t> check_screenshot_length(const std::uint8_t (&header)[4]);

// Reads the PNG behind a successful screenshot reply: its length, at most kMaxScreenshotBytes,
// then the bytes. Any end of stream on the way is "early eof".
template <class Stream>
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_screenshot_png(Stream& stream) {
  std::uint8_t header[4];
  if (auto r = detail::body_outcome(co_await detail::read_full(stream, header, sizeof header));
      !r) {
    co_return r.error();
  }
  auto length = check_screenshot_length(header);
  if (!length) co_return length.error();
  std::vector<std::uint8_t> png(*length);
  if (auto r = detail::body_outcome(co_await detail::read_full(stream, png.data(), *length)); !r) {
    co_return r.error();
  }
  co_return png;
}

// Reads the reply of one operation; `screenshot` says whether a PNG follows a success.
template <class Stream>
boost::asio::awaitable<Result<GuiReply>> read_gui_reply(Stream& stream, bool screenshot) {
  auto resp = co_await read_msg<Resp>(stream);
  if (!resp) co_return resp.error();
  if (!*resp) co_return Error::io(IoKind::unexpected_eof, "屏幕操作没有回话就断了");
  auto result = parse_gui_result(**resp);
  if (!result) co_return result.error();
  GuiReply reply{std::move(*result), {}};
  if (!screenshot) co_return reply;
  Result<std::vector<std::uint8_t>> png = co_await read_screenshot_png(stream);
  if (!png) co_return png.error();
  reply.png = std::move(*png);
  co_return reply;
}

}  // namespace vq::msg
