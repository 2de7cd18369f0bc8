// TestXlat.dll: a small translator plug-in built from the translator runtime over a text store (the file at
// the context's target data path), for the tests of the runtime and of the engine's translator road.
// Ordinals 1 CVExport, 2 CVImport, 3 CVBeginSession, 4 CVEndSession.
//
// Switches, read at each pass from "<session folder>/testxlat.ini" (key=value lines): passwordRounds (OpenPass
// answers 4042 that many times), setEndAt (ReadNextRecord answers 4241 once before that row), unreadableAt
// (that row answers 4051), canStoreRepeat (0 or 4081), readMode, failAt and failCode (that row answers the
// code), openAgain (the data source's Open answers 4023 that many times in the session), saveEach (1: every
// record written or deleted is saved to the file at once, as a store that writes each record where it stands;
// otherwise the file is saved once, when the pass closes). A series is kept whole (canStoreRepeat=0, a table with
// a "_repBasic" field) in the store's "Repeat" column: the hex digits of the repeat record followed by those of
// its excluded days (4 bytes each, low byte first); a store without that column keeps no repeats.
// CVBeginSession writes what it was given to "<session folder>/testxlat.context"; each pass writes the context
// it was started with, member by member, to "<session folder>/testxlat.pass<session kind>" (key=value lines);
// either file is rewritten only when its text changed.
//
// Each save of the file is a write of the stand-ins' fault switch (NIMBO_FAULT="testxlat:write=<n>:kill-before|
// kill-after|fail"), so a test can end the process before or after the nth save reaches the file; a failed save
// answers 4013.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "outside/common/fault_switch.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "testing/translator/text_store.h"
#include "translator/runtime/ccv_trans.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/repeat.h"

