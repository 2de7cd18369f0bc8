// The connector conformance suite (see conformance_fixture.h): what every connector must do for the engine,
// run against each connector that joined with an instance.
#include "testing/conformance/conformance_fixture.h"

#include <algorithm>
#include <cstring>

namespace conformance {
namespace {

namespace com = platform::com;
using com::ComPtr;

// Size of the identifier buffer that endWrite hands to EndWriteRecord. The connector may write a
// new identifier into it, up to this many bytes.
constexpr int32_t kIdRoom = 256;

// The first occurrences of a repeat (none without one), so that two ways of writing one rule (weekly on a day,
// or by a day pattern) compare equal.
std::vector<int32_t> occurrencesOf(IRepeat* repeat) {
  std::vector<int32_t> out;
  int32_t type = 0, day = 0;
  // An empty list means no repeat: either type 0 or a failed type or start-date query. Example: a
  // weekly rule written either way yields the same dates, so the two compare equal.
  if (FAILED(repeat->GetRepeatType(&type)) || type == 0 || FAILED(repeat->GetStartDate(&day))) return out;
  // Starting from the start date, each pass asks for the date after the previous one, and at most
  // four dates are kept.
  for (int i = 0; i < 4; ++i) {
    int32_t next = 0;
    if (FAILED(repeat->GetNextDate(day, &next))) break;
    out.push_back(next);
    // A date that does not move past the previous one ends the list, so a repeat without further
    // occurrences stops early instead of repeating a date.
    if (next <= day) break;
    day = next;
  }
  return out;
}

// Formats a result as "0x" and eight upper-case hex digits (5 gives "0x00000005"). Ten characters
// and the terminator fit in the 16-byte buffer.
std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace

void ConnectorConformance::SetUp() {
  // SetUp order matters: the backend is started before its traits are read, and the hub is built
  // over its storage and scope. The manager comes before the table fetch that uses it.
  backend_ = GetParam().make();
  ASSERT_NO_FATAL_FAILURE(backend_->start());
  traits_ = backend_->traits();
  hub_ = std::make_shared<cvengine::ServiceHub>(&backend_->storage(), backend_->scope());
  auto manager = com::create<IConnectorManager>(backend_->manager());
  ASSERT_TRUE(manager.ok()) << manager.error().text();
  manager_ = std::move(*manager);
  // The connector's own table, as the engine reads it at registration: through its table provider, or from
  // its module's resources when the manager has none.
  auto text = cvengine::fetchTable(backend_->manager(), hub_);
  ASSERT_TRUE(text.ok()) << text.error().text() << logText();
  auto table = connectors::table::parse(*text);
  ASSERT_TRUE(table.ok()) << table.error().text();
  table_ = std::move(*table);
  // Cleared so that anything logged while fetching the table counts neither in failureReports nor
  // in logText.
  hub_->log().clear();
}

void ConnectorConformance::TearDown() {
  // Teardown runs in reverse of open: the connector is cleaned up before its session ends, and the
  // session ends while the manager is still held. Results are ignored here, unlike in close.
  if (connector_) connector_->Cleanup();
  connector_.reset();
  if (inSession_) manager_->EndSession(session_);
  manager_.reset();
  hub_.reset();
  backend_.reset();
}

bool ConnectorConformance::call(const char* what, HRESULT hr) {
  // failed_ keeps the first failing result and failedAt_ its call name. Later failures only return
  // false, so the reported cause is always the earliest one.
  if (SUCCEEDED(hr)) return true;
  if (failed_ == S_OK) {
    failed_ = hr;
    failedAt_ = what;
  }
  return false;
}

const connectors::table::Field* ConnectorConformance::fieldOf(int32_t mapCode) const {
  const connectors::table::FieldList* list = table_.listOfType(section_);
  if (!list) return nullptr;
  for (const auto& f : list->fields) {
    // Only part 1 of a field is matched, and the first such field with the map code wins. There is
    // no match when the section has no field list.
    if (f.mapCode == mapCode && f.part == 1) return &f;
  }
  return nullptr;
}

void ConnectorConformance::open(int32_t section) {
  section_ = section;
  auto& state = hub_->section();
  // The section state is rebuilt before the ok check, so delta, target image or add flags left by
  // an earlier run never carry into this one.
  state = cvengine::SectionState{};
  state.sectionType = section;
  // The data file is the traits' file name under the test home. With no name, dataFile stays as
  // the reset left it.
  if (!traits_.dataFile.empty()) state.dataFile = home() + "/" + traits_.dataFile;
  state.sections = table_.sections;
  if (const auto* list = table_.listOfType(section)) state.fields = *list;
  if (!ok()) return;
  auto sessionServices = cvengine::makeServices(hub_, cvengine::ServiceObject::kSessionServices);
  if (!call("BeginSession", manager_->BeginSession(&session_, static_cast<ISessionServices*>(sessionServices.get())))) {
    return;
  }
  // Set as soon as BeginSession succeeds, so close and TearDown end the session even when
  // GetConnector or Initialize fails next.
  inSession_ = true;
  if (!call("GetConnector", manager_->GetConnector(&IConnector::kIid, section, 0, connector_.put()))) return;
  // GetConnector can succeed yet leave the pointer null; that case is recorded as E_NOINTERFACE so
  // later steps are skipped through ok().
  if (!connector_) {
    call("GetConnector (no connector)", E_NOINTERFACE);
    return;
  }
  auto services = cvengine::makeServices(hub_, cvengine::ServiceObject::kConnectorServices);
  char* lineTerm = nullptr;
  call("Initialize", connector_->Initialize(static_cast<IConnectorServices*>(services.get()), &lineTerm));
}

std::vector<Exported> ConnectorConformance::exportAll(int32_t lastStamp) {
  std::vector<Exported> out;
  if (!ok()) return out;
  int32_t count = -1, mode = -1;
  // lastStamp 0 asks for a full export; later runs pass the stamp_ of the previous EndImport.
  if (!call("BeginExport", connector_->BeginExport(&count, &mode, lastStamp))) return out;
  const auto* list = table_.listOfType(section_);
  while (true) {
    int32_t status = -1;
    char* uid = nullptr;
    char* rid = nullptr;
    HRESULT hr = connector_->BeginReadRecord(&status, &uid, &rid);
    // End of records is checked before call, so the normal end of the list is not recorded as a
    // failure.
    if (connectors::isEndOfRecords(hr)) break;
    // On a failure the records read so far are returned, and EndExport is not called.
    if (!call("BeginReadRecord", hr)) return out;
    Exported r;
    r.uid = uid ? uid : "";
    r.status = status;
    // Without a field list for the section, no field is read; the record still carries uid, status
    // and repeat.
    for (const auto& f : list ? list->fields : std::vector<connectors::table::Field>{}) {
      // Fields of another part, unlabelled ones and labels starting with '_' are never read.
      if (f.part != 1 || f.label.empty() || f.label[0] == '_') continue;
      char* value = nullptr;
      if (!call("ReadField", connector_->ReadField(cvengine::makeField(f, -1).get(), &value))) return out;
      // Empty values and the traits' derived map codes are dropped, so a record compares equal to
      // exactly the Values a test wrote.
      if (value && *value && !traits_.derived.count(f.mapCode)) r.values[f.mapCode] = value;
    }
    ComPtr<IRepeat> repeat = cvengine::makeRepeat();
    if (!call("GetRepeat", connector_->GetRepeat(repeat.get()))) return out;
    r.occurrences = occurrencesOf(repeat.get());
    if (!call("EndReadRecord", connector_->EndReadRecord())) return out;
    out.push_back(std::move(r));
  }
  call("EndExport", connector_->EndExport(0));
  // Checked only when the loop reached the end; the mode must be one of the four sync modes.
  EXPECT_TRUE(mode == connectors::kSyncFirst || mode == connectors::kSyncChanges ||
              mode == connectors::kSyncAddressStamp || mode == connectors::kSyncFullResync)
      << "sync mode " << mode;
  return out;
}

void ConnectorConformance::beginImport() {
  if (ok()) call("BeginImport", connector_->BeginImport());
}

void ConnectorConformance::write(const Values& values, IRepeat* repeat) {
  auto& state = hub_->section();
  // The first pass fills the whole delta and target image before any WriteField, so the hub holds
  // the complete record from the first field on.
  state.writeDelta.clear();
  state.targetImage.clear();
  for (const auto& [code, value] : values) {
    const connectors::table::Field* f = fieldOf(code);
    // An unknown map code fails the test but does not stop the write; the second pass skips it
    // too.
    if (!f) {
      ADD_FAILURE() << "no field of map code " << code << " in section " << section_;
      continue;
    }
    state.writeDelta.insert(f->label);
    state.targetImage[f->label] = value;
  }
  for (const auto& [code, value] : values) {
    const connectors::table::Field* f = fieldOf(code);
    // Fields are written in map-code order, and the first failing WriteField ends the write before
    // PutRepeat.
    if (f && !call("WriteField", connector_->WriteField(cvengine::makeField(*f, -1).get(), value.c_str()))) return;
  }
  if (repeat) call("PutRepeat", connector_->PutRepeat(repeat));
}

std::string ConnectorConformance::endWrite(int32_t status, const std::string& uid) {
  // As the engine does: the buffer holds the record's identifier, which the connector may replace.
  std::string id(kIdRoom, '\0');
  id.replace(0, uid.size(), uid);
  HRESULT hr = connector_->EndWriteRecord(status, kIdRoom, id.data(), "");
  if (!call("EndWriteRecord", hr)) return "";
  // A success code other than S_OK counts as "not written" for the test, though call still sees
  // success.
  EXPECT_EQ(hr, S_OK) << "the record was not written";
  // Cut at the first zero byte, so the unused rest of the buffer is not returned.
  id.resize(std::strlen(id.c_str()));
  return id;
}

std::string ConnectorConformance::add(const Values& values, IRepeat* repeat) {
  if (!ok()) return "";
  // Set before BeginWriteRecord so the hub's state tells an add from a modify for the whole
  // record.
  hub_->section().recordIsAdd = true;
  if (!call("BeginWriteRecord", connector_->BeginWriteRecord(connectors::kImportAdd, "", ""))) return "";
  write(values, repeat);
  // Returns "" when any step failed, so a test sees an empty identifier as a failed add.
  return ok() ? endWrite(connectors::kImportAdd, "") : "";
}

void ConnectorConformance::modify(const std::string& uid, const Values& values) {
  if (!ok()) return;
  hub_->section().recordIsAdd = false;
  HRESULT hr = connector_->BeginWriteRecord(connectors::kImportModify, uid.c_str(), "");
  if (!call("BeginWriteRecord", hr)) return;
  // As with EndWriteRecord, only S_OK counts as the record being accepted.
  EXPECT_EQ(hr, S_OK) << "the record " << uid << " was rejected";
  write(values, nullptr);
  if (!ok()) return;
  std::string written = endWrite(connectors::kImportModify, uid);
  if (ok()) {
    // The identifier only is compared; a connector replacing it on a modify fails here.
    EXPECT_EQ(written, uid) << "a change keeps the record's identifier";
  }
}

void ConnectorConformance::remove(const std::string& uid) {
  if (ok()) call("DeleteRecord", connector_->DeleteRecord(uid.c_str(), ""));
}

void ConnectorConformance::close() {
  // EndImport is called only when nothing failed. stamp_ grows by one at each such call and is the
  // lastStamp later exports pass.
  if (ok() && connector_) {
    int32_t stamp = ++stamp_;
    call("EndImport", connector_->EndImport(0, &stamp));
  }
  // The connector and the session end whatever came before.
  if (connector_) call("Cleanup", connector_->Cleanup());
  connector_.reset();
  if (inSession_) call("EndSession", manager_->EndSession(session_));
  inSession_ = false;
}

std::string ConnectorConformance::cleanse(int32_t mapCode, const std::string& value) {
  if (!ok()) return "";
  const connectors::table::Field* f = fieldOf(mapCode);
  if (!f) {
    ADD_FAILURE() << "no field of map code " << mapCode;
    return "";
  }
  // The target image holds just this one field while it is cleansed.
  hub_->section().targetImage = {{f->label, value}};
  if (!call("BeginCleanseRecord", connector_->BeginCleanseRecord())) return "";
  char* cleansed = nullptr;
  if (!call("CleanseField", connector_->CleanseField(cvengine::makeField(*f, -1).get(), value.c_str(), &cleansed))) {
    return "";
  }
  // A null answer means the connector left the value as given. Example: "Ann Marie" with no change
  // comes back as "Ann Marie".
  std::string kept = cleansed ? cleansed : value;
  call("EndCleanseRecord", connector_->EndCleanseRecord());
  return kept;
}

bool ConnectorConformance::canPutRepeat(IRepeat* repeat) {
  // Starts at 0xFF so an answer the connector never wrote is caught as neither 0 nor 1.
  uint8_t can = 0xFF;
  if (!ok() || !call("CanPutRepeat", connector_->CanPutRepeat(repeat, &can))) return false;
  EXPECT_TRUE(can == 0 || can == 1) << "CanPutRepeat answered " << int(can);
  return can == 1;
}

std::vector<Exported> ConnectorConformance::snapshot(int32_t section) {
  // After resetRun, a full export (stamp 0) in its own session. The records are returned even when
  // a step failed, with the failure added to the test.
  resetRun();
  open(section);
  auto records = exportAll(0);
  close();
  EXPECT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_) << "\n" << logText();
  return records;
}

size_t ConnectorConformance::failureReports() const {
  return std::count_if(hub_->log().begin(), hub_->log().end(), [this](const cvengine::LogEntry& e) {
    // With reportsThroughErrorLog, every error entry counts whatever its result. Otherwise, only
    // entries that are neither trace nor warning and carry a failed result count.
    if (traits_.reportsThroughErrorLog && e.kind == cvengine::LogEntry::Kind::kError) return true;
    return e.kind != cvengine::LogEntry::Kind::kTrace && e.kind != cvengine::LogEntry::Kind::kWarning &&
           FAILED(e.result);
  });
}

std::string ConnectorConformance::logText() const {
  std::string out;
  for (const auto& e : hub_->log()) {
    // One line per entry: file:line, message id, the call's code, the result reported, and the
    // text.
    out += e.file + ":" + std::to_string(e.line) + " " + std::to_string(e.messageId) + " " + hex(e.hr) + " -> " +
           hex(e.result) + " " + e.text + "\n";
  }
  return out;
}

namespace {

// The record of a key value; nullptr when none or more than one.
const Exported* withKey(const std::vector<Exported>& records, int32_t keyCode, const std::string& key) {
  const Exported* found = nullptr;
  for (const auto& r : records) {
    auto it = r.values.find(keyCode);
    if (it == r.values.end() || it->second != key) continue;
    // A second match gives nullptr, so asserting a non-null result also asserts the key is unique.
    if (found) return nullptr;
    found = &r;
  }
  return found;
}

// ---- Open and close ------------------------------------------------------------------------------------------

// An empty section opens, lists nothing, takes an empty import and closes, as often as the engine asks, without
// a report.
TEST_P(ConnectorConformance, AnEmptySectionOpensAndClosesAgainAndAgain) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    resetRun();
    open(traits_.section);
    // Only the first run does a full export; later runs ask for changes since the previous run's
    // EndImport stamp.
    EXPECT_TRUE(exportAll(run == 0 ? 0 : stamp_).empty());
    beginImport();
    close();
    EXPECT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_);
  }
  EXPECT_EQ(failureReports(), 0u) << logText();
}

