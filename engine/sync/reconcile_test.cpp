// The reconciler's cases as one table: history and exports in, writes, conflicts and held deletions out.
#include "engine/sync/reconcile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "engine/sync/value_spool.h"

namespace cvengine::sync {
namespace {

// Slots: last name, first name, company, e-mail, notes.
FieldMap contactMap() {
  FieldMap m;
  const std::pair<int32_t, const char*> codes[] = {
      {21020, "Last"}, {21035, "First"}, {21000, "Company"}, {21720, "Email"}, {21250, "Notes"}};
  for (const auto& [code, label] : codes) {
    Slot s;
    s.mapCode = code;
    s.label[0] = s.label[1] = label;
    m.slots.push_back(s);
  }
  return m;
}

// "Lee|Ann||ann@x|hi" -> five values.
Values v(const std::string& text) {
  Values out;
  size_t i = 0;
  while (true) {
    size_t bar = text.find('|', i);
    out.push_back(text.substr(i, bar == std::string::npos ? std::string::npos : bar - i));
    if (bar == std::string::npos) break;
    i = bar + 1;
  }
  out.resize(5);
  return out;
}

std::string text(const Values& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "|" : "") + values[i];
  return out;
}

Link link(int64_t id, const std::string& a, const std::string& b, const std::string& values) {
  Link l;
  l.id = id;
  l.uid.set(0, a);
  l.uid.set(1, b);
  l.image(0) = l.image(1) = v(values);
  return l;
}

SideRecord rec(const std::string& uid, const std::string& values, int32_t status = 0) {
  SideRecord r;
  r.uid = uid;
  r.status = status;
  r.values = v(values);
  return r;
}

// What a plan does, sorted: "A add <values>", "B mod <uid> <values>", "A del <uid>", "conflict lost by B: <values>",
// "held A 12", "skipped 1".
std::vector<std::string> describe(const Plan& p) {
  std::vector<std::string> out;
  for (int s = 0; s < 2; ++s) {
    const char* side = s == 0 ? "A" : "B";
    for (const Write& w : p.writes[s]) {
      const Link& l = p.links[w.link];
      switch (w.op) {
        case WriteOp::kAdd: out.push_back(std::string(side) + " add " + text(p.valuesOf(s, w))); break;
        case WriteOp::kModify:
          out.push_back(std::string(side) + " mod " + std::string(l.uid[s]) + " " + text(p.valuesOf(s, w)));
          break;
        case WriteOp::kDelete:
          out.push_back(std::string(side) + " del " + std::string(l.uid[s]));
          break;
      }
    }
    if (p.heldDeletes[s]) out.push_back(std::string("held ") + side + " " + std::to_string(p.heldDeletes[s]));
    if (p.heldBlanks[s]) out.push_back(std::string("held blanks ") + side + " " + std::to_string(p.heldBlanks[s]));
  }
  for (const ConflictEntry& c : p.conflicts) {
    out.push_back(std::string("conflict lost by ") + (c.loserSide == 0 ? "A" : "B") + ": " + text(c.loser));
  }
  if (p.skipped) out.push_back("skipped " + std::to_string(p.skipped));
  std::sort(out.begin(), out.end());
  return out;
}

size_t liveLinks(const Plan& p) {
  size_t n = 0;
  for (size_t i = 0; i < p.links.size(); ++i) n += p.drop[i] ? 0 : 1;
  return n;
}

struct Case {
  const char* name;
  std::vector<Link> links;
  std::vector<SideRecord> a, b;
  std::vector<std::string> expected;
  size_t linksAfter;
  Policy policy = Policy::kPreferA;
  bool deltaA = false, deltaB = false;
  bool slow = false;
  bool completeA = true;
  uint16_t direction = 0;
  bool unionSync = false;
};

std::vector<Link> manyLinks(int n) {
  std::vector<Link> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back(link(i, "a" + std::to_string(i), "b" + std::to_string(i), "P" + std::to_string(i) + "|X|||"));
  }
  return out;
}
std::vector<SideRecord> manyRecords(const char* prefix, int from, int to) {
  std::vector<SideRecord> out;
  for (int i = from; i <= to; ++i) out.push_back(rec(prefix + std::to_string(i), "P" + std::to_string(i) + "|X|||"));
  return out;
}

// Records a1… of a side whose store lost every value (records first..to read as empty), the rest as linked.
std::vector<SideRecord> blankedRecords(int blanked, int total) {
  std::vector<SideRecord> out = manyRecords("a", 1, total);
  for (int i = 0; i < blanked; ++i) out[i].values = v("");
  return out;
}

