// Giving the heap's free pages back to the system once peers have left.
#pragma once

namespace tolva {

// glibc returns only the top of its heap by itself: after a wave of peers the heap keeps the size
// it had at the peak, its free pages still resident, though almost nothing in it is in use.
// Walks the whole heap: blocking work, off the network thread.
void trim_heap();

// Bulk streams free and take back blocks of 64–256 KiB at a high rate. By default glibc maps the
// larger ones one by one and gives the top of its heap back from 128 KiB on, so that each new
// block faults its pages in again (a sixth of a forward's CPU). Once, at program start: blocks
// below 1 MiB come from the heap, and its top is given back from 16 MiB on (trim_heap still gives
// back everything after a wave of peers).
void tune_heap_for_bulk();

}  // namespace tolva
