// File: engine/settings_dialog.h
// The engine's settings dialog (ordinal 6), from the templates of its resource library cvengineres.dll beside
// cvengine.dll. Every change goes through the settings core (engine/sync/settings_core.h), the operations that
// `cvengine-tool settings` runs from a script; the dialog holds no settings logic of its own.
//
// The whole dialog runs inside one engine.db transaction: the pages write through the core as the user works
// (so each page shows what the others changed), OK commits it all at once, Cancel rolls it all back and
// answers 4017. Each page runs inside a savepoint of its own, so a page's Cancel forgets only that page. While
// the dialog is open engine.db is locked for writing: a synchronisation started elsewhere then waits and fails
// with engine.db's busy error rather than interleave with settings the user has not accepted.
//
// Main dialog (300): the system pairs (1000, "A - B", a system whose module is gone marked "not available"),
// Add Pair (1001, dialog 301), Remove Pair (1002), Sections (1003, dialog 302: each section enabled or not, the
// direction, each side's data file), Options A/B (1004/1005: the side's connector options through
// GetConnectorOptions, Initialize, DoOptions, Cleanup), Conflicts (1006, dialog 303: policy, delete
// confirmation thresholds, the journal of losing versions with Restore and Discard), Field Mapping (1007,
// dialog 304: each section's map, a partner of side B chosen for a field of side A (1402, 1403, Map To), a
// field unmapped, the default restored; a changed map makes the next run of that section a slow sync), Filters (1008, dialog 305), Test Connection (1009: UpdateFields with reason
// 3 on each side, the connector's text shown) and Reset Pair (1010: the history forgotten); 1011 reports the
// last action.
//
// Option masks (EngineSetOptionFlags) hide pages and controls: 0x10 the pair buttons (1001-1003); 0x20000 the
// conflict policy and journal; 0x40000 the delete thresholds (1006 is hidden when both are); 0x8 1007; 0x8000
// 1008; 0x400 1010; 0x100 (run-time dialogs) the "Ask me" policy, since no one is there to ask.
//
// On OK, once engine.db has committed, the HotSync set-up of each system pair with an enabled handheld section
// pair is applied (sync::applyHandheld, with the link server module the program named); a failure shows the
// connector's text once, and the settings stay saved.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace cvengine {

// Control ids of the templates (the answers files of headless runs use them).
namespace settings_ids {
inline constexpr int32_t kMainTemplate = 300, kAddPairTemplate = 301, kSectionsTemplate = 302,
                         kConflictsTemplate = 303, kMappingTemplate = 304, kFiltersTemplate = 305;
inline constexpr int32_t kPairs = 1000, kAddPair = 1001, kRemovePair = 1002, kSections = 1003, kOptionsA = 1004,
                         kOptionsB = 1005, kConflicts = 1006, kMapping = 1007, kFilters = 1008, kTest = 1009,
                         kReset = 1010, kStatus = 1011;
inline constexpr int32_t kSystemsA = 1101, kSystemsB = 1102;
inline constexpr int32_t kSectionList = 1201, kSectionEnabled = 1202, kTwoWay = 1203, kAToB = 1204, kBToA = 1205,
                         kDataFileA = 1207, kDataFileB = 1209, kSectionA = 1210, kSectionB = 1211;
inline constexpr int32_t kPolicyFirst = 1301, kPolicyAsk = 1302, kPolicyLast = 1306, kGuardMinimum = 1308,
                         kGuardPercent = 1310, kJournal = 1312, kRestore = 1313, kDiscard = 1314;
inline constexpr int32_t kMapSections = 1401, kMapSlots = 1402, kMapFieldsB = 1403, kMapTo = 1404, kUnmap = 1405,
                         kMapDefault = 1406;
inline constexpr int32_t kCalendarBack = 1501, kCalendarAhead = 1502, kSkipCompleted = 1503, kFanOut = 1504;
}  // namespace settings_ids

// The resource library of the engine's dialogs and texts.
inline constexpr const char* kEngineResourceLibrary = "cvengineres.dll";

// Shows the dialog (see the file comment). 0 accepted and saved; 4017 cancelled; 4255 engine.db could not be
// locked or the changes could not be committed; 4107 the resource library or its template cannot be used.
int32_t showSettingsDialog(SettingsRequest& request);

}  // namespace cvengine