TEST(EngineReconcile, Cases) {
  const std::string ann = "Lee|Ann||ann@x|", bob = "Roe|Bob||bob@x|";
  std::vector<Case> cases = {
      {"add on A", {}, {rec("a1", ann)}, {}, {"B add " + ann}, 1},
      {"add on B", {}, {}, {rec("b1", bob)}, {"A add " + bob}, 1},
      {"change on A", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann||ann@y|")}, {rec("b1", ann)},
       {"B mod b1 Lee|Ann||ann@y|"}, 1},
      {"change on B, delta export", {link(1, "a1", "b1", ann)}, {}, {rec("b1", "Lee|Ann|Acme|ann@x|", 3)},
       {"A mod a1 Lee|Ann|Acme|ann@x|"}, 1, Policy::kPreferA, true, true},
      {"delete on A (absent from a complete snapshot)", {link(1, "a1", "b1", ann), link(2, "a2", "b2", bob)},
       {rec("a2", bob)}, {rec("b1", ann), rec("b2", bob)}, {"B del b1"}, 1},
      {"delete on B (delta status 2)", {link(1, "a1", "b1", ann)}, {}, {rec("b1", "", 2)}, {"A del a1"}, 0,
       Policy::kPreferA, true, true},
      {"both changed in different fields: merged", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann|Acme|ann@x|")},
       {rec("b1", "Lee|Ann||ann@x|call")},
       {"A mod a1 Lee|Ann|Acme|ann@x|call", "B mod b1 Lee|Ann|Acme|ann@x|call"}, 1},
      {"same field changed on both, prefer A", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann||ann@a|")},
       {rec("b1", "Lee|Ann||ann@b|")}, {"B mod b1 Lee|Ann||ann@a|", "conflict lost by B: Lee|Ann||ann@b|"}, 1},
      {"same field changed on both, prefer B", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann||ann@a|")},
       {rec("b1", "Lee|Ann||ann@b|")}, {"A mod a1 Lee|Ann||ann@b|", "conflict lost by A: Lee|Ann||ann@a|"}, 1,
       Policy::kPreferB},
      {"same field changed on both, skip", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann||ann@a|")},
       {rec("b1", "Lee|Ann||ann@b|")}, {"skipped 1"}, 1, Policy::kSkip},
      {"same field changed on both, keep both", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann||ann@a|")},
       {rec("b1", "Lee|Ann||ann@b|")}, {"A add Lee|Ann||ann@b|", "B add Lee|Ann||ann@a|"}, 2, Policy::kKeepBoth},
      {"same change on both: echo, no write", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann||new@x|")},
       {rec("b1", "Lee|Ann||new@x|")}, {}, 1},
      {"change against delete: re-added", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann|Acme|ann@x|")}, {},
       {"B add Lee|Ann|Acme|ann@x|"}, 1},
      {"delete against change: re-added", {link(1, "a1", "b1", ann)}, {}, {rec("b1", "Lee|Ann||ann@x|note")},
       {"A add Lee|Ann||ann@x|note"}, 1},
      {"re-add already written by an interrupted run: re-linked, no write", {link(1, "a1", "b1", ann)},
       {rec("a1", "Lee|Ann|Acme|ann@x|")}, {rec("b7", "Lee|Ann|Acme|ann@x|")}, {}, 1},
      {"add already written by an interrupted run: matched, no write", {}, {rec("a1", ann)}, {rec("b7", ann)}, {}, 1},
      {"modify written as a new record by an interrupted run, the old one left: re-linked, the old one deleted",
       {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann|Acme|ann@x|")},
       {rec("b1", ann), rec("b7", "Lee|Ann|Acme|ann@x|")}, {"B del b1"}, 1},
      {"a new record not equal to the partner's change is a new record",
       {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann|Acme|ann@x|")},
       {rec("b1", ann), rec("b7", "Lee|Ann|Acme Ltd|ann@x|")},
       {"A add Lee|Ann|Acme Ltd|ann@x|", "B mod b1 Lee|Ann|Acme|ann@x|"}, 2},
      {"delete against delete: link dropped", {link(1, "a1", "b1", ann)}, {}, {}, {}, 0},
      {"slow sync: duplicates matched, uniques added", {},
       {rec("a1", ann), rec("a2", bob), rec("a3", "Poe|Cy|||"), rec("a4", "Only|A|||")},
       {rec("b1", bob), rec("b2", "Poe|Cy|||"), rec("b3", ann), rec("b4", "Only|B|||")},
       {"A add Only|B|||", "B add Only|A|||"}, 5, Policy::kPreferA, false, false, true},
      {"slow sync: key match with differing values merges", {}, {rec("a1", "Lee|Ann||ann@x|from A")},
       {rec("b1", "lee |ANN||ann@x|")}, {"B mod b1 Lee|Ann||ann@x|from A", "conflict lost by B: lee |ANN||ann@x|"}, 1, Policy::kPreferA, false, false, true},
      {"union slow sync: new ids re-linked to orphans, the rest re-added, nothing deleted",
       {link(1, "a1", "b1", ann), link(2, "a2", "b2", bob)}, {rec("a1", ann), rec("a2", bob)}, {rec("b9", ann)},
       {"B add " + bob}, 2, Policy::kPreferA, false, false, true, true, 0, true},
      {"slow sync with the history kept: new ids re-linked, what the side no longer lists is deleted",
       {link(1, "a1", "b1", ann), link(2, "a2", "b2", bob)}, {rec("a1", ann), rec("a2", bob)}, {rec("b9", ann)},
       {"A del a2"}, 1, Policy::kPreferA, false, false, true},
      {"slow sync: a field the side holds cut short is no change",
       {link(1, "a1", "b1", "Lee|Ann||ann@x|a long note")}, {rec("a1", "Lee|Ann||ann@x|a long note")},
       {rec("b1", "Lee|Ann||ann@x|a long")}, {}, 1, Policy::kPreferA, false, false, true},
      {"slow sync: a new id held cut short in a key field re-linked, no write",
       {link(1, "a1", "b1", "Lee|Ann||ann@x|a long note")}, {rec("a1", "Lee|Ann||ann@x|a long note")},
       {rec("b9", "Lee|An||ann@x|")}, {}, 1, Policy::kPreferA, false, false, true},
      {"slow sync: a real change on a re-read record still flows",
       {link(1, "a1", "b1", ann)}, {rec("a1", ann)}, {rec("b1", "Lee|Ann||ann@z|")},
       {"A mod a1 Lee|Ann||ann@z|"}, 1, Policy::kPreferA, false, false, true},
      {"delete guard holds a mass deletion", manyLinks(12), {}, manyRecords("b", 1, 12), {"held B 12"}, 12},
      {"delete guard lets a small deletion through", manyLinks(12), manyRecords("a", 2, 12), manyRecords("b", 1, 12),
       {"B del b1"}, 11},
      {"blank guard holds changes that would empty most records, and adds of empty records", manyLinks(12),
       [] {
         auto a = blankedRecords(12, 12);
         a.push_back(rec("a13", ""));
         return a;
       }(), manyRecords("b", 1, 12), {"held blanks B 12"}, 12},
      {"blank guard lets a few emptied records through", manyLinks(12), blankedRecords(2, 12), manyRecords("b", 1, 12),
       {"B mod b1 ||||", "B mod b2 ||||"}, 12},
      {"blank guard counts records emptied on one side while the other changed a field", manyLinks(12),
       blankedRecords(12, 12), [] {
         auto b = manyRecords("b", 1, 12);
         for (auto& r : b) r.values[2] = "Acme";
         return b;
       }(), {"held blanks B 12"}, 12},
      {"incomplete export never implies deletions", {link(1, "a1", "b1", ann)}, {}, {rec("b1", ann)}, {}, 1,
       Policy::kPreferA, false, false, false, false},
      {"A to B: changes on B are ignored", {link(1, "a1", "b1", ann)}, {rec("a1", ann)}, {rec("b1", "Lee|Ann||b@x|"), rec("b2", bob)},
       {}, 1, Policy::kPreferA, false, false, false, true, 1},
      {"A to B: changes on A flow", {link(1, "a1", "b1", ann)}, {rec("a1", "Lee|Ann||a@x|")}, {rec("b1", ann)},
       {"B mod b1 Lee|Ann||a@x|"}, 1, Policy::kPreferA, false, false, false, true, 1},
  };
  size_t releasedRecords = 0, consumedRecords = 0, emptiedExports = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SideExport ex[2];
    ex[0].records = c.a;
    ex[1].records = c.b;
    ex[0].delta = c.deltaA;
    ex[1].delta = c.deltaB;
    ex[0].slow = ex[1].slow = c.slow;
    ex[0].unionSync = ex[1].unionSync = c.unionSync;
    ex[0].complete = c.completeA;
    ReconcileOptions o;
    o.policy = c.policy;
    o.direction = c.direction;
    Plan p = reconcile(contactMap(), c.links, ex, o);
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(describe(p), expected);
    EXPECT_EQ(liveLinks(p), c.linksAfter);
    // The run's variant, which lets go of the values of each record it plans to add to the other side, plans
    // the same; a record it let go is emptied whole, and no other write reads it (a guard may hold the add).
    SideExport released[2] = {ex[0], ex[1]};
    Plan q = reconcileReleasing(contactMap(), c.links, released, o);
    EXPECT_EQ(describe(q), expected);
    EXPECT_EQ(liveLinks(q), c.linksAfter);
    for (int s = 0; s < 2; ++s) {
      std::vector<bool> read(ex[s].records.size(), false);
      for (const Write& w : q.writes[s]) {
        if (w.targetRecord() >= 0) read[static_cast<size_t>(w.targetRecord())] = true;
      }
      for (size_t i = 0; i < ex[s].records.size(); ++i) {
        const Values& now = released[s].records[i].values;
        if (now == ex[s].records[i].values) continue;
        EXPECT_TRUE(now.empty() && !read[i]) << "side " << s << " record " << i;
        ++releasedRecords;
      }
    }
    // Exports whose records hold their values in the byte form (as a run's side driver keeps them) plan the
    // same with either variant.
    SideExport packed[2] = {ex[0], ex[1]};
    for (SideExport& e : packed) {
      for (SideRecord& r : e.records) {
        r.packed = SharedBytes(encodeValues(r.values));
        r.packedForm = true;
        r.values.reset();
      }
    }
    SideExport packedReleased[2] = {packed[0], packed[1]};
    EXPECT_EQ(describe(reconcile(contactMap(), c.links, packed, o)), expected);
    Plan pr = reconcileReleasing(contactMap(), c.links, packedReleased, o);
    EXPECT_EQ(describe(pr), expected);
    EXPECT_EQ(liveLinks(pr), c.linksAfter);
    // With leave to let records go (a run gives it), a new record copied as it is goes once its link holds its
    // byte form and its fields outside the map: the plan is the same, and points to no record it let go.
    SideExport consumed[2] = {packed[0], packed[1]};
    ReconcileOptions lo = o;
    lo.releaseRecords[0] = lo.releaseRecords[1] = true;
    lo.extraOf = [](int side, const SideRecord& r) { return "extra " + std::to_string(side) + " " + r.uid; };
    Plan pc = reconcileReleasing(contactMap(), c.links, consumed, lo);
    EXPECT_EQ(describe(pc), expected);
    EXPECT_EQ(liveLinks(pc), c.linksAfter);
    for (size_t li = 0; li < pc.links.size(); ++li) {
      for (int s = 0; s < 2; ++s) {
        if (pc.links[li].extra(s).empty()) continue;
        EXPECT_EQ(pc.links[li].extra(s), "extra " + std::to_string(s) + " " + std::string(pc.links[li].uid[s]));
        EXPECT_EQ(pc.recordOf[li][s], -1);
        ++consumedRecords;
      }
    }
    for (int s = 0; s < 2; ++s) {
      if (!consumed[s].records.empty() && !consumed[s].records.held(0)) ++emptiedExports;
    }
  }
  EXPECT_GT(releasedRecords, 0u);
  EXPECT_GT(consumedRecords, 0u);
  EXPECT_GT(emptiedExports, 0u);  // an export whose every record went lets go of its chunk
}

// An export's records go by whole chunks, once the caller is done with each record of one; the others keep their
// places and contents.
TEST(EngineRecords, RecordListLetsGoOfAChunkOnceEachOfItsRecordsIsDone) {
  RecordList list;
  const size_t n = RecordList::kChunk + 2;
  for (size_t i = 0; i < n; ++i) list.push_back(rec("u" + std::to_string(i), "Lee|Ann||a@x|"));
  for (size_t i = 0; i + 1 < RecordList::kChunk; ++i) list.release(i);
  EXPECT_TRUE(list.held(0));  // one record of the chunk is not done yet
  list.release(RecordList::kChunk - 1);
  EXPECT_FALSE(list.held(0));
  EXPECT_FALSE(list.held(RecordList::kChunk - 1));
  ASSERT_TRUE(list.held(RecordList::kChunk));
  EXPECT_EQ(list[RecordList::kChunk + 1].uid, "u" + std::to_string(n - 1));
  EXPECT_EQ(list[RecordList::kChunk].values, v("Lee|Ann||a@x|"));
  EXPECT_EQ(list.size(), n);
  RecordList copy = list;  // a copy keeps which records went
  EXPECT_FALSE(copy.held(1));
  EXPECT_EQ(copy[RecordList::kChunk].uid, "u" + std::to_string(RecordList::kChunk));
}

// A link's per-side texts (record ids, fields outside the map) keep each side's text apart through sets, clears,
// copies and moves, and hold nothing once both are empty.
TEST(EngineRecords, SideTextsKeepEachSideApart) {
  SideTexts t;
  EXPECT_EQ(t[0], "");
  t.set(1, "rid-b");
  t.set(0, std::string(40, 'a'));
  EXPECT_EQ(t[0], std::string(40, 'a'));
  EXPECT_EQ(t[1], "rid-b");
  t.set(1, t[1].substr(0, 3));  // from its own text
  SideTexts copy = t;
  t.clear(0);
  EXPECT_EQ(t[0], "");
  EXPECT_EQ(t[1], "rid");
  EXPECT_EQ(copy[0], std::string(40, 'a'));
  EXPECT_EQ(copy[1], "rid");
  SideTexts moved = std::move(copy);
  EXPECT_EQ(moved[1], "rid");
  t.clear(1);
  EXPECT_EQ(t[0], "");
  EXPECT_EQ(t[1], "");
  t = moved;
  EXPECT_EQ(t[0], std::string(40, 'a'));
  EXPECT_TRUE(SideTexts().empty());
}

// Texts short enough to share 16 bytes stay in place, longer ones go to an allocation, and a set moves a pair
// across that line either way (from views of its own texts too) without losing the other side's text.
TEST(EngineRecords, SideTextsInPlaceAndAllocatedReadAlike) {
  static_assert(sizeof(SideTexts) == 16);
  static_assert(sizeof(Link) <= 64, "a large run holds a link per record");
  const std::pair<size_t, size_t> sizes[] = {{0, 0}, {14, 0}, {0, 14}, {7, 7}, {7, 8}, {15, 0}, {0, 300}, {1, 1}};
  for (const auto& [na, nb] : sizes) {
    SCOPED_TRACE(std::to_string(na) + "+" + std::to_string(nb));
    const std::string a(na, 'a'), b(nb, 'b');
    SideTexts t;
    t.set(0, a);
    t.set(1, b);
    EXPECT_EQ(t[0], a);
    EXPECT_EQ(t[1], b);
    EXPECT_EQ(t.empty(), na + nb == 0);
    SideTexts copy = t;
    SideTexts moved = std::move(t);
    EXPECT_TRUE(t.empty());  // NOLINT: a moved-from pair holds nothing
    EXPECT_EQ(moved[0], a);
    EXPECT_EQ(moved[1], b);
    // Grown past the room in place from its own text, and back.
    copy.set(0, std::string(copy[0]) + std::string(20, 'x'));
    EXPECT_EQ(copy[0], a + std::string(20, 'x'));
    EXPECT_EQ(copy[1], b);
    copy.set(0, copy[0].substr(0, na));
    copy.set(1, copy[1].substr(0, std::min<size_t>(nb, 3)));
    EXPECT_EQ(copy[0], a);
    EXPECT_EQ(copy[1], b.substr(0, 3));
    moved = copy;
    EXPECT_EQ(moved[0], a);
    EXPECT_EQ(moved[1], b.substr(0, 3));
  }
}

// A link's uids and record ids read back as set, in place and in an allocation alike (one-byte and four-byte
// lengths), a record id equal to its uid included; a uid changed later leaves the record id as it was.
TEST(EngineRecords, LinkTextsKeepUidsAndRecordIdsApart) {
  static_assert(sizeof(LinkTexts) == 24);
  struct Case {
    size_t uid0, uid1, rid0, rid1;
    bool ridIsUid;  // each side's record id is its uid
  };
  const Case cases[] = {{0, 0, 0, 0, false},   {10, 7, 0, 0, true}, {12, 8, 0, 0, true},  {8, 8, 2, 2, false},
                        {10, 10, 0, 0, false}, {21, 0, 0, 0, true}, {300, 2, 0, 0, true}, {1, 1, 0, 400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid0) + "/" + std::to_string(c.uid1) + "/" + std::to_string(c.rid0) + "/" +
                 std::to_string(c.rid1) + (c.ridIsUid ? " same" : ""));
    const std::string u0(c.uid0, 'a'), u1(c.uid1, 'b');
    const std::string r0 = c.ridIsUid ? u0 : std::string(c.rid0, 'c');
    const std::string r1 = c.ridIsUid ? u1 : std::string(c.rid1, 'd');
    LinkTexts t;
    t.setRid(1, r1);
    t.set(0, u0);
    t.setRid(0, r0);
    t.set(1, u1);
    const LinkTexts copy = t;
    LinkTexts moved = std::move(t);
    for (const LinkTexts* x : {&copy, static_cast<const LinkTexts*>(&moved)}) {
      EXPECT_EQ((*x)[0], u0);
      EXPECT_EQ((*x)[1], u1);
      EXPECT_EQ(x->rid(0), r0);
      EXPECT_EQ(x->rid(1), r1);
    }
    moved.set(0, "new");
    moved.clear(1);
    EXPECT_EQ(moved[0], "new");
    EXPECT_EQ(moved[1], "");
    EXPECT_EQ(moved.rid(0), r0);
    EXPECT_EQ(moved.rid(1), r1);
    moved.setRid(0, moved[0]);  // from a view of its own texts
    EXPECT_EQ(moved.rid(0), "new");
    EXPECT_EQ(moved.rid(1), r1);
  }
}

