// UTF-8 checks, trimming and quoting for every module that reads text from files or the wire.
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

// Controls (C0, DEL, C1), bidirectional formatting marks and line or paragraph separators: what
// lets a peer's text start a fake log line or reorder the text shown around it.
bool is_unsafe_in_line(char32_t c);
// A name or ID that a peer claims, fit for a log line or a stored file: bytes that are not
// UTF-8 and the characters above are dropped, the rest cut to `max_chars` code points.
std::string clean_claimed_text(std::string_view text, std::size_t max_chars);
// The first `max_chars` characters of a text, cut at a character boundary; bytes that are not
// UTF-8 count as one character each and are kept, as the rest is.
std::string cut_chars(std::string_view text, std::size_t max_chars);
// Outside text (a peer's name or path, a reason it gave) fit for one line of a terminal or a
// log: C0 controls and DEL become \x.., C1 controls, bidirectional marks and line or paragraph
// separators \u{..}, and bytes that are not UTF-8 \x.., so that the text can neither start a
// line of its own, nor drive the terminal, nor reorder the line it stands in. The rest is kept.
std::string escape_controls(std::string_view text);
// A text in double quotes as Rust's debug form writes it: \" \\ \n \t \r \0, and other
// control characters (C0, DEL, C1) as \u{..}.
std::string debug_quoted(std::string_view text);

}  // namespace vq
