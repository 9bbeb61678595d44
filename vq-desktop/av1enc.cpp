// AV1 on libaom in real-time mode, tuned for screen content, with speed escalation and the
// hand-over to H.264 when AV1 fails or stays too slow.
#include "vq-desktop/av1enc.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vq::desktop {

int av1_speed_from_env(const char* text) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v < 1) return 0;
  return static_cast<int>(std::min<long long>(v, 1000));
}

unsigned av1_threads_from_env(const char* text) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v == 1 || v == 2 || v == 4 || v == 8 ? static_cast<unsigned>(v) : 0;
}

int av1_auto_speed(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t p = std::uint64_t{w} * h;
  return p < 57601 ? 8 : p < 230401 ? 9 : 10;
}

unsigned av1_thread_count(unsigned env_threads, std::uint32_t w, std::uint32_t h, unsigned cpus) {
  if (env_threads != 0) return env_threads;
  const std::uint64_t p = std::uint64_t{w} * h;
  if (p > 921600 && cpus > 8) return 8;
  if (p >= 230400 && cpus >= 5) return 4;
  if (p >= 57600 && cpus >= 3) return 2;
  return 1;
}

std::pair<int, int> av1_tile_log2(unsigned threads) {
  static constexpr int cols[] = {1, 0, 1, 0, 0, 0, 2};
  static constexpr int rows[] = {0, 0, 1, 0, 0, 0, 1};
  if (threads < 2 || threads > 8) return {0, 0};
  return {cols[threads - 2], rows[threads - 2]};
}

struct Av1Encoder::Context {
  aom_codec_ctx_t codec{};
  bool initialised = false;
  bool configured = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t pts = 0;

  ~Context() {
    if (initialised) aom_codec_destroy(&codec);
  }
};

namespace {

std::string aom_error_text(aom_codec_ctx_t* ctx, aom_codec_err_t err) {
  std::string out = aom_codec_err_to_string(err);
  if (ctx != nullptr) {
    if (const char* detail = aom_codec_error_detail(ctx); detail != nullptr && *detail != 0) {
      out += "：";
      out += detail;
    }
  }
  return out;
}

void av1_control(aom_codec_ctx_t* ctx, int id, int value, std::string_view name) {
  if (aom_codec_err_t err = aom_codec_control(ctx, id, value); err != AOM_CODEC_OK) {
    spdlog::debug("libaom 设 {}={} 没成：{}", name, value, aom_error_text(ctx, err));
  }
}

int clamp_speed(int speed) { return std::clamp(speed, 5, 12); }

// libaom 3.6 knows speeds up to 10; the logical speed above that stays ours.
int library_speed(int speed) { return std::min(speed, 10); }

}  // namespace

Av1Encoder::Av1Encoder(std::uint32_t fps, std::uint32_t kbps, std::uint32_t max_width)
    : converter_(max_width),
      ctx_(std::make_unique<Context>()),
      fps_(fps),
      kbps_(kbps),
      env_threads_(av1_threads_from_env(std::getenv("VQ_AV1_THREADS"))),
      cpu_used_(av1_speed_from_env(std::getenv("VQ_AV1_SPEED"))),
      escalation_speed_(cpu_used_) {}

Av1Encoder::~Av1Encoder() = default;

void Av1Encoder::set_speed(int speed) {
  cpu_used_ = clamp_speed(speed);
  if (ctx_->initialised)
    av1_control(&ctx_->codec, AOME_SET_CPUUSED, library_speed(cpu_used_), "cpu-used");
}

void Av1Encoder::choose_speed(std::uint32_t w, std::uint32_t h) {
  if (escalation_speed_ == 0) escalation_speed_ = av1_auto_speed(w, h);
}

std::optional<std::string> Av1Encoder::note_frame_time(std::chrono::nanoseconds elapsed,
                                                       bool codec_auto, std::uint32_t w,
                                                       std::uint32_t h) {
  const std::chrono::duration<double> period(1.0 / clamp_fps(fps_));
  if (elapsed > period) {
    ++slow_frames_;
  } else {
    slow_frames_ = 0;
  }
  const std::uint32_t limit = fps_ < 6 ? 5 : fps_;
  if (slow_frames_ >= limit && escalation_speed_ < 12) {
    ++escalation_speed_;
    slow_frames_ = 0;
    spdlog::warn("AV1 编不过来（{}×{} {} 帧，一帧 {} 毫秒）：cpu-used 调到 {}", w, h, fps_,
                 std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                 escalation_speed_);
    set_speed(escalation_speed_);
  }
  if (codec_auto && escalation_speed_ >= 12 && slow_frames_ >= 2 * std::uint64_t{limit}) {
    return std::string("调到最快还是编不过来");
  }
  return std::nullopt;
}

