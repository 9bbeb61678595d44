// Giving the heap's free pages back to the system once peers have left.
#pragma once

namespace tolva {

// glibc returns only the top of its heap by itself: after a wave of peers the heap keeps the size
// it had at the peak, its free pages still resident, though almost nothing in it is in use.
// Walks the whole heap: blocking work, off the network thread.
void trim_heap();

}  // namespace tolva
