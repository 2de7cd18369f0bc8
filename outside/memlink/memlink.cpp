// MemLink.dll: managers, connectors and table providers of the two MemLink classes (see memlink.h).
#include "outside/memlink/memlink.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "connectors/common/codes.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/registration.h"
#include "connectors/common/repeat_text.h"
#include "connectors/common/shim.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/module/module.h"

// Written by the build (memlink_table_gen): kTableA and kTableB.
#include "memlink_tables.h"

namespace com = platform::com;
using com::ComPtr;
using connectors::Answer;
using connectors::Shim;

namespace {

constexpr const char* kSource = "MemLink";
constexpr const char* kLineTerm = "\r\n";

// A repeat is kept as the text of kRepeatField (connectors::repeatText / fillRepeat).
using connectors::fillRepeat;
using connectors::repeatText;

// Hands out the class's table as the build wrote it (memlink::tableText, kept in the module as it is).
class TableProvider final : public com::Object<TableProvider, Shim<TableProvider, ITableProvider>> {
 public:
  explicit TableProvider(int side)
      : text_(side == 0 ? std::string_view(kTableA, sizeof kTableA) : std::string_view(kTableB, sizeof kTableB)) {}
  Answer doInit(IServices*) { return S_OK; }
  Answer doGetTableSize(int32_t* size) {
    if (!size) return E_POINTER;
    *size = static_cast<int32_t>(text_.size());
    return S_OK;
  }
  Answer doGetTable(uint32_t* size, void* buffer) {
    if (!size) return E_POINTER;
    uint32_t room = *size;
    *size = 0;
    if (!buffer || room < text_.size()) return connectors::kHrBufferTooSmall;
    std::memcpy(buffer, text_.data(), text_.size());
    *size = static_cast<uint32_t>(text_.size());
    return S_OK;
  }
  Answer doTerm() { return S_OK; }

 private:
  std::string_view text_;
};

// One section of one MemLink class over its store.
class Connector final : public com::Object<Connector, Shim<Connector, IConnector2>> {
 public:
  Connector(int side, int32_t sectionType) : side_(side), sectionType_(sectionType) {}

  Answer doInitialize(IConnectorServices* services, char** lineTerm) {
    ++calls_;  // counted here, checked once the store (and its options) is open
    if (!services) return E_POINTER;
    if (lineTerm) *lineTerm = const_cast<char*>(kLineTerm);
    ComPtr<IUtility> utility;
    if (HRESULT hr = connectors::getInterface(services, utility); FAILED(hr)) return hr;
    if (HRESULT hr = connectors::getInterface(utility.get(), log_); FAILED(hr)) return hr;
    if (HRESULT hr = connectors::getInterface(utility.get(), storage_); FAILED(hr)) return report(connectors::kMsgServiceMissing, hr);
    ComPtr<IConnectorContext> context;
    if (HRESULT hr = connectors::getInterface(services, context); FAILED(hr)) return report(connectors::kMsgServiceMissing, hr);
    char* dataFile = nullptr;
    std::string path;
    if (SUCCEEDED(context->GetDataFile(&dataFile)) && dataFile && *dataFile) path = dataFile;
    if (path.empty()) {
      auto folder = platform::Home::current().sub("memlink");
      if (!folder) return text(folder.error().text(), connectors::engineFailure(connectors::kMsgSetupFailed));
      path = *folder + "/" + std::to_string(side_ == 0 ? memlink::kSystemA : memlink::kSystemB) + "-" +
             std::to_string(sectionType_) + ".mls";
    }
    auto store = memlink::Store::open(path);
    if (!store) return text(store.error().text(), connectors::engineFailure(connectors::kMsgSetupFailed));
    store_.emplace(std::move(*store));
    for (CachedLabel& c : labelCache_) c = CachedLabel{};  // numbers of the store before are not this one's
    if (store_->tornBytes() && log_) {
      const std::string note = "MemLink store " + path + ": cut an unfinished last line of " +
                               std::to_string(store_->tornBytes()) + " bytes left by an interrupted write";
      (void)log_->LogErrorText(kSource, __LINE__, note.c_str(), 0, S_OK);
    }
    if (store_->options().failAtCall == calls_) {
      store_.reset();
      return injected();
    }
    return S_OK;
  }

