// Camera picture conversion to I420; Motion-JPEG through libjpeg's decompressor with a setjmp
// error manager, so that a bad frame is an error and never ends the process.
#include "vq-desktop/camera/convert.hpp"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <jpeglib.h>

namespace vq::desktop {
namespace {

// Turns one camera picture into planar I420 in a frame the caller owns. The raw layouts go through
// start(), which sizes the output and refuses an empty one, then compare the input length with the
// rows they will read, and after that loop over the samples with no further bounds checks.
// Motion-JPEG takes a longer path: a marker walk decides whether a header goes in front, decode()
// runs libjpeg into an interleaved buffer, and the result is subsampled through the range tables.
// The converter reuses its buffers and libjpeg state, so it serves one call at a time.
Error short_frame(const char* layout, std::size_t got, std::size_t need) {
  return Error::msg(fmt::format("{} 的一帧不完整：{} 字节（至少要 {}）", layout, got, need));
}

// The common start: even sides, the frame resized, empty pictures refused.
Result<void> start(std::uint32_t width, std::uint32_t height, I420Frame& out) {
  out.resize(width, height);
  // Tests the rounded size, since a side of 1 has become 0 by now. Callers then have h >= 2, which
  // keeps their unsigned h - 1 and h / 2 - 1 from wrapping around.
  if (out.width == 0 || out.height == 0) return Error::msg("画面是空的");
  return {};
}

}  // namespace

void I420Frame::resize(std::uint32_t w, std::uint32_t h) {
  width = w & ~1u;
  height = h & ~1u;
  // Y takes width * height bytes and each chroma plane a quarter of that: 641x481 becomes 640x480
  // and 460800 bytes.
  buf.resize(std::size_t{width} * height * 3 / 2);
}

// The spans point into buf, so take them after resize(), which may move the storage. Even sides
// make ys / 4 exact: 640x480 gives 307200 bytes of Y, then 76800 each for U and V.
I420Frame::Planes I420Frame::planes() {
  const std::size_t ys = std::size_t{width} * height, cs = ys / 4;
  std::span<std::uint8_t> all(buf);
  return {all.subspan(0, ys), all.subspan(ys, cs), all.subspan(ys + cs)};
}

RangeTable luma_table() {
  RangeTable t{};
  for (int v = 0; v < 256; ++v) {
    // 0 maps to 16, 255 to 235, and 128 to 125.93, which rounds to 126.
    t[v] = static_cast<std::uint8_t>(std::lround(v * 219.0 / 255.0 + 16.0));
  }
  return t;
}

RangeTable chroma_table() {
  RangeTable t{};
  for (int v = 0; v < 256; ++v) {
    // Scaled around 128 so that neutral chroma stays neutral: 128 gives 128, 0 gives 15.56 and so
    // 16, 255 gives 239.56 and so 240.
    const long c = std::lround((v - 128) * 224.0 / 255.0 + 128.0);
    t[v] = static_cast<std::uint8_t>(std::clamp<long>(c, 16, 240));
  }
  return t;
}

Result<void> yuyv_to_i420(Bytes data, std::size_t stride, std::uint32_t width, std::uint32_t height,
                          bool uyvy, I420Frame& out) {
  if (auto r = start(width, height, out); !r) return r;
  const std::size_t w = out.width, h = out.height;
  // The last row may come without its padding: 640x480 at stride 1344 needs 479 * 1344 + 1280 =
  // 645056 bytes, not 480 full strides.
  const std::size_t need = (h - 1) * stride + 2 * w;
  if (data.size() < need) return short_frame(uyvy ? "UYVY" : "YUYV", data.size(), need);
  // Byte offsets inside a four-byte group, which carries two luma samples and the one U and V they
  // share.
  const std::size_t y0 = uyvy ? 1 : 0, y1 = uyvy ? 3 : 2, uo = uyvy ? 0 : 1, vo = uyvy ? 2 : 3;
  auto [Y, U, V] = out.planes();
  const std::size_t cw = w / 2;
  // Takes rows in pairs, because 4:2:2 has chroma on each row and I420 has one chroma row for two.
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::uint8_t* a = data.data() + 2 * i * stride;
    const std::uint8_t* b = a + stride;
    std::uint8_t* ya = Y.data() + 2 * i * w;
    std::uint8_t* yb = ya + w;
    std::uint8_t* u = U.data() + i * cw;
    std::uint8_t* v = V.data() + i * cw;
    for (std::size_t j = 0; j < cw; ++j) {
      const std::uint8_t* ga = a + 4 * j;
      const std::uint8_t* gb = b + 4 * j;
      ya[2 * j] = ga[y0];
      ya[2 * j + 1] = ga[y1];
      yb[2 * j] = gb[y0];
      yb[2 * j + 1] = gb[y1];
      // Mean of the upper and lower row, halves rounded up: 100 and 101 give 101.
      u[j] = static_cast<std::uint8_t>((ga[uo] + gb[uo] + 1) >> 1);
      v[j] = static_cast<std::uint8_t>((ga[vo] + gb[vo] + 1) >> 1);
    }
  }
  return {};
}

