// Fuzzes what the browser viewer gateway reads from a browser: the request head it peeks at (route,
// head length, Host and Origin), the page's text records it may rewrite with the session id, the
// close reason it cuts from an error text, and the socket table it reads the owner from. Checks:
// the head length stays within the bytes, only a head with one Host is routed, a rewritten record
// is JSON with that id, a close reason is UTF-8 of at most 123 bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "tolva/web/socket_owner.hpp"
#include "tolva/web/web_request.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/text.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint32_t sid = in.u32() | 1u;
  const bool datagrams = (in.byte() & 1) != 0;
  const std::string head(vq::fuzz::FuzzInput::text(in.piece()));
  const std::string rest(vq::fuzz::FuzzInput::text(in.rest()));

  const std::string peeked = head.substr(0, tolva::web::kHeadPeekBytes);
  const std::size_t length = tolva::web::head_length(peeked);
  check(length <= peeked.size());
  if (tolva::web::head_complete(peeked) && peeked.size() < tolva::web::kHeadPeekBytes) {
    check(peeked.compare(length - 4, 4, "\r\n\r\n") == 0);
  }
  const tolva::web::RequestHead request = tolva::web::parse_request_head(peeked);
  check(vq::valid_utf8(request.target));
  const tolva::web::Route route =
      tolva::web::route_request(request, "0123456789abcdef0123456789abcdef", 8080);
  if (route != tolva::web::Route::forbidden) check(request.hosts.size() == 1);

  const std::string sent = tolva::web::with_audio_sid(rest, sid, datagrams);
  if (sent != rest) {
    const nlohmann::json record = vq::parse_json_or_discarded(sent);
    check(datagrams && record.is_object() && record["sid"] == sid && record["t"] == "audio");
  }

  const std::string reason = tolva::web::close_reason(rest);
  check(reason.size() <= tolva::web::kCloseReasonBytes && vq::valid_utf8(reason));

  const boost::asio::ip::tcp::endpoint from(boost::asio::ip::address_v4::loopback(), 50000);
  const boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(), 8080);
  (void)tolva::web::uid_in_proc_tcp(head, from, to);
  return 0;
}
