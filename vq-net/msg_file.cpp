// File-transfer and listing records, listing batches, the resume reply and the peer path gate.
#include "vq-net/msg_file.hpp"

#include <utility>

#include "vq-net/record_impl.hpp"

namespace vq::msg {

namespace {

// A name this system can hold and that stays below the destination. Names that only other
// systems refuse (a trailing dot, "con", a quote, a backslash) are this system's to hold.
bool is_plain_component(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.size() > name_max) return false;
  return c.find('\0') == std::string_view::npos;
}

vq::Error unsafe_path(std::string_view text) {
  return vq::Error::msg("不安全的路径（或者这个系统上放不下的名字）：" + std::string(text));
}

}  // namespace

Result<bool> ListBatcher::add(ListEntry entry) {
  auto json = rec::to_json(entry);
  if (!json) return json.error();
  weight_ += json->size() + 1;
  entries_.push_back(std::move(entry));
  return weight_ >= list_batch_weight;
}

ListMsg ListBatcher::take() {
  list_msg::Entries batch{std::exchange(entries_, {})};
  weight_ = 0;
  return batch;
}

vq::Error bad_resume_reply(const std::optional<FileMsg>& got) {
  std::string shown = got ? "Some(" + rec::debug_text(*got) + ")" : "None";
  return vq::Error::msg("续传：对方回的不对（" + shown + "）");
}

Result<std::uint64_t> resume_offset(const std::optional<FileMsg>& got, std::uint64_t size) {
  if (got) {
    if (const auto* o = std::get_if<file_msg::Offset>(&*got); o && o->offset <= size) {
      return o->offset;
    }
    if (const auto* e = std::get_if<file_msg::Error>(&*got)) return vq::Error::msg(e->why);
  }
  return bad_resume_reply(got);
}

Result<std::filesystem::path> safe_relative_path(std::string_view text, PeerPath what) {
  std::filesystem::path out;
  if (text.empty() && what == PeerPath::rel) return out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string_view component = text.substr(start, end - start);
    if (!is_plain_component(component)) return unsafe_path(text);
    if (end != std::string_view::npos && what == PeerPath::root_name) return unsafe_path(text);
    out /= std::filesystem::path(std::u8string(component.begin(), component.end()));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace vq::msg

VQ_RECORD_INSTANTIATE(vq::msg::FileMsg);
VQ_RECORD_INSTANTIATE(vq::msg::ListMsg);
VQ_RECORD_INSTANTIATE(vq::msg::ListEntry);
