/*
 * Tests the table file in two ways. First it checks TableFile against a file assembled byte by
 * byte. Then it round-trips files from WriteNewTableFile through TableFile and BlockFile. The
 * cases cover reading systems, field lists, maps and character maps, and building working maps
 * from the dictionary and from templates through a hub system. They also cover growing the index
 * and the map table, and surviving a writer that is killed. Each test that opens tables.itb in the
 * current directory writes that file first, so no test depends on another's leftovers. The edge
 * cases share one test body and run in order, each behind a SCOPED_TRACE naming it.
 */
#include "translator/runtime/table_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/fs.h"

namespace translator {
namespace {

namespace fs = platform::fs;
using Bytes = std::vector<uint8_t>;

// ---- A hand-typed file -------------------------------------------------------------------------------------
// The golden file is assembled here field by field from the file's documented layouts: the only help is
// appending a block (u32 length, u32 reference count, data) and little-endian numbers.
struct Golden {
  // Starts with 28 zero bytes so the first block lands at offset 28, right after the block file
  // header that golden() fills in last, once the index offset is known.
  Bytes bytes = Bytes(28, 0);
  // Returns the offset of the block's 8-byte header, not of its data; that is the value the array
  // entries and index slots below are given.
  uint32_t block(const Bytes& data, uint32_t refs) {
    uint32_t at = static_cast<uint32_t>(bytes.size());
    le32(static_cast<uint32_t>(data.size()));
    le32(refs);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return at;
  }
  void le16(uint16_t v) { bytes.push_back(v & 0xFF), bytes.push_back(v >> 8); }
  void le32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
};
// These overwrite in place, unlike Golden's appenders, so the buffer must already reach at + 2 or
// at + 4.
void put16(Bytes& b, size_t at, uint16_t v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; }
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies without the terminator, so the text ends only because the buffer is zero-filled; callers
// pass names shorter than their field.
void putText(Bytes& b, size_t at, const char* s) {
  for (size_t i = 0; s[i]; ++i) b[at + i] = static_cast<uint8_t>(s[i]);
}

// One record of 1536 bytes: the 1260-byte head plus one 276-byte section. It is also the largest
// block, hence 1536 in the block file header.
Bytes systemRecord(uint16_t sectionId, uint16_t type, uint16_t subType) {
  Bytes r(1260 + 276, 0);
  putText(r, 0, "Golden");
  put16(r, 428, 1);            // section count
  put16(r, 1260, sectionId);   // section +0 id
  put16(r, 1262, type);        // +2 type
  put16(r, 1264, subType);     // +4 sub-type
  r[1260 + 236] = 0x02;        // +236 active
  return r;
}

Bytes fieldList(uint16_t system, uint16_t section, const char* name, const char* field0, int32_t code0,
                const char* field1, int32_t code1) {
  // Two rows: a 76-byte list head plus 164 bytes a row, 404 bytes in all, which FieldListSize(0)
  // must report.
  Bytes l(76 + 2 * 164, 0);
  put16(l, 0, 2);        // fields
  put16(l, 2, system);   // system id
  put16(l, 4, section);  // section id
  put16(l, 6, 0);        // section type: appointment
  putText(l, 8, name);
  for (int i = 0; i < 2; ++i) {
    size_t row = 76 + 164 * i;
    putText(l, row, i == 0 ? field0 : field1);  // +0 field name
    put16(l, row + 64, 1);                      // part 1
    put16(l, row + 66, 0xFFFF);                 // partner -1
    l[row + 68] = 'D';                          // type letter
    put32(l, row + 152, static_cast<uint32_t>(i == 0 ? code0 : code1));  // map code
  }
  return l;
}

struct GoldenFile {
  Bytes bytes;
  Bytes list0;
};

GoldenFile golden() {
  Golden g;
  uint32_t sys2 = g.block(systemRecord(5, 0, 0), 0);
  uint32_t sys3 = g.block(systemRecord(7, 0, 0), 0);
  Bytes l0 = fieldList(2, 5, "Alpha dates", "Start", 17020, "End", 17040);
  Bytes l1 = fieldList(3, 7, "Beta dates", "Begin", 17020, "Finish", 17040);
  uint32_t list0 = g.block(l0, 0);
  uint32_t list1 = g.block(l1, 0);
  // 72 bytes of map head plus two 2-byte targets, one per field of source list 0.
  Bytes map(72 + 4, 0);
  put16(map, 0, 0);  // source list
  put16(map, 2, 1);  // target list
  putText(map, 4, "Template");
  put32(map, 68, 0x20);      // built from a template
  put16(map, 72, 0);         // Start -> Begin
  put16(map, 74, 1);         // End -> Finish
  uint32_t map1 = g.block(map, 1);
  // 324 bytes: the 68-byte head and an identity table with only 'a' sent to 'A'; 324 is the least
  // length ReadCharacterMap accepts.
  Bytes chars(68 + 256, 0);
  for (int i = 0; i < 256; ++i) chars[68 + i] = static_cast<uint8_t>(i);
  chars[68 + 'a'] = 'A';
  uint32_t char1 = g.block(chars, 0);
  Bytes a(12, 0);  // systems 1 (absent), 2, 3
  // Entry 0 stays 0, so system 1 reads as absent while systems 2 and 3 are present.
  put32(a, 4, sys2);
  put32(a, 8, sys3);
  uint32_t arrayA = g.block(a, 0);
  Bytes b(32, 0);  // two field-list entries
  // Each 16-byte entry holds system id, section type 0, field count 2, checksum at +6 and block
  // offset at +8. The checksums are computed from the very bytes stored as list0 and list1.
  put16(b, 0, 2), put16(b, 2, 0), put16(b, 4, 2), put32(b, 8, list0);
  put16(b, 16, 3), put16(b, 18, 0), put16(b, 20, 2), put32(b, 24, list1);
  put16(b, 6, static_cast<uint16_t>(FieldListChecksum(l0)));
  put16(b, 22, static_cast<uint16_t>(FieldListChecksum(l1)));
  uint32_t arrayB = g.block(b, 0);
  Bytes c(16, 0);  // map 1: 2/5 -> 3/7
  // In MapDescriptor's order after the unstored number: data map 1 (itself), parent -1, systems 2
  // and 3, sections 5 and 7.
  put16(c, 0, 1), put16(c, 2, 0xFFFF), put16(c, 4, 2), put16(c, 6, 3), put16(c, 8, 5), put16(c, 10, 7);
  // The same flags the working map built in the dictionary test carries, and what ReadMap returns
  // for map 1.
  put16(c, 12, 0x112);
  uint32_t arrayC = g.block(c, 0);
  Bytes d(4, 0);
  put32(d, 0, char1);
  uint32_t arrayD = g.block(d, 0);
  Bytes h(128, 0);
  put16(h, 0, 0xB0BD), put16(h, 2, 4);  // magic, version
  put16(h, 8, 3);                       // systems
  put16(h, 10, 2), put16(h, 12, 2);     // field lists in use, entries
  put16(h, 14, 1), put16(h, 16, 1);     // maps in use, entries
  put32(h, 20, arrayA), put32(h, 24, arrayB), put32(h, 28, arrayC), put32(h, 32, arrayD);
  put16(h, 38, 1);  // character maps
  // The table header's block is referenced once, by slot 0; with map 1's single reference that
  // makes the 2 slot references written below.
  uint32_t head = g.block(h, 1);
  // The index follows the last block: three 4-byte entries, matching magic 0x0F0F.
  uint32_t index = static_cast<uint32_t>(g.bytes.size());
  g.le32(head);  // slot 0
  g.le32(map1);  // slot 1
  g.le32(0);     // slot 2 free
  Bytes& f = g.bytes;
  // Block file header last: magic, version 4, 3 slots, largest block 1536 and the index offset. It
  // also holds 11 blocks (two systems, two lists, the map, the character map, four arrays and the
  // table header) and 2 slot references. Bytes lost stays 0.
  put16(f, 0, 0x0F0F), put16(f, 2, 4), put32(f, 4, 3), put32(f, 8, 1536), put32(f, 12, 11), put32(f, 16, 2);
  put32(f, 20, index);
  return {f, l0};
}

void writeBytes(const std::string& path, const Bytes& b) {
  // ASSERT_TRUE returns only from this helper; the calling test goes on and fails at its next
  // check.
  ASSERT_TRUE(fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size())).ok());
}
Bytes readBytes(const std::string& path) {
  // Reads up to 16 MiB; a missing file gives empty bytes, so a comparison fails instead of
  // crashing.
  auto s = fs::readFile(path, 1 << 24);
  return s ? Bytes(s->begin(), s->end()) : Bytes{};
}

