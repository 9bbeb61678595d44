// PulseAudio source and sink: the monitor of the default sink (system sound), the default
// source (microphone) and the default sink (playback), each on its own thread (`vq-pulse-cap`,
// `vq-pulse-play`). The streams run in the device's own sample format and rate so that
// conversion and resampling stay ours.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/audio/audio_io.hpp"
#include "vq-desktop/audio/device.hpp"

namespace vq::audio {

namespace {

struct DeviceInfo {
  std::string pa_name;  // what a stream is opened on
  std::string description;
  pa_sample_spec spec{};
  std::string monitor;  // sinks only
};

enum class Want { source, monitor, sink };

bool run_op(pa_mainloop* ml, pa_operation* op) {
  if (op == nullptr) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(ml, 1, nullptr) < 0) break;
  }
  pa_operation_unref(op);
  return true;
}

// Asks the server which device is the default one of the kind, its name and format.
Result<DeviceInfo> query_device(Want want) {
  pa_mainloop* ml = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "tolva");
  auto done = [&] {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(ml);
  };
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    auto e = Error::msg(fmt::format("连不上 PulseAudio：{}", pa_strerror(pa_context_errno(ctx))));
    done();
    return e;
  }
  for (;;) {
    pa_context_state_t st = pa_context_get_state(ctx);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st) || pa_mainloop_iterate(ml, 1, nullptr) < 0) {
      auto e = Error::msg(fmt::format("连不上 PulseAudio：{}", pa_strerror(pa_context_errno(ctx))));
      done();
      return e;
    }
  }
  struct Q {
    std::string default_sink, default_source;
    std::optional<DeviceInfo> info;
  } q;
  run_op(ml, pa_context_get_server_info(
                 ctx,
                 [](pa_context*, const pa_server_info* i, void* u) {
                   auto* q = static_cast<Q*>(u);
                   if (i == nullptr) return;
                   if (i->default_sink_name) q->default_sink = i->default_sink_name;
                   if (i->default_source_name) q->default_source = i->default_source_name;
                 },
                 &q));
  if (want == Want::source) {
    run_op(ml, pa_context_get_source_info_by_name(
                   ctx, q.default_source.c_str(),
                   [](pa_context*, const pa_source_info* i, int eol, void* u) {
                     if (eol != 0 || i == nullptr) return;
                     auto* q = static_cast<Q*>(u);
                     q->info = DeviceInfo{
                         i->name, i->description ? i->description : "", i->sample_spec, {}};
                   },
                   &q));
  } else {
    run_op(ml, pa_context_get_sink_info_by_name(
                   ctx, q.default_sink.c_str(),
                   [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                     if (eol != 0 || i == nullptr) return;
                     auto* q = static_cast<Q*>(u);
                     q->info = DeviceInfo{
                         i->name, i->description ? i->description : "", i->sample_spec, {}};
                     if (i->monitor_source_name) q->info->monitor = i->monitor_source_name;
                   },
                   &q));
  }
  done();
  if (!q.info) {
    const char* what = want == Want::source ? "默认输入" : "默认输出";
    return Error::msg(fmt::format("PulseAudio 没有{}", what));
  }
  DeviceInfo d = std::move(*q.info);
  // Capture of the system sound opens the sink's monitor; playback the sink itself.
  if (want == Want::monitor) d.pa_name = d.monitor;
  return d;
}

// The device's own format when it is one we read; float otherwise (the server converts).
pa_sample_spec stream_spec(const pa_sample_spec& dev) {
  pa_sample_spec s = dev;
  if (s.format != PA_SAMPLE_S16LE && s.format != PA_SAMPLE_S32LE &&
      s.format != PA_SAMPLE_FLOAT32LE) {
    s.format = PA_SAMPLE_FLOAT32LE;
  }
  return s;
}

