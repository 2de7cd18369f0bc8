// File: translator/runtime/context.h
// The session context the engine hands to every translator entry point (TranslatorEnv), the callback table
// the translator's open hook fills (TranslatorCallbacks) and the engine's field-description block.
//
// The engine and the translator are built together, so the context is a named struct with native members:
// pointers, handles and the growable text buffer are real C++ members, never 32-bit slots at byte offsets.
// Each member's comment gives the byte offset the record had in the packed 32-bit layout, so logs, notes
// and older tools that speak of "the short at 982" still find their member. Texts keep their old sizes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cvutil/day_numbers.h"
#include "cvutil/memory.h"

namespace translator {

struct TranslatorEnv;
struct CompiledFilter;

// A callback of the table below: (context, address of the translator-object slot). 0 or a record flag 1..7
// is success; anything else is an error code.
using TranslatorCallback = int32_t (*)(TranslatorEnv* env, void** translatorSlot);
// RecordDone also receives the item's repeat record (null when the item does not repeat).
struct RepeatRecord;
using RecordDoneCallback = int32_t (*)(TranslatorEnv* env, void** translatorSlot, const RepeatRecord* repeat);
// The engine's progress callback: (event, value, value2); 4017 from event 22 cancels.
using ProgressCallback = int32_t (*)(int32_t event, int32_t value, int32_t value2);

// The callback table (old offset 2146, nine dwords). A null entry is "not provided".
struct TranslatorCallbacks {
  void* fieldListHandle = nullptr;             // +0  memory handle of the field-list buffer
  void* fieldList = nullptr;                   // +4  the field-list buffer
  TranslatorCallback open = nullptr;           // +8  Open
  TranslatorCallback close = nullptr;          // +12 Close
  TranslatorCallback exportNext = nullptr;     // +16 ExportNext
  TranslatorCallback onEmptyTarget = nullptr;  // +20 OnEmptyTarget
  TranslatorCallback writeRecord = nullptr;    // +24 WriteRecord
  void* unused = nullptr;                      // +28 not used by the runtime
  RecordDoneCallback recordDone = nullptr;     // +32 RecordDone
};

// One field description of a session side (the old 123-byte entry): what a field of that side is and how it
// maps to the other side. The entries of a side form a chain in name order through next and previous.
struct FieldDescription {
  char name[31] = {};
  char displayName[31] = {};       // the name filters use
  int16_t part = 1;                // 1.. for the parts of one split field
  char type = 'A';
  int32_t length = 0;
  int16_t separator = 0;           // 0 none, 31 line separator, 44 ',', 120 'x', else that character
  char tag[17] = {};               // tag text of a tagged part
  char text16[17] = {};            // 16 characters carried from the description source
  int32_t standardId = 0;          // standard field id (the field's map code)
  int16_t link = 0;                // 1-based index of the other side's date or time field, negative = before
  uint32_t flags = 0;              // 0x20 title, 0x400 date, 0x8000 alarm, 0x10000 start, 0x20000 end, ...
  int16_t next = -1;
  int16_t previous = -1;
  int16_t partner = -1;            // index of the mapped entry of the other side; -1 and 0x4000 not mapped
};
inline constexpr int16_t kNeverPresent = 0x4000;

// The field-description block (old offset 1731): the engine's, handed over in the settings area, or the one
// the runtime filled itself. The arrays belong to whoever filled the block.
// Values an engine's block carries in two sets (its old offsets 69 and 133); a pass takes one of them.
struct EngineBlockValues {
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  int16_t value3 = 0;
  std::array<int32_t, 3> profileValues{};  // the three that go to the profile area
};

struct EngineDescriptionBlock {
  int16_t fieldCountA = 0;        // entries of side A
  int16_t fieldCountB = 0;        // entries of side B
  int16_t thirdCount = 0;         // old 1735
  char tableName[31] = {};        // name of the mapping table the descriptions come from
  int16_t dateFieldIndex = -1;    // old 1768: index of the date field of the range test, -1 none
  int16_t exportTitleIndex = -1;  // old 1770: title field on export, -1 none
  int16_t importTitleIndex = -1;  // old 1772: title field on import, -1 none
  int16_t chainHeadA = -1;        // first entry of side A in name order, -1 empty
  int16_t chainHeadB = -1;
  FieldDescription* entriesA = nullptr;
  FieldDescription* entriesB = nullptr;
  uint32_t value1 = 0;            // old 2216: copied from the engine's block
  uint32_t value2 = 0;            // old 2220
  int16_t value3 = 0;             // old 2224
  std::array<int32_t, 3> profileValues{};  // the set's three values for the profile area
  // The engine's two sets: the session takes the second (old 133) from context version 30 on, on a first pass
  // that is not the export side's and on a second pass of session kinds 10 and 30; else the first (old 69).
  EngineBlockValues firstSet;
  EngineBlockValues secondSet;
};

// One entry of the session's field list (the old 35-byte entry).
struct FieldListItem {
  int16_t mapped = 0;     // 1 when some part of the field is mapped
  char name[32] = {};
  int16_t firstIndex = 0;  // the field's first description entry
};

// One noted field problem of the current record (old 1814, ten entries of 33 bytes).
struct NotedFieldProblem {
  int16_t messageId = 0;
  char fieldName[31] = {};
};

// Record actions (the short at old offset 1729).
enum RecordAction : int16_t {
  kActionAdd = 0, kActionFan = 1, kActionIgnore = 2, kActionRead = 3, kActionReplace = 4, kActionSkip = 5,
  kActionUpdate = 6, kActionFilter = 7, kActionRange = 8, kActionDelete = 9, kActionLoaded = 19,
};

// Phases (the short at old offset 982).
enum Phase : int16_t { kPhaseOpen = 600, kPhaseRecord = 601, kPhaseFinish = 602 };

struct TranslatorEnv {
  int32_t earliestDay = 0;              // 4    earliest day number (with applyEarliestCut)
  uint32_t sessionFlags = 0;            // 8    0x8 dialog keys, 0x10 short titles, 0x80000 empty target
  char sessionFolder[256] = {};         // 13   folder of the session's settings files
  char targetDataPath[260] = {};        // 269  path of the target data file
  char displayName1[26] = {};           // 529  first display name
  char dataPassword[25] = {};           // 555  password of the data file
  char displayName2[26] = {};           // 580  second display name
  char engineText[26] = {};             // 606  "10" selects record kind 7 in the contact-manager translator
  int16_t importTargetNotEmpty = 0;     // 632  0 = the import target is treated as empty
  int16_t direction = 0;                // 638  1 = export side
  int16_t recordKind = 0;               // 640  standard record kind 0..9
  int16_t applyEarliestCut = 0;         // 642  1 = leave out appointments ending before earliestDay
  int16_t reconcileMode = 0;            // 644
  int16_t importOpened = 0;             // 646  set to 1 when the import side opens
  int32_t rangeFirstDay = 0;            // 648  0 = open
  int32_t rangeLastDay = 0;             // 652  0 = open
  void* ownerWindow = nullptr;          // 972  window with the property "CVTR_ENV_PROP"
  int16_t userFilterId = -1;            // 976  -1 = no filter
  int16_t notedProblemCount = 0;        // 978  entries stored in notedProblems (at most 10)
  int16_t mappingTableId = 0;           // 980  kept and reused while non-zero
  int16_t phase = kPhaseOpen;           // 982
  int32_t expectedRecords = 0;          // 988  progress total
  int32_t recordsHandled = 0;           // 992
  char lineTerminator[3] = {};          // 1004 "\r\n" once a pass opens
  char diskFullInsert[260] = {};        // 1007 text inserted into the disk-full message
  char recordTitle[80] = {};            // 1267 title of the current record for the summary
  char interfaceFilePath[260] = {};     // 1347
  void* translatorObject = nullptr;     // 1607 its address is the second argument of every callback
  int16_t fieldListFromSideA = 0;       // 1617
  int16_t writeSummary = 0;             // 1621
  int16_t tableFirstSystemOther = 0;    // 1623
  void* interfaceRecordSet = nullptr;   // 1625 record set in use (record kind 0 sessions)
  void* summaryFile = nullptr;          // 1633 the engine's platform::fs::File, null = none
  void* messageModule = nullptr;        // 1725 module of the summary message texts
  int16_t recordAction = kActionAdd;    // 1729
  EngineDescriptionBlock descriptions;  // 1731 (1768, 1770, 1772 inside)
  // The engine's block in the settings area (context version 14 on); null: read "tables.itb".
  const EngineDescriptionBlock* engineDescriptions = nullptr;
  bool descriptionsFromEngine = false;        // the block's arrays are the engine's
  std::vector<FieldDescription> ownEntriesA;  // the arrays the runtime read from "tables.itb"
  std::vector<FieldDescription> ownEntriesB;
  std::vector<FieldListItem> fieldList;       // the buffer of callbacks.fieldList
  std::array<uint8_t, 256> charForward{};     // 2218/2736: the two character tables (identity when loaded
  std::array<uint8_t, 256> charReverse{};     //            without a character map)
  int16_t characterMapId = 0;                 // character map of the session's table, 0 none
  int16_t ownSystemId = 0;                    // system id of the session's data source, 0 unknown
  uint32_t interfaceImageLength = 0;          // bytes of the current record image in interfaceBuffer
  cvutil::IntlFormat intlFormat;              // the user's regional date and time format
  uint32_t engineFlags = 0;                   // 0x10000000: the sync-state filter may be left to the engine
  int32_t wantedSubType = -1;                 // the sub-type the pass serves alone, -1 none
  std::vector<int32_t> servedSubTypes;        // sub-types other sections of the pass serve
  std::vector<uint8_t> interfaceImage;        // the storage interfaceBuffer points at while a record is built
  // The field-problem summary: notedProblemCount entries are stored (at most 10); problemsNoted counts every
  // problem noted, duplicates included; two counters by class.
  int16_t problemsNoted = 0;
  int32_t truncationCount = 0;                // 4010, 4046, 4075, 4082
  int32_t conversionFailureCount = 0;         // 4029, 4036, 4037, 4043, 4109
  CompiledFilter* userFilter = nullptr;       // the session's filter object (owned by the session), null none
  int16_t filterLoaded = 0;
  uint32_t settingsFlags2 = 0;                // 0x4: the filter tests a confidential flag
  int16_t interfaceBufferSize = 0;      // 1794
  void* interfaceBuffer = nullptr;      // 1796/1800 handle and pointer of the interface-file record buffer
  int16_t workBufferSize = 512;         // 1804
  void* workBuffer = nullptr;           // 1806/1810
  std::array<NotedFieldProblem, 10> notedProblems{};  // 1814
  int16_t perRecordFlag = 0;            // 2142 cleared at the start of every record step (own room here)
  int16_t recordKindFieldCount = 0;     // 2144
  TranslatorCallbacks callbacks;        // 2146
  int16_t endResult = 0;                // 2182 non-zero asks for the field-usage listing
  void* progressDialog = nullptr;       // 2184 (its item 107 is the label)
  void* progressBar = nullptr;          // 2188
  int16_t descriptionTableIdA = 0;      // 2212
  int16_t descriptionTableIdB = 0;      // 2214 (direction 1)
  int16_t secondPass = 0;               // 2230
  ProgressCallback progress = nullptr;  // 2240 null = none
  int16_t opened = 0;                   // 2248 the open hook and the pass initialisation have run
  int16_t windowPropertyValue = 0;      // 2250
  void* interfaceFile = nullptr;        // 2258 interface-file object (record kind 0 sessions)
  int32_t recordStoreInitialised = 0;   // 2262
  int32_t recordsWritten = 0;           // 2266
  uint8_t exportStarted = 0;            // 2270
  uint8_t importStarted = 0;            // 2271
  int16_t contextVersion = 0;           // 2272 14: description block, 21: "_subType", 27: cancel flag
  uint8_t sessionKind = 0;              // 2274 0 interface file, 10, 20, 30, 40 record store
  int32_t progressRange = 0;            // 2545
  char exportSideName[9] = {};          // 2549
  char importSideName[9] = {};          // 2558
  int16_t openHookRan = 0;              // 2581
  uint32_t settingsFlags = 0;           // 2601 (0x2000 no user interface, 0x20000 data file must exist, ...)
  const void* extraFieldCount = nullptr;  // 2609 record whose 16-bit value at byte 4 is a field count
  // 2616: the one growable text buffer of the session: created with 512 bytes and a 32,001-byte limit,
  // shared by the repeat code (exclusions, occurrence lists) and the text helpers.
  cvutil::GrowBuffer textBuffer;
  uint8_t exportSubType = 0;            // 2655
  int32_t smallestDateSeen = 0;         // 2663
  int32_t largestDateSeen = 0;          // 2667
  char rangeDateType = 0;               // 2671 'A' text, else numeric
  int32_t repeatRangeFirst = 0;         // 2676 date range for repeating items (context version 25 on)
  int32_t repeatRangeLast = 0;          // 2680
  std::array<int16_t, 6> fanOutCounts{};  // 2684 by repeat category
  int16_t cancelRequest = 0;            // 2696 (context version 27 on)
  char profileName[42] = {};            // 2702
  int16_t descriptionTableId = 0;       // 2744 (context version 30 on)
  void* recordStoreModule = nullptr;    // 2748
  int32_t leftOutByRange = 0;           // 2860
  int32_t leftOutByFilter = 0;          // 2864
  int32_t lastSyncStamp = 0;            // 2888
  int32_t highestStamp = 0;             // 2892
  int16_t uniqueIdsOnly = 0;            // 2908
  int32_t recordsCounted = 0;           // 2910
  int16_t filterOutcome = 0;            // 2922
  int16_t filterState1 = 0;             // 2924
  int16_t filterState2 = 0;             // 2926
  int16_t profileInUse = 0;             // 2932
  uint8_t moreFlags = 0;                // 2940 0x8 short trace values, 0x20 no cleanse pass, 0x40 nothing to import
  // The host's name of the pair and side the pass serves: what a translator keeps between runs beside the
  // session (its journals) stays apart for two pairs over one data file. Empty when the host names none.
  char pairKey[160] = {};
};

// The limits of the session's growable text buffer.
inline constexpr uint32_t kTextBufferInitial = 512;
inline constexpr uint32_t kTextBufferLimit = 32001;

}  // namespace translator
