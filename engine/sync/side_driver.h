// File: engine/sync/side_driver.h
// Drives one COM connector through one pair run, in the order connectors rely on:
//   open()      create the manager, BeginSession, GetConnector, Initialize
//   exportAll() BeginExport (mode preset to -1), per record BeginReadRecord, ReadField for every row in list
//               order, GetRepeat (calendar), EndReadRecord; EndExport with 0 or the failure
//   beginImport(), then per record add()/modify() (cleanse in the list's order, BeginWriteRecord, WriteField
//               for every row, EndWriteRecord with the uid read back whatever the status) or remove()
//   endImport() with the new stamp stored in *plNewSyncStamp before the call (never 0 or -1)
//   close()     Cleanup and release the connector; EndSession and release the manager
//
// Field objects: the driver makes one IField per row and hands those same objects to the connector
// (IConnectorContext m16 included), so the reference and call-map values a connector binds at Initialize hold
// for every read, cleanse and write of the run.
//
// Folders (the mail section): before Initialize the connector's folder part lists them (GetQueryFolders2,
// Initialize, UpdateFolders, Cleanup). The export selects each folder after BeginExport and reads it to its
// end code; the export is complete after the last. A write first selects the folder its "Category" value
// names, else the first (the inbox).
//
// A modify whose BeginWriteRecord answers 2 (the record is gone from the side) is written as an add; the
// outcome carries the new uid. The side's own fields outside the map ("_" fields included, the engine's rows
// such as _UniqueID excepted) are kept in the record's image, so a modify writes them back unchanged.
//
// The services hub is shared by both sides of a pair: before each step the driver points it at its own side
// (storage scope, section, field list, and for writes the record's target values and write delta), so the
// engine objects a connector holds answer for that side.
//
// Repeats (maps with the repeat slot, records.h): GetRepeat fills a fresh IRepeat whose content becomes the
// slot's canonical text (repeatText; "" when no setter was called). A write of a record with a repeat cleanses
// it with CleanseRepeat, then asks CanPutRepeat (answer preset to 0) before BeginWriteRecord and again, as the
// connector expects, after the fields: 1 is followed by PutRepeat. Any other answer before BeginWriteRecord
// writes nothing and answers kFailed with repeatRefused, and the run fans the series out into single
// occurrences (fan_out.h); after the fields it fails the record, which stays owed (a series is never written as
// a single occurrence behind a success).
//
// Failures: a failing open, BeginExport, BeginImport or EndImport, or a read that gives neither a record nor an
// end code, fails the pass (an Error whose code is an engine code: 4107 set-up, 4018 read, 4019 write, 4017
// cancelled, or the low 16 bits of an engine HRESULT). A failing field read leaves the record "content
// unknown"; a failing write step is a record failure reported in the Outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "connectors/common/field_table.h"
#include "connectors/common/interfaces.h"
#include "connectors/common/repeat_text.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/sync/reconcile.h"
#include "engine/sync/records.h"
#include "engine/sync/side.h"
#include "platform/base/result.h"
#include "platform/com/com.h"

namespace cvengine::sync {

inline constexpr int32_t kSectionMail = 7;
inline constexpr uint32_t kEngineRowAttribute = 0x1000000;  // rows the engine fills (_UniqueID, _Delta …)

// A repeat's canonical text is connectors::repeatText ("" for type 0), read back by connectors::fillRepeat.
using connectors::fillRepeat;
using connectors::repeatText;

// Why a connector call failed: the last text among the error-log entries from `from` on (those the call made),
// traces left out. A connector often reports a failure's text first and its bare code last, and the code alone
// says nothing the failure's own HRESULT does not; an entry older than the call never stands for its reason.
std::string failureReason(const std::vector<LogEntry>& log, size_t from);

class SideDriver : public Side {
 public:
  SideDriver(std::shared_ptr<ServiceHub> hub, SideSetup setup, const FieldMap& map);
  ~SideDriver() override;

