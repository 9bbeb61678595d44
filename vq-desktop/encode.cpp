// The encoder factory and encode step, I420 conversion at the encoded size, and H.264 on
// OpenH264 (screen-content mode, key frames only when asked for).
#include "vq-desktop/encode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <wels/codec_api.h>

#include "vq-desktop/av1enc.hpp"
#include "vq-desktop/image.hpp"
#include "vq-desktop/jpegenc.hpp"

namespace vq::desktop {
namespace {

std::uint32_t make_even(double v) {
  auto n = static_cast<std::uint32_t>(v);
  return n - (n & 1);
}

}  // namespace

FrameSize i420_target_size(std::size_t w, std::size_t h, std::uint32_t max_width) {
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  const double s1 = max_width != 0 && w > max_width ? max_width / W : 1.0;
  const double wl = w >= h ? 3840 : 2160, hl = w >= h ? 2160 : 3840;
  const double s = std::min({s1, wl / W, hl / H});
  FrameSize t;
  if (s >= 1) {
    t = {make_even(W), make_even(H)};
  } else {
    t = {make_even(std::round(W * s)), make_even(std::round(H * s))};
  }
  t.width = std::max<std::uint32_t>(t.width, 2);
  t.height = std::max<std::uint32_t>(t.height, 2);
  return t;
}

Result<I420Picture> picture_to_i420(I420Converter& st, const Picture& p) {
  if (auto ok = require_bgra(p); !ok) return ok.error();
  if (p.width < 2 || p.height < 2) {
    return Error::msg(fmt::format("画面太小（{}×{}）", p.width, p.height));
  }
  const FrameSize target = i420_target_size(p.width, p.height, st.max_width_);
  const FrameSize src{make_even(static_cast<double>(p.width)),
                      make_even(static_cast<double>(p.height))};
  const auto start = std::chrono::steady_clock::now();
  const std::size_t tw = target.width, th = target.height;
  const std::size_t luma = tw * th;
  const std::uint8_t* base = nullptr;
  if (target == src) {
    if (!(st.full_size_ == src)) {
      st.full_.assign(luma * 3 / 2, 0);
      st.full_size_ = src;
    }
    std::uint8_t* b = st.full_.data();
    picture_to_i420_planes(p, tw, th, b, b + luma, b + luma + luma / 4);
    base = b;
  } else {
    const std::size_t sw = src.width, sh = src.height, sl = sw * sh;
    if (!(st.source_size_ == src)) {
      st.source_.assign(sl * 3 / 2, 0);
      st.source_size_ = src;
    }
    std::uint8_t* s = st.source_.data();
    picture_to_i420_planes(p, sw, sh, s, s + sl, s + sl + sl / 4);
    const std::size_t key[4] = {sw, sh, tw, th};
    if (!st.luma_ || !std::equal(key, key + 4, st.scaler_key_)) {
      st.luma_ = new_scaler(sw, sh, tw, th);
      st.chroma_ = new_scaler(p.width / 2, p.height / 2, tw / 2, th / 2);
      std::copy(key, key + 4, st.scaler_key_);
    }
    if (st.out_.size() < luma * 3 / 2) st.out_.resize(luma * 3 / 2, 0);
    std::uint8_t* o = st.out_.data();
    scale_plane(*st.luma_, s, sw, o);
    scale_plane(*st.chroma_, s + sl, p.width / 2, o + luma);
    scale_plane(*st.chroma_, s + sl + sl / 4, p.width / 2, o + luma + luma / 4);
    base = o;
  }
  st.last_time_ = std::chrono::steady_clock::now() - start;
  I420Picture out;
  out.y = base;
  out.y_len = luma;
  out.u = base + luma;
  out.u_len = luma / 4;
  out.v = base + luma + luma / 4;
  out.v_len = luma / 4;
  out.width = target.width;
  out.height = target.height;
  out.y_stride = target.width;
  out.c_stride = target.width / 2;
  return out;
}

// ---- H.264 ----

struct H264Encoder::Impl {
  ISVCEncoder* enc = nullptr;
  SFrameBSInfo out{};
  H264Params params;
  bool initialised = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  ~Impl() {
    if (enc == nullptr) return;
    if (initialised) enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
  }
};

H264Encoder::H264Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

namespace {

int configured_layers(const H264Params& p) {
  if (p.layers == 0) return 1;
  return std::min<int>(p.layers, p.camera != 0 ? 4 : 2);
}

Error h264_call_error(std::string_view call, int rc) {
  return Error::msg(fmt::format("OpenH264 {} 出错（{}）", call, rc));
}

}  // namespace

int h264_threads(std::uint32_t width, std::uint32_t height, unsigned processors) {
  if (std::uint64_t{width} * height < 1280u * 720u) return 1;
  return static_cast<int>(std::clamp(processors, 1u, 4u));
}

Result<H264Encoder> create_h264_encoder(const H264Params& params) {
  auto impl = std::make_unique<H264Encoder::Impl>();
  const int rc = WelsCreateSVCEncoder(&impl->enc);
  if (rc != 0 || impl->enc == nullptr) {
    impl->enc = nullptr;
    return Error::msg(fmt::format("OpenH264 起不来（WelsCreateSVCEncoder {}）", rc));
  }
  // The C++ interface of the library is a complete virtual table, so no entry can be missing.
  impl->params = params;
  return H264Encoder(std::move(impl));
}

EncodeResult h264_encode_frame(H264Encoder& encoder, const I420Picture& pic, bool idr,
                               std::uint64_t timestamp_ms) {
  H264Encoder::Impl& e = *encoder.impl_;
  const std::uint32_t w = pic.width, h = pic.height;
  if (e.initialised && e.width == w && e.height == h) {
    if (idr) e.enc->ForceIntraFrame(true);
  } else {
    if (std::max(w, h) > 3840 || std::min(w, h) > 2160) {
      return Error::msg(
          fmt::format("OpenH264 最大编 3840×2160（横）或 2160×3840（竖），这是 {}×{}", w, h));
    }
    const H264Params& p = e.params;
    const bool camera = p.camera != 0;
    SEncParamExt prm;
    std::memset(&prm, 0, sizeof prm);
    if (int rc = e.enc->GetDefaultParams(&prm); rc != 0) {
      return h264_call_error("GetDefaultParams", rc);
    }
    prm.iUsageType = camera ? CAMERA_VIDEO_REAL_TIME : SCREEN_CONTENT_REAL_TIME;
    prm.iPicWidth = static_cast<int>(w);
    prm.iPicHeight = static_cast<int>(h);
    prm.iTargetBitrate = p.bitrate;
    prm.iRCMode = RC_BITRATE_MODE;
    prm.fMaxFrameRate = p.fps;
    prm.iTemporalLayerNum = configured_layers(p);
    prm.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = prm.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(w);
    layer.iVideoHeight = static_cast<int>(h);
    layer.fFrameRate = p.fps;
    layer.iSpatialBitrate = p.bitrate;
    layer.iMaxSpatialBitrate = p.bitrate;
    // Each thread encodes slices of its own, so a large picture gets one slice per thread.
    const int threads = h264_threads(w, h, std::thread::hardware_concurrency());
    layer.sSliceArgument.uiSliceMode = threads > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(threads);
    layer.bVideoSignalTypePresent = true;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = 6;  // BT.601
    layer.uiTransferCharacteristics = 6;
    layer.uiColorMatrix = 6;
    prm.iComplexityMode = LOW_COMPLEXITY;
    prm.uiIntraPeriod = 0;
    prm.eSpsPpsIdStrategy = CONSTANT_ID;
    prm.bEnableFrameSkip = true;
    prm.iMaxQp = 51;
    prm.iMinQp = 0;
    prm.bEnableLongTermReference = false;
    prm.iLtrMarkPeriod = 30;
    prm.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    prm.iLoopFilterDisableIdc = 0;
    prm.bEnableDenoise = false;
    prm.bEnableBackgroundDetection = camera;
    prm.bEnableAdaptiveQuant = camera;
    prm.bEnableSceneChangeDetect = true;
    if (e.initialised) {
      if (int rc = e.enc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &prm); rc != 0) {
        return h264_call_error("SetOption(SVC_ENCODE_PARAM_EXT)", rc);
      }
      e.enc->ForceIntraFrame(true);
    } else {
      if (int rc = e.enc->InitializeExt(&prm); rc != 0) {
        return h264_call_error("InitializeExt", rc);
      }
      int trace = 0;
      if (int rc = e.enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
        e.enc->Uninitialize();
        return h264_call_error("SetOption(TRACE_LEVEL)", rc);
      }
      int format = videoFormatI420;
      if (int rc = e.enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
        e.enc->Uninitialize();
        return h264_call_error("SetOption(DATAFORMAT)", rc);
      }
    }
    e.initialised = true;
    e.width = w;
    e.height = h;
  }

