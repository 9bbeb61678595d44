// Deep links: their rules, how the application opens them, shortcut files; the autostart entry,
// and the QML module's view of the models.
#include "app/core/links.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/link_text.hpp"
#include "app/core/tolva.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;

struct LinkCase {
  const char* text;
  bool link;
  std::optional<std::string> target;  // none: the parse gives none
  std::optional<std::string> password;
  std::optional<int> tab;
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.text; }

class LinkTextCases : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkTextCases, Parse) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(isLinkText(c.text), c.link);
  const std::optional<LinkTarget> got = parseLinkText(c.text);
  ASSERT_EQ(got.has_value(), c.target.has_value());
  if (!got) return;
  EXPECT_EQ(got->target, *c.target);
  EXPECT_EQ(got->password, c.password);
  EXPECT_EQ(got->tab, c.tab);
}

INSTANTIATE_TEST_SUITE_P(
    LinkText, LinkTextCases,
    testing::Values(
        LinkCase{"tolva://123456789", true, "123456789", std::nullopt, std::nullopt},
        LinkCase{"tolva://connect/123456789?password=s3cret", true, "123456789", "s3cret", 0},
        LinkCase{"TOLVA://terminal/123456789", true, "123456789", std::nullopt, 1},
        LinkCase{"tolva://connection/new/123456789", true, "123456789", std::nullopt, std::nullopt},
        LinkCase{"tolva://file-transfer/1%202%203", true, "123", std::nullopt, 2},
        LinkCase{"tolva://port-forward/192.168.1.5:31150/", true, "192.168.1.5:31150", std::nullopt,
                 3},
        LinkCase{"tolva://play/987654321?PASSWORD=a+b \n", true, "987654321", "a b", 0},
        LinkCase{" tolva://123456789", false, std::nullopt, std::nullopt, std::nullopt},
        LinkCase{"tolva://[fe80::1%2512]:31150", true, "[fe80::1%12]:31150", std::nullopt,
                 std::nullopt},
        LinkCase{"tolva://123456789?password=", true, "123456789", std::nullopt, std::nullopt},
        LinkCase{"tolva://", true, "", std::nullopt, std::nullopt},
        LinkCase{"tolva:123456789", true, std::nullopt, std::nullopt, std::nullopt},
        LinkCase{"tolva://connect/", true, std::nullopt, std::nullopt, std::nullopt},
        LinkCase{"tolva://connect/a%2Fb", true, std::nullopt, std::nullopt, std::nullopt},
        LinkCase{"tolva://connect/a_b", true, std::nullopt, std::nullopt, std::nullopt},
        LinkCase{"tolva://connect/%zz", true, std::nullopt, std::nullopt, std::nullopt},
        LinkCase{"tolva://host:port", true, std::nullopt, std::nullopt, std::nullopt},
        LinkCase{"https://123456789", false, std::nullopt, std::nullopt, std::nullopt}));

TEST(LinkText, LinkOf) {
  EXPECT_EQ(linkOfTarget("123456789"), "tolva://123456789");
  EXPECT_EQ(linkOfTarget("192.168.1.5:31150"), "tolva://192.168.1.5:31150");
  EXPECT_EQ(linkOfTarget("[fe80::1%12]:31150"), "tolva://[fe80::1%12]:31150");
  EXPECT_EQ(linkOfTarget("my host"), "tolva://connect/my%20host");
  // A host that bears the name of a fixed authority would open that tab for nobody.
  EXPECT_EQ(linkOfTarget("Terminal"), "tolva://connect/Terminal");
  EXPECT_EQ(linkOfTarget("123456789", "a b&c"), "tolva://123456789?password=a+b%26c");
  // What linkOf builds, parse reads back.
  for (const char* t :
       {"123456789", "192.168.1.5:31150", "[fe80::1]:31150", "fp:abcd", "play", "play:1"}) {
    const std::optional<LinkTarget> back = parseLinkText(linkOfTarget(t, "p w"));
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(back->target, t);
    EXPECT_EQ(back->password, "p w");
  }
}

