// UTF-8 checks and trimming shared by every module that reads text from files or the wire.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vq {

// Decodes the code point at s[i]; false when the bytes there are not valid UTF-8 (overlong
// forms and surrogates included).
bool decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len);
bool valid_utf8(std::string_view s);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);
// Valid UTF-8 is kept; every byte that does not start a valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Unicode White_Space, as every trimming of text in the system counts it.
bool is_white_space(char32_t c);
// Removes White_Space at both ends; stops at bytes that are not valid UTF-8.
std::string_view trim_white(std::string_view s);

}  // namespace vq
