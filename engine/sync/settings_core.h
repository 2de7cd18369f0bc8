// File: engine/sync/settings_core.h
// The settings core: what the settings dialog lets a user change, as operations on engine.db that a headless
// script (or a test) can run without any window.
//
// Script: one command per line; blank lines and lines starting with '#' are skipped; words are separated by
// blanks, and a word may be quoted ("…") to hold blanks.
//   pair add <system A> <system B> [on|off]       adds a system pair and its section pairs; prints its id
//   pair remove <system pair>                     removes it with its section pairs and their history
//   enable <section pair> on|off
//   sections <section pair> <section A> <section B>
//                                                 pairs other sections of the two systems (an id or a name
//                                                 each, of one type, each in no other section pair of the
//                                                 system pair); the pair's history and field map are
//                                                 forgotten, so the next run is a slow sync that matches the
//                                                 records by values and deletes nothing
//   system-text <system pair> A|B <text>          the text a side's connector reads as its install kind
//                                                 ("97GS", "97GSNSF"; "" for none)
//   direction <system pair> two-way|a-to-b|b-to-a
//   policy <system pair> default|ask|prefer-a|prefer-b|keep-both|skip
//   guard <system pair> <minimum> <percent>       delete confirmation thresholds (percent 1..100)
//   datafile <system pair> A|B <path>
//   filter <system pair> calendar-back|calendar-ahead|fan-out <days>|"" | skip-completed on|off
//                                                 ("" removes a window; 0 days is a window: up to today)
//                                                 (fan-out: how far ahead a series is fanned out into its
//                                                 occurrences for a side that takes no repeats, two years when
//                                                 none; behind, the calendar window's start, else a year)
//   option <system pair> A|B <key> <value>        a connector option in the side's storage (user "default")
//   reset <section pair>                          forgets the history: the next run is a slow sync, which
//                                                 matches records by values, key, then name fields
//   map <section pair> <label A> <label B>|-      pairs side A's field with side B's (- leaves it unmapped)
//   map-default <section pair>                    back to the pair's base map (history.h baseFieldMap)
//   fields <section pair>                         prints the map: "<label A> = <label B>" per slot
//                                                 (a changed map keeps the pair's links: the next run reads
//                                                 both sides whole and brings the newly paired fields of each
//                                                 linked record together, by the conflict policy where both
//                                                 sides hold different values)
//   conflicts <section pair>                      prints the conflict journal: each losing version kept
//   restore <conflict>                            the losing version is written back at the next run, as a
//                                                 change of the side it came from; the entry then goes
//   discard <conflict>                            drops the losing version; nothing is written
//   show <system pair>                            prints the pair's settings
//   handheld apply <system pair> <link server module>
//                                                 applies the HotSync set-up of a pair with the handheld
//                                                 connector (applyHandheld); prints "handheld set-up applied"
// The first faulty line stops the script with errc::kBadParameter and a text naming the line number and the
// reason (the store's own text when it refused); the lines before it have taken effect. A number past what its
// field holds (32 bits for systems and thresholds) is refused, never cut; so is a system listed "not
// available" and a pair of two systems paired already the other way round. Conflict times print as local
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store.h"
#include "engine/sync/history.h"
#include "engine/sync/records.h"
#include "platform/base/result.h"

