// The window program's rules without a window: the keys the grab swallows, the codes they
// travel with, the anchor of a pointer lock, and the hand-off between instances.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/window/handoff.hpp"
#include "app/window/instance.hpp"
#include "app/window/key_rules.hpp"
#include "app/window/test_hooks.hpp"

namespace tolva::window {
namespace {

struct KeyStep {
  std::uint32_t vk;
  bool down;
  bool foreground;
  bool swallowed;
};

struct SwallowCase {
  const char* name;
  std::vector<KeyStep> steps;
  std::set<std::uint32_t> heldAfter;
};

class Swallow : public testing::TestWithParam<SwallowCase> {};

TEST_P(Swallow, Steps) {
  std::set<std::uint32_t> held;
  int i = 0;
  for (const KeyStep& s : GetParam().steps) {
    EXPECT_EQ(shouldSwallowKey(s.vk, s.down, s.foreground, held), s.swallowed) << "step " << i;
    ++i;
  }
  EXPECT_EQ(held, GetParam().heldAfter);
}

constexpr std::uint32_t kShift = 0xA0, kOne = 0x31, kWin = 0x5B, kD = 0x44;

INSTANTIATE_TEST_SUITE_P(
    Keys, Swallow,
    testing::Values(SwallowCase{"ShiftOneInterleaved",
                                {{kShift, true, true, true},
                                 {kOne, true, true, true},
                                 {kShift, false, true, true},
                                 {kOne, false, true, true}},
                                {}},
                    SwallowCase{"WindowsKeyAndItsRelease",
                                {{kWin, true, true, true},
                                 {kD, true, true, true},
                                 {kD, false, true, true},
                                 {kWin, false, true, true}},
                                {}},
                    SwallowCase{"LockAndMediaKeysStayLocal",
                                {{0x14, true, true, false},
                                 {0x14, false, true, false},
                                 {0x90, true, true, false},
                                 {0x91, true, true, false},
                                 {0xA6, true, true, false},
                                 {0xAF, true, true, false},
                                 {0xB7, true, true, false},
                                 {0xE7, true, true, false},
                                 {0xA5, true, true, true}},
                                {0xA5}},
                    SwallowCase{"BackgroundPressAndItsRelease",
                                {{kD, true, false, false}, {kD, false, true, false}},
                                {}},
                    SwallowCase{"HeldKeyKeepsBeingSwallowedAfterLosingForeground",
                                {{kD, true, true, true},
                                 {kD, true, false, true},
                                 {kD, true, false, true},
                                 {kD, false, false, true},
                                 {kD, true, false, false}},
                                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Anchor, ScaledPointAndCentre) {
  const Anchor a = anchorOf(100, 50, 1.5, 1920, 1080);
  EXPECT_EQ(a.x, 150);
  EXPECT_EQ(a.y, 75);
  const Anchor c = anchorOf(-1, -1, 1.5, 1921, 1081);
  EXPECT_EQ(c.x, 960);
  EXPECT_EQ(c.y, 540);
  const Anchor t = anchorOf(10.9, -1, 1, 100, 50);
  EXPECT_EQ(t.x, 10) << "truncated";
  EXPECT_EQ(t.y, 25);
}

TEST(KeyCodes, ScanAndVirtualKey) {
  EXPECT_EQ(scanCodeOf(32), 0x20u);     // D
  EXPECT_EQ(scanCodeOf(125), 0xE05Bu);  // left Windows
  EXPECT_EQ(scanCodeOf(97), 0xE01Du);   // right Ctrl
  EXPECT_EQ(scanCodeOf(1), 0x01u);      // Escape
  EXPECT_EQ(virtualKeyOf('d'), 0x44u);
  EXPECT_EQ(virtualKeyOf(0xFFEB), 0x5Bu);  // Super_L
  EXPECT_EQ(virtualKeyOf(0xFFE5), 0x14u);  // Caps_Lock
  EXPECT_EQ(virtualKeyOf('1'), 0x31u);
  EXPECT_EQ(virtualKeyOf(0x1008FF13), 0xAFu);  // volume up
}

TEST(HandOff, MessageRoundTripAndBadInput) {
  const std::vector<std::string> args{"tolva-app", "tolva://123456789", "名字 with blanks"};
  const std::string m = encodeHandOff(args);
  ASSERT_EQ(m.substr(0, 4), "tlv1");
  const HandOffRead whole = readHandOff(m);
  ASSERT_EQ(whole.state, HandOffRead::State::done);
  EXPECT_EQ(whole.args, args);
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{7}, m.size() - 1}) {
    EXPECT_EQ(readHandOff(m.substr(0, cut)).state, HandOffRead::State::more) << cut;
  }
  EXPECT_EQ(readHandOff("tlv2").state, HandOffRead::State::bad);
  EXPECT_EQ(readHandOff(std::string("tlv1\x7f\0\0\0", 8)).state, HandOffRead::State::bad)
      << "over the limit, refused before the body comes";
  EXPECT_EQ(readHandOff(std::string("tlv1\0\0\0\2{}", 10)).state, HandOffRead::State::bad);
  EXPECT_EQ(readHandOff(std::string("tlv1\0\0\0\3[1]", 11)).state, HandOffRead::State::bad);
}

TEST(HandOff, WhatTheRunningInstanceTakes) {
  // A title that holds "--hidden" is neither a hidden start nor a hidden hand-off.
  const std::vector<std::string> titled{
      "tolva-app", "--title", "my --hidden box", "TOLVA://terminal/123456789",
      "tolva:",    "tolv:x",  "https://tolva:1"};
  const HandOff h = takeHandOff(titled);
  EXPECT_FALSE(h.stayHidden);
  EXPECT_EQ(h.links, (std::vector<std::string>{"TOLVA://terminal/123456789", "tolva:"}));
  EXPECT_FALSE(hasFlag(titled, "--hidden"));
  EXPECT_FALSE(hasFlag(titled, "--desk"));

  const HandOff hidden = takeHandOff({"tolva-app", "--hidden", "tolva://123456789"});
  EXPECT_TRUE(hidden.stayHidden);
  EXPECT_EQ(hidden.links.size(), 1u);
  EXPECT_TRUE(takeHandOff({"tolva:first-is-the-program"}).links.empty());
  EXPECT_FALSE(hasFlag({"/opt/--desk/tolva-app"}, "--desk")) << "the program name is not looked at";
  // Flags are whole arguments: a link whose query holds one starts no desk window.
  EXPECT_FALSE(hasFlag({"p", "tolva://connect/836394731?note=--desk"}, "--desk"));
  EXPECT_FALSE(hasFlag({"p", "x--des", "k"}, "--desk"));
  EXPECT_FALSE(hasFlag({"p", "--desk=1"}, "--desk"));
  EXPECT_TRUE(hasFlag({"p", "--desk", "836394731", "--display", "@0"}, "--desk"));
  EXPECT_TRUE(hasFlag({"p", "tolva://1", "--hidden"}, "--hidden"));
  EXPECT_FALSE(hasFlag({}, "--desk"));
}

// The instance's folder: another user who makes tolva-<uid> under the temporary directory first
// neither gets this user's lock and socket nor turns the single instance off.
TEST(InstanceDir, OnlyThisUsersFolder) {
  const bool root = ::geteuid() == 0;
  const std::string fixed = "/tolva-" + std::to_string(::getuid());
  enum class Want { runtime, temp, data, none };
  const struct {
    const char* what;
    mode_t runtimeMode;  // 0: no runtime directory
    int fixedOwner;      // -1: the name is free
    mode_t fixedMode;
    bool dataOthers;  // the data directory is someone else's
    Want want;
    bool needsRoot;
  } cases[] = {
      {"a private runtime directory", 0700, -1, 0, false, Want::runtime, false},
      {"a runtime directory others may read", 0755, -1, 0, false, Want::temp, false},
      {"no runtime directory, the name free", 0, -1, 0, false, Want::temp, false},
      {"the name this user's already", 0, static_cast<int>(::getuid()), 0700, false, Want::temp,
       false},
      {"the name this user's, others may read", 0, static_cast<int>(::getuid()), 0755, false,
       Want::data, false},
      {"the name taken by another user", 0, 65534, 0755, false, Want::data, true},
      {"the name taken, the data directory too", 0, 65534, 0700, true, Want::none, true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && !root) continue;
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    const std::string base = top.path().toStdString();
    const std::string runtime = base + "/run", temp = base + "/tmp";
    const std::string data = base + "/config/tolva";
    ASSERT_EQ(::mkdir(temp.c_str(), 0777), 0);
    if (c.runtimeMode != 0) {
      ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(runtime.c_str(), c.runtimeMode), 0);
    }
    if (c.fixedOwner >= 0) {
      ASSERT_EQ(::mkdir((temp + fixed).c_str(), 0700), 0);
      ASSERT_EQ(::chmod((temp + fixed).c_str(), c.fixedMode), 0);
      ASSERT_EQ(::chown((temp + fixed).c_str(), c.fixedOwner, c.fixedOwner), 0);
    }
    if (c.dataOthers) {
      ASSERT_EQ(::mkdir((base + "/config").c_str(), 0700), 0);
      ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
      ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
    }
    const std::optional<std::string> got =
        instanceDirAmong(c.runtimeMode != 0 ? runtime : std::string(), temp, data);
    const std::optional<std::string> want = c.want == Want::runtime ? runtime
                                            : c.want == Want::temp  ? temp + fixed
                                            : c.want == Want::data  ? std::optional(data)
                                                                    : std::nullopt;
    EXPECT_EQ(got, want) << c.what;
    if (got) {
      struct stat st {};
      ASSERT_EQ(::lstat(got->c_str(), &st), 0) << c.what;
      EXPECT_EQ(st.st_uid, ::getuid()) << c.what;
      EXPECT_EQ(st.st_mode & 077, 0u) << c.what;
    }
  }
}

TEST(TestMap, FieldsThatHideWhatIsTypedShowNoText) {
  QQmlEngine engine;
  QQmlComponent comp(&engine);
  comp.setData(R"(import QtQuick
import QtQuick.Controls.Basic
Item {
  width: 300; height: 200
  TextField { objectName: "pw"; text: "secret-pw-7"; echoMode: TextInput.Password }
  TextField { objectName: "pw-edit"; text: "secret-pw-8"; echoMode: TextInput.PasswordEchoOnEdit }
  TextField { objectName: "plain"; text: "a name" }
  Text { objectName: "label"; text: "a label"; textFormat: Text.PlainText }
  Item { objectName: "box" }
})",
               QUrl());
  std::unique_ptr<QObject> root(comp.create());
  ASSERT_TRUE(root) << comp.errorString().toStdString();
  ui::Json map = ui::Json::object();
  collectControls(qobject_cast<QQuickItem*>(root.get()), map);
  EXPECT_TRUE(map["pw"]["text"].is_null()) << map.dump();
  EXPECT_TRUE(map["pw-edit"]["text"].is_null()) << map.dump();
  EXPECT_EQ(map["plain"]["text"], "a name");
  EXPECT_EQ(map["label"]["text"], "a label");
  EXPECT_TRUE(map["box"]["text"].is_null());
  EXPECT_EQ(map.dump().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tolva::window
