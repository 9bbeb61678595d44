// Fuzzes the replies the daemon reads from peers and agents: a `Resp` from its stream (clipboard,
// history and agent-proxy answers) and what the readers make of its "why" (a GUI operation's
// result, a clipboard agent's file list and counter), and the free-form reply of a peer's history
// service through the one parse of outside JSON. Checks: what reads writes back to what reads the
// same; a GUI result or a history reply is a JSON value that writes a text parsing to itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_input.hpp"
#include "tolva/clip/clip_parse.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_gui_reply.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
using vq::fuzz::check;

namespace {

asio::awaitable<void> read_one(vq::test::MemoryStream& stream, std::optional<vq::msg::Resp>& out) {
  auto got = co_await vq::msg::read_msg_max<vq::msg::Resp>(stream, vq::msg::kDefaultMaxBody);
  if (got && *got) out = std::move(**got);
}

asio::awaitable<void> read_gui(vq::test::MemoryStream& stream, std::optional<nlohmann::json>& out) {
  auto got = co_await vq::msg::read_gui_reply(stream, false);
  if (got) out = std::move(got->result);
}

// A value that writes a text reading back to the same value.
void stable(const nlohmann::json& value) {
  const std::string text = vq::json_text(value);
  auto again = vq::parse_json(text);
  check(again.has_value() && vq::json_text(*again) == text);
}

void resp(const vq::msg::Resp& r) {
  auto written = vq::rec::to_json(r);
  check(written.has_value());
  auto again = vq::rec::from_json<vq::msg::Resp>(*written);
  check(again.has_value());
  auto rewritten = vq::rec::to_json(*again);
  check(rewritten && *rewritten == *written);
  if (auto result = vq::msg::parse_gui_result(r)) stable(*result);
  if (auto files = tolva::agent_file_list(r.why)) {
    for (const std::string& f : *files) check(r.why && r.why->size() >= f.size());
  }
  (void)tolva::parse_relay_seq(r.why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const auto bytes = in.rest();
  if (mode & 1) {
    // The history reply: any JSON object, read whole.
    auto reply = vq::parse_json(vq::fuzz::FuzzInput::text(bytes));
    if (reply) stable(*reply);
    return 0;
  }
  asio::io_context io;
  vq::test::MemoryStream stream(io.get_executor(), bytes);
  if (mode & 2) stream.set_read_chunks({std::size_t{1} + (mode >> 3)});
  if (mode & 4) {
    // A GUI operation's reply as the service reads it from an agent.
    std::optional<nlohmann::json> result;
    check(vq::test::run_task(io, read_gui(stream, result), vq::test::RunUntil::idle));
    if (result) stable(*result);
    return 0;
  }
  std::optional<vq::msg::Resp> got;
  check(vq::test::run_task(io, read_one(stream, got), vq::test::RunUntil::idle));
  if (got) resp(*got);
  return 0;
}
