// Tests of the device identity files, fingerprints and the transport settings' variables.
#include "vq-net/ident.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "vq-net/tests/temp_dir.hpp"

namespace {

using vq::test::TempDir;

using vq::net::CongestionControl;
using vq::net::Identity;

// A fresh directory under the test temp dir, removed at the end.
std::vector<std::string> dir_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Only the last path part is kept, so a listing can be compared with literals although the
    // temp directory's own path is unknown to the test.
    out.push_back(e.path().filename().string());
  }
  // directory_iterator yields entries in no defined order; without the sort, comparing with
  // {"cert.der", "key.der"} could fail on some file systems.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FingerprintTest, IsSha256InLowerCaseHex) {
  const std::string abc = "abc";
  std::vector<std::uint8_t> bytes(abc.begin(), abc.end());
  // The digest of "abc" is a well-known SHA-256 test value, so this expectation does not come from
  // the code under test.
  EXPECT_EQ(vq::net::fingerprint(bytes),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 0x00 and 0x0f show that each byte gives two digits with its leading zero kept; a writer that
  // dropped zeros would give "0fa0ff" here.
  EXPECT_EQ(vq::net::hex_string(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(vq::net::hex_string({}), "");
}

TEST(FingerprintTest, SameCertificateSameFingerprint) {
  auto id = vq::net::generate_identity();
  ASSERT_TRUE(id) << id.error().text();
  std::string fp = vq::net::fingerprint(id->cert_der);
  // A SHA-256 digest is 32 bytes, and two hex digits per byte make 64 characters.
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp, vq::net::fingerprint(id->cert_der));
  // A second identity must have a different certificate, otherwise two devices would share one
  // fingerprint.
  auto other = vq::net::generate_identity();
  ASSERT_TRUE(other);
  EXPECT_NE(fp, vq::net::fingerprint(other->cert_der));
}

struct NormalizeCase {
  std::string input;
  std::optional<std::string> expected;  // none: refused
};

class NormalizeFingerprintTest : public ::testing::TestWithParam<NormalizeCase> {};

// This is the digest of "abc" again, but here only its shape counts: 64 digits, all lower case.
// The upper-case twin must normalize to it.
const std::string kFp = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kFpUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

TEST_P(NormalizeFingerprintTest, AcceptsOrRefusesWithCallersText) {
  const NormalizeCase& c = GetParam();
  auto got = vq::net::normalize_fingerprint(c.input);
  if (c.expected) {
    // The ASSERT leaves the test on failure, so *got below is reached only when there is a value.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.expected);
  } else {
    ASSERT_FALSE(got) << *got;
    // The message quotes the caller's text as it came, neither trimmed nor lower-cased: the case
    // with a leading space, 63 upper-case digits and a newline must show all of that.
    EXPECT_EQ(got.error().text(), "指纹应是 64 位十六进制（SHA-256），实际是 " + c.input);
  }
}

// White space is dropped at the ends only, U+3000 included. The refused cases sit close to the
// valid form: 63 digits, 65 digits, 64 characters with a "g", a padded text that is 65 characters
// raw but 63 after trimming, 64 characters with a space in the middle, and the empty text.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeFingerprintTest,
    ::testing::Values(NormalizeCase{kFp, kFp}, NormalizeCase{kFpUpper + "\n", kFp},
                      NormalizeCase{"  " + kFp + "\t", kFp},
                      NormalizeCase{"\u3000" + kFp + "\u3000", kFp},
                      NormalizeCase{kFp.substr(1), std::nullopt},
                      NormalizeCase{kFp + "a", std::nullopt},
                      NormalizeCase{"g" + kFp.substr(1), std::nullopt},
                      NormalizeCase{" " + kFpUpper.substr(1) + "\n", std::nullopt},
                      NormalizeCase{kFp.substr(0, 32) + " " + kFp.substr(33), std::nullopt},
                      NormalizeCase{"", std::nullopt}));

TEST(TransportSettingsTest, CongestionControlFromVariable) {
  struct Case {
    std::optional<std::string> value;
    CongestionControl expected;
  };
  // The match is exact: "BBR" and "bbr " with its trailing space both fall back to CUBIC, as do an
  // unset and an empty variable. No value is reported as an error.
  const Case cases[] = {
      {"bbr", CongestionControl::bbr},          {"newreno", CongestionControl::new_reno},
      {"Bbr", CongestionControl::cubic},        {"BBR", CongestionControl::cubic},
      {"bbr ", CongestionControl::cubic},       {"cubic", CongestionControl::cubic},
      {std::nullopt, CongestionControl::cubic}, {"", CongestionControl::cubic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::net::parse_congestion_control(c.value), c.expected) << c.value.value_or("unset");
    // The same raw value also goes through the whole peer configuration, so the parser and the
    // code that uses it cannot drift apart.
    auto config = vq::net::peer_transport_config(c.value, std::nullopt);
    EXPECT_EQ(config.congestion, c.expected);
    // Only CUBIC gets the larger initial window.
    EXPECT_EQ(config.initial_cwnd, c.expected == CongestionControl::cubic ? 12000u : 0u);
  }
}

