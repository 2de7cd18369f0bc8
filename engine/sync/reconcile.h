// File: engine/sync/reconcile.h
// The reconciler: from the history of a section pair (its links) and what both sides exported in this run, a
// plan of writes on each side and the history that results. Pure: no store, no connector, no clock. Its phases
// (classify, new records, re-link orphans, re-link owed records, match, merge, filters, delete guard) are the
// methods of one class behind reconcile().
//
// Change detection per side: each linked record is compared with that side's last image (hashes filter,
// values confirm). Delta exports report changes; an unreported record is unchanged. Snapshot exports list
// everything; a linked uid that is absent is a deletion only when the export completed, and in a slow sync it
// is an orphan: new records are matched to orphans by equal values, then by key, then by values the side holds
// cut short (below), and re-linked. Orphans left are deletions on that side when the history is kept (they go
// through the delete guard), and are re-added from the partner only in a union (SideExport::unionSync). A
// record whose content could not be read is unchanged and never written over; one a side handed over without its
// content because it did not change (SideRecord::unchanged) holds the history's values and takes its partner's
// change.
//
// In a slow sync a side may show a record as it holds it: a field cut to the side's length or dropped. A
// record whose values differ from its last image only so (each differing value empty or a leading part of
// the image's) is unchanged; the history learns the held form and nothing is written for it.
//
// New records of A are matched with new records of B by equal values, then by key (export order among several
// candidates), and in a pair without history by name fields; a match with differing values merges against an
// empty base (keep both then acts as prefer A: a copy would be a duplicate), except in the slots where one side
// holds what it would make of the other's value (ReconcileOptions::heldAs). Slots the user mapped are left out
// of matching. Unmatched new records become adds on the other side.
//
// Merge per field, three ways: a field changed on one side only flows to the other; changed on both to
// different values is a conflict settled by the policy, the losing version going into the plan's conflict
// list. Change against delete: the change wins and the record is re-added. Delete against delete: the link is
// dropped. A write whose values already equal the target's current ones is left out (echo suppression).
//
// Delete guard: when a side would lose more than max(guardMinimum, guardPercent % of its links) records, the
// confirm callback decides; without one (unattended) the deletions are held: the links stay as they were, so
// the question comes back on the next run. A held deletion on a side that reports changes only (delta) is
// remembered on the link, so the next run asks again although the side no longer reports it.
//
// Blank guard, beside it: a side whose store lost its values (a damaged table read as empty records) shows
// its records changed to nothing, and their partners would be emptied. When a side would get more modifies than
// the delete guard allows from partner records that lost every mapped value since the last run, the confirm
// callback for blanks decides; without one they are held: those links stay as they were and nothing is written
// for them, nor for adds of that side's records without any value.
//
// Filters: a write whose record falls outside the filter (an add or modify by the values it would write, a
// series by its days from its start to its last, a delete by the target's last image) is not made: the link
// stays as it was (a new one is not made), and a deletion only unlinks the partner, which stays where it is.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sync/records.h"

namespace cvengine::sync {

// One text per side in 16 bytes: short texts (both together at most kInline bytes, as most uids and record ids
// are) in place, longer ones in one allocation (their lengths, then their bytes). A large run holds hundreds of
// thousands of links, each with its uids, record ids and fields outside the map. Read with [side] (a view valid
// until the next set or a move of the holder; const, so that an assignment to it does not compile); written
// with set().
class SideTexts {
 public:
  static constexpr size_t kInline = 14;

  SideTexts() = default;
  SideTexts(const SideTexts& o) { copyFrom(o); }
  SideTexts(SideTexts&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    std::memset(o.b_, 0, sizeof o.b_);
  }
  SideTexts& operator=(const SideTexts& o) {
    if (this != &o) {
      release();
      copyFrom(o);
    }
    return *this;
  }
  SideTexts& operator=(SideTexts&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(b_, o.b_, sizeof b_);
      std::memset(o.b_, 0, sizeof o.b_);
    }
    return *this;
  }
  ~SideTexts() { release(); }

