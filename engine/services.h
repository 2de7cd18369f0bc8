// File: engine/services.h
// The engine-side COM objects a connector calls: the services family (one object per kind, each answering
// IUtility and the objects of its kind through GetInterface), IUtility with the error logs and the engine
// storage, the connector context, section services and information, session information, field-query and
// options information, folder services, item lookup and the folder list, and the field, field-list and repeat
// objects.
//
// Every object shares one ServiceHub: the section being served, the recording error log, the storage scope
// and the refusal switches. A refusal switch makes one object deny one IID, through QueryInterface and
// GetInterface alike (E_NOINTERFACE and a null out-pointer), so a test reaches a connector's "service
// missing" path (message 4031) without a special connector. Methods the engine does not answer return
// E_NOTIMPL.
//
// The hub and its objects live on the caller's thread; none of them is shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/field_table.h"
#include "connectors/common/interfaces.h"
#include "engine/store.h"
#include "platform/com/com.h"

namespace cvengine {

// What an engine LogErrorCode or LogErrorText call returns for message id and hr: S_OK for the trace (0, 0);
// 0x00040FA6 when either is 4006 (the end of records); a failure HRESULT unchanged; a bare hr in 1..0xFFFF as
// 0x80040000 | hr; anything else 0x80040000 | id. A report therefore never turns into success.
HRESULT logResult(int32_t messageId, HRESULT hr);

// One recorded error-log call.
struct LogEntry {
  enum class Kind { kError, kWarning, kCode, kText, kTrace };
  Kind kind = Kind::kError;
  std::string file;
  int32_t line = 0;
  std::string text;
  int32_t messageId = 0;
  HRESULT hr = S_OK;
  HRESULT result = S_OK;  // what the call returned
};

// Which services object a refusal applies to.
enum class ServiceObject {
  kConnectorServices, kSessionServices, kQueryFieldsServices, kQueryFoldersServices, kOptionsServices,
  kTableServices, kUtility, kStorage, kErrorLog, kContext, kSectionServices,
};
// "connector", "session", "fields", "folders", "options", "table", "utility", "storage", "errorlog", "context",
// "sections"; nullopt for another name.
std::optional<ServiceObject> serviceObjectNamed(std::string_view name);

// The section a connector serves, and what the engine knows of the record being cleansed or written. The
// synchronisation core fills it per pair and per record.
struct SectionState {
  int32_t sectionType = 0;
  int32_t subType = 0;
  std::string dataFile;
  std::string systemText;             // ISectionServices m5
  std::vector<connectors::table::Section> sections; // the system's sections, for ISectionInfo
  connectors::table::FieldList fields;              // the side's field list
  bool recordIsAdd = false;           // the record being written is an add
  std::set<std::string> writeDelta;   // labels whose value changes on this write
  std::map<std::string, std::string> targetImage;  // label -> value being cleansed or written
  std::array<uint16_t, 6> shortValues{};           // the six values of IConnectorContext m4
  // The side driver's own field objects, one per row of fields (IConnectorContext m16 hands them out, so
  // what a connector binds on them at Initialize stays for the reads and writes); null: fresh objects.
  const std::vector<platform::com::ComPtr<IField>>* fieldObjects = nullptr;
};

// A folder added to the engine's folder list (IEngineFolderList m5), as the connector described it.
struct EngineFolder {
  int32_t number = -1;  // -1 until the connector sets one
  std::string name;
  int32_t type = 0;
  int32_t flags = 0;
};

// State shared by the engine's objects of one session.
class ServiceHub {
 public:
  ServiceHub(Storage* storage, std::string scope) : storage_(storage), scope_(std::move(scope)) {}

  // Refusal switches: object denies iid until cleared.
  void refuse(ServiceObject object, const IID& iid) { refused_.push_back({object, iid}); }
  void clearRefusals() { refused_.clear(); }
  bool refused(ServiceObject object, const IID& iid) const;

  std::vector<LogEntry>& log() { return log_; }
  int32_t lastMessageId() const { return lastMessageId_; }
  void setLastMessageId(int32_t id) { lastMessageId_ = id; }
  // Called with every new entry (the run log); may be empty.
  std::function<void(const LogEntry&)> onLog;

  Storage* storage() const { return storage_; }
  const std::string& scope() const { return scope_; }
  void setScope(std::string scope) { scope_ = std::move(scope); }

  SectionState& section() { return section_; }
  int32_t sessionMode = 1;     // ISessionInfo m1: 1 a data run, 2 configuration
  bool unattended = false;     // ISessionInfo m5
  int32_t queryReason = 3;     // IQueryFieldsInfo m1
  uint32_t ownerWindow = 0;    // IOptionsInfo m1
  std::map<int32_t, std::string> itemTexts;  // texts stored through IItemLookup items, by id
  std::set<int32_t> lockedItems;             // ids whose items refuse a text (E_ACCESSDENIED)
  bool existingFolders = false;              // IFolderServices m3 hands out an existing-folders object
  std::vector<EngineFolder> folders;         // the folder list's folders, in the order they were added

 private:
  Storage* storage_;
  std::string scope_;
  std::vector<std::pair<ServiceObject, IID>> refused_;
  std::vector<LogEntry> log_;
  int32_t lastMessageId_ = 0;
  SectionState section_;
};

// The services object of a kind (kConnectorServices … kTableServices), as its interface; the caller owns the
// reference.
platform::com::ComPtr<IServices> makeServices(std::shared_ptr<ServiceHub> hub, ServiceObject kind);
platform::com::ComPtr<IUtility> makeUtility(std::shared_ptr<ServiceHub> hub);
platform::com::ComPtr<IEngineStorage> makeStorage(std::shared_ptr<ServiceHub> hub);
// An IField over one table row: refCon is the row's index, the mapped flag and map index those of the pair's
// map (mapIndex -1: unmapped).
platform::com::ComPtr<IField> makeField(const connectors::table::Field& row, int32_t mapIndex);
// An IFieldList over a table list (indexes from 0).
platform::com::ComPtr<IFieldList> makeFieldList(const connectors::table::FieldList& list);
// The engine's folder list handed to IQueryFolders2::UpdateFolders: AddFolder appends a folder to hub's
// folders and hands out its object (with a reference for the caller) and its index.
platform::com::ComPtr<IEngineFolderList> makeFolderList(std::shared_ptr<ServiceHub> hub);
// A fresh repetition: type 0, no end (-1), no exclusions.
platform::com::ComPtr<IRepeat> makeRepeat();

}  // namespace cvengine
