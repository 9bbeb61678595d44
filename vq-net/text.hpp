// UTF-8 checks and trimming shared by every module that reads text from files or the wire.
#pragma once

#include <cstddef>
#include <string_view>

namespace vq {

// Decodes the code point at s[i]; false when the bytes there are not valid UTF-8 (overlong
// forms and surrogates included).
bool decode_utf8(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len);
bool valid_utf8(std::string_view s);
// Unicode White_Space, as every trimming of text in the system counts it.
bool is_white_space(char32_t c);
// Removes White_Space at both ends; stops at bytes that are not valid UTF-8.
std::string_view trim_white(std::string_view s);

}  // namespace vq
