// Fuzzes the HTTPS client's reply reader (status line, headers, chunked bodies, bodies that are
// not JSON) and the update manifest read from such a reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "tolva/account/web.hpp"
#include "tolva/daemon/update.hpp"
#include "vq-net/version.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view bytes = vq::fuzz::FuzzInput::text(in.rest());

  vq::Result<tolva::WebReply> reply = tolva::parse_web_reply(bytes);
  if (!reply) {
    check(!reply.error().text().empty());
    return 0;
  }
  (void)tolva::reply_error_text(reply->value);
  // What the status reply and the log show of the manifest must write out.
  (void)reply->value.dump();

  const std::string running = (mode & 1) ? "0.0.1" : std::string(vq::kVersion);
  if (auto record = tolva::read_manifest(reply->value, tolva::kUpdatePlatform, running)) {
    check(record->is_object() && (*record)["version"].is_string() && (*record)["url"].is_string());
    check(tolva::version_newer((*record)["version"].get<std::string>(), running));
    (void)record->dump();
  }
  return 0;
}
