// The voice assistant: settings, what the WebSocket request may carry, the audio steps, and the
// session loop against a scripted gateway, control connection and peer speaker.
#include "tolva/assistant/assistant.hpp"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/assistant/gateway_ws.hpp"
#include "tolva/assistant/voice_audio.hpp"
#include "tolva/assistant/voice_session.hpp"
#include "vq-desktop/audio/opus.hpp"
#include "vq-net/msg.hpp"

namespace tolva::assistant {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using vq::Result;
using Bytes = std::vector<std::uint8_t>;

// ---- settings ---------------------------------------------------------------------------------

class AssistantCfgFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tolva_assistant_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(dir_ / "tolva.json") << text; }
  std::filesystem::path dir_;
};

TEST_F(AssistantCfgFile, ReadAnewWithDefaultsAndTexts) {
  struct Case {
    const char* file;  // none: no file
    const char* want;  // the error, or "" for success
  };
  const Case cases[] = {
      {nullptr, "还没设语音助手（设置里填网关节点和令牌）"},
      {"not json", "还没设语音助手（设置里填网关节点和令牌）"},
      {R"({"assistant":"x"})", "还没设语音助手（设置里填网关节点和令牌）"},
      {R"({"assistant":{"via":"7","token":""}})",
       "语音助手没设好：要网关节点（via）和令牌（token）"},
      {R"({"assistant":{"token":"T"}})", "语音助手没设好：要网关节点（via）和令牌（token）"},
      {R"({"assistant":{"via":"7","token":"T","port":"20100"}})",
       "assistant 配置不对：invalid type: string \"20100\", expected u16"},
      {R"({"assistant":{"via":"7","token":"T","port":70000}})",
       "assistant 配置不对：invalid value: integer `70000`, expected u16"},
      {R"({"assistant":{"via":"7","token":"T","other":[1]}})", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "tolva.json");
    if (c.file) write(c.file);
    Result<AssistantCfg> got = assistant_cfg_in(dir_);
    if (*c.want == '\0') {
      ASSERT_TRUE(got) << c.file << ": " << got.error().text();
      EXPECT_EQ(*got->via, "7");
      EXPECT_EQ(got->host, "127.0.0.1");
      EXPECT_EQ(got->port, 20100);
      EXPECT_EQ(got->path, "/xiaozhi/v1/");
      EXPECT_EQ(*got->token, "T");
    } else {
      ASSERT_FALSE(got) << (c.file ? c.file : "no file");
      EXPECT_EQ(got.error().text(), c.want) << (c.file ? c.file : "no file");
    }
  }
  EXPECT_EQ(assistant_cfg(nullptr).error().text(), "后台还没起来");
}

// ---- the opening request ----------------------------------------------------------------------

TEST(GatewayRequest, UrlAndHeaderChecks) {
  struct Url {
    const char* host;
    const char* path;
    const char* target;  // null: refused
  };
  const Url urls[] = {
      {"127.0.0.1", "/xiaozhi/v1/", "/xiaozhi/v1/"},
      {"gw", "", "/"},
      {"", "/", nullptr},
      {"a b", "/", nullptr},
      {"a/b", "/", nullptr},
      {"a\x7f", "/", nullptr},
      {"gw", "x", nullptr},
      {"gw", "/a\r\nb", nullptr},
      {"gw", "/a b", nullptr},
      {"gw", "/?q=1", "/?q=1"},
  };
  for (const Url& u : urls) {
    Result<std::string> got = ws_target(u.host, 20100, u.path);
    if (u.target) {
      ASSERT_TRUE(got) << u.host << u.path;
      EXPECT_EQ(*got, u.target);
    } else {
      ASSERT_FALSE(got) << u.host << u.path;
      EXPECT_EQ(got.error().text(), std::string("invalid URL: ws://") + u.host + ":20100" + u.path);
    }
  }
  struct Header {
    std::string value;
    bool ok;
  };
  const Header headers[] = {{"Bearer T", true}, {"a\tb", true},       {std::string("a\x01"), false},
                            {"a\x7f", false},   {"a\r\nX: y", false}, {"中文", true}};
  for (const Header& h : headers) {
    Result<void> got = check_header_value(h.value);
    EXPECT_EQ(bool(got), h.ok) << h.value;
    if (!got) {
      EXPECT_EQ(got.error().text(), "failed to parse header value");
    }
  }
}

