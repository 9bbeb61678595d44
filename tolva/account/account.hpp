// The web-service account of one daemon run: the stored login (account.json), the login calls,
// the heartbeat with the live peer connections, the account's device list and the same-account
// devices that peer admission asks about.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/error.hpp"
#include "vq-net/quic.hpp"

namespace vq::net {
class Node;
}

namespace tolva {

inline constexpr const char* kAccountFileName = "account.json";
// Reserved name: nothing is reached until a user or a test sets "api".
inline constexpr const char* kBuiltInApi = "https://api.tolva.invalid";
// The web service and the same-account rule rely on the word "tolva" in it.
inline constexpr const char* kAccountOs = "linux tolva";
inline constexpr const char* kProgramVersion = "1.0.28";

// ---- account.json ------------------------------------------------------------------------------

struct AccountFile {
  std::string api;
  std::string email;
  std::string token;
  bool operator==(const AccountFile&) const = default;
};

// None when the text is no valid account file: not JSON, not an object, a key twice, or one of
// the three keys not a string.
std::optional<AccountFile> parse_account_file(std::string_view text);
// Two-space indentation, "api" and "token" only when set, no final line feed.
std::string render_account_file(const AccountFile& file);

// ---- login calls and device identity -----------------------------------------------------------

struct PendingTfa {
  std::string email;
  std::string username;
  std::string secret;
  bool totp = false;
};

// Trimmed and lower-cased; otherwise "邮箱不对".
vq::Result<std::string> check_email(std::string_view text);
// Full Unicode lower-casing.
std::string unicode_lower(std::string_view text);
nlohmann::json device_info(const std::string& name);
// Base64 of the first 16 bytes of SHA-256("tolva:" + fingerprint): 24 characters.
std::string device_uuid(std::string_view fingerprint);
std::int64_t version_number(std::string_view version = kProgramVersion);

nlohmann::json email_login_body(const std::string& email, const std::string& password,
                                const std::string& id, const std::string& uuid,
                                const std::string& device_name);
nlohmann::json tfa_login_body(const PendingTfa& pending, const std::string& code,
                              const std::string& id, const std::string& uuid,
                              const std::string& device_name);
nlohmann::json logout_body(const std::string& id, const std::string& uuid);
nlohmann::json sysinfo_body(const std::string& hostname, const std::string& id,
                            const std::string& username, const std::string& uuid);
nlohmann::json heartbeat_body(const std::string& id, const std::string& uuid,
                              const std::string& token, const std::vector<std::uint32_t>& conns);

// The login reply's "type"; empty when missing or not a text.
std::string login_reply_type(const nlohmann::json& reply);

// ---- device list -------------------------------------------------------------------------------

// One device record of the service as the daemon lists it: eight members, null where missing.
nlohmann::json device_record(const nlohmann::json& service_record);
// Whether another page is wanted after one that added `added` records.
bool want_next_page(const nlohmann::json& page, std::size_t added, std::size_t collected,
                    std::uint32_t page_number);
// The same-account rule over daemon device records: owner (lower-cased) equal to `email_lower`,
// "tolva" a whole word of os, a text or non-negative whole id other than `own_id`.
void add_same_account_devices(const nlohmann::json& devices, const std::string& email_lower,
                              const std::string& own_id, std::set<std::string>& out);

// ---- the account of one run --------------------------------------------------------------------

// What the account needs of the node; tests supply their own.
struct AccountNode {
  std::function<std::optional<std::string>()> my_id;
  std::string fingerprint;
};
std::shared_ptr<const AccountNode> account_node_of(std::shared_ptr<vq::net::Node> node);

struct AccountTimings {
  std::chrono::milliseconds beat_idle{15000};
  std::chrono::milliseconds beat_busy{3000};
  std::chrono::milliseconds refresh_gap{5000};      // between refreshes that admission starts
  std::chrono::milliseconds refresh_wait{3000};     // how long admission waits for one
  std::chrono::milliseconds refresh_every{120000};  // the heartbeat loop's own refreshes
};

class Account : public std::enable_shared_from_this<Account> {
 public:
  explicit Account(AccountTimings timings = {});
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Reads account.json, replaces the whole state, records the node and starts the heartbeat
  // loop on `ex`, or wakes it while it runs. Never fails.
  void load(const std::filesystem::path& dir, std::shared_ptr<const AccountNode> node,
            std::string device_name, const boost::asio::any_io_executor& ex);

