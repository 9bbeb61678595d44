// The pieces of the vqs entry that need no daemon: the command result, the usage text, the error
// line with its hints, the approval wait, and the small parsers and printers every command shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"
#include "vq-net/json_member.hpp"
#include "vq-net/text.hpp"

namespace vqs {

using vq::Error;
using vq::Result;

// An exit status, or the error chain the entry prints.
using CmdResult = Result<int>;

// ---- entry -----------------------------------------------------------------------------------

// The 40 lines that a malformed command line prints, each ended by a line feed.
std::string_view usage_text();
// Writes the usage text to standard error and ends the process with status 2.
[[noreturn]] void usage_exit();

// The whole chain, outermost first, joined by ": ".
std::string error_chain(const Error& e);
// The hint lines (without line feeds) that follow the error line, in print order.
std::vector<std::string> error_hints(std::string_view message);

inline constexpr std::string_view kApprovalMarker = "或者等那边点「允许」";
inline constexpr int kApprovalRetries = 15;
// Whether a failed attempt is run again: no password in the environment, the daemon's
// approval refusal, and fewer than 15 retries so far.
bool approval_wait_applies(std::string_view message, const std::optional<std::string>& password,
                           int retries_so_far);
std::string approval_wait_note(std::string_view message);

// VQS_PASSWORD when set, valid text and not empty.
std::optional<std::string> peer_password_from_env();
std::optional<std::string> env_text(const char* name);

// True when any argument is exactly "--json".
bool json_flag(const std::vector<std::string>& args);

// ---- numbers -----------------------------------------------------------------------------------

enum class IntError : std::uint8_t { empty, invalid_digit, too_large };
// The integer-parse texts ("cannot parse integer from empty string", …).
std::string_view int_error_text(IntError e);

// An optional leading "+", then ASCII digits only; the value at most max.
Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
std::optional<std::uint64_t> parse_unsigned_opt(std::string_view text, std::uint64_t max);
// A decimal floating-point number: sign, fraction, exponent, "inf", "infinity", "nan".
std::optional<double> parse_float(std::string_view text);

// ---- texts -------------------------------------------------------------------------------------

// Pads with blanks to at least `width` characters (Unicode scalar values); never cuts.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);
std::size_t char_count(std::string_view text);

// The fewest digits that read back as the same double, in plain notation ("12", "12.5").
std::string shortest_float(double v);
// One decimal, rounded as printf does.
std::string fixed1(double v);

struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};
// Proleptic Gregorian, UTC.
CivilTime civil_from_unix(std::int64_t secs);
// "MM-DD hh:mm:ss" of UTC.
std::string format_month_time(std::int64_t secs);
// "YYYY-MM-DD hh:mm" of UTC.
std::string format_utc_minute(std::int64_t secs);

using vq::lossy_utf8;
// Every text from outside (a peer's name or path, a reason from the daemon or a peer) goes
// through it on its way to the terminal.
using vq::escape_controls;
// A peer's text of many lines (its clipboard) as a terminal shows it: its line ends (LF, CR LF)
// and tabs stay, every other control is written out as escape_controls writes it.
std::string shown_lines(std::string_view text);
// Trailing carriage returns and line feeds removed.
std::string strip_line_end(std::string line);

// ---- reading replies
// ------------------------------------------------------------------------------

// Members of a reply object; the wrong type counts as absent.
using vq::member;
std::optional<std::string> json_str(const nlohmann::json& v, std::string_view key);
std::string json_str_or(const nlohmann::json& v, std::string_view key, std::string_view fallback);
// The same as it is shown on a terminal (escape_controls).
std::string json_shown(const nlohmann::json& v, std::string_view key, std::string_view fallback);
bool json_true(const nlohmann::json& v, std::string_view key);
// Non-negative whole numbers only.
std::optional<std::uint64_t> json_u64(const nlohmann::json& v, std::string_view key);
std::optional<double> json_number(const nlohmann::json& v, std::string_view key);
// The member as compact JSON text; "null" when absent.
std::string json_compact(const nlohmann::json& v, std::string_view key);
std::string compact(const nlohmann::json& v);
// Two-blank indentation, keys in the value's own order (sorted for nlohmann::json).
std::string pretty(const nlohmann::json& v);
std::string pretty(const nlohmann::ordered_json& v);
// Text elements of an array member; other elements are skipped.
std::vector<std::string> json_texts(const nlohmann::json& v, std::string_view key);
// A text parsed as JSON; anything that does not parse is null.
nlohmann::json parse_or_null(std::string_view text);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vqs
