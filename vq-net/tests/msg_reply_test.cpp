// Tests of the reply records, the password exchange records and the requester's challenge check.
#include "vq-net/msg_reply.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/tests/record_checks.hpp"

namespace {

using vq::msg::Challenge;
using vq::msg::Proof;
using vq::msg::Reply;
using vq::msg::Resp;
namespace rec = vq::rec;
using vq::test::read;
using vq::test::read_error;
using vq::test::write;

TEST(ReplyRecords, WriteLeavesOutWhatTheFormSays) {
  struct Case {
    Resp resp;
    Reply reply;
    const char* resp_json;
    const char* reply_json;
  };
  const Case cases[] = {
      {{true, std::nullopt},
       {true, std::nullopt, std::nullopt},
       R"({"ok":true})",
       R"({"ok":true,"why":null})"},
      {{false, "不让连"},
       {false, "不让连", std::string(vq::msg::kAuthPasswordOrAsk)},
       R"({"ok":false,"why":"不让连"})",
       R"({"ok":false,"why":"不让连","auth":"password_or_ask"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.resp), c.resp_json);
    EXPECT_EQ(write(c.reply), c.reply_json);
    EXPECT_EQ(read<Resp>(c.resp_json), c.resp);
    EXPECT_EQ(read<Reply>(c.reply_json), c.reply);
  }
}

TEST(ReplyRecords, EachReaderTakesTheOthersOutput) {
  // A Resp reader skips `auth`; a Reply reader takes a missing `why` and `auth` as none.
  EXPECT_EQ(read<Resp>(R"({"ok":false,"why":"要密码","auth":"password"})"),
            (Resp{false, "要密码"}));
  EXPECT_EQ(read<Reply>(R"({"ok":true})"), (Reply{true, std::nullopt, std::nullopt}));
  EXPECT_EQ(read<Resp>(R"({"ok":true,"why":null})"), (Resp{true, std::nullopt}));
}

TEST(ReplyRecords, OkIsRequiredAndNotNull) {
  EXPECT_EQ(read_error<Resp>(R"({"why":"x"})"), "missing field `ok` at line 1 column 11");
  EXPECT_EQ(read_error<Reply>(R"({"why":"x","auth":"denied"})"),
            "missing field `ok` at line 1 column 27");
  EXPECT_NE(read_error<Reply>(R"({"ok":null})").find("invalid type: null, expected a boolean"),
            std::string::npos);
  EXPECT_FALSE(rec::from_json<Resp>(R"({"ok":"true"})"));
  EXPECT_FALSE(rec::from_json<Resp>(R"({"ok":1})"));
}

TEST(ChallengeRecord, RoundTripAndRequiredMembers) {
  const Challenge c{"00ff", 100000, "ab"};
  EXPECT_EQ(write(c), R"({"salt":"00ff","iters":100000,"nonce":"ab"})");
  EXPECT_EQ(read<Challenge>(R"({"nonce":"ab","iters":100000,"salt":"00ff","x":[1]})"), c);

  const char* bad[] = {
      R"({"salt":"00","iters":1})",
      R"({"salt":"00","nonce":"00"})",
      R"({"iters":1,"nonce":"00"})",
      R"({"salt":"00","iters":4294967296,"nonce":"00"})",
      R"({"salt":"00","iters":-1,"nonce":"00"})",
      R"({"salt":"00","iters":"1","nonce":"00"})",
      R"({"salt":null,"iters":1,"nonce":"00"})",
  };
  for (const char* text : bad) EXPECT_FALSE(rec::from_json<Challenge>(text)) << text;
  EXPECT_EQ(read<Challenge>(R"({"salt":"","iters":4294967295,"nonce":""})").iters, 4294967295u);
}

TEST(ProofRecord, PasswordAndKeyProofs) {
  const Proof password{std::string(64, 'a'), std::nullopt, std::nullopt};
  const Proof key{"", "a2V5", "c2ln"};
  EXPECT_EQ(write(password), R"({"proof":")" + std::string(64, 'a') + R"("})");
  EXPECT_EQ(write(key), R"({"proof":"","key":"a2V5","sig":"c2ln"})");
  EXPECT_EQ(read<Proof>(write(password)), password);
  EXPECT_EQ(read<Proof>(write(key)), key);
  EXPECT_EQ(read<Proof>(R"({"proof":"ab","key":null})"), (Proof{"ab", std::nullopt, std::nullopt}));

  EXPECT_EQ(read_error<Proof>(R"({"key":"a2V5","sig":"c2ln"})"),
            "missing field `proof` at line 1 column 27");
}

TEST(CheckChallenge, IterationBoundsAndHexTexts) {
  struct Case {
    Challenge challenge;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {{"00", 10'000, "00"}, nullptr},
      {{"00", 5'000'000, "00"}, nullptr},
      {{"", 100000, ""}, nullptr},
      {{"00AbcD", 100000, "ff"}, nullptr},
      {{"00", 0, "00"}, "对方要的迭代次数不对：0"},
      // A count this low would make an offline dictionary attack on the typed password cheap.
      {{"00", 1, "00"}, "对方要的迭代次数不对：1"},
      {{"00", 9'999, "00"}, "对方要的迭代次数不对：9999"},
      {{"00", 5'000'001, "00"}, "对方要的迭代次数不对：5000001"},
      // The count is checked before the texts.
      {{"zzz", 0, "00"}, "对方要的迭代次数不对：0"},
      {{"abc", 100000, "00"}, "十六进制长度不对"},
      {{"00", 100000, "0"}, "十六进制长度不对"},
      {{"zz", 100000, "00"}, "不是十六进制"},
      {{"00", 100000, "0g"}, "不是十六进制"},
      // An odd length wins over a bad digit; the salt is looked at before the nonce.
      {{"0g0", 100000, "00"}, "十六进制长度不对"},
      {{"0x", 100000, "0"}, "不是十六进制"},
      {{"\n0", 100000, "00"}, "不是十六进制"},
      {{"é", 100000, "00"}, "不是十六进制"},
  };
  for (const auto& c : cases) {
    auto r = vq::msg::check_challenge(c.challenge);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.challenge.salt << ": " << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << c.challenge.salt;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(CheckChallenge, DecodesSaltAndNonce) {
  auto r = vq::msg::check_challenge({"00Ff10", 100000, "a5"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->salt, (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_EQ(r->iters, 100000u);
  EXPECT_EQ(r->nonce, (std::vector<std::uint8_t>{0xa5}));
}

}  // namespace