  // One `account` control request; every failure is {"ok":false,"why":…}.
  boost::asio::awaitable<nlohmann::json> handle_request(std::string act, std::string email,
                                                        std::string code);

  nlohmann::json status() const;
  std::string api_base() const;
  bool is_logged_in() const;
  std::string token() const;
  vq::Result<std::string> require_token() const;
  std::optional<PendingTfa> pending_tfa() const;
  // Empties the token and rewrites account.json.
  void forget_token();

  boost::asio::awaitable<vq::Result<nlohmann::json>> fetch_devices();

  boost::asio::awaitable<bool> is_same_account_device(std::string peer_id);
  boost::asio::awaitable<void> refresh_same_account_if_stale();
  boost::asio::awaitable<void> refresh_same_account();
  bool same_account_contains(std::string_view id) const;
  std::vector<std::string> same_account_ids() const;

  // Live incoming connections, reported in the heartbeat.
  std::uint32_t track_connection(std::string peer, vq::net::Connection conn);
  void untrack_connection(std::uint32_t id);
  std::vector<std::uint32_t> live_connection_ids() const;

 private:
  struct State {
    std::filesystem::path path;
    AccountFile file;
    std::string device_name;
    std::optional<PendingTfa> pending;
    bool sysinfo_reported = false;
    std::optional<std::chrono::steady_clock::time_point> last_beat;
    std::string beat_err;
  };
  struct LiveConnection {
    std::uint32_t id = 0;
    std::string peer;
    vq::net::Connection conn;
  };

  void save_locked(const State& state);
  vq::Result<std::shared_ptr<const AccountNode>> node() const;
  std::string device_name() const;
  void notify_loop();
  void forget_same_account_set();
  bool set_beat_err(const std::string& text);

  boost::asio::awaitable<vq::Result<nlohmann::json>> post_login(nlohmann::json body);
  boost::asio::awaitable<vq::Result<nlohmann::json>> email_login(std::string email,
                                                                 std::string password);
  vq::Result<nlohmann::json> finish_login(const std::string& email, const nlohmann::json& reply);
  boost::asio::awaitable<vq::Result<nlohmann::json>> act_send_code(std::string email);
  boost::asio::awaitable<vq::Result<nlohmann::json>> act_login(std::string email, std::string code);
  boost::asio::awaitable<vq::Result<nlohmann::json>> act_tfa(std::string code);
  boost::asio::awaitable<nlohmann::json> act_logout();

  // One cycle of the loop; the error text of a failed one, else empty.
  boost::asio::awaitable<std::optional<vq::Error>> beat_once();
  static boost::asio::awaitable<void> heartbeat_loop(std::weak_ptr<Account> weak,
                                                     std::shared_ptr<vq::aio::Notify> wake);

  const AccountTimings timings_;

  mutable std::mutex state_mutex_;
  State state_;

  mutable std::mutex node_mutex_;
  std::shared_ptr<const AccountNode> node_;

  mutable std::mutex loop_mutex_;
  std::shared_ptr<vq::aio::Notify> notify_;
  vq::aio::Task<> loop_;
  // The loop's own memory: when its last refresh ended.
  std::optional<std::chrono::steady_clock::time_point> loop_refreshed_;

  mutable std::mutex set_mutex_;
  std::optional<std::set<std::string>> same_set_;
  mutable std::mutex refreshed_mutex_;
  std::optional<std::chrono::steady_clock::time_point> refreshed_at_;
  std::atomic<bool> same_wanted_{false};

  mutable std::mutex conns_mutex_;
  std::vector<LiveConnection> conns_;
  std::atomic<std::uint32_t> next_conn_id_{1};
};

// The account server's JSON, read leniently: a member's text ("" when it is missing or not text),
// a member (null when missing), and a server's text made fit for the log.
namespace account_json {
std::string text_member(const nlohmann::json& v, const char* key);
nlohmann::json member_or_null(const nlohmann::json& v, const char* key);
std::string for_log(std::string_view text);
}  // namespace account_json

}  // namespace tolva
