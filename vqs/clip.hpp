// The clipboard commands of vqs: a peer's clipboard read, set or kept in step with this
// computer's, and the clipboard histories kept by the daemons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/core/ipc.hpp"
#include "vqs/control.hpp"

namespace vqs {

// ---- clip get / set / sync
// -------------------------------------------------------------------------

// `image_after_flag`: the argument after the first "--image" of the command line, if any.
Task<CmdResult> cmd_clip(fs::path dir, std::string peer, std::optional<std::string> action,
                         std::optional<std::string> arg,
                         std::optional<std::string> image_after_flag);
// The one that follows the first argument equal to "--image".
std::optional<std::string> image_arg_after_flag(const std::vector<std::string>& args);

// "图片太大：{}×{}，{} 字节" for a picture above 256 MiB or 67,108,864 pixels.
Result<void> check_clip_image_size(std::uint64_t width, std::uint64_t height, std::uint64_t bytes);

// ---- clip history
// ----------------------------------------------------------------------------------

struct HistoryPlan {
  std::string act;   // the request's act
  std::string word;  // the action word as typed ("" for none)
  std::vector<std::uint64_t> ids;
  std::uint64_t limit = 0;
  bool json = false;
  std::optional<std::string> out;  // -o
};
// The arguments after `history`; `prefix` is "<peer> " or empty, for the hint of a missing
// number. Fails before anything is sent.
Result<HistoryPlan> plan_clip_history(const std::vector<std::string>& words,
                                      const std::string& prefix);
tolva::ipc::ClipHistory clip_history_req(std::string peer, std::string act,
                                         std::vector<std::uint64_t> ids, std::uint64_t limit,
                                         bool full, std::int32_t tz);
// Standard output and standard error of a `list` reply.
std::pair<std::string, std::string> format_history_listing(const nlohmann::json& reply,
                                                           std::int32_t tz);
Task<CmdResult> cmd_clip_history(fs::path dir, std::optional<std::string> peer,
                                 std::vector<std::string> words);

}  // namespace vqs