// ---- Add, enumerate, change, delete, identifiers fed back -----------------------------------------------------

TEST_P(ConnectorConformance, AddedRecordsAreListedAsWrittenUnderTheIdsHandedOut) {
  // ann has three fields and bo two; the exact Values comparison then shows that a connector lists
  // no field it was not given, apart from derived or empty ones.
  const Values ann = {{traits_.keyCode, "Lee"}, {traits_.otherCode, "Ann"}, {traits_.thirdCode, "19700101"}};
  const Values bo = {{traits_.keyCode, "Roe"}, {traits_.otherCode, "Bo"}};
  open(traits_.section);
  exportAll(0);
  beginImport();
  std::string a = add(ann);
  std::string b = add(bo);
  close();
  ASSERT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_) << "\n" << logText();
  EXPECT_FALSE(a.empty());
  EXPECT_FALSE(b.empty());
  EXPECT_NE(a, b);

  auto records = snapshot(traits_.section);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& [id, values] : {std::pair{a, ann}, std::pair{b, bo}}) {
    const Exported* r = withKey(records, traits_.keyCode, values.at(traits_.keyCode));
    ASSERT_NE(r, nullptr) << values.at(traits_.keyCode);
    EXPECT_EQ(r->values, values);
    EXPECT_TRUE(r->status == connectors::kExportPresent || r->status == connectors::kExportAdded) << r->status;
    // Identifiers from a full export are compared only for connectors whose traits say they keep
    // them.
    if (traits_.fullExportKeepsIds) {
      EXPECT_EQ(r->uid, id);
    }
  }
  EXPECT_EQ(failureReports(), 0u) << logText();
}

