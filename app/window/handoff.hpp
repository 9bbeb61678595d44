// The hand-off between two instances of the window program in one session, without Qt: the
// message a second instance sends (the tag "tlv1", then its arguments, program name first, as a
// length-prefixed JSON array), its reading, and what the running instance takes from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::window {

inline constexpr std::string_view kAppId = "invalid.tolva";
inline constexpr std::string_view kHandOffTag = "tlv1";
// A command line longer than this is not a hand-off.
inline constexpr std::uint32_t kMaxHandOffBody = 1024 * 1024;
inline constexpr std::size_t kHandOffHeader = 8;

std::string encodeHandOff(const std::vector<std::string>& args);

struct HandOffRead {
  enum class State { more, done, bad };
  State state = State::more;
  std::vector<std::string> args;
};
// Reads a message from the bytes received so far: more when it is incomplete, bad for a wrong
// tag, a body over the limit, or a body that is not an array of texts.
HandOffRead readHandOff(std::string_view bytes);

// What the running instance takes from a command line: links of the scheme "tolva:" (any
// case) among the arguments after the first, and whether one argument is exactly "--hidden".
struct HandOff {
  std::vector<std::string> links;
  bool stayHidden = false;
};
HandOff takeHandOff(const std::vector<std::string>& args);

// The flags of the entry: an argument after the program name that is exactly the flag; a link or
// a title that holds "--desk" is no desk window.
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

}  // namespace tolva::window