  SSourcePicture src;
  std::memset(&src, 0, sizeof src);
  src.iColorFormat = videoFormatI420;
  src.iStride[0] = static_cast<int>(pic.y_stride);
  src.iStride[1] = static_cast<int>(pic.c_stride);
  src.iStride[2] = static_cast<int>(pic.c_stride);
  // The library takes non-const planes but only reads them.
  src.pData[0] = const_cast<unsigned char*>(pic.y);
  src.pData[1] = const_cast<unsigned char*>(pic.u);
  src.pData[2] = const_cast<unsigned char*>(pic.v);
  src.iPicWidth = static_cast<int>(w);
  src.iPicHeight = static_cast<int>(h);
  src.uiTimeStamp = static_cast<long long>(
      std::min<std::uint64_t>(timestamp_ms, std::numeric_limits<long long>::max()));
  std::memset(&e.out, 0, sizeof e.out);
  if (int rc = e.enc->EncodeFrame(&src, &e.out); rc != 0) return h264_call_error("EncodeFrame", rc);

  const EVideoFrameType type = e.out.eFrameType;
  if (type != videoFrameTypeIDR && type != videoFrameTypeI && type != videoFrameTypeP &&
      type != videoFrameTypeIPMixed) {
    return std::optional<VideoFrame>();
  }
  VideoFrame f;
  f.payload.reserve(static_cast<std::size_t>(std::max(e.out.iFrameSizeInBytes, 0)));
  int temporal_id = 0;
  const int layers = std::min(e.out.iLayerNum, 128);
  for (int i = 0; i < layers; ++i) {
    const SLayerBSInfo& l = e.out.sLayerInfo[i];
    std::size_t len = 0;
    for (int n = 0; n < l.iNalCount; ++n) len += static_cast<std::size_t>(l.pNalLengthInByte[n]);
    f.payload.insert(f.payload.end(), l.pBsBuf, l.pBsBuf + len);
    if (l.uiLayerType == VIDEO_CODING_LAYER) temporal_id = l.uiTemporalId;
  }
  if (f.payload.empty()) return std::optional<VideoFrame>();
  const int count = configured_layers(e.params);
  f.width = w;
  f.height = h;
  f.layers = static_cast<std::uint8_t>(count);
  f.layer_id = static_cast<std::uint8_t>(std::min(count - 1, temporal_id));
  f.key = type == videoFrameTypeIDR || type == videoFrameTypeI;
  f.codec = Codec::h264;
  return std::optional<VideoFrame>(std::move(f));
}