  Answer doCleanup() {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (store_ && store_->slack() > store_->size()) {
      (void)store_->compact();
    } else if (store_ && store_->snapshotDue()) {
      (void)store_->keepSnapshot();  // the next open replays only what changes after it
    }
    store_.reset();
    storage_.reset();
    log_.reset();
    return S_OK;
  }

  Answer doBeginExport(int32_t* count, int32_t* mode, int32_t lastStamp) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!count || !mode) return E_POINTER;
    if (!store_) return connectors::engineFailure(connectors::kMsgReadFailed);
    list_.clear();
    cursor_ = 0;
    int32_t lastSeq = -1;
    if (store_->options().delta && lastStamp != 0 && storage_) {
      int32_t v = 0;
      if (SUCCEEDED(storage_->GetInt(memlink::kLastSeqKey, &v)) && v > 0) lastSeq = v;
    }
    // The records are read in place as the engine asks for them: the list holds their positions only.
    const size_t all = store_->size();
    if (lastSeq > 0) {
      *mode = connectors::kSyncChanges;
      for (size_t i = 0; i < all; ++i) {
        const memlink::RecordView r = store_->at(i);
        if (r.seq() <= lastSeq) continue;
        if (r.deleted() && r.created() > lastSeq) continue;  // added and deleted since: never seen
        list_.push_back({static_cast<uint32_t>(i), r.deleted() ? connectors::kExportDeleted
                                        : (r.created() > lastSeq ? connectors::kExportAdded : connectors::kExportChanged)});
      }
    } else {
      *mode = lastStamp == 0 ? connectors::kSyncFirst : connectors::kSyncAddressStamp;
      list_.reserve(store_->liveCount());
      for (size_t i = 0; i < all; ++i) {
        if (!store_->at(i).deleted()) list_.push_back({static_cast<uint32_t>(i), connectors::kExportPresent});
      }
    }
    *count = static_cast<int32_t>(list_.size());
    return S_OK;
  }

  // The export's list goes with it: the import that follows needs none of it.
  Answer doEndExport(int32_t) {
    std::vector<Entry>().swap(list_);
    cursor_ = 0;
    current_.reset();
    return tick();
  }

  Answer doBeginReadRecord(int32_t* status, char** uid, char** rid) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!status || !uid || !rid) return E_POINTER;
    if (cursor_ >= list_.size()) return connectors::kHrNoMoreRecords;
    current_ = store_->at(list_[cursor_].index);
    *status = list_[cursor_].status;
    ++cursor_;
    uid_ = current_->uid();
    rid_ = std::to_string(current_->seq());
    *uid = uid_.data();
    *rid = rid_.data();
    return S_OK;
  }

  Answer doReadField(IField* field, char** value) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!field || !value) return E_POINTER;
    char* label = nullptr;
    if (FAILED(field->GetLabel(&label)) || !label) return connectors::kHrReadFailed;
    value_.clear();
    if (current_) {
      if (std::strcmp(label, "_UniqueID") == 0) {
        value_ = uid_;
      } else if (std::strcmp(label, "_RecordID") == 0) {
        value_ = rid_;
      } else if (auto v = current_->value(label)) {
        value_ = *v;
      }
      if (store_->readFailed()) return readFault(uid_);
    }
    *value = value_.data();
    return S_OK;
  }

  // A record without a repeat leaves the engine's IRepeat untouched (no repeat).
  Answer doGetRepeat(IRepeat* repeat) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!repeat) return E_POINTER;
    if (!current_) return S_OK;
    auto v = current_->value(memlink::kRepeatField);
    if (store_->readFailed()) return readFault(uid_);
    if (!v) return S_OK;
    if (FAILED(fillRepeat(*v, repeat))) return text("record " + uid_ + ": bad repeat", connectors::kHrReadFailed);
    return S_OK;
  }
  Answer doPutRepeat(IRepeat* repeat) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!repeat) return E_POINTER;
    if (!store_ || store_->options().noRepeats) return E_FAIL;
    auto number = store_->labelNumberOf(memlink::kRepeatField);
    if (!number) return text(number.error().text(), connectors::kHrWriteFailed);
    const std::string repeatValue = repeatText(repeat);
    setPending(*number, repeatValue, false);
    return S_OK;
  }
  Answer doEndReadRecord() {
    current_.reset();
    return tick();
  }

  Answer doBeginImport() {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!store_) return connectors::kHrWriteFailed;
    // The import's writes are one batch: the store's recorded length is rewritten once, at EndImport.
    store_->beginBatch();
    return S_OK;
  }

  Answer doEndImport(int32_t result, int32_t* newStamp) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (store_) {
      if (auto r = store_->endBatch(); !r) return text(r.error().text(), connectors::kHrWriteFailed);
      // Kept here rather than at Cleanup when due: the seal written at the close vouches for a snapshot only
      // when the file system's clock has moved on since it was written, and the engine's commit lies between.
      if (store_->slack() <= store_->size() && store_->snapshotDue()) (void)store_->keepSnapshot();
    }
    if (!newStamp || *newStamp <= 0) return E_INVALIDARG;  // the engine's new stamp is never 0 or -1
    if (result == 0 && storage_ && store_) {
      HRESULT hr = storage_->SetInt(memlink::kLastSeqKey, static_cast<int32_t>(store_->seq()));
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  Answer doBeginCleanseRecord() { return tick(); }
  Answer doEndCleanseRecord() { return tick(); }
  // Text values lose trailing blanks, as many stores do: the engine must take the cleansed value as written.
  Answer doCleanseField(IField*, const char* value, char** newValue) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!newValue) return E_POINTER;
    if (!value) return S_OK;
    size_t n = std::strlen(value);
    size_t end = n;
    while (end > 0 && value[end - 1] == ' ') --end;
    if (end != n) {
      cleansed_.assign(value, end);
      *newValue = cleansed_.data();
    }
    return S_OK;
  }
  Answer doCleanseRepeat(IRepeat*) { return tick(); }
  Answer doCleanseExclusions(int32_t*, int32_t*, int32_t) { return tick(); }
  Answer doCanPutRepeat(IRepeat*, uint8_t* can) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!can) return E_POINTER;
    *can = store_ && !store_->options().noRepeats && sectionType_ == connectors::kSectionCalendar ? 1 : 0;
    return S_OK;
  }

  Answer doBeginWriteRecord(int32_t status, const char* uid, const char*) {
    if (HRESULT f = tick(); f != S_OK) return f;
    pending_.clear();
    pendingBytes_.clear();
    badLabel_.clear();
    writeUid_.clear();
    if (!store_) return connectors::kHrWriteFailed;
    if (status == connectors::kImportAdd) return S_OK;
    if (status != connectors::kImportModify && status != connectors::kImportReplace) return S_FALSE;
    auto index = uid ? store_->indexOf(uid) : std::nullopt;
    if (!index) return S_FALSE;  // 1: rejected, there is no such record
    writeUid_ = uid;
    // The record's fields as they are, but its repeat, kept only when the write puts one again.
    const std::optional<uint32_t> repeatNumber = store_->knownLabel(memlink::kRepeatField);
    store_->at(*index).forEachField([&](uint32_t label, std::string_view value) {
      if (label != repeatNumber) setPending(label, value, false);
      return true;
    });
    if (store_->readFailed()) return readFault(writeUid_);
    return S_OK;
  }

  Answer doWriteField(IField* field, const char* value) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!field) return E_POINTER;
    char* label = nullptr;
    if (FAILED(field->GetLabel(&label)) || !label || !*label) return connectors::kHrWriteFailed;
    if (label[0] == '_' || !store_) return S_OK;
    const std::string_view v = value ? std::string_view(value) : std::string_view();
    std::optional<uint32_t> number = cachedLabel(label);
    if (!number && v.empty() && unknownLabel(label)) return S_OK;  // a label the store never held: nothing to clear
    if (!number) {
      if (v.empty()) {
        number = store_->knownLabel(label);
        if (!number) {
          rememberUnknown(label);
          return S_OK;
        }
      } else if (auto n = store_->labelNumberOf(label); n) {
        number = *n;
      } else {
        if (badLabel_.empty()) badLabel_ = n.error().text();  // the record is refused at its end
        return S_OK;
      }
      if (!number) return S_OK;
      rememberLabel(label, *number);
    }
    setPending(*number, v, true);
    return S_OK;
  }

  Answer doEndWriteRecord(int32_t status, int32_t size, char* uid, const char*) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!uid || size <= 0) return E_POINTER;
    countWrite();
    std::string written;
    if (!badLabel_.empty()) return text(badLabel_, connectors::kHrWriteFailed);
    refs_.clear();
    for (const Pending& p : pending_) refs_.push_back({p.label, std::string_view(pendingBytes_).substr(p.at, p.size)});
    if (status == connectors::kImportAdd) {
      auto r = store_->addByNumber(refs_);
      if (!r) return text(r.error().text(), connectors::kHrWriteFailed);
      written = *r;
    } else {
      if (writeUid_.empty()) return S_FALSE;
      if (auto r = store_->putByNumber(writeUid_, refs_); !r) return text(r.error().text(), connectors::kHrWriteFailed);
      written = writeUid_;
    }
    if (written.size() + 1 > static_cast<size_t>(size)) return connectors::kHrBufferTooSmall;
    std::memcpy(uid, written.c_str(), written.size() + 1);
    return S_OK;
  }

  Answer doDeleteRecord(const char* uid, const char*) {
    if (HRESULT f = tick(); f != S_OK) return f;
    if (!uid) return E_POINTER;
    countWrite();
    if (!store_->indexOf(uid)) return S_OK;  // already gone
    if (auto r = store_->remove(uid); !r) return text(r.error().text(), connectors::kHrWriteFailed);
    return S_OK;
  }

  Answer doSelectFolder(int32_t) { return connectors::engineFailure(connectors::kMsgNoMoreFolders); }

 private:
  struct Entry {
    uint32_t index;  // in the store (which holds fewer than 2^32 records: its file is at most 1 GB)
    int32_t status;
  };

  // A field of the record being written: its label's number in the store and where its value is in
  // pendingBytes_.
  struct Pending {
    uint32_t label;
    size_t at;
    size_t size;
  };
  // Sets the pending value of a label (an empty one clears it when clearEmpty); the bytes of a value replaced
  // stay behind in pendingBytes_ until the next record.
  void setPending(uint32_t label, std::string_view value, bool clearEmpty) {
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.label == label; });
    if (value.empty() && clearEmpty) {
      if (it != pending_.end()) pending_.erase(it);
      return;
    }
    const Pending p{label, pendingBytes_.size(), value.size()};
    pendingBytes_ += value;
    if (it != pending_.end()) {
      *it = p;
    } else {
      pending_.push_back(p);
    }
  }
  // The store's number of a label the engine gave, remembered by the label's address: the engine's field
  // objects keep their labels, so the store's lookup is done once per field rather than once per write. The
  // text is compared at each use, so an address taken over by another label is looked up afresh. A label the
  // store does not hold (written empty: nothing to clear) is remembered with its text and the store's label
  // count, and counts only while the store has taken no label since.
  struct CachedLabel {
    const char* text = nullptr;
    uint32_t number = 0;
    bool unknown = false;
    size_t labelCount = 0;
    std::string copy;
  };
  // A label's slot: among the few after its address's own, the one that holds it, else the first free one, else
  // its own (two labels of a record whose addresses share a slot would otherwise put each other out at every
  // record, and each be looked up in the store again).
  CachedLabel& labelSlot(const char* label) {
    const auto at = reinterpret_cast<uintptr_t>(label);
    const size_t home = ((at >> 3) ^ (at >> 9)) % labelCache_.size();
    CachedLabel* free = nullptr;
    for (size_t i = 0; i < kLabelProbes; ++i) {
      CachedLabel& c = labelCache_[(home + i) % labelCache_.size()];
      if (c.text == label) return c;
      if (!free && !c.text) free = &c;
    }
    return free ? *free : labelCache_[home];
  }
  std::optional<uint32_t> cachedLabel(const char* label) {
    const CachedLabel& c = labelSlot(label);
    if (c.text != label || c.unknown || std::strcmp(label, store_->labelText(c.number).c_str()) != 0) {
      return std::nullopt;
    }
    return c.number;
  }
  bool unknownLabel(const char* label) {
    const CachedLabel& c = labelSlot(label);
    return c.text == label && c.unknown && c.labelCount == store_->labelCount() && c.copy == label;
  }
  void rememberLabel(const char* label, uint32_t number) {
    CachedLabel& c = labelSlot(label);
    c.text = label;
    c.number = number;
    c.unknown = false;
  }
  void rememberUnknown(const char* label) {
    CachedLabel& c = labelSlot(label);
    c.text = label;
    c.unknown = true;
    c.labelCount = store_->labelCount();
    c.copy = label;
  }

  // Counts a method call; E_FAIL at the call the store's fail-call option names, reported once like any failure.
  HRESULT tick() {
    ++calls_;
    if (store_ && store_->options().failAtCall == calls_) return injected();
    return S_OK;
  }
  // A record's fields could not be read back from the store's spill file: nothing read is trusted.
  HRESULT readFault(const std::string& uid) {
    return text("MemLink store " + store_->path() + ": record " + uid +
                    ": its fields cannot be read back from the store's spill file",
                connectors::kHrReadFailed);
  }
  HRESULT injected() { return text("MemLink: call " + std::to_string(calls_) + " failed (fail-call)", E_FAIL); }
  // Counts a write; the process ends at the write the store's abort-write option names.
  void countWrite() {
    ++writes_;
    if (store_->options().abortAtWrite == writes_) std::abort();
  }
  HRESULT report(int32_t id, HRESULT hr) {
    return log_ ? log_->LogErrorCode(kSource, __LINE__, id, hr) : connectors::engineFailure(static_cast<uint32_t>(id));
  }
  HRESULT text(const std::string& what, HRESULT hr) {
    return log_ ? log_->LogErrorText(kSource, __LINE__, what.c_str(), 0, hr) : hr;
  }

  int side_;
  int32_t sectionType_;
  ComPtr<ILegacyErrorLog> log_;
  ComPtr<IEngineStorage> storage_;
  std::optional<memlink::Store> store_;
  std::vector<Entry> list_;
  size_t cursor_ = 0;
  std::optional<memlink::RecordView> current_;  // valid while the store does not change (no writes during a read)
  std::string uid_, rid_, value_, cleansed_, writeUid_;
  std::vector<Pending> pending_;         // the record being written
  std::string pendingBytes_;             // its values
  std::string badLabel_;                 // why it is refused (a label the store cannot hold), empty: it is not
  std::vector<memlink::FieldRef> refs_;  // its fields as the store takes them
  static constexpr size_t kLabelProbes = 4;
  std::array<CachedLabel, 64> labelCache_{};
  int64_t calls_ = 0;
  int64_t writes_ = 0;
};