TEST(TransportSettingsTest, PunchDelaysFromVariable) {
  struct Case {
    std::optional<std::string> value;
    std::vector<float> expected;
  };
  const std::vector<float> defaults{0.5f, 0.0f, 1.0f};
  // Items are split at commas and trimmed, and one that is not wholly a number is dropped: "1,x,
  // 2.5 ,3e-1" leaves 1, 2.5 and 0.3. The defaults come back only when nothing is left, as for
  // "0x10,1e". Bytes that are not UTF-8 spoil the whole value, so the valid 0.2 before "\xff" does
  // not survive. A sign is accepted, and negative numbers are kept.
  const Case cases[] = {
      {"0.2, 0.4", {0.2f, 0.4f}},
      {"x", defaults},
      {std::nullopt, defaults},
      {"", defaults},
      {" , ,", defaults},
      {"1,x, 2.5 ,3e-1", {1.0f, 2.5f, 0.3f}},
      {"+0.5,-1", {0.5f, -1.0f}},
      {"0x10,1e", defaults},
      {std::string("0.2,\xff"), defaults},  // not UTF-8 text
  };
  for (const Case& c : cases) {
    // Vectors of floats compare exactly, without a tolerance, so each item must parse to the same
    // float as the literal in the table.
    EXPECT_EQ(vq::net::parse_punch_delays(c.value), c.expected) << c.value.value_or("unset");
  }
}

TEST(TransportSettingsTest, PeerAndServerSettings) {
  auto peer = vq::net::peer_transport_config(std::nullopt, std::nullopt);
  // Each keep-alive must stay below its idle timeout, or a quiet connection would be dropped
  // between two of them: 5 s against 30 s for the connection, 250 ms against 4 s for a path.
  EXPECT_EQ(peer.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(peer.keep_alive, std::chrono::seconds(5));
  EXPECT_EQ(peer.path_idle_timeout, std::chrono::seconds(4));
  EXPECT_EQ(peer.path_keep_alive, std::chrono::milliseconds(250));
  EXPECT_EQ(peer.max_paths, 8u);
  EXPECT_EQ(peer.max_nat_traversal_addrs, 32u);
  EXPECT_TRUE(peer.address_discovery);

  auto server = vq::net::server_transport_config();
  EXPECT_EQ(server.idle_timeout, std::chrono::seconds(15));
  EXPECT_EQ(server.keep_alive, std::chrono::seconds(4));
  // The field is optional and must be unset here, which differs from an interval of zero.
  EXPECT_FALSE(server.path_keep_alive);
  EXPECT_TRUE(server.punch_delays.empty());
  EXPECT_TRUE(server.address_discovery);
}

// The certificate's only subject alternative name is "tolva".
std::vector<std::string> dns_names(const std::vector<std::uint8_t>& der) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  // The datum only points at the vector's bytes, so der must live until the import is done. The
  // cast is needed because the struct's pointer is not const.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  std::vector<std::string> out;
  // If the import fails the list stays empty, and the caller's comparison reports it.
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0) {
    for (unsigned i = 0;; ++i) {
      char name[256];
      // size goes in as the buffer's capacity and comes back as the name's length, so it has to be
      // set afresh for every name.
      size_t size = sizeof name;
      unsigned critical = 0;
      int type = gnutls_x509_crt_get_subject_alt_name(crt, i, name, &size, &critical);
      // The return value is the name's type, or negative on an error; asking for an index past the
      // last name is such an error and ends the loop.
      if (type < 0) break;
      // The type goes in front of the name, so a "tolva" stored as another kind of name would not
      // match.
      out.push_back(std::to_string(type) + ":" + std::string(name, size));
    }
  }
  gnutls_x509_crt_deinit(crt);
  return out;
}

TEST(IdentityFilesTest, CreatesThenLoadsTheSameIdentity) {
  TempDir dir;
  // The test never makes "data" itself, so the first call has to create the directory as well as
  // the files.
  auto made = vq::net::load_or_create_identity(dir.path() / "data");
  ASSERT_TRUE(made) << made.error().text();
  // The full listing also shows that no temporary file is left behind.
  EXPECT_EQ(dir_names(dir.path() / "data"), (std::vector<std::string>{"cert.der", "key.der"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "data" / "key.der").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode; what remains must let the owner alone read
  // and write the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dns_names(made->cert_der),
            (std::vector<std::string>{std::to_string(GNUTLS_SAN_DNSNAME) + ":tolva"}));

  auto loaded = vq::net::load_or_create_identity(dir.path() / "data");
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Newly generated identities differ, so equality proves that the second call read the files.
  EXPECT_EQ(*loaded, *made);
  EXPECT_EQ(vq::net::fingerprint(loaded->cert_der), vq::net::fingerprint(made->cert_der));
}

TEST(IdentityFilesTest, MissingHalfMakesANewPair) {
  TempDir dir;
  auto first = vq::net::load_or_create_identity(dir.path());
  ASSERT_TRUE(first);
  std::filesystem::remove(dir.path() / "cert.der");
  auto second = vq::net::load_or_create_identity(dir.path());
  ASSERT_TRUE(second) << second.error().text();
  // The key left on disk is not reused with a new certificate: both halves are replaced together.
  EXPECT_NE(second->key_der, first->key_der);
  EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"cert.der", "key.der"}));
}

TEST(IdentityFilesTest, UnreadableFileIsAnError) {
  TempDir dir;
  ASSERT_TRUE(vq::net::load_or_create_identity(dir.path()));
  std::filesystem::remove(dir.path() / "key.der");
  // A directory in the file's place fails to read even for root, whom permission bits would not
  // stop. Since the name exists, this must not be taken for a missing half, which would replace
  // the identity without a word.
  std::filesystem::create_directory(dir.path() / "key.der");  // exists, but cannot be read
  auto got = vq::net::load_or_create_identity(dir.path());
  ASSERT_FALSE(got);
  // The message has to name the file, so that the user can tell which half is broken.
  EXPECT_NE(got.error().text().find("key.der"), std::string::npos) << got.error().text();
}

}  // namespace