// What a link holds apart (record ids, fields outside the map, images as values) survives copies, moves and
// the release of either image, and goes only once nothing of it is left.
TEST(EngineRecords, LinkKeepsWhatItHoldsApartUntilNoneIsLeft) {
  Link l;
  l.uid.set(0, "u0");
  l.setRid(1, std::string(40, 'r'));
  l.setExtra(0, "label\x01value");
  l.image(0) = {"a", "b"};
  l.image(1) = {"c", "d"};
  l.rejected[1] = l.gone[0] = true;
  const Link copy = l;
  l.pack(0);
  l.pack(1);
  EXPECT_TRUE(l.image(0).empty());
  EXPECT_EQ(l.imageOf(1, 2), (Values{"c", "d"}));
  EXPECT_EQ(l.rid(1), std::string(40, 'r'));
  EXPECT_EQ(l.extra(0), "label\x01value");
  Link moved = std::move(l);
  moved.clearRid(1);
  EXPECT_EQ(moved.extra(0), "label\x01value");
  moved.clearExtra(0);
  moved.releaseImage(0);  // nothing is left apart: its room goes
  EXPECT_TRUE(moved.rid(1).empty() && moved.extra(0).empty() && moved.image(1).empty());
  for (const Link* k : {&copy, static_cast<const Link*>(&moved)}) {
    EXPECT_EQ(k->uid[0], "u0");
    EXPECT_TRUE(k->rejected[1] && k->gone[0] && !k->rejected[0] && !k->heldDelete[0]);
    EXPECT_EQ(k->imageOf(0, 2), (Values{"a", "b"}));
  }
  EXPECT_EQ(copy.rid(1), std::string(40, 'r'));
  EXPECT_EQ(copy.image(1), (Values{"c", "d"}));
}

