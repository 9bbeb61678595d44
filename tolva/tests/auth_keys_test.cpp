// Key pair files: Base64, id_tolva, authorized_keys lines and their cache, the key actions.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolva/core/authkeys.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva;
using vq::replace_file;
using vq::TmpName;
namespace fs = std::filesystem;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, CanonicalFormOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/8=", "\xfb\xff"},
      {"Zg", std::nullopt},    // padding missing
      {"Zh==", std::nullopt},  // bits left over by the padding are not zero
      {"Zm9=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v-_==", std::nullopt},  // the URL alphabet is not this one
  };
  for (const Case& c : cases) {
    auto got = base64_decode(c.text);
    if (!c.decoded) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, bytes(*c.decoded)) << c.text;
    EXPECT_EQ(base64_encode(*got), c.text);
  }
  EXPECT_EQ(decode_base64_text("  Zm9v\n"), bytes("foo"));
}

class KeyFilesTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dir_.path(); }
  vq::test::TempDir dir_;
};

TEST_F(KeyFilesTest, GeneratedKeyLoadsSignsAndIsPrivate) {
  auto line = generate_device_key(dir(), "my  home\tpc", "123456789");
  ASSERT_TRUE(line) << line.error().text();
  std::optional<KeyPair> pair = load_private_key(dir());
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*line, "tolva-ed25519 " + public_key_base64(*pair) + " my_home_pc@123456789");

  const std::string text = read_text(dir() / "id_tolva");
  EXPECT_TRUE(text.starts_with("tolva-ed25519-private "));
  EXPECT_TRUE(text.ends_with("=\n"));
  EXPECT_EQ(text.size(), 22u + 112u + 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "id_tolva").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto message = bytes("message");
  const std::string sig = sign_base64(*pair, message);
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_EQ(verify_key_signature(" " + public_key_base64(*pair) + "\n", message, sig),
            pair->public_key);
  EXPECT_FALSE(verify_key_signature(public_key_base64(*pair), bytes("other"), sig));
  // Keys of 31 and 33 bytes are never verified, whatever the signature.
  std::vector<std::uint8_t> short_key(pair->public_key.begin(), pair->public_key.end() - 1);
  std::vector<std::uint8_t> long_key(pair->public_key.begin(), pair->public_key.end());
  long_key.push_back(0);
  EXPECT_FALSE(verify_key_signature(base64_encode(short_key), message, sig));
  EXPECT_FALSE(verify_key_signature(base64_encode(long_key), message, sig));

  // Generating over any existing file is refused.
  auto again = generate_device_key(dir(), "x", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            (dir() / "id_tolva").string() +
                " 已经有了（要换先删掉它；别的设备上拷的、authorized_keys 里那行也要跟着换）");
  EXPECT_TRUE(key_trusted(dir(), pair->public_key)) << "the own key, without authorized_keys";
  EXPECT_TRUE(key_mode_available(dir()));
}

TEST_F(KeyFilesTest, PrivateKeyFileForms) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  const KeyPair pair = key_pair_from_seed(seed);
  const std::string b64 = base64_encode(pkcs8_document(pair));
  std::vector<std::uint8_t> wrong_public = pkcs8_document(pair);
  wrong_public.back() ^= 1;
  std::vector<std::uint8_t> no_public = pkcs8_document(pair);
  no_public.resize(48);
  no_public[1] = 0x2e;
  struct Case {
    std::string name;
    std::string text;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"one line", "tolva-ed25519-private " + b64 + "\n", true},
      {"two lines and more words", "tolva-ed25519-private\n" + b64 + "\nextra words\n", true},
      {"marker in capitals", "TOLVA-ED25519-PRIVATE " + b64 + "\n", false},
      {"marker alone", "tolva-ed25519-private\n", false},
      {"base64 without padding", "tolva-ed25519-private " + b64.substr(0, b64.size() - 1), false},
      {"public key of another seed", "tolva-ed25519-private " + base64_encode(wrong_public), false},
      {"document without the public key", "tolva-ed25519-private " + base64_encode(no_public),
       false},
  };
  for (const Case& c : cases) {
    write_text(dir() / "id_tolva", c.text);
    std::optional<KeyPair> got = load_private_key(dir());
    EXPECT_EQ(got.has_value(), c.loads) << c.name;
    if (got) {
      EXPECT_EQ(got->public_key, pair.public_key) << c.name;
    }
  }
}

