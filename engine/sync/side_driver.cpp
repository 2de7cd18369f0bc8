// The COM side driver (see side_driver.h).
#include "engine/sync/side_driver.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connectors/common/codes.h"
#include "platform/base/text.h"

namespace cvengine::sync {

namespace com = platform::com;
using com::ComPtr;
using platform::Error;
using platform::Result;

namespace {

std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// A connector's answer that carries the cancel code (0x8004 with 4017 in the low word).
bool isCancel(HRESULT hr) { return static_cast<uint32_t>(hr) == (0x80040000u | kCodeCancelled); }

}  // namespace

SideDriver::SideDriver(std::shared_ptr<ServiceHub> hub, SideSetup setup, const FieldMap& map)
    : Side(std::move(setup)), hub_(std::move(hub)), map_(map), side_(setup_.side) {
  const auto& rows = setup_.list.fields;
  slotOfRow_.assign(rows.size(), -1);
  // Every row of a split field carries the whole value of its group's part-1 row; a split field whose parts
  // hold piece slots carries the value joined from them (pieces_).
  for (size_t s = 0; s < map_.slots.size(); ++s) {
    if (isPieceSlot(map_.slots[s], setup_.list, side_)) continue;
    const std::string& label = map_.slots[s].label[side_];
    for (size_t r = 0; r < rows.size(); ++r) {
      if (rows[r].label == label) slotOfRow_[r] = static_cast<int>(s);
    }
  }
  for (size_t r = 0; r < rows.size(); ++r) fields_.push_back(makeField(rows[r], slotOfRow_[r]));
  repeatSlot_ = map_.slotOfCode(kRepeatSlotCode);
  pieces_ = pieceGroups(map_, setup_.list, side_);
}

SideDriver::~SideDriver() { close(); }

void SideDriver::trace(const char* method) { trace_->push_back(method); }

void SideDriver::activate(bool keepImage) {
  SectionState& s = hub_->section();
  s.recordIsAdd = false;
  s.writeDelta.clear();
  // This side is active still (no other side was since): its section is in place, and only the record's state
  // starts again. A write keeps the image's entries, as it sets every one of them again.
  if (s.fieldObjects == &fields_ && hub_->scope() == setup_.scope) {
    if (!keepImage) {
      s.targetImage.clear();
      imageHeld_ = false;
    }
    return;
  }
  hub_->setScope(setup_.scope);
  s.sectionType = setup_.sectionType;
  s.subType = setup_.subType;
  s.dataFile = setup_.dataFile;
  s.systemText = setup_.systemText;
  s.sections = setup_.sections;
  s.fields = setup_.list;
  s.targetImage.clear();
  imageHeld_ = false;
  s.fieldObjects = &fields_;
}

std::string failureReason(const std::vector<LogEntry>& log, size_t from) {
  for (size_t i = log.size(); i > std::min(from, log.size()); --i) {
    const LogEntry& e = log[i - 1];
    if (e.kind != LogEntry::Kind::kTrace && !e.text.empty()) return e.text;
  }
  return std::string();
}

Error SideDriver::passError(uint32_t fallback, HRESULT hr, const std::string& what) const {
  uint32_t code = fallback;
  if ((static_cast<uint32_t>(hr) & 0xFFFF0000u) == 0x80040000u) code = static_cast<uint32_t>(hr) & 0xFFFFu;
  std::string text = setup_.name + ": " + what + " failed (" + hex(hr) + ")";
  const std::string why = failureReason(hub_->log(), logMark_);
  if (!why.empty()) text += ": " + why;
  return Error(code, text);
}

Result<void> SideDriver::open() {
  activate();
  note("CoCreateInstance");
  HRESULT hr = com::createInstance(setup_.clsid, nullptr, CLSCTX_INPROC_SERVER, IConnectorManager::kIid,
                                   manager_.putVoid());
  if (FAILED(hr) || !manager_) return passError(kCodeSetupFailed, hr, kCreatingConnector + com::toString(setup_.clsid));
  sessionServices_ = makeServices(hub_, ServiceObject::kSessionServices);
  note("BeginSession");
  hr = manager_->BeginSession(&session_, static_cast<ISessionServices*>(sessionServices_.get()));
  if (FAILED(hr)) return passError(kCodeSetupFailed, hr, "BeginSession");
  sessionOpen_ = true;
  note("GetConnector");
  hr = manager_->GetConnector(&IConnector::kIid, setup_.sectionType, setup_.subType, connector_.put());
  if (FAILED(hr) || !connector_) {
    return passError(kCodeSetupFailed, FAILED(hr) ? hr : E_NOINTERFACE,
                     "GetConnector for section type " + std::to_string(setup_.sectionType));
  }
  queryFolders();
  activate();
  connectorServices_ = makeServices(hub_, ServiceObject::kConnectorServices);
  char* term = nullptr;
  note("Initialize");
  hr = connector_->Initialize(static_cast<IConnectorServices*>(connectorServices_.get()), &term);
  if (FAILED(hr)) return passError(kCodeSetupFailed, hr, "Initialize");
  initialized_ = true;
  if (term && *term) lineTerm_ = term;
  return platform::success();
}

void SideDriver::queryFolders() {
  folders_.clear();
  // Folders are the mail section's: its records are read folder by folder and written into their folder.
  if (setup_.sectionType != kSectionMail) return;
  ComPtr<IConnectorManager2> manager2;
  if (FAILED(manager_->QueryInterface(IConnectorManager2::kIid, manager2.putVoid())) || !manager2) return;
  if (FAILED(connector_->QueryInterface(IConnector2::kIid, connector2_.putVoid())) || !connector2_) return;
  ComPtr<IQueryFolders2> part;
  note("GetQueryFolders2");
  if (FAILED(manager2->GetQueryFolders2(&IQueryFolders2::kIid, setup_.sectionType, setup_.subType, part.put())) || !part) {
    return;
  }
  ComPtr<IServices> services = makeServices(hub_, ServiceObject::kQueryFoldersServices);
  hub_->folders.clear();
  note("UpdateFolders");
  if (SUCCEEDED(part->Initialize(services.get())) && SUCCEEDED(part->UpdateFolders(makeFolderList(hub_).get()))) {
    for (const EngineFolder& f : hub_->folders) {
      if (f.number >= 0) folders_.push_back(f);
    }
  }
  part->Cleanup();
  hub_->folders.clear();
}

int32_t SideDriver::folderOf(const std::vector<std::string>& raw) const {
  const auto& rows = setup_.list.fields;
  for (size_t i = 0; i < rows.size() && i < raw.size(); ++i) {
    if (rows[i].label != "Category") continue;
    for (const EngineFolder& f : folders_) {
      if (platform::text::equalNoCase(f.name, raw[i])) return f.number;
    }
  }
  return folders_.front().number;  // the first folder, the inbox, takes what names none
}

Result<void> SideDriver::exportAll(int32_t lastStamp, SideExport* out, int32_t* mode,
                                   const std::function<bool()>& cancelled, const std::function<void()>& step) {
  int32_t count = 0;
  RETURN_IF_ERROR(beginExport(lastStamp, out, mode, &count));
  return readAll(out, cancelled, step);
}

Result<void> SideDriver::beginExport(int32_t lastStamp, SideExport* out, int32_t* mode, int32_t* count) {
  activate();
  *count = 0;
  *mode = -1;
  note("BeginExport");
  HRESULT hr = connector_->BeginExport(count, mode, lastStamp);
  if (FAILED(hr)) return passError(kCodeReadFailed, hr, "BeginExport");
  if (*count < 0) *count = 0;
  out->delta = *mode == connectors::kSyncChanges;
  out->complete = false;
  out->records.clear();
  out->unreadable = 0;
  if (*count > 0 && *count < 10'000'000) out->records.reserve(static_cast<size_t>(*count));
  return platform::success();
}

Result<void> SideDriver::readAll(SideExport* out, const std::function<bool()>& cancelled,
                                 const std::function<void()>& step) {
  activate();
  HRESULT hr = S_OK;
  const auto& rows = setup_.list.fields;
  const size_t slots = map_.slots.size();
  ComPtr<IRepeat> repeat;
  size_t folder = 0;
  std::string unreadableUid;  // the record whose read failed last, while no other was read after it
  Values scratch;             // with packValues: the record's values while it is read
  if (!folders_.empty()) {
    note("SelectFolder");
    hr = connector2_->SelectFolder(folders_[0].number);
    if (FAILED(hr)) {
      connector_->EndExport(static_cast<int32_t>(kCodeReadFailed));
      return passError(kCodeReadFailed, hr, "SelectFolder " + folders_[0].name);
    }
  }
  while (true) {
    if (cancelled && cancelled()) {
      connector_->EndExport(static_cast<int32_t>(kCodeCancelled));
      return Error(kCodeCancelled, setup_.name + ": the run was cancelled while reading");
    }
    int32_t status = -1;
    char* uid = nullptr;
    char* rid = nullptr;
    note("BeginReadRecord");
    hr = connector_->BeginReadRecord(&status, &uid, &rid);
    if (connectors::isEndOfRecords(hr)) {
      // A folder read to its end: the next one, and the export is complete after the last.
      if (++folder < folders_.size()) {
        note("SelectFolder");
        hr = connector2_->SelectFolder(folders_[folder].number);
        if (FAILED(hr)) {
          connector_->EndExport(static_cast<int32_t>(kCodeReadFailed));
          return passError(kCodeReadFailed, hr, "SelectFolder " + folders_[folder].name);
        }
        continue;
      }
      out->complete = true;
      break;
    }
    // A read that failed yet names its record (a record that does not decode) fails that record alone: it is
    // kept with its content unknown, which is never taken for a change or a deletion, and the pass goes on.
    // The same record failing twice in a row means the connector does not move on: the pass fails then.
    const bool namedFailure = FAILED(hr) && !isCancel(hr) && uid != nullptr && *uid != '\0';
    if (namedFailure && unreadableUid != uid) {
      unreadableUid = uid;
      failures_.push_back(setup_.name + ": record " + unreadableUid + ": reading it failed (" + hex(hr) + ")");
      SideRecord r;
      r.uid = unreadableUid;
      r.status = connectors::kExportPresent;
      r.values.assign(slots, "");
      r.contentKnown = false;
      ++out->unreadable;
      out->records.push_back(std::move(r));
      if (step) step();
      continue;
    }
    if (FAILED(hr) || !uid) {
      connector_->EndExport(static_cast<int32_t>(kCodeReadFailed));
      return passError(kCodeReadFailed, FAILED(hr) ? hr : E_POINTER, "BeginReadRecord");
    }
    unreadableUid.clear();
    SideRecord r;
    r.uid = uid;
    r.rid = rid ? rid : "";
    r.status = (status == connectors::kExportAdded || status == connectors::kExportDeleted ||
                status == connectors::kExportChanged)
                   ? status
                   : connectors::kExportPresent;
    Values& values = setup_.packValues ? scratch : r.values.made();
    values.assign(slots, "");
    if (r.status != connectors::kExportDeleted) {
      for (size_t i = 0; i < rows.size(); ++i) {
        char* value = nullptr;
        note("ReadField");
        hr = connector_->ReadField(fields_[i].get(), &value);
        if (FAILED(hr)) {
          r.contentKnown = false;
          failures_.push_back(setup_.name + ": record " + r.uid + ": reading field " + rows[i].label + " failed (" +
                              hex(hr) + ")");
          break;
        }
        if (rows[i].part != 1) continue;
        for (const PieceGroup& g : pieces_) {
          if (g.row == i) readPieces(map_, g, value ? value : "", values);
        }
        if (slotOfRow_[i] >= 0) {
          canonicalInto(values[slotOfRow_[i]], map_.slots[slotOfRow_[i]].type, value ? value : "");
        } else if (!(rows[i].attributes & kEngineRowAttribute) && value && *value) {
          // Only values: a label left out is written back empty, so empty ones need no room (a side with
          // many fields the map leaves out would otherwise hold them all for every record). The side's own
          // "_" fields are kept (a modify writes them back); the engine's rows are the engine's to fill.
          r.image.emplace(rows[i].label, value);
        }
      }
      if (setup_.sectionType == connectors::kSectionCalendar) {
        repeat = makeRepeat();
        note("GetRepeat");
        hr = connector_->GetRepeat(repeat.get());
        if (FAILED(hr)) {
          r.contentKnown = false;
          failures_.push_back(setup_.name + ": record " + r.uid + ": reading its repeat failed (" + hex(hr) + ")");
        } else if (repeatSlot_ >= 0) {
          values[repeatSlot_] = repeatText(repeat.get());
        }
      }
    }
    if (setup_.packValues) {
      r.packed = SharedBytes(encodeValues(values));
      r.packedForm = true;
    }
    note("EndReadRecord");
    connector_->EndReadRecord();
    if (!r.contentKnown) ++out->unreadable;
    out->records.push_back(std::move(r));
    if (step) step();
  }
  note("EndExport");
  hr = connector_->EndExport(0);
  if (FAILED(hr)) return passError(kCodeReadFailed, hr, "EndExport");
  return platform::success();
}

Result<void> SideDriver::beginImport() {
  activate();
  note("BeginImport");
  HRESULT hr = connector_->BeginImport();
  if (FAILED(hr)) return passError(kCodeWriteFailed, hr, "BeginImport");
  return platform::success();
}

std::optional<std::string> SideDriver::heldAs(size_t slot, const std::string& value) {
  const auto& rows = setup_.list.fields;
  size_t row = rows.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (slotOfRow_[i] == static_cast<int>(slot) && rows[i].part == 1) {
      if (row < rows.size()) return std::nullopt;  // carried by more than one row: only a whole record tells
      row = i;
    }
  }
  if (row == rows.size() || slot >= map_.slots.size()) return std::nullopt;
  for (const PieceGroup& g : pieces_) {
    if (g.row == row) return std::nullopt;
  }
  activate();
  std::string raw = rawValue(value, lineTerm_);
  note("BeginCleanseRecord");
  if (FAILED(connector_->BeginCleanseRecord())) return std::nullopt;
  char* cleansed = nullptr;
  note("CleanseField");
  const HRESULT hr = connector_->CleanseField(fields_[row].get(), raw.c_str(), &cleansed);
  if (SUCCEEDED(hr) && cleansed) raw = cleansed;
  note("EndCleanseRecord");
  connector_->EndCleanseRecord();
  if (FAILED(hr)) return std::nullopt;
  return canonical(map_.slots[slot].type, raw);
}