  const std::string_view operator[](int side) const {
    if (!onHeap()) {
      const auto len0 = static_cast<unsigned char>(b_[0]);
      return std::string_view(b_ + 2 + (side == 0 ? 0 : len0), static_cast<unsigned char>(b_[side]));
    }
    const char* p = heap();
    uint32_t len[2];
    std::memcpy(len, p, sizeof len);
    return std::string_view(p + sizeof len + (side == 0 ? 0 : len[0]), len[side]);
  }
  void set(int side, std::string_view text) {
    if (side == 0) {
      assign(text, (*this)[1]);
    } else {
      assign((*this)[0], text);
    }
  }
  void clear(int side) { set(side, std::string_view()); }
  bool empty() const { return !onHeap() && b_[0] == 0 && b_[1] == 0; }

 private:
  static constexpr char kHeapMark = '\xff';  // b_[0] of a pair held in an allocation (never an inline length)
  bool onHeap() const { return b_[0] == kHeapMark; }
  char* heap() const {
    char* p;
    std::memcpy(&p, b_ + 8, sizeof p);
    return p;
  }
  void release() noexcept {
    if (onHeap()) std::free(heap());
    std::memset(b_, 0, sizeof b_);
  }
  void copyFrom(const SideTexts& o) {
    if (o.onHeap()) {
      assign(o[0], o[1]);
    } else {
      std::memcpy(b_, o.b_, sizeof b_);
    }
  }
  // Makes the pair anew from both texts (either may view the old pair).
  void assign(std::string_view a, std::string_view b);
  char b_[16] = {};
};

// A link's record texts in 24 bytes: each side's uid and its record id besides it. Short ones (together at most
// kInline bytes, as a service's uid and a local store's number are) in place, longer ones in one allocation (a form
// byte, their lengths, then their bytes); a record id equal to its side's uid (as many sides give) is not held a second
// time. Read the uids with [side] and the record ids with rid(side) (views valid until the next set or a move of the
// holder); written with set() and setRid().
class LinkTexts {
 public:
  static constexpr size_t kInline = 20;

  LinkTexts() = default;
  LinkTexts(const LinkTexts& o) { copyFrom(o); }
  LinkTexts(LinkTexts&& o) noexcept {
    std::memcpy(b_, o.b_, sizeof b_);
    std::memset(o.b_, 0, sizeof o.b_);
  }
  LinkTexts& operator=(const LinkTexts& o) {
    if (this != &o) {
      release();
      copyFrom(o);
    }
    return *this;
  }
  LinkTexts& operator=(LinkTexts&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(b_, o.b_, sizeof b_);
      std::memset(o.b_, 0, sizeof o.b_);
    }
    return *this;
  }
  ~LinkTexts() { release(); }

  // The side's uid.
  const std::string_view operator[](int side) const { return text(side); }
  void set(int side, std::string_view uid) {
    std::string_view t[4] = {text(0), text(1), text(2), text(3)};
    t[side] = uid;
    assign(t);
  }
  // The side's uid and record id in one step (a written record's uid, its record id cleared).
  void set(int side, std::string_view uid, std::string_view rid) {
    std::string_view t[4] = {text(0), text(1), text(2), text(3)};
    t[side] = uid;
    t[2 + side] = rid;
    assign(t);
  }
  void clear(int side) { set(side, std::string_view()); }
  // The side's record id.
  std::string_view rid(int side) const { return text(2 + side); }
  void setRid(int side, std::string_view rid) {
    std::string_view t[4] = {text(0), text(1), text(2), text(3)};
    t[2 + side] = rid;
    assign(t);
  }
  // Neither side has a uid.
  bool empty() const { return text(0).empty() && text(1).empty(); }

 private:
  static constexpr char kHeapMark = '\xff';          // b_[0] of texts held in an allocation
  static constexpr unsigned char kSameAsUid = 0xfe;  // a record id's length: the same text as its side's uid
  bool onHeap() const { return b_[0] == kHeapMark; }
  const char* heap() const {
    const char* p;
    std::memcpy(&p, b_ + 16, sizeof p);
    return p;
  }
  // Text i: 0 and 1 the uids, 2 and 3 the record ids.
  std::string_view text(int i) const;
  void release() noexcept;
  void copyFrom(const LinkTexts& o) {
    if (o.onHeap()) {
      std::string_view t[4] = {o.text(0), o.text(1), o.text(2), o.text(3)};
      assign(t);
    } else {
      std::memcpy(b_, o.b_, sizeof b_);
    }
  }
  // Makes the texts anew from all four (any may view the old ones).
  void assign(const std::string_view (&t)[4]);
  char b_[24] = {};
};

