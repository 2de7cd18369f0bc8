// CVXACT3.dll: the contact-manager translator plug-in. The engine calls CVBeginSession, then per pass CVExport
// or CVImport (phases 600, 601…, 602), then CVEndSession. The open hook creates the translator objects of a pass
// and plugs its callbacks into the session context; the Close callback destroys them again. The record store's
// entries (CVTIF…) are exported too, under their own ordinals, for the modules that reach the store through the
// translator.
//
// The plug-in does not load without its resource library "cvxact3res.dll" (beside it): the reason is shown in a
// message box "<library>: <reason>".
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "cvutil/session_log.h"
#include "platform/module/module.h"
#include "platform/ui/box.h"
#include "platform/ui/window.h"
#include "translator/act/act3data.h"
#include "translator/act/act_settings.h"
#include "translator/runtime/ccv_trans.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/record_store.h"

namespace translator::act {
namespace {

constexpr const char* kSource = "dev\\cvxact3\\Cvxact3";
constexpr const char* kResourceLibrary = "cvxact3res.dll";
constexpr const char* kFrameClass = "ACT3.0FrameClass";
constexpr int32_t kContactManagerRunning = 4160;
constexpr int32_t kNoTranslator = 4009;
constexpr int32_t kNoMemory = 4003;

platform::module::Handle gResources = nullptr;

// The translator class: the base record flow; outcomes are processed as the base does.
class CAct3Trans : public CCVTrans {
 public:
  int32_t ProcessOutcomes(TranslatorEnv& ctx) override { return CCVTrans::ProcessOutcomes(ctx); }
};

// Everything one pass creates; the slot of the context holds it.
struct Translator {
  CAct3Trans trans;
  std::unique_ptr<TranslationState> state;
  std::unique_ptr<CAct3Data> data;
  std::unique_ptr<CCVFieldArray> fields;
  std::unique_ptr<CCVRec> rec;

