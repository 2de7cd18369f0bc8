// The fan-out's reads, writes and hand-overs in a translation session: the record's field get, the export field
// put, and the record store, interface file or RecordDone callback. Apart from the fan-out itself, which a
// caller with fields of its own runs without the session's record store.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "translator/runtime/fan_out.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/session_services.h"

namespace translator {

int32_t SessionFanOutIo::Read(const char* name, std::string& value, size_t size) {
  std::vector<char> buffer(size + 1, '\0');
  int32_t length = static_cast<int32_t>(size);
  const int32_t r = ReadRawField(env_, name, env_.direction == 1 ? 15 : 3, buffer.data(), length);
  if (r != 0 && r != kFieldCut) return r;
  value.assign(buffer.data(), size_t(std::max<int32_t>(length, 0)));
  return 0;
}

int32_t SessionFanOutIo::Write(const char* name, const std::string& value) {
  return FieldPut(env_, name, value.c_str(), static_cast<int32_t>(value.size()));
}

int32_t SessionFanOutIo::Emit() {
  if (env_.direction == 1) {
    if (env_.sessionKind == 0) {
      auto* file = static_cast<InterfaceFile*>(env_.interfaceFile);
      if (file == nullptr) return kFieldUnknown;
      return file->WriteRecord(static_cast<RecordSet*>(env_.interfaceRecordSet),
                               std::span<const uint8_t>(env_.interfaceImage.data(), env_.interfaceImageLength));
    }
    const int32_t r = CVTIFPutRecord(&env_);
    return r == kPutRecordOk ? 0 : r;
  }
  if (env_.callbacks.recordDone == nullptr) return 0;
  RepeatRecord single;  // type 0, one day: a single item
  const int32_t r = env_.callbacks.recordDone(&env_, &env_.translatorObject, &single);
  return r >= 0 && r <= 7 ? 0 : r;
}

}  // namespace translator