TEST(TableFile, ReadsAHandTypedFileFieldByField) {
  auto g = golden();
  writeBytes("tables.itb", g.bytes);
  TableFile t;
  ASSERT_EQ(t.OpenTableFile("Tables.ITB", 0), 0) << t.lastErrorText();  // names resolve ignoring case
  EXPECT_FALSE(t.HasSystem(1));
  ASSERT_TRUE(t.HasSystem(2));
  auto s2 = t.ReadSystemRecord(2);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->name, "Golden");
  ASSERT_EQ(s2->sections.size(), 1u);
  EXPECT_EQ(s2->sections[0].id, 5);
  EXPECT_TRUE(s2->sections[0].active);
  // Two lists in use; list 1 belongs to system 3, and list 0 is the 404 bytes fieldList built.
  EXPECT_EQ(t.FieldListCount(), 2);
  EXPECT_EQ(t.FieldListSystem(1), 3);
  EXPECT_EQ(t.FieldListSize(0), 76u + 2 * 164);
  auto l0 = t.ReadFieldList(0);
  ASSERT_TRUE(l0);
  EXPECT_EQ(l0->nameText(), "Alpha dates");
  EXPECT_EQ(l0->sectionId, 5);
  EXPECT_EQ(l0->rows[1].nameText(), "End");
  EXPECT_EQ(l0->rows[1].mapCode, 17040);
  EXPECT_EQ(l0->rows[1].type, 'D');
  // Re-encoding must give back the exact hand-typed bytes, so the codec drops and reorders
  // nothing.
  EXPECT_EQ(l0->encode(), g.list0);
  MapDescriptor m;
  MapBlock block;
  ASSERT_EQ(t.ReadMap(1, &m, &block), 0);
  EXPECT_EQ(m.flags, 0x112);
  EXPECT_EQ(m.parent, -1);
  EXPECT_EQ(block.nameText(), "Template");
  EXPECT_EQ(block.targets, (std::vector<int16_t>{0, 1}));
  std::array<uint8_t, 256> fwd{}, rev{};
  // Both tables get map 1's table: 'a' goes to 'A' and every other byte, such as 'b', to itself.
  ASSERT_EQ(LoadCharacterMaps(t, 1, fwd, rev), 0);
  EXPECT_EQ(fwd['a'], 'A');
  EXPECT_EQ(rev['b'], 'b');
  int32_t direction = -1;
  // Map 1 runs from 2/5 to 3/7, so asking that way gives direction 0, while asking 3/7 to 2/5
  // finds the same map swapped, direction 1.
  EXPECT_EQ(t.FindMap(2, 5, 3, 7, direction), 1);
  EXPECT_EQ(direction, 0);
  EXPECT_EQ(t.FindMap(3, 7, 2, 5, direction), 1);
  EXPECT_EQ(direction, 1);
  EXPECT_EQ(t.CloseTableFile(), 0);
  EXPECT_EQ(readBytes("tables.itb"), g.bytes);  // a read-only session writes nothing
}

