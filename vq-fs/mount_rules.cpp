// The rules of the mounted folder that need no kernel: dispositions, the attributes shown and
// the read cache with read-ahead of one handle.
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "vq-fs/volume.hpp"
#include "vq-net/text.hpp"

namespace vq::fs {

bool carries_name(std::string_view path) { return valid_utf8(path); }

// The checks run from the narrowest flag set to the widest, so the order decides the result:
// O_CREAT|O_EXCL|O_TRUNC gives 2 and never reaches the test for 5. O_EXCL without O_CREAT has no
// effect here.
std::uint32_t open_disposition(int flags) {
  const bool creat = (flags & O_CREAT) != 0;
  if (creat && (flags & O_EXCL) != 0) return 2;
  if (creat && (flags & O_TRUNC) != 0) return 5;
  if (creat) return 3;
  if ((flags & O_TRUNC) != 0) return 4;
  return 1;
}

// Derives every field from the flags of one open call. O_WRONLY|O_CREAT|O_TRUNC gives disposition
// 5, hence may_create, truncate and write are true and read is false.
OpenArgs open_args(int flags, std::optional<mode_t> create_mode) {
  OpenArgs args;
  args.disposition = open_disposition(flags);
  const std::uint32_t d = args.disposition;
  args.may_create = d == 0 || d == 2 || d == 3 || d == 5;
  args.truncate = d == 0 || d == 4 || d == 5;
  // The access mode is a small number inside the flags, not a bit per right, so it is masked out
  // and compared. O_RDWR differs from both constants below and therefore sets read and write.
  const int access = flags & O_ACCMODE;
  args.read = access != O_WRONLY;
  args.write = access != O_RDONLY;
  args.dir = (flags & O_DIRECTORY) != 0;
  // The mode the program asked for, the kernel having applied its umask.
  args.mode = create_mode ? (*create_mode & 07777) : args.dir ? 0755 : 0644;
  return args;
}

namespace {

// Rounds towards the past, because tv_nsec must lie in 0..999999999 while C++ division rounds
// towards zero. For -1 ns the division gives 0 s and -1 ns, which the correction turns into -1 s
// and 999999999 ns.
timespec to_timespec(std::int64_t ns) {
  timespec ts{};
  std::int64_t sec = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

}  // namespace

struct stat attr_stat(const Attr& attr, VolumeOwner owner) {
  struct stat st {};
  // Drops whatever type bits the peer sent, since the type comes from attr.kind alone.
  const mode_t bits = static_cast<mode_t>(attr.mode & 07777);
  if (attr.kind == Kind::dir) {
    st.st_mode = S_IFDIR | bits;
  } else {
    // Pipes, sockets and devices of the peer are files that refuse to open.
    st.st_mode = attr.kind == Kind::symlink ? (S_IFLNK | 0777) : (S_IFREG | bits);
    // A size above the largest off_t would turn negative in the cast, so it is capped first.
    // Directories skip this and keep size 0.
    st.st_size = static_cast<off_t>(std::min<std::uint64_t>(
        attr.size, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())));
  }
  st.st_nlink = 1;
  st.st_uid = owner.uid;
  st.st_gid = owner.gid;
  // Programs read and write in blocks of this size: one chunk of the protocol each.
  st.st_blksize = 1048576;
  // Counted in units of 512 bytes, rounded up from the shown size: 513 bytes give 2 blocks. The
  // addition is done unsigned because a capped size plus 511 would overflow off_t.
  st.st_blocks = static_cast<blkcnt_t>((static_cast<std::uint64_t>(st.st_size) + 511) / 512);
  st.st_atim = to_timespec(attr.atime);
  st.st_mtim = to_timespec(attr.mtime);
  st.st_ctim = to_timespec(attr.ctime);
  return st;
}

// Gives a relative link text that stays below the mounted root, or none if the target is absolute,
// empty, holds a NUL or climbs out.
std::optional<std::string> shown_link_target(std::string_view link, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string dir = parent_dir(link);
  // The number of directories between the root and the link: "a/b" has one slash and so depth 2.
  const std::size_t depth =
      dir.empty() ? 0 : static_cast<std::size_t>(std::count(dir.begin(), dir.end(), '/')) + 1;
  // Climbing first and then only descending, the kernel's walk equals the words' walk.
  std::size_t ups = 0;
  bool descended = false;
  bool plain = true;
  std::size_t pos = 0;
  while (pos <= target.size()) {
    std::size_t slash = target.find('/', pos);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(pos, slash - pos);
    pos = slash + 1;
    if (part == "..") {
      // A name before ".." may itself be a link, and the kernel would then climb from where it
      // leads. Such a text is rewritten below instead of being passed on.
      if (descended) plain = false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
  }
  if (plain && ups <= depth) return std::string(target);
  std::optional<std::string> place = join_relative(dir, target);
  if (!place) return std::nullopt;
  std::string out;
  // Climbs to the root and then descends to the place. At depth 2 a place of "a/c" gives
  // "../../a/c".
  for (std::size_t i = 0; i < depth; ++i) out += "../";
  out += *place;
  // A link at the root that points to the root leaves no text, and a link text may not be empty.
  if (out.empty()) return std::string(".");
  if (out.back() == '/') out.pop_back();
  return out;
}

// With `reading` set, a target that leads outside is still returned word for word; otherwise it
// gives none. An empty target or one with a NUL is refused in both cases.
std::optional<std::string> link_text_shown(std::string_view link, std::string_view target,
                                           bool reading) {
  if (std::optional<std::string> inside = shown_link_target(link, target)) return inside;
  if (!reading || target.empty() || target.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(target);
}

// Returns the bytes copied on a hit. On a miss it returns none and sets `fetch` to the bytes to
// ask for; a hit leaves `fetch` untouched.
std::optional<std::size_t> read_from_cache(ReadCache& cache, std::uint64_t offset, std::size_t len,
                                           std::uint8_t* out, std::uint64_t& fetch,
                                           FsClock::time_point now) {
  for (const ReadChunk& c : cache.chunks) {
    // The cast drops fractions, so a chunk aged 4.9 s counts as 4 and still serves; at 5 s it no
    // longer does.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.fetched);
    const std::uint64_t end = c.start + c.data.size();
    // A chunk must cover the whole read unless it ends the file. With such a chunk covering 0 to
    // 100, 50 bytes at 80 give 20, and a read at 100 gives 0, the end of the file.
    if (c.start <= offset && (offset + len <= end || (c.ends_file && offset <= end)) &&
        age.count() <= 4) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, end - offset));
      if (n != 0) std::memcpy(out, c.data.data() + (offset - c.start), n);
      cache.next_offset = offset + n;
      return n;
    }
  }
  if (offset == cache.next_offset) {
    // Stops at the maximum, since wrapping to 0 would switch the read-ahead off. After a jump the
    // first miss in sequence asks for 65536 bytes and the second for 1048576.
    if (cache.seq_reads != std::numeric_limits<std::uint32_t>::max()) ++cache.seq_reads;
    cache.next_offset = offset + len;
    fetch = len > 65536 ? len : (cache.seq_reads >= 2 ? 1048576 : 65536);
  } else {
    cache.seq_reads = 0;
    cache.next_offset = offset + len;
    fetch = std::max<std::uint64_t>(len, 65536);
  }
  return std::nullopt;
}

void keep_in_cache(ReadCache& cache, std::uint64_t offset, std::vector<std::uint8_t> data,
                   std::size_t copied, FsClock::time_point now, bool ends_file) {
  if (data.empty() || data.size() > 1048576) return;
  // A chunk with the same start is replaced. New chunks go to the back, so trimming from the front
  // drops the oldest.
  std::erase_if(cache.chunks, [&](const ReadChunk& c) { return c.start == offset; });
  cache.chunks.push_back(ReadChunk{std::move(data), offset, now, ends_file});
  while (cache.chunks.size() > 2) cache.chunks.erase(cache.chunks.begin());
  // Corrects the guess of offset + len made on the miss: the next read in sequence starts after
  // the bytes handed out, not after the bytes fetched.
  cache.next_offset = offset + copied;
}

}  // namespace vq::fs