// One short text in 16 bytes (SideTexts' first side): an exported record's record id, which most sides give as
// a few digits or none, and a large export holds one per record.
class ShortText {
 public:
  ShortText() = default;
  ShortText(std::string_view text) { texts_.set(0, text); }                  // NOLINT: takes any text
  ShortText(const char* text) : ShortText(std::string_view(text)) {}         // NOLINT: takes any text
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}  // NOLINT: takes any text
  operator std::string_view() const { return texts_[0]; }                    // NOLINT: read as the text it holds
  operator std::string() const { return std::string(texts_[0]); }            // NOLINT: read as the text it holds
  std::string_view view() const { return texts_[0]; }
  bool empty() const { return texts_.empty(); }
  bool operator==(std::string_view other) const { return texts_[0] == other; }
  friend std::string operator+(std::string a, const ShortText& b) { return a.append(b.view()); }
  friend std::string operator+(const ShortText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(const ShortText& a, const char* b) { return std::string(a.view()).append(b); }
  friend std::ostream& operator<<(std::ostream& os, const ShortText& t) { return os << t.view(); }

 private:
  SideTexts texts_;
};

// Bytes that never change once made, shared by the copies that hold them (a large run keeps one per link and
// side). Made while a ValueSpool is in scope (value_spool.h), they go to the run's scratch file and the handle
// holds their place there; else one allocation holds the count of its holders, the length and the bytes. Null
// until made.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string_view bytes);
  SharedBytes(const SharedBytes& o) noexcept : w_(o.w_) {
    if (Block* b = block()) b->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBytes(SharedBytes&& o) noexcept : w_(o.w_) { o.w_ = 0; }
  SharedBytes& operator=(SharedBytes o) noexcept {
    std::swap(w_, o.w_);
    return *this;
  }
  ~SharedBytes() { reset(); }

  explicit operator bool() const { return w_ != 0; }
  // The bytes: a view into the block, or, for spooled bytes, into `buffer` that receives them (throws
  // SpoolError when the scratch file cannot be read).
  std::string_view view(std::string& buffer) const;
  // Whether both hold the same bytes (true also when they are copies of one).
  bool sameBytes(const SharedBytes& o) const;
  // `bytes` must not be a view into a spool (its read may move what it holds).
  bool sameBytes(std::string_view bytes) const;
  // Whether both are copies of one (a cheap test: bytes made apart that happen to be equal give false).
  bool copyOf(const SharedBytes& o) const { return w_ != 0 && w_ == o.w_; }
  // Whether the bytes live in a scratch file.
  bool spooled() const { return (w_ & 1) != 0; }
  void reset() noexcept;

 private:
  struct Block {
    std::atomic<uint32_t> holders{1};
    size_t size = 0;
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
  };
  Block* block() const { return w_ != 0 && (w_ & 1) == 0 ? reinterpret_cast<Block*>(w_) : nullptr; }
  // A Block's address, or for spooled bytes: bit 0 set, bits 1-15 the length, 16-55 the offset, 56-63 the
  // spool's number.
  uintptr_t w_ = 0;
};

// A link of the history: one record on each side and each side's last synchronised values. An empty uid on
// a side means the record was never written there (its add was rejected). 64 bytes: a large run holds one per
// record, so its uids and record ids are held in place when short (as most are), and what most links do without
// (fields outside the map, images as values rather than bytes) lives apart, behind one pointer, only while a
// link holds some of it.
struct Link {
  int64_t id = 0;  // 0 for a link made by this run
  LinkTexts uid;   // each side's record: uid[side], set with uid.set(side, …); and its record id (rid)
  // A side's image in its byte form (encodeValues), standing for image(side) (then empty) once the run no
  // longer works on it value by value: a large run holds each image it keeps for the history as one byte
  // string instead of a string per slot, and one string for both sides when they hold the same (a record
  // copied to the other side as it is).
  SharedBytes packed[2];
  bool rejected[2] = {false, false};
  // The record's deletion on this side was held by the delete guard: a delta side that no longer reports it
  // is still taken as deleted until the deletion goes ahead or the record comes back.
  bool heldDelete[2] = {false, false};
  // The record on this side is gone although the link has no uid there any more: the side gave its uid to
  // another record (a store made anew numbers its records from the start again). It counts as deleted there,
  // not as never written, so a held deletion stays held instead of turning into a re-add.
  bool gone[2] = {false, false};