FormatTag format_tag(const pa_sample_spec& s) {
  FormatTag t;
  t.tag = s.format == PA_SAMPLE_FLOAT32LE ? 3 : 1;
  t.bits = s.format == PA_SAMPLE_S16LE ? 16 : 32;
  t.channels = s.channels;
  t.rate = s.rate;
  return t;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void capture_thread(Source source, std::uint8_t channels, std::uint32_t rate,
                    std::shared_ptr<CaptureShared> shared, std::shared_ptr<std::atomic<bool>> stop,
                    std::promise<Result<std::string>> started) {
  name_thread("vq-pulse-cap");
  channels = channels == 0 ? 1 : std::min<std::uint8_t>(channels, 2);
  const bool mic = source == Source::microphone;
  auto dev = query_device(mic ? Want::source : Want::monitor);
  if (!dev) {
    started.set_value(dev.error());
    return;
  }
  pa_sample_spec spec = stream_spec(dev->spec);
  auto mix = classify_mix_format(format_tag(spec));
  if (!mix) {
    started.set_value(mix.error());
    return;
  }
  const std::size_t chunk_frames = spec.rate / 100;  // 10 ms reads
  const std::size_t chunk_bytes = chunk_frames * mix->bytes_per_frame;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(chunk_bytes);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "tolva", PA_STREAM_RECORD, dev->pa_name.c_str(),
                               mic ? "麦克风" : "系统声音", &spec, nullptr, &attr, &err);
  if (s == nullptr) {
    started.set_value(Error::msg(fmt::format("PulseAudio 录音流开不了：{}", pa_strerror(err))));
    return;
  }
  const std::string desc = capture_description(source, dev->description, spec.rate);
  started.set_value(desc);
  spdlog::info("录声音：{}（PulseAudio，{} 声道，{}）",
               dev->description.empty() ? (mic ? "默认麦克风" : "正在放的声音") : dev->description,
               channels, mic ? "麦克风" : "loopback");

  LinearResampler rs(channels, spec.rate, rate);
  std::vector<std::uint8_t> raw(chunk_bytes);
  std::vector<std::int16_t> converted, resampled;
  while (!stop->load()) {
    if (pa_simple_read(s, raw.data(), raw.size(), &err) < 0) {
      shared->fail(fmt::format("录声音停了：{}", pa_strerror(err)));
      break;
    }
    converted.clear();
    resampled.clear();
    convert_frames(raw.data(), chunk_frames, mix->channels, mix->kind, channels, converted);
    rs.process(converted, resampled);
    shared->push(resampled);
  }
  pa_simple_free(s);
}

// Writes W device frames from the stereo FIFO: L and R on the first two channels, silence on
// the rest.
void write_render_frames(std::deque<std::int16_t>& fifo, std::size_t frames, const MixFormat& m,
                         std::vector<std::uint8_t>& out) {
  out.resize(frames * m.bytes_per_frame);
  std::size_t bytes = m.kind == SampleKind::i16 ? 2 : 4;
  std::uint8_t* p = out.data();
  for (std::size_t i = 0; i < frames; ++i) {
    std::int16_t lr[2] = {0, 0};
    for (auto& v : lr) {
      if (!fifo.empty()) {
        v = fifo.front();
        fifo.pop_front();
      }
    }
    for (std::size_t c = 0; c < m.channels; ++c, p += bytes) {
      std::int16_t v = c < 2 ? lr[c] : 0;
      if (m.kind == SampleKind::i16) {
        std::memcpy(p, &v, 2);
      } else if (m.kind == SampleKind::i32) {
        std::int32_t w = std::int32_t{v} * 65536;
        std::memcpy(p, &w, 4);
      } else {
        float f = static_cast<float>(v) / 32768.0f;
        std::memcpy(p, &f, 4);
      }
    }
  }
}

void playback_thread(PullSamples pull, std::uint32_t rate, std::shared_ptr<std::atomic<bool>> stop,
                     std::promise<Result<std::string>> started) {
  name_thread("vq-pulse-play");
  auto dev = query_device(Want::sink);
  if (!dev) {
    started.set_value(dev.error());
    return;
  }
  pa_sample_spec spec = stream_spec(dev->spec);
  auto mix = classify_mix_format(format_tag(spec));
  if (!mix) {
    started.set_value(mix.error());
    return;
  }
  // A 40 ms server buffer: writes block, which paces the 10 ms pulls from the play queue.
  const std::size_t buffer_frames = spec.rate / 25;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(buffer_frames * mix->bytes_per_frame);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "tolva", PA_STREAM_PLAYBACK, dev->pa_name.c_str(),
                               "远程声音", &spec, nullptr, &attr, &err);
  if (s == nullptr) {
    started.set_value(Error::msg(fmt::format("PulseAudio 放音流开不了：{}", pa_strerror(err))));
    return;
  }
  started.set_value(playback_description(dev->description, spec.rate));
  spdlog::info("放声音：{}（PulseAudio，{} 声道，{} Hz，缓冲 {} 帧）",
               dev->description.empty() ? "默认输出" : dev->description, mix->channels, spec.rate,
               buffer_frames);

  LinearResampler rs(2, rate, spec.rate);
  std::deque<std::int16_t> fifo;
  std::vector<std::int16_t> block, resampled;
  std::vector<std::uint8_t> out;
  const std::size_t frames = spec.rate / 100;
  while (!stop->load()) {
    while (fifo.size() < 2 * frames) {
      block.clear();
      resampled.clear();
      pull(block, 2 * (rate / 100));
      rs.process(block, resampled);
      fifo.insert(fifo.end(), resampled.begin(), resampled.end());
    }
    write_render_frames(fifo, frames, *mix, out);
    if (pa_simple_write(s, out.data(), out.size(), &err) < 0) {
      if (!stop->load()) spdlog::warn("放声音出错停了：{}", pa_strerror(err));
      break;
    }
  }
  pa_simple_free(s);
}

