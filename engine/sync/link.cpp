// The records a run holds between its reads and its plan: a side's record, a link's texts and images, their
// packed bytes (in memory or in the run's scratch file) and the blocks of their large tables. Apart from the
// reconciler, so that what reads or writes history rows needs none of it.
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "engine/sync/reconcile.h"
#include "engine/sync/value_spool.h"

namespace cvengine::sync {

Values SideRecord::valuesOf(size_t slots) const {
  if (!packedForm) {
    Values v = values;
    v.resize(slots);
    return v;
  }
  std::string buffer;
  auto v = decodeValues(packed.view(buffer), slots);
  return v ? std::move(*v) : Values(slots);  // packed by encodeValues: always decodes
}

uint64_t SideRecord::hashOf(size_t slots) const {
  if (packedForm) {
    std::string buffer;
    if (auto h = hashEncoded(packed.view(buffer), slots)) return *h;
    return hashValues(Values(slots));
  }
  if (values.size() == slots) return hashValues(values);
  return hashValues(valuesOf(slots));
}

void SideTexts::assign(std::string_view a, std::string_view b) {
  char made[sizeof b_] = {};
  if (a.size() + b.size() <= kInline) {
    made[0] = static_cast<char>(a.size());
    made[1] = static_cast<char>(b.size());
    if (!a.empty()) std::memcpy(made + 2, a.data(), a.size());
    if (!b.empty()) std::memcpy(made + 2 + a.size(), b.data(), b.size());
  } else {
    const uint32_t len[2] = {static_cast<uint32_t>(a.size()), static_cast<uint32_t>(b.size())};
    char* block = static_cast<char*>(std::malloc(sizeof len + a.size() + b.size()));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, len, sizeof len);
    if (!a.empty()) std::memcpy(block + sizeof len, a.data(), a.size());
    if (!b.empty()) std::memcpy(block + sizeof len + a.size(), b.data(), b.size());
    made[0] = kHeapMark;
    std::memcpy(made + 8, &block, sizeof block);
  }
  // Both texts are copied before the old pair goes (either may view it).
  release();
  std::memcpy(b_, made, sizeof b_);
}