TEST(GatewayText, SessionIdAndCloseText) {
  EXPECT_EQ(gateway_text({{"type", "listen"}, {"state", "start"}, {"mode", "realtime"}}, "s1"),
            R"({"mode":"realtime","session_id":"s1","state":"start","type":"listen"})");
  EXPECT_EQ(gateway_text({{"type", "abort"}, {"session_id", "old"}}, ""),
            R"({"session_id":"","type":"abort"})");
  EXPECT_EQ(close_frame_text(CloseFrame{1000, "bye"}), "（1000 bye）");
  EXPECT_EQ(close_frame_text(std::nullopt), "");
}

TEST(GatewayText, EventsAndSpeaking) {
  struct Case {
    const char* text;
    bool speaking_before;
    const char* event;  // null: none
    bool speaking_after;
  };
  const Case cases[] = {
      {R"({"type":"stt","text":"你好"})", false, R"({"aside":null,"ev":"stt","text":"你好"})",
       false},
      {R"({"type":"tts","state":"sentence_start","text":"嗯"})", false,
       R"({"ev":"tts","state":"sentence_start","text":"嗯"})", true},
      {R"({"type":"tts","state":"start"})", false, R"({"ev":"tts","state":"start","text":null})",
       true},
      {R"({"type":"tts","state":"stop"})", true, R"({"ev":"tts","state":"stop","text":null})",
       false},
      {R"({"type":"tts","state":3})", true, R"({"ev":"tts","state":"","text":null})", true},
      {R"({"type":"tts","state":"sentence_end"})", true,
       R"({"ev":"tts","state":"sentence_end","text":null})", true},
      {R"({"type":"error","message":{"a":1}})", false, R"({"ev":"error","why":{"a":1}})", false},
      {R"({"type":"llm","emotion":"happy"})", false, nullptr, false},
      {R"({"type":1})", false, nullptr, false},
      {"not json", true, nullptr, true},
      {R"(["tts"])", false, nullptr, false},
  };
  for (const Case& c : cases) {
    bool speaking = c.speaking_before;
    std::optional<json> got = gateway_event(c.text, speaking);
    if (c.event) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->dump(), c.event);
    } else {
      EXPECT_FALSE(got) << c.text;
    }
    EXPECT_EQ(speaking, c.speaking_after) << c.text;
  }
}

// ---- audio steps ------------------------------------------------------------------------------

// Audio packets of a tone at 48 kHz, encoded the way the peers' captures do.
std::vector<Bytes> tone_packets(std::uint8_t channels, std::size_t count, double hz,
                                std::uint8_t channel_byte) {
  auto enc = vq::audio::opus_encoder_new(48000, channels, 64);
  EXPECT_TRUE(enc);
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::int16_t> pcm;
    for (std::size_t n = 0; n < 960; ++n) {
      const double t = static_cast<double>(i * 960 + n) / 48000;
      for (std::uint8_t c = 0; c < channels; ++c) {
        pcm.push_back(static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * t)));
      }
    }
    auto opus = vq::audio::opus_encode_frame(*enc, pcm);
    EXPECT_TRUE(opus);
    out.push_back(audio_packet(channel_byte, 960, static_cast<std::uint32_t>(i), 0, *opus));
  }
  return out;
}

// The strongest frequency of 16 kHz mono samples, by a scan of Goertzel powers.
double dominant_hz_16k(const std::vector<std::int16_t>& pcm) {
  double best = 0, best_p = -1;
  for (double hz = 100; hz <= 2000; hz += 1) {
    const double w = 2 * std::numbers::pi * hz / 16000.0, k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::int16_t v : pcm) {
      const double s0 = v + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double p = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (p > best_p) best_p = p, best = hz;
  }
  return best;
}

TEST(VoiceAudio, StereoMix) {
  struct Case {
    std::int16_t l, r, want;
  };
  for (auto [l, r, want] : {Case{32767, 32767, 32767}, Case{-3, 0, -1},
                            Case{-32768, -32768, -32768}, Case{3, 0, 1}, Case{-32768, 32767, 0}}) {
    EXPECT_EQ(mix_pair(l, r), want) << l << " " << r;
  }
}

