// File: outside/userdata/include/outside/userdata/api.h
// The entries of UserData.dll, imported by name by the programs that link it (NimboDesk, the conduits).
// Results: 0 or above is success, a negative value a failure: -1 for an unknown user id or index, -2 for a
// buffer too small (its *length then holds the size needed, NUL included). Texts are 8-bit and NUL-terminated.
// A null out pointer gives -3. Every call is journalled in the stand-in's control store and can be made to fail
// by a fault rule "userdata.<ordinal>" whose match is the user id (or the index for 102) in decimal.
#pragma once

#include <cstdint>

#include "platform/base/export.h"

extern "C" {

// 101: the number of HotSync users (0 when the store cannot be read).
NIMBO_EXPORT int16_t UserCount();
// 102: the id of the index-th user (0-based, in the order they were added).
NIMBO_EXPORT int32_t UserIdByIndex(int16_t index, uint32_t* userId);
// 103: the user's name into buffer; *length is the buffer size on entry and the bytes copied (with the NUL) on
// return. Returns the name's length + 1.
NIMBO_EXPORT int32_t UserNameById(uint32_t userId, char* buffer, int16_t* length);
// 104: the user's folder (relative to HotSync Manager's folder), as for UserNameById.
NIMBO_EXPORT int32_t UserDirectoryById(uint32_t userId, char* buffer, int16_t* length);
// 113: sets the user's setting A for a conduit creator (a new setting starts at 0 and is unsaved).
NIMBO_EXPORT int32_t UserSetConduitSetting(uint32_t userId, uint32_t creator, int32_t value);
// 114: sets setting B the same way.
NIMBO_EXPORT int32_t UserSetConduitSettingB(uint32_t userId, uint32_t creator, int32_t value);
// 115: reads setting A (0 when never set).
NIMBO_EXPORT int32_t UserGetConduitSetting(uint32_t userId, uint32_t creator, int32_t* value);
// 117: marks setting A as saved.
NIMBO_EXPORT int32_t UserSaveConduitSetting(uint32_t userId, uint32_t creator);

}  // extern "C"