// The identifiers the connector handed out, fed back in later runs, change and delete the records they name and
// no other; a change leaves the fields it does not write as they were.
TEST_P(ConnectorConformance, ChangesAndDeletionsReachTheRecordsTheirIdsName) {
  open(traits_.section);
  exportAll(0);
  beginImport();
  std::string a = add({{traits_.keyCode, "Lee"}, {traits_.otherCode, "Ann"}, {traits_.thirdCode, "19700101"}});
  std::string b = add({{traits_.keyCode, "Roe"}, {traits_.otherCode, "Bo"}});
  std::string c = add({{traits_.keyCode, "Poe"}, {traits_.otherCode, "Cy"}});
  close();
  ASSERT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_) << "\n" << logText();

  open(traits_.section);
  exportAll(stamp_);
  beginImport();
  // Writes only the key, so the other name and the date must stay as added.
  modify(a, {{traits_.keyCode, "Lea"}});
  // Rewrites the key unchanged and changes only the other name.
  modify(c, {{traits_.keyCode, "Poe"}, {traits_.otherCode, "Cyd"}});
  remove(b);
  close();
  ASSERT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_) << "\n" << logText();

  auto records = snapshot(traits_.section);
  ASSERT_EQ(records.size(), 2u);
  const Exported* lea = withKey(records, traits_.keyCode, "Lea");
  const Exported* poe = withKey(records, traits_.keyCode, "Poe");
  ASSERT_NE(lea, nullptr);
  ASSERT_NE(poe, nullptr);
  EXPECT_EQ(lea->values, (Values{{traits_.keyCode, "Lea"}, {traits_.otherCode, "Ann"}, {traits_.thirdCode, "19700101"}}));
  EXPECT_EQ(poe->values, (Values{{traits_.keyCode, "Poe"}, {traits_.otherCode, "Cyd"}}));
  if (traits_.fullExportKeepsIds) {
    EXPECT_EQ(lea->uid, a);
    EXPECT_EQ(poe->uid, c);
  }
  // The deleted record must not be listed, and neither may any duplicate of a remaining key.
  EXPECT_EQ(withKey(records, traits_.keyCode, "Roe"), nullptr);
  EXPECT_EQ(failureReports(), 0u) << logText();
}