// A record's values in their byte form read back as the values, and hash alike, whatever the slots asked for
// (padded with empty values or cut as decodeValues does); bytes that are not such a form are refused.
TEST(EngineRecords, CanonicalAndRawFormsIntoAUsedStringReadAsMadeAnew) {
  const struct {
    char type;
    std::string raw, canonical;
  } rows[] = {
      {'A', "plain", "plain"},
      {'A', "a\r\nb\rc\n", "a\nb\nc"},
      {'A', "trailing \t\r\n \n", "trailing"},
      {'A', "", ""},
      {'A', "\r\r", ""},
      {'B', "No", "0"},
      {'B', "yes", "1"},
      {'B', "", "0"},
      {'N', "  042", "42"},
      {'N', "4x", "4x"},
      {'N', "   ", ""},
      {'N', "", ""},
  };
  std::string into = std::string(40, 'z');  // what an earlier value left
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(1, r.type) + " '" + r.raw + "'");
    EXPECT_EQ(canonical(r.type, r.raw), r.canonical);
    canonicalInto(into, r.type, r.raw);
    EXPECT_EQ(into, r.canonical);
  }
  std::string raw = "left over from before";
  for (const auto& [text, term, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a\nb", "\r\n", "a\r\nb"}, {"ab", "\r\n", "ab"}, {"a\nb", "\n", "a\nb"}, {"", "\r\n", ""}}) {
    EXPECT_EQ(rawValue(text, term), want);
    rawValueInto(raw, text, term);
    EXPECT_EQ(raw, want);
  }
}