TEST(VoiceAudio, MicPacketsDecodeTo16kMono) {
  std::vector<std::int16_t> buf(kDecodeBufSamples);
  // Foreign and short packets add nothing and leave the slot alone.
  {
    MicDecoder slot;
    std::vector<std::int16_t> up;
    Bytes header_only = audio_packet(1, 960, 0, 0, {});
    ASSERT_EQ(header_only.size(), 20u);
    decode_mic_packet(slot, header_only, buf, up);
    Bytes foreign = tone_packets(1, 1, 440, 1)[0];
    foreign[0] = 'B';
    decode_mic_packet(slot, foreign, buf, up);
    EXPECT_TRUE(up.empty());
    EXPECT_FALSE(slot.decoder);
  }
  // The channel byte picks the decoder: 0 counts as mono, 5 as stereo; a change makes a new one.
  struct Case {
    std::uint8_t channels, channel_byte, decoder_channels;
  };
  for (auto [channels, byte, want] : {Case{1, 0, 1}, Case{2, 5, 2}, Case{2, 2, 2}, Case{1, 1, 1}}) {
    MicDecoder slot;
    std::vector<std::int16_t> up;
    for (const Bytes& p : tone_packets(channels, 25, 440, byte))
      decode_mic_packet(slot, p, buf, up);
    ASSERT_TRUE(slot.decoder) << int(byte);
    EXPECT_EQ(slot.channel_count, want) << int(byte);
    EXPECT_EQ(up.size(), 25u * 320) << int(byte);  // 20 ms at 16 kHz each
    EXPECT_NEAR(dominant_hz_16k(up), 440, 5) << int(byte);
  }
  MicDecoder slot;
  std::vector<std::int16_t> up;
  decode_mic_packet(slot, tone_packets(2, 1, 440, 2)[0], buf, up);
  EXPECT_EQ(slot.channel_count, 2);
  decode_mic_packet(slot, tone_packets(1, 1, 440, 1)[0], buf, up);
  EXPECT_EQ(slot.channel_count, 1);
  EXPECT_EQ(up.size(), 640u);
}

TEST(VoiceAudio, UplinkFramesAndSpeechQueue) {
  std::vector<std::int16_t> up(1919);
  for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<std::int16_t>(i - 1000);
  std::optional<Bytes> frame = take_uplink_frame(up);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 1920u);
  EXPECT_EQ((*frame)[0], 0x18);  // -1000 little-endian
  EXPECT_EQ((*frame)[1], 0xFC);
  EXPECT_EQ(up.size(), 959u);
  EXPECT_EQ(up.front(), 960 - 1000);
  EXPECT_FALSE(take_uplink_frame(up));

  std::deque<std::int16_t> ring;
  const Bytes seven = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x7F};
  queue_pcm(ring, seven, 2);
  EXPECT_EQ(ring, (std::deque<std::int16_t>{1, -1, -32768}));
  queue_pcm(ring, seven, 4);  // one whole chunk of four
  EXPECT_EQ(ring.size(), 4u);
  EXPECT_EQ(ring.back(), 1);
  // The 60 s bound drops the oldest.
  Bytes second(2 * kSpeechRate, 0);
  for (int i = 0; i < 61; ++i) queue_pcm(ring, second, 2);
  EXPECT_EQ(ring.size(), kSpeechQueueCap);
  EXPECT_EQ(ring.front(), 0);
  EXPECT_EQ(queued_ms(ring.size()), 60000u);
  EXPECT_EQ(queued_ms(479), 19u);
}

TEST(VoiceAudio, SpeakerPacketsPaced) {
  auto enc = vq::audio::create_opus_encoder(kSpeechRate, kSpeakerKbps);
  ASSERT_TRUE(enc);
  std::deque<std::int16_t> ring(479, 100);
  std::uint32_t seq = 7;
  auto none = next_speaker_packet(ring, *enc, seq, std::chrono::milliseconds(5));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(ring.size(), 479u);
  EXPECT_EQ(seq, 7u);

  ring.assign(960, 100);
  std::vector<Bytes> sent;
  for (int tick = 0; tick < 3; ++tick) {
    auto p = next_speaker_packet(ring, *enc, seq, std::chrono::microseconds(48000 + tick * 20000));
    ASSERT_TRUE(p);
    if (*p) sent.push_back(**p);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(seq, 9u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Bytes& p = sent[i];
    ASSERT_GT(p.size(), 20u);
    // 'A', one channel, 960 samples, 48000 Hz, then the sequence number and the µs timestamp.
    const Bytes head = {0x41, 0x01, 0x03, 0xC0, 0x00, 0x00, 0xBB, 0x80};
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), head);
    const std::uint32_t s = (p[8] << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
    EXPECT_EQ(s, 7 + i);
    std::uint64_t ts = 0;
    for (int b = 12; b < 20; ++b) ts = (ts << 8) | p[b];
    EXPECT_EQ(ts, 48000 + i * 20000);
  }
  // The Opus data decodes to 20 ms at 24 kHz.
  auto dec = vq::audio::opus_decoder_new(24000, 1);
  ASSERT_TRUE(dec);
  std::vector<std::int16_t> out(5760);
  auto n = vq::audio::opus_decode_frame(*dec, std::span<const std::uint8_t>(sent[0]).subspan(20),
                                        out, 5760);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 480u);
}

