// The data directory and its files as the daemon judges them before it reads them: owner, mode
// and links, with the path and the fix in every refusal.
#include "tolva/core/data_dir_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tolva/core/config.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DataDirTrust, OwnersModesAndLinks) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* refusal;  // empty: accepted
    bool needs_root;
  } cases[] = {
      {"a fresh directory with its files", [](const fs::path&) {}, "", false},
      {"the service's 0711 directory",
       [](const fs::path& d) { fs::permissions(d, fs::perms(0711)); }, "", false},
      {"a directory others may write",
       [](const fs::path& d) { fs::permissions(d, fs::perms(0777)); },
       "别的用户也能写（权限 0777）：tolva 不用它。改成只有自己能写：chmod go-w ", false},
      {"a directory its group may write",
       [](const fs::path& d) { fs::permissions(d, fs::perms(0770)); }, "（权限 0770）", false},
      {"tolva.json others may write",
       [](const fs::path& d) { fs::permissions(d / "tolva.json", fs::perms(0646)); },
       "tolva.json 别的用户也能写（权限 0646）", false},
      {"an own link to an own file",
       [](const fs::path& d) {
         fs::rename(d / "tolva.json", d / "real.json");
         fs::create_symlink(d / "real.json", d / "tolva.json");
       },
       "", false},
      {"a link to a file others may write",
       [](const fs::path& d) {
         fs::rename(d / "tolva.json", d / "real.json");
         fs::permissions(d / "real.json", fs::perms(0666));
         fs::create_symlink(d / "real.json", d / "tolva.json");
       },
       "tolva.json 别的用户也能写（权限 0666）", false},
      {"a directory of another user",
       [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0); },
       "属于用户 4242，不是跑 tolva 的用户 0：tolva 不用它。换一个自己的目录，或者 chown 0 ", true},
      {"a link another user made",
       [](const fs::path& d) {
         fs::rename(d / "tolva.json", d / "real.json");
         fs::create_symlink(d / "real.json", d / "tolva.json");
         ASSERT_EQ(::lchown((d / "tolva.json").c_str(), 4242, 4242), 0);
       },
       "tolva.json 是用户 4242 建的链接：tolva 不跟它", true},
      {"authorized_keys of another user",
       [](const fs::path& d) {
         write_text(d / "authorized_keys", "");
         ASSERT_EQ(::chown((d / "authorized_keys").c_str(), 4242, 4242), 0);
       },
       "authorized_keys 属于用户 4242", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !root) continue;
    vq::test::TempDir dir;
    write_text(dir.path() / kConfigFileName, "{}");
    write_text(dir.path() / "key.der", "k");
    c.make(dir.path());
    vq::Result<void> checked = check_data_dir(dir.path());
    if (c.refusal[0] == '\0') {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos)
          << checked.error().message();
      EXPECT_NE(checked.error().message().find(dir.path().string()), std::string::npos)
          << "the path is named";
    }
    fs::permissions(dir.path(), fs::perms(0700));
  }
}

// A data directory others may list or search (made by hand, or under an older version) is the
// owner's alone once the daemon reads it; one of another user's is not touched.
TEST(DataDirTrust, TheStartMakesTheDirectoryPrivate) {
  const struct {
    mode_t mode;
    bool others;
    mode_t after;
  } cases[] = {{0755, false, 0700},
               {0711, false, 0700},
               {0700, false, 0700},
               {0500, false, 0500},
               {0755, true, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.others && ::geteuid() != 0) continue;
    vq::test::TempDir dir;
    write_text(dir.path() / kConfigFileName,
               R"({"server": "127.0.0.1:9", "server_fp": ")" + std::string(64, '0') + R"("})");
    fs::permissions(dir.path(), fs::perms(c.mode));
    if (c.others) {
      ASSERT_EQ(::chown(dir.path().c_str(), 4242, 4242), 0);
      make_data_dir_private(dir.path());
    } else {
      vq::Result<Config> config = load_config(dir.path());
      EXPECT_TRUE(config) << config.error().message();
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    fs::permissions(dir.path(), fs::perms(0700));
    if (c.others) {
      ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    }
  }
}

}  // namespace
}  // namespace tolva
