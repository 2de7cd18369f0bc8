// File: connectors/online/xlator_data_api.h
// XlatorDataApi: the data object behind one section of the online connector. It turns the engine's export and
// import passes into one CAP exchange each through CapGate's RVN_CAP_ exports: on export it fetches the server's
// changes since the stored server change number and hands them out record by record, each decoded from the
// fetched reply (which CapGate keeps spooled) only when the engine reads it, so a section of any size is never
// held decoded whole (a record handed out costs a few dozen bytes until then); on import it collects the
// engine's adds, changes and deletions into a put list and sends it when the section closes.
//
// The first failure of the section is kept: it suppresses the send at the close and keeps the section from
// being recorded as synchronised, so the next run resynchronises instead of losing unsent changes.
//
// Changes go to the service in requests of at most RVN_CAP_GetChangesPerRequest() changes: for contacts, tasks
// and notes a full list is sent as soon as the next change begins, its answers recorded (the pairs of its adds
// in the history and at once in the "/Applied" section), and the list emptied, so an import of any size holds
// one request's changes; the calendar's go together at the close (CapGate still sends them in batches). A send
// that fails still records the adds the service answered, and reports CapGate's reason as a text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cap/model/cap_item.h"
#include "connectors/common/failure_report.h"
#include "connectors/common/interfaces.h"
#include "connectors/online/history_store.h"
#include "connectors/online/record_conversion.h"
#include "platform/com/com.h"

namespace online {

// Texts of the resource library (NimboXlatorRes.dll) the data object reports or reads.
enum ResourceText : int32_t {
  kTextServiceUnreachable = 61000,  // "The online service could not be reached."
  kTextRecordRefused = 61001,       // "The online service refused the record."
  kTextServiceMissing = 61002,      // "… could not prepare the section: an engine service is missing."
  kTextSetupFailed = 61003,         // "The Nimbo connector could not prepare the section."
  kTextFirstCalendarType = 61100,   // the names of the 28 appointment types, in order
  kTextDefaultCategory = 61200,     // the category of a contact with none
};

// The text and HRESULT of a conversion error, as the reader or writer returns it.
HRESULT conversionResult(int32_t error, bool writer);
// The message id of the resource library that names a conversion error (kTextServiceUnreachable…kTextSetupFailed).
int32_t conversionMessage(int32_t error);
// The run log's text of a failed send of changes: the step that failed (building the request, the exchange, the
// service's reply), CapGate's reason, and whether any of it may have reached the service.
std::string sendFailureText(HRESULT hr, size_t changes, std::string_view why);

class XlatorDataApi {
 public:
  // history: the section's store (not owned, outlives this object); libraryPath: NimboXlatorRes.dll.
  XlatorDataApi(HistoryStore* history, std::string libraryPath);
  ~XlatorDataApi();

  // Obtains IUtility, the error logs and the engine storage through services and makes the put list. A
  // refusal is reported (kTextSetupFailed, then code 4107) and its report's result returned.
  HRESULT initialize(IServices* services);
  // Keeps the engine section type (0, 3, 4, 6; another: 4031 reported) and opens its CAP section (a failure:
  // 4107 reported, stored as the first failure).
  HRESULT openSection(int32_t engineSectionType);
  // 3 when the service asked for a full resynchronisation, 0 on a first sync (lastStamp 0), both resetting the
  // history; else 1.
  HRESULT getSyncMode(int32_t lastStamp, int32_t* mode);
  // Fetches the changes and gives them local identifiers; *count: the records the export will hand out.
  HRESULT getSection(int32_t* count);
  // The next record's export status (1 added, 3 changed, 2 deleted); 0x80040FA6 after the last.
  HRESULT readNextRecord(int32_t* status);
  // The current record's local identifier (valid until the next record).
  const char* recordId();
  // The value of label for the current record (valid until the next call); errors reported as texts.
  HRESULT readField(std::string_view label, char** value);
  HRESULT getRepeat(IRepeat* repeat);

  // Import: queue a new item with a new GUID text, a change or a deletion of the item paired with id.
  HRESULT addItem();
  HRESULT modifyItem(std::string_view id);
  HRESULT deleteItem(std::string_view id);
  HRESULT writeField(std::string_view label, std::string_view value);
  HRESULT putRepeat(IRepeat* repeat);
  // The last queued item's identifier; 1 when it was rejected (then kept on the desktop only), else 0.
  int32_t newItemId(std::string* id);
  int32_t finishUpdate();

  // Closes the section: an import close (newStamp != -1) sends the put list unless a failure is stored, then
  // the CAP section and session end and the section is recorded as synchronised only when the import close
  // had no failure and the send succeeded. Returns the send's result (0 when nothing was sent) or the stored
  // failure.
  HRESULT closeSection(int32_t newStamp);

  bool allDay() const { return allDay_; }
  void clearRecordFlags();
  int32_t engineSectionType() const { return engineType_; }
  HRESULT firstFailure() const { return firstFailure_; }
  const CalendarTypes& types() { return typesLoaded_ ? types_ : loadTypes(); }
  const std::string& defaultCategory();

 private:
  HRESULT fail(HRESULT hr) {
    if (FAILED(hr) && firstFailure_ == S_OK) firstFailure_ = hr;
    return hr;
  }
  HRESULT reportText(int32_t line, int32_t messageId);
  // Sends the put list and records its answers; the result of the send (failures stored and reported).
  HRESULT send();
  // Sends the put list when it holds a request's worth of changes (outside the calendar) and empties it.
  HRESULT sendIfFull();
  cap::model::CCAPItem* current() const { return item_; }
  const CalendarTypes& loadTypes();

  HistoryStore* history_;
  std::string libraryPath_;
  connectors::FailureReporter report_;
  platform::com::ComPtr<IEngineStorage> storage_;
  int32_t engineType_ = -1;
  int32_t section_ = 0;
  int32_t syncMode_ = 1;
  bool fetched_ = false;       // the export's fetch succeeded
  int32_t fetchedNumber_ = 0;  // the service's change number as of the fetch (the next fetch starts there)
  cap::model::CCAPItemList deletions_;
  // A record the export hands out: a deletion the fetch's pass queued, or a fetched record by its place in
  // CapGate's fetch, with its kind and local identifier as the pass left them (the identifier kept in locals_
  // only when it is not the record's server id, as it is for every record new to this client).
  struct Record {
    cap::model::CCAPItem* queued = nullptr;
    int32_t fetched = -1;
    int32_t kind = 0;
    uint32_t localAt = 0;
    uint32_t localSize = kServerIdIsLocal;
  };
  static constexpr uint32_t kServerIdIsLocal = UINT32_MAX;
  std::vector<Record> records_;
  std::string locals_;
  int64_t position_ = -1;
  cap::model::CCAPItem* item_ = nullptr;  // the record being read (a fetched one is CapGate's until the next)
  std::unique_ptr<cap::model::CCAPItemList> put_;
  FieldWriter writer_;
  ItemProperties properties_;  // of the record being read
  std::string work_;
  HRESULT firstFailure_ = S_OK;
  bool allDay_ = false;
  bool rejected_ = false;
  bool typesLoaded_ = false;
  CalendarTypes types_;
  std::string defaultCategory_;
  bool defaultCategoryLoaded_ = false;
};

}  // namespace online