// What names a peer as the daemon reads it; anything else it would look up as an ID no device
// has, so the connect box and links refuse it at once.
TEST(LinkText, PeerTargets) {
  const std::string longId(10000, '9');
  const std::string fp(64, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"123456789", true},
      {"1", true},
      {std::string(20, '9'), true},
      {std::string(21, '9'), false},
      {longId, false},
      {"fp:" + fp, true},
      {"fp:" + fp.substr(1) + "g", false},
      {"fp:abcd", false},
      {"192.168.1.5:31150", true},
      {"192.168.1.5", true},
      {"192.168.1.5:65536", false},
      {"192.168.1.5:" + longId, false},
      {"[2001:db8::1]:31150", true},
      {"[fe80::1%12]:31150", true},
      {"[fe80::1%eth0]:31150", true},
      {"[fe80::1%12]", false},
      {"[2001:db8::1]", true},
      {"2001:db8::1", true},
      {"[zz::1]:1", false},
      {"host.example:31150", true},
      {"my-pc.local:0031150", true},
      {"host.example", false},
      {"abcdef", false},
      {"abc:", false},
      {":31150", false},
      {"a_b:1", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(isPeerTarget(text), want) << text.substr(0, 60);
  }
}

struct Opened {
  QString target, name;
  QVariant tab;
};

// The test's state booted over a daemon that sends link events, in English.
class Links_ : public testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<Stub>();
    stub_->write(
        {{"daemon", true},
         {"settings", {{"ui", {{"lang", "en"}}}}},
         {"ops",
          {{"status",
            statusReply({{"peers", Json::array({{{"id", "123456789"}, {"name", "办公室"}}})}})},
           {"settings", {{"$settings", true}}},
           {"auth", {{"ok", false}, {"why", "密码不对"}}},
           {"events",
            {{"$frames", Json::array({{{"ev", "hello"}},
                                      {{"ev", "link"}, {"url", "tolva://555"}, {"token", "t"}}})},
             {"$hold", true}}}}}});
    Tolva& t = Tolva::I();
    t.timing.refreshPeriod = std::chrono::hours(1);
    AppContext::I().links().init({"--desk", "tolva://terminal/123456789", "x"});
    run(t.boot(false, stub_->dir()));
    QObject::connect(&AppContext::I().links(), &Links::openSession, &context,
                     [this](const QString& target, const QString& name, const QVariant& tab) {
                       opened.push_back({target, name, tab});
                     });
    QObject::connect(&AppContext::I().links(), &Links::notice, &context,
                     [this](const QString& text, bool error) {
                       if (error) notices.append(text);
                     });
    // The question before a link to a device never connected to or with a password: answered
    // with openLinks, the password requests made before it counted.
    QObject::connect(
        &Dialogs::I(), &Dialogs::linkAsked, &context,
        [this](const QString& target, bool withPassword, bool known) {
          asked.push_back({target, withPassword, known, stub_->requests("auth").size()});
          QTimer::singleShot(0, &context, [this] { Dialogs::I().answerLink(openLinks); });
        });
  }
  struct Asked {
    QString target;
    bool withPassword;
    bool known;
    std::size_t authsBefore;
  };
  // The root comes, and the links of the start (the command line's, the daemon's) open.
  void openStartLinks() {
    AppContext::I().links().setRootReady(true);
    ASSERT_TRUE(test::waitUntil([&] { return opened.size() == 2; }));
    opened.clear();
    asked.clear();
    notices.clear();
  }
  std::vector<Asked> asked;
  bool openLinks = true;

  std::unique_ptr<Stub> stub_;
  QObject context;
  std::vector<Opened> opened;
  QStringList notices;
};
TEST_F(Links_, WaitForTheRootThenOpenInOrder) {
  // The command line's link and the daemon's wait for the root view.
  ASSERT_TRUE(test::waitUntil([&] { return AppContext::I().links().pending().size() == 2; }));
  EXPECT_TRUE(opened.empty());
  AppContext::I().links().arrive("tolva:123456789");
  AppContext::I().links().arrive("tolva://connect/987654321?password=pw");
  AppContext::I().links().setRootReady(true);
  ASSERT_TRUE(test::waitUntil([&] { return opened.size() == 3 && notices.size() == 2; }))
      << opened.size() << " " << notices.join(" | ").toStdString();
  EXPECT_EQ(notices[0], "Cannot understand this link: tolva:123456789");
  EXPECT_EQ(notices[1], "密码不对") << "a refused password still opens the session";
  std::vector<QString> targets;
  for (const Opened& o : opened) targets.push_back(o.target);
  // In the order they came; the login waits for its reply.
  EXPECT_EQ(targets, (std::vector<QString>{"123456789", "555", "987654321"}));
  EXPECT_EQ(opened[0].name, "办公室");
  EXPECT_EQ(opened[0].tab, QVariant(1));
  EXPECT_FALSE(opened[1].tab.isValid());
  EXPECT_EQ(opened[2].tab, QVariant(0));
  EXPECT_EQ(Tolva::I().recent()[0]["id"], "987654321");
  EXPECT_EQ(stub_->requests("auth")[0]["password"], "pw");
  EXPECT_TRUE(AppContext::I().links().pending().isEmpty());
  // None of them was connected to before: each was asked about, in order, the password only
  // proved after its answer.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].target, "123 456 789");
  EXPECT_EQ(asked[1].target, "555");
  EXPECT_EQ(asked[2].target, "987 654 321");
  EXPECT_TRUE(asked[2].withPassword);
  EXPECT_FALSE(asked[0].withPassword);
  EXPECT_EQ(asked[2].authsBefore, 0u);
}

