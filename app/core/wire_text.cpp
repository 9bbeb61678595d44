// The application's side of the wire library: its parse of outside JSON and its frames.
#include "app/core/wire_text.hpp"

#include <span>
#include <vector>

#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"

namespace tolva::ui {

namespace {

std::string textOf(const vq::Result<std::vector<std::uint8_t>>& frame) {
  if (!frame) throw WireError(frame.error().text());
  return std::string(frame->begin(), frame->end());
}

std::string bodyFrame(std::string_view body) { return textOf(vq::msg::message_frame(body)); }

}  // namespace

Json readJson(std::string_view text) {
  vq::Result<Json> parsed = vq::parse_json_ordered(text);
  if (!parsed) throw WireError(parsed.error().text());
  return std::move(*parsed);
}

std::string msgTooBigText(std::uint64_t length) { return vq::msg::message_too_big(length).text(); }

std::string messageFrame(const Json& value) {
  return bodyFrame(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string messageFrame(const IpcReq& request) {
  vq::Result<std::string> body = vq::rec::to_json(request);
  if (!body) throw WireError(body.error().text());
  return bodyFrame(*body);
}

std::string messageFrame(const vq::msg::AssistantCommand& command) {
  vq::Result<std::string> body = vq::rec::to_json(command);
  if (!body) throw WireError(body.error().text());
  return bodyFrame(*body);
}

std::string encodeTypedFrame(std::uint8_t kind, std::string_view payload) {
  return textOf(vq::msg::tagged_frame(
      kind, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
}

std::uint32_t readBe32(const unsigned char* bytes) { return vq::msg::decode_be32(bytes); }

}  // namespace tolva::ui