  Link() = default;
  Link(const Link& o) : id(o.id), uid(o.uid), rest_(o.rest_ ? std::make_unique<Rest>(*o.rest_) : nullptr) {
    copyFlags(o);
  }
  Link(Link&&) noexcept = default;
  Link& operator=(const Link& o) {
    if (this != &o) {
      id = o.id;
      uid = o.uid;
      copyFlags(o);
      rest_ = o.rest_ ? std::make_unique<Rest>(*o.rest_) : nullptr;
    }
    return *this;
  }
  Link& operator=(Link&&) noexcept = default;
  ~Link() = default;

  // A side's record id besides its uid (many sides give none, or the uid again).
  std::string_view rid(int side) const { return uid.rid(side); }
  void setRid(int side, std::string_view text) { uid.setRid(side, text); }
  void clearRid(int side) { setRid(side, std::string_view()); }
  // Each side's fields outside the map (encodeValues of label, value, label, value …): a modify written to a
  // record this run did not export keeps them.
  std::string_view extra(int side) const { return rest_ ? rest_->extra[side] : std::string_view(); }
  void setExtra(int side, std::string_view text) {
    if (!text.empty() || rest_) made().extra.set(side, text);
  }
  void clearExtra(int side) { setExtra(side, std::string_view()); }
  // Each side's image as values (empty while it is packed, or unknown). Reading a side of a link that holds
  // none gives an empty image; writing one through the non-const form makes room for it.
  const Values& image(int side) const { return rest_ ? rest_->image[side] : none(); }
  Values& image(int side) { return made().image[side]; }
  // Empties one side's image, and lets go of the room apart once nothing is held there (the only call that lets
  // it go: a reference to an image stays good across the other setters).
  void releaseImage(int side) {
    if (!rest_) return;
    Values().swap(rest_->image[side]);
    if (rest_->empty()) rest_.reset();
  }

  // image(side), or the packed image decoded (padded or cut to `slots`).
  Values imageOf(int side, size_t slots) const;
  // The image in its byte form.
  std::string encodedImage(int side) const;
  // Packs image(side) (a no-op when it is packed already).
  void pack(int side);
  // Sets the side's image, packed.
  void setPacked(int side, const Values& values);
  // Sets the side's packed image from its bytes, shared with the other side's when they are the same.
  void setPackedBytes(int side, std::string bytes);
  void setPackedBytes(int side, SharedBytes bytes);
  // Makes the side's image values again (image(side)), sized to `slots`.
  void unpack(int side, size_t slots);

 private:
  struct Rest {
    Values image[2];
    SideTexts extra;
    bool empty() const { return image[0].empty() && image[1].empty() && extra.empty(); }
  };
  Rest& made() {
    if (!rest_) rest_ = std::make_unique<Rest>();
    return *rest_;
  }
  void copyFlags(const Link& o) {
    packed[0] = o.packed[0];
    packed[1] = o.packed[1];
    for (int s = 0; s < 2; ++s) {
      rejected[s] = o.rejected[s];
      heldDelete[s] = o.heldDelete[s];
      gone[s] = o.gone[s];
    }
  }
  static const Values& none() {
    static const Values kNone;
    return kNone;
  }
  std::unique_ptr<Rest> rest_;
};

// Raw values by label, held apart only once one is set: most records hold no field outside the map, and an
// empty map is 48 bytes of each exported record.
class LabelValues {
 public:
  using Map = std::map<std::string, std::string>;
  LabelValues() = default;
  LabelValues(Map map) : p_(map.empty() ? nullptr : std::make_unique<Map>(std::move(map))) {}  // NOLINT: implicit
  LabelValues(const LabelValues& o) : p_(o.p_ ? std::make_unique<Map>(*o.p_) : nullptr) {}
  LabelValues(LabelValues&&) noexcept = default;
  LabelValues& operator=(const LabelValues& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<Map>(*o.p_) : nullptr;
    return *this;
  }
  LabelValues& operator=(LabelValues&&) noexcept = default;
  ~LabelValues() = default;