EncodeResult av1_encode_frame(Av1Encoder& enc, const I420Picture& pic, bool key_wanted) {
  Av1Encoder::Context& c = *enc.ctx_;
  const std::uint32_t w = pic.width, h = pic.height;
  if (!(c.configured && c.width == w && c.height == h)) {
    if (c.initialised) {
      aom_codec_destroy(&c.codec);
      c.initialised = false;
      c.configured = false;
    }
    unsigned cpus = std::thread::hardware_concurrency();
    if (cpus == 0) cpus = 1;
    const unsigned threads = av1_thread_count(enc.env_threads_, w, h, cpus);
    aom_codec_iface_t* iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    std::memset(&cfg, 0, sizeof cfg);
    if (aom_codec_err_t err = aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME);
        err != AOM_CODEC_OK) {
      return Error::msg(fmt::format("libaom 取默认设置出错：{}", aom_error_text(nullptr, err)));
    }
    const std::uint32_t fps = clamp_fps(enc.fps_);
    cfg.g_usage = AOM_USAGE_REALTIME;
    cfg.g_threads = threads;
    cfg.g_profile = 0;
    cfg.g_w = w;
    cfg.g_h = h;
    cfg.g_bit_depth = AOM_BITS_8;
    cfg.g_input_bit_depth = 8;
    cfg.g_timebase = {1, static_cast<int>(fps)};
    cfg.g_error_resilient = 0;
    cfg.g_pass = AOM_RC_ONE_PASS;
    cfg.g_lag_in_frames = 0;
    cfg.rc_dropframe_thresh = 30;
    cfg.rc_resize_mode = 0;
    cfg.rc_end_usage = AOM_CBR;
    cfg.rc_target_bitrate = std::clamp<std::uint32_t>(enc.kbps_, 50, 100000);
    cfg.rc_min_quantizer = 10;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 600;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_mode = AOM_KF_DISABLED;
    aom_codec_iface_t* opener = enc.iface_ != nullptr ? enc.iface_ : iface;
    if (aom_codec_err_t err = aom_codec_enc_init(&c.codec, opener, &cfg, 0); err != AOM_CODEC_OK) {
      return Error::msg(
          fmt::format("libaom 起不来（{}×{}）：{}", w, h, aom_error_text(&c.codec, err)));
    }
    c.initialised = true;
    const int speed = enc.cpu_used_ < 1 ? av1_auto_speed(w, h) : clamp_speed(enc.cpu_used_);
    const auto [tile_cols, tile_rows] = av1_tile_log2(threads);
    struct Control {
      int id;
      int value;
      std::string_view name;
    };
    const Control controls[] = {
        {AOME_SET_CPUUSED, library_speed(speed), "cpu-used"},
        {AV1E_SET_TUNE_CONTENT, AOM_CONTENT_SCREEN, "tune-content"},
        {AV1E_SET_ENABLE_PALETTE, 1, "palette"},
        {AV1E_SET_ENABLE_INTRABC, 1, "intrabc"},
        {AV1E_SET_ROW_MT, 1, "row-mt"},
        {AV1E_SET_TILE_COLUMNS, tile_cols, "tile-columns"},
        {AV1E_SET_TILE_ROWS, tile_rows, "tile-rows"},
        {AV1E_SET_AQ_MODE, 3, "aq-mode"},
        {AV1E_SET_ENABLE_CDEF, 1, "cdef"},
        {AV1E_SET_ENABLE_TPL_MODEL, 0, "tpl"},
        {AV1E_SET_DELTAQ_MODE, 0, "deltaq"},
        {AV1E_SET_ENABLE_ORDER_HINT, 0, "order-hint"},
        {AOME_SET_MAX_INTRA_BITRATE_PCT, 300, "max-intra-rate"},
        {AV1E_SET_COEFF_COST_UPD_FREQ, 3, "coeff-cost-upd"},
        {AV1E_SET_MODE_COST_UPD_FREQ, 3, "mode-cost-upd"},
        {AV1E_SET_MV_COST_UPD_FREQ, 3, "mv-cost-upd"},
        {AV1E_SET_ENABLE_OBMC, 0, "obmc"},
        {AV1E_SET_ENABLE_WARPED_MOTION, 0, "warped"},
        {AV1E_SET_ENABLE_GLOBAL_MOTION, 0, "global-motion"},
        {AV1E_SET_ENABLE_REF_FRAME_MVS, 0, "ref-frame-mvs"},
        {169, 500, "max-consec-drop"},  // unknown to libaom 3.6: refused and logged
        {AV1E_SET_COLOR_PRIMARIES, 6, "color-primaries"},
        {AV1E_SET_TRANSFER_CHARACTERISTICS, 6, "transfer"},
        {AV1E_SET_MATRIX_COEFFICIENTS, 6, "matrix"},
        {AV1E_SET_COLOR_RANGE, 0, "color-range"},
    };
    for (const Control& ctl : controls) av1_control(&c.codec, ctl.id, ctl.value, ctl.name);
    c.configured = true;
    c.width = w;
    c.height = h;
    c.pts = 0;
    spdlog::info("AV1 编码器：libaom {}，{}×{}，{} 帧，{} kbps，{} 线程，cpu-used {}",
                 aom_codec_version_str(), w, h, fps, enc.kbps_, threads, speed);
  }
  if (pic.y_len < std::size_t{h} * pic.y_stride || pic.u_len < std::size_t{h / 2} * pic.c_stride ||
      pic.v_len < std::size_t{h / 2} * pic.c_stride) {
    return Error::msg("I420 平面不够大");
  }
  aom_image_t img;
  std::memset(&img, 0, sizeof img);
  img.fmt = AOM_IMG_FMT_I420;
  img.cp = AOM_CICP_CP_BT_601;
  img.tc = AOM_CICP_TC_BT_601;
  img.mc = AOM_CICP_MC_BT_601;
  img.range = AOM_CR_STUDIO_RANGE;
  img.w = img.d_w = w;
  img.h = img.d_h = h;
  img.bit_depth = 8;
  img.x_chroma_shift = 1;
  img.y_chroma_shift = 1;
  img.bps = 12;
  // libaom only reads the planes.
  img.planes[AOM_PLANE_Y] = const_cast<unsigned char*>(pic.y);
  img.planes[AOM_PLANE_U] = const_cast<unsigned char*>(pic.u);
  img.planes[AOM_PLANE_V] = const_cast<unsigned char*>(pic.v);
  img.stride[AOM_PLANE_Y] = static_cast<int>(pic.y_stride);
  img.stride[AOM_PLANE_U] = static_cast<int>(pic.c_stride);
  img.stride[AOM_PLANE_V] = static_cast<int>(pic.c_stride);
  const aom_codec_pts_t pts = c.pts++;
  const aom_enc_frame_flags_t flags = key_wanted ? AOM_EFLAG_FORCE_KF : 0;
  if (aom_codec_err_t err = aom_codec_encode(&c.codec, &img, pts, 1, flags); err != AOM_CODEC_OK) {
    return Error::msg(fmt::format("libaom 编码出错：{}", aom_error_text(&c.codec, err)));
  }
  VideoFrame f;
  aom_codec_iter_t iter = nullptr;
  while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&c.codec, &iter)) {
    if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
    const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    f.payload.insert(f.payload.end(), b, b + pkt->data.frame.sz);
    if ((pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0) f.key = true;
  }
  if (f.payload.empty()) return std::optional<VideoFrame>();
  f.width = w;
  f.height = h;
  return std::optional<VideoFrame>(std::move(f));
}

Av1Step av1_encode_picture(Av1Encoder& enc, const Picture& picture, bool key_wanted,
                           bool codec_auto) {
  const auto t0 = std::chrono::steady_clock::now();
  auto pic = picture_to_i420(enc.converter(), picture);
  if (!pic) return {pic.error(), std::nullopt};
  enc.choose_speed(pic->width, pic->height);
  EncodeResult out = av1_encode_frame(enc, *pic, key_wanted);
  if (!out) return {out, fmt::format("出错了：{}", out.error().text())};
  auto reason = enc.note_frame_time(std::chrono::steady_clock::now() - t0, codec_auto, pic->width,
                                    pic->height);
  if (out->has_value()) {
    VideoFrame& f = **out;
    f.layer_id = 0;
    f.layers = 1;
    f.codec = Codec::av1;
  }
  return {std::move(out), std::move(reason)};
}

}  // namespace vq::desktop
