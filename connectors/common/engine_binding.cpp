// File: connectors/common/engine_binding.cpp
// Product sets, pair entries and the ordinal lookup of the engine module.
#include "connectors/common/engine_binding.h"

#include <algorithm>
#include <cstring>

namespace connectors {

namespace errc = platform::errc;

namespace {

// Writes v little-endian, low byte first: 0x0102 at offset 0 puts 0x02 in byte 0 and 0x01 in byte
// 1. The caller keeps at + 1 inside out.
void putU16(std::span<uint8_t> out, size_t at, uint16_t v) {
  out[at] = static_cast<uint8_t>(v & 0xFF);
  out[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t getU16(std::span<const uint8_t> in, size_t at) {
  return static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
}

// Each char goes through uint8_t before widening, so a byte such as 0xFF adds 0x000000FF rather
// than a sign-extended 0xFFFFFFFF that would overwrite the higher bytes.
uint32_t getU32(std::string_view in, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

void appendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

// ---- ProductSet -------------------------------------------------------------------------------------------

ProductSet::ProductSet(uint32_t count) : masks_(std::min(count, kMaxMasks), 0u) {}

// Member n sits in mask n / 32, bit n % 32. For example, 201 is mask 6, bit 9. With kMaxMasks 256
// the highest member is 8191; 8192 needs mask 256 and returns the error, leaving the set
// unchanged.
Result<void> ProductSet::add(uint32_t n) {
  uint32_t mask = n / 32;
  if (mask >= kMaxMasks) {
    return Error(errc::kBadParameter, "cannot add product category " + std::to_string(n) +
                                          " to a product set: at most " + std::to_string(kMaxMasks * 32) +
                                          " categories");
  }
  // resize keeps the existing masks and appends zero masks, so members already present stay set.
  if (mask >= masks_.size()) masks_.resize(mask + 1, 0u);
  masks_[mask] |= 1u << (n % 32);
  return platform::success();
}

// A member beyond the current masks is simply absent; unlike add, this never grows the set.
bool ProductSet::contains(uint32_t n) const {
  uint32_t mask = n / 32;
  return mask < masks_.size() && (masks_[mask] >> (n % 32)) & 1u;
}

// Masks are walked in ascending order and bits within each mask in ascending order, so the output
// is sorted without a separate sort.
std::vector<uint32_t> ProductSet::members() const {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < masks_.size(); ++i) {
    for (uint32_t j = 0; j < 32; ++j) {
      if ((masks_[i] >> j) & 1u) out.push_back(32 * i + j);
    }
  }
  return out;
}

// Reserves one word more than the masks, for the leading count.
std::vector<uint32_t> ProductSet::words() const {
  std::vector<uint32_t> out;
  out.reserve(masks_.size() + 1);
  out.push_back(count());
  out.insert(out.end(), masks_.begin(), masks_.end());
  return out;
}

// maxWords == 0 is rejected first, so maxWords - 1 below cannot wrap. For example, with maxWords
// 3, a count of 2 is accepted and a count of 3 is rejected.
Result<ProductSet> ProductSet::fromWords(const uint32_t* words, size_t maxWords) {
  if (!words || maxWords == 0) return Error(errc::kBadFormat, "product set: no count");
  uint32_t count = words[0];
  // A count must fit both the cap and the words actually available after the count word.
  if (count > kMaxMasks || count > maxWords - 1) {
    return Error(errc::kBadFormat, "product set: count " + std::to_string(count) + " exceeds " +
                                       std::to_string(std::min<size_t>(kMaxMasks, maxWords - 1)) + " masks");
  }
  ProductSet set;
  set.masks_.assign(words + 1, words + 1 + count);
  return set;
}

// Produces 4 * (count + 1) bytes: the count, then each mask, every word little-endian.
std::string ProductSet::bytes() const {
  std::string out;
  out.reserve(4 * (masks_.size() + 1));
  appendU32(out, count());
  for (uint32_t m : masks_) appendU32(out, m);
  return out;
}

Result<ProductSet> ProductSet::fromBytes(std::string_view bytes) {
  if (bytes.size() < 4) {
    return Error(errc::kBadFormat, "enabled-products table of " + std::to_string(bytes.size()) +
                                       " bytes: too short for its count");
  }
  // The count is read and capped before any mask, so a huge count cannot drive the size check or
  // the reserve below.
  uint32_t count = getU32(bytes, 0);
  if (count > kMaxMasks) {
    return Error(errc::kBadFormat, "enabled-products table: count " + std::to_string(count) +
                                       " exceeds " + std::to_string(kMaxMasks));
  }
  // The product is taken in size_t. A count of 2 needs 12 bytes; any extra bytes are left unread.
  if (bytes.size() < 4 + 4 * static_cast<size_t>(count)) {
    return Error(errc::kBadFormat, "enabled-products table of " + std::to_string(bytes.size()) +
                                       " bytes: too short for " + std::to_string(count) + " masks");
  }
  ProductSet set;
  set.masks_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) set.masks_.push_back(getU32(bytes, 4 + 4 * i));
  return set;
}

// The explicit 8 keeps the count at 8 masks even though the highest member, 201, needs only masks
// 0 through 6. Members 0 and 7 are in mask 0, and 201 is mask 6, bit 9. None of these adds can
// exceed kMaxMasks, so their results are discarded.
ProductSet desktopProductSet() {
  ProductSet set(8);
  for (uint32_t n : {0u, 7u, 201u}) (void)set.add(n);
  return set;
}

// ---- SyncPairEntry ----------------------------------------------------------------------------------------

Result<void> SyncPairEntry::encode(std::span<uint8_t> out) const {
  // All checks run before the first write, so out is untouched on any error.
  if (out.size() < kSyncPairEntrySize) {
    return Error(errc::kBadParameter, "cannot write pair entry '" + name + "': buffer of " +
                                          std::to_string(out.size()) + " bytes, " +
                                          std::to_string(kSyncPairEntrySize) + " needed");
  }
  if (name.size() > kMaxNameLength) {
    return Error(errc::kBadParameter, "cannot write pair entry: name of " + std::to_string(name.size()) +
                                          " bytes, at most " + std::to_string(kMaxNameLength));
  }
  // A NUL inside the name would end it early on decode, and the decoded entry would no longer
  // equal this one.
  if (name.find('\0') != std::string::npos) {
    return Error(errc::kBadParameter, "cannot write pair entry: name holds a NUL byte");
  }
  std::span<uint8_t> entry = out.first(kSyncPairEntrySize);
  // Zero-filling first sets every unnamed byte to 0 and supplies the name's terminator. A name of
  // at most 550 bytes ends by byte 588, so byte 589 stays 0.
  std::fill(entry.begin(), entry.end(), uint8_t{0});
  putU16(entry, 0, pairId);
  putU16(entry, kTypeOffset, sectionType);
  putU16(entry, 4, systemA);
  putU16(entry, 6, systemB);
  putU16(entry, 8, sectionA);
  putU16(entry, 10, sectionB);
  std::memcpy(entry.data() + kNameOffset, name.data(), name.size());
  putU16(entry, kEnabledOffset, enabled);
  putU16(entry, kDirectionOffset, direction);
  putU16(entry, kHotSyncOffset, hotSync);
  return platform::success();
}

// The array has exactly kSyncPairEntrySize bytes, so only the name checks can fail here; their
// error is returned as is.
Result<SyncPairEntryBytes> SyncPairEntry::encode() const {
  SyncPairEntryBytes bytes{};
  RETURN_IF_ERROR(encode(std::span<uint8_t>(bytes)));
  return bytes;
}

Result<SyncPairEntry> SyncPairEntry::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSyncPairEntrySize) {
    return Error(errc::kBadFormat, "pair entry of " + std::to_string(bytes.size()) + " bytes, " +
                                       std::to_string(kSyncPairEntrySize) + " expected");
  }
  const uint8_t* nameStart = bytes.data() + kNameOffset;
  // The search covers bytes 39 to 589, the whole name area. The first NUL found sets the name
  // length, and anything after it is ignored.
  const void* nul = std::memchr(nameStart, 0, kEnabledOffset - kNameOffset);
  if (!nul) return Error(errc::kBadFormat, "pair entry: the name has no NUL before byte 590");
  SyncPairEntry e;
  e.pairId = getU16(bytes, 0);
  e.sectionType = getU16(bytes, kTypeOffset);
  e.systemA = getU16(bytes, 4);
  e.systemB = getU16(bytes, 6);
  e.sectionA = getU16(bytes, 8);
  e.sectionB = getU16(bytes, 10);
  e.name.assign(reinterpret_cast<const char*>(nameStart), static_cast<const uint8_t*>(nul) - nameStart);
  e.enabled = getU16(bytes, kEnabledOffset);
  e.direction = getU16(bytes, kDirectionOffset);
  e.hotSync = getU16(bytes, kHotSyncOffset);
  return e;
}

// ---- Binding ----------------------------------------------------------------------------------------------

namespace {

// out is assigned only when the lookup succeeds. The void* is cast to the entry's function pointer
// type, and the type is trusted to match the ordinal.
template <typename Fn>
Result<void> bindOne(platform::module::Handle engine, uint16_t ordinal, const char* name, Fn& out) {
  Result<void*> entry = platform::module::symbol(engine, ordinal);
  if (!entry) {
    return Error(errc::kProcNotFound, "engine module '" + platform::module::fileName(engine) +
                                          "' has no entry " + name + " (ordinal " + std::to_string(ordinal) +
                                          "): " + entry.error().text());
  }
  out = reinterpret_cast<Fn>(*entry);
  return platform::success();
}

}  // namespace

// The lookups stop at the first missing ordinal and return its error, so a partly filled EngineApi
// is never returned.
Result<EngineApi> bindEngine(platform::module::Handle engine) {
  EngineApi api;
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineOpen, "EngineOpen", api.open));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineRegisterConnector, "EngineRegisterConnector", api.registerConnector));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineBeginSession, "EngineBeginSession", api.beginSession));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineLoadConfiguration, "EngineLoadConfiguration", api.loadConfiguration));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineGetPairCount, "EngineGetPairCount", api.getPairCount));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineGetPair, "EngineGetPair", api.getPair));
  RETURN_IF_ERROR(
      bindOne(engine, kOrdEngineSetProgressCallback, "EngineSetProgressCallback", api.setProgressCallback));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineSetOptionFlags, "EngineSetOptionFlags", api.setOptionFlags));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineSetProductName, "EngineSetProductName", api.setProductName));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineShowSettings, "EngineShowSettings", api.showSettings));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineSyncAll, "EngineSyncAll", api.syncAll));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineSyncPair, "EngineSyncPair", api.syncPair));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineEndRun, "EngineEndRun", api.endRun));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineEndSession, "EngineEndSession", api.endSession));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineGetErrorText, "EngineGetErrorText", api.getErrorText));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineSetUserDir, "EngineSetUserDir", api.setUserDir));
  RETURN_IF_ERROR(bindOne(engine, kOrdEngineSyncSection, "EngineSyncSection", api.syncSection));
  return api;
}

// Without a bound getErrorText, the result is an empty text.
std::string engineErrorText(const EngineApi& api, int32_t code) {
  if (!api.getErrorText) return {};
  // The zero-initialised buffer makes strlen 0 when the engine writes nothing.
  char buffer[4096] = {};
  int32_t n = api.getErrorText(code, buffer, static_cast<int32_t>(sizeof buffer));
  // Forcing the last byte to NUL caps strlen at 4095 even if the engine filled the buffer without
  // terminating it.
  buffer[sizeof buffer - 1] = '\0';
  size_t len = std::strlen(buffer);
  // The shorter of the two lengths wins. If the buffer holds 12 characters and n is 5, 5 bytes are
  // kept; a negative n leaves the strlen length.
  if (n >= 0 && static_cast<size_t>(n) < len) len = static_cast<size_t>(n);
  return std::string(buffer, len);
}

}  // namespace connectors