namespace cvengine::sync {

platform::Result<int64_t> addPair(Store& store, int32_t systemA, int32_t systemB, bool enabled);
// errc::kNotFound for an unknown system pair.
platform::Result<void> removePair(Store& store, int64_t systemPair);
platform::Result<void> setDirection(Store& store, int64_t systemPair, uint16_t direction);
platform::Result<void> setPolicy(Store& store, int64_t systemPair, std::string_view policy);
platform::Result<void> setGuard(Store& store, int64_t systemPair, int32_t minimum, int32_t percent);
platform::Result<void> setDataFile(Store& store, int64_t systemPair, int side, std::string_view path);
// The text of ISectionServices::GetSystemText for one side of the pair (at most 63 bytes).
platform::Result<void> setSystemText(Store& store, int64_t systemPair, int side, std::string_view text);
// The sections of a section pair (see "sections" above). Errors: errc::kNotFound (no such pair or section),
// errc::kBadParameter (types differ, or a section already in another pair of the system pair).
platform::Result<void> setPairSections(Store& store, int64_t sectionPair, int32_t sectionA, int32_t sectionB);
// A section of a system by its id in decimal or its name (ASCII case ignored); errc::kNotFound naming both.
platform::Result<int32_t> sectionOfSystem(Store& store, int32_t system, std::string_view idOrName);
platform::Result<void> setFilter(Store& store, int64_t systemPair, std::string_view key, std::string_view value);
// The pair's settings; errc::kNotFound for an unknown system pair.
platform::Result<PairOptions> pairOptions(Store& store, int64_t systemPair);
// The filters of a pair's settings by key (calendar-back, calendar-ahead, fan-out, skip-completed).
std::map<std::string, std::string> pairFilters(const PairOptions& options);
platform::Result<void> setConnectorOption(Store& store, int64_t systemPair, int side, std::string_view user,
                                          std::string_view key, std::string_view value);
platform::Result<void> resetPair(Store& store, int64_t sectionPair);

// The map a run of the section pair uses: the pair's base map of both sides' field lists (history.h
// baseFieldMap: the matcher's for pairs made now) with the user's changes. Adding or removing a pair, and changing
// or restoring a map, bring tables.itb up to date at once (a failure there is left to the next run, which logs
// it).
struct PairMap {
  FieldMap map;
  connectors::table::FieldList lists[2];
};
platform::Result<PairMap> pairFieldMap(Store& store, int64_t sectionPair);
// Pairs side A's field labelA with side B's labelB ("" unmaps it); both must be whole fields (part 1) of their
// side's list (errc::kNotFound otherwise). The pair's links are kept and their images carried over to the new
// map (remapHistory): the next run compares the newly paired fields from the start and duplicates nothing.
platform::Result<void> mapField(Store& store, int64_t sectionPair, std::string_view labelA, std::string_view labelB);
// Drops every change of the section pair's map; when there was one, the links are carried over as by mapField.
platform::Result<void> restoreDefaultMap(Store& store, int64_t sectionPair);

// One entry of a section pair's conflict journal (time in seconds since 1970).
struct ConflictSummary {
  int64_t id = 0;
  int64_t time = 0;
  int loserSide = 0;
  std::string uid[2];
  bool restored = false;
};
platform::Result<std::vector<ConflictSummary>> listConflicts(Store& store, int64_t sectionPair);
// errc::kNotFound for an unknown entry.
platform::Result<void> restoreConflict(Store& store, int64_t conflict);
platform::Result<void> discardConflict(Store& store, int64_t conflict);

// Applies the HotSync set-up of a system pair one of whose sides is the handheld connector (the HotSync system):
// the link server module (a name of the program folder or a path) is loaded and its GetDynamicClsID asked for
// the class HotSync Manager's conduits create; then the handheld connector's manager hands out its options
// (IConnectorOptions2), which get Initialize with the options services of the handheld side's storage (user
// `user`), CheckHotSyncSetup, ApplyHandheldOptions with the choices record of the pair's section pairs (each
// section type with its enabled flag), the stored "PilotUserName" and that class, and Cleanup. Nothing is
// applied, and the error names the module and the reason, when the link server cannot be loaded, lacks the
// export or fails it (the code is then the module's, or the failing HRESULT). errc::kNotFound for an unknown
// pair, one without the handheld connector or a connector without options; a refusal of the connector gives
// its HRESULT as the code and its own text (what it reported, else its error text), once.
platform::Result<void> applyHandheld(Store& store, int64_t systemPair, std::string_view linkServer,
                                     std::string_view user = "default");

// Runs a script (see the file comment); returns what it printed, one entry per line.
platform::Result<std::vector<std::string>> runSettingsScript(Store& store, std::string_view script);
// Runs a script, handing each line it prints to `print` as it goes: a script that fails has still told what
// its earlier lines did (a system pair id it added).
platform::Result<void> runSettingsScript(Store& store, std::string_view script,
                                         const std::function<void(const std::string&)>& print);

}  // namespace cvengine::sync