// ---- the encoder and its factory ----

Encoder::Encoder(Variant v) : v_(std::move(v)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

Codec Encoder::codec() const { return static_cast<Codec>(v_.index()); }

std::string_view Encoder::name() const {
  static constexpr std::string_view names[] = {"openh264", "libaom", "jpeg"};
  return names[v_.index()];
}

std::chrono::nanoseconds Encoder::last_convert_time() const {
  switch (v_.index()) {
    case 0:
      return std::get<0>(v_)->converter.last_convert_time();
    case 1:
      return std::get<1>(v_)->converter().last_convert_time();
    default:
      return std::get<2>(v_)->last_convert_time();
  }
}

bool Encoder::jpeg_starved() const { return v_.index() == 2 && std::get<2>(v_)->starved(); }

namespace {

Result<std::unique_ptr<H264Variant>> make_h264_variant(float fps, std::int32_t bitrate,
                                                       std::uint8_t layers,
                                                       std::uint32_t max_width) {
  H264Params p{fps, bitrate, layers, 0};
  auto enc = create_h264_encoder(p);
  if (!enc) return enc.error();
  return std::make_unique<H264Variant>(H264Variant{I420Converter(max_width), std::move(*enc)});
}

EncodeResult h264_step(H264Variant& v, const Picture& picture, bool key_wanted,
                       std::uint64_t timestamp_ms) {
  auto pic = picture_to_i420(v.converter, picture);
  if (!pic) return pic.error();
  return h264_encode_frame(v.encoder, *pic, key_wanted, timestamp_ms);
}

}  // namespace

Result<Encoder> new_encoder(std::uint32_t fps, std::uint32_t kbps, std::uint32_t max_width,
                            std::uint8_t layers, Codec codec) {
  if (codec == Codec::av1 && layers == 1) {
    return Encoder(std::make_unique<Av1Encoder>(fps, kbps, max_width));
  }
  const std::uint32_t f = clamp_fps(fps);
  const std::uint32_t k = std::max<std::uint32_t>(kbps, 50);
  if (codec == Codec::jpeg) return Encoder(std::make_unique<JpegEncoder>(f, k, max_width));
  auto v = make_h264_variant(static_cast<float>(f),
                             static_cast<std::int32_t>(std::min<std::uint32_t>(k, 100000) * 1000),
                             layers, max_width);
  if (!v) return v.error();
  return Encoder(std::move(*v));
}

EncodeResult encode_picture(Encoder& encoder, const Picture& picture, bool key_wanted,
                            std::uint64_t timestamp_ms, bool codec_auto, bool unchanged) {
  auto& v = encoder.variant();
  switch (v.index()) {
    case 0:
      return h264_step(*std::get<0>(v), picture, key_wanted, timestamp_ms);
    case 2:
      return jpeg_encode_frame(*std::get<2>(v), picture, unchanged);
    default:
      break;
  }
  Av1Encoder& av1 = *std::get<1>(v);
  Av1Step step = av1_encode_picture(av1, picture, key_wanted, codec_auto);
  if (!step.fallback) return std::move(step.outcome);
  spdlog::warn("AV1 {}，换 H.264", *step.fallback);
  const std::uint32_t kbps = std::clamp<std::uint32_t>(av1.kbps(), 50, 100000);
  auto h264 =
      make_h264_variant(static_cast<float>(clamp_fps(av1.fps())),
                        static_cast<std::int32_t>(kbps * 1000), 1, av1.converter().max_width());
  if (!h264) return h264.error();
  H264Variant& fresh = **h264;
  v = std::move(*h264);  // the AV1 variant ends here
  if (step.outcome && step.outcome->has_value()) return std::move(step.outcome);
  (void)unchanged;  // the replacement encodes this picture as a changed one
  return h264_step(fresh, picture, true, timestamp_ms);
}

}  // namespace vq::desktop