// The hand-typed file is also the first seed of the table-file fuzzer; NIMBO_REGENERATE_SEEDS=1 rewrites it.
TEST(TableFile, TheFuzzerSeedIsTheHandTypedFile) {
  // The corpus directory comes from TRANSLATOR_FUZZ_CORPUS; the stored seed must stay byte-equal
  // to golden(), so any change to the hand-typed layout needs the seed rewritten.
  std::string seed = std::string(TRANSLATOR_FUZZ_CORPUS) + "/translation_table/golden.itb";
  Bytes bytes = golden().bytes;
  if (std::getenv("NIMBO_REGENERATE_SEEDS")) writeBytes(seed, bytes);
  EXPECT_EQ(readBytes(seed), bytes) << seed;
}

// Slot 0 of systems is left empty, so id 1 is absent. Alpha (2) has active sections 5 and 6; Beta
// (3) has active 7 and inactive 8. The two lists pair fields only by equal map codes, in different
// orders.
NewTableContents twoSystems() {
  NewTableContents c;
  c.systems.resize(3);
  c.systems[1] = {"Alpha", {{5, 0, 0, true}, {6, 3, 0, true}}};
  c.systems[2] = {"Beta", {{7, 0, 0, true}, {8, 3, 0, false}}};
  auto list = [](int16_t system, int16_t section, std::vector<std::pair<const char*, int32_t>> fields) {
    FieldList l;
    l.systemId = system;
    l.sectionId = section;
    l.sectionType = 0;
    l.setName(std::string("list ") + std::to_string(system));
    for (auto& [name, code] : fields) {
      FieldRow r;
      r.setName(name);
      r.mapCode = code;
      l.rows.push_back(r);
    }
    return l;
  };
  // Alpha's four fields against Beta's three: Date, Time and Text have a partner with the same
  // code, Memo has none.
  c.lists.push_back(list(2, 5, {{"Date", 17020}, {"Time", 17030}, {"Memo", 17260}, {"Text", 17230}}));
  c.lists.push_back(list(3, 7, {{"Text", 17230}, {"When", 17020}, {"At", 17030}}));
  std::array<uint8_t, 256> identity{};
  for (int i = 0; i < 256; ++i) identity[i] = static_cast<uint8_t>(i);
  // One identity character map, so character map 1 exists but changes nothing.
  c.charMaps.push_back(identity);
  return c;
}

