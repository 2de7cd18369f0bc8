// File: outside/hotsync/include/outside/hotsync/api.h
// What HotSync Manager hands a conduit: the HotSync properties record. Its fields keep the byte offsets of the
// record the conduits were written against in their comments; the record held a pointer at 772, so it is a
// named struct here, filled by HotSync Manager and only read by conduits, the notify module and the handheld
// connector (which never own or free it).
#pragma once

#include <cstdint>

namespace outside::hotsync {

struct HotSyncProperties {
  int32_t syncType = 0;                 // @0: 0 changed records only, 1 all records, 3 desktop overwrites handheld
  char userPath[256] = {};              // @4: "<HotSync folder><user folder>/<Directory>/"
  char fileName[256] = {};              // @260: the conduit key's "File0"
  char userFolder[256] = {};            // @516: the HotSync user's folder name
  const char* databaseName = nullptr;   // @772: the handheld database's name (the key's "Remote0")
  uint32_t creator = 0;                 // @908: creator code of the database
  uint16_t card = 0;                    // @912: memory card of the database
  uint32_t databaseType = 0;            // @914: type code of the database ('DATA')
  uint32_t firstRead = 0;               // @926: non-zero: read every record, not only the changed ones
  uint32_t silent = 0;                  // @930: non-zero: show no message boxes
};

}  // namespace outside::hotsync