// ---- Cleanse --------------------------------------------------------------------------------------------------

// A cleansed value is what the connector keeps: written as it was cleansed, it is listed unchanged.
TEST_P(ConnectorConformance, ACleansedValueIsKeptAsCleansed) {
  // The plain case expects the value back unchanged; each traits case adds a given value and the
  // value the connector should keep.
  std::vector<CleanseCase> cases = {{"a plain value", traits_.otherCode, "Ann Marie", "Ann Marie"}};
  cases.insert(cases.end(), traits_.cleanse.begin(), traits_.cleanse.end());
  for (size_t i = 0; i < cases.size(); ++i) {
    const CleanseCase& c = cases[i];
    SCOPED_TRACE(c.name);
    resetRun();
    open(traits_.section);
    exportAll(i == 0 ? 0 : stamp_);
    beginImport();
    std::string kept = cleanse(c.mapCode, c.given);
    EXPECT_EQ(kept, c.kept);
    // Records of earlier cases stay in the section, so each case adds a distinct key ("Key0",
    // "Key1", …) to find its own record.
    const std::string key = "Key" + std::to_string(i);
    Values values = {{traits_.keyCode, key}};
    values[c.mapCode] = kept;
    add(values);
    close();
    ASSERT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_) << "\n" << logText();
    auto records = snapshot(traits_.section);
    const Exported* r = withKey(records, traits_.keyCode, key);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->values, values);
  }
  EXPECT_EQ(failureReports(), 0u) << logText();
}

