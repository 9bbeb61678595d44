// The rendezvous server of a fresh installation and the fingerprint pinned for it: shared by the
// daemon and the desktop application, which writes the same defaults, so this header includes
// nothing.
#pragma once

namespace tolva {

inline constexpr char kDefaultServer[] = "rendezvous.tolva.invalid:31150";
inline constexpr char kDefaultServerFp[] =
    "0000000000000000000000000000000000000000000000000000000000000000";

}  // namespace tolva
