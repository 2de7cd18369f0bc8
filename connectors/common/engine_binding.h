// File: connectors/common/engine_binding.h
// The binding of the synchronisation engine module "cvengine.dll", imported by ordinal by the desktop program
// and the link server: the ordinals and their function types, the product set, the 616-byte pair entry
// encoded field by field, the progress callback and its events, and bindEngine, which looks every entry up.
//
// Every entry returns an int32_t, 0 for success; other results are engine codes whose text
// EngineGetErrorText gives.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/module/module.h"
#include "platform/ui/types.h"

namespace connectors {

using platform::Error;
using platform::Result;

inline constexpr std::string_view kModuleName = "cvengine.dll";
// The engine's store, under the platform home (platform::currentHomePath()): a program that opens the engine at
// its start warms the store's log ahead (platform::Db::warmAhead) while it does the rest of its start.
inline constexpr std::string_view kStoreFile = "cvengine/engine.db";

// The statements the engine runs on its store in a program's start (EngineOpen, EngineRegisterConnector,
// EngineBeginSession, EngineLoadConfiguration), written once here for the engine and for the program that warms
// the store ahead: the warm connection prepares them, so that the engine finds them parsed (a parse costs more
// than the statement's run: some 50,000 instructions for a one-table SELECT).
namespace store_sql {
inline constexpr std::string_view kPageCount = "PRAGMA page_count";  // the open's own (platform::Db)
inline constexpr std::string_view kUserVersion = "PRAGMA user_version";
inline constexpr std::string_view kOpenSettings =
    "SELECT key, value FROM settings WHERE key IN ('tables_path', 'cnt_path', 'bak_path', 'title', 'products')";
inline constexpr std::string_view kSystems =
    "SELECT id, name, clsid, kind, module, available, sections FROM systems ORDER BY id";
inline constexpr std::string_view kBeginRead = "BEGIN";
inline constexpr std::string_view kCommitRead = "COMMIT";
inline constexpr std::string_view kTableText = "SELECT text FROM table_texts WHERE system=?";
inline constexpr std::string_view kSetting = "SELECT value FROM settings WHERE key=?";
inline constexpr std::string_view kSectionPairs =
    "SELECT p.id, p.system_pair, sp.system_a, sp.system_b, p.section_a, p.section_b, p.type, p.enabled, "
    "sp.direction, p.hotsync FROM section_pairs p JOIN system_pairs sp ON sp.id = p.system_pair ORDER BY p.id";
}  // namespace store_sql
inline constexpr std::array<std::string_view, 9> kStoreStartStatements = {
    store_sql::kPageCount, store_sql::kUserVersion, store_sql::kOpenSettings,
    store_sql::kSystems,   store_sql::kBeginRead,   store_sql::kCommitRead,
    store_sql::kTableText, store_sql::kSetting,     store_sql::kSectionPairs};

// ---- Product set ------------------------------------------------------------------------------------------

// A set of product categories: a 32-bit count followed by count 32-bit masks; member n is bit n mod 32 of
// mask n div 32 (the layout of a connector's enabled-products table, little-endian in files).
class ProductSet {
 public:
  // Most masks read from untrusted input (8,192 categories).
  static constexpr uint32_t kMaxMasks = 256;

  ProductSet() = default;
  // A set with count masks, all clear (count is capped at kMaxMasks).
  explicit ProductSet(uint32_t count);

  // Adds member n, growing the mask count when needed; errc::kBadParameter beyond kMaxMasks masks.
  Result<void> add(uint32_t n);
  bool contains(uint32_t n) const;
  // The members in increasing order.
  std::vector<uint32_t> members() const;
  uint32_t count() const { return static_cast<uint32_t>(masks_.size()); }
  const std::vector<uint32_t>& masks() const { return masks_; }

  // The in-memory form handed to EngineOpen: count, then the masks.
  std::vector<uint32_t> words() const;
  // Reads the in-memory form from at most maxWords words. errc::kBadFormat when the count exceeds
  // kMaxMasks or the words available.
  static Result<ProductSet> fromWords(const uint32_t* words, size_t maxWords);
  // The file form (little-endian), as in the enabled-products resource.
  std::string bytes() const;
  // Reads the file form; errc::kBadFormat when shorter than its count says or the count exceeds kMaxMasks.
  // Bytes after the last mask are ignored.
  static Result<ProductSet> fromBytes(std::string_view bytes);