  const Map& map() const { return p_ ? *p_ : none(); }
  operator const Map&() const { return map(); }  // NOLINT: read as the map it stands for
  Map::const_iterator begin() const { return map().begin(); }
  Map::const_iterator end() const { return map().end(); }
  bool empty() const { return !p_ || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  size_t count(const std::string& label) const { return p_ ? p_->count(label) : 0; }
  const std::string& at(const std::string& label) const { return map().at(label); }
  std::string& operator[](const std::string& label) { return made()[label]; }
  template <typename L, typename V>
  void emplace(L&& label, V&& value) {
    made().emplace(std::forward<L>(label), std::forward<V>(value));
  }
  void clear() { p_.reset(); }

 private:
  Map& made() {
    if (!p_) p_ = std::make_unique<Map>();
    return *p_;
  }
  static const Map& none() {
    static const Map kNone;
    return kNone;
  }
  std::unique_ptr<Map> p_;
};

// A record's values held apart only while it has some: a large export keeps its records' values in their byte
// form (SideRecord::packed), and an empty vector is 24 bytes of each of its records. Reads as the values it
// holds (none: an empty list); a write through [] or assign makes them.
class RecordValues {
 public:
  RecordValues() = default;
  RecordValues(Values values)
      : p_(values.empty() ? nullptr : std::make_unique<Values>(std::move(values))) {}  // NOLINT: implicit
  RecordValues(const RecordValues& o) : p_(o.p_ ? std::make_unique<Values>(*o.p_) : nullptr) {}
  RecordValues(RecordValues&&) noexcept = default;
  RecordValues& operator=(const RecordValues& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<Values>(*o.p_) : nullptr;
    return *this;
  }
  RecordValues& operator=(RecordValues&&) noexcept = default;
  RecordValues& operator=(Values values) {
    if (values.empty()) {
      p_.reset();
    } else if (p_) {
      *p_ = std::move(values);
    } else {
      p_ = std::make_unique<Values>(std::move(values));
    }
    return *this;
  }
  ~RecordValues() = default;

  const Values& get() const { return p_ ? *p_ : none(); }
  operator const Values&() const { return get(); }  // NOLINT: read as the values it holds
  Values& made() {
    if (!p_) p_ = std::make_unique<Values>();
    return *p_;
  }
  size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return !p_ || p_->empty(); }
  const std::string& operator[](size_t i) const { return (*p_)[i]; }
  std::string& operator[](size_t i) { return made()[i]; }
  void assign(size_t n, const std::string& value) { made().assign(n, value); }
  void resize(size_t n) { made().resize(n); }
  Values::const_iterator begin() const { return get().begin(); }
  Values::const_iterator end() const { return get().end(); }
  // Lets go of the values.
  void reset() noexcept { p_.reset(); }
  friend bool operator==(const RecordValues& a, const Values& b) { return a.get() == b; }
  friend bool operator==(const RecordValues& a, const RecordValues& b) { return a.get() == b.get(); }

 private:
  static const Values& none() {
    static const Values kNone;
    return kNone;
  }
  std::unique_ptr<Values> p_;
};

// One record as a side exported it. A large export holds one per record (64 bytes, the values in their byte
// form in the run's scratch file) until the plan is made.
struct SideRecord {
  ShortText uid;  // the record's uid (most are short and held in place)
  ShortText rid;
  int32_t status = 0;         // connectors::kExport…: 0 present, 1 added, 2 deleted, 3 changed (other values: present)
  bool contentKnown = true;   // false when a field could not be read (or was left out): taken as unchanged
  // With contentKnown false: the side left the content out because it knows the record did not change since the
  // last run (its values are the history's), not because it could not read it; a partner's change is written over it.
  bool unchanged = false;
  // The values are held in their byte form (encodeValues) in `packed`, and `values` is empty: a side driver keeps
  // a large export so, in about a third of the room of a string per slot. valuesOf and hashOf read either form.
  bool packedForm = false;
  RecordValues values;        // canonical values per slot
  SharedBytes packed;         // with packedForm: the values' byte form, one value per slot (a link takes it as is)
  // label -> raw value of the fields outside the map that hold one (kept on modify; an absent label is empty)
  LabelValues image;

  // The canonical values, padded or cut to `slots`, from either form.
  Values valuesOf(size_t slots) const;
  // hashValues(valuesOf(slots)), without decoding the byte form.
  uint64_t hashOf(size_t slots) const;
  // Lets go of the values in either form.
  void releaseValues() {
    values.reset();
    packed.reset();
  }
};

