// The per-mount caches and the path functions of the mounting side.
#include <mutex>

#include "vq-fs/client.hpp"

namespace vq::fs {

// ---- caches and paths ------------------------------------------------------------------------

std::optional<Attr> AttrCache::get(const std::string& path, FsClock::time_point now) {
  // An expired entry is only passed over here and stays in the map until a put, a forget or a
  // clear replaces it. A caller may pass a later `now`, as op_getattr does with one second added,
  // to get only entries that will still be fresh then.
  std::lock_guard lk(mutex_);
  if (entries_.empty()) return std::nullopt;
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  // The age is cut to whole seconds: 4.9 s counts as 4 and hits, 5.0 s misses.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.stored);
  if (whole.count() >= 5) return std::nullopt;
  return it->second.attr;
}

void AttrCache::put(const std::string& path, const Attr& attr, FsClock::time_point now) {
  std::lock_guard lk(mutex_);
  // The test comes before the insertion, so the map can reach kMaxEntries + 1 entries; the next
  // put then empties it whole, with no search for the oldest.
  if (entries_.size() > kMaxEntries) entries_.clear();
  entries_[path] = Entry{attr, now};
}

void AttrCache::forget_path(const std::string& path) {
  std::lock_guard lk(mutex_);
  entries_.erase(path);
  // Creating or removing an entry changes its folder's own times, so the folder's record goes too:
  // "a/b" also drops "a", and "a" drops the root's key "".
  entries_.erase(parent_dir(path));
}

namespace {

// Removes the key `path` and every key below it ("path/..."): in byte order they lie between
// "path/" and "path0", '0' coming right after '/'.
template <class Map>
void erase_tree(Map& map, const std::string& path) {
  map.erase(path);
  // For "a" this takes "a/b" and "a/b/c" but leaves "a.txt" and "ab", which merely share the
  // prefix. The map must be ordered by bytes for the range to hold.
  auto from = map.lower_bound(path + '/');
  auto to = map.lower_bound(path + '0');
  map.erase(from, to);
}

}  // namespace

void AttrCache::forget_tree(const std::string& path) {
  std::lock_guard lk(mutex_);
  erase_tree(entries_, path);
  entries_.erase(parent_dir(path));
}

std::size_t AttrCache::size() const {
  std::lock_guard lk(mutex_);
  return entries_.size();
}

// The outer optional is empty when nothing is stored for the path; an empty inner one is a stored
// answer without a target, which resolve turns into error 2.
std::optional<std::optional<std::string>> LinkMap::lookup(const std::string& path) const {
  std::lock_guard lk(mutex_);
  auto it = links_.find(path);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

void LinkMap::store(const std::string& path, std::optional<std::string> target) {
  std::lock_guard lk(mutex_);
  links_[path] = std::move(target);
}

void LinkMap::forget_tree(const std::string& path) {
  std::lock_guard lk(mutex_);
  erase_tree(links_, path);
}

// Rebuilds the path component by component and swaps the prefix for the target whenever it is a
// stored link. With "a/l" stored as "b", "a/l/x" grows to "a/l", becomes "b", then ends as "b/x".
// Index 1 of the result holds an error number.
std::variant<std::string, std::int32_t> LinkMap::resolve(const std::string& path) const {
  std::lock_guard lk(mutex_);
  if (links_.empty()) return path;
  std::string prefix;
  int substituted = 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view part(path.data() + pos, slash - pos);
    // Advanced before any `continue`, so empty components cannot stall the loop; after the last
    // one it is size + 1, which ends it.
    pos = slash + 1;
    if (part.empty()) continue;
    if (!first) prefix.push_back('/');
    prefix.append(part);
    first = false;
    auto it = links_.find(prefix);
    if (it == links_.end()) continue;
    if (!it->second) return 2;
    // 32 substitutions are allowed; the next gives 40 (ELOOP).
    if (substituted == 32) return 40;
    ++substituted;
    prefix = *it->second;
  }
  return prefix;
}

std::string parent_dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::optional<std::string> join_relative(std::string_view dir, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // These views point into `dir` and `target`, so nothing is copied until the result is built.
  std::vector<std::string_view> kept;
  auto each = [](std::string_view text, auto&& f) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t slash = text.find('/', pos);
      if (slash == std::string_view::npos) slash = text.size();
      if (!f(text.substr(pos, slash - pos))) return false;
      pos = slash + 1;
    }
    return true;
  };
  each(dir, [&](std::string_view c) {
    if (!c.empty()) kept.push_back(c);
    return true;
  });
  const bool inside = each(target, [&](std::string_view c) {
    if (c.empty() || c == ".") return true;
    if (c == "..") {
      // Climbing above the root fails the whole join: from "a/b", "../c" gives "a/c", but
      // "../../../c" gives nothing.
      if (kept.empty()) return false;
      kept.pop_back();
      return true;
    }
    kept.push_back(c);
    return true;
  });
  if (!inside) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

bool valid_entry_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace vq::fs
