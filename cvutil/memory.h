// File: cvutil/memory.h
// Tracked global memory (movable blocks kept locked while in use), an optional memory log, and GrowBuffer, a
// growable buffer on tracked memory.
//
// Memory log: while the HeapLogging option (section cvwin, default 0) is non-zero, every tracked allocation,
// free and reallocation writes one row through LogTrace00:
//   "%-11s %s %8x  %p   %s  %s  %s\r\n"  tag, "Alloc  "/"Free   "/"ReAlloc", new handle, new pointer, then the
//   old handle ("%8x"), old pointer ("%p") and size ("%8lu"), each "   --   " when not given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/mem.h"

namespace cvutil {

using platform::mem::HGLOBAL;

inline constexpr int32_t kIncrementAboveMaximum = 7008;
inline constexpr int32_t kRequestAboveMaximum = 7012;

// A locked, movable block of size bytes; its handle goes to handle. Size 0 gives handle 0 and null without
// allocating; null (handle 0) when memory runs out.
void* TrackedGlobalAlloc(size_t size, HGLOBAL& handle);
// Unlocks the block as often as it is locked and frees it. Returns 0, or handle when it was not a live block.
HGLOBAL TrackedGlobalFree(HGLOBAL handle, void* pointer = nullptr);
// Resizes the block of handle (0: allocates one) and returns its locked address. On failure returns null and
// leaves the old block, its handle, contents and lock as they were: the caller still owns it and frees it.
void* TrackedGlobalReAlloc(size_t size, HGLOBAL& handle, void* oldPointer);

// Reads HeapLogging once per module (later calls do nothing).
void InitMemoryLog();
// The tag written in the first column of the memory log ("[Unknown]" until set); cut to 31 bytes.
void SetMemoryLogTag(const char* tag);
// Writes the memory-log header (tag, local time "HH:MM:SS", local date "MM/DD/YY") when heap logging is on.
void WriteMemoryLogHeader();
// Whether heap logging is on (reads HeapLogging first, once), and the current tag.
bool MemoryLogOn();
std::string MemoryLogTag();

// A growable buffer. Callers read pointer and capacity directly.
struct GrowBuffer {
  void* pointer = nullptr;  // locked address, or null
  HGLOBAL handle = 0;
  uint32_t capacity = 0;    // bytes allocated
  uint32_t maximum = 0;     // largest capacity allowed
  uint32_t increment = 0;   // least growth step
};

// 7008 when increment > maximum (buffer unchanged); otherwise empties the buffer's fields, reserves
// initialSize (when not 0) and stores increment; returns the reservation's result.
int32_t GrowBufferInit(GrowBuffer& buffer, uint32_t initialSize, uint32_t increment, uint32_t maximum);
// Makes the capacity at least size: a first block of max(size, increment) bytes, or growth to
// max(size, capacity + increment) cut to the maximum. 0; 7004 when memory runs out (the buffer keeps its old
// block and capacity); 7012 when size is above the maximum (the buffer then holds maximum bytes).
int32_t GrowBufferReserve(GrowBuffer& buffer, uint32_t size);
// Frees the memory and clears pointer, handle and capacity.
void GrowBufferFree(GrowBuffer& buffer);

namespace testing {
// Forgets the HeapLogging flag and the tag of this module.
void resetMemoryLog();
}  // namespace testing

}  // namespace cvutil