  platform::Result<void> open() override;
  // Reads every record into out; mode receives the side's sync mode. cancelled is polled per record, step is
  // called per record read.
  platform::Result<void> exportAll(int32_t lastStamp, SideExport* out, int32_t* mode,
                                   const std::function<bool()>& cancelled, const std::function<void()>& step);
  // exportAll in two steps, so that a run can announce the records of both sides before reading either:
  // beginExport calls BeginExport (count receives the side's announced count, 0 when it gave none), readAll
  // reads the records and calls EndExport.
  platform::Result<void> beginExport(int32_t lastStamp, SideExport* out, int32_t* mode, int32_t* count) override;
  platform::Result<void> readAll(SideExport* out, const std::function<bool()>& cancelled,
                                 const std::function<void()>& step) override;
  platform::Result<void> beginImport() override;
  // The connector's cleansing of one plain slot's value (a cleansing record of that one field).
  std::optional<std::string> heldAs(size_t slot, const std::string& value) override;
  // An add of values (delta: the slots to flag as changed).
  WriteOutcome add(const Values& values, const std::vector<bool>& delta) override;
  // A modify of record uid: mapped slots get values, other rows `unmapped` (label -> raw value) or "".
  WriteOutcome modify(const std::string& uid, const std::string& rid, const Values& values,
                      const std::vector<bool>& delta, const std::map<std::string, std::string>& unmapped) override;
  WriteOutcome remove(const std::string& uid, const std::string& rid) override;
  // EndImport(result) with *plNewSyncStamp = newStamp.
  platform::Result<void> endImport(int32_t result, int32_t newStamp) override;
  // Cleanup and releases (idempotent); called by the destructor too.
  void close() override;

  // Texts of record failures met so far.
  const std::vector<std::string>& failures() const override { return failures_; }
  // Every call made, as "Method" names, when tracing is on (tests of the call order).
  void traceCalls(std::vector<std::string>* trace) { trace_ = trace; }

 private:
  // Makes this side's section the hub's, with no record in hand. keepImage (a write, which sets every entry of
  // the target image again): the entries of this side's last write stay, so they are not made anew per record.
  void activate(bool keepImage = false);
  // Before each connector call: traced, and the error log's size kept, so a failure names what the call logged.
  // Asks the connector's folder part for the section's folders (mail only), before Initialize.
  void queryFolders();
  // The folder a record is written into: the one named by its "Category" value, else the first.
  int32_t folderOf(const std::vector<std::string>& raw) const;
  // Called before every call of a record's read and write (some forty a record): kept to a few instructions.
  void note(const char* method) {
    logMark_ = hub_->log().size();
    if (trace_) [[unlikely]]
      trace(method);
  }
  void trace(const char* method);
  platform::Error passError(uint32_t fallback, HRESULT hr, const std::string& what) const;
  WriteOutcome write(int32_t status, const std::string& uid, const std::string& rid, const Values& values,
                     const std::vector<bool>& delta, const std::map<std::string, std::string>* unmapped);

  std::shared_ptr<ServiceHub> hub_;
  const FieldMap& map_;
  int side_;
  std::vector<platform::com::ComPtr<IField>> fields_;
  std::vector<int> slotOfRow_;           // per row: the slot whose value it carries, -1 none
  int repeatSlot_ = -1;                  // the repeat slot, -1 when the map has none
  std::vector<PieceGroup> pieces_;       // the split fields carried in pieces (records.h)
  platform::com::ComPtr<IConnectorManager> manager_;
  platform::com::ComPtr<IConnector> connector_;
  platform::com::ComPtr<IConnector2> connector2_;  // the mail section's, for its folders
  platform::com::ComPtr<IServices> sessionServices_;
  platform::com::ComPtr<IServices> connectorServices_;
  uint32_t session_ = 0;
  bool sessionOpen_ = false;
  bool initialized_ = false;
  std::string lineTerm_ = "\r\n";
  std::vector<std::string> failures_;
  std::vector<std::string>* trace_ = nullptr;
  size_t logMark_ = 0;                   // the error log's size when the last connector call began
  std::vector<EngineFolder> folders_;    // the section's folders, read one after another
  std::vector<std::string> writeRaw_;    // a write's value per row (write), kept for the next record's
  // The hub's target image entries of this side's rows (part-1 rows; nullptr for others) and of its pieced
  // fields, valid while imageHeld_: activate clears the image, and with it this.
  std::vector<std::string*> imageOfRow_;
  std::vector<std::string*> imageOfPiece_;
  bool imageHeld_ = false;
};

}  // namespace cvengine::sync
