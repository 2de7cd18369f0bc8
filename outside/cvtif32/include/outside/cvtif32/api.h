// File: outside/cvtif32/include/outside/cvtif32/api.h
// The record-store stand-in CVTIF32.DLL as its callers and tests see it: the ordinals it offers, the control
// exports that attach a backend to a session context, and the scripted backend.
//
// The library answers by ordinal only (the family of the translator's forwarders); the "-" members of that
// family and ordinal 27 (NewEpoch) are left out, so a caller asking for them gets the forwarders' -717.
//
// A session is the context pointer the caller passes first. CvtifSessionBegin(ctx, backend) attaches a backend
// (the engine's history backend, or a Script a test builds); every call with that context then works on it.
// A call with a context that has no backend answers kNoSession.
//
// Model (the rules a history backend follows as well):
//   - a session is an ordered list of records; each has an incoming image (the engine's values, in the other
//     side's names), a cleansed image (what PutField/PutFieldEx wrote, in the translator's names), outcome
//     flags, a recurring flag, a unique id and a record id;
//   - position -1 is "above the top": SetPositionAboveTopRecord, StartNextPhase and EndLoad reset to it;
//     NextRecord advances (-707 past the last); ReadRecord at -1 moves to the first; ReadNextRecord is
//     NextRecord plus a read;
//   - puts outside the cleanse pass (phase 32) assemble a new record, appended by PutRecord; the next put after
//     a PutRecord starts another record even without InitRecord;
//   - in the cleanse pass puts write the current record's cleansed image until a PutRecord closes it; the puts
//     at that record after it (a repeating item fanned out into single items) assemble a record split off from
//     it, appended after the session's records by the next PutRecord, with no ids and the outcome of a new item:
//     the record's add (0x8) or add-new (0x2) flags, an add for an update (0x10), else 0x1 (nothing written), so
//     a deleted item never comes back. Until EndLoad the cleanse pass's walks (NextRecord, ReadNextRecord,
//     ReadRecord at -1) pass over split-off records: they are cleansed already and have no incoming image.
//     Moving the position drops a split-off record not yet put; a counted record keeps every put;
//   - GetAndCopyField modes 3 and 14 read the incoming image, mode 15 the cleansed one (while a record is being
//     assembled outside the cleanse pass, that record's: an export reads back what it put); GetField2 reads the
//     cleansed image; GetField mode 1 gives "_UniqueID" and "_RecordID", mode 3 "_repExcl" of the incoming
//     image; a value that does not fit is cut with 4010;
//   - DefFieldN's layout number names a field through the backend's layout (index into it);
//   - outcomes: a record the script gives has its own flags; a record the session puts (PutRecord outside the
//     cleanse pass) has none until EndLoad ends the load and plans them: the put records not yet planned take
//     the script's planned flags in the order they were put (one each, used up; 0 once the list is used up);
//   - FanItem(1) on a record with replacements appends the replacements and removes the record (a backend may
//     make the replacements only when asked: takeReplacements);
//   - accepts, rejects, fan-outs and CVTIFLog lines are kept in the backend (and journalled);
//   - counting mode (Script::counting): many records like one sample, calls counted in the backend only (no
//     journal, no fault rules, no "omit" while such a session is attached).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

namespace outside::cvtif32 {

inline constexpr int32_t kNoMoreRecords = -707;
inline constexpr int32_t kNoSession = 4094;
inline constexpr int32_t kCut = 4010;
inline constexpr int32_t kCleansePhase = 32;

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};
using Image = std::map<std::string, std::string, NoCase>;

struct ScriptRecord {
  Image incoming;
  Image cleansed;
  uint32_t outcome = 0;
  bool recurring = false;
  std::string uniqueId;
  std::string recordId;
  std::set<std::string, NoCase> changed;
  std::vector<ScriptRecord> replacements;  // what FanItem(1) puts in the record's place
  bool put = false;                        // put by the session, its outcome not yet planned by EndLoad
  bool splitOff = false;                   // put in the cleanse pass after its record's PutRecord, until EndLoad

  ScriptRecord& in(std::string name, std::string value) { incoming[std::move(name)] = std::move(value); return *this; }
  ScriptRecord& own(std::string name, std::string value) { cleansed[std::move(name)] = std::move(value); return *this; }
  ScriptRecord& flags(uint32_t f) { outcome = f; return *this; }
  ScriptRecord& repeats(bool r = true) { recurring = r; return *this; }
  ScriptRecord& ids(std::string unique, std::string record = {}) {
    uniqueId = std::move(unique);
    recordId = std::move(record);
    return *this;
  }
  ScriptRecord& changes(std::string name) { changed.insert(std::move(name)); return *this; }
  ScriptRecord& replacedBy(ScriptRecord r) { replacements.push_back(std::move(r)); return *this; }
};