TEST(TableFile, WriterAndReaderRoundTrip) {
  NewTableContents c = twoSystems();
  NewTableContents::Map m;
  // Aggregate order: number and dataMap (both assigned by the writer), parent, systems 2 and 3,
  // sections 5 and 7, flags, then kept 9, which must survive the round trip.
  m.descriptor = {0, 0, -1, 2, 3, 5, 7, kMapTemplate, 9};
  m.block.sourceList = 0;
  m.block.targetList = 1;
  m.block.setName("Default");
  m.block.flags = kBlockTemplate;
  m.block.targets = {1, 2, -1, 0};
  c.maps.push_back(m);
  ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
  TableFile t;
  ASSERT_EQ(t.OpenTableFile("tables.itb", 1), 0) << t.lastErrorText();
  EXPECT_EQ(t.ReadSystemRecord(3)->sections.size(), 2u);
  EXPECT_FALSE(t.ReadSystemRecord(3)->sections[1].active);
  EXPECT_EQ(t.ReadFieldList(1)->encode(), c.lists[1].encode());
  EXPECT_EQ(t.FieldListEntryAt(0)->checksum, FieldListChecksum(c.lists[0].encode()));
  MapDescriptor d;
  MapBlock b;
  ASSERT_EQ(t.ReadMap(1, &d, &b), 0);
  EXPECT_EQ(d.kept, 9);
  EXPECT_EQ(b.targets, m.block.targets);
  // The single map is the template, so the highest template map is 1.
  EXPECT_EQ(t.HighestTemplateMap(), 1);
  // A change survives close and reopen.
  ASSERT_EQ(t.WriteFilterRecord(4, Bytes{1, 2, 3}), 0);
  // Filter 4 is written with ids 1 to 3 left without records, so ReadFilterRecord(3) fails after
  // reopen. Lists 0 and 1 are in use, so the next free field-list index is 2.
  int32_t slot = t.NewFieldListSlot();
  ASSERT_EQ(slot, 2);
  ASSERT_EQ(t.WriteFieldList(slot, c.lists[0]), 0);
  ASSERT_EQ(t.CloseTableFile(), 0);
  ASSERT_EQ(t.OpenTableFile("tables.itb", 0), 0) << t.lastErrorText();
  // Three lists now: the two written and the copy of list 0 stored in slot 2.
  EXPECT_EQ(t.FieldListCount(), 3);
  EXPECT_EQ(t.ReadFieldList(2)->encode(), c.lists[0].encode());
  EXPECT_EQ(*t.ReadFilterRecord(4), (Bytes{1, 2, 3}));
  EXPECT_FALSE(t.ReadFilterRecord(3));
  EXPECT_EQ(t.ReadMap(1, &d, &b), 0);
  EXPECT_EQ(b.nameText(), "Default");
}

TEST(TableFile, BuildsMapsFromTheDictionaryWithACopiedList) {
  NewTableContents c = twoSystems();
  c.lists[1].sectionId = 9;  // Beta has a list only for another section: it is copied for section 7
  ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
  TableFile t;
  ASSERT_EQ(t.OpenTableFile("tables.itb", 2), 0);
  int32_t direction = -1;
  // Mode 2 on a writable file opens read-write. No map exists, so FindMap builds a template from
  // the dictionary plus the working map it returns.
  int32_t working = t.FindMap(2, 5, 3, 7, direction);
  ASSERT_GT(working, 0) << t.lastErrorText();
  EXPECT_EQ(direction, 0);
  MapDescriptor wd, td;
  MapBlock wb, tb;
  ASSERT_EQ(t.ReadMap(working, &wd, &wb), 0);
  int32_t templ = t.HighestTemplateMap();
  ASSERT_EQ(t.ReadMap(templ, &td, &tb), 0);
  EXPECT_EQ(td.flags, kMapFromDictionary);
  EXPECT_EQ(tb.flags, kBlockTemplate);
  EXPECT_EQ(tb.nameText(), "Default");
  EXPECT_EQ(wd.flags, 0x112);
  EXPECT_EQ(wb.flags, kBlockFromTemplate);
  EXPECT_EQ(wb.nameText(), "Template");
  EXPECT_EQ(wd.sourceSystem, 2);
  EXPECT_EQ(wd.targetSection, 7);
  // Date -> When, Time -> At, Memo unpaired, Text -> Text.
  EXPECT_EQ(wb.targets, (std::vector<int16_t>{1, 2, -1, 0}));
  // The working block's target list is the copy made for section 7: Beta's list name with "
  // <Copy>" added, section id 7, marked '1'.
  auto copy = t.ReadFieldList(wb.targetList);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->nameText(), "list 3 <Copy>");
  EXPECT_EQ(copy->sectionId, 7);
  EXPECT_EQ(t.FieldListEntryAt(wb.targetList)->mark, '1');
  ASSERT_EQ(t.CloseTableFile(), 0);
  // Reopened read-only, the built maps are found from the file itself, in either direction.
  ASSERT_EQ(t.OpenTableFile("tables.itb", 0), 0);
  EXPECT_EQ(t.FindMap(3, 7, 2, 5, direction), working);
  EXPECT_EQ(direction, 1);
  EXPECT_EQ(t.FindMap(2, 6, 3, 8, direction), 0);  // Beta's address section is not active
  EXPECT_EQ(t.TableError(), kTableNoMap);
}

