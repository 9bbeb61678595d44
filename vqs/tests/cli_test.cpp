// The entry's pieces: usage text, error line and hints, approval wait, numbers, texts, --dir.
#include "vqs/cli.hpp"

#include <gtest/gtest.h>

#include "vqs/commands.hpp"

namespace vqs {
namespace {

TEST(Usage, FortyLinesWithTwoEmpty) {
  std::string_view text = usage_text();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string_view::npos) << "every line ends with a line feed";
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines[0], "用法：");
  EXPECT_EQ(lines[12], "  vqs <ID> shell -c \"命令\"");
  EXPECT_TRUE(lines[31].empty());
  EXPECT_TRUE(lines[37].empty());
  EXPECT_EQ(lines[32], "本机当被控端的设置（马上生效）：");
  EXPECT_TRUE(lines[39].starts_with("配置目录：--dir 目录"));
}

TEST(ErrorLine, ChainAndHints) {
  Error e = Error::msg("No such file or directory (os error 2)")
                .context("连不上本机的 tolva（/d/tolva.sock）：后台没起来？");
  EXPECT_EQ(
      error_chain(e),
      "连不上本机的 tolva（/d/tolva.sock）：后台没起来？: No such file or directory (os error 2)");
  struct Case {
    std::string message;
    std::size_t hints;
    bool password_first;
  };
  const Case cases[] = {
      {"对方要密码", 1, true},
      {"对方没开「终端」", 1, false},
      {"要密码，也没开「终端」", 2, true},
      {"别的", 0, false},
  };
  for (const auto& c : cases) {
    auto hints = error_hints(c.message);
    ASSERT_EQ(hints.size(), c.hints) << c.message;
    if (c.hints > 0 && c.password_first) {
      EXPECT_TRUE(hints[0].starts_with("（对方要密码"));
    }
    if (c.hints == 1 && !c.password_first) {
      EXPECT_TRUE(hints[0].starts_with("（要被连的那台自己开"));
    }
  }
}

TEST(ApprovalWait, AppliesOnlyWithoutPasswordAndBelowFifteen) {
  const std::string ask = "对方要密码，或者等那边点「允许」";
  struct Case {
    std::string message;
    std::optional<std::string> password;
    int retries;
    bool applies;
  };
  const Case cases[] = {
      {ask, std::nullopt, 0, true},           {ask, std::string(), 14, true},
      {ask, std::nullopt, 15, false},         {ask, std::string("pw"), 0, false},
      {"对方要密码", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_wait_applies(c.message, c.password, c.retries), c.applies)
        << c.message << " " << c.retries;
  }
  EXPECT_EQ(approval_wait_note("x"),
            "vqs：x——等着（也可以 VQS_PASSWORD=密码 vqs …，或者先 vqs <ID> auth）");
}

TEST(Numbers, UnsignedParseTexts) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const Case cases[] = {
      {"80", 65535, 80, ""},
      {"+80", 65535, 80, ""},
      {"65535", 65535, 65535, ""},
      {"65536", 65535, std::nullopt, "number too large to fit in target type"},
      {"", 65535, std::nullopt, "cannot parse integer from empty string"},
      {"+", 65535, std::nullopt, "invalid digit found in string"},
      {"-80", 65535, std::nullopt, "invalid digit found in string"},
      {"8a", 65535, std::nullopt, "invalid digit found in string"},
      {"4294967295", UINT32_MAX, 4294967295u, ""},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = parse_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_TRUE(std::isinf(*parse_float("inf")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  EXPECT_EQ(parse_float("-2e1"), -20.0);
  EXPECT_FALSE(parse_float("1,5"));
  EXPECT_FALSE(parse_float(""));
}

TEST(Texts, PaddingFloatsAndTimes) {
  EXPECT_EQ(pad_right("中文", 6), "中文    ");
  EXPECT_EQ(pad_right("toolongtext", 4), "toolongtext");
  EXPECT_EQ(pad_left("7", 3), "  7");
  EXPECT_EQ(shortest_float(12.0), "12");
  EXPECT_EQ(shortest_float(12.5), "12.5");
  EXPECT_EQ(shortest_float(0.1), "0.1");
  EXPECT_EQ(shortest_float(1e21), "1000000000000000000000");
  EXPECT_EQ(fixed1(12.345), "12.3");
  EXPECT_EQ(format_month_time(0), "01-01 00:00:00");
  EXPECT_EQ(format_month_time(951782400 + 3661), "02-29 01:01:01");  // 2000-02-29
  EXPECT_EQ(format_utc_minute(0), "1970-01-01 00:00");
  EXPECT_EQ(format_utc_minute(-60), "1969-12-31 23:59");
  EXPECT_EQ(strip_line_end("pw \r\n"), "pw ");
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

// A peer's clipboard on a terminal keeps its lines and tabs; nothing else in it reaches the
// terminal raw.
TEST(Texts, ShownLinesKeepLinesAndTabs) {
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"a\n\tb\r\nc", "a\n\tb\r\nc"},
      {"x\x1b]52;c;ZWNobyBwd25lZA==\x07\n", "x\\x1b]52;c;ZWNobyBwd25lZA==\\x07\n"},
      {"over\rwrite\r", "over\\x0dwrite\\x0d"},
      {"\x1b[2J\u202e\xff\n\n", "\\x1b[2J\\u{202e}\\xff\n\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_lines(c.text), c.shown) << c.shown;
}

TEST(Grammar, DirOptionAnywhere) {
  struct Case {
    Args args;
    std::optional<std::string> dir;
    Args rest;
  };
  const Case cases[] = {
      {{"status", "--dir", "D"}, "D", {"status"}},
      {{"--dir", "D", "status"}, "D", {"status"}},
      {{"status", "--json", "--dir", "D"}, "D", {"status", "--json"}},
      {{"--dir", "D", "x", "--dir", "E"}, "D", {"x", "--dir", "E"}},
      {{"status"}, std::nullopt, {"status"}},
  };
  for (const auto& c : cases) {
    auto line = take_dir_option(c.args);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->dir, c.dir);
    EXPECT_EQ(line->args, c.rest);
  }
  EXPECT_FALSE(take_dir_option({"status", "--dir"}));
  EXPECT_FALSE(take_dir_option({"--dir"}));
  EXPECT_TRUE(resolve_vqs_dir(std::string("rel")).is_absolute());
  EXPECT_TRUE(json_flag({"log", "20", "--json"}));
  EXPECT_FALSE(json_flag({"log", "--json=1"}));
  EXPECT_EQ(*parse_session_number("+7"), 7u);
  EXPECT_EQ(parse_session_number("x").error().message(), "会话号要是数字：x");
}

}  // namespace
}  // namespace vqs
