// XlatorDataApi: one section's CAP exchange for the engine's export and import passes.
#include "connectors/online/xlator_data_api.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "account/xlator_util.h"
#include "cap/gate/cap_gate.h"
#include "connectors/online/repeat_conversion.h"
#include "platform/module/resources.h"
#include "platform/ui/window.h"

namespace online {

namespace model = cap::model;
namespace com = platform::com;

namespace {

constexpr const char* kDataApiSource = "Translator\\RVNXlatorDataApi";
constexpr HRESULT kEndOfRecords = connectors::kHrNoMoreRecords;
constexpr HRESULT kNoMemory = connectors::kHrBufferTooSmall;
constexpr HRESULT kServiceFailure = connectors::kHrServiceMissing;

std::string newGuidText() { return com::toString(com::createGuid()); }

std::string hexText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
  return code;
}

// CapGate's words for its last failure.
std::string capErrorText() {
  std::string why(512, '\0');
  const int32_t length = RVN_CAP_GetErrorText(why.data(), static_cast<int32_t>(why.size()));
  why.resize(static_cast<size_t>(std::clamp<int32_t>(length, 0, static_cast<int32_t>(why.size()) - 1)));
  return why;
}

}  // namespace

std::string sendFailureText(HRESULT hr, size_t changes, std::string_view why) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
  std::string text = "sending " + std::to_string(changes) + (changes == 1 ? " change" : " changes") +
                     " to the Nimbo service failed ";
  if (hr == cap::gate::kRequestFailed) {
    text += "while the request was built (" + std::string(code) + ")";
  } else if (hr == cap::gate::kPutFailed) {
    text += "in the service's reply (" + std::string(code) + ")";
  } else {
    text += "in the exchange with the service (" + std::string(code) + ")";
  }
  if (!why.empty()) text += ": " + std::string(why);
  if (hr == cap::gate::kRequestFailed) {
    text += ". Nothing of that request was sent; the changes are sent again at the next synchronization.";
  } else if (hr == cap::gate::kPutFailed) {
    text += ". The service received the request: the changes it answered are recorded, the others are sent again "
            "at the next synchronization.";
  } else {
    text += ". The request may have reached the service and been applied there although no answer came back; the "
            "changes not answered are sent again at the next synchronization.";
  }
  return text;
}

namespace {

}  // namespace

HRESULT conversionResult(int32_t error, bool writer) {
  switch (error) {
    case kErrUnknownKind:
    case kErrUnknownField:
      return writer ? connectors::engineFailure(connectors::kMsgTextReport) : connectors::kHrReadFailed;
    case kErrNoMemory: return kNoMemory;
    default: return kServiceFailure;
  }
}

int32_t conversionMessage(int32_t error) {
  switch (error) {
    case kErrUnknownKind: return kTextServiceUnreachable;
    case kErrUnknownField: return kTextRecordRefused;
    case kErrNoMemory: return kTextServiceMissing;
    default: return kTextSetupFailed;
  }
}

XlatorDataApi::XlatorDataApi(HistoryStore* history, std::string libraryPath)
    : history_(history), libraryPath_(std::move(libraryPath)) {}

XlatorDataApi::~XlatorDataApi() = default;

HRESULT XlatorDataApi::reportText(int32_t line, int32_t messageId) {
  return report_.message(kDataApiSource, line, libraryPath_, messageId);
}

const CalendarTypes& XlatorDataApi::loadTypes() {
  if (!typesLoaded_) {
    typesLoaded_ = true;
    auto bundle = platform::res::Bundle::fromFile(libraryPath_);
    for (size_t i = 0; i < types_.names.size(); ++i) {
      types_.names[i].clear();
      if (!bundle.ok()) continue;
      auto name = bundle->string(static_cast<uint32_t>(kTextFirstCalendarType + i));
      if (name.ok()) types_.names[i] = name->substr(0, 31);
    }
  }
  return types_;
}

