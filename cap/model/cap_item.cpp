// File: cap/model/cap_item.cpp
// Properties (with the local/universal date-time conversion), items and item lists.
#include "cap/model/cap_item.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAP_ITEM_POISON 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CAP_ITEM_POISON 1
#endif
#ifdef CAP_ITEM_POISON
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define CAP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CAP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
// The leak checker looks for pointers in the items' pages too (the properties are reached only from there).
#define CAP_ROOTS_ADD(p, n) __lsan_register_root_region(p, n)
#define CAP_ROOTS_REMOVE(p, n) __lsan_unregister_root_region(p, n)
#else
#define CAP_ROOTS_ADD(p, n) ((void)(p), (void)(n))
#define CAP_ROOTS_REMOVE(p, n) ((void)(p), (void)(n))
#define CAP_POISON(p, n) ((void)(p), (void)(n))
#define CAP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "platform/base/clock.h"
#include "platform/base/text.h"

namespace cap::model {

namespace {

constexpr std::string_view kUnsetLocal = "19700101T000000";
constexpr std::string_view kUnsetUniversal = "19700101T000000Z";

const std::string& emptyText() {
  static const std::string empty;
  return empty;
}

// Reads the n digits at pos; false when any is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int32_t& out) {
  if (pos + n > s.size()) return false;
  int32_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The date and time fields of "YYYYMMDDTHHMMSS…"; false when they are not digits.
bool readFields(std::string_view s, platform::clock::DateTime& dt) {
  return digits(s, 0, 4, dt.year) && digits(s, 4, 2, dt.month) && digits(s, 6, 2, dt.day) &&
         digits(s, 9, 2, dt.hour) && digits(s, 11, 2, dt.minute) && digits(s, 13, 2, dt.second);
}

// FNV-1a over the text with ASCII letters folded to lower case: texts equal ignoring case hash alike.
uint32_t foldedHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    h = (h ^ b) * 16777619u;
  }
  return h;
}

// The one stored copy of text (zero-terminated), kept for the life of the process; empty text gives an empty
// view. Property names and field ids come from the sections' and translators' tables, so the set stays small.
std::string_view intern(std::string_view text) {
  if (text.empty()) return {};
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
  };
  using Texts = std::unordered_set<std::string, Hash, std::equal_to<>>;
  static std::mutex mutex;
  static auto* texts = new Texts;  // never destroyed: views may outlive statics
  std::lock_guard<std::mutex> lock(mutex);
  auto it = texts->find(text);
  if (it == texts->end()) it = texts->emplace(text).first;
  return *it;
}

std::string format(const platform::clock::DateTime& dt, bool withZ) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d%s", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                dt.second, withZ ? "Z" : "");
  return buf;
}

}  // namespace

// ---- CCAPProperty ---------------------------------------------------------------------------------------------

const std::string& CCAPProperty::GetValue(bool) const { return value_; }

void CCAPProperty::SetName(std::string_view name) {
  const std::string_view kept = intern(name);
  name_ = kept.empty() ? nullptr : kept.data();
  nameSize_ = static_cast<uint32_t>(kept.size());
  if (owner_ != nullptr) owner_->indexStale_ = true;
}

CCAPName::CCAPName(std::string_view text) {
  const std::string_view kept = intern(text);
  text_ = kept.empty() ? nullptr : kept.data();
  size_ = static_cast<uint32_t>(kept.size());
}

void CCAPProperty::SetName(const CCAPName& name) {
  name_ = name.get();
  nameSize_ = name.size();
  if (owner_ != nullptr) owner_->indexStale_ = true;
}

void CCAPProperty::SetFieldId(std::string_view id) {
  const std::string_view kept = intern(id);
  fieldId_ = kept.empty() ? nullptr : kept.data();
}

void CCAPProperty::SetValue(const char* text) { SetValueText(text ? std::string_view(text) : std::string_view()); }

// ---- CCAPDateTimeProperty -------------------------------------------------------------------------------------

const std::string& CCAPDateTimeProperty::GetValue(bool local) const {
  return local ? value_ : (universal_.empty() ? emptyText() : universal_);
}

void CCAPDateTimeProperty::SetValue(const char* text) {
  if (!text) {
    value_ = kUnsetLocal;
    universal_ = kUnsetUniversal;
    return;
  }
  SetValueText(text);
}

