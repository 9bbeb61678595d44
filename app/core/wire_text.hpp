// What the application reads from outside and writes to the daemon, without Qt: outside JSON
// through the wire library's one depth-limited parse, the wire library's message and typed
// frames, and the control requests it shares with vqs and the daemon.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/core/ipc.hpp"
#include "vq-net/msg_assistant.hpp"

namespace tolva::ui {

// Outgoing JSON keeps the order it was built in; parsed JSON keeps the sender's order.
using Json = nlohmann::ordered_json;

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

// UTF-8 JSON text from outside, by vq::parse_json's rules (nesting limit, last of repeated keys)
// in the sender's order; throws WireError with that parse's text.
Json readJson(std::string_view text);

// "消息太大：{n} 字节" and "帧太大", the refusals of an announced length above a limit.
std::string msgTooBigText(std::uint64_t length);
inline constexpr std::string_view kFrameTooBigText = "帧太大";

// The message frame: the body's length as 4 big-endian bytes, then the body. A value's body is
// its compact JSON, texts that are not UTF-8 replaced rather than failing.
std::string messageFrame(const Json& value);
// A control request's frame, its body as vqs and the daemon write it.
std::string messageFrame(const IpcReq& request);
// A command's frame on an assistant session's connection.
std::string messageFrame(const vq::msg::AssistantCommand& command);
// One typed frame: the kind, the payload's length as 4 big-endian bytes, the payload.
std::string encodeTypedFrame(std::uint8_t kind, std::string_view payload);
std::uint32_t readBe32(const unsigned char* bytes);

}  // namespace tolva::ui