Result<void> nv12_to_i420(Bytes yp, std::size_t y_stride, Bytes uv, std::size_t uv_stride,
                          std::uint32_t width, std::uint32_t height, bool full_range,
                          I420Frame& out) {
  if (auto r = start(width, height, out); !r) return r;
  const std::size_t w = out.width, h = out.height;
  const std::size_t need_y = w + (h - 1) * y_stride;
  if (yp.size() < need_y) return short_frame("NV12 的 Y 平面", yp.size(), need_y);
  // A UV row holds w / 2 interleaved pairs, so it is w bytes wide like a Y row, and there are h /
  // 2 of them.
  const std::size_t need_uv = w + (h / 2 - 1) * uv_stride;
  if (uv.size() < need_uv) return short_frame("NV12 的 UV 平面", uv.size(), need_uv);
  RangeTable lt{}, ct{};
  // The tables are filled and used for full-range input only; video-range samples are copied as
  // they are.
  if (full_range) {
    lt = luma_table();
    ct = chroma_table();
  }
  auto [Y, U, V] = out.planes();
  for (std::size_t r = 0; r < h; ++r) {
    const std::uint8_t* src = yp.data() + r * y_stride;
    std::uint8_t* dst = Y.data() + r * w;
    if (full_range) {
      for (std::size_t x = 0; x < w; ++x) dst[x] = lt[src[x]];
    } else {
      std::memcpy(dst, src, w);
    }
  }
  const std::size_t cw = w / 2;
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::uint8_t* src = uv.data() + i * uv_stride;
    std::uint8_t* u = U.data() + i * cw;
    std::uint8_t* v = V.data() + i * cw;
    if (full_range) {
      for (std::size_t j = 0; j < cw; ++j) {
        u[j] = ct[src[2 * j]];
        v[j] = ct[src[2 * j + 1]];
      }
    } else {
      for (std::size_t j = 0; j < cw; ++j) {
        u[j] = src[2 * j];
        v[j] = src[2 * j + 1];
      }
    }
  }
  return {};
}

Result<void> nv12_buffer_to_i420(Bytes data, std::size_t stride, std::uint32_t width,
                                 std::uint32_t height, I420Frame& out) {
  // Uses the height as delivered, not the rounded one, because the UV plane starts after all the Y
  // rows. The min keeps both subspan calls within the data; a buffer that ends early leaves a
  // short or empty UV part, which nv12_to_i420 refuses.
  const std::size_t split = std::min(data.size(), stride * height);
  return nv12_to_i420(data.subspan(0, split), stride, data.subspan(split), stride, width, height,
                      false, out);
}

Result<void> i420_to_i420(Bytes data, std::size_t stride, std::uint32_t width, std::uint32_t height,
                          I420Frame& out) {
  if (auto r = start(width, height, out); !r) return r;
  const std::size_t w = out.width, h = out.height, H = height, s = stride, cs = s / 2;
  const std::size_t u_at = H * s;
  // H - H / 2 is half the height rounded up: with 481 rows U has 241 rows, and V starts after them
  // even though 240 are read.
  const std::size_t v_at = u_at + cs * (H - H / 2);
  // A stride below the width would let the Y rows pass the chroma planes' end: the check
  // covers both.
  const std::size_t need = std::max(v_at + cs * (h / 2 - 1) + w / 2, (h - 1) * s + w);
  if (data.size() < need) return short_frame("I420", data.size(), need);
  auto [Y, U, V] = out.planes();
  for (std::size_t r = 0; r < h; ++r) std::memcpy(Y.data() + r * w, data.data() + r * s, w);
  const std::size_t cw = w / 2;
  for (std::size_t i = 0; i < h / 2; ++i) {
    std::memcpy(U.data() + i * cw, data.data() + u_at + i * cs, cw);
    std::memcpy(V.data() + i * cw, data.data() + v_at + i * cs, cw);
  }
  return {};
}

// ---- Motion-JPEG --------------------------------------------------------------------------