void CCAPDateTimeProperty::SetValueText(std::string_view text) {
  size_t t = text.find('T');
  bool hasDate = t == 8 || (t == std::string_view::npos && text.size() >= 8);
  bool hasTime = t != std::string_view::npos && text.size() - t >= 7;
  platform::clock::DateTime fields;
  if (hasDate && hasTime && t == 8) {
    if (text.size() > 15 && text[15] == 'Z') {
      universal_ = text;
      value_.clear();
      if (readFields(text, fields)) {
        if (auto instant = platform::clock::fromUtc(fields)) value_ = format(platform::clock::toLocal(*instant), false);
      }
    } else {
      value_ = text;
      universal_.clear();
      if (readFields(text, fields)) {
        if (auto instant = platform::clock::fromLocal(fields)) universal_ = format(platform::clock::toUtc(*instant), true);
      }
    }
  } else if (hasDate) {
    value_ = text.substr(0, 8);
    universal_ = value_;
  } else if (hasTime) {
    value_ = "00000000";
    value_ += text.substr(t, 7);
    universal_ = value_;
  } else {
    value_.clear();
    universal_.clear();
  }
}

// ---- The items' pages -----------------------------------------------------------------------------------------

namespace {

// Pages of item slots, each aligned to its size so a slot finds its page by masking. Slots are handed out in
// order, then from the page's list of freed ones; a page with free slots (an emptied one too) waits in a list
// for the next allocation. Pages are mapped a run at a time, and a run goes back to the system once every page
// of it was handed out and none holds an item (and none is the one being filled): a fetched section's items,
// emptied in order by their reader, give their memory back in a few large unmappings rather than one per page
// (each unmapping stops every processor the program runs on).
class ItemPages {
 public:
  static constexpr size_t kPageBytes = size_t{64} << 10;
  static constexpr uint32_t kRunPages = 8;

  void* take(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Page* page = current_;
    if (page == nullptr || (page->freed == nullptr && page->bumped == slotsPerPage(size))) {
      Page* previous = current_;
      page = partial_ != nullptr ? unlinkPartial(partial_) : map();
      if (page == nullptr) return nullptr;
      current_ = page;
      // The page filled before may have been emptied meanwhile: its run may go back now.
      if (previous != nullptr && previous->live == 0) releaseIfIdle(previous->run);
    }
    void* slot;
    if (page->freed != nullptr) {
      slot = page->freed;
      CAP_UNPOISON(slot, size);
      page->freed = *static_cast<void**>(slot);
    } else {
      slot = slotAt(page, page->bumped++, size);
      CAP_UNPOISON(slot, size);
    }
    if (page->live++ == 0) ++page->run->busy;
    return slot;
  }

  void give(void* slot, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    Page* page = reinterpret_cast<Page*>(reinterpret_cast<uintptr_t>(slot) & ~(kPageBytes - 1));
    *static_cast<void**>(slot) = page->freed;
    page->freed = slot;
    CAP_POISON(slot, size);
    if (--page->live == 0) --page->run->busy;
    if (page == current_) return;
    if (!page->inPartial) {
      page->inPartial = true;
      page->next = partial_;
      page->prev = nullptr;
      if (partial_ != nullptr) partial_->prev = page;
      partial_ = page;
    }
    if (page->live == 0) releaseIfIdle(page->run);
  }

 private:
  struct Run;
  struct alignas(16) Page {
    Page* prev;
    Page* next;
    void* freed;
    Run* run;
    uint32_t bumped;
    uint32_t live;
    bool inPartial;
  };
  struct Run {
    char* base = nullptr;
    uint32_t handed = 0;  // pages handed out so far
    uint32_t busy = 0;    // pages holding at least one item
  };
  static constexpr size_t kHeader = (sizeof(Page) + 15) / 16 * 16;
  static size_t slotBytes(size_t size) { return (size + 15) / 16 * 16; }
  static uint32_t slotsPerPage(size_t size) { return static_cast<uint32_t>((kPageBytes - kHeader) / slotBytes(size)); }
  static void* slotAt(Page* page, uint32_t i, size_t size) {
    return reinterpret_cast<char*>(page) + kHeader + i * slotBytes(size);
  }
  static Page* pageAt(const Run* run, uint32_t i) { return reinterpret_cast<Page*>(run->base + i * kPageBytes); }