  // Destroys in a fixed order: the record object, the data object (closing its database first), the field
  // array, the state. Returns the database close's result.
  int32_t Teardown(TranslatorEnv& env) {
    rec.reset();
    int32_t closed = 0;
    if (data) {
      closed = data->CloseDatabase(env, *state);
      data.reset();
    }
    fields.reset();
    if (state) {
      state->rec = nullptr;
      state->fields = nullptr;
      state->data = nullptr;
    }
    state.reset();
    trans.state = nullptr;
    return closed;
  }
};

Translator* Of(void** slot) { return slot != nullptr ? static_cast<Translator*>(*slot) : nullptr; }

int32_t Report(int line, int32_t value, int32_t code) { return cvutil::ReportError(kSource, line, value, code); }

// Runs a callback body: nothing thrown leaves the plug-in.
template <typename F>
int32_t Guarded(int line, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Report(line, 0, kNoMemory);
  } catch (...) {
    return Report(line, -1, 4094);
  }
}

int32_t OnRecordDone(TranslatorEnv* env, void** slot, const RepeatRecord* repeat);
int32_t OnRecordDoneAfterClose(TranslatorEnv* env, void** slot, const RepeatRecord* repeat);

int32_t OnOpen(TranslatorEnv* env, void** slot) {
  return Guarded(__LINE__, [&]() -> int32_t {
    Translator* t = Of(slot);
    if (t == nullptr || env == nullptr) return Report(__LINE__, 0, kNoTranslator);
    if (!t->state || !t->data) return Report(__LINE__, 1, kNoTranslator);
    TranslationState& st = *t->state;
    if (const int32_t r = t->data->Open(*env, st); r != 0) return r;  // told where it was found
    t->fields = std::make_unique<CCVFieldArray>();
    st.fields = t->fields.get();
    t->rec = std::make_unique<CCVRec>();
    st.rec = t->rec.get();
    const int32_t r = t->trans.Open(*env);
    if (r == 0) st.opened = 1;
    return r;
  });
}

int32_t OnClose(TranslatorEnv* env, void** slot) {
  return Guarded(__LINE__, [&]() -> int32_t {
    Translator* t = Of(slot);
    if (t == nullptr || env == nullptr) return Report(__LINE__, 0, kNoTranslator);
    if (!t->state) return Report(__LINE__, 1, kNoTranslator);
    // A record handed on while Close runs (a repeating item fanned out) is written without a cleanse pass.
    env->callbacks.recordDone = OnRecordDoneAfterClose;
    int32_t r = t->trans.Close(*env);
    const int32_t closed = t->Teardown(*env);
    if (r == 0) r = closed;
    delete t;
    *slot = nullptr;
    return r;
  });
}

int32_t OnExportNext(TranslatorEnv* env, void** slot) {
  return Guarded(__LINE__, [&]() -> int32_t {
    Translator* t = Of(slot);
    if (t == nullptr || env == nullptr) return Report(__LINE__, 0, kNoTranslator);
    return t->trans.ExportNextRecord(*env);
  });
}

int32_t OnEmptyTarget(TranslatorEnv*, void**) { return 0; }

int32_t OnWriteRecord(TranslatorEnv* env, void** slot) {
  return Guarded(__LINE__, [&]() -> int32_t {
    Translator* t = Of(slot);
    if (t == nullptr || env == nullptr) return Report(__LINE__, 0, kNoTranslator);
    return t->trans.ImportRecord(*env);
  });
}

int32_t OnRecordDone(TranslatorEnv* env, void** slot, const RepeatRecord* repeat) {
  return Guarded(__LINE__, [&]() -> int32_t {
    Translator* t = Of(slot);
    if (t == nullptr || env == nullptr) return Report(__LINE__, 0, kNoTranslator);
    RepeatRecord copy = repeat != nullptr ? *repeat : RepeatRecord();
    return t->trans.WriteAndCleanseRecord(*env, repeat != nullptr ? &copy : nullptr);
  });
}

int32_t OnRecordDoneAfterClose(TranslatorEnv* env, void** slot, const RepeatRecord* repeat) {
  return Guarded(__LINE__, [&]() -> int32_t {
    Translator* t = Of(slot);
    if (t == nullptr || env == nullptr) return Report(__LINE__, 0, kNoTranslator);
    RepeatRecord copy = repeat != nullptr ? *repeat : RepeatRecord();
    return t->trans.WriteRecord(*env, repeat != nullptr ? &copy : nullptr);
  });
}

// The open hook: the objects of one pass. The callbacks and the slot are filled only when every object exists,
// so a failed hook leaves nothing half made behind.
int32_t OpenActData(TranslatorEnv* env, void** slot) {
  if (env == nullptr || slot == nullptr) return Report(__LINE__, 0, kNoTranslator);
  return Guarded(__LINE__, [&]() -> int32_t {
    auto t = std::make_unique<Translator>();
    t->state = std::make_unique<TranslationState>();
    t->trans.state = t->state.get();
    t->trans.resourceModule = gResources;
    if (const int32_t r = t->trans.Initialize(*env); r != 0) return Report(__LINE__, r, r);
    t->data = std::make_unique<CAct3Data>(*env, gResources);
    t->state->data = t->data.get();
    env->callbacks.open = OnOpen;
    env->callbacks.close = OnClose;
    env->callbacks.onEmptyTarget = OnEmptyTarget;
    env->callbacks.exportNext = OnExportNext;
    env->callbacks.writeRecord = OnWriteRecord;
    env->callbacks.recordDone = OnRecordDone;
    *slot = t.release();
    return 0;
  });
}

// Deletes what the hook made when the pass is begun again.
int32_t ReleaseActData(TranslatorEnv* env, void** slot) {
  Translator* t = Of(slot);
  if (t == nullptr || env == nullptr) return 0;
  (void)t->Teardown(*env);
  delete t;
  *slot = nullptr;
  return 0;
}

// The session records of the sessions begun, by their begin block. Ending a session frees its record once.
struct SessionRecord {
  std::string settingsPath;  // the session's "cvxact3.cfg"
};
std::mutex gSessionsLock;
std::map<const TranslatorEnv*, std::unique_ptr<SessionRecord>> gSessions;

TranslatorHooks Hooks() { return TranslatorHooks{OpenActData, ReleaseActData, gResources}; }

}  // namespace
}  // namespace translator::act