TEST(TableFile, BuildsMapsFromTemplatesThroughTheHub) {
  NewTableContents c;
  c.systems.resize(3);
  // System 1 serves as the hub: each template maps one system's section onto hub section 1 and its
  // list 0.
  c.systems[0] = {"Hub", {{1, 0, 0, true}}};
  c.systems[1] = {"Alpha", {{5, 0, 0, true}}};
  c.systems[2] = {"Beta", {{7, 0, 0, true}}};
  auto list = [](int16_t system, int16_t section, std::vector<int16_t> parts) {
    FieldList l;
    l.systemId = system;
    l.sectionId = section;
    for (int16_t p : parts) {
      FieldRow r;
      r.part = p;
      l.rows.push_back(r);
    }
    return l;
  };
  // Alpha: A, B (two parts), C, D (two parts). Hub: fields 0..4. Beta: X, Y, Z.
  c.lists.push_back(list(1, 1, {1, 1, 1, 1, 1}));
  // Parts form groups: Alpha rows 1-2 and 4-5 are each one field split into part 1 then part 2.
  c.lists.push_back(list(2, 5, {1, 1, 2, 1, 1, 2}));
  c.lists.push_back(list(3, 7, {1, 1, 1}));
  auto templ = [](int16_t system, int16_t section, int16_t list, std::vector<int16_t> targets) {
    NewTableContents::Map m;
    // Target system 1 and target section 1 are the hub; each template block maps onto list 0.
    m.descriptor = {0, 0, -1, system, 1, section, 1, kMapTemplate, 0};
    m.block.sourceList = list;
    m.block.targetList = 0;
    m.block.flags = kBlockTemplate;
    m.block.targets = std::move(targets);
    return m;
  };
  c.maps.push_back(templ(2, 5, 1, {0, 1, 2, -1, 3, 4}));  // A->h0, B->h1,h2, C none, D->h3,h4
  c.maps.push_back(templ(3, 7, 2, {0, 1, 3}));            // X->h0, Y->h1, Z->h3; nothing reaches h2 or h4
  ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
  TableFile t;
  ASSERT_EQ(t.OpenTableFile("tables.itb", 1), 0);
  int32_t direction = -1;
  int32_t n = t.FindMap(2, 5, 3, 7, direction);
  // Maps 1 and 2 are the templates, so the built working map numbers above 2.
  ASSERT_GT(n, 2) << t.lastErrorText();
  MapDescriptor d;
  MapBlock b;
  ASSERT_EQ(t.ReadMap(n, &d, &b), 0);
  EXPECT_EQ(d.flags, 0x110);
  EXPECT_EQ(b.flags, kBlockFromTemplate);
  // Target list 2 is Beta's list.
  EXPECT_EQ(b.targetList, 2);
  // A->X; B half-mapped: dropped whole; C none; D mapped through its first part only... but its second part
  // reaches nothing, so the group is dropped too.
  EXPECT_EQ(b.targets, (std::vector<int16_t>{0, -1, -1, -1, -1, -1}));
}

TEST(TableFile, SplitGroupsMappedWholeKeepTheirFirstPart) {
  NewTableContents c;
  c.systems.resize(3);
  c.systems[0] = {"Hub", {{1, 0, 0, true}}};
  c.systems[1] = {"Alpha", {{5, 0, 0, true}}};
  c.systems[2] = {"Beta", {{7, 0, 0, true}}};
  FieldList hub, alpha, beta;
  hub.systemId = 1, hub.sectionId = 1, hub.rows.resize(3);
  alpha.systemId = 2, alpha.sectionId = 5, alpha.rows.resize(3);
  // Rows 1 and 2 form one two-part group; row 0 keeps the default part.
  alpha.rows[1].part = 1, alpha.rows[2].part = 2;
  beta.systemId = 3, beta.sectionId = 7, beta.rows.resize(3);
  c.lists = {hub, alpha, beta};
  NewTableContents::Map t1, t2;
  t1.descriptor = {0, 0, -1, 2, 1, 5, 1, kMapTemplate, 0};
  // Block aggregate: source list 1, target list 0 (the hub), no name, template flags, then the
  // targets.
  t1.block = {1, 0, {}, kBlockTemplate, {0, 1, 2}};
  t2.descriptor = {0, 0, -1, 3, 1, 7, 1, kMapTemplate, 0};
  // Beta row 0 goes to hub 2, row 1 to hub 0 and row 2 to hub 1. Composed: Alpha 0 -> hub 0 ->
  // Beta 1, Alpha 1 -> hub 1 -> Beta 2, Alpha 2 -> hub 2 -> Beta 0.
  t2.block = {2, 0, {}, kBlockTemplate, {2, 0, 1}};
  c.maps = {t1, t2};
  ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
  TableFile t;
  ASSERT_EQ(t.OpenTableFile("tables.itb", 1), 0);
  int32_t direction = -1;
  int32_t n = t.FindMap(2, 5, 3, 7, direction);
  ASSERT_GT(n, 0) << t.lastErrorText();
  MapBlock b;
  ASSERT_EQ(t.ReadMap(n, nullptr, &b), 0);
  // Row 0 maps to Beta 1. The group's first part (row 1) keeps Beta 2, and its second part (row 2)
  // is set to -1 even though hub 2 reaches Beta 0.
  EXPECT_EQ(b.targets, (std::vector<int16_t>{1, 2, -1}));
}