// The options of a MemLink class: no dialog, only what the engine's settings dialog needs to be tested. Every
// value lives in the engine storage of the pair's side. Initialize fails with the text of "OptionsFail" (logged
// through the error log) when that value is set; DoOptions counts itself in "OptionsShown".
class Options final : public com::Object<Options, Shim<Options, IConnectorOptions>> {
 public:
  Answer doInitialize(IConnectorOptionsServices* services) {
    if (!services) return E_POINTER;
    ComPtr<IUtility> utility;
    if (HRESULT hr = connectors::getInterface(services, utility); FAILED(hr)) return hr;
    (void)connectors::getInterface(utility.get(), log_);
    if (HRESULT hr = connectors::getInterface(utility.get(), storage_); FAILED(hr)) return hr;
    char buffer[256] = {};
    int32_t size = sizeof buffer;
    if (SUCCEEDED(storage_->GetText("OptionsFail", buffer, &size)) && buffer[0] != '\0') {
      buffer[sizeof buffer - 1] = '\0';
      storage_.reset();
      return log_ ? log_->LogErrorText(kSource, __LINE__, buffer, 0, E_FAIL) : E_FAIL;
    }
    return S_OK;
  }
  Answer doDoOptions() {
    if (!storage_) return E_UNEXPECTED;
    int32_t shown = 0;
    if (FAILED(storage_->GetInt("OptionsShown", &shown))) shown = 0;
    return storage_->SetInt("OptionsShown", shown + 1);
  }
  Answer doCleanup() {
    storage_.reset();
    log_.reset();
    return S_OK;
  }

