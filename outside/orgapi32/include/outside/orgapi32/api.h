// File: outside/orgapi32/include/outside/orgapi32/api.h
// The interface of the Organizer programming library orgapi32.dll as its callers see it: the entries by
// ordinal (the library exports them only through its ordinal table), the values they exchange and the
// layouts that cross the call, each defined once here for the library and its callers.
//
// Handles (API session, file, section, record) are nonzero 32-bit numbers; 0 stands for failure. After a
// failure ordinal 821 answers the library's last error number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace outside::orgapi32 {

// Section codes, as ordinal 706 lists them (a Notepad is listed as 1296; "__REMINDER" is not listed).
inline constexpr int32_t kCalendar = 256;
inline constexpr int32_t kPlanner = 512;
inline constexpr int32_t kToDo = 768;
inline constexpr int32_t kAddress = 1024;
inline constexpr int32_t kNotepadOld = 1280;
inline constexpr int32_t kNotepad = 1296;
inline constexpr int32_t kAnniversary = 1536;
inline constexpr int32_t kCalls = 1792;
// The hidden section of alarm records.
inline constexpr const char* kReminderSection = "__REMINDER";

// Field data type codes (ordinal 407).
inline constexpr uint32_t kTypeByte = 1;
inline constexpr uint32_t kTypeU16 = 2;
inline constexpr uint32_t kTypeU32 = 3;
inline constexpr uint32_t kTypeKey = 4;  // the 8-byte record key of "UniqID"
inline constexpr uint32_t kTypeI32 = 5;
inline constexpr uint32_t kTypeText = 6;
inline constexpr uint32_t kTypeDateTime = 8;
inline constexpr uint32_t kTypeNote = 12;
inline constexpr uint32_t kTypeParts = 13;  // three one-byte parts in 4 bytes
inline constexpr uint32_t kTypeList = 1030; // NUL-separated texts, ended by an empty text

// Every section's record key field: label "UniqID", field id 0, 8 bytes (two 32-bit words, little-endian).
inline constexpr uint32_t kUniqIdField = 0;
inline constexpr const char* kUniqIdLabel = "UniqID";
// The alarm flag of the dated sections (nonzero: the record has an alarm record in "__REMINDER").
inline constexpr uint32_t kAlarmFlagField = 3;

// Fields of an alarm record.
inline constexpr uint32_t kAlarmTime = 2;       // date-time the alarm is measured from
inline constexpr uint32_t kAlarmNoDisplay = 3;  // u32, nonzero = not displayed
inline constexpr uint32_t kAlarmOffset = 4;     // u16 amount
inline constexpr uint32_t kAlarmBefore = 5;     // u16, nonzero = before
inline constexpr uint32_t kAlarmTune = 6;       // text
inline constexpr uint32_t kAlarmMessage = 7;    // text
inline constexpr uint32_t kAlarmLaunch = 8;     // text
inline constexpr uint32_t kAlarmUnit = 11;      // u16: 0 minutes, 1 hours, 2 days, 3 months, 4 years

// The date-time value of every date, time and date-time field (8 bytes).
struct OrgDateTime {
  uint16_t wYear;
  uint8_t bMonth;
  uint8_t bDay;
  uint8_t bHour;
  uint8_t bMinute;
  uint8_t bSecond;
  uint8_t gmtOffset;
};
static_assert(sizeof(OrgDateTime) == 8);
// The no-date value: year 2, every other byte 2.
inline constexpr OrgDateTime kNoDate{2, 2, 2, 2, 2, 2, 2};

// One entry of the section list (ordinal 706): 264 bytes, the section's name as a NUL-terminated text at
// byte 128 (up to 127 bytes), its code as a little-endian 32-bit value at byte 256; the other bytes are 0.
inline constexpr size_t kSectionEntrySize = 264;
inline constexpr size_t kSectionEntryNameOffset = 128;
inline constexpr size_t kSectionEntryNameMax = 127;
inline constexpr size_t kSectionEntryCodeOffset = 256;

// The block of ordinal 700. The offset counts units of the alarm record's field 11 (a new alarm: minutes).
struct OrgAlarmBlock {
  OrgDateTime* lpTime;
  uint32_t uiOffset;
  uint32_t uiBeforeAfter;  // 1 = before
  const char* tune;
  const char* message;
  int32_t fDisplay;
};

