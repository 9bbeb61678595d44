// Clipboard content records, PNG coding of clipboard images, size texts and version stamps.
#include "vq-net/msg_clip.hpp"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <boost/endian/conversion.hpp>
#include <nettle/sha2.h>
#include <png.h>
#include <spdlog/spdlog.h>

#include "vq-net/record_impl.hpp"

// Keeps clipboard contents in agreement between peers: it limits and decodes received pictures,
// encodes pictures as PNG, and orders contents by version stamps. A picture is meant to pass the
// size check, then the gate, whose ticket counts it until dropped, then a decoder that compares it
// with the announced size. Versioning works on a digest: the content is hashed, the digest is
// stamped or judged against the recorded one, and an accepted content has to be recorded in a
// separate call. That record belongs to the process and is reached through a lock. Text helpers
// convert line ends and recognise temporary picture paths.
VQ_RECORD_INSTANTIATE(vq::msg::Ver);
VQ_RECORD_INSTANTIATE(vq::msg::ClipMsg);

namespace vq::rec {

// Appends to out, so the stamp can stand inside a larger record. Both members are plain integers
// and need no escaping: t 7 and o 3 give {"t":7,"o":3}.
void Codec<::vq::msg::Ver>::write(std::string& out, const ::vq::msg::Ver& v) {
  out += "{\"t\":" + std::to_string(v.t) + ",\"o\":" + std::to_string(v.o) + "}";
}

void Codec<::vq::msg::Ver>::debug(std::string& out, const ::vq::msg::Ver& v) {
  out += "Ver { t: " + std::to_string(v.t) + ", o: " + std::to_string(v.o) + " }";
}

}  // namespace vq::rec

namespace vq::msg {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Takes the numbers as announced, without multiplying them, so it also serves error texts about
// sizes whose product would overflow.
std::string dims(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "×" + std::to_string(height);
}

// Frees the simplified-API state on every path; freeing twice is harmless.
struct PngImageGuard {
  png_image* image;
  ~PngImageGuard() { png_image_free(image); }
};

// The message is copied out of the image structure here, so the text stays valid after the guard
// has freed the image.
std::string png_message(const png_image& image) {
  std::string text(image.message);
  return text.empty() ? "unknown libpng error" : text;
}

Error undecodable(std::string why) { return Error::msg(std::move(why)).context("图片解不开"); }

Error size_mismatch(std::uint64_t width, std::uint64_t height, std::uint64_t decoded) {
  return Error::msg("图片尺寸对不上：说是 " + dims(width, height) + "，解出来 " +
                    std::to_string(decoded) + " 字节");
}

// highest seen + 1, held at the maximum instead of wrapping to 0.
std::uint64_t next_version(const ClipVersionState& state) {
  // A version that wrapped to 0 would rank below everything seen before, and new content would
  // lose against old.
  return state.highest_seen == u64_max ? u64_max : state.highest_seen + 1;
}

}  // namespace

// Units are powers of 1024 and the text is rounded, so it is for people, not for comparing: 1023
// gives "1023 B", 2048 gives "2 KB" and 1572864 gives "1.5 MB".
std::string fmt_bytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  char buf[48];
  if (n < 1048576) {
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024.0);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576.0);
  }
  return buf;
}

// ---- the decode gate -------------------------------------------------------------------------

struct ClipDecodeGate::State {
  // Shared by the gate and its tickets, so a ticket may outlive the gate. The mutex guards
  // everything but the constant limits. The decode counts fall when decoding ends, held only when
  // the ticket goes, because the decoded pixels still take memory after the decoder is done.
  explicit State(Limits l) : limits(l) {}
  const Limits limits;
  std::mutex mutex;
  std::map<std::string, std::size_t, std::less<>> decoding;  // by sender
  std::size_t total = 0;
  std::uint64_t held = 0;
};

ClipDecodeGate::ClipDecodeGate(Limits limits) : state_(std::make_shared<State>(limits)) {}