WriteOutcome SideDriver::add(const Values& values, const std::vector<bool>& delta) {
  return write(connectors::kImportAdd, "", "", values, delta, nullptr);
}

WriteOutcome SideDriver::modify(const std::string& uid, const std::string& rid, const Values& values,
                                const std::vector<bool>& delta, const std::map<std::string, std::string>& unmapped) {
  return write(connectors::kImportModify, uid, rid, values, delta, &unmapped);
}

WriteOutcome SideDriver::write(int32_t status, const std::string& uid, const std::string& rid, const Values& values,
                               const std::vector<bool>& delta, const std::map<std::string, std::string>* unmapped) {
  activate(true);
  const auto& rows = setup_.list.fields;
  WriteOutcome o;
  // The value of every row: mapped rows the merged value, engine rows the ids, others kept or empty. The rows'
  // strings are the driver's, their room kept from one record to the next.
  std::vector<std::string>& raw = writeRaw_;
  raw.resize(rows.size());
  SectionState& s = hub_->section();
  s.recordIsAdd = status == connectors::kImportAdd;
  // An add wants every field whatever its delta (the section's WantsField answers so for an add): the labels
  // changed are gathered for a modify only.
  const bool gatherDelta = !s.recordIsAdd;
  // The target image's entries this side writes, found once while the image is kept from one write to the
  // next (activate): each record then sets them in place instead of looking every label up again.
  if (!imageHeld_) {
    imageOfRow_.assign(rows.size(), nullptr);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].part == 1) imageOfRow_[i] = &s.targetImage[rows[i].label];
    }
    imageOfPiece_.clear();
    for (const PieceGroup& g : pieces_) imageOfPiece_.push_back(&s.targetImage[rows[g.row].label]);
    imageHeld_ = true;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& label = rows[i].label;
    raw[i].clear();
    if (slotOfRow_[i] >= 0) {
      rawValueInto(raw[i], values[slotOfRow_[i]], lineTerm_);
      const auto slot = static_cast<size_t>(slotOfRow_[i]);
      if (gatherDelta && slot < delta.size() && delta[slot]) s.writeDelta.insert(label);
    } else if (label == "_UniqueID") {
      raw[i] = uid;
    } else if (label == "_RecordID") {
      raw[i] = rid;
    } else if (unmapped) {
      if (auto it = unmapped->find(label); it != unmapped->end()) raw[i] = it->second;
    }
    if (imageOfRow_[i]) *imageOfRow_[i] = raw[i];
  }
  // A split field carried in pieces: its whole value joined from them (over the pieces of a value held for it,
  // so a part without a slot keeps its piece), written on every row of the field.
  for (size_t p = 0; p < pieces_.size(); ++p) {
    const PieceGroup& g = pieces_[p];
    const std::string& label = rows[g.row].label;
    bool changed = false;
    const std::string whole = rawValue(joinedWhole(g, raw[g.row], values, &delta, &changed), lineTerm_);
    for (size_t i = g.row; i < rows.size() && rows[i].label == label; ++i) raw[i] = whole;
    if (changed && gatherDelta) s.writeDelta.insert(label);
    *imageOfPiece_[p] = whole;
  }
  ComPtr<IRepeat> repeat;
  if (repeatSlot_ >= 0 && static_cast<size_t>(repeatSlot_) < values.size() && !values[repeatSlot_].empty()) {
    repeat = makeRepeat();
    if (FAILED(fillRepeat(values[repeatSlot_], repeat.get()))) {
      failures_.push_back(setup_.name + ": a repeat in the history is malformed; the record is written without it");
      repeat.reset();
    }
  }
  // Cleansing, in the list's order (dates before times).
  note("BeginCleanseRecord");
  HRESULT hr = connector_->BeginCleanseRecord();
  if (SUCCEEDED(hr)) {
    for (size_t i = 0; i < rows.size(); ++i) {
      char* cleansed = nullptr;
      note("CleanseField");
      hr = connector_->CleanseField(fields_[i].get(), raw[i].c_str(), &cleansed);
      if (FAILED(hr)) {
        failures_.push_back(setup_.name + ": cleansing field " + rows[i].label + " failed (" + hex(hr) +
                            "); the value is written as it is");
      } else if (cleansed) {
        raw[i] = cleansed;
        if (imageOfRow_[i]) *imageOfRow_[i] = raw[i];
      }
    }
    if (repeat) {
      note("CleanseRepeat");
      hr = connector_->CleanseRepeat(repeat.get());
      if (FAILED(hr)) failures_.push_back(setup_.name + ": cleansing a repeat failed (" + hex(hr) + "); it is written as it is");
    }
    int32_t dates[366] = {};
    int32_t n = 0;
    note("CleanseExclusions");
    connector_->CleanseExclusions(dates, &n, 366);
    note("EndCleanseRecord");
    connector_->EndCleanseRecord();
  } else {
    failures_.push_back(setup_.name + ": BeginCleanseRecord failed (" + hex(hr) + "); values written as they are");
  }

  auto fail = [&](const std::string& what, HRESULT h) {
    o.kind = WriteOutcome::Kind::kFailed;
    o.cancelled = isCancel(h);
    o.error = setup_.name + ": " + what + (uid.empty() ? "" : " of record " + uid) + " failed (" + hex(h) + ")";
    const std::string why = failureReason(hub_->log(), logMark_);
    if (!why.empty()) o.error += ": " + why;
    failures_.push_back(o.error);
    return o;
  };
  // A repeat the side cannot take is answered before anything of the record is written: written without its
  // repeat, a series would become a single occurrence there (or a modify would leave the side's series as it
  // was) while the run reported success. Refused at the outset, the run fans the series out into occurrences
  // instead (WriteOutcome::repeatRefused); refused only after the fields, the record fails and stays owed.
  auto takesRepeat = [&] {
    uint8_t can = 0;
    note("CanPutRepeat");
    const HRESULT h = connector_->CanPutRepeat(repeat.get(), &can);
    return SUCCEEDED(h) && can == 1;
  };
  auto refusedRepeat = [&] {
    o.kind = WriteOutcome::Kind::kFailed;
    o.error = setup_.name + " cannot take the repeat of " +
              (uid.empty() ? std::string("a new record") : "record " + uid) + " (" + values[repeatSlot_] +
              "); nothing of it was written, and it is tried again at the next synchronisation";
    failures_.push_back(o.error);
    return o;
  };
  if (repeat && !takesRepeat()) {
    o.kind = WriteOutcome::Kind::kFailed;
    o.repeatRefused = true;
    o.error = setup_.name + " cannot take the repeat of " +
              (uid.empty() ? std::string("a new record") : "record " + uid) + " (" + values[repeatSlot_] + ")";
    return o;
  }
  if (!folders_.empty()) {
    note("SelectFolder");
    hr = connector2_->SelectFolder(folderOf(raw));
    if (FAILED(hr)) return fail("SelectFolder", hr);
  }
  note("BeginWriteRecord");
  hr = connector_->BeginWriteRecord(status, uid.c_str(), rid.c_str());
  if (hr == 2 && status == connectors::kImportModify) {
    // The record is gone from the side: it is written anew, and the link takes the new uid.
    status = connectors::kImportAdd;
    s.recordIsAdd = true;
    note("BeginWriteRecord");
    hr = connector_->BeginWriteRecord(status, "", "");
  }
  if (hr == S_FALSE) {
    o.kind = WriteOutcome::Kind::kRejected;
    return o;
  }
  if (FAILED(hr)) return fail("BeginWriteRecord", hr);
  for (size_t i = 0; i < rows.size(); ++i) {
    note("WriteField");
    hr = connector_->WriteField(fields_[i].get(), raw[i].c_str());
    if (FAILED(hr)) return fail("WriteField " + rows[i].label, hr);
  }
  std::string repeatWritten;
  if (repeat) {
    if (!takesRepeat()) return refusedRepeat();
    note("PutRepeat");
    hr = connector_->PutRepeat(repeat.get());
    if (FAILED(hr)) return fail("PutRepeat", hr);
    repeatWritten = repeatText(repeat.get());
  }
  char buffer[256] = {};
  if (status != connectors::kImportAdd) std::strncpy(buffer, uid.c_str(), sizeof buffer - 1);
  note("EndWriteRecord");
  hr = connector_->EndWriteRecord(status, static_cast<int32_t>(sizeof buffer), buffer,
                                  status == connectors::kImportAdd ? "" : rid.c_str());
  if (hr == S_FALSE) {
    o.kind = WriteOutcome::Kind::kRejected;
    return o;
  }
  if (FAILED(hr)) return fail("EndWriteRecord", hr);
  buffer[sizeof buffer - 1] = '\0';
  o.uid = buffer;
  if (o.uid.empty() && status != connectors::kImportAdd) o.uid = uid;
  o.cleansed.assign(map_.slots.size(), "");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (slotOfRow_[i] < 0 || rows[i].part != 1) continue;
    const auto slot = static_cast<size_t>(slotOfRow_[i]);
    canonicalInto(o.cleansed[slot], map_.slots[slot].type, raw[i]);
  }
  for (const PieceGroup& g : pieces_) readPieces(map_, g, raw[g.row], o.cleansed);
  if (repeatSlot_ >= 0) o.cleansed[repeatSlot_] = repeatWritten;
  return o;
}