TEST_F(Links_, ALinkToAStrangerOpensOnlyWhenTheUserSaysSo) {
  openStartLinks();
  const QString evil = "tolva://127.0.0.1:40482?password=evil-pw-1";
  const std::size_t auths = stub_->requests("auth").size();
  openLinks = false;
  AppContext::I().links().arrive(evil);
  ASSERT_TRUE(test::waitUntil([&] { return asked.size() == 1; }));
  EXPECT_EQ(asked[0].target, "127.0.0.1:40482");
  EXPECT_TRUE(asked[0].withPassword);
  EXPECT_FALSE(test::waitUntil([&] { return !opened.empty(); }, std::chrono::milliseconds(200)));
  EXPECT_EQ(stub_->requests("auth").size(), auths) << "a refused link proves no password";
  // Opened once, the address is a recent device: its links without a password open without a
  // question.
  openLinks = true;
  AppContext::I().links().arrive(evil);
  ASSERT_TRUE(test::waitUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[1].known);
  EXPECT_EQ(stub_->requests("auth").size(), auths + 1);
  AppContext::I().links().arrive("tolva://terminal/127.0.0.1:40482");
  ASSERT_TRUE(test::waitUntil([&] { return opened.size() == 2; }));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(opened[1].tab, QVariant(1));
  // One with a password still asks, or every page that opens links could guess its password:
  // refused guesses prove nothing, an allowed one is proved once.
  openLinks = false;
  for (int n = 0; n < 3; ++n) {
    AppContext::I().links().arrive(
        QString("tolva://terminal/127.0.0.1:40482?password=guess-%1").arg(n));
  }
  ASSERT_TRUE(test::waitUntil([&] { return asked.size() == 5; }));
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_TRUE(asked[i].known && asked[i].withPassword) << i;
    EXPECT_EQ(asked[i].target, "127.0.0.1:40482");
  }
  openLinks = true;
  AppContext::I().links().arrive("tolva://terminal/127.0.0.1:40482?password=guess-3");
  ASSERT_TRUE(test::waitUntil([&] { return opened.size() == 3; }));
  EXPECT_EQ(asked.size(), 6u);
  ASSERT_EQ(stub_->requests("auth").size(), auths + 2);
  EXPECT_EQ(stub_->requests("auth").back()["password"], "guess-3");
}

TEST_F(Links_, ATargetThatNamesNoPeerIsRefusedAndNotRemembered) {
  openStartLinks();
  const QString longId(20000, '9');
  const Json before = Tolva::I().recent();
  AppContext::I().links().arrive("tolva://" + longId);
  AppContext::I().links().arrive("tolva://connect/abcdef");
  ASSERT_TRUE(test::waitUntil([&] { return notices.size() == 2; })) << notices.size();
  EXPECT_EQ(notices[0], "Not a device ID, IP:port or fingerprint: " + longId.left(40) + "…");
  EXPECT_EQ(notices[1], "Not a device ID, IP:port or fingerprint: abcdef");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(Tolva::I().recent(), before);
}

TEST_F(Links_, BareLinkOpensNothing) {
  openStartLinks();
  AppContext::I().links().arrive("tolva://");
  EXPECT_FALSE(test::waitUntil([&] { return !opened.empty() || !notices.isEmpty(); },
                               std::chrono::milliseconds(100)));
}

