// File: translator/runtime/descriptions.h
// The session's field descriptions and field list. For each side of the session (A and B) the fields in use
// with their types, parts, flags and partners on the other side, chained in name order; either handed over by
// the engine (its block in the settings area) or read from the profile's "tables.itb".
//
// Reading "tables.itb": the file is <session folder>/tables.itb, or <session folder>/<profile>.CFG/tables.itb
// when the profile is in use. The mapping table is the map numbered by the context's table id (2214 on the
// export side, 2744 from context version 30, else 2212), kept in mappingTableId once found. Side A is the
// field list of the map's source system, side B its target's; when the source system is known not to be the
// session's own (ownSystemId set and different), the sides change places. Each field row gives an entry: its
// names, part, type letter, length, separator, flags (the row's attributes), standard id (its map code) and
// link; its tag text and 16-character text are the first 17 and next 17 bytes the row carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "translator/runtime/context.h"

namespace translator {

// 0, 4026 (no table file or character map), 4002 (no mapping table), 4004 (a table block unreadable), 4003
// (memory), 4094 (inconsistent parts, logged).
int32_t LoadDescriptions(TranslatorEnv& env);
void ReleaseDescriptions(TranslatorEnv& env);

// The path of "tables.itb" for the session.
std::string DescriptionTablePath(const TranslatorEnv& env);

// The mapped flag of the field-list entry at index, its name copied into out (size bytes, cut, ended);
// 0 for an index outside the list, out untouched.
int32_t FieldNameByIndex(const TranslatorEnv& env, int32_t index, char* out, size_t size);
// The display name of a field of the side in use (A when fieldListFromSideA), found ignoring case: 0, or -1.
int32_t DisplayNameOf(const TranslatorEnv& env, const char* fieldName, char* out, size_t size);

// The attributes of a file or folder (0x1 read-only, 0x10 folder, 0x80 a plain writable file): 0, or 7000
// when nothing is at path.
inline constexpr int32_t kNoSuchFile = 7000;
int32_t FileAttributes(const std::string& path, uint32_t& attributes);

// Side access: side 0 = A, 1 = B.
FieldDescription* SideEntries(const TranslatorEnv& env, int side);
int16_t SideCount(const TranslatorEnv& env, int side);
int16_t SideHead(const TranslatorEnv& env, int side);

// Links an entry into its side's chain: before the first entry whose name sorts after it (byte order), or
// with the same name and a higher part number.
void InsertInChain(FieldDescription* entries, int16_t& head, int16_t index);

}  // namespace translator