TEST_F(KeyFilesTest, ImportExportRemove) {
  vq::test::TempDir other;
  ASSERT_TRUE(generate_device_key(other.path(), "a", "1"));
  const std::string exported = *export_device_key(other.path());
  const KeyPair pair = *load_private_key(other.path());
  std::vector<std::uint8_t> wrong_public = pkcs8_document(pair);
  wrong_public.back() ^= 1;

  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "ok" or the error
  };
  const std::string b64 = exported.substr(22);
  const std::vector<Case> cases = {
      {"exported line", exported, "ok"},
      {"two lines and extra words", "tolva-ed25519-private\n" + b64 + " from laptop", "ok"},
      {"not the marker", "ssh-ed25519 AAAA",
       "不像导出的密钥：要 tolva-ed25519-private 开头的那一行（在已经有密钥的设备上「复制密钥」/ "
       "vqs key export）"},
      {"empty", "",
       "不像导出的密钥：要 tolva-ed25519-private 开头的那一行（在已经有密钥的设备上「复制密钥」/ "
       "vqs key export）"},
      {"marker alone", "tolva-ed25519-private", "密钥那一行不完整"},
      {"padding missing", "tolva-ed25519-private " + b64.substr(0, b64.size() - 1),
       "密钥那一行不完整"},
      {"public key of another seed", "tolva-ed25519-private " + base64_encode(wrong_public),
       "密钥不对（复制全了吗？）"},
  };
  for (const Case& c : cases) {
    auto got = import_device_key(dir(), c.text, "书房 电脑", "");
    EXPECT_EQ(got ? std::string("ok") : got.error().text(), c.want) << c.name;
    if (got) {
      EXPECT_EQ(*got, "tolva-ed25519 " + public_key_base64(pair) + " 书房_电脑@") << c.name;
      EXPECT_EQ(export_device_key(dir()), exported) << c.name;
    }
  }
  EXPECT_EQ(remove_device_key(dir()).value(), true);
  EXPECT_FALSE(export_device_key(dir()).has_value());
  EXPECT_EQ(remove_device_key(dir()).value(), false);
  EXPECT_FALSE(key_mode_available(dir()));
}

TEST(AuthorizedKeyLine, Grammar) {
  std::array<std::uint8_t, 32> key{};
  key[31] = 9;
  const std::string b64 = base64_encode(key);
  const std::string fp(64, 'a');
  const std::string fp_upper(64, 'A');
  std::vector<std::uint8_t> k31(31, 1);
  std::vector<std::uint8_t> k33(33, 1);
  struct Case {
    std::string line;
    std::optional<AuthorizedKey> want;
  };
  const std::vector<Case> cases = {
      {"tolva-ed25519 " + b64, AuthorizedKey{AuthorizedKind::key, key, "", ""}},
      {"  tolva-ed25519 " + b64 + " laptop of  the boss  ",
       AuthorizedKey{AuthorizedKind::key, key, "", "laptop of  the boss"}},
      {"tolva-ed25519\t" + b64 + "\tx", AuthorizedKey{AuthorizedKind::key, key, "", "x"}},
      {"tolva-ed25519  " + b64, std::nullopt},  // two spaces leave an empty value
      {"tolva-ed25519 " + base64_encode(k31), std::nullopt},
      {"tolva-ed25519 " + base64_encode(k33), std::nullopt},
      {"TOLVA-ED25519 " + b64, std::nullopt},
      {"tolva-ed25519", std::nullopt},
      {"tolva " + fp_upper + " desk", AuthorizedKey{AuthorizedKind::device, {}, fp, "desk"}},
      {"tolva " + fp, AuthorizedKey{AuthorizedKind::device, {}, fp, ""}},
      {"tolva  " + fp, std::nullopt},
      {"tolva " + fp.substr(1), std::nullopt},
      {"tolva " + std::string(63, 'a') + "g", std::nullopt},
      {"ssh-ed25519 " + b64, std::nullopt},
      {"   # tolva " + fp, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_authorized_key_line(c.line), c.want) << c.line;
  }

  const auto entries = parse_authorized_keys("# list\r\ntolva-ed25519 " + b64 + " a\r\n\r\ntolva " +
                                             fp + "\nbroken\ntolva " + fp_upper + " b");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].comment, "a");
  EXPECT_EQ(entries[1].device, fp);
  EXPECT_EQ(entries[2].comment, "b");
  EXPECT_EQ(public_key_line(entries[0]), "tolva-ed25519 " + b64);
  EXPECT_EQ(public_key_line(entries[1]), "tolva " + fp);
  EXPECT_EQ(authorized_entry_label(entries[0]), "密钥 " + b64.substr(0, 16) + "…");
  AuthorizedKey device{
      AuthorizedKind::device, {}, "0123456789abcdef" + std::string(40, 'c') + "76543210", ""};
  EXPECT_EQ(authorized_entry_label(device), "设备 0123456789abcdef…76543210");
}