TEST_F(Links_, ShortcutFileOnTheDesktop) {
  QTemporaryDir desktop;
  qputenv("TOLVA_DESKTOP_DIR", (desktop.path() + "/sub").toUtf8());
  const QString path = Links::createShortcut("123456789", "A/B: C");
  qunsetenv("TOLVA_DESKTOP_DIR");
  EXPECT_EQ(path, desktop.path() + "/sub/A_B_ C.desktop");
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(),
            ("[Desktop Entry]\nType=Application\nName=A_B_ C\nExec=\"" + Host::executable() +
             "\" \"tolva://123456789\"\nIcon=tolva-app\nTerminal=false\n"
             "StartupNotify=false\n")
                .toUtf8());
  EXPECT_TRUE(file.permissions() & QFile::ExeOwner) << "launchable from the desktop";
  // A link that needs escaping on the Exec line: "%" is doubled there.
  qputenv("TOLVA_DESKTOP_DIR", desktop.path().toUtf8());
  QFile odd(Links::createShortcut("my host", ""));
  qunsetenv("TOLVA_DESKTOP_DIR");
  ASSERT_TRUE(odd.open(QIODevice::ReadOnly));
  EXPECT_TRUE(odd.readAll().contains(" \"tolva://connect/my%%20host\"\n"));
  // Names that would make a hidden file.
  for (const auto& [name, file] : {std::pair{".hidden", "_hidden.desktop"}, {"..", "__.desktop"}}) {
    qputenv("TOLVA_DESKTOP_DIR", desktop.path().toUtf8());
    const QString made = Links::createShortcut("1", name);
    qunsetenv("TOLVA_DESKTOP_DIR");
    EXPECT_EQ(made, desktop.path() + "/" + file);
    EXPECT_TRUE(QFile::exists(made)) << file;
  }
  qputenv("TOLVA_DESKTOP_DIR", (desktop.path() + "/f").toUtf8());
  QFile(desktop.path() + "/f").open(QIODevice::WriteOnly);
  EXPECT_THROW(Links::createShortcut("1", ""), std::runtime_error);
  qunsetenv("TOLVA_DESKTOP_DIR");
}

TEST_F(Links_, QmlSeesTheModule) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData(
      "import QtQml\nimport Tolva\nQtObject {\n"
      "  property string ok: L.tr(\"ok\")\n  property string device: Tolva.myId\n"
      "  property string link: Links.linkOf(\"my host\", \"\")\n}\n",
      QUrl());
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();
  EXPECT_EQ(object->property("ok").toString(), "OK");
  EXPECT_EQ(object->property("device").toString(), "123456789");
  EXPECT_EQ(object->property("link").toString(), "tolva://connect/my%20host");
}

TEST(Host, AutostartEntry) {
  QTemporaryDir config;
  const QByteArray old = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  Host::setAutostart(true);
  QFile file(config.path() + "/autostart/tolva.desktop");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString entry = QString::fromUtf8(file.readAll());
  file.close();
  EXPECT_TRUE(entry.contains("\nExec=\"" + Host::executable() + "\" --hidden\n"))
      << entry.toStdString();
  Host::setAutostart(false);
  EXPECT_FALSE(file.exists());
  Host::setAutostart(false);
  // An entry that cannot be written is the failure to start it at all.
  QFile(config.path() + "/blocked").open(QIODevice::WriteOnly);
  qputenv("XDG_CONFIG_HOME", (config.path() + "/blocked").toUtf8());
  EXPECT_THROW(Host::setAutostart(true), std::runtime_error);
  qputenv("XDG_CONFIG_HOME", old);
}

TEST(Host, LaunchReportsAProgramThatCannotStart) {
  EXPECT_TRUE(Host::launch("/nonexistent/program", {}));
  EXPECT_EQ(Host::launch("true", {"a b"}), std::nullopt);
}

TEST(Host, LaunchedProgramHoldsOnlyTheStandardDescriptors) {
  QTemporaryDir dir;
  // A descriptor of ours that is not close-on-exec, as a library might leave one.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int leaked = ::dup2(null, 100);
  ::close(null);
  ASSERT_EQ(leaked, 100);
  const QString out = dir.filePath("fds");
  // The listing is written aside and renamed: its file appears whole.
  ASSERT_EQ(Host::launch("/bin/sh",
                         {"-c", "ls /proc/self/fd > \"$0.part\" && mv \"$0.part\" \"$0\"", out}),
            std::nullopt);
  ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(out); }));
  ::close(leaked);
  QFile file(out);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QStringList fds = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  // 0 to 2, and the listing's own directory.
  fds.removeAll("3");
  EXPECT_EQ(fds, (QStringList{"0", "1", "2"}));
}

}  // namespace
}  // namespace tolva::ui
