#include "platform/base/mem.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/reset.h"

namespace platform::mem {
namespace {

struct Block {
  void* data = nullptr;
  size_t size = 0;      // bytes asked for
  size_t capacity = 0;  // bytes allocated (at least 1, so a 0-byte block has an address)
  uint32_t locks = 0;
};

struct Table {
  std::mutex lock;
  std::unordered_map<HGLOBAL, Block> blocks;
  std::unordered_set<void*> locals;
  // Ids step by 4 from an odd-looking base, so a small count passed as a handle is refused.
  HGLOBAL nextId = 0x00A10000;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: blocks may be freed from other modules' destructors
  return *t;
}

// Allocations left before the injected failures start; negative = no injection.
std::atomic<int64_t> gAllowed{-1};

void resetMem() { gAllowed.store(-1); }

const platform::testing::ResetHook kRegistered(&resetMem);

// An id not in use; never 0. Caller holds the table lock.
HGLOBAL takeId(Table& t) {
  for (;;) {
    HGLOBAL id = t.nextId;
    t.nextId += 4;
    if (id != 0 && t.blocks.find(id) == t.blocks.end()) return id;
  }
}

void* allocate(size_t bytes, bool zero) {
  if (!internal::allocationAllowed()) return nullptr;
  const size_t n = std::max<size_t>(bytes, 1);
  return zero ? std::calloc(1, n) : std::malloc(n);
}

}  // namespace

namespace internal {
bool allocationAllowed() {
  int64_t left = gAllowed.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (gAllowed.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}
}  // namespace internal

HGLOBAL globalAlloc(uint32_t flags, size_t bytes) {
  void* data = allocate(bytes, (flags & kGmemZeroInit) != 0);
  if (data == nullptr) return 0;
  Table& t = table();
  std::lock_guard g(t.lock);
  HGLOBAL id = takeId(t);
  t.blocks[id] = Block{data, bytes, std::max<size_t>(bytes, 1), 0};
  return id;
}

void* globalLock(HGLOBAL h) {
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.blocks.find(h);
  if (it == t.blocks.end()) return nullptr;
  ++it->second.locks;
  return it->second.data;
}

bool globalUnlock(HGLOBAL h) {
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.blocks.find(h);
  if (it == t.blocks.end() || it->second.locks == 0) return false;
  return --it->second.locks > 0;
}

uint32_t globalLockCount(HGLOBAL h) {
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.blocks.find(h);
  return it == t.blocks.end() ? 0 : it->second.locks;
}

size_t globalSize(HGLOBAL h) {
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.blocks.find(h);
  return it == t.blocks.end() ? 0 : it->second.size;
}

HGLOBAL globalRealloc(HGLOBAL h, size_t bytes, uint32_t flags) {
  Table& t = table();
  std::lock_guard g(t.lock);
  auto it = t.blocks.find(h);
  if (it == t.blocks.end()) return 0;
  Block& b = it->second;
  const bool zero = (flags & kGmemZeroInit) != 0;
  if (bytes <= b.capacity) {
    // Fits where it is: no move, so this works for a locked block too.
    if (zero && bytes > b.size) std::memset(static_cast<char*>(b.data) + b.size, 0, bytes - b.size);
    b.size = bytes;
    return h;
  }
  if (b.locks > 0) return 0;  // a locked block must stay put
  void* moved = allocate(bytes, false);
  if (moved == nullptr) return 0;
  std::memcpy(moved, b.data, b.size);
  if (zero) std::memset(static_cast<char*>(moved) + b.size, 0, bytes - b.size);
  std::free(b.data);
  b.data = moved;
  b.size = bytes;
  b.capacity = bytes;
  return h;
}

HGLOBAL globalFree(HGLOBAL h) {
  void* data = nullptr;
  {
    Table& t = table();
    std::lock_guard g(t.lock);
    auto it = t.blocks.find(h);
    if (it == t.blocks.end()) return h;
    data = it->second.data;
    t.blocks.erase(it);
  }
  std::free(data);
  return 0;
}

void* localAlloc(uint32_t flags, size_t bytes) {
  void* p = allocate(bytes, (flags & kLmemZeroInit) != 0);
  if (p == nullptr) return nullptr;
  Table& t = table();
  std::lock_guard g(t.lock);
  t.locals.insert(p);
  return p;
}

void* localFree(void* p) {
  {
    Table& t = table();
    std::lock_guard g(t.lock);
    if (p == nullptr || t.locals.erase(p) == 0) return p;
  }
  std::free(p);
  return nullptr;
}

namespace testing {

void failAllocationsAfter(int64_t n) { gAllowed.store(n < 0 ? -1 : n); }

size_t liveGlobalBlocks() {
  Table& t = table();
  std::lock_guard g(t.lock);
  return t.blocks.size();
}

size_t liveLocalBlocks() {
  Table& t = table();
  std::lock_guard g(t.lock);
  return t.locals.size();
}

}  // namespace testing

}  // namespace platform::mem