namespace {

using namespace translator;
using testing_translator::TextStore;

std::string Folder(const TranslatorEnv& env) {
  std::string f(env.sessionFolder, strnlen(env.sessionFolder, sizeof env.sessionFolder));
  if (!f.empty() && f.back() != '/' && f.back() != '\\') f += '/';
  return f;
}

std::map<std::string, int32_t> Switches(const TranslatorEnv& env) {
  std::map<std::string, int32_t> s;
  auto text = platform::fs::readFile(Folder(env) + "testxlat.ini", 65536);
  if (!text) return s;
  std::stringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) s[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  return s;
}

// The saves of the text store, counted by the fault switch across the process's passes.
outside::FaultSwitch& Faults() {
  static outside::FaultSwitch faults("testxlat");
  return faults;
}

class TextData : public CCVData {
 public:
  TextData(const TranslatorEnv& env) : switches_(Switches(env)) {
    valueBufferSize = 512;
    maxValueBufferSize = 32000;
    valueBufferGrowth = 512;
  }
  int32_t Switch(const char* key, int32_t fallback) const {
    auto it = switches_.find(key);
    return it == switches_.end() ? fallback : it->second;
  }
  int32_t OpenPass(TranslatorEnv& env, TranslationState&, int32_t) override {
    if (passwordsAsked_ < Switch("passwordRounds", 0)) {
      ++passwordsAsked_;
      return kPasswordNeeded;
    }
    path_ = env.targetDataPath;
    at_ = 0;
    return store_.load(path_) ? 0 : 4026;
  }
  int32_t ClosePass(TranslatorEnv&, TranslationState&) override { return dirty_ ? Save() : 0; }
  int32_t Cancel(TranslatorEnv&, TranslationState&) override { return 0; }
  int32_t CountRecords(TranslatorEnv&, TranslationState& st) override {
    st.recordCount = static_cast<int32_t>(store_.rows.size());
    return 0;
  }
  int32_t ReadNextRecord(TranslatorEnv&, TranslationState& st) override {
    // A deleted record is a blank row (the rows' numbers are the records' ids).
    while (at_ < store_.rows.size() && Blank(store_.rows[at_])) ++at_;
    if (at_ >= store_.rows.size()) return kNoMoreRecordsCode;
    const int32_t row = static_cast<int32_t>(at_);
    if (row == Switch("setEndAt", -1) && !setEnded_) {
      setEnded_ = true;
      return kEndOfRecordSet;
    }
    if (row == Switch("failAt", -1)) return Switch("failCode", 4094);
    if (row == Switch("unreadableAt", -1)) {
      ++at_;
      return kUnreadableRecord;
    }
    st.uniqueId = std::to_string(row);
    return 0;
  }
  int32_t NextRecord(TranslatorEnv&, TranslationState&) override {
    ++at_;
    return 0;
  }
  int32_t BeginWrite(TranslatorEnv&, TranslationState&, int16_t, int32_t) override {
    pending_.assign(store_.names.size(), std::string());
    return 0;
  }
  int32_t EndWrite(TranslatorEnv&, TranslationState& st, int16_t action, int32_t) override {
    if (action == kWriteNone || action == kWriteMark) return 0;
    if (action == kWriteUpdate) {
      const size_t row = static_cast<size_t>(std::atoi(st.uniqueId.c_str()));
      if (row >= store_.rows.size()) return 0;
      std::vector<std::string> before = std::move(store_.rows[row]);
      store_.rows[row] = pending_;
      return Changed([&] { store_.rows[row] = std::move(before); });
    }
    store_.rows.push_back(pending_);
    st.uniqueId = std::to_string(store_.rows.size() - 1);
    return Changed([&] { store_.rows.pop_back(); });
  }
  int32_t DeleteRecord(TranslatorEnv&, TranslationState& st) override {
    const size_t row = static_cast<size_t>(std::atoi(st.uniqueId.c_str()));
    if (row >= store_.rows.size()) return 0;
    std::vector<std::string> before = store_.rows[row];
    store_.rows[row].assign(store_.names.size(), "");
    return Changed([&] { store_.rows[row] = std::move(before); });
  }
  int32_t ReadField(TranslatorEnv&, TranslationState& st, CCVField& field) override {
    const int c = store_.column(field.name);
    const std::string v = c >= 0 && at_ < store_.rows.size() ? store_.rows[at_][size_t(c)] : "";
    st.value.assign(v.begin(), v.end());
    st.value.push_back('\0');
    st.valueLength = static_cast<int32_t>(v.size());
    return 0;
  }
  int32_t WriteField(TranslatorEnv&, TranslationState& st, CCVField& field) override {
    const int c = store_.column(field.name);
    if (c >= 0) pending_[size_t(c)].assign(st.value.data(), size_t(st.valueLength));
    return 0;
  }
  int32_t ReadUniqueId(TranslatorEnv&, TranslationState& st, CCVField&) override {
    const std::string id = std::to_string(at_);
    st.value.assign(id.begin(), id.end());
    st.value.push_back('\0');
    st.valueLength = static_cast<int32_t>(id.size());
    return 0;
  }
  int32_t CanStoreRepeat(TranslatorEnv&, TranslationState&) override { return Switch("canStoreRepeat", kSplitIntoSingles); }
  // The repeat of the row being read; a row with an empty cell repeats not. A cell that is no repeat record
  // fails the record rather than reading as a single item (which would end the series on the other side).
  int32_t GetRepeat(TranslatorEnv&, TranslationState& st) override {
    if (st.repeat == nullptr) return 0;
    const int c = store_.column(kRepeatColumn);
    const std::string cell = c >= 0 && at_ < store_.rows.size() ? store_.rows[at_][size_t(c)] : "";
    *st.repeat = RepeatRecord();
    if (cell.empty()) return 0;
    std::vector<uint8_t> bytes;
    if (!FromHex(cell, bytes) || bytes.size() < kRepeatImageSize || (bytes.size() - kRepeatImageSize) % 4 != 0) {
      return kBadRepeat;
    }
    int32_t count = 0;
    *st.repeat = DecodeRepeatImage(std::span<const uint8_t>(bytes.data(), kRepeatImageSize), &count);
    st.repeat->exclusions.clear();
    for (size_t at = kRepeatImageSize; at + 4 <= bytes.size(); at += 4) {
      st.repeat->exclusions.push_back(
          int32_t(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24));
    }
    if (st.repeat->exclusions.size() != size_t(std::max(count, 0))) return kBadRepeat;
    return 0;
  }
  // The repeat of the record being written, into the pending row (a store without the column drops it).
  int32_t PutRepeat(TranslatorEnv&, TranslationState& st) override {
    const int c = store_.column(kRepeatColumn);
    if (c < 0 || st.repeat == nullptr) return 0;
    std::string& cell = pending_[size_t(c)];
    cell.clear();
    if (!IsRepeating(*st.repeat)) return 0;
    const auto image = EncodeRepeatImage(*st.repeat);
    std::vector<uint8_t> bytes(image.begin(), image.end());
    for (int32_t d : st.repeat->exclusions) {
      for (int s = 0; s < 32; s += 8) bytes.push_back(uint8_t((uint32_t(d) >> s) & 0xFF));
    }
    cell = ToHex(bytes);
    return 0;
  }
  int32_t ReadMode() override { return Switch("readMode", 0); }

