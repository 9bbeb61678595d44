// The Opus audio pipeline: capture encoded to 20 ms packets, received packets decoded for playing.
#include "vq-desktop/audio/audio.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vq::audio {

// Capture runs on a thread that reads the source, cuts the samples into frames, encodes them and
// offers the packets to a bounded channel, whose receiving end AudioCapture holds. Playback goes
// the other way: decode_audio_packet fills a stereo queue in PlayState, from which the sink pulls.
// The stop flag and the statistics are shared with the capture thread, the statistics under
// stats_mu; PlayState is guarded by its own mu.
AudioCapture::AudioCapture(PacketReceiver packets, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<std::mutex> stats_mu, std::shared_ptr<AudioStats> stats,
                           std::thread thread)
    : packets_(std::move(packets)),
      stop_(std::move(stop)),
      stats_mu_(std::move(stats_mu)),
      stats_(std::move(stats)),
      thread_(std::move(thread)) {}

AudioCapture::~AudioCapture() {
  // A moved-from capture has a null flag and a thread that is not joinable, hence both checks. The
  // flag and the closed channel come before the join, because they are what makes EncodeLoop::run
  // return.
  if (stop_) stop_->store(true);
  packets_.close();
  if (thread_.joinable()) thread_.join();
}

AudioStats AudioCapture::audio_stats() const {
  std::lock_guard lk(*stats_mu_);
  return *stats_;
}

namespace {

std::uint64_t unix_now_us() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

struct EncodeLoop {
  std::unique_ptr<AudioSource> capture;
  Encoder encoder;
  std::shared_ptr<std::mutex> stats_mu;
  std::shared_ptr<AudioStats> stats;
  std::shared_ptr<std::atomic<bool>> stop;
  PacketSender channel;
  std::uint8_t channels;

