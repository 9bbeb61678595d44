// The text forms that clipboard owners of other programs hand over: Latin-1 STRING and lists of
// file URIs (text/uri-list, x-special/gnome-copied-files).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vq::desktop {

std::string latin1_to_utf8(std::span<const std::uint8_t> in);
// Characters beyond Latin-1, and bytes that are not UTF-8, become '?'.
std::string utf8_to_latin1(std::string_view in);

// "file://" and the path, percent-encoded where a URI needs it.
std::string uri_of_path(std::string_view path);
// The path of a "file:" URI (local or with a host), or none for any other URI.
std::optional<std::string> path_of_uri(std::string_view uri);
// The paths of a list of URIs, one a line (comments and blank lines skipped), or none when the
// list is empty or any entry is not a file: URI.
std::optional<std::vector<std::string>> paths_of_uri_list(std::string_view text);
// The same for a gnome-copied-files list: "copy" or "cut", then the URIs.
std::optional<std::vector<std::string>> paths_of_gnome_files(std::string_view text);

}  // namespace vq::desktop