bool mjpeg_has_huffman_tables(Bytes d) {
  if (d.size() < 6) return false;
  // Starts after the two-byte start marker. Each branch that stays in the loop moves pos forward
  // and keeps it within the data, so the walk ends and the unsigned subtraction in the condition
  // cannot wrap.
  std::size_t pos = 2;
  while (d.size() - pos >= 4) {
    if (d[pos] != 0xFF) return false;
    const std::uint8_t m = d[pos + 1];
    // These markers stand alone and have no length field to skip.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
    } else if (m == 0xFF) {
      // A fill byte before a marker: move one byte and look again.
      pos += 1;
    } else if (m == 0xC4) {
      return true;
    } else if (m == 0xD9 || m == 0xDA) {
      return false;
    } else {
      // The big-endian length counts its own two bytes but not the marker, so a length of 67 moves
      // the walk by 69.
      pos += 2 + ((std::size_t{d[pos + 2]} << 8) | d[pos + 3]);
      if (pos > d.size()) return false;
    }
  }
  return false;
}

struct MjpegConverter::Decoder {
  jpeg_decompress_struct cinfo{};
  struct Err {
    // Has to stay the first member: libjpeg hands back a pointer to it, and on_error casts that to
    // the whole Err.
    jpeg_error_mgr pub{};
    std::jmp_buf jump{};
    char text[JMSG_LENGTH_MAX] = {};
  } err;
};

namespace {

// libjpeg requires that error_exit does not return. The message is formatted first, while the
// failing state is still intact, and then control goes back to the setjmp in decode().
void on_error(j_common_ptr c) {
  auto* e = reinterpret_cast<MjpegConverter::Decoder::Err*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}
// Warnings (corrupt data the decoder works around) are not errors here.
void on_message(j_common_ptr, int) {}

const char* colour_space_name(J_COLOR_SPACE cs) {
  switch (cs) {
    case JCS_UNKNOWN:
      return "UNKNOWN";
    case JCS_GRAYSCALE:
      return "GRAYSCALE";
    case JCS_RGB:
      return "RGB";
    case JCS_YCbCr:
      return "YCbCr";
    case JCS_CMYK:
      return "CMYK";
    case JCS_YCCK:
      return "YCCK";
    default:
      return "RGB (extended)";
  }
}

// Where decoding stopped, so that mjpeg_to_i420 can choose its message; header and data also have
// libjpeg's text in err.text.
enum class Step { ok, header, no_size, too_large, not_ycc, data };

struct DecodeOut {
  Step step = Step::ok;
  std::uint32_t width = 0, height = 0;
  J_COLOR_SPACE space = JCS_UNKNOWN;
};

// Only plain values live in this frame: a longjmp out of libjpeg skips no destructor. `size_ycc`
// sizes the caller's buffer once the header is known and answers its data.
using SizeFn = std::uint8_t* (*)(void* user, std::size_t bytes);

DecodeOut decode(MjpegConverter::Decoder& d, const std::uint8_t* data, std::size_t len,
                 SizeFn size_ycc, void* user) {
  DecodeOut out;
  jpeg_decompress_struct& ci = d.cinfo;
  // Changed after setjmp and read after a longjmp, which is defined for a local only if it is
  // volatile.
  volatile Step at = Step::header;
  // A fresh decompressor per frame: tables of one frame never decode the next.
  ci = {};
  // The reset above cleared the pointer, and jpeg_create_decompress can already fail, so the
  // handler and the jump target are set before it.
  ci.err = &d.err.pub;
  if (setjmp(d.err.jump) != 0) {
    jpeg_destroy_decompress(&ci);
    out.step = at;
    return out;
  }
  jpeg_create_decompress(&ci);
  jpeg_mem_src(&ci, data, static_cast<unsigned long>(len));
  const int got = jpeg_read_header(&ci, TRUE);
  Step early = Step::ok;
  if (got != JPEG_HEADER_OK || ci.image_width == 0 || ci.image_height == 0) {
    early = Step::no_size;
  } else if (ci.jpeg_color_space != JCS_YCbCr) {
    // Tested before the size, so a large picture in another colour space is reported for its
    // colour space.
    early = Step::not_ycc;
  } else if (ci.image_width > kMjpegMaxSide || ci.image_height > kMjpegMaxSide) {
    // Checked before decompression starts, which bounds the caller's buffer at 8192 * 8192 * 3 =
    // 201326592 bytes.
    early = Step::too_large;
  }
  out.width = ci.image_width;
  out.height = ci.image_height;
  out.space = ci.jpeg_color_space;
  if (early != Step::ok) {
    jpeg_destroy_decompress(&ci);
    out.step = early;
    return out;
  }
  // Keeps the samples as YCbCr and spares a trip through RGB and back.
  ci.out_color_space = JCS_YCbCr;
  // From here on a libjpeg error counts as bad picture data, no longer as a bad header.
  at = Step::data;
  jpeg_start_decompress(&ci);
  const std::size_t row = std::size_t{ci.output_width} * 3;
  out.width = ci.output_width;
  out.height = ci.output_height;
  std::uint8_t* ycc = size_ycc(user, row * ci.output_height);
  while (ci.output_scanline < ci.output_height) {
    // libjpeg advances output_scanline with each row read, so both the row address and the loop
    // condition follow it.
    JSAMPROW r = ycc + row * ci.output_scanline;
    jpeg_read_scanlines(&ci, &r, 1);
  }
  jpeg_finish_decompress(&ci);
  jpeg_destroy_decompress(&ci);
  return out;
}

std::uint8_t* size_buffer(void* user, std::size_t bytes) {
  auto* v = static_cast<std::vector<std::uint8_t>*>(user);
  v->resize(bytes);
  return v->data();
}

}  // namespace