// Admits one picture or tells the sender why not. The checks and the counting happen under one
// lock, so two calls at once cannot both take the last place. A refusal changes no count.
Result<std::shared_ptr<ClipDecodeTicket>> ClipDecodeGate::try_start(const std::string& sender,
                                                                    std::uint64_t width,
                                                                    std::uint64_t height) {
  // The caller checked the size limits, so this does not overflow.
  const std::uint64_t bytes = width * height * 4;
  std::lock_guard lock(state_->mutex);
  const Limits& l = state_->limits;
  auto it = state_->decoding.find(sender);
  // A sender with no decode running has no entry, which counts as 0; find avoids creating one for
  // a picture that is then refused.
  const std::size_t mine = it == state_->decoding.end() ? 0 : it->second;
  if (mine >= l.per_sender || state_->total >= l.total) {
    return Error::msg("图片 " + dims(width, height) +
                      " 没收：本机正忙着解别的剪贴板图片（每个对方一次一张，一共 " +
                      std::to_string(l.total) + " 张），过一会再发");
  }
  // The budget may be filled exactly. The charge is four bytes a pixel, the decoded size and not
  // the PNG's: 1000×500 counts 2,000,000 bytes.
  if (state_->held + bytes > l.budget) {
    return Error::msg("图片 " + dims(width, height) + " 没收：本机手上解开的剪贴板图片已有 " +
                      fmt_bytes(state_->held) + "（最多 " + fmt_bytes(l.budget) + "），过一会再发");
  }
  state_->decoding[sender] = mine + 1;
  ++state_->total;
  state_->held += bytes;
  return std::make_shared<ClipDecodeTicket>(state_, sender, bytes);
}

std::uint64_t ClipDecodeGate::held_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

// Takes over counts that try_start has already raised and raises none itself, so a ticket built in
// another way would make the destructor subtract bytes that were never added.
ClipDecodeTicket::ClipDecodeTicket(std::shared_ptr<ClipDecodeGate::State> state, std::string sender,
                                   std::uint64_t bytes)
    : state_(std::move(state)), sender_(std::move(sender)), bytes_(bytes) {}

// Gives back the decode place while the bytes stay counted. The exchange lets only the first call
// through, since the destructor calls this again and a second decrement would spoil the counts.
void ClipDecodeTicket::decoded() {
  if (!decoding_.exchange(false)) return;
  std::lock_guard lock(state_->mutex);
  auto it = state_->decoding.find(sender_);
  // An entry that reaches 0 is erased, so the map holds only senders with a decode running and
  // does not grow with every peer ever met.
  if (it != state_->decoding.end() && --it->second == 0) state_->decoding.erase(it);
  --state_->total;
}

// Covers the paths on which decoding failed or was abandoned and decoded() was not called. That
// call has released the mutex before it is taken here; holding it across the call would deadlock.
ClipDecodeTicket::~ClipDecodeTicket() {
  decoded();
  std::lock_guard lock(state_->mutex);
  state_->held -= bytes_;
}

// Both limits are inclusive. A width and height whose product does not fit 64 bits count as too
// large, instead of wrapping to a small number that would pass; a false result therefore also
// means the product can be computed.
bool clip_image_too_large(std::uint64_t width, std::uint64_t height, std::uint64_t len) {
  if (len > clip_max_image_bytes) return true;
  std::uint64_t pixels = 0;
  if (__builtin_mul_overflow(width, height, &pixels)) return true;
  return pixels > clip_max_image_pixels;
}

Error clip_image_too_large_error(std::uint64_t width, std::uint64_t height, std::uint64_t len) {
  return Error::msg("图片太大：" + dims(width, height) + "，" + fmt_bytes(len) + "（最多 " +
                    std::to_string(clip_max_image_pixels) + " 像素、" +
                    fmt_bytes(clip_max_image_bytes) + "）");
}

