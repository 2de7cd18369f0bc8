// File: translator/runtime/field_access.h
// Reading fields by name through the session's field map: a field of the side in use gets its value from
// the partner field or fields of the other side in the current record (read raw from the record store, or
// from the interface-file record image for session kind 0), each piece converted to the wanted type, parts
// joined with their separators, and the character map applied. Also the look-ups by name, the record's
// sub-type suffix, the sync-state filter on it, and one field read from an interface-file record image.
//
// Attribute bits: 0x8 may be read for filters, 0x10 a part located by its tag, 0x80 reading stops after this
// part when it gave a value, 0x2000 multi-line text, 0x4000 a phone part's tag in angle brackets, 0x02000000
// the value carries the record's sub-type, 0x10000000 no character mapping.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "translator/runtime/context.h"

namespace translator {

struct RecordSet;

inline constexpr int32_t kFieldNoValue = 4001;
inline constexpr int32_t kFieldUnknown = 4007;
inline constexpr int32_t kFieldCut = 4010;
inline constexpr int32_t kFieldNotConvertible = 4029;
inline constexpr int32_t kFieldNotMapped = 4040;
inline constexpr int32_t kFieldNoEntry = 4226;
inline constexpr uint32_t kValueBufferCap = 36864;

// The entry of a field on a side (0 = A, 1 = B), found ignoring case; null when none.
const FieldDescription* FindFieldByName(const TranslatorEnv& env, const char* name, int side);
const FieldDescription* FindFieldByExternalName(const TranslatorEnv& env, const char* displayName, int side);
// The side a request names: own = true for the side in use. Session kind 0 refuses the other side (4094).
int32_t LookupField(const TranslatorEnv& env, const char* name, bool own, const FieldDescription*& out);
// The length, type letter, attributes and 16-character text (out: at least 17 bytes, or null) of a field of
// the side a request names (as LookupField): 0, or 4226 when the side has no field of that name.
int32_t GetFieldInfo(const TranslatorEnv& env, const char* name, bool own, int32_t& length, char& type,
                     uint32_t& attributes, char* text);
// 0 when some part of the field has a partner, 4040 when none has, 4007 when it does not exist.
int32_t IsFieldMapped(const TranslatorEnv& env, const char* name, int side);

// A field of the other side read raw (mode 3 or 14 the engine's image, 15 the cleansed one) into buffer:
// 0, 4001, 4007, 4010 (cut) or a record-store code.
int32_t ReadRawField(TranslatorEnv& env, const char* name, int32_t mode, char* buffer, int32_t& length);

// The value of a field of the side in use as the wanted type: 0, 4001 (no value), 4007 (no such field), 4010
// (cut), 4029 (not convertible; noted), 4040 (not mapped), 4003, 4094.
int32_t FldGet(TranslatorEnv& env, const char* name, char wantedType, char* buffer, int32_t& length);
// The same for the filter evaluation (the own field of an export read back where the pass allows it).
int32_t CVFldGetForFilters(TranslatorEnv& env, const char* name, char* buffer, int32_t& length);

// The piece of a split field's joined value that falls to its part `index` (0-based), cut as a whole value is
// cut for the parts of a field whose separators (in part order) are `separators`; empty when the value has no
// such part. The filter evaluation picks a part's value this way.
std::string SplitFieldPart(const std::string& value, std::span<const int16_t> separators, size_t index);

// " {n}" (or "{n}" on an empty value) appended within length bytes: 0, or 4010 when the value was cut so
// that the suffix fits.
int32_t AppendSubType(TranslatorEnv& env, char* value, int32_t& length, int32_t size, const char* subType);
// The sub-type digits of a value ending in "{digits}" (after a blank or alone), and where the value without
// it ends; an empty sub-type when there is none or settings flag 0x20 is set.
int32_t SplitSubType(const TranslatorEnv& env, const char* value, int32_t& end, std::string& subType);
// 0 the record passes, 1 it is left out (record action FILTER), or an error.
int32_t CVSST_Filter(TranslatorEnv& env);

// One field of an interface-file record image: 0 or 3106 (cut), 3109, 3120, 3121, 3123.
int32_t GetFieldFromImage(const RecordSet* set, std::span<const uint8_t> image, const char* name, char* buffer,
                          int32_t& length);

}  // namespace translator
