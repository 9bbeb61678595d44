// Whether a data directory and the key and configuration files in it may be trusted, as ssh
// judges its own files: owned by the user who runs the daemon or by root, writable by nobody
// else, and no link in it made by anyone else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vq-net/error.hpp"

namespace tolva {

// The refusal, naming the path and the fix; none when the directory may be used.
std::optional<std::string> untrusted_data_dir(const std::filesystem::path& dir);
// The same for one file of the directory; none also when the file does not exist.
std::optional<std::string> untrusted_data_file(const std::filesystem::path& path);
// The directory, then each key and configuration file in it (tolva.json, key.der, cert.der,
// id_tolva, authorized_keys, keys.json).
vq::Result<void> check_data_dir(const std::filesystem::path& dir);

}  // namespace tolva
