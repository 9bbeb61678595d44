// Records of file-transfer and directory-listing streams, and the checks their ends share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-net/error.hpp"
#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

namespace file_msg {

// `rel` is relative to the transfer's root, components joined by "/", empty for the root
// itself; `name` is set on the root record only. `mode` is the item's permission bits; receivers
// apply only the execute bits of a file's.
struct Dir {
  std::string rel;
  std::uint32_t mode = 0;
  std::optional<std::string> name;

  bool operator==(const Dir&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("rel", &Dir::rel), rec::field("mode", &Dir::mode),
                       rec::field("name", &Dir::name).omit_none());
  }
};

// Exactly `size` raw bytes follow the record, or with `resume` the receiver first answers
// with an offset. With `verify` as well, a receiver that has bytes of the file gives their
// digest with its offset, and the sender answers with the offset it sends from: the receiver's
// when the digest is its own file's, else 0. A part file is named by size and time alone, which
// a rewritten file keeps.
struct File {
  std::string rel;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::int64_t mtime = 0;  // whole seconds since 1970-01-01 UTC
  std::optional<std::string> name;
  bool resume = false;
  bool verify = false;

  bool operator==(const File&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("rel", &File::rel), rec::field("size", &File::size),
                       rec::field("mode", &File::mode), rec::field("mtime", &File::mtime),
                       rec::field("name", &File::name).omit_none(),
                       rec::field("resume", &File::resume).def().omit_false(),
                       // Out of the debug text, which error texts show as they always did.
                       rec::field("verify", &File::verify).def().omit_false().hidden());
  }
};

// A symbolic link, never followed and never created by a receiver.
struct Link {
  std::string rel;
  std::string target;
  std::optional<std::string> name;

  bool operator==(const Link&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("rel", &Link::rel), rec::field("target", &Link::target),
                       rec::field("name", &Link::name).omit_none());
  }
};

// The count of `file` records and the sum of their sizes; with what the sender left out (names
// that are not UTF-8, special files): their count and, within a budget, their texts.
struct End {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> skipped_names{};

  bool operator==(const End&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("files", &End::files), rec::field("bytes", &End::bytes),
                       rec::field("skipped", &End::skipped).def().omit_zero(),
                       rec::field("skipped_names", &End::skipped_names).def().omit_empty());
  }
};

struct Error {
  std::string why;

  bool operator==(const Error&) const = default;
  static constexpr auto record_fields() { return rec::fields(rec::field("why", &Error::why)); }
};

// The leading bytes of a resumable file that the receiver already holds; to a sender that
// verifies, with `sha256`, the digest of those bytes in lower-case hex. The sender's answer to
// that is an offset as well, without a digest.
struct Offset {
  std::uint64_t offset = 0;
  std::optional<std::string> sha256 = std::nullopt;

  bool operator==(const Offset&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("offset", &Offset::offset),
                       rec::field("sha256", &Offset::sha256).omit_none().hidden());
  }
};

}  // namespace file_msg

struct FileMsg : std::variant<file_msg::Dir, file_msg::File, file_msg::Link, file_msg::End,
                              file_msg::Error, file_msg::Offset> {
  using variant::variant;

  bool operator==(const FileMsg&) const = default;

  static constexpr std::string_view record_name = "FileMsg";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 6> variant_names{"dir", "file",  "link",
                                                                 "end", "error", "offset"};
};

// One item of a directory listing.
struct ListEntry {
  std::string name;
  std::string kind;        // "dir", "file", "link" (a link whose target cannot be read) or "other"
  std::uint64_t size = 0;  // 0 for everything but files
  std::int64_t mtime = 0;
  bool link = false;
  // Only for a name that is not UTF-8 (`name` then holds it lossily and names nothing): the
  // name with each such byte written as "\xff".
  std::optional<std::string> escaped = std::nullopt;

  bool operator==(const ListEntry&) const = default;

