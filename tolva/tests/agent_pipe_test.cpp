// The agents' option grammar, their socket names, the clipboard agent's back-off, the manager's
// event words, and the Ctrl+Alt+Delete recognition of the service's proxies.
#include "tolva/daemon/agent_pipe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/peer/agent_proxy.hpp"

namespace tolva {
namespace {

using Args = std::vector<std::string>;

TEST(AgentArgs, Refusals) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{}, "要 --pipe"},
      {{"--parent", "1"}, "要 --pipe"},
      {{"--pipe"}, "要 --pipe"},
      {{"--pipe", "p"}, "要 --parent"},
      {{"--pipe", "p", "--parent"}, "要 --parent"},
      {{"--pipe", "p", "--parent", "-1"}, "要 --parent"},
      {{"--pipe", "p", "--parent", ""}, "要 --parent"},
      {{"--pipe", "p", "--parent", "+"}, "要 --parent"},
      {{"--pipe", "p", "--parent", "4294967296"}, "要 --parent"},
      {{"--pipe", "p", "--parent", "12a"}, "要 --parent"},
      {{"--bogus", "--pipe"},
       "不认识的参数 --bogus（tolva agent 是服务在用户会话里起的，别手动跑）"},
  };
  for (const auto& c : cases) {
    vq::Result<AgentOptions> got = parse_agent_args(c.args);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(AgentArgs, LastValueWinsInAnyOrder) {
  vq::Result<AgentOptions> got = parse_agent_args(
      {"--parent", "+4294967295", "--pipe", "a", "--clip-user", "--pipe", "b", "--log"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->pipe, "b");
  EXPECT_EQ(got->parent, 4294967295u);
  EXPECT_TRUE(got->clip_user);
  EXPECT_FALSE(got->log);
  got = parse_agent_args({"--log", "/x/agent.log", "--pipe", "p", "--parent", "7"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->log, std::optional<std::string>("/x/agent.log"));
  EXPECT_FALSE(got->clip_user);
}

TEST(AgentPipe, NamesAndSocketPaths) {
  EXPECT_EQ(agent_pipe_name(kAgentPipePrefix, 1, 0x2a),
            "\\\\.\\pipe\\tolva-agent-1-000000000000002a");
  EXPECT_EQ(agent_pipe_name(kClipPipePrefix, 7, 0xffffffffffffffffull),
            "\\\\.\\pipe\\tolva-clipu-7-ffffffffffffffff");
  EXPECT_NE(random_u64(), random_u64());
  EXPECT_EQ(agent_socket_path("/run/tolva", "\\\\.\\pipe\\tolva-agent-1-00", std::nullopt),
            "/run/tolva/tolva-agent-1-00");
  EXPECT_EQ(agent_socket_path("/run/tolva", "\\\\.\\pipe\\tolva-clipu-1-00", 1000u),
            "/run/tolva/u1000/tolva-clipu-1-00");
  // Nothing in a name leaves the directory.
  EXPECT_EQ(agent_socket_path("/run/tolva", "\\\\.\\pipe\\../../etc/x", std::nullopt),
            "/run/tolva/.._.._etc_x");
  EXPECT_EQ(agent_socket_path("/run/tolva", "\\\\.\\pipe\\..", std::nullopt), "/run/tolva/_");
}

TEST(AgentPipe, ClipBackOff) {
  const std::uint64_t want[] = {10, 20, 40, 80, 160, 300, 300, 300};
  for (std::uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(clip_backoff_seconds(n), want[n - 1]) << n;
}

TEST(AgentPipe, EventWords) {
  const char* words[] = {"别的", "控制台连上", "控制台断开", "远程连上", "远程断开", "登录", "注销",
                         "锁屏", "解锁",       "远程控制",   "会话建立", "会话结束", "别的"};
  for (std::uint32_t e = 0; e <= 12; ++e) EXPECT_EQ(session_event_word(e), words[e]) << e;
}

TEST(AgentPipe, NoAgentSlotLabel) {
  set_current_agent(std::nullopt);
  EXPECT_EQ(agent_session_label(), "会话 None");
  set_current_agent(AgentInfo{"p", {}, 5, 1});
  EXPECT_EQ(agent_session_label(), "会话 Some(1)");
  set_current_agent(std::nullopt);
}

TEST(CadChord, Records) {
  auto key = [](const char* code, bool down, const char* k = "") {
    return nlohmann::json{{"t", "key"}, {"code", code}, {"key", k}, {"down", down}};
  };
  const struct {
    std::vector<nlohmann::json> records;
    bool last;
  } cases[] = {
      {{key("ControlLeft", true), key("AltRight", true), key("Delete", true)}, true},
      {{key("ControlLeft", true), key("Delete", true)}, false},
      {{key("ControlLeft", true), key("ControlLeft", false), key("AltLeft", true),
        key("Delete", true)},
       false},
      {{key("ControlLeft", true), key("AltLeft", true), key("", true, "Delete")}, true},
      {{key("ControlLeft", true), key("ControlRight", true), key("ControlLeft", false),
        key("AltLeft", true), key("Delete", true)},
       true},
      {{key("ControlLeft", true), key("AltLeft", true), key("Delete", false)}, false},
      {{key("ControlLeft", true), key("AltLeft", true), nlohmann::json{{"code", "Delete"}}}, false},
  };
  for (const auto& c : cases) {
    CadChord chord;
    bool got = false;
    for (const nlohmann::json& r : c.records) got = track_cad_chord(chord, r);
    EXPECT_EQ(got, c.last) << nlohmann::json(c.records).dump();
  }
}

TEST(CadChord, Combos) {
  const struct {
    const char* combo;
    bool cad;
  } cases[] = {{"ctrl+alt+del", true},       {"Control + Alt + Delete", true},
               {"shift+ctrl+alt+del", true}, {"ctrl+del", false},
               {"ctrl+alt+end", false},      {"CTRL+ALT+DEL", true},
               {"alt+delete+control", true}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_ctrl_alt_del_combo(c.combo), c.cad) << c.combo;
}

TEST(AgentPipe, ReconnectLimits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    std::chrono::steady_clock::duration elapsed;
    milliseconds limit;
  } cases[] = {{seconds(0), seconds(60)},  {milliseconds(300), milliseconds(59700)},
               {seconds(30), seconds(30)}, {milliseconds(59500), seconds(1)},
               {seconds(60), seconds(1)},  {seconds(90), seconds(1)}};
  for (const auto& c : cases) EXPECT_EQ(reconnect_limit(c.elapsed), c.limit);
}

TEST(CadChord, NoSecureAttentionSequence) {
  vq::Result<void> sent = invoke_send_sas();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().message().starts_with("Linux 上没有安全注意序列（SendSAS）："));
}

}  // namespace
}  // namespace tolva
