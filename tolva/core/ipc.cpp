// The local control request record and the generic answers of `mounts` and `forwards`.
#include "tolva/core/ipc.hpp"

#include <algorithm>
#include <filesystem>

#include "vq-net/record_impl.hpp"
#include "vq-net/record_json.hpp"

VQ_RECORD_INSTANTIATE(tolva::IpcReq);

namespace tolva {

bool local_open_allowed(const vq::msg::Req& req) {
  if (std::holds_alternative<vq::msg::req::Gui>(req)) return true;
  const auto* desktop = std::get_if<vq::msg::req::Desktop>(&req);
  return desktop != nullptr && desktop->display.starts_with("camera");
}

nlohmann::json mounts_answer(std::vector<MountInfo> mounts) {
  // Compared component by component, so "/a/b" sorts before "/a-b".
  std::stable_sort(mounts.begin(), mounts.end(), [](const MountInfo& a, const MountInfo& b) {
    return std::filesystem::path(a.local) < std::filesystem::path(b.local);
  });
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : mounts) {
    out.push_back(
        {{"local", m.local}, {"path", m.path}, {"peer", m.peer}, {"readonly", m.readonly}});
  }
  return out;
}

nlohmann::json forwards_answer(const std::vector<ForwardInfo>& forwards) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : forwards) {
    nlohmann::json entry = {{"listen", f.listen},
                            {"peer", f.peer},
                            {"host", f.host},
                            {"port", f.port},
                            {"config", f.config}};
    if (f.error) {
      entry["error"] = *f.error;
      entry["error_at"] = f.error_at;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tolva
