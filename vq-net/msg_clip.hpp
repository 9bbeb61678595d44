// Clipboard content records, the image data that follows an image record, and the version
// stamps by which two sides decide whose clipboard content is newer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vq-asio/async_mutex.hpp"
#include "vq-asio/blocking.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// A version stamp: newer means a greater `t`, or an equal `t` and a greater `o`.
struct Ver {
  std::uint64_t t = 0;  // milliseconds since 1970-01-01 UTC, strictly increasing per process
  std::uint64_t o = 0;  // origin: drawn once per process, breaks ties of `t`

  static constexpr std::string_view record_name = "Ver";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("t", &Ver::t), rec::field("o", &Ver::o));
  }
  bool operator==(const Ver&) const = default;
  auto operator<=>(const Ver&) const = default;
};

}  // namespace vq::msg

namespace vq::rec {

// `v` is written {"t","o"}; older writers sent [version, origin], which is read too.
template <>
struct Codec<::vq::msg::Ver> {
  static constexpr std::string_view expected = "struct Ver";

  template <class Src>
  static ::vq::msg::Ver read(Src& src) {
    ::vq::msg::Ver out;
    if (src.peek() != decltype(src.peek())::seq) {
      read_fields(src, out, expected);  // the engine's, found where this is instantiated
      return out;
    }
    std::size_t n = 0;
    src.begin_seq(expected);
    src.guarded(']', [&] {
      while (src.next_elem()) {
        if (n == 0) {
          out.t = read_value<std::uint64_t>(src);
        } else if (n == 1) {
          out.o = read_value<std::uint64_t>(src);
        } else {
          src.skip_value();
        }
        ++n;
      }
      if (n != 2) {
        src.fail_here("invalid length " + std::to_string(n) + ", expected 2 elements in sequence");
      }
    });
    src.end_seq();
    return out;
  }
  static void write(std::string& out, const ::vq::msg::Ver& v);
  static void debug(std::string& out, const ::vq::msg::Ver& v);
};

}  // namespace vq::rec

namespace vq::msg {

namespace clip_msg {

struct Text {
  std::string text;
  std::optional<Ver> v;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("text", &Text::text), rec::field("v", &Text::v).omit_none());
  }
  bool operator==(const Text&) const = default;
};

// Exactly `len` bytes of PNG follow the record's frame on the stream.
struct Image {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t len = 0;
  std::optional<Ver> v;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("width", &Image::width), rec::field("height", &Image::height),
                       rec::field("len", &Image::len), rec::field("v", &Image::v).omit_none());
  }
  bool operator==(const Image&) const = default;
};

struct Empty {
  std::optional<Ver> v;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("v", &Empty::v).omit_none());
  }
  bool operator==(const Empty&) const = default;
};

}  // namespace clip_msg

struct ClipMsg : std::variant<clip_msg::Text, clip_msg::Image, clip_msg::Empty> {
  using variant::variant;
  static constexpr std::string_view record_name = "ClipMsg";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 3> variant_names{"text", "image", "empty"};
  bool operator==(const ClipMsg&) const = default;
};

// ---- clipboard contents -------------------------------------------------------------------

struct ClipEmpty {
  bool operator==(const ClipEmpty&) const = default;
};

// `secret`: offered with a password manager's hint; not part of the identity, never sent.
struct ClipText {
  std::string text;  // UTF-8, LF line ends
  bool secret = false;
  bool operator==(const ClipText&) const = default;
};

struct ClipImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows top to bottom, width * height * 4 bytes
  bool secret = false;
  bool operator==(const ClipImage&) const = default;
};

using ClipContent = std::variant<ClipEmpty, ClipText, ClipImage>;

// A decoded picture's share of the run's image budget (ClipDecodeGate): given back when the last
// holder lets go.
class ClipDecodeTicket;
using ClipDecodeHold = std::shared_ptr<const ClipDecodeTicket>;

// A content as it came off a stream, with its stamp when the sender gave one.
struct ClipReceived {
  ClipContent content;
  std::optional<Ver> v;
  ClipDecodeHold hold;  // a picture decoded under a gate; null otherwise
  bool operator==(const ClipReceived&) const = default;
};