 private:
  ComPtr<ILegacyErrorLog> log_;
  ComPtr<IEngineStorage> storage_;
};

// The field query of a MemLink class: a connection test (reason 3) fails with the text of the side's stored
// "ConnectionFail" (logged through the error log) when that value is set; any other reason changes nothing.
class QueryFields final : public com::Object<QueryFields, Shim<QueryFields, IQueryFields>> {
 public:
  Answer doInitialize(IQueryFieldsServices* services) {
    if (!services) return E_POINTER;
    services_ = ComPtr<IServices>(services);
    return S_OK;
  }
  Answer doUpdateFields(IFieldList*, IFieldList*) {
    if (!services_) return E_UNEXPECTED;
    ComPtr<IQueryFieldsInfo> info;
    int32_t reason = 0;
    if (FAILED(connectors::getInterface(services_.get(), info)) || FAILED(info->GetReason(&reason)) || reason != 3) {
      return S_OK;
    }
    ComPtr<IUtility> utility;
    ComPtr<IEngineStorage> storage;
    ComPtr<ILegacyErrorLog> log;
    if (HRESULT hr = connectors::getInterface(services_.get(), utility); FAILED(hr)) return hr;
    if (HRESULT hr = connectors::getInterface(utility.get(), storage); FAILED(hr)) return hr;
    (void)connectors::getInterface(utility.get(), log);
    char buffer[256] = {};
    int32_t size = sizeof buffer;
    if (SUCCEEDED(storage->GetText("ConnectionFail", buffer, &size)) && buffer[0] != '\0') {
      buffer[sizeof buffer - 1] = '\0';
      return log ? log->LogErrorText(kSource, __LINE__, buffer, 0, E_FAIL) : E_FAIL;
    }
    return S_OK;
  }
  Answer doCleanup() {
    services_.reset();
    return S_OK;
  }

