// HandXlat.dll: a translator plug-in that calls the record store by hand, without the runtime's drivers, so a
// test sees the engine's history backend answer each call in the order a translator makes them. Ordinals 1
// CVExport, 2 CVImport, 3 CVBeginSession, 4 CVEndSession. Each pass does its work at the open (phase 600) and
// moves straight to the finish; every call and its answer is appended to "<session folder>/handxlat.log", one
// line each.
//   export: two records put ("Lee", unique id 7; "Kim", unique id 8), each InitRecord, PutField…, PutRecord.
//   import: from above the top record, ReadNextRecord until the end; of each record its outcome flags, its
//           unique id (GetField mode 1), its "Last" and "Email" as planned (GetAndCopyField mode 3) and whether
//           they and "Own" changed (FieldChanged); "Last" cleansed to upper case (PutFieldEx, then PutRecord)
//           and read back (mode 15); then a record whose last name is "Bad" is rejected (RejectOutcome 4094) and every other
//           accepted (AcceptOutcome with "new-<n>" for an add, its own id otherwise).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/fs.h"
#include "platform/module/module.h"
#include "translator/runtime/context.h"
#include "translator/runtime/record_store.h"

namespace {

using namespace translator;

void Log(TranslatorEnv& env, const std::string& line) {
  std::string folder(env.sessionFolder, strnlen(env.sessionFolder, sizeof env.sessionFolder));
  const std::string path = folder + "/handxlat.log";
  std::string text = platform::fs::readFile(path, 1 << 20).valueOr("");
  (void)platform::fs::writeFile(path, text + line + "\n");
}

std::string Field(TranslatorEnv& env, const char* name, int32_t mode) {
  char buffer[256];
  int32_t length = sizeof buffer - 1;
  const int32_t r = CVTIFGetAndCopyField(&env, name, mode, &length, buffer);
  if (r != 0) return "(" + std::to_string(r) + ")";
  return std::string(buffer, size_t(length));
}

void PutOne(TranslatorEnv& env, const char* last, const char* id) {
  const int32_t init = CVTIFInitRecord(&env);
  const int32_t a = CVTIFPutField(&env, "Last", last, int32_t(std::strlen(last)));
  const int32_t b = CVTIFPutField(&env, "_UniqueID", id, int32_t(std::strlen(id)));
  const int32_t put = CVTIFPutRecord(&env);
  Log(env, std::string("put ") + last + " " + id + ": " + std::to_string(init) + " " + std::to_string(a) + " " +
               std::to_string(b) + " " + std::to_string(put));
}

int32_t Export(TranslatorEnv& env) {
  PutOne(env, "Lee", "7");
  PutOne(env, "Kim", "8");
  return 0;
}

int32_t Import(TranslatorEnv& env) {
  Log(env, "above top: " + std::to_string(CVTIFSetPositionAboveTopRecord(&env)));
  int added = 0;
  for (int record = 0; record < 100; ++record) {
    const int32_t r = CVTIFReadNextRecord(&env);
    if (r != 0) {
      Log(env, "read next: " + std::to_string(r));
      break;
    }
    uint32_t flags = 0;
    const int32_t o = CVTIFGetOutcome(&env, &flags);
    int32_t length = 0;
    const char* uid = nullptr;
    const int32_t u = CVTIFGetField(&env, "_UniqueID", 1, &length, &uid);
    const std::string id = u == 0 && uid != nullptr ? std::string(uid, size_t(length)) : "";
    const std::string last = Field(env, "Last", 3);
    char line[512];
    std::snprintf(line, sizeof line,
                  "record %d: outcome %d 0x%x id '%s' last '%s' email '%s' changed last %d email %d own %d", record, o,
                  flags, id.c_str(), last.c_str(), Field(env, "Email", 3).c_str(), CVTIFFieldChanged(&env, "Last"),
                  CVTIFFieldChanged(&env, "Email"), CVTIFFieldChanged(&env, "Own"));
    Log(env, line);
    std::string upper = last;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const int32_t p = CVTIFPutFieldEx(&env, "Last", upper.c_str(), int32_t(upper.size()), 0, 0);
    const int32_t pr = CVTIFPutRecord(&env);
    Log(env, "cleansed: " + std::to_string(p) + " " + std::to_string(pr) + " last '" + Field(env, "Last", 15) + "'");
    if (last == "Bad") {
      Log(env, "reject: " + std::to_string(CVTIFRejectOutcome(&env, 4094)));
    } else {
      const std::string given = id.empty() ? "new-" + std::to_string(++added) : id;
      Log(env, "accept " + given + ": " + std::to_string(CVTIFAcceptOutcome(&env, given.c_str())));
    }
  }
  return 0;
}

int32_t Pass(TranslatorEnv* env, bool exporting) {
  if (env == nullptr) return 4031;
  if (env->phase != kPhaseOpen) return 0;
  Log(*env, std::string(exporting ? "export" : "import") + " pass, kind " + std::to_string(int(env->sessionKind)));
  const int32_t r = exporting ? Export(*env) : Import(*env);
  env->phase = kPhaseFinish;
  return r;
}

}  // namespace

extern "C" NIMBO_EXPORT int32_t HandExport(TranslatorEnv* env) { return Pass(env, true); }
extern "C" NIMBO_EXPORT int32_t HandImport(TranslatorEnv* env) { return Pass(env, false); }
extern "C" NIMBO_EXPORT int32_t HandBegin(TranslatorEnv* env) { return env == nullptr ? 4031 : 0; }
extern "C" NIMBO_EXPORT int32_t HandEnd(TranslatorEnv* env) { return env == nullptr ? 4031 : 0; }

NIMBO_MODULE_INFO("HandXlat.dll")

extern "C" NIMBO_EXPORT void* nimboOrdinal(uint16_t ordinal) {
  switch (ordinal) {
    case 1: return reinterpret_cast<void*>(&HandExport);
    case 2: return reinterpret_cast<void*>(&HandImport);
    case 3: return reinterpret_cast<void*>(&HandBegin);
    case 4: return reinterpret_cast<void*>(&HandEnd);
    default: return nullptr;
  }
}