// ---- the session loop -------------------------------------------------------------------------

class ScriptedGateway final : public GatewayLink {
 public:
  ScriptedGateway() {
    auto [tx, rx] = vq::aio::make_channel<GatewayMsg>(vq::aio::unbounded);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  asio::awaitable<Result<void>> send_text(std::string text) override {
    texts.push_back(std::move(text));
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> send_binary(Bytes bytes) override {
    binaries.push_back(std::move(bytes));
    co_return Result<void>{};
  }
  vq::aio::Receiver<GatewayMsg>& messages() override { return rx_; }
  asio::awaitable<void> close() override { co_return; }

  void text(std::string t) {
    tx_.try_send(GatewayMsg{GatewayMsg::Kind::text, std::move(t), {}, {}});
  }
  void binary(Bytes b) { tx_.try_send(GatewayMsg{GatewayMsg::Kind::binary, {}, std::move(b), {}}); }
  void end() { tx_.reset(); }
  void close_with(std::optional<CloseFrame> frame) {
    tx_.try_send(GatewayMsg{GatewayMsg::Kind::closed, {}, {}, std::move(frame)});
    tx_.reset();
  }

  std::vector<std::string> texts;
  std::vector<Bytes> binaries;

 private:
  vq::aio::Sender<GatewayMsg> tx_;
  vq::aio::Receiver<GatewayMsg> rx_;
};

class RecordingSink final : public FrameSink {
 public:
  explicit RecordingSink(std::vector<Bytes>* frames) : frames_(frames) {}
  asio::awaitable<Result<void>> write_frame(std::uint8_t kind,
                                            std::span<const std::uint8_t> payload) override {
    EXPECT_EQ(kind, 0x12);
    frames_->emplace_back(payload.begin(), payload.end());
    co_return Result<void>{};
  }
  void finish() override {}

 private:
  std::vector<Bytes>* frames_;
};

class CountingSpeaker final : public SpeakerSink {
 public:
  explicit CountingSpeaker(int* pushed) : pushed_(pushed) {}
  void push(std::span<const std::uint8_t>) override { ++*pushed_; }

 private:
  int* pushed_;
};

struct Harness {
  asio::io_context io;
  std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>();
  vq::aio::Sender<json> commands;
  vq::aio::Sender<Packet> mic;
  std::vector<Bytes> speaker_frames;
  int monitored = 0;
  CtlStream ui;
  VoiceSession s;

  Harness() {
    DuplexPair pair = make_duplex(io.get_executor(), io.get_executor());
    ui = std::move(pair.client);
    s.control_conn = std::make_shared<CtlStream>(std::move(pair.server));
    auto [ctx, crx] = vq::aio::make_channel<json>(kCommandQueue);
    commands = std::move(ctx);
    s.command_rx = std::move(crx);
    auto [mtx, mrx] = vq::aio::make_channel<Packet>(64);
    mic = std::move(mtx);
    s.peer_mic = std::move(mrx);
    s.gateway_ws = gateway;
    s.session_id = "s1";
    s.peer_id = "123456789";
    s.peer_speaker = std::make_unique<RecordingSink>(&speaker_frames);
    s.devices.open_speaker = [this]() -> Result<std::unique_ptr<SpeakerSink>> {
      return std::unique_ptr<SpeakerSink>(std::make_unique<CountingSpeaker>(&monitored));
    };
    auto enc = vq::audio::create_opus_encoder(kSpeechRate, kSpeakerKbps);
    s.speaker_encoder.emplace(std::move(*enc));
    prepare_session(s);
  }

  // Runs the loop to its end; the events the user interface got, without the statistics.
  Result<void> run(std::vector<json>* events, std::vector<json>* stats = nullptr) {
    std::optional<Result<void>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await voice_session_run(s);
          s.control_conn.reset();
        },
        asio::detached);
    std::vector<json> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto body = co_await vq::msg::read_msg_body(ui, 65536);
            if (!body || !*body) co_return;
            got.push_back(json::parse(**body));
          }
        },
        asio::detached);
    io.run();
    for (json& e : got) {
      if (e["ev"] == "stats") {
        if (stats) stats->push_back(e);
      } else {
        events->push_back(e);
      }
    }
    return *result;
  }
};