// Create blocks (ordinals 500-506): an array of pointers to values, one per member; a null member leaves
// the field at its default (empty, 0 or the no-date value). Each member is read as the type of the field it
// fills (a text member reads a NUL-terminated text, so a pointer to a zero 32-bit value is an empty text).
// The field ids of the members, in order; kCreateIgnored marks a member the library reads nothing from.
inline constexpr uint32_t kCreateIgnored = 0xFFFFFFFF;
inline constexpr uint32_t kCalendarCreate[] = {6, 7, 8, 2, 11, 12, 1};
inline constexpr uint32_t kToDoCreate[] = {8, 6, 7, 17, 2, 11, 12, 1, 16, kCreateIgnored};
inline constexpr uint32_t kAnniversaryCreate[] = {8, 6, kCreateIgnored, kCreateIgnored, 16, 2, 11, 12, 1};
inline constexpr uint32_t kCallsCreate[] = {6, kCreateIgnored, 16, 17, 18, 15, 8, 2, 11, 12, 1};
inline constexpr uint32_t kAddressCreate[] = {9,  7,  8,  10, 11, 12, 13, 14, 15, 16, 17,
                                              18, 19, 20, 21, 22, kCreateIgnored, 24, 25, 26, 27, 28,
                                              29, 30, 31, 32, 33, 34, 35, 36, 37, 2,  1};
inline constexpr uint32_t kNotepadCreate[] = {6, 7, 2, 1};
inline constexpr uint32_t kPlannerCreate[] = {8, 2, 15, 16, 6, 7, 11, 12, 1};

// Called by ordinal 405 once per field, in field-id order; returns 1 to go on.
using OrgFieldCallback = int32_t (*)(const char* label, uint32_t fieldId, void* context);

// The entries, by ordinal. "unset" arguments are ignored by the library.
extern "C" {
using OrgApiInitFn = int32_t (*)(intptr_t unset, void* instance, int32_t, int32_t, const char* path,
                                 const char* user, const char* password, int32_t, int32_t* error);  // 101
using OrgApiTermFn = int32_t (*)(int32_t session);                                                  // 102
using OrgApiFileOpenFn = int32_t (*)(int32_t session, intptr_t unset, const char* path, const char* password,
                                     int32_t mode, int32_t three);                                  // 200
using OrgFileStateFn = int32_t (*)(int32_t file);                                                   // 203
using OrgFileCloseFn = int32_t (*)(int32_t file);                                                   // 204
using OrgFileValueFn = int32_t (*)(int32_t file, int32_t* value);                                   // 205
using OrgFileConvertFn = int32_t (*)(int32_t file, int32_t zero);                                   // 206
using OrgSectionOpenFn = int32_t (*)(int32_t file, const char* name);                               // 300
using OrgSectionCountFn = int32_t (*)(int32_t section);                                             // 301
using OrgSectionCloseFn = int32_t (*)(int32_t section);                                             // 303
using OrgRecordNextFn = int32_t (*)(int32_t section, int32_t which);  // 400: -1 first, -2 next
using OrgRecordDeleteFn = int32_t (*)(int32_t record);                                              // 402
using OrgRecordReleaseFn = int32_t (*)(int32_t record);                                             // 403
using OrgFieldReadFn = const void* (*)(int32_t record, uint32_t field);                             // 404
using OrgFieldEnumFn = int32_t (*)(int32_t section, OrgFieldCallback callback, void* context);      // 405
using OrgFieldCountFn = int32_t (*)(int32_t section);                                               // 406
using OrgFieldTypeFn = uint32_t (*)(int32_t section, uint32_t field);                               // 407
using OrgFieldWriteFn = int32_t (*)(int32_t record, uint32_t field, int32_t size, const void* value);  // 408
using OrgRecordIdFn = uint32_t (*)(int32_t record);                                                 // 409
using OrgRecordFindFn = int32_t (*)(int32_t section, const void* key8);                             // 410
using OrgRecordCreateFn = int32_t (*)(int32_t file, int32_t section, const void* const* block);     // 500-506
using OrgNoteLengthFn = int32_t (*)(int32_t record, uint32_t field);                                // 520
using OrgAlarmInsertFn = int32_t (*)(int32_t file, int32_t record, const OrgAlarmBlock* block);     // 700
using OrgAlarmKeyFn = int32_t (*)(int32_t record, void* key8);                                      // 702
using OrgSectionListFn = int32_t (*)(int32_t file, void* entries, int32_t* count);                  // 706
using OrgListLengthFn = int32_t (*)(const void* list);                                              // 813
using OrgLastErrorFn = int32_t (*)();                                                               // 821
}

// Last error numbers of the library.
inline constexpr int32_t kErrWrongPassword = 1;
inline constexpr int32_t kErrBadHandle = 6;
inline constexpr int32_t kErrFileInUse = 7;
inline constexpr int32_t kErrBadArgument = 22;
inline constexpr int32_t kErrNoFile = 18;
inline constexpr int32_t kErrNotOrganizerFile = 63;
inline constexpr int32_t kErrNotFound = 80;
inline constexpr int32_t kErrWriteFailed = 82;

}  // namespace outside::orgapi32