const std::string& XlatorDataApi::defaultCategory() {
  if (!defaultCategoryLoaded_) {
    defaultCategoryLoaded_ = true;
    auto bundle = platform::res::Bundle::fromFile(libraryPath_);
    if (bundle.ok()) {
      auto text = bundle->string(kTextDefaultCategory);
      if (text.ok()) defaultCategory_ = *text;
    }
  }
  return defaultCategory_;
}

HRESULT XlatorDataApi::initialize(IServices* services) {
  if (!services) return E_POINTER;
  HRESULT hr = report_.attach(services);
  if (SUCCEEDED(hr)) hr = connectors::getInterface(report_.utility(), storage_);
  if (FAILED(hr)) {
    (void)reportText(__LINE__, kTextSetupFailed);
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgSetupFailed, kErrServicesMissing));
  }
  try {
    put_ = std::make_unique<model::CCAPItemList>();
    work_.assign(1024, '\0');
  } catch (const std::bad_alloc&) {
    put_.reset();
    (void)reportText(__LINE__, kTextServiceMissing);
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgSetupFailed, kErrNoMemory));
  }
  return S_OK;
}

HRESULT XlatorDataApi::openSection(int32_t engineSectionType) {
  int32_t section = onlineSectionOf(engineSectionType);
  if (section == 0)
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgServiceMissing, kErrUnknownSection));
  engineType_ = engineSectionType;
  section_ = section;
  try {
    if (!put_) put_ = std::make_unique<model::CCAPItemList>();
  } catch (const std::bad_alloc&) {
    (void)reportText(__LINE__, kTextServiceMissing);
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgSetupFailed, kErrNoMemory));
  }
  HRESULT hr = RVN_CAP_OpenSection(section_, 0);
  if (FAILED(hr)) {
    // Reported as the data object's error 903; CapGate's own result is the section's failure.
    (void)report_.code(kDataApiSource, __LINE__, connectors::kMsgSetupFailed, kErrOpenFailed);
    return fail(hr);
  }
  return S_OK;
}

HRESULT XlatorDataApi::getSyncMode(int32_t lastStamp, int32_t* mode) {
  if (!mode) return E_POINTER;
  bool required = XlatorUtil_IsResyncRequired(engineType_, storage_.get()) != 0;
  // A reset of the service's state heard by the desktop's authentication reaches the engine with this
  // resynchronisation.
  if (required) XlatorUtil_TakeServiceReset(engineType_, storage_.get());
  // The engine has synchronised this section before (a stamp), but the history it kept here is gone (emptied,
  // or its storage lost): its ids no longer map onto the engine's records. Fetching "changes since 0" would hand
  // every server record over as new under fresh ids, and the engine would add them all again on the other side.
  // A resynchronisation instead: everything is read again, and the engine, which keeps its own history, matches
  // the records by content.
  const bool lost = lastStamp != 0 && !required && history_->serverNumber() == 0 &&
                    history_->clientNumber() == 0 && history_->size() == 0;
  if (lost) {
    (void)report_.text(kDataApiSource, __LINE__,
                       "the stored history of " + std::string(HistoryStore::sectionName(section_)) +
                           " is missing although this section was synchronised before: everything is read again "
                           "and matched by content");
  }
  if (required || lost || lastStamp == 0) {
    *mode = required || lost ? 3 : 0;
    history_->reset();
  } else {
    *mode = 1;
  }
  syncMode_ = *mode;
  return S_OK;
}

