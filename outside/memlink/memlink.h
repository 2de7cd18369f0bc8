// File: outside/memlink/memlink.h
// MemLink.dll, the engine's test connector: a real COM connector over a MemLink store file (memlink_store.h),
// offered under two classes, "MemLink A" and "MemLink B", so that one engine can pair MemLink with itself.
// Each class is its own system with the same field lists (standard map codes, those of the online connector's
// table where both have a field): an address book, a notepad, a calendar and a to-do list. A calendar record's
// repeat is kept in the record as the field "Repeat" (repeatText below); the store option "repeats off" makes
// the connector refuse repeats (CanPutRepeat answers 0).
//
// The store of a section is the side's data file (IConnectorContext::GetDataFile); without one it is
// <home>/memlink/<system id>-<section type>.mls. The store's options choose the export mode and the faults:
//   snapshot  every export lists every live record with status 0 ("present"), sync mode 0 or 2;
//   delta     with a last stamp and a synchronised change number in the engine storage ("LastSeq"), the
//             export lists only what changed since (status 1 added, 3 changed, 2 deleted), sync mode 1;
//             else a full export with mode 0;
//   fail-call N   the Nth method call on the connector object answers E_FAIL, reported once to the engine's log;
//   abort-write N the process aborts at the Nth EndWriteRecord or DeleteRecord, before it takes effect.
// Writes take effect at once (an immediate-write target); EndImport stores the change number reached, so the
// next delta export lists only changes made after it.
//
// For the engine's settings dialog each class also has an options object and a field query, driven by values
// of the side's engine storage: options Initialize fails with the text of "OptionsFail" when it is set, and
// DoOptions counts itself in "OptionsShown"; a connection test (UpdateFields, reason 3) fails with the text of
// "ConnectionFail" when it is set. Both failures are logged through the engine's error log.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/types.h"

namespace memlink {

inline constexpr CLSID kClsidA =
    makeGuid(0x6E1C2A60, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x13, 0x01});
inline constexpr CLSID kClsidB =
    makeGuid(0x6E1C2A60, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x13, 0x02});
inline constexpr int32_t kSystemA = 951;
inline constexpr int32_t kSystemB = 952;
// The mail and expense sections (the handheld's), which class B has besides contacts, notes, calendar and to-do.
inline constexpr int32_t kSectionMail = 7;
inline constexpr int32_t kSectionExpense = 9;
// MemLink declares product category 7, which the desktop's product set includes.
inline constexpr uint32_t kCategory = 7;
// The key of the synchronised change number in the engine storage.
inline constexpr const char* kLastSeqKey = "LastSeq";
inline constexpr const char* kModuleFile = "MemLink.dll";

// The field of a calendar record that holds its repeat: the integers of IRepeat separated by ',' (type, start,
// end, frequency, days to repeat, day of month, month, day of week, week of month, the 7 + 12 + 6 pattern
// flags, the number of exclusion dates, the dates). A record without one has no such field.
inline constexpr const char* kRepeatField = "Repeat";

// The field-definition table of class A (side 0) or B (side 1): CR LF lines followed by two NUL bytes.
std::string tableText(int side);

}  // namespace memlink