MjpegConverter::MjpegConverter()
    : luma_(luma_table()), chroma_(chroma_table()), decoder_(std::make_unique<Decoder>()) {
  // The error manager is set up once here and sits in the heap-allocated Decoder, so its address
  // survives a move of the converter.
  Decoder& d = *decoder_;
  jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = on_error;
  d.err.pub.emit_message = on_message;
}

MjpegConverter::~MjpegConverter() = default;
// A moved-from converter has no decoder; it may be destroyed or assigned to, but not used for
// decoding.
MjpegConverter::MjpegConverter(MjpegConverter&&) noexcept = default;
MjpegConverter& MjpegConverter::operator=(MjpegConverter&&) noexcept = default;

Result<void> MjpegConverter::mjpeg_to_i420(Bytes data, I420Frame& out) {
  if (data.size() <= 3 || data[0] != 0xFF || data[1] != 0xD8) {
    return Error::msg(fmt::format("MJPEG 帧不是 JPEG（{} 字节）", data.size()));
  }
  Bytes frame = data;
  if (!mjpeg_has_huffman_tables(data)) {
    static constexpr std::uint8_t kAvi1[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x07,
                                             0x41, 0x56, 0x49, 0x31, 0x00};
    jpeg_.assign(std::begin(kAvi1), std::end(kAvi1));
    // The inserted header brings its own first two bytes, so the frame's are left out. The result
    // lives in jpeg_, which must stay unchanged until decode() returns.
    jpeg_.insert(jpeg_.end(), data.begin() + 2, data.end());
    frame = jpeg_;
  }
  const DecodeOut d = decode(*decoder_, frame.data(), frame.size(), size_buffer, &ycc_);
  switch (d.step) {
    case Step::ok:
      break;
    case Step::header:
      return Error::msg(fmt::format("MJPEG 帧头解不开：{}", decoder_->err.text));
    case Step::no_size:
      return Error::msg("MJPEG 帧没有大小");
    case Step::not_ycc:
      return Error::msg(fmt::format("MJPEG 帧解不成 YCbCr（{}）", colour_space_name(d.space)));
    case Step::too_large:
      return Error::msg(
          fmt::format("MJPEG 帧太大：{}×{}（最大 {}）", d.width, d.height, kMjpegMaxSide));
    case Step::data:
      return Error::msg(fmt::format("MJPEG 帧解不开：{}", decoder_->err.text));
  }
  out.resize(d.width, d.height);
  if (out.width == 0 || out.height == 0) return Error::msg("画面是空的");
  // The row step uses the decoded width, not the rounded one: at 641 pixels a row is 1923 bytes,
  // of which the first 1920 are used.
  const std::size_t w = out.width, h = out.height, row = std::size_t{d.width} * 3, cw = w / 2;
  auto [Y, U, V] = out.planes();
  for (std::size_t i = 0; i < h / 2; ++i) {
    const std::uint8_t* a = ycc_.data() + 2 * i * row;
    const std::uint8_t* b = a + row;
    std::uint8_t* ya = Y.data() + 2 * i * w;
    std::uint8_t* yb = ya + w;
    for (std::size_t j = 0; j < cw; ++j) {
      const std::uint8_t* pa = a + 6 * j;
      const std::uint8_t* pb = b + 6 * j;
      ya[2 * j] = luma_[pa[0]];
      ya[2 * j + 1] = luma_[pa[3]];
      yb[2 * j] = luma_[pb[0]];
      yb[2 * j + 1] = luma_[pb[3]];
      // Averages the 2x2 block, rounded to nearest, before the range table is applied, so rounding
      // to video range happens once.
      U[i * cw + j] = chroma_[(pa[1] + pa[4] + pb[1] + pb[4] + 2) >> 2];
      V[i * cw + j] = chroma_[(pa[2] + pa[5] + pb[2] + pb[5] + 2) >> 2];
    }
  }
  return {};
}

}  // namespace vq::desktop
