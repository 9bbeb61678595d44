// Tests of the C library's shared core: error and result texts, arguments, handles, the runtime.
#include "tolva-ffi/ffi_core.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva::ffi {
namespace {

TEST(ErrorText, CutsAtCharacterBoundaryAndTerminates) {
  struct Case {
    std::string text;
    std::int32_t len;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0123456789", 5, "0123"},    {"连本机的", 5, "连"}, {"连本机的", 7, "连本"},
      {"连本机的", 13, "连本机的"}, {"abc", 1, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buf(static_cast<std::size_t>(c.len) + 4, 'x');
    write_error_text(buf.data(), c.len, c.text);
    EXPECT_EQ(std::string(buf.data()), c.want) << c.text << " / " << c.len;
    EXPECT_EQ(buf[static_cast<std::size_t>(c.len)], 'x') << "wrote past the buffer";
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  write_error_text(untouched, 0, "abc");
  write_error_text(untouched, -3, "abc");
  write_error_text(nullptr, 10, "abc");
  EXPECT_EQ(untouched[0], 'x');
}

TEST(ResultText, WholeOrNothing) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(write_result_text(buf, 7, "1234567"), -1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(write_result_text(buf, 8, "1234567"), 7);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(write_result_text(nullptr, 8, "a"), -1);
  EXPECT_EQ(write_result_text(buf, 0, ""), -1);
}

TEST(DirArg, RefusesNullInvalidAndEmpty) {
  EXPECT_EQ(dir_arg(nullptr).error().text(), "目录是空指针");
  const char bad[] = {static_cast<char>(0xFF), 0};
  EXPECT_EQ(dir_arg(bad).error().text(), "目录不是 UTF-8");
  EXPECT_EQ(dir_arg("").error().text(), "目录是空的");
  EXPECT_EQ(*dir_arg("/tmp/a//"), "/tmp/a//");
}

TEST(Utf8, LossyReplacesEachBadSequence) {
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");  // a cut 3-byte character is one error
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8("连"), "连");
  EXPECT_FALSE(valid_utf8("\xC0\x80"));
  EXPECT_TRUE(valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Handles, CountFromOneAndFailedOpensTakeNoNumber) {
  HandleTable<int> table;
  EXPECT_EQ(table.insert(std::make_shared<int>(1)), 1);
  EXPECT_EQ(table.insert(std::make_shared<int>(2)), 2);
  std::shared_ptr<int> held = table.lookup(1);
  EXPECT_NE(table.remove(1), nullptr);
  EXPECT_EQ(*held, 1) << "a removed object lives while a call holds it";
  EXPECT_EQ(table.lookup(1), nullptr);
  EXPECT_EQ(table.remove(1), nullptr);
  EXPECT_EQ(table.insert(std::make_shared<int>(3)), 3) << "handles are never reused";
}

TEST(Guard, InternalFailuresBecomeTheirText) {
  char buf[128];
  const std::int64_t r = guarded<std::int64_t>(
      buf, sizeof buf, -1, []() -> vq::Result<std::int64_t> { throw Panic("x"); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(std::string(buf), "tolva-ffi 里 panic 了：x");
  guarded<std::int64_t>(buf, sizeof buf, -1, []() -> vq::Result<std::int64_t> { throw 42; });
  EXPECT_EQ(std::string(buf), "tolva-ffi 里 panic 了：");
  EXPECT_EQ(guarded<std::int64_t>(buf, sizeof buf, -1,
                                  []() -> vq::Result<std::int64_t> { return std::int64_t{7}; }),
            7);
}

TEST(Runtime, BlockOnRunsOnTheWorkersAndRefusesThem) {
  const int v = block_on([]() -> boost::asio::awaitable<int> {
    EXPECT_TRUE(on_runtime_thread());
    co_return 5;
  }());
  EXPECT_EQ(v, 5);
  EXPECT_FALSE(on_runtime_thread());
  const bool refused = block_on([]() -> boost::asio::awaitable<bool> {
    try {
      block_on([]() -> boost::asio::awaitable<int> { co_return 1; }());
    } catch (const Panic&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace tolva::ffi