// An image the reader consumed and dropped (too large, undecodable, of another size): the stream
// stands behind its message and the next one can be read.
struct ClipNotice {
  std::string text;
  bool operator==(const ClipNotice&) const = default;
};

using ClipRead = std::variant<ClipReceived, ClipNotice>;

// Image bytes moved so far out of `total` (the record's `len`).
struct ClipProgress {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ClipProgress&) const = default;
};

// Called on the stream's executor; an empty function reports nothing.
using ClipProgressFn = std::function<void(const ClipProgress&)>;

inline constexpr std::uint64_t clip_max_image_bytes = 268435456;  // 256 MiB of PNG
inline constexpr std::uint64_t clip_max_image_pixels = 67108864;  // 8192 x 8192
inline constexpr std::size_t clip_piece_bytes = 65536;

// Decodes of the pictures peers send: at most `per_sender` at once for one sender and `total` in
// all, and at most `budget` decoded bytes held at once, from a decode's start until the last
// holder of its picture lets go. A picture past a limit is refused as busy. Thread-safe.
class ClipDecodeGate {
 public:
  struct Limits {
    std::size_t per_sender = 1;
    std::size_t total = 2;
    std::uint64_t budget = std::uint64_t{256} << 20;  // one picture of the largest size
  };
  ClipDecodeGate() : ClipDecodeGate(Limits{}) {}
  explicit ClipDecodeGate(Limits limits);