  static constexpr std::string_view record_name = "Entry";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("name", &ListEntry::name), rec::field("kind", &ListEntry::kind),
                       rec::field("size", &ListEntry::size), rec::field("mtime", &ListEntry::mtime),
                       rec::field("link", &ListEntry::link).def().omit_false(),
                       rec::field("escaped", &ListEntry::escaped).omit_none());
  }
};

namespace list_msg {

struct Entries {
  std::vector<ListEntry> entries;

  bool operator==(const Entries&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("entries", &Entries::entries));
  }
};

// `parent` is none for a root and then written as null.
struct End {
  std::string path;
  std::optional<std::string> parent;

  bool operator==(const End&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &End::path), rec::field("parent", &End::parent));
  }
};

struct Error {
  std::string why;

  bool operator==(const Error&) const = default;
  static constexpr auto record_fields() { return rec::fields(rec::field("why", &Error::why)); }
};

}  // namespace list_msg

struct ListMsg : std::variant<list_msg::Entries, list_msg::End, list_msg::Error> {
  using variant::variant;

  bool operator==(const ListMsg&) const = default;

  static constexpr std::string_view record_name = "ListMsg";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 3> variant_names{"entries", "end", "error"};
};

// The longest name a file system of this system holds, in bytes.
inline constexpr std::size_t name_max = 255;

// Files of this size or more are sent with `resume`.
inline constexpr std::uint64_t resume_min_size = 8'388'608;

// A batch of listing entries is written once its weight reaches this.
inline constexpr std::size_t list_batch_weight = 32'769;

// Collects listing entries into `entries` records. The weight of a batch is the sum of
// (length of each entry's JSON + 1), which keeps a written batch well under the 64 KiB frame.
class ListBatcher {
 public:
  // True when the batch has reached its weight and must be written now (`take`). Fails only
  // when the entry cannot be written as JSON.
  Result<bool> add(ListEntry entry);

  bool empty() const { return entries_.empty(); }
  std::size_t weight() const { return weight_; }

  // The batch so far as an `entries` record; the batcher starts a new one.
  ListMsg take();

 private:
  std::vector<ListEntry> entries_;
  std::size_t weight_ = 0;
};

// The sender's error for a reply to a resumable file that is neither a usable offset nor an
// error; `got` is none when the stream ended.
vq::Error bad_resume_reply(const std::optional<FileMsg>& got);

// The sender's reading of the reply to a resumable file of `size` bytes: the offset to send
// from, the receiver's own error text, or bad_resume_reply.
Result<std::uint64_t> resume_offset(const std::optional<FileMsg>& got, std::uint64_t size);

// What a path text from a peer names.
enum class PeerPath : std::uint8_t {
  rel,        // `rel` of a record: empty for the transfer's root
  root_name,  // `name` of the root record: one plain component
};

// The one gate between path texts from a peer and the local file system; every receiver of
// file records (daemon, command line, user interface) checks `rel` and the root's `name` here.
// Only "/" separates components: a backslash is an ordinary character. Refused is only what
// this system cannot hold or what would leave the destination: empty, "." and ".." components
// (so also leading, trailing and doubled slashes and rooted paths), NUL, a component longer
// than a name can be (255 bytes), and a slash inside the root's `name`. Returns the path built
// from the components, for joining under the destination.
Result<std::filesystem::path> safe_relative_path(std::string_view text,
                                                 PeerPath what = PeerPath::rel);

// The hidden file that a file is received into, beside its target: ".<name>.tolva-tmp", or
// with `resume` ".<name>.tolva-part-<size>-<mtime>". When that would be longer than a name can
// be, a hash of the target's name stands for the name. Every receiver names it so, so that one
// continues the part file another left.
std::filesystem::path temp_path(const std::filesystem::path& target, std::uint64_t size,
                                std::int64_t mtime, bool resume);

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::FileMsg);
VQ_RECORD_EXTERN(vq::msg::ListMsg);
VQ_RECORD_EXTERN(vq::msg::ListEntry);