using translator::RsArg;
using translator::TranslatorEnv;
using namespace translator::act;

extern "C" NIMBO_EXPORT int32_t CVExport(TranslatorEnv* env) { return translator::RunExport(env, Hooks()); }
extern "C" NIMBO_EXPORT int32_t CVImport(TranslatorEnv* env) { return translator::RunImport(env, Hooks()); }

extern "C" NIMBO_EXPORT int32_t CVBeginSession(TranslatorEnv* env) {
  if (env == nullptr) return 4031;
  try {
    auto record = std::make_unique<SessionRecord>();
    const std::string folder(env->sessionFolder, strnlen(env->sessionFolder, sizeof env->sessionFolder));
    const std::string profile(env->profileName, strnlen(env->profileName, sizeof env->profileName));
    record->settingsPath = SessionSettingsPath(folder, profile);
    if (CanRunBesideContactManager(record->settingsPath) == 0 &&
        platform::ui::findWindow(std::string_view(kFrameClass), std::nullopt) != 0) {
      return cvutil::ReportErrorS(kSource, __LINE__, "the contact manager is running", kContactManagerRunning);
    }
    std::lock_guard<std::mutex> hold(gSessionsLock);
    gSessions[env] = std::move(record);
    return 0;
  } catch (...) {
    return kNoMemory;
  }
}

// Frees the session record of the begin block; a second call (or one without a session) does nothing.
extern "C" NIMBO_EXPORT int32_t CVEndSession(TranslatorEnv* env) {
  std::lock_guard<std::mutex> hold(gSessionsLock);
  gSessions.erase(env);
  return 0;
}

// The record store's entries, passed through unchanged.
#define CVXACT3_FORWARDER(ord, exp, name, params, args) \
  extern "C" NIMBO_EXPORT int32_t name params { return translator::name args; }
TRANSLATOR_RECORD_STORE_OPERATIONS(CVXACT3_FORWARDER)
#undef CVXACT3_FORWARDER
extern "C" NIMBO_EXPORT int32_t CVTIFNewEpoch(RsArg a, const char* folder, RsArg b, RsArg c) {
  return translator::CVTIFNewEpoch(a, folder, b, c);
}

NIMBO_MODULE_INFO("CVXACT3.dll")

#define CVXACT3_ORDINAL_ROW(ord, exp, name, params, args) {exp, reinterpret_cast<void*>(&::name)},
NIMBO_MODULE_ORDINALS({1, reinterpret_cast<void*>(&CVExport)}, {2, reinterpret_cast<void*>(&CVImport)},
                      {3, reinterpret_cast<void*>(&CVBeginSession)}, {4, reinterpret_cast<void*>(&CVEndSession)},
                      TRANSLATOR_RECORD_STORE_OPERATIONS(CVXACT3_ORDINAL_ROW){35, reinterpret_cast<void*>(&::CVTIFNewEpoch)})
#undef CVXACT3_ORDINAL_ROW

// Start-up: the resource library beside the plug-in, or no plug-in.
NIMBO_MODULE_ATTACH() {
  // Beside the file the plug-in was really loaded from: the library is read again whenever a text is needed.
  std::string beside = platform::module::loadedFrom(platform::module::thisModule());
  beside = beside.substr(0, beside.find_last_of('/') + 1) + kResourceLibrary;
  auto loaded = platform::module::load(beside);
  if (loaded) {
    gResources = *loaded;
    return true;
  }
  // The reason is an insert, never the format: a "%" in it stays text.
  std::string text = std::string(kResourceLibrary) + ": " + loaded.error().text();
  if (text.size() > 255) text.resize(255);
  platform::ui::messageBox(0, text, "CVXACT3", 0x10 /* MB_OK | MB_ICONSTOP */);
  return false;
}

NIMBO_MODULE_DETACH() {
  if (gResources != nullptr) platform::module::free(gResources);
  gResources = nullptr;
}