  friend bool operator==(const ProductSet&, const ProductSet&) = default;

 private:
  std::vector<uint32_t> masks_;
};

// The set the desktop program opens the engine with: count 8, members 0, 7 and 201.
ProductSet desktopProductSet();

// ---- Pair entry -------------------------------------------------------------------------------------------

inline constexpr size_t kSyncPairEntrySize = 616;
using SyncPairEntryBytes = std::array<uint8_t, kSyncPairEntrySize>;

// One section pair as EngineGetPair writes it (616 bytes, little-endian, unaligned):
//   0 pair id, 2 section type, 4 system A id, 6 system B id, 8 section A id, 10 section B id (u16 each);
//   39.. the pair's name, NUL-terminated, at most kMaxNameLength bytes;
//   590 enabled (non-zero = enabled), 592 direction, 594 HotSync-bound flag (u16 each); other bytes 0.
struct SyncPairEntry {
  static constexpr size_t kTypeOffset = 2;
  static constexpr size_t kNameOffset = 39;
  static constexpr size_t kEnabledOffset = 590;
  static constexpr size_t kDirectionOffset = 592;
  static constexpr size_t kHotSyncOffset = 594;
  static constexpr size_t kMaxNameLength = kEnabledOffset - kNameOffset - 1;  // 550

  // Directions.
  static constexpr uint16_t kTwoWay = 0;
  static constexpr uint16_t kAToB = 1;
  static constexpr uint16_t kBToA = 2;

  uint16_t pairId = 0;
  uint16_t sectionType = 0;  // 0 calendar, 3 address book, 4 to-do list, 6 notepad
  uint16_t systemA = 0;
  uint16_t systemB = 0;
  uint16_t sectionA = 0;
  uint16_t sectionB = 0;
  std::string name;
  uint16_t enabled = 0;
  uint16_t direction = kTwoWay;
  uint16_t hotSync = 0;

  // Writes all 616 bytes of out (every byte not named above is 0). errc::kBadParameter when out is shorter
  // than 616 bytes, or the name is longer than kMaxNameLength or holds a NUL; out is untouched then.
  Result<void> encode(std::span<uint8_t> out) const;
  // The 616 bytes; a name too long is an error as for encode.
  Result<SyncPairEntryBytes> encode() const;
  // Reads an entry. errc::kBadFormat when bytes is shorter than 616 or the name has no NUL before byte 590.
  static Result<SyncPairEntry> decode(std::span<const uint8_t> bytes);