json state(bool monitor, bool paused, bool interject, bool speaking) {
  return {{"ev", "state"},
          {"monitor", monitor},
          {"paused", paused},
          {"interject", interject},
          {"speaking", speaking}};
}

TEST(VoiceSessionLoop, CommandsAndStateEvents) {
  Harness h;
  h.commands.try_send(json{{"cmd", "pause"}, {"on", true}});
  h.commands.try_send(json{{"cmd", "pause"}});             // without `on`: resumes
  h.commands.try_send(json{{"cmd", "pause"}, {"on", 1}});  // only `true` counts
  h.commands.try_send(json{{"cmd", "nothing"}});
  h.commands.try_send(json("not an object"));
  h.commands.try_send(json{{"cmd", "monitor"}, {"on", false}});
  h.commands.try_send(json{{"cmd", "abort"}});
  h.commands.try_send(json{{"cmd", "interject"}, {"on", false}});
  h.commands.reset();
  std::vector<json> events;
  ASSERT_TRUE(h.run(&events));
  const std::vector<json> want = {
      state(true, true, false, false),       state(true, false, false, false),
      state(true, false, false, false),      state(true, false, false, false),
      state(true, false, false, false),      state(false, false, false, false),
      {{"ev", "tts"}, {"state", "aborted"}}, state(false, false, false, false),
      state(false, false, false, false)};
  EXPECT_EQ(events, want);
  const std::vector<std::string> texts = {
      R"({"mode":"realtime","session_id":"s1","state":"stop","type":"listen"})",
      R"({"mode":"realtime","session_id":"s1","state":"start","type":"listen"})",
      R"({"mode":"realtime","session_id":"s1","state":"start","type":"listen"})",
      R"({"session_id":"s1","type":"abort"})"};
  EXPECT_EQ(h.gateway->texts, texts);
  EXPECT_FALSE(h.s.mic_monitor);
  EXPECT_FALSE(h.s.tts_monitor);
}

TEST(VoiceSessionLoop, InterjectRefusedIsNotFatal) {
  Harness h;
  h.s.devices.open_mic = [](vq::aio::Sender<Packet>) -> Result<std::unique_ptr<MicCapture>> {
    return vq::Error::msg("没有声音服务");
  };
  h.commands.try_send(json{{"cmd", "interject"}, {"on", true}});
  h.commands.reset();
  std::vector<json> events;
  ASSERT_TRUE(h.run(&events));
  const std::vector<json> want = {{{"ev", "error"}, {"why", "插不了话：没有声音服务"}},
                                  state(true, false, false, false)};
  EXPECT_EQ(events, want);
}

TEST(VoiceSessionLoop, InterjectCarriesTheLocalMicrophone) {
  Harness h;
  std::vector<Bytes> played;
  vq::aio::Sender<Packet> local;
  h.s.devices.open_mic = [&](vq::aio::Sender<Packet> tx) -> Result<std::unique_ptr<MicCapture>> {
    local = std::move(tx);
    return std::make_unique<MicCapture>();
  };
  h.s.devices.open_play = [&]() -> asio::awaitable<Result<std::unique_ptr<FrameSink>>> {
    co_return std::unique_ptr<FrameSink>(std::make_unique<RecordingSink>(&played));
  };
  h.commands.try_send(json{{"cmd", "interject"}, {"on", true}});
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(h.io);
        while (!h.s.interject) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        for (const Bytes& p : tone_packets(1, 6, 660, 1)) {
          local.try_send(p);
          h.mic.try_send(p);  // the peer's microphone is not sent up meanwhile
        }
        while (played.size() < 6) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        local.reset();
        while (h.s.interject) {
          t.expires_after(std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        h.commands.reset();
      },
      asio::detached);
  std::vector<json> events;
  ASSERT_TRUE(h.run(&events));
  const std::vector<json> want = {state(true, false, true, false),
                                  {{"ev", "error"}, {"why", "本机麦克风停了"}}};
  EXPECT_EQ(events, want);
  EXPECT_EQ(played.size(), 6u);
  EXPECT_EQ(h.gateway->binaries.size(), 2u);  // 6 × 20 ms of the local microphone
  EXPECT_EQ(h.s.mic_packets, 6u);
}

