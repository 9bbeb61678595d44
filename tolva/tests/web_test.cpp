// Tests of the web client: URL and request form, reply parsing, the service's message, and whole
// exchanges with a loopback HTTP/HTTPS server (inside a private network namespace).
#include "tolva/account/web.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/tests/web_test_server.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tolva::test::After;
using tolva::test::json_reply;
using tolva::test::Script;
using tolva::test::WebTestServer;

// ---- reply parsing ---------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::string bytes;
  std::optional<std::uint16_t> status;  // none: an error
  // Parsed document or, for a body that is not one JSON document, the text itself as a JSON
  // string. An empty or blank body gives null. Not compared in error rows, which put null here as
  // filler.
  json value;
  // The full error text, compared when status is empty; rows with a status leave it blank.
  std::string error;
};

// Feeds complete reply bytes to the parser without a socket, so the end of the string plays the
// part of the closed connection.
TEST(ParseWebReply, Table) {
  // Chunk sizes are hex: in "extension", 1A is 26 and ";name=value" is dropped before parsing. In
  // "data without crlf then size", size 1 takes "[", the next line "2" is read at once as a size
  // and takes "1]", which joins to "[1]"; the line break after chunk data is therefore optional.
  // In "size overflow", 17 hex digits do not fit in 64 bits. A Content-Length of 2 does not cut
  // "[1,2]", since the whole rest of the bytes is the body.
  const std::vector<ReplyCase> cases = {
      {"empty body", "HTTP/1.1 204 No\r\n\r\n", 204, nullptr, ""},
      {"blank body", "HTTP/1.1 200 OK\r\n\r\n \r\n\t\n", 200, nullptr, ""},
      {"json null", "HTTP/1.1 200 OK\r\n\r\nnull", 200, nullptr, ""},
      {"object", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n {\"a\":1} \n", 200, json{{"a", 1}}, ""},
      {"spaces and tab", "HTTP/1.1  \t 404   Not Found\r\n\r\n", 404, nullptr, ""},
      {"plus status", "HTTP/1.1 +200 OK\r\n\r\n", 200, nullptr, ""},
      {"content-length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[1,2]", 200,
       json{1, 2}, ""},
      {"two documents", "HTTP/1.1 200 OK\r\n\r\n{} {}", 200, "{} {}", ""},
      {"not json", "HTTP/1.1 500 E\r\n\r\nbad gateway", 500, "bad gateway", ""},
      {"invalid utf-8 body",
       "HTTP/1.1 200 OK\r\n\r\nA\xff"
       "B",
       200,
       "A\xEF\xBF\xBD"
       "B",
       ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1,2]\r\n0\r\n\r\n",
       200, json{1, 2}, ""},
      {"gzip, chunked any case",
       "HTTP/1.1 200 OK\r\nTRANSFER-encoding: gzip, Chunked\r\n\r\n2\r\n{}\r\n0\r\n", 200,
       json::object(), ""},
      {"space before colon is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200,
       "2\r\n{}\r\n0\r\n\r\n", ""},
      {"zero chunk alone ends", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", 200,
       nullptr, ""},
      {"extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;name=value\r\n" +
           std::string(26, 'x') + "\r\n0\r\n\r\n",
       200, std::string(26, 'x'), ""},
      {"data without crlf then size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\n[2\r\n1]\r\n0\r\n\r\n",
       200, json{1}, ""},
      {"too short", "HTT", std::nullopt, nullptr, "回的不是 HTTP"},
      {"no terminator", "HTTP/1.1 200 OK\r\n", std::nullopt, nullptr, "回的不是 HTTP"},
      {"only version", "HTTP/1.1\r\n\r\n", std::nullopt, nullptr, "回的不是 HTTP"},
      {"status too big", "HTTP/1.1 65536 X\r\n\r\n", std::nullopt, nullptr, "回的不是 HTTP"},
      {"status letters", "HTTP/1.1 2OO X\r\n\r\n", std::nullopt, nullptr, "回的不是 HTTP"},
      {"chunk body too short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5",
       std::nullopt, nullptr, "分块不完整"},
      {"chunk data short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       std::nullopt, nullptr, "分块不完整"},
      {"no next size line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
       std::nullopt, nullptr, "分块不完整"},
      {"size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\n", std::nullopt,
       nullptr, "分块长度不对：1FFFFFFFFFFFFFFFF：number too large to fit in target type"},
      {"size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n g \r\nx",
       std::nullopt, nullptr, "分块长度不对：g：invalid digit found in string"},
      {"size line not utf-8", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xff\r\n",
       std::nullopt, nullptr, "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const ReplyCase& c : cases) {
    // Puts the row's name on failures from the assertions below, which would otherwise show the
    // same source position for each row.
    SCOPED_TRACE(c.name);
    vq::Result<tolva::WebReply> r = tolva::parse_web_reply(c.bytes);
    if (c.status) {
      // The fatal form is needed because the next lines dereference r. It leaves the whole test,
      // so the rows after a failing one do not run.
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, *c.status);
      EXPECT_EQ(r->value, c.value);
    } else {
      ASSERT_FALSE(r);
      // An error is judged by its complete text, including the offending chunk size and the number
      // parser's reason, so rewording the message breaks these rows.
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Checks which part of a parsed reply is shown as the service's message, and how that text is
// shortened.
TEST(ReplyErrorText, Table) {
  // 200 characters, with the z's at the very end: the expected result is the first 120, all of
  // them a.
  const std::string long_text = std::string(190, 'a') + std::string(10, 'z');
  std::string chinese;
  // Each character takes three UTF-8 bytes, so this is 130 characters in 390 bytes. The expected
  // 120 * 3 = 360 bytes show that the limit counts characters; a limit of 120 bytes would leave 40
  // of them.
  for (int i = 0; i < 130; ++i) chinese += "字";
  // A plain string is its own message. In an object the presence of "error" decides: with a null
  // "error" the result is empty although "msg" holds text, and "msg" is used when "error" is
  // absent. Values that are not strings, arrays and null give an empty message.
  const std::vector<std::pair<json, std::string>> cases = {
      {"short", "short"},
      {long_text, std::string(120, 'a')},
      {chinese, chinese.substr(0, 120 * 3)},
      {json{{"error", "bad code"}, {"msg", "m"}}, "bad code"},
      {json{{"error", nullptr}, {"msg", "m"}}, ""},
      {json{{"error", 5}}, ""},
      {json{{"msg", "try later"}}, "try later"},
      {json{{"msg", 1}}, ""},
      {json::object(), ""},
      {json{1, 2}, ""},
      {nullptr, ""},
  };
  // The JSON value is printed on failure because these rows carry no name.
  for (const auto& [value, text] : cases) EXPECT_EQ(tolva::reply_error_text(value), text) << value;
}

// ---- URL and request -------------------------------------------------------------------------

TEST(ParseWebUrl, Table) {
  struct Case {
    std::string url;
    // Empty for a URL that must be refused; then the error text is compared instead.
    std::optional<tolva::WebTarget> target;
    std::string error;
  };
  // The target keeps the authority as written next to the split host and port: "h:+443" stays in
  // the second member, which becomes the Host header, while the port is read as 443. Without a
  // colon the port comes from the scheme, 443 or 80, but a colon with nothing after it is an error
  // and does not fall back. A missing path becomes "/", a space in the path is kept as is, and the
  // scheme must be lower case.
  const std::vector<Case> cases = {
      {"https://example.org", tolva::WebTarget{true, "example.org", "/", "example.org", 443}, ""},
      {"http://h.example:8080/api/x?y=1",
       tolva::WebTarget{false, "h.example:8080", "/api/x?y=1", "h.example", 8080}, ""},
      {"https://h:+443/", tolva::WebTarget{true, "h:+443", "/", "h", 443}, ""},
      {"http://h/a b", tolva::WebTarget{false, "h", "/a b", "h", 80}, ""},
      {"https://h:/x", std::nullopt, "端口不对：h:：cannot parse integer from empty string"},
      {"https://h:65536", std::nullopt,
       "端口不对：h:65536：number too large to fit in target type"},
      {"HTTPS://h/", std::nullopt, "网址不对：HTTPS://h/"},
      {"ftp://h/", std::nullopt, "网址不对：ftp://h/"},
      {"https:/", std::nullopt, "网址不对：https:/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    vq::Result<tolva::WebTarget> t = tolva::parse_web_url(c.url);
    if (c.target) {
      ASSERT_TRUE(t) << t.error().text();
      // Compares the whole target at once, so a mismatch in one member fails the row.
      EXPECT_EQ(*t, *c.target);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), c.error);
    }
  }
}

// Compares the request byte for byte, so header order and spelling are part of what is checked, as
// is the version in User-Agent, which has to be changed here together with the client's.
TEST(WebRequestBytes, HeadersInOrder) {
  const tolva::WebTarget get{true, "example.org", "/", "example.org", 443};
  // Without a token and a body, the Authorization, Content-Type and Content-Length headers are
  // left out altogether.
  EXPECT_EQ(tolva::web_request_bytes("GET", get, std::nullopt, std::nullopt),
            "GET / HTTP/1.1\r\nHost: example.org\r\nUser-Agent: tolva/1.0.28\r\n"
            "Accept: application/json\r\nConnection: close\r\n\r\n");

  const tolva::WebTarget post{false, "h:8080", "/api/login?x=1", "h", 8080};
  // The JSON object sorts its keys, so "b" comes out before "email" whatever the order here, and
  // the expected bytes stay stable.
  const json body = {{"email", "a@b.c"}, {"b", 1}};  // {"b":1,"email":"a@b.c"}: 23 bytes
  EXPECT_EQ(tolva::web_request_bytes("POST", post, std::string("tok"), body),
            "POST /api/login?x=1 HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: tolva/1.0.28\r\n"
            "Accept: application/json\r\nConnection: close\r\nAuthorization: Bearer tok\r\n"
            "Content-Type: application/json\r\nContent-Length: 23\r\n\r\n"
            "{\"b\":1,\"email\":\"a@b.c\"}");

  // Content-Length counts UTF-8 bytes: {"n":"设备"} is 8 + 6 bytes.
  const std::string with_text =
      tolva::web_request_bytes("POST", post, std::nullopt, json{{"n", "设备"}});
  EXPECT_NE(with_text.find("Content-Length: 14\r\n"), std::string::npos) << with_text;
}

// ---- exchanges on loopback -------------------------------------------------------------------

class WebExchange : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running, so tests of this fixture can rely on certs_
  // being set.
  void SetUp() override {
    if (std::getenv("TOLVA_CFG_NETNS") == nullptr) {
      GTEST_SKIP() << "no private network namespace (run tolva/tests/cfg_netns_test.sh)";
    }
    // Must come before the first HTTPS request: the call also writes the test authority's
    // certificate to a file and puts its path in the environment. The object is a function-local
    // static, so the pointer stays valid for the whole process.
    certs_ = &tolva::test::trusted_test_certs();
  }

  // Runs one exchange to its end on the calling thread and hands back the result, so tests read as
  // plain blocking code. The request is sent without a token. Since the io_context is new in each
  // call, a TLS session that a later call resumes has to be kept outside it.
  static vq::Result<tolva::WebReply> request(std::string method, std::string url,
                                             std::optional<json> body = std::nullopt,
                                             std::chrono::milliseconds limit = tolva::kWebLimit) {
    asio::io_context io;
    auto fut = asio::co_spawn(
        io,
        tolva::web_request(std::move(method), std::move(url), std::nullopt, std::move(body), limit),
        asio::use_future);
    // Returns once no work is left, so the coroutine has finished and get() does not block. An
    // exception thrown in the coroutine would come out of get().
    io.run();
    return fut.get();
  }

  // Null until SetUp has passed its check. Tests that want a plain HTTP server pass nullptr to it
  // instead of this.
  const tolva::test::TestCerts* certs_ = nullptr;
};

TEST_F(WebExchange, HttpsReplyAndRequestAsSent) {
  WebTestServer server(certs_, [](const std::string&) {
    return Script{json_reply(200, R"({"version":"1.0.29"})"), After::close_notify};
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/m.json";
  vq::Result<tolva::WebReply> r = request("POST", url, json{{"k", 1}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->value, json({{"version", "1.0.29"}}));
  // The server stores the request before it writes the reply, so it is present once the client has
  // its answer. The fatal check also guards the [0] below.
  ASSERT_EQ(server.requests().size(), 1u);
  // Content-Length is 7 for {"k":1}, and there is no Authorization line because the helper passes
  // no token.
  EXPECT_EQ(server.requests()[0],
            "POST /m.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: tolva/1.0.28\r\nAccept: application/json\r\n"
                "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
                "{\"k\":1}");
}

// A name resolves to several addresses (::1 has no server); the certificate names localhost.
TEST_F(WebExchange, HttpsByNameTriesEachAddress) {
  // After::drop ends the connection without close_notify. With a reply already received this is
  // expected to succeed; the first row of Failures expects an error for the same ending with
  // nothing received.
  WebTestServer server(certs_, [](const std::string&) {
    return Script{json_reply(302, "{}"), After::drop};
  });
  vq::Result<tolva::WebReply> r =
      request("GET", "https://localhost:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 302);  // returned, not followed
  // One stored request shows that the attempts on other addresses left none here and that the
  // redirect caused no second one.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WebExchange, Failures) {
  struct Case {
    const char* name;
    const tolva::test::TestCerts* certs;  // null: plain
    Script script;
    // Address the server binds to. It has to match the host in url_host, or the client would find
    // nothing listening.
    const char* ip;
    std::string url_host;  // placed before ":port"
    std::string error;     // "{port}" stands for the port
  };
  // Its certificate is not written to the file of extra authorities, so the client has no reason
  // to accept it, although it names the right address.
  static const tolva::test::TestCerts untrusted = tolva::test::TestCerts::self_signed();
  const std::vector<Case> cases = {
      {"closes before anything", certs_, Script{"", After::drop}, "127.0.0.1", "https://127.0.0.1",
       "peer closed connection without sending TLS close_notify"},
      {"untrusted certificate", &untrusted, Script{json_reply(200, "{}")}, "127.0.0.1",
       "https://127.0.0.1", "127.0.0.1 的 TLS 握手"},
      {"certificate for another address", certs_, Script{json_reply(200, "{}")}, "127.0.0.2",
       "https://127.0.0.2", "127.0.0.2 的 TLS 握手"},
      {"plain not http", nullptr, Script{"hello", After::drop}, "127.0.0.1", "http://127.0.0.1",
       "回的不是 HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference is fine because the server is destroyed, and its thread
    // joined, at the end of each pass.
    WebTestServer server(
        c.certs, [&c](const std::string&) { return c.script; }, c.ip);
    vq::Result<tolva::WebReply> r =
        request("GET", c.url_host + ":" + std::to_string(server.port()) + "/");
    ASSERT_FALSE(r);
    // Compares message() and prints the fuller text() on failure, since details of the TLS error
    // are not fixed by this test.
    EXPECT_EQ(r.error().message(), c.error) << r.error().text();
  }
}

// Each connection leaves its session behind, so the next request to the same host and port
// resumes (the third one the session the resumed second one was given).
TEST_F(WebExchange, LaterRequestsResumeTheSession) {
  WebTestServer server(certs_, [](const std::string&) {
    return Script{json_reply(200, "{}"), After::close_notify};
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
  for (int i = 0; i < 3; ++i) {
    vq::Result<tolva::WebReply> r = request("GET", url);
    ASSERT_TRUE(r) << r.error().text();
  }
  // One entry per completed handshake, in order. The first is false even if an earlier test had
  // used the same port, because each server makes its own ticket key and cannot open another
  // server's tickets.
  EXPECT_EQ(server.resumed(), (std::vector<bool>{false, true, true}));
}

TEST_F(WebExchange, NothingListening) {
  int port = 0;
  {
    // Borrows a free port from the system. Leaving the block closes the listening socket, so the
    // connection below is refused; the handler is not called.
    WebTestServer closed(nullptr, [](const std::string&) { return Script{}; });
    port = closed.port();
  }
  vq::Result<tolva::WebReply> r = request("GET", "http://127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连不上 127.0.0.1:" + std::to_string(port));
  // The failed connect must stay attached as the cause, since the message itself names just the
  // address.
  ASSERT_NE(r.error().cause(), nullptr);
}

// The cap applies to head and body together, as received, and a reply of exactly that size is
// still accepted.
TEST_F(WebExchange, ReplyCapIsEightMiB) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    WebTestServer server(certs_, [extra](const std::string&) {
      const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
      // The head is 19 bytes, so with a cap of 8388608 the body is 8388589 bytes for extra 0, and
      // one more byte puts the total over the cap.
      return Script{head + std::string(tolva::kWebReplyCap - head.size() + extra, 'x'),
                    After::close_notify};
    });
    vq::Result<tolva::WebReply> r =
        request("GET", "https://127.0.0.1:" + std::to_string(server.port()));
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().text();
      // A run of x is not JSON, so the value is a string holding the whole body; its length proves
      // nothing was cut.
      EXPECT_EQ(r->value.get_ref<const std::string&>().size(),
                tolva::kWebReplyCap - std::string("HTTP/1.1 200 OK\r\n\r\n").size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "回得太多");
    }
  }
}

// The limit covers the whole exchange: bytes arriving do not extend it.
TEST_F(WebExchange, LimitCoversTheWholeExchange) {
  // With hold the server goes silent after the head; with trickle it sends a space about every 100
  // ms, which would keep a timer restarted by each read from reaching 700 ms.
  for (const After after : {After::hold, After::trickle}) {
    WebTestServer server(certs_, [after](const std::string&) {
      return Script{"HTTP/1.1 200 OK\r\n\r\n", after};
    });
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    vq::Result<tolva::WebReply> r =
        request("GET", "https://" + authority + "/", std::nullopt, std::chrono::milliseconds(700));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), authority + " 15 秒没回");
  }
}

TEST_F(WebExchange, GetJsonJudgesTheStatus) {
  WebTestServer server(certs_, [](const std::string& req) {
    // The space after /ok makes the match cover the whole path, so "/okay" would get the 404.
    return req.starts_with("GET /ok ") ? Script{json_reply(200, "[1]")}
                                       : Script{json_reply(404, "{}")};
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  asio::io_context io;
  auto ok = asio::co_spawn(io, tolva::get_json(base + "/ok"), asio::use_future);
  io.run();
  vq::Result<json> got = ok.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, json{1});
  // run() leaves the context stopped when it runs out of work. Without restart() the next run()
  // would return at once and missing.get() would wait forever.
  io.restart();
  auto missing = asio::co_spawn(io, tolva::get_json(base + "/no"), asio::use_future);
  io.run();
  vq::Result<json> no = missing.get();
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().text(), base + "/no 回 404");
}

}  // namespace
