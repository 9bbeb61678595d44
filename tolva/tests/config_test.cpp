// Tests of tolva.json: the strict reader, the default file, the start-up load with its server
// move, the rewrite convention and the lenient readers of the other keys.
#include "tolva/core/config.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "vq-net/replace_file.hpp"
#include "vq-net/tests/log_capture.hpp"

namespace {

using vq::test::LogCapture;

namespace fs = std::filesystem;
using tolva::Admission;
using tolva::AssistantCfg;
using tolva::AuthMode;
using tolva::Config;
using tolva::ExportCfg;
using tolva::FwdCfg;
using tolva::LinkConfig;
using tolva::RelayOff;
using tolva::RelayPath;
using tolva::TcpRelay;
using tolva::UdpRelay;
using Json = nlohmann::json;

const std::string kDefaultServer(tolva::kDefaultServer);
const std::string kDefaultFp(tolva::kDefaultServerFp);

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

Config minimal(const std::string& server = "s", const std::string& fp = "f") {
  Config c;
  c.server = server;
  c.server_fp = fp;
  return c;
}

// ---- the strict reader -----------------------------------------------------------------------

TEST(ParseConfig, AcceptedFiles) {
  Config full;
  full.server = "h.example:31150";
  full.server_fp = "ab";
  full.name = "机器";
  full.port = 65535;
  full.want_id = "123456789";
  full.advertise = {"1.2.3.4:5", "bad"};
  full.stun = {"stun.example:3478"};
  full.relay_via = {{"r1", "udp:1.2.3.4:5"}, {"r2", "off"}};
  full.relay_policy = " rtt ";
  full.relay_prefer = {"r2", "r1"};
  full.allow = {{"123", {"desktop"}}, {"456", {}}};
  full.forwards = {FwdCfg{"p", "127.0.0.1:80", "localhost", 8080}};
  full.exports = {ExportCfg{"/srv", true}, ExportCfg{"/tmp", false}};
  full.link = LinkConfig{"gw:1", std::nullopt, {"a"}, "j:1", "test"};
  full.joy = "127.0.0.1:9";
  full.meet_relay = true;
  full.term_keep = 30;
  full.clip_keep = {"p"};

  Config want_id_text = minimal();
  want_id_text.want_id = "123";
  Config fraction = minimal();
  fraction.term_keep = 1.5;
  Config bare_link = minimal();
  bare_link.link = LinkConfig{"gw", std::nullopt, {}, std::nullopt, std::nullopt};

  struct Case {
    const char* what;
    const char* text;
    Config want;
  };
  const Case cases[] = {
      {"only server and server_fp", R"({"server":"s","server_fp":"f"})", minimal()},
      {"every key, in another order, with foreign keys inside records",
       R"({"clip_keep":["p"],"term_keep":30,"meet_relay":true,"joy":"127.0.0.1:9",)"
       R"("link":{"gateway":"gw:1","name":null,"tunnels":["a"],"joy":"j:1","video":"test","x":1},)"
       R"("exports":[{"path":"/srv","readonly":true},{"path":"/tmp","y":[]}],)"
       R"("forwards":[{"peer":"p","listen":"127.0.0.1:80","host":"localhost","port":8080,"z":0}],)"
       R"("allow":{"123":["desktop"],"456":[]},"relay_prefer":["r2","r1"],"relay_policy":" rtt ",)"
       R"("relay_via":{"r1":"udp:1.2.3.4:5","r2":"off"},"stun":["stun.example:3478"],)"
       R"("advertise":["1.2.3.4:5","bad"],"want_id":"123456789","port":65535,"name":"机器",)"
       R"("server_fp":"ab","server":"h.example:31150"})",
       full},
      {"null where the key admits it",
       R"({"server":"s","server_fp":"f","name":null,"want_id":null,"relay_policy":null,)"
       R"("link":null,"joy":null,"term_keep":null})",
       minimal()},
      {"want_id as a string of digits", R"({"server":"s","server_fp":"f","want_id":"123"})",
       want_id_text},
      {"term_keep with a fraction", R"({"server":"s","server_fp":"f","term_keep":1.5})", fraction},
      {"link with only gateway", R"({"server":"s","server_fp":"f","link":{"gateway":"gw"}})",
       bare_link},
      {"keys of the other readers and unknown keys",
       R"({"auth":"nope","password":{"salt":"odd"},"ui":{"autostart":true},)"
       R"("assistant":{"port":"x"},"features":[1],"future":{"a":[{"b":null}]},)"
       R"("server":"s","server_fp":"f"})",
       minimal()},
      {"whitespace around the object", " \n\t{\"server\":\"s\",\"server_fp\":\"f\"}\r\n ",
       minimal()},
  };
  for (const Case& c : cases) {
    vq::Result<Config> got = tolva::parse_config(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.what << "\n got " << vq::rec::debug_text(*got) << "\nwant "
                            << vq::rec::debug_text(c.want);
  }
}

TEST(ParseConfig, RefusedFiles) {
  const std::string deep =
      R"({"server":"s","server_fp":"f","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    const char* what;
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"server_fp missing", R"({"server":"s"})", "missing field `server_fp` at line 1 column 14"},
      {"server missing", R"({"server_fp":"f","port":1})",
       "missing field `server` at line 1 column 26"},
      {"want_id as a number", R"({"server":"s","server_fp":"f","want_id":123})",
       "invalid type: integer `123`, expected a string at line 1 column 43"},
      {"port too large", R"({"server":"s","server_fp":"f","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 42"},
      {"port negative", R"({"server":"s","server_fp":"f","port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 39"},
      {"port with a fraction", R"({"server":"s","server_fp":"f","port":1.5})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 40"},
      {"port null", R"({"server":"s","server_fp":"f","port":null})",
       "invalid type: null, expected u16 at line 1 column 41"},
      {"meet_relay null", R"({"server":"s","server_fp":"f","meet_relay":null})",
       "invalid type: null, expected a boolean at line 1 column 47"},
      {"advertise null", R"({"server":"s","server_fp":"f","advertise":null})",
       "invalid type: null, expected a sequence at line 1 column 46"},
      {"relay_via null", R"({"server":"s","server_fp":"f","relay_via":null})",
       "invalid type: null, expected a map at line 1 column 46"},
      {"relay_via value not text", R"({"server":"s","server_fp":"f","relay_via":{"r":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 48"},
      {"allow value not a list", R"({"server":"s","server_fp":"f","allow":{"1":"desktop"}})",
       "invalid type: string \"desktop\", expected a sequence at line 1 column 52"},
      {"link without gateway", R"({"server":"s","server_fp":"f","link":{}})",
       "missing field `gateway` at line 1 column 39"},
      {"forward without port",
       R"({"server":"s","server_fp":"f","forwards":[{"peer":"p","listen":"l","host":"h"}]})",
       "missing field `port` at line 1 column 78"},
      {"export with readonly null",
       R"({"server":"s","server_fp":"f","exports":[{"path":"/","readonly":null}]})",
       "invalid type: null, expected a boolean at line 1 column 68"},
      {"term_keep as text", R"({"server":"s","server_fp":"f","term_keep":"30"})",
       "invalid type: string \"30\", expected f64 at line 1 column 46"},
      {"server twice", R"({"server":"s","server":"t","server_fp":"f"})",
       "duplicate field `server` at line 1 column 22"},
      {"a string", R"("server")",
       "invalid type: string \"server\", expected struct Config at line 1 column 8"},
      {"a number", "5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
      {"an array", R"(["s","f"])",
       "invalid type: sequence, expected struct Config at line 1 column 0"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{\"server\":\"s\",\"server_fp\":\"f\"}",
       "expected value at line 1 column 1"},
      {"comment", "{\"server\":\"s\", // the server\n\"server_fp\":\"f\"}",
       "key must be a string at line 1 column 16"},
      {"trailing comma", R"({"server":"s","server_fp":"f",})",
       "trailing comma at line 1 column 31"},
      {"text after the object", R"({"server":"s","server_fp":"f"} x)",
       "trailing characters at line 1 column 32"},
      {"nesting deeper than 128", deep, "recursion limit exceeded at line 1 column 161"},
  };
  for (const Case& c : cases) {
    vq::Result<Config> got = tolva::parse_config(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }
}

TEST(ParseConfig, NameFallsBackToTheComputerName) {
  EnvVar env("COMPUTERNAME", "桌面机");
  for (const char* text :
       {R"({"server":"s","server_fp":"f"})", R"({"server":"s","server_fp":"f","name":null})"}) {
    vq::Result<Config> c = tolva::parse_config(text);
    ASSERT_TRUE(c);
    EXPECT_EQ(tolva::effective_name(*c), "桌面机") << text;
  }
  vq::Result<Config> named = tolva::parse_config(R"({"server":"s","server_fp":"f","name":"n"})");
  ASSERT_TRUE(named);
  EXPECT_EQ(tolva::effective_name(*named), "n");
}

TEST(AssistantCfg, DefaultsTypesAndHiddenToken) {
  struct Case {
    const char* what;
    const char* value;
    std::optional<AssistantCfg> want;  // none: refused
  };
  AssistantCfg full{"gw", "10.0.0.1", 1, "/v2/", "secret"};
  const Case cases[] = {
      {"empty object", "{}", AssistantCfg{}},
      {"nulls", R"({"via":null,"token":null})", AssistantCfg{}},
      {"every key and a foreign one",
       R"({"via":"gw","host":"10.0.0.1","port":1,"path":"/v2/","token":"secret","x":1})", full},
      {"port too large", R"({"port":70000})", std::nullopt},
      {"host null", R"({"host":null})", std::nullopt},
      {"not an object", R"("gw")", std::nullopt},
  };
  for (const Case& c : cases) {
    vq::Result<AssistantCfg> got = tolva::parse_assistant_cfg(Json::parse(c.value));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.what;
    }
  }
  EXPECT_EQ(tolva::parse_assistant_cfg(Json::parse(R"({"port":70000})")).error().text(),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(vq::rec::debug_text(full),
            R"(Cfg { via: Some("gw"), host: "10.0.0.1", port: 1, path: "/v2/" })");
}

// ---- the file ----------------------------------------------------------------------------------

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tolva_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  fs::path file() const { return dir_ / "tolva.json"; }
  fs::path tmp() const { return dir_ / "tolva.json.tmp"; }
  std::string prefix() const { return file().string(); }
  void put(const std::string& text) const {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string get() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  bool tmp_left() const {
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") return true;
    }
    return false;
  }

  fs::path dir_;
};

TEST_F(ConfigFiles, DefaultFileIsByteExactPrivateAndComplete) {
  EnvVar env("COMPUTERNAME", "测试机");
  LogCapture log(spdlog::level::trace);
  const fs::path data = dir_ / "a" / "b";
  ASSERT_TRUE(tolva::create_default_config(data));

  const std::string want =
      "{\n"
      "  \"accept_click\": true,\n"
      "  \"accept_otp\": true,\n"
      "  \"allow\": {},\n"
      "  \"auth\": \"password\",\n"
      "  \"name\": \"测试机\",\n"
      "  \"server\": \"rendezvous.tolva.invalid:31150\",\n"
      "  \"server_fp\": \"0000000000000000000000000000000000000000000000000000000000000000\"\n"
      "}\n";
  std::ifstream in(data / "tolva.json", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            want);
  EXPECT_EQ(mode_of(data / "tolva.json"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_FALSE(tmp_left());
  EXPECT_EQ(log.text(),
            "info " + (data / "tolva.json").string() +
                " 没有：建了默认配置（官方服务器、设备名 测试机、一次性密码开着——vqs otp "
                "看；固定密码 vqs passwd、密钥对 vqs key）\n");

  vq::Result<Config> loaded = tolva::load_config(data);
  ASSERT_TRUE(loaded) << loaded.error().text();
  Config want_config = minimal(kDefaultServer, kDefaultFp);
  want_config.name = "测试机";
  EXPECT_EQ(*loaded, want_config);
}

TEST_F(ConfigFiles, DefaultFileLeavesAnExistingFileAlone) {
  put("not even JSON");
  LogCapture log(spdlog::level::trace);
  EXPECT_TRUE(tolva::create_default_config(dir_));
  EXPECT_EQ(get(), "not even JSON");
  EXPECT_EQ(log.text(), "");
}

TEST_F(ConfigFiles, DefaultFileFailures) {
  // A regular file where a directory should be; a directory where the temporary file goes.
  std::ofstream(dir_ / "plain") << "x";
  vq::Result<void> r = tolva::create_default_config(dir_ / "plain" / "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "建 " + (dir_ / "plain" / "data").string() + "：Not a directory (os error 20)");

  fs::create_directory(tmp());
  r = tolva::create_default_config(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "写 " + prefix() + "：Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigFiles, LoadRefusesUnreadableAndInvalidFiles) {
  vq::Result<Config> r = tolva::load_config(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "读 " + prefix() + "（至少要有 server、server_fp）：No such file or directory (os error 2)");
  EXPECT_EQ(r.error().kind(), vq::IoKind::not_found);

  fs::create_directory(file());
  r = tolva::load_config(dir_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "读 " + prefix() + "（至少要有 server、server_fp）：Is a directory (os error 21)");
  fs::remove(file());

  struct Case {
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {"{\"server\":\"s\",\"server_fp\":\"\xff\"}", ""},  // not UTF-8: a read error, below
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"server":"s","server_fp":"f","port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 42"},
      {R"({"server":"s"})", "missing field `server_fp` at line 1 column 14"},
  };
  for (const Case& c : cases) {
    put(c.text);
    r = tolva::load_config(dir_);
    ASSERT_FALSE(r) << c.text;
    if (c.cause.empty()) {
      EXPECT_EQ(r.error().text(), "读 " + prefix() +
                                      "（至少要有 server、server_fp）：stream did not contain "
                                      "valid UTF-8");
    } else {
      EXPECT_EQ(r.error().text(), prefix() + " 格式不对：" + c.cause);
      EXPECT_EQ(r.error().kind(), vq::IoKind::invalid_data);
    }
  }
}

TEST_F(ConfigFiles, RetiredServerMovesInMemoryAndInTheFile) {
  for (const tolva::RetiredServer& retired : tolva::kRetiredServers) {
    put(std::string(R"({"server":")") + std::string(retired.old_addr) +
        R"(","server_fp":"f","ui":{"theme":"暗"},"zz":[],"auth":"ask"})");
    LogCapture log(spdlog::level::trace);
    vq::Result<Config> c = tolva::load_config(dir_);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->server, kDefaultServer);
    EXPECT_EQ(get(), "{\n  \"auth\": \"ask\",\n  \"server\": \"" + kDefaultServer +
                         "\",\n  \"server_fp\": \"f\",\n  \"ui\": {\n    \"theme\": \"暗\"\n  },\n"
                         "  \"zz\": []\n}\n");
    EXPECT_EQ(log.text(), "info 服务器 " + std::string(retired.old_addr) + " 搬到了 " +
                              kDefaultServer + "：tolva.json 改成新地址\n");
    EXPECT_FALSE(tmp_left());
  }
}

TEST_F(ConfigFiles, RetiredServerMovesInMemoryWhenTheFileCannotBeWritten) {
  const std::string text = R"({"server":"198.51.100.100:31150","server_fp":"f"})";
  put(text);
  fs::create_directory(tmp());  // the rewrite cannot create its temporary file
  LogCapture log(spdlog::level::trace);
  vq::Result<Config> c = tolva::load_config(dir_);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server, kDefaultServer);
  EXPECT_EQ(get(), text);
  EXPECT_NE(log.text().find("warning tolva.json 写不回去（这次照样连新地址）：写 " +
                            tmp().string() + "：Is a directory (os error 21)\n"),
            std::string::npos)
      << log.text();
}

TEST_F(ConfigFiles, RetiredServerMovesInMemoryInAReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory modes";
  const std::string text = R"({"server":"203.0.113.10:31150","server_fp":"f"})";
  put(text);
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture log(spdlog::level::trace);
  vq::Result<Config> c = tolva::load_config(dir_);
  fs::permissions(dir_, fs::perms::owner_all);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->server, kDefaultServer);
  EXPECT_EQ(get(), text);
  EXPECT_NE(log.text().find("warning tolva.json 写不回去（这次照样连新地址）：写 "),
            std::string::npos)
      << log.text();
}

TEST_F(ConfigFiles, CurrentServerLeavesTheFileUntouched) {
  const std::string text = R"({"server_fp":"f","server":"198.51.100.100:31151"})";
  put(text);
  LogCapture log(spdlog::level::trace);
  vq::Result<Config> c = tolva::load_config(dir_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server, "198.51.100.100:31151");
  EXPECT_EQ(get(), text);
  EXPECT_EQ(log.text(), "");
}

TEST_F(ConfigFiles, RewriteKeepsForeignKeysAndSortsThem) {
  // Written in the user interface's order, with nested and empty values and non-ASCII text.
  put("{\n  \"server\": \"s\",\n  \"server_fp\": \"f\",\n  \"name\": \"旧\",\n"
      "  \"ui\": {\"b\": [], \"a\": {}, \"list\": [1, 2.5, {\"z\": null, \"y\": \"é\"}]},\n"
      "  \"Upper\": true\n}\n");
  ASSERT_TRUE(tolva::rewrite_config(dir_, [](Json& v) { v["name"] = "新"; }));
  EXPECT_EQ(get(),
            "{\n"
            "  \"Upper\": true,\n"
            "  \"name\": \"新\",\n"
            "  \"server\": \"s\",\n"
            "  \"server_fp\": \"f\",\n"
            "  \"ui\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [],\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2.5,\n"
            "      {\n"
            "        \"y\": \"é\",\n"
            "        \"z\": null\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_FALSE(tmp_left());

  ASSERT_TRUE(tolva::rewrite_config(dir_, [](Json& v) { v.erase("ui"); }));
  EXPECT_EQ(tolva::read_config_json(dir_),
            Json::parse(R"({"Upper":true,"name":"新","server":"s","server_fp":"f"})"));
}

TEST_F(ConfigFiles, RewriteRefusals) {
  const auto set_x = [](Json& v) { v["x"] = 1; };
  vq::Result<void> r = tolva::rewrite_config(dir_, set_x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "读 " + prefix() + "：No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(file()));

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"("text")", prefix() + " 不是一个 JSON 对象"},
      {"[]", prefix() + " 不是一个 JSON 对象"},
      {"5", prefix() + " 不是一个 JSON 对象"},
      {"{", prefix() + " 格式不对：EOF while parsing an object at line 1 column 1"},
      {"", prefix() + " 格式不对：EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", prefix() + " 格式不对：expected value at line 1 column 1"},
      {"{\"a\":1,}", prefix() + " 格式不对：trailing comma at line 1 column 8"},
  };
  for (const Case& c : cases) {
    put(c.text);
    r = tolva::rewrite_config(dir_, set_x);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(get(), c.text);
  }

  // A change that fails writes nothing.
  put(R"({"a":1})");
  r = tolva::rewrite_config(dir_, [](Json& v) -> vq::Result<void> {
    v["a"] = 2;
    return vq::Error::msg("不行");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "不行");
  EXPECT_EQ(get(), R"({"a":1})");

  // The temporary file cannot be made: the target stays as it was.
  fs::create_directory(tmp());
  r = tolva::rewrite_config(dir_, set_x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "写 " + tmp().string() + "：Is a directory (os error 21)");
  EXPECT_EQ(get(), R"({"a":1})");
}

TEST_F(ConfigFiles, ReplaceFileNamesTheRenameTarget) {
  const fs::path target = dir_ / "busy.json";
  fs::create_directories(target / "inside");
  vq::Result<void> r = vq::replace_file(target, "{}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "改名到 " + target.string() + "：Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(dir_ / "busy.json.tmp"));
}

TEST_F(ConfigFiles, ConcurrentRewritesLoseNothing) {
  put(R"({"server":"s","server_fp":"f","keep":"me"})");
  constexpr int kRounds = 50;
  std::vector<std::string> errors;
  std::mutex errors_lock;
  const auto bump = [&](const char* key) {
    for (int i = 0; i < kRounds; ++i) {
      vq::Result<void> r =
          tolva::rewrite_config(dir_, [key](Json& v) { v[key] = v.value(key, 0) + 1; });
      if (!r) {
        std::lock_guard lock(errors_lock);
        errors.push_back(r.error().text());
      }
    }
  };
  std::thread a(bump, "a");
  std::thread b(bump, "b");
  a.join();
  b.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  const Json v = tolva::read_config_json(dir_);
  EXPECT_EQ(v, Json::parse(R"({"a":50,"b":50,"keep":"me","server":"s","server_fp":"f"})"));
  EXPECT_FALSE(tmp_left());
}

TEST_F(ConfigFiles, GenericReadIsNullForAnythingButJson) {
  EXPECT_TRUE(tolva::read_config_json(dir_).is_null());  // missing
  struct Case {
    std::string text;
    Json want;
  };
  const Case cases[] = {
      {"", nullptr},
      {"{", nullptr},
      {"\xEF\xBB\xBF{\"a\":1}", nullptr},
      {"{\"a\":1} // note", nullptr},
      {"{\"a\":\"\xff\"}", nullptr},
      {R"({"a":1,"a":2,"b":[true]})", Json::parse(R"({"a":2,"b":[true]})")},
      {R"("just text")", "just text"},
      {"[]", Json::array()},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(tolva::read_config_json(dir_), c.want) << c.text;
  }
}

TEST(PrettyJson, LayoutOfEveryKindOfValue) {
  const Json v = Json::parse(R"({"b":[],"a":{},"c":[1,-2,0.5,"ü\n"],"d":{"x":false}})");
  vq::Result<std::string> text = tolva::pretty_json(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    -2,\n    0.5,\n"
            "    \"ü\\n\"\n  ],\n  \"d\": {\n    \"x\": false\n  }\n}\n");
  EXPECT_EQ(*tolva::pretty_json(Json::object()), "{}\n");
  EXPECT_FALSE(tolva::pretty_json(Json("\xff")));
}

// ---- keys outside Config ---------------------------------------------------------------------

TEST(LenientReaders, AdmissionSettings) {
  const std::string unknown_warning =
      "warning tolva.json 的 auth 不认识：open（只认 allow / ask / password），按授权名单\n";
  struct Case {
    const char* config;
    Admission want;
    std::string log;
  };
  const Case cases[] = {
      {"null", {AuthMode::allow, false, false, false}, ""},
      {R"("text")", {AuthMode::allow, false, false, false}, ""},
      {"{}", {AuthMode::allow, false, false, false}, ""},
      {R"({"auth":"allow"})", {AuthMode::allow, false, false, false}, ""},
      {R"({"auth":"ask"})", {AuthMode::ask, false, true, false}, ""},
      {R"({"auth":"password"})", {AuthMode::password, true, false, true}, ""},
      {R"({"auth":"open"})", {AuthMode::allow, false, false, false}, unknown_warning},
      {R"({"auth":7})", {AuthMode::allow, false, false, false}, ""},
      {R"({"auth":"Password"})",
       {AuthMode::allow, false, false, false},
       "warning tolva.json 的 auth 不认识：Password（只认 allow / ask / password），按授权名单\n"},
      // Explicit switches win; accept_otp follows the effective accept_password.
      {R"({"auth":"password","accept_password":false})",
       {AuthMode::password, false, false, false},
       ""},
      {R"({"auth":"allow","accept_password":true})", {AuthMode::allow, true, false, true}, ""},
      {R"({"auth":"ask","accept_click":false,"accept_otp":true})",
       {AuthMode::ask, false, false, true},
       ""},
      {R"({"auth":"password","accept_password":"no","accept_click":1,"accept_otp":null})",
       {AuthMode::password, true, false, true},
       ""},
  };
  for (const Case& c : cases) {
    LogCapture log(spdlog::level::trace);
    EXPECT_EQ(tolva::read_admission(Json::parse(c.config)), c.want) << c.config;
    EXPECT_EQ(log.text(), c.log) << c.config;
  }
  EXPECT_EQ(tolva::auth_mode_text(AuthMode::password), "password");
}

TEST(LenientReaders, Features) {
  const std::map<std::string, bool> defaults = tolva::default_features();
  EXPECT_EQ(defaults.size(), 12u);
  for (const char* on : {"desktop", "call", "file", "clip"}) EXPECT_TRUE(defaults.at(on)) << on;
  for (const char* off : {"shell", "vpn", "exit", "fwd", "mount", "serial", "usb", "joy"}) {
    EXPECT_FALSE(defaults.at(off)) << off;
  }

  for (const char* config : {"null", "{}", R"({"features":[true]})", R"({"features":"all"})"}) {
    EXPECT_EQ(tolva::read_features(Json::parse(config)), defaults) << config;
  }
  std::map<std::string, bool> want = defaults;
  want["shell"] = true;
  want["desktop"] = false;
  want["new"] = true;
  EXPECT_EQ(tolva::read_features(Json::parse(
                R"({"features":{"shell":true,"desktop":false,"new":true,"vpn":1,"file":null}})")),
            want);
}

TEST(LenientReaders, PasswordAndUi) {
  struct Case {
    const char* config;
    bool has_password;
  };
  const Case cases[] = {
      {R"({"password":{"salt":"0a","iters":100,"key":"FF"}})", true},
      {"{}", false},
      {"null", false},
      {R"({"password":null})", false},
      {R"({"password":{"salt":"0a0","iters":100,"key":"ff"}})", false},
      {R"({"password":{"salt":"0a","iters":-1,"key":"ff"}})", false},
      {R"({"password":{"salt":"0a","iters":1}})", false},
      {R"({"password":"0aff"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::read_password(Json::parse(c.config)).has_value(), c.has_password) << c.config;
  }
  std::optional<tolva::PwHash> pw =
      tolva::read_password(Json::parse(R"({"password":{"salt":"0a","iters":100,"key":"FF"}})"));
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, (tolva::PwHash{{{0x0a}}, 100, {{0xff}}}));

  EXPECT_EQ(tolva::read_ui(Json::parse(R"({"ui":{"autostart":true}})")),
            Json::parse(R"({"autostart":true})"));
  for (const char* config : {"null", "{}", R"({"ui":[1]})", R"({"ui":"x"})"}) {
    EXPECT_EQ(tolva::read_ui(Json::parse(config)), Json::object()) << config;
  }
}

// ---- relay_via ---------------------------------------------------------------------------------

UdpRelay udp_relay(const char* addr, unsigned short port) {
  return UdpRelay{{boost::asio::ip::make_address(addr), port}};
}

TEST(RelayVia, ThreeFormsAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<RelayPath> want;
  };
  const Case cases[] = {
      {"off", RelayOff{}},
      {" \toff\n", RelayOff{}},
      {"\u3000off", RelayOff{}},
      {"udp:1.2.3.4:3478", udp_relay("1.2.3.4", 3478)},
      {"udp:[2001:db8::1]:9", udp_relay("2001:db8::1", 9)},
      {"udp:[::ffff:1.2.3.4]:9", udp_relay("::ffff:1.2.3.4", 9)},
      {"udp:1.2.3.4:0065535", udp_relay("1.2.3.4", 65535)},
      {"tcp:relay.example:443", TcpRelay{"relay.example:443", std::nullopt}},
      {"tcp: relay.example:+443/a/b ", TcpRelay{"relay.example:+443", "a/b"}},
      {"tcp:[2001:db8::1]:8443/x", TcpRelay{"[2001:db8::1]:8443", "x"}},
      {"tcp:h:00080", TcpRelay{"h:00080", std::nullopt}},
      {"tcp:h:65535", TcpRelay{"h:65535", std::nullopt}},
      {"tcp::1", TcpRelay{":1", std::nullopt}},
      {"Off", std::nullopt},
      {"on", std::nullopt},
      {"", std::nullopt},
      {"udp: 1.2.3.4:5", std::nullopt},
      {"udp:relay.example:5", std::nullopt},
      {"udp:1.2.3.4", std::nullopt},
      {"udp:1.2.3.4:65536", std::nullopt},
      {"udp:1.2.3.4:+5", std::nullopt},
      {"udp:01.2.3.4:5", std::nullopt},
      {"udp:1.2.3:5", std::nullopt},
      {"udp:2001:db8::1:5", std::nullopt},
      {"udp:[fe80::1%eth0]:5", std::nullopt},
      {"UDP:1.2.3.4:5", std::nullopt},
      {"tcp:h:65536", std::nullopt},
      {"tcp:h:", std::nullopt},
      {"tcp:h:+", std::nullopt},
      {"tcp:h:-1", std::nullopt},
      {"tcp:h", std::nullopt},
      {"tcp:h:80/", std::nullopt},
      {"tcp:h/x:80", std::nullopt},
      {"tcp:h:8o", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::parse_relay_path(c.text), c.want) << c.text;
  }
}

TEST(RelayVia, UnreadableEntriesAreLoggedAndLeftOut) {
  LogCapture log(spdlog::level::trace);
  const std::map<std::string, RelayPath> got = tolva::read_relay_via(
      {{"a", "off"}, {"b", "udp:relay"}, {"c", "tcp:r.example:443/t"}, {"d", " "}});
  const std::map<std::string, RelayPath> want{{"a", RelayOff{}},
                                              {"c", TcpRelay{"r.example:443", "t"}}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(log.text(),
            "warning tolva.json 的 relay_via.b 看不懂（udp:relay），不管它\n"
            "warning tolva.json 的 relay_via.d 看不懂（ ），不管它\n");
}

// ---- built-in values and the computer's name ---------------------------------------------------

TEST(BuiltIns, DefaultServerAndRetiredTable) {
  EXPECT_EQ(kDefaultServer, "rendezvous.tolva.invalid:31150");
  EXPECT_EQ(kDefaultFp, std::string(64, '0'));
  EXPECT_EQ(tolva::retired_server_successor("198.51.100.100:31150"), tolva::kDefaultServer);
  EXPECT_EQ(tolva::retired_server_successor("203.0.113.10:31150"), tolva::kDefaultServer);
  EXPECT_EQ(tolva::retired_server_successor(tolva::kDefaultServer), std::nullopt);
  EXPECT_EQ(tolva::retired_server_successor("203.0.113.10:31151"), std::nullopt);
}

TEST(BuiltIns, DeviceName) {
  {
    EnvVar env("COMPUTERNAME", "办公室 PC");
    EXPECT_EQ(tolva::device_name(), "办公室 PC");
  }
  // Without a usable $COMPUTERNAME the host name files answer, trimmed.
  for (const char* value : {static_cast<const char*>(nullptr), "\xff\xfe", ""}) {
    EnvVar env("COMPUTERNAME", value);
    const std::string name = tolva::device_name();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "\xff\xfe");
    EXPECT_EQ(name.find_first_of(" \t\r\n"), std::string::npos) << name;
  }
}

}  // namespace
