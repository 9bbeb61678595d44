// The command `tolva service …`: install, uninstall, start, stop, status, and with nothing after
// it the service's own entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vq-net/error.hpp"

namespace tolva {

// The arguments after `service`; empty: the entry that the service manager runs.
vq::Result<void> service_command(const std::vector<std::string>& args);

// The record under `service` in the status answer of the service's daemon: `agent`,
// `console_session`, `dir`, `name`, `sas_policy`, read afresh.
nlohmann::json service_status_report();

// The four lines of `tolva service status`.
std::string service_status_text();

// `tolva service install`, every message to `out`.
vq::Result<void> service_install_command(const std::optional<std::string>& old_dir,
                                         bool ui_autostart, std::ostream& out);

// Both key.der and cert.der are there.
bool has_device_identity(const std::filesystem::path& dir);
// The trimmed text of `id`, or "还没有".
std::string read_device_id(const std::filesystem::path& dir);
// Copies the tree under `from` into `to` (files 0600, directories 0700), leaving out logs,
// temporary files, sockets and links; the number of files copied.
vq::Result<std::uint64_t> copy_data_tree(const std::filesystem::path& from,
                                         const std::filesystem::path& to);
// Sets ui.autostart in tolva.json of `dir`; the note says why when it could not.
vq::Result<void> set_ui_autostart(const std::filesystem::path& dir);
// The firewall step; the note when the rule could not be added.
void set_firewall_rule(const std::optional<std::string>& program, std::ostream& out);

}  // namespace tolva
