// The caps on incoming connections not admitted yet: per source address, per certificate and in
// total, and the room an admitted or closed connection gives back.
#include "vq-net/node_admission.hpp"

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace {

using namespace vq::net;

udp::endpoint at(const std::string& ip, std::uint16_t port) {
  return udp::endpoint(boost::asio::ip::make_address(ip), port);
}

TEST(UnadmittedConns, CapsPerSourcePerCertificateAndInTotal) {
  struct Step {
    std::string what;
    std::uint64_t id;
    udp::endpoint from;
    std::string fp;  // empty: only the first packet
    AdmissionCheck expected;
  };
  UnadmittedConns table(AdmissionCaps{2, 3, 5});
  const Step steps[] = {
      {"first from .1", 1, at("10.0.0.1", 1000), "", AdmissionCheck::ok},
      {"another port of .1", 2, at("10.0.0.1", 1001), "", AdmissionCheck::ok},
      // An IPv4-mapped address is the same source.
      {"the same source mapped", 3, at("::ffff:10.0.0.1", 1002), "", AdmissionCheck::ok},
      {"a fourth from .1", 4, at("10.0.0.1", 1003), "", AdmissionCheck::source_full},
      {"certificate A once", 1, {}, "A", AdmissionCheck::ok},
      {"certificate A twice", 2, {}, "A", AdmissionCheck::ok},
      {"certificate A a third time", 3, {}, "A", AdmissionCheck::cert_full},
      {"from .2", 5, at("10.0.0.2", 1000), "", AdmissionCheck::ok},
      {"from .3", 6, at("10.0.0.3", 1000), "", AdmissionCheck::ok},
      {"from .4", 7, at("10.0.0.4", 1000), "", AdmissionCheck::ok},
      {"the total is full", 8, at("10.0.0.5", 1000), "", AdmissionCheck::total_full},
  };
  for (const Step& s : steps) {
    const AdmissionCheck got =
        s.fp.empty() ? table.enter(s.id, s.from) : table.note_cert(s.id, s.fp);
    EXPECT_EQ(got, s.expected) << s.what;
  }
  // The refused third connection of certificate A no longer counts.
  EXPECT_EQ(table.count(), 5u);
  // An admitted connection gives its room back.
  table.leave(1);
  EXPECT_EQ(table.enter(8, at("10.0.0.5", 1000)), AdmissionCheck::ok);
  EXPECT_EQ(table.note_cert(8, "A"), AdmissionCheck::ok);
}

TEST(UnadmittedConns, WithoutCapsNothingIsRefusedOrKept) {
  UnadmittedConns table(std::nullopt);
  for (std::uint64_t id = 1; id <= 100; ++id) {
    EXPECT_EQ(table.enter(id, at("10.0.0.1", 1000)), AdmissionCheck::ok);
    EXPECT_EQ(table.note_cert(id, "A"), AdmissionCheck::ok);
  }
  EXPECT_EQ(table.count(), 0u);
}

}  // namespace
