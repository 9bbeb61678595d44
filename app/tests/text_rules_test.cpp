// The text tables and their lookup, the labels of services and requests, the password rules and
// the missing-permission hint.
#include <QSet>
#include <gtest/gtest.h>

#include "app/core/format.hpp"
#include "app/core/ios_perm.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/password.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {
namespace {

// Pins down user-visible text: the English and Chinese tables agree, lookups fill in values or
// fall back, and labels, ids and password messages come out exactly. The table test compares sets
// of names in braces, so their order may differ between the languages. Lookups through trIn name
// their language, while the labels, hints and password messages follow the process's default
// locale. Tests that depend on that locale set it first and put the system's back at the end,
// since it is shared state.
QSet<QString> placeholders(const QString& text) {
  QSet<QString> out;
  for (qsizetype open = text.indexOf('{'); open >= 0; open = text.indexOf('{', open + 1)) {
    const qsizetype close = text.indexOf('}', open);
    // An unclosed brace gives close = -1 and adds nothing. In "claims {id}, not" open is 7 and
    // close is 10, so mid(8, 2) yields "id".
    if (close > open) out.insert(text.mid(open + 1, close - open - 1));
  }
  return out;
}

TEST(Texts, BothTablesHoldEveryKeyInOneOrder) {
  QSet<QString> seen;
  for (std::size_t i = 0; i < kTextCount; ++i) {
    const QString key = kEnglishTexts[i].key;
    // Rows are paired by index, so a key inserted in one table only shifts the rest and fails from
    // that row on.
    EXPECT_EQ(key, QString(kChineseTexts[i].key)) << i;
    EXPECT_FALSE(seen.contains(key)) << key.toStdString();
    seen.insert(key);
    const QString en = QString::fromUtf8(kEnglishTexts[i].text);
    const QString zh = QString::fromUtf8(kChineseTexts[i].text);
    EXPECT_FALSE(en.isEmpty()) << key.toStdString();
    EXPECT_FALSE(zh.isEmpty()) << key.toStdString();
    EXPECT_EQ(placeholders(en), placeholders(zh)) << key.toStdString();
  }
  EXPECT_EQ(seen.size(), static_cast<qsizetype>(kTextCount));
  EXPECT_EQ(QString(kEnglishTexts[0].key), "app");
  EXPECT_EQ(QString(kEnglishTexts[kTextCount - 1].key), "usb_vqs");
}

// The texts this Linux desktop shows about itself name its own mechanisms: no Windows service
// commands, UAC, PC or taskbar, and the product by its name.
TEST(Texts, ThisDesktopsOwnWords) {
  const char* const keys[] = {"daemon_svc_lin",      "first_step1",     "serial_no_windows",
                              "close_tray_hint",     "close_quit_hint", "close_quit_hint_out",
                              "quit_svc_failed_hint"};
  const char* const foreign[] = {"UAC",      "Windows",  "this PC", "the PC",          "taskbar",
                                 "Halverin", "sc start", "任务栏",  "以管理员身份运行"};
  for (const char* lang : {"en", "zh"}) {
    for (const char* key : keys) {
      const QString text = trIn(lang, key);
      // A lookup that finds nothing returns the key itself, so this catches a missing entry that
      // the word checks below would let pass.
      EXPECT_NE(text, key) << lang << " " << key;
      for (const char* word : foreign) {
        EXPECT_FALSE(text.contains(QString::fromUtf8(word))) << lang << " " << key << ": " << word;
      }
    }
  }
  EXPECT_TRUE(trIn("en", "daemon_svc_lin").contains("systemd"));
  EXPECT_TRUE(trIn("en", "first_step1").contains("tolva"));
  EXPECT_TRUE(trIn("zh", "first_step1").contains("tolva"));
}

// The hint under the clipboard sync switch shows with the switch off too: it says what "on"
// does instead of saying the sync is on.
TEST(Texts, TheSyncHintHoldsWhicheverWayTheSwitchStands) {
  EXPECT_TRUE(trIn("en", "clip_keep_hint").startsWith("When on, "))
      << trIn("en", "clip_keep_hint").toStdString();
  EXPECT_TRUE(trIn("zh", "clip_keep_hint").startsWith("开着就"))
      << trIn("zh", "clip_keep_hint").toStdString();
}

TEST(Texts, LookupAndPlaceholders) {
  EXPECT_EQ(trIn("en", "no_such_key"), "no_such_key");
  EXPECT_EQ(trIn("zh", "no_such_key"), "no_such_key");
  EXPECT_EQ(trIn("en", "claimed_id", {{"id", "123 456 789"}}),
            "claims 123 456 789, not verified by the server");
  EXPECT_EQ(trIn("en", "claimed_id"), "claims {id}, not verified by the server");
  EXPECT_EQ(trIn("zh", "claimed_id", {{"id", "1"}}), "自称 1，没经服务器核实");
  EXPECT_EQ(trIn("fr", "ok"), "确定") << "every language but en is Chinese";
  EXPECT_EQ(trIn("en", "secs_n", {{"n", 5}}), "5 s");
  // Values are put in one after the other.
  EXPECT_EQ(trIn("en", "link_bad", {{"url", "{x}"}, {"x", "y"}}), "Cannot understand this link: y");
}

TEST(Texts, Locale) {
  EXPECT_EQ(localeOf("en").language(), QLocale::English);
  for (const char* lang : {"zh", "de", ""}) {
    EXPECT_EQ(localeOf(lang).language(), QLocale::Chinese) << lang;
    EXPECT_EQ(localeOf(lang).territory(), QLocale::China) << lang;
  }
}

TEST(Texts, ServiceAndRequestLabels) {
  // The process's state has no settings: the system language decides; English here.
  QLocale::setDefault(QLocale(QLocale::English));
  ASSERT_EQ(Tolva::I().lang(), "en");
  EXPECT_EQ(svcLabel("gui"), "gui");
  EXPECT_EQ(svcLabel("desktop"), "Remote desktop");
  EXPECT_EQ(svcLabel("joy"), "Remote driving");
  // With both fields given, what decides; the request with svc alone, two checks below, falls back
  // to the service's label.
  EXPECT_EQ(askLabel({{"what", "present:dir:/home/u/照片"}, {"svc", "present"}}),
            "show you one of their folders");
  EXPECT_EQ(askLabel({{"what", "audio:play"}}), "play sound on your speaker (intercom)");
  EXPECT_EQ(askLabel({{"svc", "desktop"}}), "Remote desktop");
  EXPECT_EQ(askLabel(Json::object()), "");
  EXPECT_EQ(IosPerm::hint(),
            "Tolva is not allowed to use the Microphone. Turn it on in Settings → Tolva (or find "
            "Tolva under Settings → Privacy & Security), then try again.");
  // The same Tolva::I() has to follow the new default at once, so the language must not be fixed
  // at first use.
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  EXPECT_EQ(Tolva::I().lang(), "zh");
  EXPECT_EQ(svcLabel("file"), "文件");
  EXPECT_EQ(IosPerm::hint(),
            "没给 Tolva 用麦克风。到「设置 → Tolva」里把麦克风打开（也可以在「设置 → "
            "隐私与安全性」里找到 "
            "Tolva），再回来试一次。");
  QLocale::setDefault(QLocale::system());
}

TEST(Password, Rules) {
  // Full-width forms lie 0xFEE0 above ASCII: Ａ is U+FF21 and becomes U+0041. The ideographic space
  // U+3000 lies outside that run and needs its own mapping to a plain space.
  EXPECT_EQ(normPassword(QString::fromUtf8("ＡＢｃ１２３！～　x")), "ABc123!~ x");
  EXPECT_EQ(passwordProblem(normPassword(QString::fromUtf8("ｐａｓｓ　ｗｏｒｄ"))), std::nullopt);
  EXPECT_EQ(passwordProblem(" ~plain~ "), std::nullopt);
  QLocale::setDefault(QLocale(QLocale::English));
  // A tab is ASCII yet refused like the others, so the accepted range is narrower than ASCII;
  // spaces, even at the ends, and tildes pass above.
  for (const char* bad : {"tab\there", "caf\xc3\xa9", "中文"}) {
    EXPECT_EQ(passwordProblem(QString::fromUtf8(bad)), trIn("en", "pw_not_ascii")) << bad;
  }
  EXPECT_EQ(pwWhy("对方说：密码不对（还能试 3 次）"),
            "对方说：密码不对（还能试 3 次） " + trIn("en", "pw_wrong_hint"));
  EXPECT_EQ(pwWhy("连不上"), "连不上");
  QLocale::setDefault(QLocale::system());
}

TEST(Texts, FormattedIds) {
  EXPECT_EQ(fmtId("123456789"), "123 456 789");
  EXPECT_EQ(fmtId("1234"), "1 234");
  EXPECT_EQ(fmtId("fp:0123456789abcdef"), QString("fp:01234567") + QChar(0x2026));
  EXPECT_EQ(fmtId("fp:0123"), "fp:0123");
  EXPECT_EQ(fmtId("my host"), "my host");
  // Ten characters over a limit of 4 keep two at each end; the mark and its spaces come on top of
  // the limit.
  EXPECT_EQ(cutMiddle("abcdefghij", 4), "ab … ij");
  EXPECT_EQ(cutMiddle("abcd", 4), "abcd");
  const QString faces = QString::fromUtf8("😀😀😀😀😀😀");  // three pairs each side of a cut
  // Each face is two UTF-16 units, so three units on each side, half of the limit of 6, would cut
  // through a pair.
  for (const QString& cut : {cutMiddle(faces, 5), cutMiddle(faces, 6)}) {
    EXPECT_FALSE(cut.front().isLowSurrogate() || cut.back().isHighSurrogate());
    EXPECT_TRUE(cut.contains(QString::fromUtf8("😀 … 😀"))) << cut.toStdString();
  }
}

}  // namespace
}  // namespace tolva::ui