// ---- Repeats --------------------------------------------------------------------------------------------------

// A connector that keeps repeats lists a repeating record with the repeat it was written with; one that does
// not says so before the engine puts one.
TEST_P(ConnectorConformance, ARepeatIsKeptOrRefusedBeforeItIsPut) {
  ComPtr<IRepeat> weekly = cvengine::makeRepeat();
  // Without a traits repeat case, a default one is used only to ask CanPutRepeat, which must then
  // answer no.
  const RepeatCase rc = traits_.repeats.value_or(RepeatCase{traits_.section, {}, 2, 1, 6, 37328});
  weekly->SetRepeatType(rc.type);
  weekly->SetFrequency(rc.frequency);
  weekly->SetDayOfWeek(rc.dayOfWeek);
  weekly->SetStartDate(rc.startDate);
  weekly->SetNumDaysToRepeat(1);
  open(rc.section);
  exportAll(0);
  beginImport();
  const bool can = canPutRepeat(weekly.get());
  // The connector's answer must match whether its traits declare repeat support.
  EXPECT_EQ(can, traits_.repeats.has_value());
  if (can) add(rc.record, weekly.get());
  close();
  ASSERT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_) << "\n" << logText();
  if (traits_.repeats) {
    auto records = snapshot(rc.section);
    ASSERT_EQ(records.size(), 1u);
    const std::vector<int32_t> put = occurrencesOf(weekly.get());
    // The repeat put must yield four dates, so that a lost or changed repeat cannot compare equal
    // by being short.
    ASSERT_EQ(put.size(), 4u);
    EXPECT_EQ(records[0].occurrences, put) << "the repeat was lost or changed";
  }
  EXPECT_EQ(failureReports(), 0u) << logText();
}

