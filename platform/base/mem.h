// File: platform/base/mem.h
// Global memory handles and local memory, with allocation failures that tests can inject.
//
// An HGLOBAL is a 32-bit id into a per-process table (printable with "%8x", storable in 32-bit fields); 0 is
// never a valid handle. Ids are not reused until the 32-bit counter wraps, so a freed (stale) or made-up id is
// detected and refused rather than reaching freed memory. A block stays where it is while locked; unlocked, a
// reallocation may move it. All functions are thread-safe.
//
// Local memory is plain fixed memory (a pointer), tracked so that freeing an unknown pointer or freeing twice
// is detected instead of corrupting the heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/export.h"

namespace platform::mem {

using HGLOBAL = uint32_t;

// Flags for globalAlloc/globalRealloc (the system's numbers).
inline constexpr uint32_t kGmemFixed = 0x0000;
inline constexpr uint32_t kGmemMoveable = 0x0002;  // accepted; every block behaves as moveable
inline constexpr uint32_t kGmemZeroInit = 0x0040;  // new bytes (all of a new block, the grown tail) are zero
inline constexpr uint32_t kGhnd = kGmemMoveable | kGmemZeroInit;
inline constexpr uint32_t kGptr = kGmemFixed | kGmemZeroInit;
// Flags for localAlloc.
inline constexpr uint32_t kLmemFixed = 0x0000;
inline constexpr uint32_t kLmemZeroInit = 0x0040;
inline constexpr uint32_t kLptr = kLmemFixed | kLmemZeroInit;

// Allocates a block of bytes (0 allowed) and returns its handle, lock count 0; 0 when memory runs out or a
// test injected a failure. Flags other than kGmemMoveable and kGmemZeroInit are ignored.
NIMBO_EXPORT HGLOBAL globalAlloc(uint32_t flags, size_t bytes);

// Locks the block and returns its address, which stays valid until the matching globalUnlock; every lock adds
// one to the lock count. nullptr for 0, a freed or an unknown handle. A 0-byte block still has an address.
NIMBO_EXPORT void* globalLock(HGLOBAL h);

// Takes one lock off; returns true while the block is still locked, false when the count reaches 0, when it
// was not locked (the count stays 0) or for a bad handle.
NIMBO_EXPORT bool globalUnlock(HGLOBAL h);

// The block's lock count; 0 for a bad handle.
NIMBO_EXPORT uint32_t globalLockCount(HGLOBAL h);

// The block's size in bytes as last allocated; 0 for a bad handle.
NIMBO_EXPORT size_t globalSize(HGLOBAL h);

// Resizes the block, keeping its handle, lock count and the first min(old, new) bytes; with kGmemZeroInit
// the grown tail is zeroed. An unlocked block may move; a locked block stays put, so it may shrink but not
// grow (that fails). Returns h on success; 0 on failure (bad handle, locked block asked to grow, memory
// exhausted or an injected failure), and then the old block, its contents and its size stay valid.
NIMBO_EXPORT HGLOBAL globalRealloc(HGLOBAL h, size_t bytes, uint32_t flags);

// Frees the block and retires its handle, locked or not (read globalLockCount first to report a leaked lock).
// Returns 0 on success; h itself when h is 0, freed already or unknown (nothing is touched then).
NIMBO_EXPORT HGLOBAL globalFree(HGLOBAL h);

// Allocates fixed local memory (kLmemZeroInit / kLptr zero it); nullptr when memory runs out or a test injected
// a failure. 0 bytes gives a distinct, freeable address.
NIMBO_EXPORT void* localAlloc(uint32_t flags, size_t bytes);

// Frees memory from localAlloc. Returns nullptr on success; p itself when p is nullptr, freed already or did
// not come from localAlloc (nothing is touched then). A pointer freed twice is caught unless a later localAlloc
// has been handed the same address meanwhile.
NIMBO_EXPORT void* localFree(void* p);

namespace internal {
// Asks the failure injection whether one allocation may go ahead, counting it. Every platform allocator the
// injection covers (global, local, COM task memory) calls this once per allocation before allocating.
NIMBO_EXPORT bool allocationAllowed();
}  // namespace internal

namespace testing {
// After n more allocations succeed, every later one fails (global, local and task memory), until the next
// call or the end of the test; n < 0 switches the injection off. `new` is not affected.
NIMBO_EXPORT void failAllocationsAfter(int64_t n);
// Global blocks and local blocks currently allocated in this process (for leak checks in tests).
NIMBO_EXPORT size_t liveGlobalBlocks();
NIMBO_EXPORT size_t liveLocalBlocks();
}  // namespace testing

}  // namespace platform::mem
