// The small HTTPS client of the web service: one JSON request per fresh connection, the raw
// reply parsed into a status and a JSON value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::size_t kWebReplyCap = 8 * 1024 * 1024;
inline constexpr std::size_t kWebReadChunk = 16 * 1024;
inline constexpr std::chrono::seconds kWebLimit{15};
inline constexpr std::size_t kWebSessionCacheSize = 256;

// Names a PEM file of extra trust anchors, added to the system's store. Read once, at the first
// secure request, and only when set: the tests trust their loopback server through it.
inline constexpr const char* kWebExtraCaVar = "TOLVA_WEB_EXTRA_CA";

struct WebReply {
  std::uint16_t status = 0;
  nlohmann::json value;
};

// What a URL tells the client.
struct WebTarget {
  bool secure = false;
  std::string authority;  // as written, port included when the URL has one
  std::string path;       // query included, sent unchanged
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const WebTarget&) const = default;
};

// Errors: "网址不对：{url}", "端口不对：{authority}".
vq::Result<WebTarget> parse_web_url(std::string_view url);

// The request head and body, byte for byte as sent.
std::string web_request_bytes(std::string_view method, const WebTarget& target,
                              const std::optional<std::string>& token,
                              const std::optional<nlohmann::json>& body);

// The raw reply: status and body value. A body that is not JSON comes back as a JSON string.
vq::Result<WebReply> parse_web_reply(std::string_view bytes);

// The chunk decoder's step that names a chunk size it cannot read: "分块长度不对：{}".
vq::Result<std::uint64_t> chunk_size_or_error(vq::Result<std::uint64_t> parsed,
                                              std::string_view text);

// The web service's message for a person out of a reply body; empty when there is none.
std::string reply_error_text(const nlohmann::json& value);

// The process-wide client settings (TLS 1.3 and 1.2, the system's trust store) with the client
// session cache that lets later requests resume, built on first use; any thread.
class WebTlsConfig;
std::shared_ptr<const WebTlsConfig> web_tls_config();

// Connects, runs TLS when secure, writes the request and reads to the end of the reply.
boost::asio::awaitable<vq::Result<std::string>> web_exchange(std::string host, std::uint16_t port,
                                                             std::string authority, bool secure,
                                                             std::string request);

// One request on a fresh connection within `limit` (15 s for every caller but tests); every
// well-formed reply is a result, whatever its status.
boost::asio::awaitable<vq::Result<WebReply>> web_request(
    std::string method, std::string url, std::optional<std::string> token,
    std::optional<nlohmann::json> body, std::chrono::milliseconds limit = kWebLimit);

// A GET whose reply must have status 200; its body. Otherwise "{url} 回 {status}".
boost::asio::awaitable<vq::Result<nlohmann::json>> get_json(std::string url);

}  // namespace tolva