// Keeps the I/O kind of the stream error, so a caller can still tell a reset from an early end
// after the text has been replaced by one that says how much arrived.
Error clip_image_cut_error(std::uint64_t width, std::uint64_t height, std::uint64_t received,
                           std::uint64_t len, const Error& stream_error) {
  return Error::io(stream_error.kind(), "图片 " + dims(width, height) + " 只收到 " +
                                            fmt_bytes(received) + " / " + fmt_bytes(len) +
                                            " 就断了（" + stream_error.text() + "）");
}

Result<std::vector<std::uint8_t>> encode_png_rgba(std::uint64_t width, std::uint64_t height,
                                                  std::span<const std::uint8_t> rgba) {
  // PNG dimensions are 31-bit; the row stride handed to libpng is a signed 32-bit number.
  constexpr std::uint64_t max_side = std::numeric_limits<png_int_32>::max() / 4;
  // With each side at most 536870911, four bytes a pixel keep the row stride within a signed
  // 32-bit number, and the product in the next check stays below 2^60, so it cannot wrap.
  if (width == 0 || height == 0 || width > max_side || height > max_side) {
    return Error::io(IoKind::invalid_input, "尺寸 " + dims(width, height) + " 写不成 PNG")
        .context("编码图片");
  }
  // libpng gets only a pointer to the pixels and no length, so a shorter buffer would be read past
  // its end.
  if (rgba.size() != width * height * 4) {
    return Error::io(IoKind::invalid_input,
                     "像素 " + std::to_string(rgba.size()) + " 字节，对不上 " + dims(width, height))
        .context("编码图片");
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  PngImageGuard guard{&image};

  // Room for the worst case, more than the pixels themselves, left untouched: only the pages
  // libpng writes count, and a large picture compresses to a small part of it.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(image);
  // Left uninitialised on purpose: make_unique or a vector would write zeros over the whole
  // worst-case room and so touch all its pages.
  std::unique_ptr<std::uint8_t[]> room = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  // size goes in as the room available and comes back as the bytes written. The zero stride means
  // rows packed without gaps, which the length check above has established.
  if (!png_image_write_to_memory(&image, room.get(), &size, 0, rgba.data(), 0, nullptr)) {
    return Error::msg(png_message(image)).context("编码图片");
  }
  // Copies only the bytes written, so the worst-case room is released on return.
  return std::vector<std::uint8_t>(room.get(), room.get() + size);
}

namespace {

constexpr png_alloc_size_t kPngMemoryLimit = 67108864;

// libpng reports errors by longjmp: every step runs inside png_step, and the steps keep no
// object with a destructor alive, so the jump skips nothing that needs running.
struct PngRead {
  // libpng holds a pointer to this object for its error and read callbacks, so it must stay at one
  // address while png exists; that is why copying is deleted.
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::span<const std::uint8_t> input;
  std::size_t at = 0;
  // A fixed array, so the error callback can store its text without creating an object that the
  // jump would skip.
  char message[256] = {};
  std::uint8_t* out = nullptr;
  png_bytepp rows = nullptr;

  PngRead() = default;
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;
  // Also right after a failed or partial start: with png null libpng returns at once, and info is
  // passed only if it was created.
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Must not return, since libpng cannot go on after an error. It saves the text, cut to 255
// characters, and jumps back to the setjmp in png_step, which makes that step report false.
void png_on_error(png_structp png, png_const_charp text) {
  auto* r = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", text ? text : "unknown libpng error");
  png_longjmp(png, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<PngRead*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding at and n, so a huge n cannot wrap the sum. With
  // 10 bytes of input and 8 used, a request for 4 fails because only 2 remain; at therefore stays
  // within the input.
  if (r->input.size() - r->at < n) png_error(png, "PNG data cut short");
  std::memcpy(out, r->input.data() + r->at, n);
  r->at += n;
}

template <class Step>
bool png_step(PngRead& r, Step step) {
  // setjmp returns 0 when first called and the step runs; an error in the step comes back here
  // with 1. The jump target is valid only while this function is active, so each libpng call that
  // can raise an error has to run inside a step.
  if (setjmp(png_jmpbuf(r.png))) return false;
  step(r);
  return true;
}

// Run once on a fresh PngRead, before any step. The input is not copied and has to stay alive
// until decoding is done. On failure the destructor clears up whatever was created.
Result<void> png_open(PngRead& r, std::span<const std::uint8_t> input) {
  r.input = input;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, png_on_error, png_on_warning);
  if (!r.png) return Error::msg("libpng cannot start");
  r.info = png_create_info_struct(r.png);
  if (!r.info) return Error::msg("libpng cannot start");
  png_set_read_fn(r.png, &r, png_read_bytes);
  // Bounds the memory of a single chunk, so a small compressed chunk cannot unpack into a huge
  // one. It does not limit the picture's own pixels; the callers check those.
  png_set_chunk_malloc_max(r.png, kPngMemoryLimit);
  return {};
}

Error png_failure(const PngRead& r) {
  return Error::msg(r.message[0] ? r.message : "unknown libpng error");
}

const char* colour_name(int colour) {
  switch (colour) {
    case PNG_COLOR_TYPE_GRAY:
      return "Grayscale";
    case PNG_COLOR_TYPE_RGB:
      return "Rgb";
    case PNG_COLOR_TYPE_PALETTE:
      return "Indexed";
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return "GrayscaleAlpha";
    default:
      return "Rgba";
  }
}

// The frame into `out` (rows back to back, `rowbytes` each).
bool png_decode_rows(PngRead& r, std::uint8_t* out, std::vector<png_bytep>& rows,
                     std::size_t rowbytes) {
  // The row pointers need exactly one entry for each picture row, as png_read_image fills them
  // all. It also runs the passes of an interlaced picture, for which the callers have set
  // interlace handling.
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = out + y * rowbytes;
  r.rows = rows.data();
  return png_step(r, [](PngRead& s) { png_read_image(s.png, s.rows); });
}

}  // namespace

// Strict decoder for a picture whose size was announced: it adds no alpha channel and does not
// reduce 16-bit samples. The caller must have checked width and height against the limits, since
// their product is used unchecked.
Result<std::vector<std::uint8_t>> decode_clip_png(std::span<const std::uint8_t> png,
                                                  std::uint64_t width, std::uint64_t height) {
  PngRead r;
  if (Result<void> opened = png_open(r, png); !opened) return undecodable(opened.error().text());
  const bool header_read = png_step(r, [](PngRead& s) {
    png_read_info(s.png, s.info);
    // Turns palette and low-depth grey into full samples and a transparency chunk into an alpha
    // channel. A palette picture with transparency therefore passes as RGBA, and one without is
    // refused as Rgb.
    png_set_expand(s.png);
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
  });
  if (!header_read) return undecodable(png_failure(r).text());
  // Read after png_read_update_info, so this is the colour type after the expansion above, not the
  // one in the file.
  const int colour = png_get_color_type(r.png, r.info);
  if (colour != PNG_COLOR_TYPE_RGBA) {
    return undecodable(std::string("剪贴板图片不是 RGBA（") + colour_name(colour) + "）");
  }
  const std::uint64_t rowbytes = png_get_rowbytes(r.png, r.info);
  const std::uint64_t rows = png_get_image_height(r.png, r.info);
  // libpng caps each side at 1,000,000, so this fits; the caller checked width * height.
  const std::uint64_t size = rowbytes * rows;
  // Stands before the allocation, so the buffer is never larger than the size the caller agreed
  // to. It also stops 16-bit RGBA of the announced size: 10×10 would decode to 800 bytes where 400
  // are expected.
  if (size != width * height * 4) return size_mismatch(width, height, size);

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size));
  // Both vectors are created outside the step, so an error jump during row decoding does not skip
  // their destructors.
  std::vector<png_bytep> row_ptrs(static_cast<std::size_t>(rows));
  if (!png_decode_rows(r, rgba.data(), row_ptrs, static_cast<std::size_t>(rowbytes))) {
    return undecodable(png_failure(r).text());
  }
  return rgba;
}