  // The next page of the run being handed out, a new run when it has none left.
  Page* map() {
    if (fresh_ == nullptr || fresh_->handed == kRunPages) {
      auto run = std::unique_ptr<Run>(new (std::nothrow) Run);
      if (!run) return nullptr;
      constexpr size_t kRunBytes = kRunPages * kPageBytes;
      // One page more than the run, then trimmed to pages aligned to their size.
      void* raw = ::mmap(nullptr, kRunBytes + kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw == MAP_FAILED) return nullptr;
      const auto base = reinterpret_cast<uintptr_t>(raw);
      const uintptr_t aligned = (base + kPageBytes - 1) & ~(kPageBytes - 1);
      if (aligned > base) ::munmap(raw, aligned - base);
      if (aligned + kRunBytes < base + kRunBytes + kPageBytes) {
        ::munmap(reinterpret_cast<void*>(aligned + kRunBytes), base + kPageBytes - aligned);
      }
      run->base = reinterpret_cast<char*>(aligned);
      fresh_ = run.release();
    }
    Page* page = pageAt(fresh_, fresh_->handed++);
    *page = Page{};
    page->run = fresh_;
    CAP_ROOTS_ADD(page, kPageBytes);
    CAP_POISON(reinterpret_cast<char*>(page) + kHeader, kPageBytes - kHeader);
    return page;
  }

  // Unmaps a run whose pages were all handed out, none of which holds an item or is being filled.
  void releaseIfIdle(Run* run) {
    if (run->busy != 0 || run->handed != kRunPages) return;
    if (current_ != nullptr && current_->run == run) return;
    for (uint32_t i = 0; i < kRunPages; ++i) {
      Page* page = pageAt(run, i);
      if (page->inPartial) unlinkPartial(page);
      CAP_ROOTS_REMOVE(page, kPageBytes);
    }
    if (fresh_ == run) fresh_ = nullptr;
    // The range goes back to the system: whatever is mapped there next (a file, another library's buffer)
    // must not find its memory still marked as freed slots.
    CAP_UNPOISON(run->base, kRunPages * kPageBytes);
    ::munmap(run->base, kRunPages * kPageBytes);
    delete run;
  }

  Page* unlinkPartial(Page* page) {
    if (page->prev != nullptr) page->prev->next = page->next;
    else partial_ = page->next;
    if (page->next != nullptr) page->next->prev = page->prev;
    page->prev = page->next = nullptr;
    page->inPartial = false;
    return page;
  }

