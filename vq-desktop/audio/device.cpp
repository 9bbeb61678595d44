// The audio device layer: formats, conversion, resampling and the queues between the threads.
#include "vq-desktop/audio/device.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace vq::audio {

Result<MixFormat> classify_mix_format(const FormatTag& f) {
  if (f.channels == 0 || f.rate == 0) {
    return Error::msg(fmt::format("设备混音格式不对（{} 声道，{} Hz）", f.channels, f.rate));
  }
  std::uint16_t tag = f.tag;
  if (tag == 0xFFFE && f.extension_size >= 22) tag = f.subformat == 3 ? 3 : 1;
  MixFormat m;
  m.rate = f.rate;
  m.channels = f.channels;
  m.bytes_per_frame = std::uint64_t{f.channels} * f.bits / 8;
  if (tag == 1 && f.bits == 16) {
    m.kind = SampleKind::i16;
  } else if (tag == 1 && f.bits == 32) {
    m.kind = SampleKind::i32;
  } else if (tag == 3 && f.bits == 32) {
    m.kind = SampleKind::f32;
  } else {
    return Error::msg(fmt::format("设备混音格式不支持（tag {}，{} 位）", tag, f.bits));
  }
  return m;
}

std::int16_t sample_to_i16(float v) {
  float c = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
  c = std::clamp(c, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(c));
}

std::int16_t sample_to_i16(std::int32_t v) { return static_cast<std::int16_t>(v >> 16); }

namespace {

template <typename T>
void convert_typed(const std::uint8_t* data, std::size_t frames, std::uint16_t d,
                   std::uint8_t target, std::vector<std::int16_t>& out) {
  for (std::size_t i = 0; i < frames; ++i) {
    T a, b;
    std::memcpy(&a, data + (i * d) * sizeof(T), sizeof(T));
    if (d >= 2) {
      std::memcpy(&b, data + (i * d + 1) * sizeof(T), sizeof(T));
    } else {
      b = a;
    }
    std::int16_t ch0 = sample_to_i16(a), ch1 = sample_to_i16(b);
    if (target == 2) {
      out.push_back(ch0);
      out.push_back(ch1);
    } else {
      out.push_back(static_cast<std::int16_t>((std::int32_t{ch0} + ch1) / 2));
    }
  }
}

}  // namespace

void convert_frames(const void* data, std::size_t frames, std::uint16_t device_channels,
                    SampleKind kind, std::uint8_t target_channels, std::vector<std::int16_t>& out) {
  std::uint8_t target = target_channels >= 2 ? 2 : 1;
  if (data == nullptr || device_channels == 0) {
    out.insert(out.end(), frames * target, 0);
    return;
  }
  auto* p = static_cast<const std::uint8_t*>(data);
  switch (kind) {
    case SampleKind::i16:
      convert_typed<std::int16_t>(p, frames, device_channels, target, out);
      break;
    case SampleKind::i32:
      convert_typed<std::int32_t>(p, frames, device_channels, target, out);
      break;
    case SampleKind::f32:
      convert_typed<float>(p, frames, device_channels, target, out);
      break;
  }
}

LinearResampler::LinearResampler(std::size_t channels, std::uint32_t from_rate,
                                 std::uint32_t to_rate)
    : n_(std::max<std::size_t>(channels, 1)),
      step_(static_cast<double>(from_rate) / to_rate),
      pass_(from_rate == to_rate),
      prev_(n_, 0) {}

void LinearResampler::process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out) {
  if (pass_) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  if (in.size() < n_) return;
  std::size_t frames = in.size() / n_;
  if (!primed_) {
    std::copy_n(in.begin(), n_, prev_.begin());
    pos_ = 0;
    primed_ = true;
  }
  // Frame k of the input is x_k; x_{-1} is the last frame of the previous call.
  auto at = [&](std::ptrdiff_t k, std::size_t c) -> double {
    return k < 0 ? prev_[c] : in[static_cast<std::size_t>(k) * n_ + c];
  };
  while (static_cast<std::size_t>(std::floor(pos_)) + 1 <= frames) {
    auto k = static_cast<std::ptrdiff_t>(std::floor(pos_));
    double f = pos_ - static_cast<double>(k);
    for (std::size_t c = 0; c < n_; ++c) {
      double a = at(k - 1, c), b = at(k, c);
      double v = std::round(a + (b - a) * f);
      out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
    pos_ += step_;
  }
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>((frames - 1) * n_), n_, prev_.begin());
  pos_ = std::max(0.0, pos_ - static_cast<double>(frames));
}

void take_for_playback(PlayQueue& q, std::vector<std::int16_t>& out, std::size_t want) {
  if (!q.playing && q.samples.size() >= play_start_samples) q.playing = true;
  std::size_t moved = 0;
  if (q.playing) {
    moved = std::min(q.samples.size(), want);
    out.insert(out.end(), q.samples.begin(),
               q.samples.begin() + static_cast<std::ptrdiff_t>(moved));
    q.samples.erase(q.samples.begin(), q.samples.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  if (moved < want) {
    if (q.playing) {
      ++q.underruns;
      q.playing = false;
    }
    out.insert(out.end(), want - moved, 0);
  }
}

void CaptureShared::push(std::span<const std::int16_t> s) {
  if (s.empty()) return;
  {
    std::lock_guard lk(mu);
    queue.insert(queue.end(), s.begin(), s.end());
    if (queue.size() > limit) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(queue.size() - limit));
    }
  }
  cv.notify_one();
}

void CaptureShared::fail(std::string text) {
  {
    std::lock_guard lk(err_mu);
    error = std::move(text);
  }
  // Taking the queue lock orders the store before a reader's wait.
  { std::lock_guard lk(mu); }
  cv.notify_all();
}

Result<void> CaptureShared::read(std::vector<std::int16_t>& out, std::chrono::milliseconds wait) {
  {
    std::lock_guard lk(err_mu);
    if (error) return Error::msg(*error);
  }
  std::unique_lock lk(mu);
  cv.wait_for(lk, wait, [&] {
    if (!queue.empty()) return true;
    std::lock_guard ek(err_mu);
    return error.has_value();
  });
  out.insert(out.end(), queue.begin(), queue.end());
  queue.clear();
  return {};
}

std::string capture_description(Source s, const std::string& name, std::uint32_t rate) {
  const bool mic = s == Source::microphone;
  std::string n = name.empty() ? std::string(mic ? "默认麦克风" : "正在放的声音") : name;
  return fmt::format("{}（PulseAudio {} Hz{}）", n, rate, mic ? "" : "，正在放的声音");
}

std::string playback_description(const std::string& name, std::uint32_t rate) {
  return fmt::format("{}（PulseAudio {} Hz{}）", name.empty() ? "默认输出" : name, rate, "");
}

}  // namespace vq::audio