HRESULT XlatorDataApi::getSection(int32_t* count) {
  if (!count) return E_POINTER;
  *count = 0;
  properties_.reset(section_, nullptr);  // it points into the items about to go
  item_ = nullptr;
  records_.clear();
  locals_.clear();
  deletions_.DeleteItems();
  position_ = -1;
  fetched_ = false;
  history_->markUntouched();
  const int32_t since = history_->serverNumber();
  int32_t fetched = 0;
  HRESULT hr = RVN_CAP_FetchSection(since, &fetched);
  if (FAILED(hr)) {
    const std::string why = capErrorText();
    (void)report_.text(kDataApiSource, __LINE__,
                       "fetching the changes of the Nimbo service failed" +
                           (why.empty() ? std::string(" (") + hexText(hr) + ")" : ": " + why) +
                           "; nothing was sent or written");
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgReadFailed, kErrFetchFailed));
  }
  fetched_ = true;
  // Where the next fetch starts: the service's change number as it answered this fetch, or the highest number
  // the fetch saw. Every change up to it was in this reply or before the since-number, and a change another
  // client makes from now on gets a higher one.
  int32_t reported = 0;
  fetchedNumber_ = RVN_CAP_GetServerNumber(&reported) == S_OK ? reported : 0;
  // One pass over the fetched records, each decoded only as far as it is placed (its ids and number; for the
  // calendar its start, repeat and exception values): this client's own changes of earlier runs come back from
  // there, and those the service still holds as this client left them are not changes for the engine; the
  // others get their local identifiers. Then the records this client sent that the service no longer has
  // although it lists no deletion of them.
  FetchPass pass(*history_, section_, since, deletions_, newGuidText);
  try {
    records_.reserve(static_cast<size_t>(fetched));
    for (int32_t i = 0; i < fetched && SUCCEEDED(hr); ++i) {
      model::CCAPItem* item = nullptr;
      if (FAILED(RVN_CAP_ReadFetchedItem(i, 0, &item)) || !item) {
        (void)report_.text(kDataApiSource, __LINE__,
                           "reading the fetched changes of the Nimbo service failed: " + capErrorText() +
                               "; nothing was sent or written");
        return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgReadFailed, kErrFetchFailed));
      }
      fetchedNumber_ = std::max(fetchedNumber_, item->GetNumber(1));
      hr = pass.take(*item);
      if (FAILED(hr) || item->GetKind() == model::CCAPItem::kNone) continue;
      Record record;
      record.fetched = i;
      record.kind = item->GetKind();
      const std::string_view local = item->GetId(0) ? item->GetId(0) : "";
      if (local != std::string_view(item->GetId(1) ? item->GetId(1) : "")) {
        record.localAt = static_cast<uint32_t>(locals_.size());
        record.localSize = static_cast<uint32_t>(local.size());
        locals_ += local;
      }
      records_.push_back(record);
    }
    if (SUCCEEDED(hr)) hr = pass.finish();
    if (SUCCEEDED(hr)) {
      for (const auto& item : deletions_) records_.push_back(Record{item.get(), -1, item->GetKind()});
    }
  } catch (const std::bad_alloc&) {
    hr = kNoMemory;
  }
  if (FAILED(hr)) {
    (void)reportText(__LINE__, hr == kNoMemory ? kTextServiceMissing : kTextSetupFailed);
    return fail(hr);
  }
  *count = static_cast<int32_t>(std::min<size_t>(records_.size(), INT32_MAX));
  return S_OK;
}

HRESULT XlatorDataApi::readNextRecord(int32_t* status) {
  if (!status) return E_POINTER;
  *status = 0;
  // The record read before goes (a fetched one with the next read from CapGate): the engine never reads one
  // again.
  properties_.reset(section_, nullptr);
  item_ = nullptr;
  if (position_ < static_cast<int64_t>(records_.size())) ++position_;
  if (position_ >= static_cast<int64_t>(records_.size())) return kEndOfRecords;
  const Record& record = records_[static_cast<size_t>(position_)];
  model::CCAPItem* item = record.queued;
  if (!item) {
    if (FAILED(RVN_CAP_ReadFetchedItem(record.fetched, 1, &item)) || !item) {
      (void)report_.text(kDataApiSource, __LINE__,
                         "reading the fetched changes of the Nimbo service failed: " + capErrorText());
      return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgReadFailed, kErrFetchFailed));
    }
    item->SetKind(record.kind);
    if (record.localSize != kServerIdIsLocal) {
      item->SetId(0, std::string_view(locals_).substr(record.localAt, record.localSize));
    } else {
      item->SetId(0, item->GetId(1) ? item->GetId(1) : "");
    }
  }
  item_ = item;
  switch (item->GetKind()) {
    case model::CCAPItem::kAdded: *status = 1; break;
    case model::CCAPItem::kModified: *status = 3; break;
    case model::CCAPItem::kDeleted: *status = 2; break;
    default: *status = 0; break;
  }
  allDay_ = false;
  if (section_ == model::kSectionAppointments && (*status == 1 || *status == 3)) {
    const model::CCAPProperty* flag = item->FindProperty("N-ALLDAY");
    allDay_ = flag && flag->GetValue() == "1";
  }
  return S_OK;
}