  std::mutex mutex_;
  Page* current_ = nullptr;
  Page* partial_ = nullptr;
  Run* fresh_ = nullptr;  // the run whose pages are being handed out
};

// The pages for objects of size bytes: one set per size of the item and property classes (a page holds one
// size only); null for any other size.
ItemPages* pagesFor(size_t size) {
  // Never destroyed: items may outlive statics.
  static auto* items = new ItemPages;
  static auto* plain = new ItemPages;
  static auto* dates = new ItemPages;
  if (size == sizeof(CCAPItem)) return items;
  if (size == sizeof(CCAPTextProperty) && size == sizeof(CCAPNumberProperty) && size == sizeof(CCAPFlagProperty)) {
    return plain;
  }
  if (size == sizeof(CCAPDateTimeProperty)) return dates;
  return nullptr;
}

void* takeSlot(size_t size) {
  ItemPages* pages = pagesFor(size);
  if (pages == nullptr) return ::operator new(size);
  void* p = pages->take(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void giveSlot(void* p, size_t size) {
  if (p == nullptr) return;
  if (ItemPages* pages = pagesFor(size)) {
    pages->give(p, size);
  } else {
    ::operator delete(p);
  }
}

}  // namespace

void* CCAPItem::operator new(size_t size) { return takeSlot(size); }
void CCAPItem::operator delete(void* p, size_t size) { giveSlot(p, size); }
void* CCAPProperty::operator new(size_t size) { return takeSlot(size); }
void CCAPProperty::operator delete(void* p, size_t size) { giveSlot(p, size); }

// ---- CCAPItem -------------------------------------------------------------------------------------------------

CCAPItem::~CCAPItem() {
  properties_.clear();
  recurrence_.reset();
}

bool CCAPItem::AddProperty(std::unique_ptr<CCAPProperty> property) {
  if (!property) return false;
  properties_.push_back(std::move(property));
  properties_.back()->owner_ = this;
  // The index is made by the first look-up that needs it: the items of a fetched section wait whole for their
  // reader, who looks up one item at a time and empties it after.
  indexStale_ = true;
  return true;
}

void CCAPItem::ShrinkToFit() {
  properties_.shrink_to_fit();
  nameIndex_.shrink_to_fit();
}

bool CCAPItem::ClearProperties() {
  // The memory goes back too: a reader done with an item of a large fetched list empties it.
  PropertyList().swap(properties_);
  std::vector<NameKey>().swap(nameIndex_);
  indexStale_ = false;
  return true;
}

void CCAPItem::TakeProperties(PropertyList& into) {
  into.reserve(into.size() + properties_.size());
  for (auto& property : properties_) {
    property->owner_ = nullptr;
    property->fieldId_ = nullptr;
    into.push_back(std::move(property));
  }
  properties_.clear();
  nameIndex_.clear();
  indexStale_ = false;
}

void CCAPItem::RebuildNameIndex() const {
  indexStale_ = false;
  nameIndex_.clear();
  if (properties_.size() <= kLinearLookups) {
    nameIndex_.shrink_to_fit();
    return;
  }
  nameIndex_.reserve(properties_.size());
  for (size_t i = 0; i < properties_.size(); ++i) {
    const std::string_view name = properties_[i]->Name();
    if (!name.empty())
      nameIndex_.push_back(NameKey{foldedHash(name), static_cast<uint32_t>(i)});  // unnamed never match
  }
  // By hash, then position: the first match of a hash run is the first property in list order.
  std::sort(nameIndex_.begin(), nameIndex_.end(), [](const NameKey& a, const NameKey& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
  });
}

CCAPProperty* CCAPItem::FindProperty(std::string_view text, bool byFieldId) const {
  if (byFieldId || properties_.size() <= kLinearLookups) {
    if (text.empty()) return nullptr;  // a property whose compared text is empty never matches
    for (const auto& p : properties_) {
      const std::string_view compared = byFieldId ? p->FieldId() : p->Name();
      if (compared.size() == text.size() && platform::text::equalNoCase(compared, text)) return p.get();
    }
    return nullptr;
  }
  if (text.empty()) return nullptr;
  if (indexStale_) RebuildNameIndex();
  const uint32_t hash = foldedHash(text);
  auto it = std::lower_bound(nameIndex_.begin(), nameIndex_.end(), hash,
                             [](const NameKey& k, uint32_t h) { return k.hash < h; });
  // Within a hash run the entries stand in list order: the first whose name matches is the first property.
  for (; it != nameIndex_.end() && it->hash == hash; ++it) {
    CCAPProperty* p = properties_[it->position].get();
    if (p->nameSize_ == text.size() && platform::text::equalNoCase(p->Name(), text)) return p;
  }
  return nullptr;
}

bool CCAPItem::SetId(int which, const char* text) { return SetId(which, text ? std::string_view(text) : std::string_view()); }

bool CCAPItem::SetId(int which, std::string_view text) {
  if (which != 0 && which != 1) return false;
  if (text.size() > kMaxIdLength) return false;
  if (which == 0) {
    clientId_ = text;
  } else {
    serverId_ = text;
    if (clientId_.empty()) clientId_ = text;
  }
  return true;
}

const char* CCAPItem::GetId(int which) const {
  if (which == 0) return clientId_.c_str();
  if (which == 1) return serverId_.c_str();
  return nullptr;
}

void CCAPItem::SetNumber(int which, int32_t number) {
  if (which == 0) clientNumber_ = number;
  else if (which == 1) serverNumber_ = number;
}

int32_t CCAPItem::GetNumber(int which) const {
  if (which == 0) return clientNumber_;
  if (which == 1) return serverNumber_;
  return -1;
}

std::unique_ptr<CCAPRecurrence> CCAPItem::SetRecurrence(std::unique_ptr<CCAPRecurrence> recurrence) {
  hasRecurrence_ = recurrence != nullptr;
  std::unique_ptr<CCAPRecurrence> previous = std::move(recurrence_);
  recurrence_ = std::move(recurrence);
  return previous;
}

bool CCAPItem::SetBaseId(const char* text) { return SetBaseId(text ? std::string_view(text) : std::string_view()); }

bool CCAPItem::SetBaseId(std::string_view text) {
  if (text.size() > kMaxBaseIdLength) return false;
  if (text.empty()) {
    baseId_.reset();
  } else if (baseId_) {
    baseId_->assign(text);
  } else {
    baseId_ = std::make_unique<std::string>(text);
  }
  return true;
}

// ---- CCAPItemList ---------------------------------------------------------------------------------------------

CCAPItem* CCAPItemList::Append(std::unique_ptr<CCAPItem> item) {
  if (!item) return nullptr;
  items_.push_back(std::move(item));
  return items_.back().get();
}

}  // namespace cap::model