// Lenient decoder for a PNG of any colour type and depth: the settings turn it into 8-bit RGBA. No
// size is known beforehand, so the size found in the header is checked here.
Result<ClipImage> decode_png_rgba(std::span<const std::uint8_t> png) {
  PngRead r;
  if (Result<void> opened = png_open(r, png); !opened) return opened.error();
  const bool header_read = png_step(r, [](PngRead& s) {
    png_read_info(s.png, s.info);
    png_set_expand(s.png);
    png_set_scale_16(s.png);
    png_set_gray_to_rgb(s.png);
    // Adds an opaque alpha only where the picture has none after expansion; existing transparency
    // is kept.
    png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);
  });
  if (!header_read) return png_failure(r);
  const int colour = png_get_color_type(r.png, r.info);
  if (colour != PNG_COLOR_TYPE_RGBA || png_get_bit_depth(r.png, r.info) != 8) {
    return Error::msg(std::string("转不成 RGBA：") + colour_name(colour));
  }
  const std::uint64_t w = png_get_image_width(r.png, r.info);
  const std::uint64_t h = png_get_image_height(r.png, r.info);
  // Only the header has been read so far, so an oversized picture is refused before its pixel
  // buffer is allocated.
  if (w * h > clip_max_image_pixels) return Error::msg("图片太大：" + dims(w, h));
  const std::uint64_t rowbytes = png_get_rowbytes(r.png, r.info);
  ClipImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(rowbytes * h))};
  std::vector<png_bytep> row_ptrs(static_cast<std::size_t>(h));
  if (!png_decode_rows(r, image.rgba.data(), row_ptrs, static_cast<std::size_t>(rowbytes))) {
    return png_failure(r);
  }
  return image;
}

