// The session's field descriptions: from the engine's block or from "tables.itb", the name-ordered chains and
// the field list built from them.
#include "translator/runtime/descriptions.h"

#include <cstring>
#include <strings.h>

#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "translator/runtime/field_list.h"
#include "translator/runtime/table_file.h"

namespace translator {

namespace {

// Source name passed with each logged error, alongside the line and a code such as 4094.
constexpr const char* kDescriptionsSource = "core\\sync_libs\\cvtr\\FLDDESC";

// Copies at most size-1 bytes and always ends out with a NUL, cutting longer text; does nothing
// when size is 0.
void CopyText(char* out, size_t size, const char* text) {
  if (size == 0) return;
  std::strncpy(out, text, size - 1);
  out[size - 1] = '\0';
}

void Identity(std::array<uint8_t, 256>& t) {
  for (int i = 0; i < 256; ++i) t[size_t(i)] = static_cast<uint8_t>(i);
}

// Turns one field row of "tables.itb" into an entry; partner, previous and next are left for
// LoadFromTable and InsertInChain to set.
FieldDescription FromRow(const FieldRow& row) {
  FieldDescription d;
  CopyText(d.name, sizeof d.name, row.nameText().c_str());
  // The display name may fill its array with no NUL, so strnlen keeps the copy inside it.
  std::string display(row.displayName.data(), strnlen(row.displayName.data(), row.displayName.size()));
  CopyText(d.displayName, sizeof d.displayName, display.c_str());
  d.part = row.part;
  d.type = row.type;
  d.length = row.maxLength;
  d.separator = row.separator;
  std::memcpy(d.tag, row.kept.data(), 16);
  std::memcpy(d.text16, row.kept.data() + 17, 16);
  d.standardId = row.mapCode;
  // Stored one higher so that 0 means no link: a row link of 0 becomes 1, and -1 becomes 0.
  d.link = static_cast<int16_t>(row.link >= 0 ? row.link + 1 : 0);
  d.flags = row.attributes;
  return d;
}

void ClearBlock(EngineDescriptionBlock& b) {
  b = EngineDescriptionBlock{};
}

// Walks the chain of the side in use and merges consecutive entries of one name into one list
// item; the chain's name-then-part order is what keeps a field's parts adjacent.
int32_t BuildFieldList(TranslatorEnv& env) {
  const int side = env.fieldListFromSideA ? 0 : 1;
  FieldDescription* entries = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  FieldDescription* other = SideEntries(env, 1 - side);
  const int16_t otherCount = SideCount(env, 1 - side);
  // Sized for one item per entry, the most there can be, and cut to the real number at the end.
  env.fieldList.assign(static_cast<size_t>(count > 0 ? count : 0), FieldListItem{});
  size_t n = 0;
  int guard = 0;
  int16_t lastPart = 0;
  // guard stops the walk after count+1 steps and i < count stops a bad index, so a looping or
  // broken chain cannot run on.
  for (int16_t i = SideHead(env, side); i >= 0 && i < count && guard <= count; i = entries[i].next, ++guard) {
    const FieldDescription& e = entries[i];
    // Compared with the last list item, not the previous entry, so parts 1 and 2 of "Phone" give
    // one item.
    const bool repeated = n > 0 && std::strcmp(env.fieldList[n - 1].name, e.name) == 0;
    // A field begins with its part 1 and goes on with the next part numbers.
    if (repeated ? e.part != lastPart + 1 : e.part != 1)
      return cvutil::ReportErrorS(kDescriptionsSource, __LINE__, e.name, 4094);
    // Examples: parts 1, 2 pass; 1, 3 fail at the second entry; a lone 2 fails at once; 1, 2, 2
    // fails since the last 2 is not 3.
    lastPart = e.part;
    if (!repeated) {
      if (n >= env.fieldList.size()) return cvutil::ReportErrorS(kDescriptionsSource, __LINE__, e.name, 4094);
      FieldListItem& item = env.fieldList[n++];
      CopyText(item.name, sizeof item.name, e.name);
      item.firstIndex = i;
    }
    FieldListItem& item = env.fieldList[n - 1];
    // Set when any part of the field has a partner on the other side.
    if (e.partner >= 0 && e.partner != kNeverPresent) item.mapped = 1;
    const int16_t index = static_cast<int16_t>(n - 1);
    if (e.flags & 0x20) {
      if (side == 0) env.descriptions.exportTitleIndex = index;
      else env.descriptions.importTitleIndex = index;
    }
    // On side A the date index is the list index; on side B it is the entry's partner, an index
    // into side A's entries, and only when that is in range.
    if (e.flags & 0x400) {
      if (side == 0) env.descriptions.dateFieldIndex = index;
      else if (e.partner >= 0 && e.partner < otherCount && other != nullptr) env.descriptions.dateFieldIndex = e.partner;
    }
  }
  // Both callback pointers point into env.fieldList, so they hold only until the list is changed
  // or released.
  env.fieldList.resize(n);
  env.callbacks.fieldList = env.fieldList.data();
  env.callbacks.fieldListHandle = env.fieldList.data();
  env.recordKindFieldCount = static_cast<int16_t>(n);
  return 0;
}

}  // namespace

int32_t FileAttributes(const std::string& path, uint32_t& attributes) {
  const platform::fs::Attributes a = platform::fs::attributes(path);
  if (!a.exists) return kNoSuchFile;
  // Example: a writable folder gives 0x10, a read-only file 0x1; 0x80 stands only for neither bit.
  attributes = (a.readOnly ? 0x1u : 0u) | (a.directory ? 0x10u : 0u);
  if (attributes == 0) attributes = 0x80;
  return 0;
}

namespace {

int32_t LoadFromEngine(TranslatorEnv& env) {
  const EngineDescriptionBlock& e = *env.engineDescriptions;
  EngineDescriptionBlock& b = env.descriptions;
  // Each side's count stays with its own entries, whatever the session kind: a count taken from the other side
  // would hide fields of the larger side (or walk past the smaller one's entries).
  b = e;
  // Picks the second value set from context version 30 on: in the first pass when direction is not
  // 1, in the second pass when the session kind is 10 or 30. Example: version 30, first pass,
  // direction 0 takes the second set.
  const bool second = env.contextVersion >= 30 && (env.secondPass == 0 ? env.direction != 1
                                                                      : env.sessionKind == 10 || env.sessionKind == 30);
  const EngineBlockValues& v = second ? e.secondSet : e.firstSet;
  b.value1 = v.value1;
  b.value2 = v.value2;
  b.value3 = v.value3;
  b.profileValues = v.profileValues;
  env.descriptionsFromEngine = true;
  return 0;
}

int32_t LoadFromTable(TranslatorEnv& env) {
  // Cleared first, so a load that fails leaves no entries from an earlier call.
  ClearBlock(env.descriptions);
  env.ownEntriesA.clear();
  env.ownEntriesB.clear();
  const std::string path = DescriptionTablePath(env);
  TableFile table;
  if (table.OpenTableFile(path, 0) != 0) return cvutil::ReportErrorS(kDescriptionsSource, __LINE__, path.c_str(), 4026);
  // Both maps start as identity and stay so unless a character map id is given.
  Identity(env.charForward);
  Identity(env.charReverse);
  // On any failure after opening, Abandon is called before returning the error.
  if (env.characterMapId != 0) {
    if (const int32_t r = LoadCharacterMaps(table, env.characterMapId, env.charForward, env.charReverse); r != 0) {
      table.Abandon();
      return r;
    }
  }
  // The chosen id is stored, so later loads reuse it until it is set back to 0.
  if (env.mappingTableId == 0) {
    env.mappingTableId = env.direction == 1 ? env.descriptionTableIdB
                         : env.contextVersion >= 30 ? env.descriptionTableId
                                                    : env.descriptionTableIdA;
  }
  MapDescriptor descriptor;
  MapBlock map;
  if (!table.HasMap(env.mappingTableId)) {
    table.Abandon();
    return cvutil::ReportError(kDescriptionsSource, __LINE__, env.mappingTableId, 4002);
  }
  if (table.ReadMap(env.mappingTableId, &descriptor, &map) != 0) {
    table.Abandon();
    return cvutil::ReportErrorS(kDescriptionsSource, __LINE__, table.lastErrorText().c_str(), 4004);
  }
  env.tableFirstSystemOther = env.ownSystemId != 0 && descriptor.sourceSystem != env.ownSystemId ? 1 : 0;
  CopyText(env.descriptions.tableName, sizeof env.descriptions.tableName, map.nameText().c_str());
  auto source = table.ReadFieldList(map.sourceList);
  auto target = table.ReadFieldList(map.targetList);
  if (!source || !target) {
    table.Abandon();
    return cvutil::ReportErrorS(kDescriptionsSource, __LINE__, table.lastErrorText().c_str(), 4004);
  }
  std::vector<FieldDescription> src, dst;
  for (const FieldRow& r : source->rows) src.push_back(FromRow(r));
  for (const FieldRow& r : target->rows) dst.push_back(FromRow(r));
  // Each source row i is linked to map.targets[i]; a target keeps only the first source pointing
  // at it. Example: targets {-1, 0, 1, ...} link source 1 to target 0 and source 2 to target 1.
  for (size_t i = 0; i < src.size(); ++i) {
    const int16_t t = i < map.targets.size() ? map.targets[i] : -1;
    if (t >= 0 && size_t(t) < dst.size()) {
      src[i].partner = t;
      if (dst[size_t(t)].partner < 0) dst[size_t(t)].partner = static_cast<int16_t>(i);
    }
  }
  if (env.tableFirstSystemOther) std::swap(src, dst);
  env.ownEntriesA = std::move(src);
  env.ownEntriesB = std::move(dst);
  EngineDescriptionBlock& b = env.descriptions;
  // Entries and counts come from the vectors after the move, so the block points at env's own
  // arrays.
  b.entriesA = env.ownEntriesA.data();
  b.entriesB = env.ownEntriesB.data();
  b.fieldCountA = static_cast<int16_t>(env.ownEntriesA.size());
  b.fieldCountB = static_cast<int16_t>(env.ownEntriesB.size());
  for (int16_t i = 0; i < b.fieldCountA; ++i) InsertInChain(b.entriesA, b.chainHeadA, i);
  for (int16_t i = 0; i < b.fieldCountB; ++i) InsertInChain(b.entriesB, b.chainHeadB, i);
  env.descriptionsFromEngine = false;
  // The result of closing the table is the load's result.
  return table.CloseTableFile();
}

}  // namespace

std::string DescriptionTablePath(const TranslatorEnv& env) {
  std::string path = env.sessionFolder;
  // An empty folder gives the plain relative "tables.itb".
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  if (env.profileInUse) path += std::string(env.profileName) + ".CFG/";
  return path + "tables.itb";
}

FieldDescription* SideEntries(const TranslatorEnv& env, int side) {
  return side == 0 ? env.descriptions.entriesA : env.descriptions.entriesB;
}
int16_t SideCount(const TranslatorEnv& env, int side) {
  return side == 0 ? env.descriptions.fieldCountA : env.descriptions.fieldCountB;
}
int16_t SideHead(const TranslatorEnv& env, int side) {
  return side == 0 ? env.descriptions.chainHeadA : env.descriptions.chainHeadB;
}

// Sorted insertion: walks from head past every entry that sorts before or equal to the new one, so
// equal name and part land after those already there. Example: "Zeta" goes before "alpha" since
// 'Z' sorts below 'a' in byte order.
void InsertInChain(FieldDescription* entries, int16_t& head, int16_t index) {
  FieldDescription& n = entries[index];
  int16_t before = -1, at = head;
  while (at >= 0) {
    const int c = std::strcmp(entries[at].name, n.name);
    if (c > 0 || (c == 0 && entries[at].part > n.part)) break;
    before = at;
    at = entries[at].next;
  }
  n.previous = before;
  n.next = at;
  if (at >= 0) entries[at].previous = index;
  if (before >= 0) {
    entries[before].next = index;
  } else {
    head = index;
  }
}

int32_t LoadDescriptions(TranslatorEnv& env) {
  // The engine's block is used only from context version 14 and when one is given; either way the
  // field list is rebuilt from the new descriptions.
  int32_t r = env.contextVersion >= 14 && env.engineDescriptions != nullptr ? LoadFromEngine(env) : LoadFromTable(env);
  if (r != 0) return r;
  return BuildFieldList(env);
}

// Only env's own vectors are freed; an engine's arrays are left alone, and the pointers, counts
// and heads are reset.
void ReleaseDescriptions(TranslatorEnv& env) {
  env.ownEntriesA.clear();
  env.ownEntriesA.shrink_to_fit();
  env.ownEntriesB.clear();
  env.ownEntriesB.shrink_to_fit();
  env.descriptionsFromEngine = false;
  env.descriptions.entriesA = env.descriptions.entriesB = nullptr;
  env.descriptions.fieldCountA = env.descriptions.fieldCountB = 0;
  env.descriptions.chainHeadA = env.descriptions.chainHeadB = -1;
  env.fieldList.clear();
  env.callbacks.fieldList = env.callbacks.fieldListHandle = nullptr;
  env.recordKindFieldCount = 0;
}

int32_t FieldNameByIndex(const TranslatorEnv& env, int32_t index, char* out, size_t size) {
  if (index < 0 || size_t(index) >= env.fieldList.size()) return 0;
  CopyText(out, size, env.fieldList[size_t(index)].name);
  // The mapped flag is the result, so 0 can mean either an unmapped field or an index outside the
  // list.
  return env.fieldList[size_t(index)].mapped;
}

int32_t DisplayNameOf(const TranslatorEnv& env, const char* fieldName, char* out, size_t size) {
  const int side = env.fieldListFromSideA ? 0 : 1;
  const FieldDescription* entries = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  int guard = 0;
  // The first match in chain order wins, which for a field of several parts is its part 1.
  for (int16_t i = SideHead(env, side); i >= 0 && i < count && guard <= count; i = entries[i].next, ++guard) {
    if (::strcasecmp(entries[i].name, fieldName) == 0) {
      CopyText(out, size, entries[i].displayName);
      return 0;
    }
  }
  return -1;
}

}  // namespace translator