 private:
  int32_t Save() {
    if (Faults().beforeWrite(nullptr, "save") || !store_.save(path_)) return 4013;
    Faults().afterWrite();
    dirty_ = false;
    return 0;
  }
  // A record changed in memory; saved at once when each record is (a save that fails undoes the change, so
  // a later save never writes a record whose write was reported failed).
  template <typename Undo>
  int32_t Changed(Undo undo) {
    if (Switch("saveEach", 0) != 1) {
      dirty_ = true;
      return 0;
    }
    const int32_t r = Save();
    if (r != 0) undo();
    return r;
  }
  static constexpr const char* kRepeatColumn = "Repeat";
  static std::string ToHex(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0xF]);
    }
    return out;
  }
  static bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
    auto digit = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    if (text.size() % 2 != 0) return false;
    out.clear();
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
      const int hi = digit(text[i]), lo = digit(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
  }
  static bool Blank(const std::vector<std::string>& row) {
    for (const std::string& v : row) {
      if (!v.empty()) return false;
    }
    return true;
  }
  std::map<std::string, int32_t> switches_;
  TextStore store_;
  std::string path_;
  size_t at_ = 0;
  bool dirty_ = false;
  bool setEnded_ = false;
  int passwordsAsked_ = 0;
  std::vector<std::string> pending_;
};

// The password prompt of the test translator answers at once with "test" (the rounds are the data source's).
class TestTrans : public CCVTrans {
 public:
  int32_t AskPassword(TranslatorEnv&, std::string& password) override {
    password = "test";
    return 0;
  }
};

struct Session {
  explicit Session(const TranslatorEnv& env) : data(env) {
    state.data = &data;
    state.rec = &rec;
    state.fields = &fields;
    trans.state = &state;
  }
  TextData data;
  CCVRec rec;
  CCVFieldArray fields;
  TranslationState state;
  TestTrans trans;
};

Session* Of(void** slot) { return slot != nullptr ? static_cast<Session*>(*slot) : nullptr; }

// Opens answered 4023 since the session began (the openAgain switch).
int gOpensRefused = 0;

int32_t OnOpen(TranslatorEnv* env, void** slot) {
  Session* s = Of(slot);
  if (s == nullptr) return kNoState;
  if (gOpensRefused < s->data.Switch("openAgain", 0)) {
    ++gOpensRefused;
    return kOpenAgain;
  }
  const int32_t r = s->trans.Open(*env);
  if (r == 0) s->state.opened = 1;
  return r;
}
int32_t OnClose(TranslatorEnv* env, void** slot) {
  Session* s = Of(slot);
  if (s == nullptr) return 0;
  const int32_t r = s->trans.Close(*env);
  delete s;
  *slot = nullptr;
  return r;
}
int32_t OnExportNext(TranslatorEnv* env, void** slot) {
  Session* s = Of(slot);
  return s == nullptr ? kNoState : s->trans.ExportNextRecord(*env);
}
int32_t OnWriteRecord(TranslatorEnv* env, void** slot) {
  Session* s = Of(slot);
  return s == nullptr ? kNoState : s->trans.ImportRecord(*env);
}
int32_t OnRecordDone(TranslatorEnv* env, void** slot, const RepeatRecord* repeat) {
  Session* s = Of(slot);
  if (s == nullptr) return kNoState;
  RepeatRecord copy = repeat != nullptr ? *repeat : RepeatRecord();
  return s->trans.WriteAndCleanseRecord(*env, &copy);
}

// Writes a file of the session folder only when its text changed: a run that repeats the last one's context
// leaves the file as it was (each write replaces the file and costs a sync).
bool WriteIfChanged(const std::string& path, const std::string& text) {
  auto before = platform::fs::readFile(path, 65536);
  if (before && *before == text) return true;
  return static_cast<bool>(platform::fs::writeFile(path, text));
}