  friend bool operator==(const SyncPairEntry&, const SyncPairEntry&) = default;
};

// ---- Progress ---------------------------------------------------------------------------------------------

// Called synchronously on the caller's thread; returns 0.
using ProgressCallback = int32_t (*)(int32_t event, int32_t value, int32_t value2);

// Progress events: (value, value2).
inline constexpr int32_t kEventStep = 2;           // one record read
inline constexpr int32_t kEventRunWindow = 3;      // (engine window, phase): a run begins
inline constexpr int32_t kEventPairWindow = 5;     // (engine window, phase): a pair begins
inline constexpr int32_t kEventPhase = 9;          // (0, phase 10 preparing, 20 reading, 30 comparing, 40 writing)
inline constexpr int32_t kEventPhaseStart = 14;    // a phase starts
inline constexpr int32_t kEventRange = 15;         // (0, steps of the phase)
inline constexpr int32_t kEventCompareRange = 19;  // (0, records to compare)
inline constexpr int32_t kEventCompareStep = 20;   // one record compared or written
inline constexpr int32_t kEventPoll = 22;          // cancel poll
inline constexpr int32_t kEventDialogBefore = 23;  // an engine dialog is about to show
inline constexpr int32_t kEventDialogAfter = 24;   // it has closed
inline constexpr int32_t kEventRunEnd = 25;

// ---- Ordinals ---------------------------------------------------------------------------------------------

inline constexpr uint16_t kOrdEngineOpen = 58;
inline constexpr uint16_t kOrdEngineRegisterConnector = 66;
inline constexpr uint16_t kOrdEngineBeginSession = 2;
inline constexpr uint16_t kOrdEngineLoadConfiguration = 3;
inline constexpr uint16_t kOrdEngineGetPairCount = 10;
inline constexpr uint16_t kOrdEngineGetPair = 11;
inline constexpr uint16_t kOrdEngineSetProgressCallback = 16;
inline constexpr uint16_t kOrdEngineSetOptionFlags = 17;
inline constexpr uint16_t kOrdEngineSetProductName = 23;
inline constexpr uint16_t kOrdEngineShowSettings = 6;
inline constexpr uint16_t kOrdEngineSyncAll = 7;
inline constexpr uint16_t kOrdEngineSyncPair = 36;
inline constexpr uint16_t kOrdEngineEndRun = 32;
inline constexpr uint16_t kOrdEngineEndSession = 9;
inline constexpr uint16_t kOrdEngineGetErrorText = 21;
inline constexpr uint16_t kOrdEngineSetUserDir = 35;
inline constexpr uint16_t kOrdEngineSyncSection = 31;

// productSet: the words of ProductSet::words().
using EngineOpenFn = int32_t (*)(platform::module::Handle instance, const char* tablesPath, const char* cntPath,
                                 const char* bakPath, const char* title, const uint32_t* productSet);
// clsid: braced text.
using EngineRegisterConnectorFn = int32_t (*)(const char* clsid, const char* tablesPath);
// userDir: null for the default user; reserved: 0.
using EngineBeginSessionFn = int32_t (*)(platform::ui::HWND parent, platform::module::Handle instance,
                                         const char* userDir, int32_t reserved);
// what: 3 (pairs and options).
using EngineLoadConfigurationFn = int32_t (*)(int32_t what);
using EngineGetPairCountFn = int32_t (*)();
// entry: kSyncPairEntrySize bytes; reserved: 0.
using EngineGetPairFn = int32_t (*)(int32_t index, uint8_t* entry, int32_t reserved);
using EngineSetProgressCallbackFn = int32_t (*)(ProgressCallback callback);
using EngineSetOptionFlagsFn = int32_t (*)(uint64_t showMask, uint64_t hideMask);
using EngineSetProductNameFn = int32_t (*)(const char* productName);
// linkServer: the link server's module file name; reserved: 0.
using EngineShowSettingsFn = int32_t (*)(const char* productName, int32_t reserved, const char* linkServer);
using EngineSyncAllFn = int32_t (*)(const char* title);
using EngineSyncPairFn = int32_t (*)(const char* title, int32_t index);
using EngineEndRunFn = int32_t (*)();
using EngineEndSessionFn = int32_t (*)();
// Writes the NUL-terminated text of code (cut to size - 1 bytes) and returns its length; 0 and an empty
// text for an unknown code.
using EngineGetErrorTextFn = int32_t (*)(int32_t code, char* buffer, int32_t size);
using EngineSetUserDirFn = int32_t (*)(const char* userDir);
using EngineSyncSectionFn = int32_t (*)(const char* logName, uint16_t sectionBit);

// The entries of a loaded engine module.
struct EngineApi {
  EngineOpenFn open = nullptr;
  EngineRegisterConnectorFn registerConnector = nullptr;
  EngineBeginSessionFn beginSession = nullptr;
  EngineLoadConfigurationFn loadConfiguration = nullptr;
  EngineGetPairCountFn getPairCount = nullptr;
  EngineGetPairFn getPair = nullptr;
  EngineSetProgressCallbackFn setProgressCallback = nullptr;
  EngineSetOptionFlagsFn setOptionFlags = nullptr;
  EngineSetProductNameFn setProductName = nullptr;
  EngineShowSettingsFn showSettings = nullptr;
  EngineSyncAllFn syncAll = nullptr;
  EngineSyncPairFn syncPair = nullptr;
  EngineEndRunFn endRun = nullptr;
  EngineEndSessionFn endSession = nullptr;
  EngineGetErrorTextFn getErrorText = nullptr;
  EngineSetUserDirFn setUserDir = nullptr;
  EngineSyncSectionFn syncSection = nullptr;
};

// Looks up every entry of engine by ordinal. A missing one: errc::kProcNotFound naming the entry and its
// ordinal. The module stays the caller's.
Result<EngineApi> bindEngine(platform::module::Handle engine);

// The text of an engine code through api.getErrorText, "" when the engine knows none.
std::string engineErrorText(const EngineApi& api, int32_t code);

}  // namespace connectors