WriteOutcome SideDriver::remove(const std::string& uid, const std::string& rid) {
  activate();
  WriteOutcome o;
  note("DeleteRecord");
  HRESULT hr = connector_->DeleteRecord(uid.c_str(), rid.c_str());
  if (hr == S_FALSE) {
    o.kind = WriteOutcome::Kind::kRejected;
  } else if (FAILED(hr)) {
    o.kind = WriteOutcome::Kind::kFailed;
    o.cancelled = isCancel(hr);
    o.error = setup_.name + ": DeleteRecord of record " + uid + " failed (" + hex(hr) + ")";
    failures_.push_back(o.error);
  }
  return o;
}

Result<void> SideDriver::endImport(int32_t result, int32_t newStamp) {
  activate();
  int32_t stamp = newStamp;
  note("EndImport");
  HRESULT hr = connector_->EndImport(result, &stamp);
  if (FAILED(hr)) return passError(kCodeWriteFailed, hr, "EndImport");
  return platform::success();
}

void SideDriver::close() {
  if (connector_) {
    activate();
    if (initialized_) {
      note("Cleanup");
      connector_->Cleanup();
    }
    connector2_.reset();
    connector_.reset();
  }
  initialized_ = false;
  connectorServices_.reset();
  if (manager_) {
    if (sessionOpen_) {
      note("EndSession");
      manager_->EndSession(session_);
    }
    sessionOpen_ = false;
    manager_.reset();
  }
  sessionServices_.reset();
  if (hub_->section().fieldObjects == &fields_) hub_->section().fieldObjects = nullptr;
}

}  // namespace cvengine::sync
