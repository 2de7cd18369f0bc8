// File: cap/gate/sections.cpp
#include "cap/gate/sections.h"

#include <algorithm>
#include <new>
#include <vector>

#include "cap/gate/manager.h"
#include "cap/model/cap_recurrence.h"

namespace cap::gate {

using cap::model::CCAPItem;
using cap::model::CCAPItemList;
using cap::model::CCAPProperty;
using cap::model::CCAPRecurrence;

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
  open_ = true;
  manager_.SetCurrentSection(type_, this);
  return kOk;
}

HResult CCAPSection::Close() {
  open_ = false;
  manager_.SetCurrentSection(0, nullptr);
  items_.reset();
  SetPutList(nullptr);
  return kOk;
}

HResult CCAPSection::Get(CCAPItemList** out, int32_t since) {
  if (out == nullptr) return kFail;
  if (!items_) return kFail;
  *out = items_.get();
  // Each fetch hands out only its own records: the list is emptied first, its address stays.
  items_->DeleteItems();
  if (manager_.PrepareExchange() != kOk) return kRequestFailed;
  if (!manager_.BuildGetServerDeltas(since)) return kRequestFailed;
  if (manager_.Exchange() != kOk) return kGetFailed;
  if (manager_.ProcessReply(since) != kOk) return kGetFailed;
  if (AfterGet() != kOk) return kSectionFailed;
  return kOk;
}

HResult CCAPSection::Put(CCAPItemList* list) {
  if (list == nullptr || list->IsEmpty()) return kOk;
  // The list is the caller's: it is searched only while this call processes its reply.
  SetPutList(list);
  struct Forget {
    CCAPSection* s;
    ~Forget() { s->SetPutList(nullptr); }
  } forget{this};

  if (manager_.PrepareExchange() != kOk) return kRequestFailed;
  if (!manager_.BuildOfferClientDeltas()) return kRequestFailed;
  std::vector<CCAPItem*> sentAdds;
  if (manager_.AddClientItems(*list, sentAdds) != kOk) return kRequestFailed;
  if (manager_.Exchange() != kOk) return kGetFailed;
  if (manager_.ProcessReply(0) != kOk) return kPutFailed;
  // Every Add sent must have come back with its server id: one left without would be sent again as new by the
  // next run, and the server would hold it twice.
  for (const CCAPItem* item : sentAdds) {
    const char* serverId = item->GetId(1);
    if (serverId == nullptr || *serverId == '\0') return kPutFailed;
  }
  // Every Modify and Delete sent must have been answered too: without its status the service never said it
  // applied the change, and a success would let the change count as sent.
  if (HasUnansweredChanges()) return kPutFailed;
  return kOk;
}

void CCAPSection::SetPutList(CCAPItemList* list) {
  putList_ = list;
  byClientId_.clear();
  byServerId_.clear();
  unansweredModifies_.clear();
  unansweredDeletes_.clear();
  if (list == nullptr) return;
  byClientId_.reserve(list->GetCount());
  byServerId_.reserve(list->GetCount());
  for (const auto& item : *list) {
    // emplace keeps the first item of an id, as a walk of the list would find it.
    if (const char* id = item->GetId(0); id != nullptr && *id) byClientId_.emplace(id, item.get());
    if (const char* id = item->GetId(1); id != nullptr && *id) {
      byServerId_.emplace(id, item.get());
      if (item->GetKind() == CCAPItem::kModified) unansweredModifies_[id].push_back(item.get());
    }
    if (item->GetKind() == CCAPItem::kDeleted) {
      const char* id = item->GetId(1);
      ++unansweredDeletes_[id ? id : ""];
    }
  }
  for (auto& [id, items] : unansweredModifies_) std::reverse(items.begin(), items.end());
}

HResult CCAPSection::TakeModified(const char* id, CCAPItem*& out) {
  out = nullptr;
  if (id == nullptr || putList_ == nullptr) return kSectionFailed;
  auto it = unansweredModifies_.find(id);
  if (it == unansweredModifies_.end() || it->second.empty()) return kSectionFailed;
  out = it->second.back();
  it->second.pop_back();
  return kOk;
}

HResult CCAPSection::TakeDeleted(const char* id) {
  if (putList_ == nullptr) return kSectionFailed;
  auto it = unansweredDeletes_.find(id ? id : "");
  if (it == unansweredDeletes_.end() || it->second == 0) return kSectionFailed;
  --it->second;
  return kOk;
}

bool CCAPSection::HasUnansweredChanges() const {
  for (const auto& [id, items] : unansweredModifies_) {
    if (!items.empty()) return true;
  }
  for (const auto& [id, count] : unansweredDeletes_) {
    if (count != 0) return true;
  }
  return false;
}

void CCAPSection::NoteServerId(CCAPItem* item) {
  if (putList_ == nullptr || item == nullptr) return;
  if (const char* id = item->GetId(1); id != nullptr && *id) byServerId_.emplace(id, item);
}

HResult CCAPSection::FindItem(int which, const char* id, CCAPItem*& out) const {
  out = nullptr;
  if (id == nullptr || putList_ == nullptr || (which != 0 && which != 1)) return kSectionFailed;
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

HResult CCAPSection::ConvertProperty(std::string_view name, std::string_view value,
                                     std::unique_ptr<CCAPProperty>& out) {
  out.reset();
  const cap::model::CAPFieldRow* row = cap::model::FindFieldRow(table_, name);
  if (row == nullptr) return kSectionFailed;
  if (row->fieldNumber < 0 || row->fieldNumber > cap::model::kMaxFieldNumber) return kSectionFailed;
  std::unique_ptr<CCAPProperty> p;
  try {
    switch (row->type) {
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
  p->SetName(std::string_view(row->name));
  out = std::move(p);
  return kOk;
}

HResult CCAPAppointmentSection::ConvertProperty(std::string_view name, std::string_view value,
                                                std::unique_ptr<CCAPProperty>& out) {
  out.reset();
  const bool rrule = name == "RRULE";
  const bool exdate = name == "EXDATE";
  const bool rdate = name == "RDATE";
  const bool exceptFlag = name == "N-EXCEPTFLAG";
  if (!rrule && !exdate && !rdate && !exceptFlag) return CCAPSection::ConvertProperty(name, value, out);
  if ((exdate || rdate) && value.empty()) return kOk;
  CCAPItem* item = Items() ? Items()->GetLast() : nullptr;
  if (item == nullptr) return kSectionFailed;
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

HResult CCAPAppointmentSection::AfterGet() {
  if (Items() == nullptr) return kOk;
  for (const auto& item : *Items()) {
    if (item->IsException()) item->SetId(0, "");
  }
  return kOk;
}

}  // namespace cap::gate
