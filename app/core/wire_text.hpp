// What the application reads from outside and writes to the daemon, without Qt: the one JSON
// parse of outside text (depth-limited), the message frame and the typed-frame header.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolva::ui {

// Outgoing JSON keeps the order it was built in; parsed JSON keeps the sender's order.
using Json = nlohmann::ordered_json;

// Deeper nesting than this is refused while parsing, before it is built.
inline constexpr int kMaxJsonDepth = 64;
// Bodies of messages on long-lived channels and of one-shot replies.
inline constexpr std::uint64_t kMaxMsgBody = 64ull * 1024 * 1024;
// Payloads of typed frames, as the peer protocol limits them.
inline constexpr std::uint64_t kMaxFramePayload = 16ull * 1024 * 1024;
inline constexpr std::size_t kLengthBytes = 4;
inline constexpr std::size_t kFrameHeaderBytes = 5;

// A body that cannot be read as the reader wants it: bad JSON, too deep, not an object.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A body longer than the reader's limit, refused before any of it is read.
class TooBigError : public WireError {
 public:
  using WireError::WireError;
};

// Parses UTF-8 JSON text; throws WireError with the parser's text, or for nesting deeper than
// kMaxJsonDepth.
Json parseJson(std::string_view text);

// "消息太大：{n} 字节" and "帧太大", the refusals of an announced length above a limit.
std::string msgTooBigText(std::uint64_t length);
inline constexpr std::string_view kFrameTooBigText = "帧太大";

// The message frame: the compact JSON text preceded by its length as 4 big-endian bytes.
std::string encodeFrame(const Json& value);
// One typed frame: the kind, the payload's length as 4 big-endian bytes, the payload.
std::string encodeTypedFrame(std::uint8_t kind, std::string_view payload);
std::uint32_t readBe32(const unsigned char* bytes);

}  // namespace tolva::ui