const char* XlatorDataApi::recordId() {
  model::CCAPItem* item = current();
  work_ = item && item->GetId(0) ? item->GetId(0) : "";
  return work_.c_str();
}

HRESULT XlatorDataApi::readField(std::string_view label, char** value) {
  if (!value) return E_POINTER;
  *value = nullptr;
  model::CCAPItem* item = current();
  if (!item) return fail(kServiceFailure);
  if (properties_.item() != item) properties_.reset(section_, item);
  // Into the one string the fields share, so reading a field takes no allocation of its own.
  const int32_t error = online::readFieldInto(section_, properties_, label, allDay_, types(), work_);
  if (error) {
    (void)reportText(__LINE__, conversionMessage(error));
    return fail(conversionResult(error, false));
  }
  *value = work_.data();
  return S_OK;
}

HRESULT XlatorDataApi::getRepeat(IRepeat* repeat) {
  model::CCAPItem* item = current();
  if (section_ != model::kSectionAppointments || !item) return S_OK;
  return online::getRepeat(*item, repeat);
}

HRESULT XlatorDataApi::sendIfFull() {
  // The calendar's changes go together at the close: an exception's change and the rewrite of its series are
  // worked out over the whole list.
  if (section_ == model::kSectionAppointments || !put_) return S_OK;
  if (put_->GetCount() < static_cast<size_t>(std::max(RVN_CAP_GetChangesPerRequest(), 1))) return S_OK;
  // After a failure nothing more is sent: what is queued is dropped rather than held to the close.
  const HRESULT hr = firstFailure_ == S_OK ? send() : S_OK;
  put_->DeleteItems();
  return hr;
}

HRESULT XlatorDataApi::send() {
  prepareForSend(*history_, section_, *put_);
  const HRESULT hr = RVN_CAP_PutSectionEx(put_.get());
  if (FAILED(hr)) {
    (void)report_.text(kDataApiSource, __LINE__, sendFailureText(hr, put_->GetCount(), capErrorText()));
    // The adds the service answered before the failure are its records now: their pairs are kept, so the next
    // run neither sends them again nor takes them for new records of the service.
    for (const auto& item : *put_) {
      const char* server = item->GetId(1);
      if (item->GetKind() == model::CCAPItem::kAdded && (!server || !*server)) item->SetKind(model::CCAPItem::kNone);
    }
    (void)recordSent(*history_, *put_);
    // The data object's error 911, whatever CapGate's code: its failed exchange shares the value of the
    // engine's "reading failed, nothing was written", which a send that may have been applied must never show.
    // The text reported above says the step and what may have reached the service.
    HRESULT result = fail(report_.hasLegacyLog()
                              ? report_.code(kDataApiSource, __LINE__, connectors::kMsgSetupFailed, kErrSendFailed)
                              : connectors::engineFailure(kErrSendFailed));
    return SUCCEEDED(result) ? fail(connectors::engineFailure(kErrSendFailed)) : result;
  }
  auto recorded = recordSent(*history_, *put_);
  if (!recorded.ok()) {
    (void)report_.text(kDataApiSource, __LINE__, recorded.error().text());
    return fail(kServiceFailure);
  }
  return S_OK;
}

HRESULT XlatorDataApi::addItem() {
  if (!put_) return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgWriteFailed, kServiceFailure));
  if (HRESULT hr = sendIfFull(); FAILED(hr)) return hr;
  auto item = std::make_unique<model::CCAPItem>(model::CCAPItem::kAdded);
  if (!item->SetId(0, newGuidText()))
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgWriteFailed, kServiceFailure));
  put_->Append(std::move(item));
  writer_.reset();
  rejected_ = false;
  return S_OK;
}

