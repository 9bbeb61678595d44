// The connection log: which peer used which service, allowed or refused, per connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/core/persisted.hpp"
#include "vq-net/peer_conn.hpp"

namespace tolva {

enum class ConnDir : std::uint8_t { incoming, outgoing };

// Lines above this make the next append trim the file to kConnLogKeep.
inline constexpr std::uint64_t kConnLogTrimAt = 1100;
inline constexpr std::uint64_t kConnLogKeep = 1000;

// One daemon's connection log: the entries of its open connections and the file they end in.
// Held by shared_ptr: the watch of a logged connection keeps it until the lines are written.
class ConnLog : public std::enable_shared_from_this<ConnLog> {
 public:
  ConnLog();
  ~ConnLog();
  ConnLog(const ConnLog&) = delete;
  ConnLog& operator=(const ConnLog&) = delete;

  struct State;
  const std::unique_ptr<State> state;
};

// Compact JSON in the file's key order, empty optional keys left out; no "\n".
std::string conn_log_line(const ConnLogEntry& entry);
// Keys in any order, unknown ones ignored; none when a required key is missing or mistyped.
std::optional<ConnLogEntry> parse_conn_log_line(std::string_view line);

// Notes one use of a service on a connection; "ping" and "auth" are not noted. An allowed
// incoming use records how the connection was admitted, as `admitted_by` (when given) tells.
void append_conn_event(ConnLog& log, const std::shared_ptr<vq::net::PeerConn>& conn, ConnDir dir,
                       std::string_view service, bool allowed,
                       const std::function<std::vector<std::string>()>& admitted_by = {});
// Opens connlog.jsonl in the data directory; never fails.
void open_conn_log(ConnLog& log, const std::filesystem::path& dir);
// The whole reply of the control request `conn_log` (0 counts as 200; at most 1100).
nlohmann::json query_conn_log(ConnLog& log, std::uint32_t limit);
// The services refused on the peer's incoming connections that are open now, sorted, once each.
std::optional<std::vector<std::string>> live_connections(ConnLog& log, std::string_view peer);
// The same, empty when there are none. A service allowed later on the same connection is not
// among them.
std::vector<std::string> live_denied_services(ConnLog& log, std::string_view peer);
// The services allowed on the peer's incoming connections that are open now, sorted, once each.
std::vector<std::string> live_used_services(ConnLog& log, std::string_view peer);

// One path sample for every open entry of the connection.
void note_conn_path(ConnLog& log, const vq::net::Connection& conn, std::string_view kind,
                    std::string_view addr);
// Takes the connection's open entries out of the table, as lines.
std::vector<ConnLogEntry> take_conn_entries(ConnLog& log, const vq::net::Connection& conn);
// Appends one line (nothing while the log is not open), trimming past kConnLogTrimAt lines.
void append_conn_log(ConnLog& log, const ConnLogEntry& entry);
// How many lines the file is believed to hold.
std::uint64_t conn_log_lines(ConnLog& log);

}  // namespace tolva