TEST(EngineRecords, ByteFormReadsAndHashesAsItsValues) {
  const Values kValues[] = {{}, {"", "", ""}, {"Lee", "12:30", "", "a\nb\n9:x"}, {"\xe9t\xe9", std::string(300, 'z')}};
  auto spool = ValueSpool::open(::testing::TempDir());
  ASSERT_TRUE(spool) << spool.error().text();
  for (ValueSpool* in : {static_cast<ValueSpool*>(nullptr), spool->get()}) {
    SpoolScope scope(in);
    for (const Values& values : kValues) {
      for (size_t slots : {size_t{0}, size_t{2}, values.size(), values.size() + 3}) {
        SCOPED_TRACE(text(values) + " in " + std::to_string(slots) + " slots" + (in ? ", spooled" : ""));
        std::string buffer;
        SideRecord plain, packed;
        plain.values = values;
        packed.packed = SharedBytes(encodeValues(values));
        packed.packedForm = true;
        Values sized = values;
        sized.resize(slots);
        EXPECT_EQ(plain.valuesOf(slots), sized);
        EXPECT_EQ(packed.valuesOf(slots), sized);
        EXPECT_EQ(plain.hashOf(slots), hashValues(sized));
        EXPECT_EQ(packed.hashOf(slots), hashValues(sized));
        EXPECT_EQ(hashEncoded(packed.packed.view(buffer), slots), hashValues(sized));
        EXPECT_EQ(packed.packed.spooled(), in != nullptr);
      }
    }
  }
  for (std::string_view bad : {"3:ab", "x:1", ":", "12345678901:a", "1:a1:b9:c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hashEncoded(bad, 2).has_value());
  }
}

TEST(EngineReconcile, ConfirmedMassDeletionGoesAhead) {
  SideExport ex[2];
  ex[1].records = manyRecords("b", 1, 12);
  ReconcileOptions o;
  size_t asked = 0;
  o.confirmDeletes = [&](int side, size_t deletions, size_t links) {
    EXPECT_EQ(side, 1);
    asked = deletions;
    return links == 12;
  };
  Plan p = reconcile(contactMap(), manyLinks(12), ex, o);
  EXPECT_EQ(asked, 12u);
  EXPECT_EQ(p.writes[1].size(), 12u);
  EXPECT_EQ(liveLinks(p), 0u);
}

TEST(EngineReconcile, ConfirmedMassBlankingGoesAhead) {
  for (bool yes : {true, false}) {
    SideExport ex[2];
    ex[0].records = blankedRecords(12, 12);
    ex[1].records = manyRecords("b", 1, 12);
    ReconcileOptions o;
    size_t asked = 0;
    o.confirmBlanks = [&](int side, size_t blanked, size_t links) {
      EXPECT_EQ(side, 1);
      EXPECT_EQ(links, 12u);
      asked = blanked;
      return yes;
    };
    Plan p = reconcile(contactMap(), manyLinks(12), ex, o);
    EXPECT_EQ(asked, 12u);
    EXPECT_EQ(p.writes[1].size(), yes ? 12u : 0u);
    EXPECT_EQ(p.heldBlanks[1], yes ? 0u : 12u);
  }
}

TEST(EngineReconcile, AskDecidesEachConflict) {
  SideExport ex[2];
  ex[0].records = {rec("a1", "Lee|Ann||a@x|")};
  ex[1].records = {rec("b1", "Lee|Ann||b@x|")};
  ReconcileOptions o;
  o.policy = Policy::kAsk;
  o.ask = [](const ConflictCase& c) -> std::optional<int> {
    EXPECT_EQ(c.slots, std::vector<size_t>{3});
    return 1;
  };
  Plan p = reconcile(contactMap(), {link(1, "a1", "b1", "Lee|Ann||ann@x|")}, ex, o);
  EXPECT_EQ(describe(p), (std::vector<std::string>{"A mod a1 Lee|Ann||b@x|", "conflict lost by A: Lee|Ann||a@x|"}));
}

// A restored losing version is a change of the loser's side: only what that side lost goes back (a later
// change of another field stays), merged with what the other side changed since; a record the loser's side
// changed or lost since drops the restore with a note.
TEST(EngineReconcile, RestoredLosingVersionIsAChangeOfItsSide) {
  Restore r;
  r.conflict = 7;
  r.loserSide = 1;
  r.uid = "b1";
  r.loser = v("Lee|Ann||b@x|");
  r.winner = v("Lee|Ann||a@x|");
  const struct {
    const char* name;
    std::string a, b;  // the sides' records now (both delta sides: "" = not reported)
    std::vector<std::string> expected;
    bool applied;
  } rows[] = {
      {"unchanged since", "", "", {"A mod a1 Lee|Ann|Ms|b@x|", "B mod b1 Lee|Ann|Ms|b@x|"}, true},
      {"A changed another field since", "Lee|Jo|Ms|a@x|", "", {"A mod a1 Lee|Jo|Ms|b@x|", "B mod b1 Lee|Jo|Ms|b@x|"},
       true},
      {"B changed since", "", "Lee|Ann|Dr|a@x|", {"A mod a1 Lee|Ann|Dr|a@x|"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SideExport ex[2];
    ex[0].delta = ex[1].delta = true;
    if (!row.a.empty()) ex[0].records = {rec("a1", row.a, 3)};
    if (!row.b.empty()) ex[1].records = {rec("b1", row.b, 3)};
    ReconcileOptions o;
    o.restores = {r};
    Plan p = reconcile(contactMap(), {link(1, "a1", "b1", "Lee|Ann|Ms|a@x|")}, ex, o);
    EXPECT_EQ(describe(p), row.expected);
    EXPECT_EQ(p.restoresDone, std::vector<int64_t>{7}) << "applied or dropped, the entry goes";
    bool noted = false;
    for (const std::string& n : p.notes) noted = noted || n.find("not applied") != std::string::npos;
    EXPECT_EQ(noted, !row.applied);
  }
}

// A pair without history (a reset) whose side A keeps an empty notes slot as "Unfiled": a record matched by name
// that differs only so is in step, and another slot that differs still flows, the notes slot kept as B holds it.
TEST(EngineReconcile, AMatchWithoutHistoryLeavesASlotHeldAsTheOtherSidesCleansing) {
  SideExport ex[2];
  ex[0].records = {rec("a1", "Wu|Jin|Umbrella||Unfiled"), rec("a2", "Ng|Lu||ng@x|Unfiled")};
  ex[1].records = {rec("b1", "Wu|Jin|Umbrella||"), rec("b2", "Ng|Lu|||")};
  ReconcileOptions o;
  o.matchByName = true;
  const Plan before = reconcile(contactMap(), {}, ex, o);
  EXPECT_EQ(describe(before),
            (std::vector<std::string>{"B mod b1 Wu|Jin|Umbrella||Unfiled", "B mod b2 Ng|Lu||ng@x|Unfiled"}));
  o.heldAs = [](int side, size_t slot, const std::string& value) -> std::optional<std::string> {
    if (side == 0 && slot == 4 && value.empty()) return "Unfiled";
    return value;
  };
  const Plan p = reconcile(contactMap(), {}, ex, o);
  EXPECT_EQ(describe(p), std::vector<std::string>{"B mod b2 Ng|Lu||ng@x|"});
  EXPECT_EQ(liveLinks(p), 2u);
}

// A refused add stays owed: it is tried again at every run, changed or not.
TEST(EngineReconcile, RejectedAddIsTriedAgainEveryRun) {
  Link l = link(1, "a1", "", "Lee|Ann||ann@x|");
  l.rejected[1] = true;
  SideExport ex[2];
  ex[0].records = {rec("a1", "Lee|Ann||ann@x|")};
  Plan unchanged = reconcile(contactMap(), {l}, ex, {});
  EXPECT_EQ(describe(unchanged), std::vector<std::string>{"B add Lee|Ann||ann@x|"});
  ex[0].records = {rec("a1", "Lee|Ann||ann@y|")};
  Plan changed = reconcile(contactMap(), {l}, ex, {});
  EXPECT_EQ(describe(changed), std::vector<std::string>{"B add Lee|Ann||ann@y|"});
}

TEST(EngineReconcile, UnreadableRecordIsNeverADeletionOrChange) {
  SideRecord r = rec("a1", "");
  r.contentKnown = false;
  SideExport ex[2];
  ex[0].records = {r};
  ex[1].records = {rec("b1", "Lee|Ann||ann@x|")};
  Plan p = reconcile(contactMap(), {link(1, "a1", "b1", "Lee|Ann||ann@x|")}, ex, {});
  EXPECT_TRUE(describe(p).empty());
  EXPECT_EQ(liveLinks(p), 1u);

  // Its partner's change is not written over it (the record's own content is not known), and the link keeps its
  // old image so the change flows at the first run that reads the record again.
  ex[1].records = {rec("b1", "Lee|Ann||ann@y|")};
  Plan changed = reconcile(contactMap(), {link(1, "a1", "b1", "Lee|Ann||ann@x|")}, ex, {});
  EXPECT_TRUE(describe(changed).empty());
  ASSERT_EQ(changed.links.size(), 1u);
  EXPECT_FALSE(changed.touched[0]);
  ex[0].records = {rec("a1", "Lee|Ann||ann@x|")};
  Plan readable = reconcile(contactMap(), {link(1, "a1", "b1", "Lee|Ann||ann@x|")}, ex, {});
  EXPECT_EQ(describe(readable), std::vector<std::string>{"A mod a1 Lee|Ann||ann@y|"});

  // A record the side left out as unchanged (its content not sent) holds the history's values: its partner's
  // change is written over it at once, and it is never a change of its own.
  r.unchanged = true;
  ex[0].records = {r};
  Plan vouched = reconcile(contactMap(), {link(1, "a1", "b1", "Lee|Ann||ann@x|")}, ex, {});
  EXPECT_EQ(describe(vouched), std::vector<std::string>{"A mod a1 Lee|Ann||ann@y|"});
  ex[1].records = {rec("b1", "Lee|Ann||ann@x|")};
  EXPECT_TRUE(describe(reconcile(contactMap(), {link(1, "a1", "b1", "Lee|Ann||ann@x|")}, ex, {})).empty());
}


// A delta side reports a deletion once. When the guard holds it, the link remembers it, so the next run (in which
// the side reports nothing) asks again, and a confirmed run carries it out; a record that comes back ends it.
TEST(EngineReconcile, HeldDeletionsOfADeltaSideAreAskedAgain) {
  SideExport ex[2];
  ex[0].delta = ex[1].delta = true;  // A reports no change
  for (int i = 1; i <= 12; ++i) ex[1].records.push_back(rec("b" + std::to_string(i), "", 2));
  Plan first = reconcile(contactMap(), manyLinks(12), ex, {});
  ASSERT_EQ(describe(first), std::vector<std::string>{"held A 12"});
  std::vector<Link> history;
  for (size_t i = 0; i < first.links.size(); ++i) {
    EXPECT_TRUE(first.touched[i]) << "the held mark is saved";
    EXPECT_TRUE(first.links[i].heldDelete[1]);
    history.push_back(first.links[i]);
  }

  ex[1].records.clear();  // the next delta export no longer lists them
  Plan again = reconcile(contactMap(), history, ex, {});
  EXPECT_EQ(describe(again), std::vector<std::string>{"held A 12"}) << "still held, asked again";

  ReconcileOptions confirm;
  size_t asked = 0;
  confirm.confirmDeletes = [&](int, size_t deletions, size_t) {
    asked = deletions;
    return true;
  };
  Plan confirmed = reconcile(contactMap(), history, ex, confirm);
  EXPECT_EQ(asked, 12u);
  EXPECT_EQ(confirmed.writes[0].size(), 12u);
  EXPECT_EQ(liveLinks(confirmed), 0u);

  // One record reported again (changed) is no longer deleted; the other eleven stay held.
  ex[1].records = {rec("b1", "P1|Y|||", 3)};
  Plan back = reconcile(contactMap(), history, ex, {});
  EXPECT_EQ(describe(back), (std::vector<std::string>{"A mod a1 P1|Y|||", "held A 11"}));
  EXPECT_FALSE(back.links[0].heldDelete[1]);
  EXPECT_TRUE(back.links[1].heldDelete[1]);
}

// Filters: records outside them are neither sent nor deleted, on either side.
TEST(EngineReconcile, FiltersKeepRecordsOutsideThemWhereTheyAre) {
  // Calendar slots: start date, title; to-do slots: description, completed.
  auto twoSlots = [](int32_t first, char firstType, int32_t second, char secondType) {
    FieldMap m;
    for (auto [code, type, label] : {std::tuple{first, firstType, "One"}, std::tuple{second, secondType, "Two"}}) {
      Slot s;
      s.mapCode = code;
      s.type = type;
      s.label[0] = s.label[1] = label;
      m.slots.push_back(s);
    }
    return m;
  };
  const FieldMap calendar = twoSlots(17020, 'D', 17030, 'A');
  const FieldMap todo = twoSlots(19200, 'A', 19070, 'B');
  auto two = [](const std::string& values) {
    Values out = v(values);
    out.resize(2);
    return out;
  };
  auto r2 = [&](const std::string& uid, const std::string& values, int32_t status = 0) {
    SideRecord r = rec(uid, "", status);
    r.values = two(values);
    return r;
  };
  auto l2 = [&](int64_t id, const std::string& a, const std::string& b, const std::string& values) {
    Link l = link(id, a, b, "");
    l.image(0) = l.image(1) = two(values);
    return l;
  };
  Filter window;
  window.calendarFrom = "20260101";
  window.calendarTo = "20261231";
  Filter openOnly;
  openOnly.skipCompleted = true;
  struct FilterCase {
    const char* name;
    const FieldMap* map;
    int32_t sectionType;
    Filter filter;
    std::vector<Link> links;
    std::vector<SideRecord> a, b;
    std::vector<std::string> expected;
    size_t linksAfter;
  };
  const std::vector<FilterCase> cases = {
      {"new events: only those in the window or without a date cross", &calendar, 0, window, {},
       {r2("a1", "20251231|before"), r2("a2", "20260101|first"), r2("a3", "20261231|last"), r2("a4", "20270101|after"),
        r2("a5", "|undated")},
       {}, {"B add 20260101|first", "B add 20261231|last", "B add |undated"}, 3},
      {"an event moved out of the window is not sent", &calendar, 0, window, {l2(1, "a1", "b1", "20260601|x")},
       {r2("a1", "20270601|x")}, {r2("b1", "20260601|x")}, {}, 1},
      {"deleting an event outside the window unlinks, deletes nothing", &calendar, 0, window,
       {l2(1, "a1", "b1", "20240601|old"), l2(2, "a2", "b2", "20260601|new")}, {},
       {r2("b1", "20240601|old"), r2("b2", "20260601|new")}, {"B del b2"}, 0},
      {"completed to-dos are not sent", &todo, 4, openOnly, {},
       {r2("a1", "open|0"), r2("a2", "done|1")}, {r2("b1", "done too|1")}, {"B add open|0"}, 1},
      {"a to-do completed on A stays open on B, its history unchanged", &todo, 4, openOnly,
       {l2(1, "a1", "b1", "task|0")}, {r2("a1", "task|1")}, {r2("b1", "task|0")}, {}, 1},
      {"without the filter the completed to-do crosses", &todo, 4, Filter{}, {l2(1, "a1", "b1", "task|0")},
       {r2("a1", "task|1")}, {r2("b1", "task|0")}, {"B mod b1 task|1"}, 1},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.name);
    SideExport ex[2];
    ex[0].records = c.a;
    ex[1].records = c.b;
    ReconcileOptions o;
    o.sectionType = c.sectionType;
    o.filter = c.filter;
    o.guardMinimum = 100;
    Plan p = reconcile(*c.map, c.links, ex, o);
    std::vector<std::string> expected = c.expected;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(describe(p), expected);
    EXPECT_EQ(liveLinks(p), c.linksAfter);
    for (size_t i = 0; i < c.links.size(); ++i) {
      if (!p.drop[i] && !p.touched[i]) {
        EXPECT_EQ(p.links[i].image(0), c.links[i].image(0));
      }
    }
  }
}

// A series is inside the calendar window while it repeats there: one that began before the window passes until
// its last day (or forever without one).
TEST(ReconcileFilter, ASeriesThatBeganBeforeTheWindowIsInItWhileItRepeats) {
  FieldMap map;
  Slot start;
  start.mapCode = 17020;
  start.type = 'D';
  start.label[0] = start.label[1] = "Start";
  map.slots.push_back(start);
  addRepeatSlot(map);
  Filter window;
  window.calendarFrom = "20260101";
  window.calendarTo = "20261231";
  // Day 46020 is 2025-12-31, 46021 is 2026-01-01.
  auto series = [](const std::string& end) {
    std::string t = "1,45000," + end + ",1,1,0,0,0,0";
    for (int i = 0; i < 25; ++i) t += ",0";
    return t + ",0";
  };
  struct Row {
    const char* name;
    Values values;
    bool in;
  };
  for (const Row& row : {Row{"a single event before", {"20251231", ""}, false},
                         Row{"a series ended before", {"20230305", series("46020")}, false},
                         Row{"a series ending on the first day", {"20230305", series("46021")}, true},
                         Row{"a series without an end", {"20230305", series("-1")}, true},
                         Row{"a series beginning after", {"20270101", series("-1")}, false}}) {
    EXPECT_EQ(inFilter(map, 0, window, row.values), row.in) << row.name;
  }
}

// Field maps: exact map codes, and the data layer's matcher, which pairs more (a first name with a given name)
// but never a whole field with a part of a split one, where the exact partner stays.
TEST(FieldMaps, TheMatcherPairsMoreThanExactCodes) {
  auto list = [](int32_t type, std::vector<std::tuple<const char*, int32_t, int32_t>> rows) {
    connectors::table::FieldList l;
    l.sectionType = type;
    l.name = "list";
    for (auto [label, code, part] : rows) {
      connectors::table::Field f;
      f.label = label;
      f.name = label;
      f.mapCode = code;
      f.part = part;
      l.fields.push_back(f);
    }
    return l;
  };
  auto labels = [](const FieldMap& m) {
    std::string out;
    for (const Slot& s : m.slots) out += s.label[0] + "=" + s.label[1] + " ";
    return out;
  };
  struct Case {
    const char* name;
    connectors::table::FieldList a, b;
    std::string exact, matched;
  };
  const Case cases[] = {
      {"a first name with a given name", list(3, {{"Last", 21020, 1}, {"First", 21035, 1}}),
       list(3, {{"Surname", 21020, 1}, {"Given", 21030, 1}}), "Last=Surname ", "Last=Surname First=Given "},
      {"a note split into title and body on one side",
       list(6, {{"Note", 24030, 1}, {"Note", 24040, 2}, {"Note", 24050, 3}}),
       list(6, {{"Title", 24040, 1}, {"Body", 24030, 1}}), "Note=Body ", "Note=Body "},
      {"lists of different types", list(3, {{"Last", 21020, 1}}), list(4, {{"Last", 21020, 1}}), "Last=Last ",
       "Last=Last "},
      // The whole note has no partner: its title and body pair with the other side's fields (piece slots, after
      // the whole fields' slots), on either side.
      {"a split note against a title and a body",
       list(6, {{"Note", 24030, 1}, {"Note", 24040, 2}, {"Note", 24050, 3}, {"Cat", 24100, 1}}),
       list(6, {{"Title", 24040, 1}, {"Body", 24050, 1}, {"Cat", 24100, 1}}), "Cat=Cat Note=Title Note=Body ",
       "Cat=Cat Note=Title Note=Body "},
      {"a title and a body against a split note", list(6, {{"Title", 24040, 1}, {"Body", 24050, 1}}),
       list(6, {{"Note", 24030, 1}, {"Note", 24040, 2}, {"Note", 24050, 3}}), "Title=Note Body=Note ",
       "Title=Note Body=Note "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels(defaultFieldMap(c.a, c.b)), c.exact) << c.name;
    EXPECT_EQ(labels(matchedFieldMap(c.a, c.b)), c.matched) << c.name;
  }
}

// A split field's whole value cut into its parts' pieces and joined back: a note's title is its first line, its
// body the rest, braces, tabs and blank lines kept; a value joined from its pieces reads back as them.
TEST(FieldMaps, PiecesOfASplitFieldJoinBackToTheWholeValue) {
  const std::vector<int32_t> note = {connectors::table::kLineSeparator, 0};
  const std::vector<int32_t> street = {connectors::table::kLineSeparator, connectors::table::kLineSeparator, 0};
  struct Case {
    std::vector<int32_t> separators;
    std::string whole;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {note, "", {"", ""}},
      {note, "Title", {"Title", ""}},
      {note, "Title\n{body}\twith a tab\n\nand a blank line", {"Title", "{body}\twith a tab\n\nand a blank line"}},
      {note, "\nbody without a title", {"", "body without a title"}},
      {street, "1 Main St\nFlat 2\nNorth\nSide", {"1 Main St", "Flat 2", "North\nSide"}},
      {street, "1 Main St\n\nNorth", {"1 Main St", "", "North"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitPieces(c.whole, c.separators), c.pieces) << c.whole;
    EXPECT_EQ(joinPieces(c.pieces, c.separators), c.whole) << c.whole;
  }
}

}  // namespace
}  // namespace cvengine::sync