void* mapBlock(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void unmapBlock(void* p, size_t bytes) noexcept { (void)::munmap(p, bytes); }

void releaseFreedHeap() {
#if defined(__GLIBC__)
  const struct mallinfo2 heap = ::mallinfo2();
  const size_t middle = heap.fordblks - std::min(heap.fordblks, heap.keepcost);  // free, below the heap's top
  if (middle >= kReleasedHeap) ::malloc_trim(0);
#endif
}

std::string_view LinkTexts::text(int i) const {
  if (!onHeap()) {
    const auto* len = reinterpret_cast<const unsigned char*>(b_);
    if (i >= 2 && len[i] == kSameAsUid) return text(i - 2);
    size_t at = 4;
    for (int k = 0; k < i; ++k) at += len[k] == kSameAsUid ? 0 : len[k];
    return std::string_view(b_ + at, len[i]);
  }
  // The block: a form byte (0: four one-byte lengths, 1: four of four bytes), the lengths, the texts.
  const char* p = heap();
  uint32_t len[4];
  if (p[0] == 0) {
    for (int k = 0; k < 4; ++k) {
      const auto l = static_cast<unsigned char>(p[1 + k]);
      len[k] = l == kSameAsUid ? UINT32_MAX : l;
    }
    p += 5;
  } else {
    std::memcpy(len, p + 1, sizeof len);
    p += 1 + sizeof len;
  }
  if (i >= 2 && len[i] == UINT32_MAX) return text(i - 2);
  for (int k = 0; k < i; ++k) p += len[k] == UINT32_MAX ? 0 : len[k];
  return std::string_view(p, len[i]);
}

void LinkTexts::release() noexcept {
  if (onHeap()) std::free(const_cast<char*>(heap()));
  std::memset(b_, 0, sizeof b_);
}

void LinkTexts::assign(const std::string_view (&t)[4]) {
  // A record id equal to its side's uid is marked, not held again.
  const bool same[2] = {!t[2].empty() && t[2] == t[0], !t[3].empty() && t[3] == t[1]};
  size_t bytes = 0, longest = 0;
  for (int k = 0; k < 4; ++k) {
    if (k >= 2 && same[k - 2]) continue;
    bytes += t[k].size();
    longest = std::max(longest, t[k].size());
  }
  char made[sizeof b_] = {};
  if (bytes <= kInline) {
    char* at = made + 4;
    for (int k = 0; k < 4; ++k) {
      if (k >= 2 && same[k - 2]) {
        made[k] = static_cast<char>(kSameAsUid);
        continue;
      }
      made[k] = static_cast<char>(t[k].size());
      if (!t[k].empty()) std::memcpy(at, t[k].data(), t[k].size());
      at += t[k].size();
    }
  } else {
    const bool small = longest < kSameAsUid;
    const size_t head = small ? 5 : 1 + 4 * sizeof(uint32_t);
    char* block = static_cast<char*>(std::malloc(head + bytes));
    if (block == nullptr) throw std::bad_alloc();
    block[0] = small ? 0 : 1;
    char* at = block + head;
    for (int k = 0; k < 4; ++k) {
      const bool marked = k >= 2 && same[k - 2];
      if (small) {
        block[1 + k] = static_cast<char>(marked ? kSameAsUid : t[k].size());
      } else {
        const uint32_t l = marked ? UINT32_MAX : static_cast<uint32_t>(t[k].size());
        std::memcpy(block + 1 + k * sizeof l, &l, sizeof l);
      }
      if (marked || t[k].empty()) continue;
      std::memcpy(at, t[k].data(), t[k].size());
      at += t[k].size();
    }
    made[0] = kHeapMark;
    std::memcpy(made + 16, &block, sizeof block);
  }
  // Every text is copied before the old ones go (any may view them).
  release();
  std::memcpy(b_, made, sizeof b_);
}

SharedBytes::SharedBytes(std::string_view bytes) {
  static_assert(sizeof(uintptr_t) == 8, "the spooled handle needs 64 bits");
  if (ValueSpool* spool = ValueSpool::current()) {
    if (auto at = spool->append(bytes)) {
      w_ = 1 | (uintptr_t{bytes.size()} << 1) | (uintptr_t{*at} << 16) | (uintptr_t{spool->id()} << 56);
      return;
    }
  }
  void* at = ::operator new(sizeof(Block) + bytes.size());
  Block* b = new (at) Block;
  b->size = bytes.size();
  if (!bytes.empty()) std::memcpy(reinterpret_cast<char*>(b + 1), bytes.data(), bytes.size());
  w_ = reinterpret_cast<uintptr_t>(b);
}

std::string_view SharedBytes::view(std::string& buffer) const {
  if (w_ == 0) return {};
  if (const Block* b = block()) return std::string_view(b->bytes(), b->size);
  ValueSpool* spool = ValueSpool::at(static_cast<uint8_t>(w_ >> 56));
  if (spool == nullptr) throw SpoolError("a record's bytes outlived the run's scratch file");
  buffer.assign(spool->read((w_ >> 16) & ValueSpool::kMaxOffset, (w_ >> 1) & ValueSpool::kMaxBytes));
  return buffer;
}

bool SharedBytes::sameBytes(const SharedBytes& o) const {
  if (w_ == o.w_) return true;
  std::string mine, theirs;
  return view(mine) == o.view(theirs);
}

bool SharedBytes::sameBytes(std::string_view bytes) const {
  if (const Block* b = block()) return std::string_view(b->bytes(), b->size) == bytes;
  if (w_ == 0) return bytes.empty();
  // Spooled: the lengths first, then the bytes where the spool holds them, not copied (a write's outcome is
  // compared with the other side's image once per record).
  if (((w_ >> 1) & ValueSpool::kMaxBytes) != bytes.size()) return false;
  ValueSpool* spool = ValueSpool::at(static_cast<uint8_t>(w_ >> 56));
  if (spool == nullptr) throw SpoolError("a record's bytes outlived the run's scratch file");
  return spool->read((w_ >> 16) & ValueSpool::kMaxOffset, bytes.size()) == bytes;
}

void SharedBytes::reset() noexcept {
  Block* b = block();
  if (b && b->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
  w_ = 0;
}

Values Link::imageOf(int side, size_t slots) const {
  if (!packed[side]) {
    Values v = image(side);
    v.resize(slots);
    return v;
  }
  std::string buffer;
  auto v = decodeValues(packed[side].view(buffer), slots);
  return v ? std::move(*v) : Values(slots);  // packed by encodeValues: always decodes
}

std::string Link::encodedImage(int side) const {
  if (!packed[side]) return encodeValues(image(side));
  std::string buffer;
  const std::string_view bytes = packed[side].view(buffer);
  return bytes.data() == buffer.data() ? std::move(buffer) : std::string(bytes);
}

void Link::pack(int side) {
  if (packed[side]) {
    releaseImage(side);  // empty while packed; a read of it may have made the pair of vectors
    return;
  }
  setPackedBytes(side, encodeValues(std::as_const(*this).image(side)));
}

void Link::setPacked(int side, const Values& values) { setPackedBytes(side, encodeValues(values)); }

void Link::setPackedBytes(int side, std::string bytes) {
  static const SharedBytes kNone{std::string_view()};
  const SharedBytes& other = packed[1 - side];
  if (bytes.empty()) {
    packed[side] = kNone;
  } else if (other && other.sameBytes(bytes)) {
    packed[side] = other;
  } else {
    packed[side] = SharedBytes(bytes);
  }
  releaseImage(side);
}

void Link::setPackedBytes(int side, SharedBytes bytes) {
  const SharedBytes& other = packed[1 - side];
  // Spooled bytes cost no memory a copy would save: only blocks are compared to be shared.
  if (other && !other.spooled() && !bytes.spooled() && other.sameBytes(bytes)) {
    packed[side] = other;
  } else {
    packed[side] = std::move(bytes);
  }
  releaseImage(side);
}

void Link::unpack(int side, size_t slots) {
  if (packed[side]) {
    image(side) = imageOf(side, slots);
    packed[side].reset();
  }
  image(side).resize(slots);
}

}  // namespace cvengine::sync
