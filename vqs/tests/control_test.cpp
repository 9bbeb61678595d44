// The control-pipe client against a scripted daemon: reply checks, limits, exchanges.
#include "vqs/control.hpp"

#include <gtest/gtest.h>

#include "vqs/tests/scripted_daemon.hpp"

namespace vqs {
namespace {

using nlohmann::json;
using testing::ScriptedDaemon;

// Checks how the client judges a daemon's JSON reply, first by calling the two check functions on
// plain values, then by running whole exchanges against ScriptedDaemon. An exchange test queues
// its script before it calls run, because the connector takes one script per connection and fails
// with not_found when none is left. The script stores the request it read in d.requests and then
// answers. run returns once the io_context has no work left, so both ends have finished when the
// checks read the results.
TEST(CheckReply, Cases) {
  struct Case {
    std::optional<json> reply;
    bool value_ok;      // check_reply_value passes
    bool resp_ok;       // check_reply passes
    std::string error;  // the message when check_reply fails (empty: only that it fails)
  };
  // Only the boolean true in ipc_refused counts as a refusal: the second row fails although ok is
  // true, while the row with the string "yes" passes both checks. A missing ok, an array or a
  // numeric why is still a value, so check_reply_value passes it, but check_reply cannot make a
  // typed reply of it.
  const Case cases[] = {
      {std::nullopt, false, false, "tolva 没回"},
      {json{{"ipc_refused", true}, {"ok", true}}, false, false,
       "本机的 tolva 系统服务不让这个用户用"},
      {json{{"ipc_refused", true}, {"why", "不让"}}, false, false, "不让"},
      {json{{"ipc_refused", "yes"}, {"ok", false}, {"why", "w"}}, true, true, ""},
      {json{{"ok", true}}, true, true, ""},
      {json{{"why", "x"}}, true, false, ""},
      {json::array(), true, false, ""},
      {json{{"ok", true}, {"why", 3}}, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply->dump() : "none");
    EXPECT_EQ(check_reply_value(c.reply).has_value(), c.value_ok);
    auto r = check_reply(c.reply);
    EXPECT_EQ(r.has_value(), c.resp_ok);
    if (!r && !c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // An ok of false is no error at this level. check_reply hands the reply back, and its caller has
  // to look at ok and why.
  auto passed = check_reply(json{{"ipc_refused", "yes"}, {"ok", false}, {"why", "w"}});
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->ok);
  EXPECT_EQ(passed->why, "w");
}

TEST(ControlClient, ReplyLimitAndTruncatedHeader) {
  ScriptedDaemon d;
  // A body of exactly 65536 bytes passes; one byte more is refused.
  std::string body = "\"" + std::string(65534, 'a') + "\"";
  // The two quotes count towards the limit: 65534 letters make a body of 65536 bytes, and the
  // parsed string is 65534 long again.
  d.answer_bytes(testing::frame(body));
  auto ok = d.run(status_exchange("/x"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->get<std::string>().size(), 65534u);

  d.answer_bytes(testing::frame("\"" + std::string(65535, 'a') + "\""));
  auto big = d.run(status_exchange("/x"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "消息太大：65537 字节");

  // The length argument is needed because the literal starts with a zero byte and would otherwise
  // give an empty string. Two bytes are half of the four-byte length header, and a reply cut off
  // there reads as no reply.
  d.answer_bytes(std::string("\0\0", 2));
  auto none = d.run(status_exchange("/x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tolva 没回");
}

TEST(ControlClient, NoDaemonNamesTheSocketPath) {
  ScriptedDaemon d;  // no script: the connection fails
  auto r = d.run(status_exchange("/data/dir"));
  ASSERT_FALSE(r);
  // error_chain puts the cause after the outer message; here the cause is the text of the
  // connector's own not_found error.
  EXPECT_EQ(error_chain(r.error()),
            "连不上本机的 tolva（/data/dir/tolva.sock）：后台没起来？: No such file or directory "
            "(os error 2)");
}

TEST(ControlClient, SettingsAndAccountNeedBooleanOk) {
  struct Case {
    json reply;
    std::string error;  // empty: success
  };
  // The string "true" is refused just like false, and a refusal without why gets the default text.
  const Case cases[] = {
      {json{{"ok", true}, {"name", "n"}}, ""},
      {json{{"ok", false}}, "不行"},
      {json{{"ok", "true"}}, "不行"},
      {json{{"ok", false}, {"why", "term_keep 要是 0～10080 的分钟数"}},
       "term_keep 要是 0～10080 的分钟数"},
  };
  for (const auto& c : cases) {
    ScriptedDaemon d;
    d.answer({c.reply});
    auto r = d.run(settings_exchange("/x", json{{"port", 5}}));
    EXPECT_EQ(r.has_value(), c.error.empty());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    ASSERT_EQ(d.requests.size(), 1u);
    EXPECT_EQ(d.requests[0], (json{{"op", "settings"}, {"set", {{"port", 5}}}}));
  }
  ScriptedDaemon d;
  d.answer({json{{"ok", true}}});
  // A read of the settings sends "set" as an explicit null rather than leaving the key out.
  ASSERT_TRUE(d.run(settings_exchange("/x", std::nullopt)));
  EXPECT_EQ(d.requests[0], (json{{"op", "settings"}, {"set", nullptr}}));
}

TEST(ControlClient, AuthRequestWording) {
  struct Case {
    json reply;
    std::string error;
  };
  // With offline true the error says that the password was not delivered. With offline false or
  // missing it names the peer, and the colon stays even when there is no why.
  const Case cases[] = {
      {json{{"ok", true}}, ""},
      {json{{"ok", false}, {"offline", true}, {"why", "连不上对方"}},
       "连不上对方（密码还没交给对方）"},
      {json{{"ok", false}, {"offline", false}, {"why", "密码不对"}}, "123 不认这个密码：密码不对"},
      {json{{"ok", false}}, "123 不认这个密码："},
  };
  for (const auto& c : cases) {
    ScriptedDaemon d;
    d.answer({c.reply});
    auto r = d.run(auth_request("/x", "123", "secret-pw"));
    EXPECT_EQ(r.has_value(), c.error.empty());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error);
    }
    EXPECT_EQ(d.requests.at(0), (json{{"op", "auth"}, {"peer", "123"}, {"password", "secret-pw"}}));
  }
}

TEST(ControlClient, OpenViaDaemon) {
  {
    ScriptedDaemon d;
    d.answer({json{{"ok", true}}});
    auto r = d.run(open_via_daemon("/x", "1.2.3.4:5", vq::msg::req::List{"~"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->note, "");
    // The typed request travels under "req", with its kind in "svc" and its fields beside it.
    EXPECT_EQ(
        d.requests.at(0),
        (json{{"op", "open"}, {"peer", "1.2.3.4:5"}, {"req", {{"svc", "list"}, {"path", "~"}}}}));
  }
  {
    ScriptedDaemon d;
    d.answer({json{{"ok", false}}});
    auto r = d.run(open_via_daemon("/x", "p", vq::msg::req::List{"~"}));
    ASSERT_FALSE(r);
    // Unlike the settings exchange, a refused open without why puts no default text in its place.
    EXPECT_EQ(r.error().message(), "");
  }
  {
    ScriptedDaemon d;
    // With no replies the script ends right after reading the request, which closes the socket
    // before a header arrives.
    d.answer({});
    auto r = d.run(open_via_daemon("/x", "p", vq::msg::req::List{"~"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tolva 没回");
  }
}

}  // namespace
}  // namespace vqs