// ---- Edge cases ------------------------------------------------------------------------------------------------

uint32_t u32At(const Bytes& b, size_t at) {
  // The top byte is widened to uint32_t before the 24-bit shift so a byte of 0x80 or more does not
  // shift into an int's sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

TEST(TableFile, EdgeCases) {
  const struct {
    const char* name;
    std::function<void()> run;
  } kCases[] = {
      {"a 0x0B0F file keeps its second index array through a grow",
       [] {
         NewTableContents c = twoSystems();
         c.blockMagic = kBlockMagic8;
         c.extraSlots = 2;  // three slots
         ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
         Bytes f = readBytes("tables.itb");
         uint32_t index = u32At(f, 20);
         // In the 0x0B0F form the index holds the three slot offsets (12 bytes) and then the
         // second array, so these writes land in its three entries.
         for (int i = 0; i < 3; ++i) put32(f, index + 12 + 4 * i, 0xA0 + i);  // the second array
         writeBytes("tables.itb", f);
         BlockFile b;
         ASSERT_EQ(b.OpenBlockFile("tables.itb", 1), 0) << b.lastErrorText();
         // GrowIndex adds slots: 3 + 4 = 7, so the flat index becomes 7 x 2 = 14 words. The new
         // slots 3..6 are zero, and the second array moves to words 7..9.
         ASSERT_EQ(b.GrowIndex(4), 0);
         ASSERT_EQ(b.index().size(), 14u);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(b.index()[7 + i], 0xA0u + i);
         for (int i = 3; i < 7; ++i) EXPECT_EQ(b.index()[i], 0u);
         ASSERT_EQ(b.CloseBlockFile(), 0);
         // Reopened, the header says 7 slots and word 8 still holds 0xA1, the second entry of the
         // second array.
         ASSERT_EQ(b.OpenBlockFile("tables.itb", 0), 0);
         EXPECT_EQ(b.header().slots, 7);
         EXPECT_EQ(b.index()[8], 0xA1u);
         // A TableFile still opens the grown 8-byte-form file.
         TableFile t;
         EXPECT_EQ(t.OpenTableFile("tables.itb", 0), 0) << t.lastErrorText();
       }},
      {"an index over 32,767 bytes is read and written in pieces",
       [] {
         NewTableContents c = twoSystems();
         // 9,001 slots (slot 0 plus 9,000 extra) make a 36,004-byte index.
         c.extraSlots = 9000;
         ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
         BlockFile b;
         ASSERT_EQ(b.OpenBlockFile("tables.itb", 1), 0);
         uint32_t at = b.AppendBlock(Bytes(10, 7));
         // Slots 8191, 8192 and 8193 sit on either side of byte 32,768 of the index (8192 x 4),
         // and 9000 is the last slot.
         for (int32_t slot : {8191, 8192, 8193, 9000}) ASSERT_EQ(b.LinkBlock(slot, at), 0);
         ASSERT_EQ(b.CloseBlockFile(), 0);
         ASSERT_EQ(b.OpenBlockFile("tables.itb", 0), 0);
         for (int32_t slot : {8191, 8192, 8193, 9000}) EXPECT_EQ(b.SlotOffset(slot), at);
         EXPECT_EQ(b.SlotOffset(8190), 0u);
         // Four links plus slot 0's one reference to the table header; twoSystems has no maps.
         EXPECT_EQ(b.header().slotReferences, 4 + 1);
       }},
      {"a shorter rewrite stays in place, a longer one moves to the end",
       [] {
         ASSERT_EQ(WriteNewTableFile("tables.itb", twoSystems()), 0);
         BlockFile b;
         ASSERT_EQ(b.OpenBlockFile("tables.itb", 1), 0);
         uint32_t at = b.AppendBlock(Bytes(100, 1));
         int32_t blocks = b.header().blocks, lost = b.header().bytesLost;
         // A 60-byte rewrite of a 100-byte block keeps its offset and counts the 40 spare bytes as
         // lost.
         EXPECT_EQ(b.RewriteBlock(at, Bytes(60, 2)), at);
         EXPECT_EQ(b.BlockLength(at), 60u);
         EXPECT_EQ(b.header().bytesLost, lost + 40);
         // 200 bytes do not fit in the old 100, so the block moves past the end, yet the block
         // count does not change.
         uint32_t moved = b.RewriteBlock(at, Bytes(200, 3));
         EXPECT_GT(moved, at);
         EXPECT_EQ(b.BlockLength(moved), 200u);
         EXPECT_EQ(b.header().blocks, blocks);
         Bytes back(200);
         EXPECT_EQ(b.ReadBlock(moved, back), 200u);
         EXPECT_EQ(back, Bytes(200, 3));
       }},
      {"slot 0 of 127 or 129 bytes, or a table version of 3 or 5, is not a table file",
       [] {
         for (int variant = 0; variant < 4; ++variant) {
           SCOPED_TRACE(variant);
           Bytes f = golden().bytes;
           // Slot 0's offset: read the index offset at byte 20, then the index's first entry.
           uint32_t head = u32At(f, u32At(f, 20));  // slot 0
           // Variants 0 and 1 change the block's length field. Variants 2 and 3 change the table
           // version at byte 2 of the table header, which starts 8 bytes into the block.
           if (variant < 2) put32(f, head, variant == 0 ? 127 : 129);
           else put16(f, head + 8 + 2, variant == 2 ? 3 : 5);
           writeBytes("tables.itb", f);
           TableFile t;
           EXPECT_EQ(t.OpenTableFile("tables.itb", 0), kTableNotTableFile);
           EXPECT_NE(t.lastErrorText().find("tables.itb"), std::string::npos) << t.lastErrorText();
         }
       }},
      {"read-only: a missing map is 52 and the file is untouched",
       [] {
         ASSERT_EQ(WriteNewTableFile("tables.itb", twoSystems()), 0);
         // With the read-only attribute set, mode 2 falls back to read-only, so FindMap cannot
         // build the missing map.
         ASSERT_TRUE(fs::setReadOnly("tables.itb", true).ok());
         Bytes before = readBytes("tables.itb");
         TableFile t;
         ASSERT_EQ(t.OpenTableFile("tables.itb", 2), 0);
         EXPECT_FALSE(t.writable());
         int32_t direction = 0;
         EXPECT_EQ(t.FindMap(2, 5, 3, 7, direction), 0);
         EXPECT_EQ(t.TableError(), kTableNoMap);
         EXPECT_EQ(t.CloseTableFile(), 0);
         EXPECT_EQ(readBytes("tables.itb"), before);
         // The attribute is cleared so later cases can rewrite tables.itb.
         ASSERT_TRUE(fs::setReadOnly("tables.itb", false).ok());
       }},
      {"map 9,999 grows the map table to 10,511 entries; 10,000 is refused",
       [] {
         ASSERT_EQ(WriteNewTableFile("tables.itb", twoSystems()), 0);
         TableFile t;
         ASSERT_EQ(t.OpenTableFile("tables.itb", 1), 0);
         // No targets are given, yet the stored block has 72 + 2 x 4 bytes: one target for each of
         // source list 0's four fields.
         MapBlock block{0, 1, {}, 0, {}};
         MapDescriptor d{0, 0, -1, 2, 3, 5, 7, 0x110, 0};
         EXPECT_EQ(t.WriteMap(10000, &d, &block), kTableNoEntry);
         ASSERT_EQ(t.WriteMap(9999, &d, &block), 0) << t.lastErrorText();
         // 10,511 is 512 entries beyond map 9,999.
         EXPECT_EQ(t.MapTableSize(), 10511);
         EXPECT_EQ(t.WriteMap(9999, &d, &block), kTableNoEntry);  // the slot is taken
         ASSERT_EQ(t.CloseTableFile(), 0);
         ASSERT_EQ(t.OpenTableFile("tables.itb", 0), 0);
         EXPECT_TRUE(t.HasMap(9999));
         EXPECT_EQ(t.MapLength(9999), 72u + 2 * 4);
       }},
      {"empty arrays open (no maps, no character maps, no field lists)",
       [] {
         NewTableContents c;
         c.systems.resize(2);
         // Only system 2, with one active section of type 4; no lists, maps or character maps.
         c.systems[1] = {"Only", {{1, 4, 0, true}}};
         ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
         TableFile t;
         ASSERT_EQ(t.OpenTableFile("tables.itb", 0), 0) << t.lastErrorText();
         EXPECT_EQ(t.CharacterMapCount(), 0);
         std::array<uint8_t, 256> fwd{}, rev{};
         // Id 0 asks for identity, so both tables map each byte to itself and the result is 0; id
         // 1 does not exist, so the result is 4026.
         EXPECT_EQ(LoadCharacterMaps(t, 0, fwd, rev), 0);
         EXPECT_EQ(fwd[200], 200);
         EXPECT_EQ(LoadCharacterMaps(t, 1, fwd, rev), 4026);
       }},
      {"a character-map block under 324 bytes is 4026",
       [] {
         Bytes f = golden().bytes;
         // The character map is the block before array A; its length field sits 8 + 324 bytes before it.
         size_t arrayA = u32At(f, u32At(f, u32At(f, 20)) + 8 + 20);
         size_t charMap = arrayA - 8 - 324;
         ASSERT_EQ(u32At(f, charMap), 324u);
         // Only the length field shrinks; array A keeps its offset, so the file still opens and
         // only the character map read fails.
         put32(f, charMap, 323);
         writeBytes("tables.itb", f);
         TableFile t;
         ASSERT_EQ(t.OpenTableFile("tables.itb", 0), 0);
         std::array<uint8_t, 256> fwd{}, rev{};
         EXPECT_EQ(LoadCharacterMaps(t, 1, fwd, rev), 4026);
         // fwd started zero-filled, so 'a' here shows the tables were set to identity even though
         // the load failed.
         EXPECT_EQ(fwd['a'], 'a');
       }},
      {"counts and offsets past the end of the file are refused",
       [] {
         for (int variant = 0; variant < 3; ++variant) {
           SCOPED_TRACE(variant);
           Bytes f = golden().bytes;
           // 30,000 slots need a 120,000-byte index, more than the file holds. The next variant
           // leaves no bytes for the index, and the last cuts the 28-byte header to 20.
           if (variant == 0) put32(f, 4, 30000);                        // slots past the file
           if (variant == 1) put32(f, 20, static_cast<uint32_t>(f.size()));  // index at the end
           if (variant == 2) f.resize(20);                              // header cut
           writeBytes("tables.itb", f);
           TableFile t;
           EXPECT_NE(t.OpenTableFile("tables.itb", 0), 0);
         }
       }},
  };
  // An ASSERT inside a lambda ends only that case; each case rewrites tables.itb, so the next one
  // starts fresh with its own name in the trace.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(TableFile, AProcessKilledAfterAppendingLeavesTheOldFileWhole) {
  NewTableContents c = twoSystems();
  ASSERT_EQ(WriteNewTableFile("tables.itb", c), 0);
  {
    TableFile t;  // one built map pair, closed properly
    ASSERT_EQ(t.OpenTableFile("tables.itb", 1), 0);
    int32_t direction = 0;
    // The dictionary build makes template map 1 and working map 2, which this close commits.
    ASSERT_GT(t.FindMap(2, 5, 3, 7, direction), 0);
    ASSERT_EQ(t.CloseTableFile(), 0);
  }
  // The child appends without closing: 590 maps (10 through 599) and 50 field lists, all after the
  // old index. Then it kills itself.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TableFile t;
    // Exit codes 2 and 3 mark a setup failure, which the parent's WIFSIGNALED check tells apart
    // from the kill.
    if (t.OpenTableFile("tables.itb", 1) != 0) _exit(2);
    MapBlock block{0, 1, {}, 0, {}};
    MapDescriptor d{0, 0, -1, 2, 3, 6, 8, 0x110, 0};
    for (int n = 10; n < 600; ++n) {
      if (t.WriteMap(n, &d, &block) != 0) _exit(3);
    }
    for (int i = 0; i < 50; ++i) (void)t.WriteFieldList(t.NewFieldListSlot(), c.lists[0]);
    // SIGKILL ends the process at once: neither CloseTableFile nor the destructor runs, so the
    // 28-byte header still points at the old index.
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  TableFile t;
  // The old index is what opens, so maps 1 and 2 and the two lists are there and nothing the child
  // wrote is.
  ASSERT_EQ(t.OpenTableFile("tables.itb", 1), 0) << t.lastErrorText();
  EXPECT_TRUE(t.HasMap(1));
  EXPECT_TRUE(t.HasMap(2));
  EXPECT_FALSE(t.HasMap(10));
  EXPECT_EQ(t.FieldListCount(), 2);
  int32_t direction = 0;
  EXPECT_EQ(t.FindMap(2, 5, 3, 7, direction), 2);
  // The file takes new work after the crash and keeps it.
  MapBlock block{0, 1, {}, 0, {}};
  MapDescriptor d{0, 0, -1, 2, 3, 6, 8, 0x110, 0};
  // Map 3 is appended after the child's dead bytes; closing writes a new index and header, and the
  // earlier maps stay readable.
  ASSERT_EQ(t.WriteMap(3, &d, &block), 0);
  ASSERT_EQ(t.CloseTableFile(), 0);
  ASSERT_EQ(t.OpenTableFile("tables.itb", 0), 0);
  EXPECT_TRUE(t.HasMap(3));
  EXPECT_TRUE(t.HasMap(2));
}

}  // namespace
}  // namespace translator