  Result<void> run() {
    const std::size_t f = std::size_t{frame_samples} * channels;
    std::vector<std::int16_t> buf;
    buf.reserve(4 * f);
    std::uint32_t seq = 0;
    while (!channel.receiver_gone()) {
      auto r = capture->read(buf);
      if (!r) return r.error();
      const std::uint64_t now = unix_now_us();
      std::size_t off = 0;
      // One read may leave several frames or part of one. With stereo frames of 1920 values, 5000
      // values give two packets, and the last 1160 stay in buf for the next read.
      while (buf.size() - off >= f) {
        const std::uint64_t frames = (buf.size() - off) / channels;
        auto t0 = std::chrono::steady_clock::now();
        auto enc = opus_encode_frame(encoder, std::span<const std::int16_t>(buf).subspan(off, f));
        if (!enc) return enc.error();
        std::vector<std::uint8_t> data(enc->begin(), enc->end());
        auto spent = std::chrono::steady_clock::now() - t0;
        off += f;

        // Taken after the encoding, so audio_stats does not wait for the encoder; it is held
        // through try_send to the end of this round.
        std::lock_guard lk(*stats_mu);
        stats->encode_us += static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
        AudioPacket p;
        // The newest sample in buf counts as captured now, so this frame began as long ago as the
        // unsent samples last. With 1920 frames left at 48 kHz that is 40000 us, and 20000 us for
        // the next packet.
        const std::uint64_t back = frames * 1000000 / pipeline_rate;
        p.ts_us = now > back ? now - back : 0;
        // Counted before the send, so a packet dropped on a full channel leaves a hole in the
        // numbering.
        p.seq = ++seq;
        p.samples = frame_samples;
        p.channels = channels;
        const std::size_t n = data.size();
        p.data = std::move(data);
        switch (channel.try_send(std::move(p))) {
          case vq::aio::Sent::placed:
            stats->packets += 1;
            stats->bytes += n;
            break;
          case vq::aio::Sent::closed:
            return {};
          case vq::aio::Sent::full:
            stats->dropped += 1;
            break;
        }
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
      if (stop->load()) return {};
    }
    return {};
  }
};

void audio_encode_loop(EncodeLoop loop) {
  pthread_setname_np(pthread_self(), "vq-audio");
  Result<void> r = loop.run();
  loop.capture.reset();
  loop.channel.reset();
  if (r) {
    spdlog::info("声音采集停了");
  } else if (loop.stop->load()) {
    // A read that fails once stop is set belongs to shutting down, so it is no warning.
    spdlog::info("声音采集停了（{}）", r.error().text());
  } else {
    spdlog::warn("声音采集出错停了：{}", r.error().text());
  }
}

}  // namespace

Result<AudioCapture> start_audio_capture(std::uint32_t kbps, std::uint8_t channels, bool microphone,
                                         const OpenSource& open) {
  std::uint8_t c = channels == 0 ? 1 : std::min<std::uint8_t>(channels, 2);
  auto cap = open(microphone ? Source::microphone : Source::loopback, c, pipeline_rate);
  if (!cap) return cap.error();
  auto enc = opus_encoder_new(pipeline_rate, c, kbps);
  if (!enc) return enc.error();
  auto [packets, received] = make_packet_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stats_mu = std::make_shared<std::mutex>();
  auto stats = std::make_shared<AudioStats>();
  // Written before the thread exists, so no lock is needed, and before *cap is moved into the
  // loop.
  stats->source = (*cap)->description();
  EncodeLoop loop{std::move(*cap), std::move(*enc), stats_mu, stats, stop, std::move(packets), c};
  std::thread thread;
  try {
    thread = std::thread(audio_encode_loop, std::move(loop));
  } catch (const std::system_error& e) {
    return Error::msg(e.what());
  }
  return AudioCapture(std::move(received), stop, stats_mu, stats, std::move(thread));
}

AudioPlayer::AudioPlayer(std::unique_ptr<AudioSink> device, std::shared_ptr<PlayState> state)
    : state_(std::move(state)), device_(std::move(device)) {}

// Members are destroyed in reverse order, so device_ goes before state_.
AudioPlayer::~AudioPlayer() = default;

Result<std::unique_ptr<AudioPlayer>> start_playback(const OpenSink& open) {
  auto state = std::make_shared<PlayState>();
  // The sink's thread keeps the play state alive for as long as it pulls.
  auto pull = [state](std::vector<std::int16_t>& out, std::size_t want) {
    std::lock_guard lk(state->mu);
    take_for_playback(state->queue, out, want);
  };
  auto dev = open(std::move(pull), pipeline_rate);
  if (!dev) return dev.error();
  {
    // The sink may already be pulling on its own thread, which locks the same state.
    std::lock_guard lk(state->mu);
    state->device = (*dev)->description();
  }
  return std::make_unique<AudioPlayer>(std::move(*dev), std::move(state));
}

namespace {

// The queue holds interleaved stereo, so mono samples 5, 7 go in as 5, 5, 7, 7.
void queue_decoded(PlayQueue& q, std::span<const std::int16_t> pcm, std::uint8_t channels) {
  if (channels == 2) {
    q.samples.insert(q.samples.end(), pcm.begin(), pcm.end());
    return;
  }
  for (std::int16_t s : pcm) {
    q.samples.push_back(s);
    q.samples.push_back(s);
  }
}

std::uint32_t get_be32(const std::uint8_t* p) {
  // Each byte is widened before its shift, since 128 or more shifted by 24 does not fit a signed
  // int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

}  // namespace

Result<void> decode_audio_packet(PlayState& st, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < desktop::audio_header_len || bytes[0] != 'A') {
    return Error::msg("不是声音包");
  }
  const std::uint8_t channels = bytes[1];
  const std::uint16_t samples = static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
  const std::uint32_t seq = get_be32(&bytes[8]);
  std::lock_guard lk(st.mu);
  const std::size_t max_frame = std::max<std::size_t>(samples, 120);
  if (!st.decoder || st.decoder->channels() != channels) {
    auto d = opus_decoder_new(pipeline_rate, channels);
    if (!d) return d.error();
    st.decoder = std::move(*d);
    // A new decoder has no past sound to conceal from, so the numbering starts afresh with this
    // packet.
    st.last_seq.reset();
  }
  std::vector<std::int16_t> out(std::size_t{channels} * max_frame);
  const std::optional<std::uint32_t> last = st.last_seq;
  st.last_seq = seq;
  if (last) {
    // Unsigned arithmetic carries over the wrap: 0 after 4294967295 gives a gap of 0. Packet 9
    // after 3 gives 5, of which max_concealed_per_gap lets 3 be filled in.
    const std::uint32_t gap = seq - *last - 1;
    for (std::uint32_t i = 0; i < std::min(gap, max_concealed_per_gap); ++i) {
      // Without a payload the decoder makes up a frame from the sound before it, so this has to
      // come before the received packet is decoded.
      auto n = opus_decode_frame(*st.decoder, std::nullopt, out, max_frame);
      if (!n) return n.error();
      queue_decoded(st.queue, std::span<const std::int16_t>(out).first(*n * channels), channels);
      st.concealed += 1;
    }
  }
  auto n = opus_decode_frame(*st.decoder, bytes.subspan(desktop::audio_header_len), out, max_frame);
  if (!n) return n.error();
  queue_decoded(st.queue, std::span<const std::int16_t>(out).first(*n * channels), channels);
  st.packets += 1;
  auto& q = st.queue.samples;
  if (q.size() > play_queue_limit) {
    // The oldest sound goes, which bounds the playback delay. 1920 values over the limit are 960
    // stereo frames, counted as 20 ms.
    const std::size_t removed = q.size() - play_queue_limit;
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(removed));
    st.dropped_ms += (removed / 2) * 1000 / pipeline_rate;
  }
  return {};
}

PlayStats play_stats(PlayState& st) {
  std::lock_guard lk(st.mu);
  return PlayStats{st.device, st.packets, st.concealed, st.dropped_ms, st.queue.underruns};
}

}  // namespace vq::audio
