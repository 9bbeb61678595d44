// The library binding over the stand-in library and its builds without optional exports or
// without the post entry.
#include "app/core/native.hpp"

#include <gtest/gtest.h>

#include "app/core/port.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::Stub;

// Each test's context starts without a binding.
TEST(NativeLoad, WithoutPostEntryFailsAndTheNextCallTriesAgain) {
  ASSERT_FALSE(Native::loaded());
  // The variable belongs to the whole process, so its value is kept here and put back on the last
  // line; tests that run later in the same process then load the library they expect.
  const QByteArray good = qgetenv("TOLVA_FFI_LIB");
  qputenv("TOLVA_FFI_LIB", TOLVA_STUB_NOPOST_LIB);
  try {
    Native::I();
    ADD_FAILURE() << "a library without tolva_ipc_set_post was bound";
  } catch (const NativeError& e) {
    // The message has to name the export that could not be found, since a bare failure would not
    // tell which library build is too old.
    EXPECT_NE(std::string(e.what()).find("tolva_ipc_set_post"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(Native::loaded());
  // The failed attempt leaves nothing bound, so the next I() reads the variable afresh and can
  // succeed with a good library.
  qputenv("TOLVA_FFI_LIB", TOLVA_STUB_LIB);
  EXPECT_NO_THROW(Native::I());
  EXPECT_TRUE(Native::loaded());
  qputenv("TOLVA_FFI_LIB", good);
}

TEST(NativeLoad, PathFromEnvironmentOrBesideTheProgram) {
  const QByteArray good = qgetenv("TOLVA_FFI_LIB");
  // A variable that is set but empty counts as not set, so the path falls back to the program's
  // own directory.
  qputenv("TOLVA_FFI_LIB", "");
  EXPECT_TRUE(Native::_load().endsWith("/app/libtolva_ffi.so")) << Native::_load().toStdString();
  qputenv("TOLVA_FFI_LIB", "/x/lib.so");
  EXPECT_EQ(Native::_load(), "/x/lib.so");
  qputenv("TOLVA_FFI_LIB", good);
}

TEST(NativeLoad, MissingLibraryIsTheLoadersText) {
  try {
    Native::load("/nonexistent/libtolva_ffi.so");
    ADD_FAILURE() << "bound a missing file";
  } catch (const NativeError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/libtolva_ffi.so"), std::string::npos);
  }
}

TEST(Native, OlderLibraryWithoutOptionalExportsDegrades) {
  Stub stub({{"service", 2}, {"version", "9.9"}});
  std::unique_ptr<Native> old = Native::load(TOLVA_STUB_OLD_LIB);
  // The script offers service 2 and version 9.9, so 0 and an empty text can come only from the
  // binding's own fallbacks.
  EXPECT_EQ(old->serviceState(), 0);
  EXPECT_EQ(old->version(), "");
  const CodeText ctl = old->serviceCtl(1);
  EXPECT_EQ(ctl.code, -2);
  EXPECT_EQ(ctl.text, "tolva_ffi 太旧，没有 tolva_service_ctl");
  old->closeAll();
  EXPECT_TRUE(stub.log("service_ctl").empty());
  EXPECT_TRUE(stub.log("close_all").empty());
}

TEST(Native, QuickCallsAndTheirTexts) {
  Stub stub({{"default_dir", "/data/目录"},
             {"version", "1.0.28"},
             {"service", 2},
             {"service_ctl", {{"code", -1}, {"text", "起不来"}}},
             {"start", Json::array({{{"code", -1}, {"text", "坏目录"}}, {{"code", 3}}})}});
  Native& n = Native::I();
  EXPECT_EQ(n.defaultDir(), "/data/目录");
  EXPECT_EQ(n.version(), "1.0.28");
  EXPECT_EQ(n.serviceState(), 2);
  const CodeText ctl = n.serviceCtl(1);
  EXPECT_EQ(ctl.code, -1);
  EXPECT_EQ(ctl.text, "起不来");
  // The scripted replies to start are used in order: this call gets -1 with its text, the next one
  // gets 3.
  const CodeText bad = test::get(nativeStart("/d"));
  EXPECT_EQ(bad.code, -1);
  EXPECT_EQ(bad.text, "坏目录");
  // Texts are read only for negative codes.
  const CodeText slow = test::get(nativeStart("/d"));
  EXPECT_EQ(slow.code, 3);
  EXPECT_EQ(slow.text, "");
  EXPECT_TRUE(n.running());
  const CodeText again = test::get(nativeRestart("/d"));
  EXPECT_EQ(again.code, 3);
  ASSERT_EQ(stub.log("stop").size(), 1u);

  // A null directory from the library reads as an empty string.
  stub.write({{"default_dir", nullptr}});
  EXPECT_EQ(n.defaultDir(), "");
}

TEST(Native, PostsToUnknownOrClosedPortsAreRefused) {
  // The explicit pad puts value at offset 8; the 7 stored there is what the handler below receives
  // as the message's number.
  struct {
    std::int32_t kind = 3, pad = 0;
    std::int64_t value = 7, more[2] = {0, 0};
  } message;
  EXPECT_FALSE(postToPort(987654321, &message));
  int got = 0;
  Port port("test", [&](const PostedMessage& m) { got = static_cast<int>(m.number); });
  EXPECT_TRUE(postToPort(port.nativePort(), &message));
  // An accepted post may reach the handler later, so the test waits for it.
  EXPECT_TRUE(test::waitUntil([&] { return got == 7; }));
  port.close();
  EXPECT_FALSE(postToPort(port.nativePort(), &message));
}

}  // namespace
}  // namespace tolva::ui