  // A ticket for decoding a picture of width × height from `sender`, or the busy text.
  Result<std::shared_ptr<ClipDecodeTicket>> try_start(const std::string& sender,
                                                      std::uint64_t width, std::uint64_t height);
  std::uint64_t held_bytes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class ClipDecodeTicket {
 public:
  ClipDecodeTicket(std::shared_ptr<ClipDecodeGate::State> state, std::string sender,
                   std::uint64_t bytes);
  ~ClipDecodeTicket();
  ClipDecodeTicket(const ClipDecodeTicket&) = delete;
  ClipDecodeTicket& operator=(const ClipDecodeTicket&) = delete;
  // The decode is over: the sender may start another; the bytes stay counted.
  void decoded();

 private:
  std::shared_ptr<ClipDecodeGate::State> state_;
  std::string sender_;
  std::uint64_t bytes_;
  std::atomic<bool> decoding_{true};
};

// The gate a reader decodes under, and whose pictures it reads; no gate: decodes are not limited.
struct ClipDecodeLimit {
  std::shared_ptr<ClipDecodeGate> gate;
  std::string sender;
};

// A byte count as the clipboard texts show it: "512 B", "64 KB", "256.0 MB".
std::string fmt_bytes(std::uint64_t n);
inline std::string format_bytes(std::uint64_t n) { return fmt_bytes(n); }

// Above either limit, or width * height beyond 64 bits.
bool clip_image_too_large(std::uint64_t width, std::uint64_t height, std::uint64_t len);
Error clip_image_too_large_error(std::uint64_t width, std::uint64_t height, std::uint64_t len);
// The image data stopped after `received` of `len` bytes (whole pieces only).
Error clip_image_cut_error(std::uint64_t width, std::uint64_t height, std::uint64_t received,
                           std::uint64_t len, const Error& stream_error);

// 8-bit RGBA (colour type 6) PNG of the picture. Blocking: run it on a blocking pool.
Result<std::vector<std::uint8_t>> encode_png_rgba(std::uint64_t width, std::uint64_t height,
                                                  std::span<const std::uint8_t> rgba);
// The pixels of an image record's PNG, which must be RGBA once palettes and tRNS are expanded
// (16-bit samples stay 16-bit). The header is checked before anything is allocated: another
// layout fails as undecodable, an output of other than width * height * 4 bytes as a size
// mismatch. Blocking: run it on a blocking pool.
Result<std::vector<std::uint8_t>> decode_clip_png(std::span<const std::uint8_t> png,
                                                  std::uint64_t width, std::uint64_t height);
// Any PNG widened or reduced to 8-bit RGBA. Blocking.
Result<ClipImage> decode_png_rgba(std::span<const std::uint8_t> png);
// The picture in a PNG file, or nothing for whatever problem. Blocking.
std::optional<ClipImage> load_clip_png(const std::filesystem::path& path);

// LF to CRLF (an existing CRLF stays one pair; a lone CR stays).
std::string text_to_crlf(std::string_view text);
// Every CRLF pair to LF.
std::string text_to_lf(std::string_view text);
// A clipboard image file that this program writes: "/…/tolva/clip/clip-<13 digits>-<8 hex>.png".
bool is_clip_temp_png(std::string_view text);
// True, with an info line, for a text that names such a file: another machine's local path.
bool clip_refuse_foreign_path(const ClipContent& content);

// `TOLVA_TEST_CLIP_BPS`, read once per process: image bytes written per second, 0 for no pacing.
std::uint64_t clip_test_bps();
// The same rule for a given value of the variable.
std::uint64_t parse_clip_bps(const char* value);

// Reads one message: a content with its stamp, a notice for an image that was dropped, or an
// error after which the stream is lost ("对方关了" at its end before a message). Decoding runs
// on `blocking` (e.g. an asio::thread_pool's executor).
// A picture is decoded under `limit`'s gate when it has one; one refused is a notice.
template <class Stream>
boost::asio::awaitable<Result<ClipRead>> read_clip_body(Stream& stream,
                                                        boost::asio::any_io_executor blocking,
                                                        ClipProgressFn progress,
                                                        ClipDecodeLimit limit);
// Without a limit. Overloads rather than default arguments: GCC 12 destroys a defaulted class
// argument of a call under co_await twice.
template <class Stream>
boost::asio::awaitable<Result<ClipRead>> read_clip_body(Stream& stream,
                                                        boost::asio::any_io_executor blocking,
                                                        ClipProgressFn progress) {
  return read_clip_body(stream, std::move(blocking), std::move(progress), ClipDecodeLimit{});
}

// The same without progress; a notice comes back as an error.
template <class Stream>
boost::asio::awaitable<Result<ClipReceived>> read_clip(Stream& stream,
                                                       boost::asio::any_io_executor blocking,
                                                       ClipDecodeLimit limit);
template <class Stream>
boost::asio::awaitable<Result<ClipReceived>> read_clip(Stream& stream,
                                                       boost::asio::any_io_executor blocking) {
  return read_clip(stream, std::move(blocking), ClipDecodeLimit{});
}

// Writes one record with the stamp `v` and, for an image, its PNG data in pieces. `content`
// must stay alive until the write completes.
template <class Stream>
boost::asio::awaitable<Result<void>> write_clip_body(Stream& stream, std::optional<Ver> v,
                                                     const ClipContent& content,
                                                     boost::asio::any_io_executor blocking,
                                                     ClipProgressFn progress = {});

// The same without a stamp.
template <class Stream>
boost::asio::awaitable<Result<void>> write_clip(Stream& stream, const ClipContent& content,
                                                boost::asio::any_io_executor blocking,
                                                ClipProgressFn progress = {}) {
  return write_clip_body(stream, std::nullopt, content, std::move(blocking), std::move(progress));
}

// ---- version stamps -----------------------------------------------------------------------

// SHA-256 identity of a content.
using ClipDigest = std::array<std::uint8_t, 32>;

// Over "t" and the text, or over "i", width and height (64-bit big-endian) and the pixels.
ClipDigest clip_content_hash(const ClipText& text);
ClipDigest clip_content_hash(const ClipImage& image);
// An empty clipboard has no digest.
std::optional<ClipDigest> clip_content_hash(const ClipContent& content);

// Wall clock in milliseconds since 1970-01-01 UTC; 0 before it.
std::uint64_t now_ms();

// One per process; not synchronised: the owner keeps it behind its own lock and holds that only
// for one call at a time.
struct ClipVersionState {
  bool known = false;  // a current content is recorded
  ClipDigest hash{};
  std::uint64_t version = 0;  // stamp of the current content
  std::uint64_t origin = 0;
  std::uint64_t highest_seen = 0;  // highest version made or received
  std::uint64_t own_origin = 0;
};

// A fresh state whose origin is 8 bytes of the system's random source (0 if that fails).
ClipVersionState make_clip_version_state();

// The stamp of a local content about to be announced: an unchanged content keeps its stamp;
// another gets a version above everything seen and at least `floor` (usually now_ms()), which
// becomes current.
Ver clip_version_stamp(ClipVersionState& state, const ClipDigest& digest, std::uint64_t floor);

enum class ClipVerdictKind : std::uint8_t {
  accept,  // newer than the current content: put it on the clipboard
  same,    // the current content already
  older,   // not applied
};

struct ClipVerdict {
  ClipVerdictKind kind = ClipVerdictKind::accept;
  Ver stamp;  // accept: the stamp to record once the content is on the clipboard
  bool operator==(const ClipVerdict&) const = default;
};

// Judges a received content. A content without a stamp is stamped on arrival with origin 0.
// An accepted content is not recorded here: the caller records it once it is applied.
ClipVerdict clip_version_accept(ClipVersionState& state, const ClipDigest& digest,
                                const std::optional<Ver>& incoming, std::uint64_t floor);

// Makes an applied content current.
void clip_version_record(ClipVersionState& state, const ClipDigest& digest, const Ver& stamp);

// The stamp of the one-off reply of the current content: like clip_version_stamp, but a content
// recorded with version 0 (found, never announced) gets a fresh stamp.
Ver clip_reply_stamp(ClipVersionState& state, const ClipDigest& digest, std::uint64_t floor);
// The stamp that opens a sync stream; changes nothing.
Ver clip_version_now(const ClipVersionState& state, std::uint64_t floor);
// Raises the highest version seen.
void clip_version_seen(ClipVersionState& state, std::uint64_t version);

// The process's version state under its mutex; hold it for one call, never across a wait.
struct ClipStateGuard {
  std::unique_lock<std::mutex> lock;
  ClipVersionState& state;
};
ClipStateGuard lock_clip_state();

// Held by a sync stream from judging an incoming content until it is applied or dropped; may be
// held while the version state is locked, never the reverse.
aio::AsyncMutex& clip_apply_lock();

// ---- template definitions -----------------------------------------------------------------

namespace clip_detail {

inline void report(const ClipProgressFn& progress, const ClipProgress& p) {
  if (progress) progress(p);
}

// The data behind an image record, read in whole pieces through one scratch buffer; kept only
// for an image within the limits.
template <class Stream>
boost::asio::awaitable<Result<ClipRead>> read_image_data(Stream& stream,
                                                         const clip_msg::Image& record,
                                                         boost::asio::any_io_executor blocking,
                                                         const ClipProgressFn& progress,
                                                         const ClipDecodeLimit& limit) {
  const std::uint64_t w = record.width;
  const std::uint64_t h = record.height;
  const std::uint64_t len = record.len;
  const bool too_large = clip_image_too_large(w, h, len);
  std::vector<std::uint8_t> png;
  if (!too_large) png.reserve(static_cast<std::size_t>(len));
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(len, 1), clip_piece_bytes)));
  ClipProgress at{w, h, 0, len};
  report(progress, at);
  while (at.done < len) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - at.done, clip_piece_bytes));
    boost::system::error_code ec = co_await detail::read_full(stream, piece.data(), n);
    if (ec) co_return clip_image_cut_error(w, h, at.done, len, io_error(ec));
    if (!too_large) png.insert(png.end(), piece.begin(), piece.begin() + static_cast<long>(n));
    at.done += n;
    report(progress, at);
  }
  if (too_large) co_return ClipRead(ClipNotice{clip_image_too_large_error(w, h, len).text()});

  std::shared_ptr<ClipDecodeTicket> ticket;
  if (limit.gate) {
    Result<std::shared_ptr<ClipDecodeTicket>> admitted = limit.gate->try_start(limit.sender, w, h);
    if (!admitted) co_return ClipRead(ClipNotice{admitted.error().text()});
    ticket = std::move(*admitted);
  }
  // The job holds the ticket too: a decode whose reader went away still counts until it ends.
  auto decode = [png = std::move(png), w, h, ticket] {
    Result<std::vector<std::uint8_t>> out = decode_clip_png(png, w, h);
    if (ticket) ticket->decoded();
    return out;
  };
  Result<std::vector<std::uint8_t>> rgba = co_await aio::run_blocking(blocking, std::move(decode));
  if (!rgba) co_return ClipRead(ClipNotice{rgba.error().text()});
  co_return ClipRead(ClipReceived{ClipImage{w, h, std::move(*rgba)}, record.v, std::move(ticket)});
}

}  // namespace clip_detail