TEST(VoiceSessionLoop, MicrophoneToGatewayAndSpeechToSpeaker) {
  Harness h;
  // 1 s of speech: fifty 20 ms packets leave, paced, and the statistics count them.
  h.gateway->binary(Bytes(2 * kSpeechRate, 0));
  h.gateway->text(R"({"type":"stt","text":"hi"})");
  for (const Bytes& p : tone_packets(1, 9, 440, 1)) h.mic.try_send(p);
  std::vector<json> events, stats;
  // Once the speech has left, one more statistics tick; then the microphone stream ends.
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(h.io);
        while (h.speaker_frames.size() < 50) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
        t.expires_after(std::chrono::milliseconds(1100));
        co_await t.async_wait(asio::use_awaitable);
        h.mic.reset();
      },
      asio::detached);
  Result<void> ended = h.run(&events, &stats);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "123456789 的麦克风停了");
  EXPECT_EQ(h.speaker_frames.size(), 50u);
  EXPECT_EQ(h.s.down, 50u);
  // Nine packets are 180 ms: three uplink frames of 60 ms.
  EXPECT_EQ(h.gateway->binaries.size(), 3u);
  for (const Bytes& b : h.gateway->binaries) EXPECT_EQ(b.size(), 1920u);
  EXPECT_EQ(h.s.up, 3u);
  EXPECT_EQ(h.s.mic_packets, 9u);
  EXPECT_EQ(h.monitored, 9 + 50);  // both monitors
  const std::vector<json> want = {{{"aside", nullptr}, {"ev", "stt"}, {"text", "hi"}}};
  EXPECT_EQ(events, want);
  ASSERT_GE(stats.size(), 2u);
  EXPECT_EQ(stats.back()["down"], 50);
  EXPECT_EQ(stats.back()["queued_ms"], 0);
  for (std::size_t i = 0; i < h.speaker_frames.size(); ++i) {
    const Bytes& p = h.speaker_frames[i];
    EXPECT_EQ((p[8] << 24) | (p[9] << 16) | (p[10] << 8) | p[11], static_cast<int>(i));
  }
}

TEST(VoiceSessionLoop, PausedKeepsCountingAndPlaying) {
  Harness h;
  h.s.paused = true;
  for (const Bytes& p : tone_packets(1, 6, 440, 1)) h.mic.try_send(p);
  h.gateway->binary(Bytes(2 * 480, 0));
  h.gateway->close_with(CloseFrame{1000, "bye"});
  std::vector<json> events;
  Result<void> ended = h.run(&events);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "语音网关关了连接（1000 bye）");
  EXPECT_TRUE(h.gateway->binaries.empty());
}

// The first event written after the user interface closed its end (here the statistics) ends
// the session as the user interface's leaving does, not as a failure.
TEST(VoiceSessionLoop, UserInterfaceGoneBeforeItsCommandsEnd) {
  Harness h;
  { CtlStream gone = std::move(h.ui); }
  std::optional<Result<void>> ended;
  asio::co_spawn(
      h.io, [&]() -> asio::awaitable<void> { ended = co_await voice_session_run(h.s); },
      asio::detached);
  h.io.run();
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << ended->error().text();
}

TEST(VoiceSessionLoop, GatewayEnds) {
  struct Case {
    std::optional<CloseFrame> frame;
    bool close;
    const char* want;
  };
  const Case cases[] = {{std::nullopt, true, "语音网关关了连接"},
                        {CloseFrame{4000, "走了"}, true, "语音网关关了连接（4000 走了）"},
                        {std::nullopt, false, "语音网关断了"}};
  for (const Case& c : cases) {
    Harness h;
    if (c.close) {
      h.gateway->close_with(c.frame);
    } else {
      h.gateway->end();  // no close message: the end of the stream
    }
    std::vector<json> events;
    Result<void> ended = h.run(&events);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().text(), c.want);
  }
}

}  // namespace
}  // namespace tolva::assistant
