// CondNotify.dll's double: GetSyncProperties hands out the record a test or driver set (notify_double.h),
// read again at every call; null while none is set.
#include <cstring>

#include "connectors/handheld/notify_double.h"
#include "platform/base/export.h"
#include "platform/module/module.h"

namespace {

outside::hotsync::HotSyncProperties record;
char name[32];

}  // namespace

extern "C" NIMBO_EXPORT int32_t GetSyncProperties(void** out) {
  if (!out) return 0;
  *out = nullptr;
  handheld::notify_double::Properties p;
  if (!handheld::notify_double::read(p)) return 0;
  record = outside::hotsync::HotSyncProperties{};
  std::memset(name, 0, sizeof name);
  std::memcpy(name, p.name.data(), p.name.size());
  record.databaseName = name;
  record.syncType = p.syncType;
  record.creator = handheld::notify_double::fourCc(p.creator);
  record.databaseType = handheld::notify_double::fourCc(p.type);
  record.firstRead = p.firstRead;
  record.card = p.card;
  *out = &record;
  return 0;
}

NIMBO_MODULE_INFO("CondNotify.dll")