// An allocator for the large arrays of a run (an export's chunks, the reconciler's states, the plan's checks):
// blocks of kMapped bytes and more are mapped from the system on their own and go back to it when freed, so a
// phase's arrays do not stretch the heap that the next phase's small allocations then spread over (the process
// keeps its heap's free pages: a phase reuses what the one before it faulted in). Smaller ones come from the heap.
// Hands the heap's free pages back to the system when a phase freed many in its middle (a large run's arrays and
// records, tens of megabytes), so the next phase does not hold them beside its own; fewer stay with the heap,
// whose next phase reuses them instead of faulting in fresh pages (tens of microseconds each on a virtual
// machine: a first sync of 10,000 records faulted some hundreds back in after each release).
void releaseFreedHeap();
inline constexpr size_t kReleasedHeap = size_t{16} << 20;  // free bytes in the heap's middle that are released

// The system's pages for MappedAllocator (throws std::bad_alloc when none are given).
void* mapBlock(size_t bytes);
void unmapBlock(void* p, size_t bytes) noexcept;
template <typename T>
struct MappedAllocator {
  using value_type = T;
  static constexpr size_t kMapped = size_t{256} << 10;
  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: rebinds
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(mapBlock(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) {
      ::operator delete(p);
    } else {
      unmapBlock(p, bytes);
    }
  }
  template <typename U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};
template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

// The records of one export, held in chunks of kChunk: a run that is done with every record of a chunk lets go
// of it (release) while it makes the rest of its plan, so a large first sync does not hold its whole export
// beside the links it makes of it. Indexes stay as they were; a released record is not read again (held()).
class RecordList {
 public:
  // 8,192 records of 64 bytes (a small export's one chunk grows as it needs).
  static constexpr size_t kChunk = 8192;

  RecordList() = default;
  RecordList(std::vector<SideRecord> records) {  // NOLINT: implicit, as the vector it stands for
    for (SideRecord& r : records) push_back(std::move(r));
  }
  RecordList(std::initializer_list<SideRecord> records) {
    for (const SideRecord& r : records) push_back(r);
  }
  RecordList(const RecordList& o) { copyFrom(o); }
  RecordList(RecordList&&) noexcept = default;
  RecordList& operator=(const RecordList& o) {
    if (this != &o) {
      clear();
      copyFrom(o);
    }
    return *this;
  }
  RecordList& operator=(RecordList&&) noexcept = default;
  ~RecordList() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  SideRecord& operator[](size_t i) { return chunks_[i / kChunk].records[i % kChunk]; }
  const SideRecord& operator[](size_t i) const { return chunks_[i / kChunk].records[i % kChunk]; }
  SideRecord& back() { return (*this)[size_ - 1]; }
  void push_back(SideRecord r) {
    if (size_ % kChunk == 0) {
      chunks_.emplace_back();
      if (size_ > 0 || reserved_ >= kChunk) chunks_.back().records.reserve(kChunk);
    }
    chunks_.back().records.push_back(std::move(r));
    ++size_;
  }
  void reserve(size_t n) {
    reserved_ = n;
    chunks_.reserve((n + kChunk - 1) / kChunk);
  }
  void clear() {
    std::vector<Chunk>().swap(chunks_);
    size_ = 0;
    reserved_ = 0;
  }
  void swap(RecordList& o) noexcept {
    chunks_.swap(o.chunks_);
    std::swap(size_, o.size_);
    std::swap(reserved_, o.reserved_);
  }
  // False once the record's chunk was let go.
  bool held(size_t i) const { return i < size_ && !chunks_[i / kChunk].gone; }
  // The caller is done with record i (each record at most once): its chunk goes once it is done with all of the
  // chunk's records.
  void release(size_t i) {
    Chunk& c = chunks_[i / kChunk];
    if (!c.gone && ++c.released == c.records.size()) {
      MappedVector<SideRecord>().swap(c.records);
      c.gone = true;
    }
  }

