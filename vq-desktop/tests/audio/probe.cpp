// Captures the system sound for one second through the Opus pipeline and checks the packets
// and what they decode to. Run by pulse_test.sh against a private server playing a tone.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "vq-desktop/audio/audio.hpp"
#include "vq-desktop/tests/audio/tone.hpp"

using namespace vq::audio;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  auto cap = start_audio_capture(64, 2, false);
  if (!cap) {
    std::printf("FAIL start_audio_capture: %s\n", cap.error().text().c_str());
    return 1;
  }
  auto stats = cap->audio_stats();
  std::printf("source: %s\n", stats.source.c_str());
  check(stats.source.ends_with("，正在放的声音）"), "loopback description");

  // One second counted from the first packet: opening the stream takes its own time.
  std::vector<AudioPacket> packets;
  auto first = cap->receive_for(std::chrono::seconds(5));
  if (!first) {
    std::printf("FAIL no packet within 5 s\n");
    return 1;
  }
  packets.push_back(std::move(*first));
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(980);
  while (std::chrono::steady_clock::now() < until) {
    if (auto p = cap->receive_for(std::chrono::milliseconds(50))) packets.push_back(std::move(*p));
  }
  stats = cap->audio_stats();
  std::printf("packets %zu, sent %llu, dropped %llu, encode %llu us\n", packets.size(),
              static_cast<unsigned long long>(stats.packets),
              static_cast<unsigned long long>(stats.dropped),
              static_cast<unsigned long long>(stats.encode_us));
  check(packets.size() >= 45 && packets.size() <= 55, "about 50 packets in one second");

  bool seq_ok = true, shape_ok = true;
  std::int64_t min_gap = INT64_MAX, max_gap = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    seq_ok = seq_ok && packets[i].seq == i + 1;
    shape_ok = shape_ok && packets[i].samples == 960 && packets[i].channels == 2 &&
               !packets[i].data.empty() && packets[i].data.size() <= 1500;
    if (i > 0) {
      auto g = static_cast<std::int64_t>(packets[i].ts_us - packets[i - 1].ts_us);
      min_gap = std::min(min_gap, g);
      max_gap = std::max(max_gap, g);
    }
  }
  check(seq_ok, "seq 1, 2, 3 …");
  check(shape_ok, "960 samples, 2 channels per packet");
  std::printf("timestamp gaps %lld..%lld us\n", static_cast<long long>(min_gap),
              static_cast<long long>(max_gap));
  if (packets.size() > 1) {
    double mean = static_cast<double>(packets.back().ts_us - packets.front().ts_us) /
                  static_cast<double>(packets.size() - 1);
    std::printf("mean gap %.0f us\n", mean);
    check(mean > 19000 && mean < 21000, "timestamps about 20000 us apart");
    // Single gaps follow the scheduler of a loaded machine; only their order is the pipeline's.
    check(min_gap > 0, "timestamps increase");
  }

  PlayState st;
  for (const auto& p : packets) {
    auto bytes = vq::desktop::encode_audio_packet(p);
    auto r = decode_audio_packet(st, bytes);
    if (!r) check(false, "decode: " + r.error().text());
  }
  auto ps = play_stats(st);
  std::printf("decoded %llu, concealed %llu\n", static_cast<unsigned long long>(ps.packets),
              static_cast<unsigned long long>(ps.concealed));
  check(ps.packets == packets.size(), "every packet decoded");
  check(ps.concealed == 0, "nothing concealed");
  std::vector<std::int16_t> pcm(st.queue.samples.begin(), st.queue.samples.end());
  if (argc > 1) {
    // The decoded sound, for a second opinion by sox.
    if (std::FILE* f = std::fopen(argv[1], "wb")) {
      std::fwrite(pcm.data(), sizeof(std::int16_t), pcm.size(), f);
      std::fclose(f);
    }
  }
  double hz = vq::audio::test::dominant_hz(pcm, 2);
  std::printf("dominant frequency %.2f Hz\n", hz);
  check(std::abs(hz - 440) <= 5, "dominant frequency 440 ± 5 Hz");

  // Playback: the same packets decoded into the default sink's queue are played out, the
  // queue runs dry once at the end.
  auto player = start_playback();
  if (!player) {
    std::printf("FAIL start_playback: %s\n", player.error().text().c_str());
    return 1;
  }
  std::printf("device: %s\n", play_stats(**player).device.c_str());
  check(play_stats(**player).device.find("（PulseAudio ") != std::string::npos,
        "playback description");
  for (const auto& p : packets) {
    auto bytes = vq::desktop::encode_audio_packet(p);
    if (!decode_audio_packet(**player, bytes)) check(false, "decode for playback");
  }
  for (int i = 0; i < 40 && play_stats(**player).underruns == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ps = play_stats(**player);
  std::size_t left = 0;
  {
    std::lock_guard lk((*player)->state().mu);
    left = (*player)->state().queue.samples.size();
  }
  std::printf("played: underruns %llu, dropped %llu ms, %zu samples left\n",
              static_cast<unsigned long long>(ps.underruns),
              static_cast<unsigned long long>(ps.dropped_ms), left);
  check(ps.underruns == 1 && left == 0, "the play queue was played out");
  return failures == 0 ? 0 : 1;
}
