// Fuzzes the readers of the peer memory files (peers.json, direct.json, macs.json and the saved
// ID) as the node loads them at start; a table that loaded, changed and written back loads again
// as it stood in memory.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/scratch_dir.hpp"
#include "vq-net/node_memory.hpp"

using namespace vq::net;
using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const auto bytes = in.rest();
  auto& dir = vq::fuzz::scratch_dir();
  dir.clear();
  // The order must match the cases of the switch below, since mode % 4 indexes both: mode 6 writes
  // macs.json and runs case 2.
  static constexpr const char* kFiles[] = {"peers.json", "direct.json", "macs.json", "id"};
  dir.write(kFiles[mode % 4], bytes);

  PeerMemory memory(dir.path());
  memory.load_peer_store();
  switch (mode % 4) {
    case 0: {
      // A copy, so the references to its first entry stay valid while note_known_addr changes the
      // table in memory.
      const KnownTable known = memory.known_peers();
      if (known.empty()) break;
      const auto& [id, peer] = *known.begin();
      check(memory.known_peer(peer.fp).has_value());
      if (peer.addr) (void)memory.known_id_by_addr(*peer.addr);
      memory.note_known_addr(id, "192.0.2.1:21118");
      break;
    }
    case 1: {
      const DirectTable direct = memory.direct_peers();
      if (!direct.empty()) (void)memory.direct_id_by_addr(direct.begin()->second.addr);
      // Bit 2 lies outside mode % 4, so it picks the origin freely: mode 1 gives incoming, mode 5
      // dialled, both on direct.json.
      memory.remember_direct_peer("fp:0123", DirectPeer{"192.0.2.2:21118", "", "笔记本"},
                                  mode & 4 ? DirectOrigin::dialled : DirectOrigin::incoming);
      break;
    }
    case 2: {
      const MacTable macs = memory.mac_memory();
      if (!macs.empty()) (void)memory.mac_entry(macs.begin()->first);
      // Reusing the first loaded key aims the change at an entry that came from the input; an
      // empty table gets a fixed key.
      memory.remember_macs(macs.empty() ? std::string("fp:0123") : macs.begin()->first,
                           {"02:00:00:00:00:01"}, "192.0.2.3", "");
      break;
    }
    default: {
      if (auto id = memory.load_saved_id()) check(!id->empty());
      memory.save_id("123456789");
      check(memory.load_saved_id() == "123456789");
      // Returns early because the saved ID is in none of the tables compared below.
      return 0;
    }
  }

  // A second object on the same folder knows just what reached the disk, so a change kept only in
  // memory fails the comparison.
  PeerMemory again(dir.path());
  again.load_peer_store();
  check(again.known_peers() == memory.known_peers());
  check(again.direct_peers() == memory.direct_peers());
  check(again.mac_memory() == memory.mac_memory());
  return 0;
}