template <class Stream>
boost::asio::awaitable<Result<ClipRead>> read_clip_body(Stream& stream,
                                                        boost::asio::any_io_executor blocking,
                                                        ClipProgressFn progress,
                                                        ClipDecodeLimit limit) {
  Result<std::optional<ClipMsg>> msg = co_await read_msg<ClipMsg>(stream);
  if (!msg) co_return msg.error();
  if (!*msg) co_return Error::io(IoKind::unexpected_eof, "对方关了");
  ClipMsg& m = **msg;
  if (auto* text = std::get_if<clip_msg::Text>(&m)) {
    co_return ClipRead(ClipReceived{ClipText{std::move(text->text)}, text->v, nullptr});
  }
  if (auto* empty = std::get_if<clip_msg::Empty>(&m)) {
    co_return ClipRead(ClipReceived{ClipEmpty{}, empty->v, nullptr});
  }
  const clip_msg::Image record = std::get<clip_msg::Image>(m);
  co_return co_await clip_detail::read_image_data(stream, record, std::move(blocking), progress,
                                                  limit);
}

template <class Stream>
boost::asio::awaitable<Result<ClipReceived>> read_clip(Stream& stream,
                                                       boost::asio::any_io_executor blocking,
                                                       ClipDecodeLimit limit) {
  ClipProgressFn none;
  Result<ClipRead> got =
      co_await read_clip_body(stream, std::move(blocking), std::move(none), std::move(limit));
  if (!got) co_return got.error();
  if (auto* notice = std::get_if<ClipNotice>(&*got)) co_return Error::msg(notice->text);
  co_return std::get<ClipReceived>(std::move(*got));
}