 private:
  ComPtr<IServices> services_;
};

template <int Side>
class Manager final : public com::Object<Manager<Side>, Shim<Manager<Side>, IConnectorManager2>> {
 public:
  Answer doGetConnector(const GUID*, int32_t section, int32_t, IConnector** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (section != connectors::kSectionAddressBook && section != connectors::kSectionNotepad &&
        section != connectors::kSectionCalendar && section != connectors::kSectionTodo && section != memlink::kSectionMail &&
        section != memlink::kSectionExpense) {
      return S_OK;
    }
    auto c = Connector::make(Side, section);
    return c->QueryInterface(IConnector::kIid, reinterpret_cast<void**>(out));
  }
  Answer doGetQueryFields(const GUID*, int32_t, int32_t, IQueryFields** out) {
    if (!out) return E_POINTER;
    return QueryFields::make()->QueryInterface(IQueryFields::kIid, reinterpret_cast<void**>(out));
  }
  Answer doGetQueryFolders(const GUID*, int32_t, int32_t, IQueryFolders** out) {
    if (out) *out = nullptr;
    return S_OK;
  }
  Answer doGetConnectorOptions(const GUID*, int32_t, int32_t, IConnectorOptions** out) {
    if (!out) return E_POINTER;
    return Options::make()->QueryInterface(IConnectorOptions::kIid, reinterpret_cast<void**>(out));
  }
  Answer doBeginSession(uint32_t* session, ISessionServices*) {
    if (!session) return E_POINTER;
    *session = static_cast<uint32_t>(Side + 1);
    return S_OK;
  }
  Answer doEndSession(uint32_t) { return S_OK; }
  Answer doGetQueryFolders2(const GUID*, int32_t, int32_t, IQueryFolders2** out) {
    if (out) *out = nullptr;
    return S_OK;
  }
  Answer doGetTableProvider(const GUID*, int32_t, int32_t, ITableProvider** out) {
    if (!out) return E_POINTER;
    return TableProvider::make(Side)->QueryInterface(ITableProvider::kIid, reinterpret_cast<void**>(out));
  }
};

std::string registryScript() {
  std::string s = "HKCR\n{\n\tNoRemove CLSID\n\t{\n";
  for (int side = 0; side < 2; ++side) {
    s += "\t\tForceRemove " + com::toString(side == 0 ? memlink::kClsidA : memlink::kClsidB) + " = s '" +
         (side == 0 ? "MemLink A" : "MemLink B") +
         "'\n\t\t{\n\t\t\tInprocServer32 = s '%MODULE%'\n\t\t\t{\n\t\t\t\tval ThreadingModel = s 'Both'\n\t\t\t}\n\t\t}\n";
  }
  s += "\t}\n}\n";
  return s;
}

// Both classes implement the MemLink category.
const connectors::registration::Server& server() {
  namespace r = connectors::registration;
  static const r::Server s = [] {
    r::Server s;
    s.name = "MemLink";
    s.classes = {r::serverClass<Manager<0>>(memlink::kClsidA, {memlink::kCategory}),
                 r::serverClass<Manager<1>>(memlink::kClsidB, {memlink::kCategory})};
    s.scriptText = registryScript;
    return s;
  }();
  return s;
}

}  // namespace

NIMBO_MODULE_INFO("MemLink.dll")
NIMBO_SERVER_EXPORTS(server)
