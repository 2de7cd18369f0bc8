// The record store's forwarders: one shape for the whole family, generated from the operation table.
#include "translator/runtime/record_store.h"

#include <string>

#include "cvutil/session_log.h"
#include "platform/module/module.h"
#include "translator/runtime/context.h"

namespace translator {

namespace {

constexpr const char* kRecordStoreSource = "core\\engine\\cvtif2\\CVTIFFN";

// The entry of the engine's record-store library with this ordinal, looked up now; null (logged) when the
// session has no library or the library has no such entry.
void* Entry(const TranslatorEnv* ctx, uint16_t ordinal, int line) {
  if (ctx != nullptr && ctx->recordStoreModule != nullptr) {
    auto entry = platform::module::symbol(static_cast<platform::module::Handle>(ctx->recordStoreModule), ordinal);
    if (entry && *entry != nullptr) return *entry;
  }
  cvutil::ReportError(kRecordStoreSource, line, ordinal, kRecordStoreMissing);
  return nullptr;
}

}  // namespace

#define TRANSLATOR_DEFINE_RECORD_STORE_OPERATION(ord, exp, name, params, args)         \
  int32_t name params {                                                                \
    using Fn = int32_t(*) params;                                                      \
    void* entry = Entry(ctx, ord, __LINE__);                                           \
    if (entry == nullptr) return kRecordStoreMissing;                                  \
    return reinterpret_cast<Fn>(entry) args;                                           \
  }
TRANSLATOR_RECORD_STORE_OPERATIONS(TRANSLATOR_DEFINE_RECORD_STORE_OPERATION)
#undef TRANSLATOR_DEFINE_RECORD_STORE_OPERATION

int32_t CVTIFNewEpoch(RsArg a, const char* folder, RsArg b, RsArg c) {
  std::string path = folder != nullptr ? folder : "";
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  path += "CVTIF32.DLL";
  auto module = platform::module::load(path);
  if (!module) return cvutil::ReportErrorS(kRecordStoreSource, __LINE__, path.c_str(), kRecordStoreNotLoadable);
  int32_t result = kRecordStoreMissing;
  auto entry = platform::module::symbol(*module, static_cast<uint16_t>(27));
  if (entry && *entry != nullptr) {
    using Fn = int32_t (*)(RsArg, const char*, RsArg, RsArg);
    result = reinterpret_cast<Fn>(*entry)(a, folder, b, c);
  } else {
    cvutil::ReportError(kRecordStoreSource, __LINE__, 27, kRecordStoreMissing);
  }
  platform::module::free(*module);
  return result;
}

}  // namespace translator
