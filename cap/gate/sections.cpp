// File: cap/gate/sections.cpp
#include "cap/gate/sections.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "cap/gate/manager.h"
#include "cap/model/cap_recurrence.h"

namespace cap::gate {

using cap::model::CCAPItem;
using cap::model::CCAPItemList;
using cap::model::CCAPProperty;
using cap::model::CCAPRecurrence;

std::string SectionSubject(int32_t sectionType) {
  switch (sectionType) {
    case cap::model::kSectionContacts: return "the contacts section";
    case cap::model::kSectionTasks: return "the tasks section";
    case cap::model::kSectionAppointments: return "the appointments section";
    case cap::model::kSectionNotes: return "the notes section";
    default: return "the sign-in";
  }
}

HResult CCAPSection::Open() {
  try {
    if (items_) {
      items_->DeleteItems();
    } else {
      items_ = std::make_unique<CCAPItemList>();
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  DropFetched();
  open_ = true;
  reportedNumber_ = -1;
  manager_.SetCurrentSection(type_, this);
  return kOk;
}

HResult CCAPSection::Close() {
  open_ = false;
  manager_.SetCurrentSection(0, nullptr);
  items_.reset();
  DropFetched();
  SetPutBatch({});
  return kOk;
}

HResult CCAPSection::Get(CCAPItemList** out, int32_t since) {
  if (out == nullptr) return kFail;
  if (!items_) return kFail;
  *out = items_.get();
  HResult hr = FetchReply(since);
  // Every record taken becomes an item of the list, those taken before a failure too.
  for (size_t i = 0; i < fetched_.size(); ++i) {
    CCAPItem* item = nullptr;
    if (NewItem(CCAPItem::kNone, item) != kOk || Decode(i, true, *item) != kOk) {
      if (hr == kOk) hr = kGetFailed;
      break;
    }
    item->ShrinkToFit();
  }
  DropFetched();
  return hr;
}

HResult CCAPSection::Fetch(int32_t since, size_t* count) {
  if (count != nullptr) *count = 0;
  if (!items_) return kFail;
  const HResult hr = FetchReply(since);
  // Nothing of a reply that failed is handed on.
  if (hr != kOk) {
    DropFetched();
    return hr;
  }
  if (count != nullptr) *count = fetched_.size();
  return kOk;
}

HResult CCAPSection::FetchReply(int32_t since) {
  // Each fetch hands out only its own records: the list is emptied first, its address stays.
  items_->DeleteItems();
  DropFetched();
  reportedNumber_ = -1;
  if (manager_.PrepareExchange() != kOk) return kRequestFailed;
  if (!manager_.BuildGetServerDeltas(since)) return kRequestFailed;
  if (manager_.Exchange() != kOk) return kGetFailed;
  const HResult processed = manager_.ProcessReply(since, true);
  reply_ = manager_.TakeReply();
  if (processed != kOk) return kGetFailed;
  fetched_.shrink_to_fit();
  const int64_t reported = manager_.ReportedNumber();
  if (reported <= INT32_MAX) reportedNumber_ = reported;
  return kOk;
}

HResult CCAPSection::NoteFetched(uint64_t offset) {
  try {
    fetched_.push_back(offset);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

void CCAPSection::DropFetched() {
  decoded_.reset();
  for (auto& spare : spare_) cap::model::CCAPItem::PropertyList().swap(spare);
  lastPropertyCount_ = 0;
  reader_.Clear();
  std::vector<uint64_t>().swap(fetched_);
  reply_.reset();  // its spooled file goes with it
}

HResult CCAPSection::ReadFetched(size_t index, bool whole, CCAPItem** out) {
  if (out == nullptr) return kFail;
  *out = nullptr;
  if (decoded_) {
    // The item handed out before is the caller's no longer: its properties are kept for this one.
    try {
      CCAPItem::PropertyList taken;
      decoded_->TakeProperties(taken);
      for (auto& property : taken) {
        const int32_t type = property->GetType();
        if (type >= 1 && type <= 4 && spare_[type].size() < kSpareProperties)
          spare_[type].push_back(std::move(property));
      }
    } catch (const std::bad_alloc&) {
      for (auto& spare : spare_) spare.clear();  // only a shortcut: properties are made afresh
    }
    decoded_.reset();
  }
  try {
    decoded_ = std::make_unique<CCAPItem>();
    decoded_->ReserveProperties(lastPropertyCount_);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  if (const HResult hr = Decode(index, whole, *decoded_); hr != kOk) {
    decoded_.reset();
    return hr;
  }
  lastPropertyCount_ = decoded_->PropertyCount();
  *out = decoded_.get();
  return kOk;
}

HResult CCAPSection::Decode(size_t index, bool whole, CCAPItem& item) {
  if (!reply_ || index >= fetched_.size()) return kSectionFailed;
  // The processing of the reply read this message whole before: it decodes as it did then.
  if (reply_->ReadAt(fetched_[index], reader_) != ReadOutcome::kMessage || reader_.Parse() != kCapOk) {
    reader_.Clear();
    return kSectionFailed;
  }
  const int32_t code = reader_.Code();
  if (code == CAP_OP_DELETE) {
    const auto& rec = reader_.RecordAs<CAPDeleteData>();
    item.SetKind(CCAPItem::kDeleted);
    item.SetId(1, S8View(rec.itemId));
    item.SetNumber(1, rec.changeNumber);
    return kOk;
  }
  if (code != CAP_OP_ADD && code != CAP_OP_MODIFY) return kSectionFailed;
  const auto& rec = reader_.RecordAs<CAPAddData>();
  item.SetKind(code == CAP_OP_ADD ? CCAPItem::kAdded : CCAPItem::kModified);
  item.SetId(1, S8View(rec.itemId));
  item.SetNumber(1, rec.changeNumber);
  const std::string_view text(reinterpret_cast<const char*>(rec.data),
                              rec.data == nullptr || rec.dataLength < 0 ? 0 : static_cast<size_t>(rec.dataLength));
  // The named values in order, up to the first without a name (none when nothing of them would be kept).
  pairs_.reset(whole || PlacesByValues() ? text : std::string_view());
  for (pairIndex_ = 0; pairs_.next(); ++pairIndex_) {
    if (!whole && !PlacesItem(pairs_.name())) continue;
    std::unique_ptr<CCAPProperty> property;
    // A value the section cannot convert (unknown name, bad repeat rule) is skipped; the others still count.
    if (ConvertProperty(item, pairs_.name(), pairs_.value(), property) != kOk || !property) continue;
    if (!item.AddProperty(std::move(property))) return kNoMemory;
  }
  AfterDecode(item);
  return kOk;
}

HResult CCAPSection::Put(CCAPItemList* list) {
  if (list == nullptr || list->IsEmpty()) return kOk;
  // The list is the caller's: its items are searched only while this call processes the replies.
  struct Forget {
    CCAPSection* s;
    ~Forget() { s->SetPutBatch({}); }
  } forget{this};

  std::vector<CCAPItem*> changes;
  changes.reserve(list->GetCount());
  for (const auto& item : *list) {
    const int32_t kind = item->GetKind();
    // Items without a change (kind 3) are skipped: the connector hands over whole lists.
    if (kind == CCAPItem::kAdded || kind == CCAPItem::kModified || kind == CCAPItem::kDeleted) {
      changes.push_back(item.get());
    }
  }
  const size_t perRequest = manager_.ChangesPerRequest();
  size_t next = 0;
  while (next < changes.size()) {
    if (manager_.PrepareExchange() != kOk) return kRequestFailed;
    if (!manager_.BuildOfferClientDeltas()) return kRequestFailed;
    const size_t first = next;
    while (next < changes.size() && next - first < perRequest &&
           (next == first || manager_.OutgoingSize() < kBatchBytes)) {
      if (manager_.AppendChange(*changes[next]) != kOk) return kRequestFailed;
      ++next;
    }
    if (HResult hr = SendBatch(std::span(changes).subspan(first, next - first)); hr != kOk) return hr;
  }
  return kOk;
}

namespace {

// "Add {client id}", "Modify S3-0007", "Delete S3-0007": a change as the texts name it.
std::string describeChange(const CCAPItem& item) {
  const bool add = item.GetKind() == CCAPItem::kAdded;
  const char* id = item.GetId(add ? 0 : 1);
  const char* kind = add ? "Add " : item.GetKind() == CCAPItem::kModified ? "Modify " : "Delete ";
  return kind + std::string(id && *id ? id : "(no id)");
}

}  // namespace

HResult CCAPSection::SendBatch(std::span<CCAPItem* const> batch) {
  SetPutBatch(batch);
  if (manager_.Exchange() != kOk) return kGetFailed;
  if (manager_.ProcessReply(0) != kOk) return kPutFailed;
  // Every change sent must have been answered: an Add without its server id would be sent again as new by the
  // next run (and the service would hold it twice); a Modify or Delete without its status was never said to
  // be applied, and a success would let it count as sent.
  const std::vector<const CCAPItem*> unanswered = UnansweredChanges();
  if (unanswered.empty()) return kOk;
  constexpr size_t kNamed = 10;
  std::string text = "the service's reply gave no status for " + std::to_string(unanswered.size()) + " of the " +
                     std::to_string(batch.size()) + " changes sent: ";
  for (size_t i = 0; i < unanswered.size() && i < kNamed; ++i) text += (i ? ", " : "") + describeChange(*unanswered[i]);
  if (unanswered.size() > kNamed) text += " and " + std::to_string(unanswered.size() - kNamed) + " more";
  manager_.SetErrorText(std::move(text));
  return kPutFailed;
}

void CCAPSection::SetPutBatch(std::span<CCAPItem* const> batch) {
  batch_.assign(batch.begin(), batch.end());
  byClientId_.clear();
  byServerId_.clear();
  unansweredModifies_.clear();
  unansweredDeletes_.clear();
  answered_.clear();
  byClientId_.reserve(batch.size());
  byServerId_.reserve(batch.size());
  for (CCAPItem* item : batch) {
    // emplace keeps the first item of an id, as a walk of the list would find it.
    if (const char* id = item->GetId(0); id != nullptr && *id) byClientId_.emplace(id, item);
    const char* serverId = item->GetId(1);
    if (serverId != nullptr && *serverId) byServerId_.emplace(serverId, item);
    if (item->GetKind() == CCAPItem::kModified && serverId != nullptr && *serverId) {
      unansweredModifies_[serverId].push_back(item);
    }
    if (item->GetKind() == CCAPItem::kDeleted) unansweredDeletes_[serverId ? serverId : ""].push_back(item);
  }
  for (auto& [id, items] : unansweredModifies_) std::reverse(items.begin(), items.end());
  for (auto& [id, items] : unansweredDeletes_) std::reverse(items.begin(), items.end());
}

HResult CCAPSection::TakeModified(const char* id, CCAPItem*& out) {
  out = nullptr;
  if (id == nullptr || batch_.empty()) return kSectionFailed;
  auto it = unansweredModifies_.find(id);
  if (it == unansweredModifies_.end() || it->second.empty()) return kSectionFailed;
  out = it->second.back();
  it->second.pop_back();
  answered_.insert(out);
  return kOk;
}

HResult CCAPSection::TakeDeleted(const char* id) {
  if (batch_.empty()) return kSectionFailed;
  auto it = unansweredDeletes_.find(id ? id : "");
  if (it == unansweredDeletes_.end() || it->second.empty()) return kSectionFailed;
  answered_.insert(it->second.back());
  it->second.back()->SetNumber(1, 0);  // answered: a Delete's status carries no change number
  it->second.pop_back();
  return kOk;
}

std::vector<const CCAPItem*> CCAPSection::UnansweredChanges() const {
  std::vector<const CCAPItem*> out;
  for (const CCAPItem* item : batch_) {
    if (!answered_.contains(item)) out.push_back(item);
  }
  return out;
}

void CCAPSection::NoteServerId(CCAPItem* item) {
  if (batch_.empty() || item == nullptr) return;
  if (item->GetKind() == CCAPItem::kAdded) answered_.insert(item);
  if (const char* id = item->GetId(1); id != nullptr && *id) byServerId_.emplace(id, item);
}

HResult CCAPSection::FindItem(int which, const char* id, CCAPItem*& out) const {
  out = nullptr;
  if (id == nullptr || batch_.empty() || (which != 0 && which != 1)) return kSectionFailed;
  const auto& map = which == 0 ? byClientId_ : byServerId_;
  auto it = map.find(id);
  if (it == map.end()) return kSectionFailed;
  out = it->second;
  return kOk;
}

HResult CCAPSection::NewItem(int32_t kind, CCAPItem*& out) {
  out = nullptr;
  if (!items_) return kNoMemory;
  try {
    out = items_->Append(std::make_unique<CCAPItem>(kind));
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return out ? kOk : kNoMemory;
}

HResult CCAPSection::ConvertProperty(CCAPItem& /*item*/, std::string_view name, std::string_view value,
                                     std::unique_ptr<CCAPProperty>& out) {
  out.reset();
  const cap::model::CAPFieldRow* row = nullptr;
  cap::model::CCAPName kept;
  if (pairIndex_ < known_.size() && known_[pairIndex_].row != nullptr && known_[pairIndex_].text == name) {
    row = known_[pairIndex_].row;
    kept = known_[pairIndex_].name;
  } else {
    row = cap::model::FindFieldRow(table_, name);
    if (row != nullptr && row->name != nullptr) kept = cap::model::CCAPName(row->name);
    if (row != nullptr && pairIndex_ < kKnownNames) {
      try {
        if (known_.size() <= pairIndex_) known_.resize(pairIndex_ + 1);
        known_[pairIndex_] = KnownName{std::string(name), row, kept};
      } catch (const std::bad_alloc&) {
        known_.clear();  // only a shortcut: names are looked up instead
      }
    }
  }
  if (row == nullptr) return kSectionFailed;
  if (row->fieldNumber < 0 || row->fieldNumber > cap::model::kMaxFieldNumber) return kSectionFailed;
  std::unique_ptr<CCAPProperty> p;
  if (row->type >= 1 && row->type <= 4 && !spare_[row->type].empty()) {
    p = std::move(spare_[row->type].back());
    spare_[row->type].pop_back();
  }
  try {
    switch (p ? 0 : row->type) {
      case 0:
        break;  // a spare one, made over
      case CCAPProperty::kText: p = std::make_unique<cap::model::CCAPTextProperty>(); break;
      case CCAPProperty::kDateTime: p = std::make_unique<cap::model::CCAPDateTimeProperty>(); break;
      case CCAPProperty::kNumber: p = std::make_unique<cap::model::CCAPNumberProperty>(); break;
      case CCAPProperty::kFlag: p = std::make_unique<cap::model::CCAPFlagProperty>(); break;
      default: return kSectionFailed;
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  p->SetValue(value);
  p->SetName(kept);
  out = std::move(p);
  return kOk;
}

HResult CCAPAppointmentSection::ConvertProperty(CCAPItem& target, std::string_view name, std::string_view value,
                                                std::unique_ptr<CCAPProperty>& out) {
  out.reset();
  const bool rrule = name == "RRULE";
  const bool exdate = name == "EXDATE";
  const bool rdate = name == "RDATE";
  const bool exceptFlag = name == "N-EXCEPTFLAG";
  if (!rrule && !exdate && !rdate && !exceptFlag) return CCAPSection::ConvertProperty(target, name, value, out);
  if ((exdate || rdate) && value.empty()) return kOk;
  CCAPItem* item = &target;
  if (exceptFlag) {
    item->SetException(true);  // whatever the value says
    return kOk;
  }
  std::unique_ptr<CCAPRecurrence> created;
  CCAPRecurrence* recurrence = item->GetRecurrence();
  if (recurrence == nullptr) {
    try {
      created = std::make_unique<CCAPRecurrence>();
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    recurrence = created.get();
  }
  if (rrule) {
    // A rule that does not parse drops a recurrence made for it; one the item had stays.
    if (!CCAPRecurrence::ParseRRule(recurrence, value)) return kSectionFailed;
  } else {
    CCAPRecurrence::ParseDateList(recurrence, value, exdate);
  }
  if (created) item->SetRecurrence(std::move(created));
  return kOk;
}

bool CCAPAppointmentSection::PlacesItem(std::string_view name) const {
  return name == "DTSTART" || name == "RRULE" || name == "EXDATE" || name == "RDATE" || name == "N-EXCEPTFLAG";
}

void CCAPAppointmentSection::AfterDecode(CCAPItem& item) {
  if (item.IsException()) item.SetId(0, "");
}

}  // namespace cap::gate