  template <typename L, typename R>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = SideRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = R*;
    using reference = R&;
    Iterator() = default;
    Iterator(L* list, size_t i) : list_(list), i_(i) {}
    R& operator*() const { return (*list_)[i_]; }
    R* operator->() const { return &(*list_)[i_]; }
    R& operator[](difference_type n) const { return (*list_)[i_ + n]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++i_;
      return t;
    }
    Iterator& operator--() {
      --i_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator t = *this;
      --i_;
      return t;
    }
    Iterator& operator+=(difference_type n) {
      i_ += n;
      return *this;
    }
    Iterator& operator-=(difference_type n) {
      i_ -= n;
      return *this;
    }
    friend Iterator operator+(Iterator a, difference_type n) { return a += n; }
    friend Iterator operator+(difference_type n, Iterator a) { return a += n; }
    friend Iterator operator-(Iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

   private:
    L* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iterator<RecordList, SideRecord>;
  using const_iterator = Iterator<const RecordList, const SideRecord>;
  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  struct Chunk {
    MappedVector<SideRecord> records;  // empty once let go
    size_t released = 0;              // records the caller is done with
    bool gone = false;
  };
  void copyFrom(const RecordList& o) {
    chunks_ = o.chunks_;
    size_ = o.size_;
    reserved_ = o.reserved_;
  }
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t reserved_ = 0;  // the records announced (reserve)
};

struct SideExport {
  RecordList records;
  bool delta = false;     // the side answered sync mode 1
  bool complete = true;   // the export ended with an end code
  bool slow = false;      // slow sync on this side (stamp 0, mode 3, or a delta side answering mode 0)
  // With slow: the side's state is not to be trusted against the history (the service asked for a full
  // resynchronisation), so linked records it no longer lists are re-added from the partner, never deleted (a
  // union). Without it a slow sync keeps the history: what a complete export left out was deleted there.
  bool unionSync = false;
  // Records a field or the repeat of which could not be read: each is kept as it is on both sides (never taken
  // for a deletion) and the run counts it as skipped.
  size_t unreadable = 0;
};

enum class Policy { kAsk, kPreferA, kPreferB, kKeepBoth, kSkip };

// A conflicting link handed to the ask callback: the fields in conflict and both versions.
struct ConflictCase {
  std::vector<size_t> slots;
  Values version[2];
};

// Which records a pair synchronises (the pair's filters). Dates are canonical "YYYYMMDD"; empty means open.
struct Filter {
  std::string calendarFrom;     // calendar records starting before it are left out
  std::string calendarTo;       // calendar records starting after it are left out
  bool skipCompleted = false;   // completed to-dos are left out
  bool any() const { return !calendarFrom.empty() || !calendarTo.empty() || skipCompleted; }
};

// True when a record of section type `sectionType` with `values` passes the filter. A record without a
// readable start date passes the calendar window.
bool inFilter(const FieldMap& map, int32_t sectionType, const Filter& filter, const Values& values);

// A losing version of the conflict journal that the user restored: the run takes it as a change of the side
// it came from (its values where they differ from what that side was given), merged as any other change.
struct Restore {
  int64_t conflict = 0;  // the conflict journal entry, gone once the run commits
  int loserSide = 0;
  std::string uid;       // the record on the loser's side
  Values loser;
  Values winner;
};

struct ReconcileOptions {
  int32_t sectionType = 3;
  uint16_t direction = 0;  // 0 two-way, 1 A to B, 2 B to A
  Policy policy = Policy::kPreferA;
  // For kAsk: the side that wins (0 or 1), or nullopt to skip the record. Without it kAsk acts as kPreferA.
  std::function<std::optional<int>(const ConflictCase&)> ask;
  size_t guardMinimum = 10;
  int guardPercent = 50;
  // Asked when the guard trips: true lets the deletions on `side` go ahead. Without it they are held.
  std::function<bool(int side, size_t deletions, size_t links)> confirmDeletes;
  // Asked when the blank guard trips: true lets the modifies that empty records on `side` go ahead.
  std::function<bool(int side, size_t blanked, size_t links)> confirmBlanks;
  // Links of the history with a record on each side that were not handed in (a run of two delta sides loads
  // only the links its records need): the delete guard counts them with the given ones.
  size_t linkedElsewhere[2] = {0, 0};
  // Per side and exported record: the record belongs to a link that was not handed in because both its records
  // are as the history has them (a run that compared them by hash). Such a record is neither compared nor new;
  // its link counts in linkedElsewhere. Empty: none.
  std::vector<bool> leftOut[2];
  Filter filter;
  // Called once per exported record as it is compared (progress).
  std::function<void()> step;
  // Restored losing versions; each is applied when the record is still linked and unchanged on the loser's
  // side since, else dropped with a note.
  std::vector<Restore> restores;
  // Per slot (empty: none): slots whose comparison starts again because the user changed the map since the
  // history was made. Their last image is "" on both sides, so a value one side holds flows to the other and
  // two different values are a conflict; a conflict on such slots alone is settled without a second copy (keep
  // both acts as prefer A, the losing version going into the conflict journal).
  std::vector<bool> restarted;
  // Per slot (empty: none): slots matching ignores, because the sides may hold different fields in them (a slot
  // the user mapped, a restarted one). Records equal but for them are matched and merged field by field.
  std::vector<bool> matchIgnores;
  // The pair has no history (a first synchronisation, a reset): a new record that matches nothing by values
  // or key is linked with a new record of the other side with the same name fields (nameKey), merged against
  // an empty base, and added only when there is none.
  bool matchByName = false;
  // What a side would hold in a slot if given a value (its cleansing), nullopt when unknown. A record matched
  // with one of the other side without a common base is in step in a slot where either side holds what it
  // would make of the other's value: nothing is written for that slot.
  std::function<std::optional<std::string>(int side, size_t slot, const std::string& value)> heldAs;
  // With reconcileReleasing, per side: the caller holds no view into the export's records (their uids) and reads
  // none of them after the plan but those the plan points to (Plan::recordOf, Write::targetRecord()). A new record
  // copied to the other side as it is then goes as soon as its link holds what the plan needs of it: its uid,
  // record id, byte form and fields outside the map, which extraOf gives in the link's form (Link::extra).
  bool releaseRecords[2] = {false, false};
  std::function<std::string(int side, const SideRecord&)> extraOf;
};

enum class WriteOp : uint8_t { kAdd, kModify, kDelete };

// One write on a target side, 16 bytes: a first sync plans one a record.
struct Write {
  // What a modify makes the target's record hold (Plan::valuesOf), and per slot whether its value changes.
  struct Change {
    Values values;
    std::vector<bool> delta;
    int targetRecord = -1;  // the target's record in its export (its fields outside the map), -1 when none
  };
  uint32_t link = 0;  // index into Plan::links
  WriteOp op = WriteOp::kAdd;
  // A modify's change; null for an add (it writes its source's image, every value a change: addDelta) and a
  // delete. Apart, because a large first sync plans hundreds of thousands of adds.
  std::unique_ptr<Change> change;