template <class Stream>
boost::asio::awaitable<Result<void>> write_clip_body(Stream& stream, std::optional<Ver> v,
                                                     const ClipContent& content,
                                                     boost::asio::any_io_executor blocking,
                                                     ClipProgressFn progress) {
  // Records are named locals: GCC 12 destroys class temporaries of a co_await expression twice.
  if (const auto* text = std::get_if<ClipText>(&content)) {
    const ClipMsg record = clip_msg::Text{text->text, v};
    co_return co_await write_msg(stream, record);
  }
  if (std::holds_alternative<ClipEmpty>(content)) {
    const ClipMsg record = clip_msg::Empty{v};
    co_return co_await write_msg(stream, record);
  }
  const auto& image = std::get<ClipImage>(content);
  auto encode = [&image] { return encode_png_rgba(image.width, image.height, image.rgba); };
  Result<std::vector<std::uint8_t>> png = co_await aio::run_blocking(blocking, std::move(encode));
  if (!png) co_return png.error();
  const std::uint64_t len = png->size();
  const ClipMsg record = clip_msg::Image{image.width, image.height, len, v};
  Result<void> head = co_await write_msg(stream, record);
  if (!head) co_return head;
  const std::uint64_t bps = clip_test_bps();
  std::optional<boost::asio::steady_timer> pace;
  if (bps != 0) pace.emplace(co_await boost::asio::this_coro::executor);
  ClipProgress at{image.width, image.height, 0, len};
  clip_detail::report(progress, at);
  while (at.done < len) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - at.done, clip_piece_bytes));
    Result<void> put =
        co_await detail::write_all(stream, std::span<const std::uint8_t>(png->data() + at.done, n));
    if (!put) co_return put;
    at.done += n;
    clip_detail::report(progress, at);
    if (pace) {
      pace->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(bps))));
      co_await pace->async_wait(boost::asio::use_awaitable);
    }
  }
  co_return Result<void>{};
}

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::Ver);
VQ_RECORD_EXTERN(vq::msg::ClipMsg);