// A session's records and what the calls left in it. The shell keeps the rules above on this state; a backend
// that answers for more than a script (the engine's history backend) takes the hooks, which the shell calls
// once it has done its own part of the call.
class Backend {
 public:
  virtual ~Backend() = default;

  // AcceptOutcome at record `position` (its index in records) with the unique id the store gave.
  virtual void onAccept(int32_t position, const std::string& uniqueId) { (void)position, (void)uniqueId; }
  // RejectOutcome at record `position` with the failure's status.
  virtual void onReject(int32_t position, int32_t status) { (void)position, (void)status; }
  // What FanItem(1) puts in the place of held record `position`: its replacements, taken (none: the record stays).
  virtual std::vector<ScriptRecord> takeReplacements(int32_t position) {
    return std::move(records[size_t(position)].replacements);
  }

  std::vector<std::string> layout;  // layout number -> field name
  std::vector<ScriptRecord> records;
  std::vector<uint32_t> planned;  // the outcome flags EndLoad gives the put records, in order (used up)

  int32_t position = -1;
  int32_t phase = 0;
  int32_t reconcile = 0;
  int32_t fieldCount = 0;                // CVTIFCreate's count
  std::vector<std::string> defined;      // fields DefFieldN added, in order
  bool assembling = false;               // a put began a record not yet put
  ScriptRecord pending;
  int32_t closedAt = -1;                 // cleanse pass: the record whose cleansed image a PutRecord closed
  std::vector<std::string> accepted;                      // unique ids given to AcceptOutcome
  std::vector<std::pair<std::string, int32_t>> rejected;  // (unique id of the current record, status)
  std::vector<std::pair<std::string, int32_t>> fanned;    // (unique id, split flag)
  std::vector<std::string> log;                           // CVTIFLog texts
  std::string handedOut;                                  // the value GetField/GetField2 last handed out

  // Counting mode, for sessions too big to hold record by record: `counted` records follow the held ones, each
  // the one `sample` record (a put on any of them changes the sample; a record the session puts is held, before
  // them). While `quiet`, calls are neither journalled nor asked to the fault rules, only counted.
  int32_t counted = 0;
  ScriptRecord sample;
  bool quiet = false;
  std::map<std::string, int64_t, std::less<>> callCounts;  // calls per operation name ("NextRecord"), always kept

  int32_t total() const { return static_cast<int32_t>(records.size()) + counted; }
  bool held() const { return position >= 0 && position < static_cast<int32_t>(records.size()); }
  ScriptRecord* current() {
    if (held()) return &records[size_t(position)];
    return position >= 0 && position < total() ? &sample : nullptr;
  }
};

// The scripted backend: a Backend with builders.
class Script : public Backend {
 public:
  Script& withLayout(std::vector<std::string> names) { layout = std::move(names); return *this; }
  ScriptRecord& record() { return records.emplace_back(); }
  // Counting mode: n records like one, calls counted and not journalled.
  Script& counting(int32_t n, ScriptRecord like) {
    counted = n;
    sample = std::move(like);
    quiet = true;
    return *this;
  }
  Script& plan(std::vector<uint32_t> flags) {
    planned.insert(planned.end(), flags.begin(), flags.end());
    return *this;
  }
};

// Control exports of CVTIF32.DLL (named): attach a backend to a context, and detach it. Both return 0.
using SessionBeginFn = int32_t (*)(void* ctx, Backend* backend);
using SessionEndFn = int32_t (*)(void* ctx);
inline constexpr const char* kSessionBegin = "CvtifSessionBegin";
inline constexpr const char* kSessionEnd = "CvtifSessionEnd";

// The ordinals the library offers and their names (the fault and journal key is "cvtif.<name>").
struct Operation {
  uint16_t ordinal;
  const char* name;
};
inline constexpr Operation kOperations[] = {
    {1, "AcceptOutcome"}, {3, "Close"},          {5, "Create"},         {7, "DefFieldN"},
    {8, "EndLoad"},       {9, "ExportEnd"},      {10, "ExportInit"},    {11, "FanItem"},
    {13, "FieldChanged"}, {14, "GetAndCopyField"}, {15, "GetField"},    {18, "GetOutcome"},
    {21, "HowManyRecords"}, {22, "ImportEnd"},   {23, "ImportInit"},    {25, "InitRecord"},
    {26, "ItemIsRecurring"}, {28, "NextRecord"}, {30, "PutField"},      {31, "PutFieldEx"},
    {32, "PutRecord"},    {33, "ReadNextRecord"}, {34, "ReadRecord"},   {37, "RejectOutcome"},
    {40, "SetPositionAboveTopRecord"}, {41, "SetReconcile"}, {42, "StartNextPhase"}, {49, "GetField2"},
    {50, "Log"},
};

}  // namespace outside::cvtif32