// A missing file, a damaged one and one that is too large all give nullopt, so the caller learns
// only that there is no usable picture.
std::optional<ClipImage> load_clip_png(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // 33 bytes are the signature (8) and a whole IHDR chunk: length 4, type 4, data 13, checksum 4.
  // The length test comes first because the comparisons and the reads at 16 and 20 rely on it.
  if (bytes.size() < 33 || std::memcmp(bytes.data(), signature, 8) != 0 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return std::nullopt;
  }
  const std::uint64_t w = decode_be32(bytes.data() + 16);
  const std::uint64_t h = decode_be32(bytes.data() + 20);
  // Refuses by the header alone, before libpng is started. Two 32-bit sides cannot overflow the
  // 64-bit product.
  if (w == 0 || h == 0 || w * h > clip_max_image_pixels) return std::nullopt;
  Result<ClipImage> image = decode_png_rgba(bytes);
  if (!image || image->width != w || image->height != h || image->rgba.size() != w * h * 4) {
    return std::nullopt;
  }
  return std::move(*image);
}

std::string text_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only directly before a line feed; a lone one is content and stays.
    // "a\r\nb\rc" becomes "a\nb\rc", and of "\r\r\n" the first carriage return remains.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string text_to_crlf(std::string_view text) {
  // Goes through plain line feeds first, so line ends that are already CRLF do not get a second
  // carriage return: "a\r\nb\n" becomes "a\r\nb\r\n".
  const std::string lf = text_to_lf(text);
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Tests the form of the text only and does not look at the file system. The name must be "clip-",
// 13 digits, "-", 8 hex digits and ".png", 31 characters together, as in
// clip-1234567890123-0a1b2c3d.png.
bool is_clip_temp_png(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  const std::size_t slash = text.rfind('/');
  const std::string_view dir = text.substr(0, slash);
  const std::string_view name = text.substr(slash + 1);
  // The exact length has to be settled before the fixed positions below are read; it also rejects
  // a path followed by a line break.
  if (!dir.ends_with("/tolva/clip") || name.size() != 31) return false;
  if (!name.starts_with("clip-") || name[18] != '-' || !name.ends_with(".png")) return false;
  for (std::size_t i = 5; i < 18; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  for (std::size_t i = 19; i < 27; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// True means the content must not be applied. Only a text that is such a path as a whole is
// refused, because it names a file on the sender's machine; pictures pass.
bool clip_refuse_foreign_path(const ClipContent& content) {
  const auto* text = std::get_if<ClipText>(&content);
  if (!text || !is_clip_temp_png(text->text)) return false;
  spdlog::info("收到的是别处剪贴板图片的本机路径（{}）：不放进剪贴板", text->text);
  return true;
}

// Anything that is not a plain decimal number gives 0, including null, empty text and overflow:
// "+250" gives 250, while "12k", "-5" and "++5" give 0.
std::uint64_t parse_clip_bps(const char* value) {
  if (!value) return 0;
  std::string_view v(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(n, 10, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return 0;
    }
  }
  return n;
}

std::uint64_t clip_test_bps() {
  // Read once, at the first call; changing the environment later has no effect in this process.
  static const std::uint64_t bps = parse_clip_bps(std::getenv("TOLVA_TEST_CLIP_BPS"));
  return bps;
}

ClipDigest clip_content_hash(const ClipText& text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // A leading kind byte keeps text and pictures apart: a text whose bytes equal a picture's pixels
  // still gets another digest. Empty text hashes this byte alone.
  const std::uint8_t kind = 't';
  sha256_update(&ctx, 1, &kind);
  sha256_update(&ctx, text.text.size(), reinterpret_cast<const std::uint8_t*>(text.text.data()));
  ClipDigest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

ClipDigest clip_content_hash(const ClipImage& image) {
  // The sides are part of the hash, so the same pixels as 2×3 and as 3×2 differ. Fixed-width
  // big-endian numbers make the digest the same on every machine; a change here would break
  // comparison with peers using the old layout.
  std::uint8_t head[17];
  head[0] = 'i';
  boost::endian::store_big_u64(head + 1, image.width);
  boost::endian::store_big_u64(head + 9, image.height);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, sizeof head, head);
  sha256_update(&ctx, image.rgba.size(), image.rgba.data());
  ClipDigest out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

// Content that is neither text nor picture has no digest, and so nothing to stamp or compare.
std::optional<ClipDigest> clip_content_hash(const ClipContent& content) {
  if (const auto* text = std::get_if<ClipText>(&content)) return clip_content_hash(*text);
  if (const auto* image = std::get_if<ClipImage>(&content)) return clip_content_hash(*image);
  return std::nullopt;
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of turning a negative number into a huge one.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Draws the random origin that marks stamps made by this process. The loop continues after short
// reads and interruptions, so all 8 bytes are filled before they are joined, first byte highest.
ClipVersionState make_clip_version_state() {
  ClipVersionState state;
  std::uint8_t bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return state;  // no random source: the origin stays 0 and order rests on versions
    }
    got += static_cast<std::size_t>(n);
  }
  for (std::uint8_t b : bytes) state.own_origin = (state.own_origin << 8) | b;
  return state;
}

// Stamps content found locally. Reading the same content again returns its recorded stamp, so an
// unchanged clipboard does not look newer. New content gets the larger of highest seen + 1 and
// floor: with 7 seen, floor 5 gives 8 and floor 100 gives 100.
Ver clip_version_stamp(ClipVersionState& state, const ClipDigest& digest, std::uint64_t floor) {
  if (state.known && state.hash == digest) return Ver{state.version, state.origin};
  const std::uint64_t v = std::max(next_version(state), floor);
  state.highest_seen = v;
  clip_version_record(state, digest, Ver{v, state.own_origin});
  return Ver{v, state.own_origin};
}

// Judges content from a peer. An accept verdict does not record the content: the caller has to
// pass the returned stamp to clip_version_record, and until then the old content remains the one
// compared against.
ClipVerdict clip_version_accept(ClipVersionState& state, const ClipDigest& digest,
                                const std::optional<Ver>& incoming, std::uint64_t floor) {
  const bool same = state.known && state.hash == digest;
  Ver stamp;
  if (incoming) {
    stamp = *incoming;
    // Raised whatever the verdict, so the next local stamp is numbered above even a content that
    // was turned down.
    state.highest_seen = std::max(state.highest_seen, stamp.t);
    if (same) {
      // The same content under a higher stamp lifts the record. Otherwise another content stamped
      // between the two would later be accepted over it.
      if (stamp > Ver{state.version, state.origin}) {
        state.version = stamp.t;
        state.origin = stamp.o;
      }
      return ClipVerdict{ClipVerdictKind::same, stamp};
    }
  } else {
    if (same) return ClipVerdict{ClipVerdictKind::same, Ver{state.version, state.origin}};
    // Content without a stamp is numbered here as if it had just appeared, with origin 0 because
    // its real origin is unknown.
    stamp = Ver{std::max(next_version(state), floor), 0};
    state.highest_seen = stamp.t;
  }
  if (!state.known || stamp > Ver{state.version, state.origin}) {
    return ClipVerdict{ClipVerdictKind::accept, stamp};
  }
  return ClipVerdict{ClipVerdictKind::older, stamp};
}

// Leaves highest_seen alone; the two stamping functions raise it before they call this.
void clip_version_record(ClipVersionState& state, const ClipDigest& digest, const Ver& stamp) {
  state.known = true;
  state.hash = digest;
  state.version = stamp.t;
  state.origin = stamp.o;
}

Ver clip_reply_stamp(ClipVersionState& state, const ClipDigest& digest, std::uint64_t floor) {
  // Unlike clip_version_stamp, a recorded version of 0 does not count as a stamp, so the content
  // gets a real one before it goes out in a reply.
  if (state.known && state.hash == digest && state.version != 0) {
    return Ver{state.version, state.origin};
  }
  const std::uint64_t v = std::max(next_version(state), floor);
  state.highest_seen = v;
  clip_version_record(state, digest, Ver{v, state.own_origin});
  return Ver{v, state.own_origin};
}

// Reports how far versions have come, not the stamp of the recorded content, and changes nothing.
Ver clip_version_now(const ClipVersionState& state, std::uint64_t floor) {
  return Ver{std::max(state.highest_seen, floor), state.own_origin};
}

// Takes note of a version without its content. The number only rises, so a late, lower one does no
// harm.
void clip_version_seen(ClipVersionState& state, std::uint64_t version) {
  state.highest_seen = std::max(state.highest_seen, version);
}

namespace {

// A process slot (the clipboard handle's): the versions of the one system clipboard, whichever
// daemon run reads or writes it.
struct ProcessClipState {
  std::mutex mutex;
  ClipVersionState state = make_clip_version_state();
};

ProcessClipState& process_clip_state() {
  // Created at the first call, which C++ makes thread-safe, so the random origin is drawn once and
  // stays the same for the whole process.
  static ProcessClipState held;
  return held;
}

}  // namespace

// The lock is returned together with the state, so a sequence such as accept and then record can
// run under one guard without another thread changing the state in between.
ClipStateGuard lock_clip_state() {
  ProcessClipState& held = process_clip_state();
  return ClipStateGuard{std::unique_lock(held.mutex), held.state};
}

aio::AsyncMutex& clip_apply_lock() {
  // One lock for the whole process, separate from the state mutex, so holding it does not by
  // itself block access to the version state.
  static aio::AsyncMutex lock;
  return lock;
}

}  // namespace vq::msg
