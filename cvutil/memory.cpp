// File: cvutil/memory.cpp
// Tracked global memory, the memory log and GrowBuffer.
#include "cvutil/memory.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "cvutil/counted_string.h"
#include "cvutil/options.h"
#include "cvutil/session_log.h"
#include "platform/base/clock.h"

namespace cvutil {
namespace {

// Printed in any of the last three columns whose argument is null. It is eight characters wide,
// the same as the "%8x" and "%8lu" columns.
constexpr const char* kNotGiven = "   --   ";

// Logging state shared by every function in this file. heapLogging has three states: negative
// until InitMemoryLog reads the option, then 0 or 1.
struct MemoryLog {
  int32_t heapLogging = -1;  // -1: not read yet
  std::string tag = "[Unknown]";
};

// A function-local static, so the state is built on first use rather than during static
// initialisation.
MemoryLog& memoryLog() {
  static MemoryLog m;
  return m;
}

// Every logging path passes through here. The option is therefore read on the first tracked
// operation even when InitMemoryLog was never called.
bool logging() {
  InitMemoryLog();
  return memoryLog().heapLogging != 0;
}

// The last three arguments are pointers so that "not given" (null, printed as the placeholder)
// differs from a real 0 handle or size. For example, an Alloc passes only &size, so its OldHandle
// and OldPtr columns show "   --   ".
void writeRow(const char* operation, HGLOBAL newHandle, const void* newPointer, const HGLOBAL* oldHandle,
              const void* const* oldPointer, const size_t* size) {
  // Checked before any formatting, so nothing is formatted when logging is off.
  if (!logging()) return;
  char handleText[16], pointerText[32], sizeText[24], row[256];
  if (oldHandle != nullptr) {
    std::snprintf(handleText, sizeof handleText, "%8x", static_cast<unsigned>(*oldHandle));
  } else {
    std::snprintf(handleText, sizeof handleText, "%s", kNotGiven);
  }
  if (oldPointer != nullptr) {
    std::snprintf(pointerText, sizeof pointerText, "%p", *oldPointer);
  } else {
    std::snprintf(pointerText, sizeof pointerText, "%s", kNotGiven);
  }
  if (size != nullptr) {
    std::snprintf(sizeText, sizeof sizeText, "%8lu", static_cast<unsigned long>(*size));
  } else {
    std::snprintf(sizeText, sizeof sizeText, "%s", kNotGiven);
  }
  // The column order matches the heading line of WriteMemoryLogHeader: tag left-aligned in 11
  // columns, operation, new handle, new pointer, then the three optional columns.
  std::snprintf(row, sizeof row, "%-11s %s %8x  %p   %s  %s  %s\r\n", memoryLog().tag.c_str(), operation,
                static_cast<unsigned>(newHandle), newPointer, handleText, pointerText, sizeText);
  LogTrace00(row);
}

}  // namespace

// A negative flag means "not read yet". ReadOptionInt also writes the default 0 back when the key
// is absent. Any non-zero value, such as 5, collapses to 1.
void InitMemoryLog() {
  MemoryLog& m = memoryLog();
  if (m.heapLogging < 0) m.heapLogging = ReadOptionInt("cvwin", "HeapLogging", 0) != 0 ? 1 : 0;
}

// A null tag becomes an empty tag rather than keeping the previous one.
void SetMemoryLogTag(const char* tag) {
  std::string t = tag != nullptr ? tag : "";
  if (t.size() > 31) t.resize(31);
  memoryLog().tag = t;
}

bool MemoryLogOn() { return logging(); }

std::string MemoryLogTag() { return memoryLog().tag; }

// The tag is repeated at the start of the heading line, so the headings sit under the tag column
// of each row. The year is reduced modulo 100 to two digits.
void WriteMemoryLogHeader() {
  if (!logging()) return;
  platform::clock::DateTime now = platform::clock::localNow();
  char timeText[16], dateText[16], header[256];
  std::snprintf(timeText, sizeof timeText, "%02d:%02d:%02d", static_cast<int>(now.hour),
                static_cast<int>(now.minute), static_cast<int>(now.second));
  std::snprintf(dateText, sizeof dateText, "%02d/%02d/%02d", static_cast<int>(now.month), static_cast<int>(now.day),
                static_cast<int>(now.year % 100));
  const char* tag = memoryLog().tag.c_str();
  std::snprintf(header, sizeof header,
                "\r\n****** Logging memory for %s  %s %s\r\n\r\n%-11s         NewHandle  NewPtr   OldHandle   OldPtr"
                "        Size\r\n\r\n",
                tag, timeText, dateText, tag);
  LogTrace00(header);
}

// The handle is cleared first, so the caller sees 0 on every failure path. Size 0 returns before
// the log row, so it writes nothing to the log.
void* TrackedGlobalAlloc(size_t size, HGLOBAL& handle) {
  handle = 0;
  if (size == 0) return nullptr;
  HGLOBAL h = platform::mem::globalAlloc(platform::mem::kGmemMoveable, size);
  void* p = h != 0 ? platform::mem::globalLock(h) : nullptr;
  // A block that was allocated but cannot be locked is released at once. The caller therefore
  // never gets a handle without a usable pointer.
  if (h != 0 && p == nullptr) {
    platform::mem::globalFree(h);
    h = 0;
  }
  handle = h;
  // Written on failure too, then with handle 0 and a null pointer, so failed allocations appear in
  // the log.
  writeRow("Alloc  ", h, p, nullptr, nullptr, &size);
  return p;
}

// The Free row's size column carries the lock count taken before unlocking, not a byte size. The
// loop drops every lock, including ones the caller added, before freeing.
HGLOBAL TrackedGlobalFree(HGLOBAL handle, void* pointer) {
  size_t locks = platform::mem::globalLockCount(handle);
  writeRow("Free   ", handle, pointer, nullptr, nullptr, &locks);
  while (platform::mem::globalLockCount(handle) > 0) platform::mem::globalUnlock(handle);
  return platform::mem::globalFree(handle);
}

// Handle 0 goes to TrackedGlobalAlloc, so the log row says "Alloc", not "ReAlloc".
void* TrackedGlobalReAlloc(size_t size, HGLOBAL& handle, void* oldPointer) {
  const HGLOBAL oldHandle = handle;
  void* p = nullptr;
  HGLOBAL h = 0;
  if (oldHandle == 0) {
    p = TrackedGlobalAlloc(size, h);
    handle = h;
    return p;
  }
  // The lock count is saved so a failed resize can restore it exactly. Because the block is fully
  // unlocked and, on success, locked once, the result holds one lock whatever the caller had
  // added.
  const uint32_t locks = platform::mem::globalLockCount(oldHandle);
  while (platform::mem::globalLockCount(oldHandle) > 0) platform::mem::globalUnlock(oldHandle);
  h = platform::mem::globalRealloc(oldHandle, size, platform::mem::kGmemMoveable);
  if (h == 0) {
    // Keep the old block usable: lock it again as it was, so pointer, handle and contents stay consistent.
    for (uint32_t i = 0; i < locks; ++i) platform::mem::globalLock(oldHandle);
    // The failure row has new handle 0, a null new pointer, the old handle, and no old pointer.
    writeRow("ReAlloc", 0, nullptr, &oldHandle, nullptr, &size);
    return nullptr;
  }
  p = platform::mem::globalLock(h);
  const void* old = oldPointer;
  // The old handle is logged only when the handle changed. The old pointer is logged when the
  // address moved or no old pointer was given. Growth in place with the same handle and address
  // prints placeholders in both columns.
  writeRow("ReAlloc", h, p, h != oldHandle ? &oldHandle : nullptr,
           (p != oldPointer || oldPointer == nullptr) ? &old : nullptr, &size);
  handle = h;
  return p;
}

// Fields are cleared before reserving, and increment stays 0 during that reservation. The first
// block is therefore exactly initialSize (capped at maximum): 1000 with increment 500 gives
// capacity 1000, not 1000. A block already held in buffer is overwritten, not freed, so a buffer
// in use goes through GrowBufferFree first.
int32_t GrowBufferInit(GrowBuffer& buffer, uint32_t initialSize, uint32_t increment, uint32_t maximum) {
  if (increment > maximum) return kIncrementAboveMaximum;
  buffer.maximum = maximum;
  buffer.pointer = nullptr;
  buffer.handle = 0;
  buffer.capacity = 0;
  buffer.increment = 0;
  int32_t result = initialSize != 0 ? GrowBufferReserve(buffer, initialSize) : 0;
  buffer.increment = increment;
  return result;
}

int32_t GrowBufferReserve(GrowBuffer& buffer, uint32_t size) {
  // A null pointer means nothing is allocated yet. For example, size 10, increment 300 and maximum
  // 4096 give a first block of 300 bytes.
  if (buffer.pointer == nullptr) {
    uint32_t first = std::max(size, buffer.increment);
    bool above = false;
    // The cap applies to the computed size, but kRequestAboveMaximum is returned only when the
    // request itself passes the maximum.
    if (first > buffer.maximum) {
      first = buffer.maximum;
      above = size > buffer.maximum;
    }
    HGLOBAL h = 0;
    void* p = TrackedGlobalAlloc(first, h);
    // On failure the fields are left as they were, so the pointer stays null.
    if (p == nullptr) return kOutOfMemory;
    buffer.pointer = p;
    buffer.handle = h;
    buffer.capacity = first;
    return above ? kRequestAboveMaximum : 0;
  }
  if (buffer.capacity >= size) return 0;
  // The sum is taken in 64 bits so capacity + increment cannot wrap before the cap. With capacity
  // 1000, increment 500 and maximum 4096: size 1200 gives 1500; 2000 gives 2000; 5000 gives 4096
  // and kRequestAboveMaximum.
  uint64_t grown = std::max<uint64_t>(size, static_cast<uint64_t>(buffer.capacity) + buffer.increment);
  uint32_t capacity = static_cast<uint32_t>(std::min<uint64_t>(grown, buffer.maximum));
  // When the capacity is already at the maximum, nothing is reallocated, but a larger request
  // still reports kRequestAboveMaximum.
  if (capacity > buffer.capacity) {
    HGLOBAL h = buffer.handle;
    void* p = TrackedGlobalReAlloc(capacity, h, buffer.pointer);
    // The fields keep the old block, which TrackedGlobalReAlloc leaves intact and locked on
    // failure.
    if (p == nullptr) return kOutOfMemory;
    buffer.pointer = p;
    buffer.handle = h;
    buffer.capacity = capacity;
  }
  return size > buffer.maximum ? kRequestAboveMaximum : 0;
}

// The fields are cleared even when the handle was 0, so a second call finds handle 0 and frees
// nothing.
void GrowBufferFree(GrowBuffer& buffer) {
  if (buffer.handle != 0) TrackedGlobalFree(buffer.handle, buffer.pointer);
  buffer.pointer = nullptr;
  buffer.handle = 0;
  buffer.capacity = 0;
}

namespace testing {
// Assigning a fresh MemoryLog sets heapLogging back to -1, so the option is read again on next
// use, and sets the tag back to "[Unknown]".
void resetMemoryLog() { memoryLog() = MemoryLog{}; }
}  // namespace testing

}  // namespace cvutil