// The context a pass starts with, as the translator reads it.
void WritePassContext(const TranslatorEnv& env) {
  auto text = [](const char* chars, size_t n) { return std::string(chars, strnlen(chars, n)); };
  auto set = [](const void* p) { return p != nullptr ? "set" : "none"; };
  bool identity = true;
  for (int i = 0; i < 256; ++i) {
    identity = identity && env.charForward[size_t(i)] == i && env.charReverse[size_t(i)] == i;
  }
  std::ostringstream out;
  out << "sessionKind=" << int(env.sessionKind) << "\ndirection=" << env.direction
      << "\ncontextVersion=" << env.contextVersion << "\nrecordKind=" << env.recordKind
      << "\nfieldListFromSideA=" << env.fieldListFromSideA << "\nsecondPass=" << env.secondPass
      << "\nimportTargetNotEmpty=" << env.importTargetNotEmpty << "\nuserFilterId=" << env.userFilterId
      << std::hex << "\nengineFlags=0x" << env.engineFlags << "\nsettingsFlags=0x" << env.settingsFlags << std::dec
      << "\nlastSyncStamp=" << (env.lastSyncStamp != 0 ? "set" : "0") << "\nphase=" << env.phase
      << "\ncancelRequest=" << env.cancelRequest
      << "\nsessionFolder=" << text(env.sessionFolder, sizeof env.sessionFolder)
      << "\ntargetDataPath=" << text(env.targetDataPath, sizeof env.targetDataPath)
      << "\nexportSideName=" << text(env.exportSideName, sizeof env.exportSideName)
      << "\nimportSideName=" << text(env.importSideName, sizeof env.importSideName)
      << "\nrecordStoreModule=" << set(env.recordStoreModule) << "\nsummaryFile=" << set(env.summaryFile)
      << "\nmessageModule=" << set(env.messageModule)
      << "\nprogress=" << set(reinterpret_cast<const void*>(env.progress))
      << "\ncharacterTables=" << (identity ? "identity" : "mapped") << "\n";
  if (const EngineDescriptionBlock* d = env.engineDescriptions) {
    out << "descriptions=" << text(d->tableName, sizeof d->tableName) << " A " << d->fieldCountA << " B "
        << d->fieldCountB << "\n";
  } else {
    out << "descriptions=none\n";
  }
  (void)WriteIfChanged(Folder(env) + "testxlat.pass" + std::to_string(int(env.sessionKind)), out.str());
}

int32_t Hook(TranslatorEnv* env, void** slot) {
  WritePassContext(*env);
  auto s = std::make_unique<Session>(*env);
  const int32_t r = s->trans.Initialize(*env);
  if (r != 0) return r;
  *slot = s.release();
  env->callbacks.open = OnOpen;
  env->callbacks.close = OnClose;
  env->callbacks.exportNext = OnExportNext;
  env->callbacks.writeRecord = OnWriteRecord;
  env->callbacks.recordDone = OnRecordDone;
  return 0;
}
int32_t Release(TranslatorEnv*, void** slot) {
  delete Of(slot);
  *slot = nullptr;
  return 0;
}

const TranslatorHooks kHooks{Hook, Release, nullptr};

}  // namespace

extern "C" NIMBO_EXPORT int32_t CVExport(TranslatorEnv* env) { return RunExport(env, kHooks); }
extern "C" NIMBO_EXPORT int32_t CVImport(TranslatorEnv* env) { return RunImport(env, kHooks); }
extern "C" NIMBO_EXPORT int32_t CVBeginSession(TranslatorEnv* env) {
  if (env == nullptr) return 4031;
  gOpensRefused = 0;
  char text[512];
  std::snprintf(text, sizeof text, "sessionKind=%d\nrecordKind=%d\ndirection=%d\ncontextVersion=%d\nsettingsFlags=%u\n",
                env->sessionKind, env->recordKind, env->direction, env->contextVersion, env->settingsFlags);
  return WriteIfChanged(Folder(*env) + "testxlat.context", text) ? 0 : 4013;
}
extern "C" NIMBO_EXPORT int32_t CVEndSession(TranslatorEnv* env) { return env == nullptr ? 4031 : 0; }

NIMBO_MODULE_INFO("TestXlat.dll")

extern "C" NIMBO_EXPORT void* nimboOrdinal(uint16_t ordinal) {
  switch (ordinal) {
    case 1: return reinterpret_cast<void*>(&CVExport);
    case 2: return reinterpret_cast<void*>(&CVImport);
    case 3: return reinterpret_cast<void*>(&CVBeginSession);
    case 4: return reinterpret_cast<void*>(&CVEndSession);
    default: return nullptr;
  }
}