class PulseSource final : public AudioSource {
 public:
  PulseSource(std::string description, bool microphone, std::shared_ptr<CaptureShared> shared,
              std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : description_(std::move(description)),
        microphone_(microphone),
        shared_(std::move(shared)),
        stop_(std::move(stop)),
        thread_(std::move(thread)) {}
  PulseSource(const PulseSource&) = delete;
  PulseSource& operator=(const PulseSource&) = delete;
  ~PulseSource() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  const std::string& description() const override { return description_; }
  std::string_view backend() const override { return "pulse"; }

  Result<void> read(std::vector<std::int16_t>& out) override {
    std::size_t before = out.size();
    auto r = shared_->read(out, std::chrono::milliseconds(100));
    if (!r) return r;
    if (!microphone_ || silence_done_ || out.size() == before) return {};
    if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
                    [](std::int16_t v) { return v != 0; })) {
      silence_done_ = true;
      return {};
    }
    auto now = std::chrono::steady_clock::now();
    if (!silence_since_) silence_since_ = now;
    if (now - *silence_since_ > std::chrono::seconds(3)) {
      spdlog::warn("麦克风录了 3 秒全是 0：多半是麦克风被静音了或者没选对输入设备");
      silence_done_ = true;
    }
    return {};
  }

 private:
  std::string description_;
  bool microphone_;
  std::optional<std::chrono::steady_clock::time_point> silence_since_;
  bool silence_done_ = false;
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

class PulseSink final : public AudioSink {
 public:
  PulseSink(std::string description, std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : description_(std::move(description)), stop_(std::move(stop)), thread_(std::move(thread)) {}
  PulseSink(const PulseSink&) = delete;
  PulseSink& operator=(const PulseSink&) = delete;
  ~PulseSink() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }

  const std::string& description() const override { return description_; }
  std::string_view backend() const override { return "pulse"; }

 private:
  std::string description_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts a device thread and waits until it reports the device's description or its failure.
template <class Spawn>
Result<std::pair<std::string, std::thread>> start_device_thread(const char* failed, Spawn spawn) {
  std::promise<Result<std::string>> started;
  auto fut = started.get_future();
  std::thread t;
  try {
    t = spawn(std::move(started));
  } catch (const std::system_error& e) {
    return Error::msg(e.what());
  }
  Result<std::string> r = Error::msg(failed);
  try {
    r = fut.get();
  } catch (const std::future_error&) {
  }
  if (!r) {
    t.join();
    return r.error();
  }
  return std::pair{std::move(*r), std::move(t)};
}

}  // namespace

Result<std::unique_ptr<AudioSource>> open_pulse_source(Source source, std::uint8_t channels,
                                                       std::uint32_t rate) {
  std::uint8_t c = channels == 0 ? 1 : std::min<std::uint8_t>(channels, 2);
  auto shared = std::make_shared<CaptureShared>(std::size_t{rate} * c);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto run = start_device_thread("PulseAudio 采集线程没起来", [&](auto started) {
    return std::thread(capture_thread, source, channels, rate, shared, stop, std::move(started));
  });
  if (!run) return run.error();
  return std::make_unique<PulseSource>(std::move(run->first), source == Source::microphone, shared,
                                       stop, std::move(run->second));
}

Result<std::unique_ptr<AudioSink>> open_pulse_sink(PullSamples pull, std::uint32_t rate) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto run = start_device_thread("PulseAudio 放音线程没起来", [&](auto started) {
    return std::thread(playback_thread, std::move(pull), rate, stop, std::move(started));
  });
  if (!run) return run.error();
  return std::make_unique<PulseSink>(std::move(run->first), stop, std::move(run->second));
}

}  // namespace vq::audio