  // The target's record in its export (a modify's), -1 when none.
  int targetRecord() const { return change ? change->targetRecord : -1; }
};

// A losing version kept in the conflict journal.
struct ConflictEntry {
  size_t link = 0;
  int loserSide = 0;
  Values loser;
  Values winner;
  std::vector<size_t> slots;
};

struct Plan {
  // Every link after the run (before the writes' outcomes are applied): existing ones first, in the order
  // given, then new ones. Links to drop are flagged.
  std::vector<Link> links;
  std::vector<bool> drop;
  std::vector<bool> touched;   // the link's history changes (written back at the commit)
  std::vector<std::array<int, 2>> recordOf;  // per link and side: its record in the export, -1 when none
  // Per target side, in the order they are made; a deque, so that a run can let go of each write once it is
  // made (a large first sync plans one a record).
  std::deque<Write> writes[2];
  std::vector<ConflictEntry> conflicts;
  size_t heldDeletes[2] = {0, 0};
  size_t heldBlanks[2] = {0, 0};  // modifies held by the blank guard (each would have emptied a record there)
  size_t filtered = 0;          // writes left out by the filter
  size_t skipped = 0;           // links left for the next run (policy skip)
  std::vector<std::string> notes;  // for the run log
  std::vector<int64_t> restoresDone;  // conflict journal entries the plan applied or dropped

  size_t slots = 0;             // values per record (the map's slots)

  size_t writeCount() const { return writes[0].size() + writes[1].size(); }
  // What a write to side target makes its record hold: a modify its merged values, an add a copy of its source,
  // which is the link's image on the other side (not held a second time in the write).
  Values valuesOf(int target, const Write& w) const {
    if (w.op == WriteOp::kAdd) return links[w.link].imageOf(1 - target, slots);
    return w.change ? w.change->values : Values();
  }
};

Plan reconcile(const FieldMap& map, const std::vector<Link>& links, const SideExport exports[2],
               const ReconcileOptions& options);
// reconcile, letting go of the exported values of each record the plan adds to the other side as soon as its
// link holds them (packed): a large first sync does not hold every record's values twice. Those records' values
// are empty afterwards; the plan's writes read them from the links.
Plan reconcileReleasing(const FieldMap& map, const std::vector<Link>& links, SideExport exports[2],
                        const ReconcileOptions& options);

}  // namespace cvengine::sync
