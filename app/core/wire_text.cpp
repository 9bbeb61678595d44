// The depth-limited JSON parse and the frames of the local control protocol.
#include "app/core/wire_text.hpp"

namespace tolva::ui {

Json parseJson(std::string_view text) {
  // The callback sees each container before it is opened, with the number of containers around
  // it: a refusal there stops the parse before anything deeper is built.
  const Json::parser_callback_t limit = [](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw WireError("JSON 嵌套超过 " + std::to_string(kMaxJsonDepth) + " 层");
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const Json::exception& e) {
    throw WireError(e.what());
  }
}

std::string msgTooBigText(std::uint64_t length) {
  return "消息太大：" + std::to_string(length) + " 字节";
}

namespace {

void appendBe32(std::string& out, std::uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}

}  // namespace

std::string encodeFrame(const Json& value) {
  // Texts that are not UTF-8 are replaced rather than failing the whole request.
  const std::string body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(kLengthBytes + body.size());
  appendBe32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

std::string encodeTypedFrame(std::uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  out.push_back(static_cast<char>(kind));
  appendBe32(out, static_cast<std::uint32_t>(payload.size()));
  out += payload;
  return out;
}

std::uint32_t readBe32(const unsigned char* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace tolva::ui