HRESULT XlatorDataApi::modifyItem(std::string_view id) {
  if (!put_) return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgWriteFailed, kServiceFailure));
  if (HRESULT hr = sendIfFull(); FAILED(hr)) return hr;
  auto item = std::make_unique<model::CCAPItem>(model::CCAPItem::kModified);
  if (!item->SetId(0, id) || !item->SetId(1, history_->serverIdOf(id, true))) {
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgWriteFailed, kServiceFailure));
  }
  put_->Append(std::move(item));
  writer_.reset();
  rejected_ = false;
  return S_OK;
}

HRESULT XlatorDataApi::deleteItem(std::string_view id) {
  if (!put_) return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgWriteFailed, kServiceFailure));
  if (HRESULT hr = sendIfFull(); FAILED(hr)) return hr;
  auto item = std::make_unique<model::CCAPItem>(model::CCAPItem::kDeleted);
  if (!item->SetId(0, id) || !item->SetId(1, history_->serverIdOf(id, true))) {
    return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgWriteFailed, kServiceFailure));
  }
  put_->Append(std::move(item));
  return S_OK;
}

HRESULT XlatorDataApi::writeField(std::string_view label, std::string_view value) {
  model::CCAPItem* item = put_ ? put_->GetLast() : nullptr;
  if (!item) return fail(report_.code(kDataApiSource, __LINE__, connectors::kMsgWriteFailed, kServiceFailure));
  int32_t error = writer_.write(section_, *item, label, value, types());
  if (writer_.rejected()) rejected_ = true;
  if (error) {
    (void)reportText(__LINE__, conversionMessage(error));
    return fail(conversionResult(error, true));
  }
  return S_OK;
}

HRESULT XlatorDataApi::putRepeat(IRepeat* repeat) {
  model::CCAPItem* item = put_ ? put_->GetLast() : nullptr;
  if (section_ != model::kSectionAppointments || !item) return S_OK;
  return online::putRepeat(repeat, *item);
}

int32_t XlatorDataApi::finishUpdate() {
  model::CCAPItem* item = put_ ? put_->GetLast() : nullptr;
  if (!rejected_ || !item) return 0;
  rejected_ = false;
  writer_.clearRejected();
  item->SetKind(model::CCAPItem::kNone);
  (void)platform::ui::postMessage(platform::ui::HWND_BROADCAST,
                                  platform::ui::registerWindowMessage("NimboTranslatorMessage"), 2, 0);
  return 1;
}

int32_t XlatorDataApi::newItemId(std::string* id) {
  model::CCAPItem* item = put_ ? put_->GetLast() : nullptr;
  if (id) *id = item && item->GetId(0) ? item->GetId(0) : "";
  return finishUpdate();
}

void XlatorDataApi::clearRecordFlags() {
  allDay_ = false;
  rejected_ = false;
  writer_.clearRejected();
}

HRESULT XlatorDataApi::closeSection(int32_t newStamp) {
  const bool importClose = newStamp != -1;
  HRESULT result = S_OK;
  if (firstFailure_ == S_OK) {
    history_->setTracking(importClose);
    if (!importClose && fetched_) {
      // The fetch has passed every change sent before it: from here the next fetch starts.
      history_->setServerNumber(std::max(history_->serverNumber(), fetchedNumber_));
      history_->clearSentChanges();
    }
    if (importClose && put_ && !put_->IsEmpty()) result = send();
  } else {
    result = firstFailure_;
  }
  if (put_) put_->DeleteItems();
  properties_.reset(section_, nullptr);
  item_ = nullptr;
  std::vector<Record>().swap(records_);
  std::string().swap(locals_);
  deletions_.DeleteItems();
  fetched_ = false;
  position_ = -1;
  RVN_CAP_Shutdown();
  RVN_CAP_EndSession(newStamp, 0);
  XlatorUtil_UpdateLastSyncUser(storage_.get());
  // Complete only after an import close that stored no failure and whose send succeeded.
  XlatorUtil_SetSyncComplete(importClose && firstFailure_ == S_OK ? 1 : 0, engineType_, storage_.get());
  history_->save();
  return result;
}

}  // namespace online