TEST(KeyComment, WordsAndDeviceId) {
  EXPECT_EQ(key_comment("my   home  pc", "123456789"), "my_home_pc@123456789");
  EXPECT_EQ(key_comment("desk", ""), "desk@");
  EXPECT_EQ(key_comment("", "42"), "@42");
  EXPECT_EQ(key_export_line("ab", "a b", "7"), "tolva ab a_b@7");
}

TEST_F(KeyFilesTest, AuthorizedKeysAreReadAgainWhenTheirTimeChanges) {
  const fs::path path = dir() / "authorized_keys";
  const std::string fp_a(64, 'a');
  const std::string fp_b(64, 'b');
  EXPECT_FALSE(device_listed(dir(), fp_a)) << "no file";

  write_text(path, "tolva " + fp_a + "\n");
  const auto stamp = fs::last_write_time(path);
  EXPECT_TRUE(device_listed(dir(), fp_a)) << "a created file is read at the next use";
  EXPECT_FALSE(device_listed(dir(), std::string(64, 'A'))) << "compared byte for byte";

  write_text(path, "tolva " + fp_b + "\n");
  fs::last_write_time(path, stamp);
  EXPECT_TRUE(device_listed(dir(), fp_a)) << "same time: the cached entries stay";
  EXPECT_FALSE(device_listed(dir(), fp_b));

  fs::last_write_time(path, stamp + std::chrono::seconds(1));
  EXPECT_FALSE(device_listed(dir(), fp_a));
  EXPECT_TRUE(device_listed(dir(), fp_b));
  EXPECT_FALSE(key_mode_available(dir())) << "device entries offer no key proof";

  fs::remove(path);
  EXPECT_FALSE(device_listed(dir(), fp_b)) << "a removed file yields no entries";
}

// A key list or key file that someone else can have written trusts nobody, read again at once.
TEST_F(KeyFilesTest, KeyFilesOthersMayWriteAreNotHonoured) {
  const fs::path path = dir() / "authorized_keys";
  const std::string fp(64, 'c');
  write_text(path, "tolva " + fp + "\n");
  ASSERT_TRUE(device_listed(dir(), fp));
  ::chmod(path.c_str(), 0666);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  EXPECT_FALSE(device_listed(dir(), fp)) << "writable by others";
  ::chmod(path.c_str(), 0644);
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
  EXPECT_TRUE(device_listed(dir(), fp)) << "made right again";

  ASSERT_TRUE(generate_device_key(dir(), "pc", "1"));
  ASSERT_TRUE(load_private_key(dir()));
  ::chmod((dir() / "id_tolva").c_str(), 0622);
  EXPECT_FALSE(load_private_key(dir())) << "an own key others may replace";
}

TEST_F(KeyFilesTest, KeyFileReplaceNamesTheTemporaryFile) {
  const std::string_view data = "x";
  ASSERT_TRUE(replace_file(dir() / "id_tolva", data, TmpName::extension));
  EXPECT_EQ(read_text(dir() / "id_tolva"), "x");
  EXPECT_FALSE(fs::exists(dir() / "id_tolva.tmp"));
  auto failed = replace_file(dir() / "missing" / "keys.json", data, TmpName::extension);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().text().starts_with("写 " + (dir() / "missing" / "keys.tmp").string() + "："))
      << failed.error().text();
}

}  // namespace
