// File: translator/act/act_members.h
// The contact manager's automation members: one table of every member the translator calls, with its DISPID,
// call kind, argument types and result type. The wrappers (act_dispatch.h) call by the table's row only.
//
// Signature letters: s short (VT_I2), l long (VT_I4), b BOOL (VT_BOOL), t text (VT_BSTR), v a VARIANT passed by
// reference (VT_VARIANT | VT_BYREF); results also o object (VT_DISPATCH) and - none. For a property put the
// last letter is the value, passed as the named argument DISPID_PROPERTYPUT.
#pragma once

#include <cstdint>

#include "platform/com/automation.h"

namespace translator::act {

// X(enum name, DISPID, kind (Get, Put, Method), argument letters, result letter)
#define ACT_MEMBERS(X)                                  \
  X(DbCallFailed, 1101, Get, "", 'b')                   \
  X(DbIsOpen, 1102, Get, "", 'b')                       \
  X(DbErrorCode, 1103, Get, "", 's')                    \
  X(DbUsers, 1105, Get, "", 'o')                        \
  X(DbContacts, 1106, Get, "", 'o')                     \
  X(DbActivities, 1108, Get, "", 'o')                   \
  X(DbEmailAddresses, 1109, Get, "", 'o')               \
  X(DbNotesHistory, 1111, Get, "", 'o')                 \
  X(DbCurrentUser, 1113, Get, "", 't')                  \
  X(DbPhoneFormatting, 1116, Put, "s", '-')             \
  X(DbOpenDatabaseFile, 1117, Method, "t", '-')         \
  X(DbCloseDatabaseFile, 1118, Method, "", '-')         \
  X(DbLogin, 1120, Method, "tt", '-')                   \
  X(DbVersionMajor, 1123, Get, "", 's')                 \
  X(DbVersionMinor, 1124, Get, "", 's')                 \
  X(ViewCallFailed, 202, Get, "", 'b')                  \
  X(ViewErrorCode, 203, Get, "", 's')                   \
  X(ViewFieldInfo, 205, Get, "", 'o')                   \
  X(ViewCount, 207, Get, "", 'l')                       \
  X(ViewAtEnd, 209, Get, "", 'b')                       \
  X(ViewQueryText, 211, Put, "t", '-')                  \
  X(ViewMoveFirst, 212, Method, "", '-')                \
  X(ViewMoveNext, 215, Method, "", '-')                 \
  X(ViewGoToUniqueId, 217, Method, "t", '-')            \
  X(ViewLookup, 218, Method, "sts", '-')                \
  X(ViewOrderBy, 219, Method, "ssssss", '-')            \
  X(ViewRunQuery, 220, Method, "", '-')                 \
  X(ContactAdd, 303, Method, "", '-')                   \
  X(ContactDelete, 304, Method, "", '-')                \
  X(ContactEdit, 305, Method, "", '-')                  \
  X(ContactCommit, 307, Method, "", 't')                \
  X(ContactFieldGet, 308, Get, "s", 'v')                \
  X(ContactFieldPut, 308, Put, "sv", '-')               \
  X(ActScheduledWith, 403, Put, "t", '-')               \
  X(ActAdd, 404, Method, "", '-')                       \
  X(ActDelete, 405, Method, "", '-')                    \
  X(ActEdit, 406, Method, "", '-')                      \
  X(ActCommit, 408, Method, "", 't')                    \
  X(ActFieldGet, 409, Get, "s", 'v')                    \
  X(ActFieldPut, 409, Put, "sv", '-')                   \
  X(ActClear, 410, Method, "", 'b')                     \
  X(ActUnclear, 411, Method, "", 'b')                   \
  X(ActIsCleared, 412, Method, "", 'b')                 \
  X(ActIsRecurring, 413, Method, "", 'b')               \
  X(ActIsTimeless, 415, Method, "", 'b')                \
  X(ActHasAlarm, 416, Method, "", 'b')                  \
  X(ActSetTimeless, 417, Method, "b", '-')              \
  X(ActRecurrenceKind, 420, Get, "", 's')               \
  X(ActHideType, 423, Method, "s", '-')                 \
  X(ActShowAllTypes, 424, Method, "", '-')              \
  X(ActCalendarView, 431, Method, "", '-')              \
  X(ActSetDailyRecurrence, 439, Method, "lv", '-')      \
  X(ActSetWeeklyRecurrence, 440, Method, "llv", '-')    \
  X(ActSetMonthlyRecurrence, 441, Method, "lllv", '-')  \
  X(ActRecurrenceWeeks, 443, Method, "", 'l')           \
  X(ActRecurrenceDays, 444, Method, "", 'l')            \
  X(ActRecurrenceFrequency, 445, Method, "", 's')       \
  X(ActRecurrenceEnd, 446, Method, "", 'v')             \
  X(ActExceptions, 449, Get, "", 'o')                   \
  X(EmailAdd, 803, Method, "", '-')                     \
  X(EmailEdit, 805, Method, "", '-')                    \
  X(EmailCommit, 807, Method, "", 't')                  \
  X(EmailFieldGet, 808, Get, "s", 'v')                  \
  X(EmailFieldPut, 808, Put, "sv", '-')                 \
  X(NoteAdd, 703, Method, "", '-')                      \
  X(NoteDelete, 704, Method, "", '-')                   \
  X(NoteCommit, 707, Method, "", 't')                   \
  X(NoteFieldGet, 708, Get, "s", 'v')                   \
  X(NoteFieldPut, 708, Put, "sv", '-')                  \
  X(NoteReset, 711, Method, "", '-')                    \
  X(NoteLoad, 713, Method, "", '-')                     \
  X(NoteSelectContact, 715, Method, "t", '-')           \
  X(NoteEndSelection, 716, Method, "", '-')             \
  X(UserCount, 1301, Get, "", 's')                      \
  X(UserErrorCode, 1303, Get, "", 's')                  \
  X(UserAt, 1306, Get, "s", 't')                        \
  X(UserRecordId, 1309, Get, "s", 't')                  \
  X(FieldFlag, 1019, Get, "s", 'b')                     \
  X(ExCallFailed, 901, Get, "", 'b')                    \
  X(ExErrorCode, 902, Get, "", 's')                     \
  X(ExRemoveAll, 903, Method, "", '-')                  \
  X(ExAdd, 905, Method, "v", '-')                       \
  X(ExCount, 907, Get, "", 's')                         \
  X(ExItem, 908, Method, "s", 'v')

// Each enumerator is generated from one ACT_MEMBERS row, in table order, so its underlying value
// is that row's index in kMembers and kCount equals the number of rows; adding a member means
// adding one X line, and the enum and table cannot drift apart. A get and a put of the same
// DISPID, such as ContactFieldGet and ContactFieldPut at 308, are separate members told apart by
// kind.
enum class Member : uint16_t {
// The k prefix is pasted onto the row's name, giving kDbCallFailed for DbCallFailed; the helper
// macro is undefined right after so it cannot collide with later expansions.
#define ACT_MEMBER_ENUM(name, dispid, kind, args, result) k##name,
  ACT_MEMBERS(ACT_MEMBER_ENUM)
#undef ACT_MEMBER_ENUM
  kCount
};

// One row of the member table: what a wrapper needs to make an automation call with no further
// lookup.
struct MemberInfo {
  // The row name as text, without the k prefix, produced by stringising the macro's first
  // argument.
  const char* name;
  // Not unique across rows: the Get and Put of a field share one DISPID, and the kind tells them
  // apart.
  DISPID dispid;
  // Get, Put or Method from the macro becomes MemberKind::kGet, kPut or kMethod by token pasting.
  platform::automation::MemberKind kind;
  // One letter per argument in call order, from the letters described above; an empty string means
  // no arguments. For a put the last letter is the assigned value, so ContactFieldPut's "sv" is a
  // short argument followed by a by-reference VARIANT value.
  const char* args;
  // A single letter, not a string: '-' when the member returns nothing, 'o' when it returns an
  // object.
  char result;
};

// Built from the same ACT_MEMBERS expansion as Member, so row i describes the enumerator with
// value i; being inline constexpr, the array is one object shared by every translation unit that
// includes this header and can be read at compile time.
inline constexpr MemberInfo kMembers[] = {
#define ACT_MEMBER_ROW(name, dispid, kind, args, result) \
  {#name, dispid, platform::automation::MemberKind::k##kind, args, result},
    ACT_MEMBERS(ACT_MEMBER_ROW)
#undef ACT_MEMBER_ROW
};

// Looks a row up by the enumerator's underlying value with no range check, so m must be a real
// member and never kCount, which is one past the last row.
inline const MemberInfo& InfoOf(Member m) { return kMembers[static_cast<size_t>(m)]; }

}  // namespace translator::act