// ---- Failures -------------------------------------------------------------------------------------------------

// A failure at any call of a run (the Nth call the outside program counts, for each N until a run goes through)
// is answered as a failure, reported to the engine's log exactly once, with the code the call answered; and
// nothing the section held before is lost or half changed: the next run finds the record whole.
TEST_P(ConnectorConformance, AFailureAtAnyCallIsReportedOnceAndLosesNothing) {
  const Values before = {{traits_.keyCode, "Lee"}, {traits_.otherCode, "Ann"}, {traits_.thirdCode, "19700101"}};
  open(traits_.section);
  exportAll(0);
  beginImport();
  std::string uid = add(before);
  close();
  ASSERT_TRUE(ok()) << failedAt_ << " failed with " << hex(failed_) << "\n" << logText();

  // Upper bound on injected failures; a run of more calls than this leaves the loop with n past
  // the bound.
  constexpr int64_t kMostCalls = 200;
  int64_t n = 1;
  for (; n <= kMostCalls; ++n) {
    SCOPED_TRACE("failure at call " + std::to_string(n));
    hub_->log().clear();
    resetRun();
    // The backend fails its nth call of this run; it is reset to 0 right after close, so the
    // checking run below is not disturbed.
    backend_->failAtCall(n);
    open(traits_.section);
    exportAll(stamp_);
    beginImport();
    add({{traits_.keyCode, "Roe"}, {traits_.otherCode, "Bo"}});
    modify(uid, {{traits_.keyCode, "Lea"}});
    close();
    backend_->failAtCall(0);
    // A run that went through had fewer than n calls, so each call before it has already failed
    // once.
    if (ok()) {
      EXPECT_EQ(failureReports(), 0u) << logText();
      break;  // the run had fewer calls than n: every call has failed once
    }
    const std::string where = failedAt_;
    const HRESULT failed = failed_;
    // Exactly one report per failure: none means it went unreported, more means it was reported
    // twice.
    ASSERT_EQ(failureReports(), 1u) << where << " failed with " << hex(failed) << "\n" << logText();
    for (const auto& e : hub_->log()) {
      if (FAILED(e.result) && e.kind != cvengine::LogEntry::Kind::kTrace) {
        // Each failed, non-trace entry must carry the same code the failing call returned to the
        // test.
        EXPECT_EQ(e.result, failed) << where << ": the report and the answer differ\n" << logText();
      }
    }

    // The next run finds the record as it was or as the failed run changed it, never lost or half changed. It
    // keeps that record alone, so every run starts from the same section.
    hub_->log().clear();
    resetRun();
    open(traits_.section);
    auto records = exportAll(0);
    beginImport();
    const Exported* kept = withKey(records, traits_.keyCode, "Lee");
    // The failed run may or may not have applied the modify, so either key is accepted.
    if (!kept) kept = withKey(records, traits_.keyCode, "Lea");
    ASSERT_NE(kept, nullptr) << "after a failure at " << where << " the record is gone";
    Values expected = before;
    // Only the key may differ from before; every other field must be whole.
    expected[traits_.keyCode] = kept->values.at(traits_.keyCode);
    EXPECT_EQ(kept->values, expected) << "after a failure at " << where;
    // The identifier is taken from this export, since the next failing run modifies by it.
    uid = kept->uid;
    for (const auto& r : records) {
      // Removing every other record, such as a "Roe" added before the failure, lets each run start
      // from the same single record.
      if (&r != kept) remove(r.uid);
    }
    close();
    ASSERT_TRUE(ok()) << "the run after a failure at " << where << ": " << failedAt_ << " failed with "
                      << hex(failed_) << "\n" << logText();
    EXPECT_EQ(failureReports(), 0u) << logText();
  }
  // n is still 1 only if the first run went through, meaning no failure was injected at all.
  EXPECT_GT(n, 1) << "no failure was injected";
  EXPECT_LE(n, kMostCalls) << "every run failed";
}

}  // namespace
}  // namespace conformance
