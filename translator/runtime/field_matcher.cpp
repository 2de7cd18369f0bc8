// The default field matcher: the kind rules, then the general rules. Every pairing goes through pair(), which
// refuses a field that is already paired, so no field is ever paired twice.
#include "translator/runtime/field_matcher.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cvutil/session_log.h"
#include "translator/runtime/dictionary.h"

namespace translator {

namespace {

// Source tag passed to the error report when the section checks in run() fail.
constexpr const char* kFldUtil = "core\\tbl\\cvdf\\fldutil";

struct CodePair {
  int32_t from;
  int32_t to;
};

// Holds references to both lists and writes their partner fields in place; each rule only adds
// pairings to, or moves pairings among, the links that earlier rules left.
class Matcher {
 public:
  Matcher(FieldList& s, FieldList& t) : src_(s), tgt_(t) {}

  int32_t run();

 private:
  std::vector<FieldRow>& S() { return src_.rows; }
  std::vector<FieldRow>& T() { return tgt_.rows; }
  static int32_t find(const FieldList& l, int32_t code) { return l.findCode(code); }

  bool pair(int32_t i, int32_t j) {
    // A negative index (for example -1 from a failed code lookup) or a row on either side that is
    // already paired refuses the pairing, so links stay one-to-one.
    if (i < 0 || j < 0 || S()[i].partner != -1 || T()[j].partner != -1) return false;
    S()[i].partner = static_cast<int16_t>(j);
    T()[j].partner = static_cast<int16_t>(i);
    return true;
  }
  void unpair(FieldList& side, FieldList& other, int32_t i) {
    int16_t p = side.rows[i].partner;
    // The other side's link is cleared only if it is in range and points back to i, so a one-sided
    // link never unpairs an unrelated row.
    if (p >= 0 && static_cast<size_t>(p) < other.rows.size() && other.rows[p].partner == i) other.rows[p].partner = -1;
    side.rows[i].partner = -1;
  }
  // Fails when the target has no row with the code, because find() then gives -1 and pair()
  // refuses it.
  bool pairByCode(int32_t i, int32_t code) { return i >= 0 && S()[i].partner == -1 && pair(i, find(tgt_, code)); }
  bool pairCodes(int32_t a, int32_t b) { return pairByCode(find(src_, a), b); }
  void sameCodes(std::initializer_list<int32_t> codes) {
    for (int32_t c : codes) pairCodes(c, c);
  }
  void pairList(std::initializer_list<CodePair> pairs) {
    for (const CodePair& p : pairs) pairCodes(p.from, p.to);
  }
  // Looks the code up by the source section type only; run() has already checked that both lists
  // share that type.
  const StandardField* standard(int32_t code) const { return LookupStandardField(src_.sectionType, code); }

  int32_t appointment();
  int32_t keyedData();
  int32_t address();
  int32_t toDo();
  int32_t description(int32_t f, int32_t t, int32_t b, int32_t n);
  int32_t toDoDates();
  void sameCodeRule();
  void freeFieldRule(bool sourceToTarget);
  void freeToFreeRule();
  void fixedPairsRule();
  void splitFieldRule();

  FieldList& src_;
  FieldList& tgt_;
  bool sameHead_ = false;
};

int32_t fail(const char* source, std::string text) {
  cvutil::ReportErrorS(source, __LINE__, text.c_str(), -1);
  return -1;
}

bool isAppOrFree(int32_t code) { return code == 0 || code == kApplicationSpecific || code == kFreeField; }

int32_t Matcher::appointment() {
  // Equal codes are paired first; the alternates below then only see source rows that these left
  // unpaired.
  sameCodes({17020, 17030, 17040, 17050, 17060, 17070, 17072, 17080, 17090, 17100, 17110, 17120, 17122});
  struct Alternates {
    int32_t code;
    int32_t first;
    int32_t second;  // 0 = none
  };
  static constexpr Alternates kAlternates[] = {
      {17040, 17060, 0},     {17050, 17072, 17070}, {17060, 17040, 0},     {17070, 17072, 17050},
      {17072, 17070, 17050}, {17090, 17110, 0},     {17100, 17122, 17120}, {17110, 17090, 0},
      {17120, 17122, 17100}, {17122, 17120, 17100},
  };
  for (size_t i = 0; i < S().size(); ++i) {
    if (S()[i].partner != -1) continue;
    for (const Alternates& a : kAlternates) {
      if (S()[i].mapCode != a.code) continue;
      // For example, an unpaired source 17050 tries target 17072 and then 17070; the second code
      // is tried only when the first code fails and the second is nonzero.
      if (!pairByCode(static_cast<int32_t>(i), a.first) && a.second) pairByCode(static_cast<int32_t>(i), a.second);
    }
  }
  // A description failure returns -1 at once, so 17224 is not paired.
  if (int32_t rc = description(17230, 17240, 17250, 17260)) return rc;
  sameCodes({17224});
  return 0;
}

int32_t Matcher::keyedData() {
  for (size_t i = 0; i < S().size(); ++i) {
    int32_t code = S()[i].mapCode;
    if (S()[i].partner != -1) continue;
    // Code 26024 and standard key-class fields pair only with the target row that has the same
    // code.
    if (code == 26024) {
      pairByCode(static_cast<int32_t>(i), code);
    } else if (const StandardField* f = standard(code); f && (f->classMask & kClassKeyField)) {
      pairByCode(static_cast<int32_t>(i), code);
    }
  }
  auto isData = [&](const FieldRow& r) {
    const StandardField* f = standard(r.mapCode);
    return f && (f->classMask & kClassDataField);
  };
  // Each remaining unpaired data-class source row takes the first unpaired data-class target row
  // in list order, whatever its code.
  for (size_t i = 0; i < S().size(); ++i) {
    if (S()[i].partner != -1 || !isData(S()[i])) continue;
    for (size_t j = 0; j < T().size(); ++j) {
      if (T()[j].partner == -1 && isData(T()[j])) {
        pair(static_cast<int32_t>(i), static_cast<int32_t>(j));
        break;
      }
    }
  }
  return 0;
}

int32_t Matcher::address() {
  sameCodes({21000, 21010, 21020, 21030, 21035, 21040, 21130});
  auto has = [](const FieldList& l, int32_t c) { return l.findCode(c) >= 0; };
  // When the source uses the 22000 series and the target the 22200 series, the 15 codes are paired
  // by an offset of 200; for example, k = 3 pairs 22030 with 22230.
  if (has(src_, 22080) && !has(src_, 22280) && has(tgt_, 22280) && !has(tgt_, 22080)) {
    for (int k = 0; k < 15; ++k) pairCodes(22000 + 10 * k, 22200 + 10 * k);
  } else if (has(src_, 22280) && !has(src_, 22080) && has(tgt_, 22080) && !has(tgt_, 22280)) {
    for (int k = 0; k < 15; ++k) pairCodes(22200 + 10 * k, 22000 + 10 * k);
  }
  // 21035 and 21030 are paired across only when each side has exactly one of the two codes.
  if (has(src_, 21035) && !has(src_, 21030) && has(tgt_, 21030) && !has(tgt_, 21035)) {
    pairCodes(21035, 21030);
  } else if (has(src_, 21030) && !has(src_, 21035) && has(tgt_, 21035) && !has(tgt_, 21030)) {
    pairCodes(21030, 21035);
  }
  return 0;
}

int32_t Matcher::toDo() {
  sameCodes({19040, 19070, 19080, 19090, 19150});
  // A date classification failure returns before the description rule runs.
  if (int32_t rc = toDoDates()) return rc;
  return description(19200, 19210, 19220, 19230);
}

// Classes of the description rule: 1 full text and notes, 2 all four, 3 full text, title and body, 4 full
// text only.
int32_t Matcher::description(int32_t f, int32_t t, int32_t b, int32_t n) {
  auto classOf = [&](const FieldList& l) -> int32_t {
    // Class 0 means the list lacks the full-text code. For example, a source with all four codes
    // is class 2, and a target with only the full text is class 4, so only full text is paired
    // with full text.
    if (l.findCode(f) < 0) return 0;
    bool titleBody = l.findCode(t) >= 0 && l.findCode(b) >= 0;
    bool notes = l.findCode(n) >= 0;
    return titleBody ? (notes ? 2 : 3) : (notes ? 1 : 4);
  };
  int32_t s = classOf(src_), d = classOf(tgt_);
  // Either side lacking the full-text field ends the whole match with -1.
  if (s == 0 || d == 0) return fail("core\\tbl\\cvdf\\mapdesc", "Invalid description field codes.");
  if (s == 1 || s == 2) {
    if (d == 3) {
      // Class 1 sends its full text into the title and its notes into the body; class 2 uses its
      // own title for the title instead.
      if (s == 1) pairList({{f, t}, {n, b}}); else pairList({{t, t}, {n, b}});
    } else if (d == 4) {
      pairList({{f, f}});
    } else {
      pairList({{f, f}, {n, n}});
    }
  } else if (s == 3) {
    // Title and body go into full text and notes.
    if (d == 1 || d == 2) pairList({{t, f}, {b, n}}); else pairList({{f, f}});
  } else {
    pairList({{f, f}});
  }
  return 0;
}

// To-do date classes: 1 due date, 2 start date, 3 due and alarm, 4 start and alarm, 5 start and due, 6 all.
int32_t ToDoDateClass(const FieldList& l) {
  // A list with only an alarm, or with none of the three dates, is class 0.
  bool due = l.findCode(19020) >= 0, start = l.findCode(19000) >= 0, alarm = l.findCode(19050) >= 0;
  if (due && !start && !alarm) return 1;
  if (start && !due && !alarm) return 2;
  if (due && alarm && !start) return 3;
  if (start && alarm && !due) return 4;
  if (start && due && !alarm) return 5;
  if (start && due && alarm) return 6;
  return 0;
}

// The to-do date pairs by (source class, target class), in the order they are made. Codes: 19000 start
// date, 19010 start time, 19020 due date, 19030 due time, 19050 alarm date, 19060 alarm time.
struct ToDoDateRow {
  int32_t source;
  uint32_t targets;  // bit c set: target class c
  CodePair pairs[6];
};
// Builds a mask with one bit per class; bits({2, 4}) is 0b10100 = 20.
constexpr uint32_t bits(std::initializer_list<int> classes) {
  uint32_t m = 0;
  for (int c : classes) m |= 1u << c;
  return m;
}
constexpr ToDoDateRow kToDoDateRows[] = {
    {1, bits({2, 4}), {{19020, 19000}, {19030, 19010}}},
    {1, bits({1, 3, 5, 6}), {{19020, 19020}, {19030, 19030}}},
    {2, bits({1, 3}), {{19000, 19020}, {19010, 19030}}},
    {2, bits({2, 4, 5, 6}), {{19000, 19000}, {19010, 19010}}},
    {3, bits({1}), {{19020, 19020}, {19030, 19030}}},
    {3, bits({2}), {{19020, 19000}, {19030, 19010}}},
    {3, bits({4}), {{19020, 19000}, {19030, 19010}, {19050, 19050}, {19060, 19060}}},
    {3, bits({5}), {{19020, 19020}, {19030, 19030}, {19050, 19000}, {19060, 19010}}},
    {3, bits({3, 6}), {{19020, 19020}, {19030, 19030}, {19050, 19050}, {19060, 19060}}},
    {4, bits({1}), {{19000, 19020}, {19010, 19030}}},
    {4, bits({2}), {{19000, 19000}, {19010, 19010}}},
    {4, bits({3}), {{19000, 19020}, {19010, 19030}, {19050, 19050}, {19060, 19060}}},
    {4, bits({5}), {{19000, 19020}, {19010, 19030}, {19050, 19000}, {19060, 19010}}},
    {4, bits({4, 6}), {{19000, 19000}, {19010, 19010}, {19050, 19050}, {19060, 19060}}},
    {5, bits({1}), {{19020, 19020}, {19030, 19030}}},
    {5, bits({2}), {{19000, 19000}, {19010, 19010}}},
    {5, bits({3}), {{19020, 19020}, {19030, 19030}, {19000, 19050}, {19010, 19060}}},
    {5, bits({4}), {{19020, 19000}, {19030, 19010}, {19000, 19050}, {19010, 19060}}},
    {5, bits({5, 6}), {{19020, 19020}, {19030, 19030}, {19000, 19000}, {19010, 19010}}},
    {6, bits({1}), {{19020, 19020}, {19030, 19030}}},
    {6, bits({2}), {{19000, 19000}, {19010, 19010}}},
    {6, bits({3}), {{19020, 19020}, {19030, 19030}, {19050, 19050}, {19060, 19060}}},
    {6, bits({4}), {{19000, 19000}, {19010, 19010}, {19050, 19050}, {19060, 19060}}},
    {6, bits({5}), {{19020, 19020}, {19030, 19030}, {19000, 19000}, {19010, 19010}}},
    {6, bits({6}), {{19020, 19020}, {19030, 19030}, {19000, 19000}, {19010, 19010}, {19050, 19050}, {19060, 19060}}},
};

int32_t Matcher::toDoDates() {
  int32_t s = ToDoDateClass(src_), d = ToDoDateClass(tgt_);
  if (s == 0 || d == 0) {
    return fail("core\\tbl\\cvdf\\maptodo", "Unable to classify Todo date fields");
  }
  for (const ToDoDateRow& row : kToDoDateRows) {
    // The table is walked in full, so every row whose source class and target bit match is applied
    // in table order.
    if (row.source != s || !(row.targets & (1u << d))) continue;
    for (const CodePair& p : row.pairs) {
      if (p.from != 0) pairCodes(p.from, p.to);
    }
  }
  return 0;
}

void Matcher::sameCodeRule() {
  bool lastConsidered = false;
  for (size_t i = 0; i < S().size(); ++i) {
    FieldRow& row = S()[i];
    if (row.hidden()) continue;
    bool considered;
    // Continuation parts inherit their first part's decision, so the parts of an already-paired
    // description field are left alone. Hidden rows are skipped without changing that decision.
    if (row.part != 1) {
      considered = lastConsidered;
    } else {
      bool description = row.mapCode == 17230 || row.mapCode == 19200 || row.mapCode == 25050;
      considered = !(description && row.partner != -1);
    }
    lastConsidered = considered;
    if (!considered || row.partner != -1) continue;
    if (isAppOrFree(row.mapCode)) {
      // Application and free fields pair by position only when the two heads and first rows were
      // byte-equal; for example, source row 5 pairs with target row 5.
      if (sameHead_ && i < T().size()) pair(static_cast<int32_t>(i), static_cast<int32_t>(i));
    } else {
      pair(static_cast<int32_t>(i), find(tgt_, row.mapCode));
    }
  }
}

void Matcher::freeFieldRule(bool sourceToTarget) {
  FieldList& from = sourceToTarget ? src_ : tgt_;
  FieldList& to = sourceToTarget ? tgt_ : src_;
  // Lets one loop serve both directions while pair() still always receives (source, target)
  // indices.
  auto pairSides = [&](int32_t a, int32_t b) {
    return sourceToTarget ? pair(a, b) : pair(b, a);
  };
  for (size_t i = 0; i < from.rows.size(); ++i) {
    const FieldRow& row = from.rows[i];
    if (row.partner != -1 || row.hidden() || isAppOrFree(row.mapCode)) continue;
    const StandardField* f = standard(row.mapCode);
    if (!f || !(f->classMask & kClassTakesFreeField)) continue;
    int32_t free = -1;
    // Takes the first unpaired free-field row on the other side.
    for (size_t j = 0; j < to.rows.size(); ++j) {
      if (to.rows[j].mapCode == kFreeField && to.rows[j].partner == -1) {
        free = static_cast<int32_t>(j);
        break;
      }
    }
    if (free < 0) continue;
    // If the free slot is a continuation part whose group's first part is already paired, that
    // pairing moves to the group's last part before the slot is used; it is skipped when the slot
    // is itself the last part or the last part is already paired.
    if (to.rows[free].part != 1) {
      int32_t first = free;
      while (first > 0 && to.rows[first].part != 1) --first;
      if (to.rows[first].partner != -1) {
        int32_t last = free;
        while (last + 1 < static_cast<int32_t>(to.rows.size()) && to.rows[last + 1].part != 1) ++last;
        if (last == free || to.rows[last].partner != -1) continue;  // the two pairings would meet
        int16_t mate = to.rows[first].partner;
        to.rows[first].partner = -1;
        to.rows[last].partner = mate;
        from.rows[mate].partner = static_cast<int16_t>(last);
      }
    }
    pairSides(static_cast<int32_t>(i), free);
  }
}

void Matcher::freeToFreeRule() {
  for (size_t i = 0; i < S().size(); ++i) {
    if (S()[i].mapCode != kFreeField || S()[i].part != 1 || S()[i].partner != -1) continue;
    int32_t free = -1;
    for (size_t j = 0; j < T().size(); ++j) {
      if (T()[j].mapCode == kFreeField && T()[j].partner == -1) {
        free = static_cast<int32_t>(j);
        break;
      }
    }
    // Stops as soon as the target has no unpaired free field left; a free slot that is a
    // continuation part leaves the source row unpaired.
    if (free < 0) return;
    if (T()[free].part == 1) pair(static_cast<int32_t>(i), free);
  }
}

void Matcher::fixedPairsRule() {
  // Applies only to section type 0 and to fixed system-id combinations.
  if (src_.sectionType != 0) return;
  int16_t a = src_.systemId, b = tgt_.systemId;
  if ((a == 104 || a == 69) && b == 108) pairCodes(17525, 17490);
  if (a == 108 && (b == 104 || b == 69)) pairCodes(17490, 17525);
}

void Matcher::splitFieldRule() {
  auto groupEnd = [](const FieldList& l, int32_t first) {
    int32_t e = first + 1;
    while (e < static_cast<int32_t>(l.rows.size()) && l.rows[e].part != 1) ++e;
    return e;  // one past the group's last part
  };
  // First pass: on each side, a group with any paired continuation part loses its first part's
  // pairing.
  for (int side = 0; side < 2; ++side) {
    FieldList& l = side == 0 ? src_ : tgt_;
    FieldList& o = side == 0 ? tgt_ : src_;
    for (int32_t i = 0; i < static_cast<int32_t>(l.rows.size()); ++i) {
      if (l.rows[i].part != 1) continue;
      int32_t end = groupEnd(l, i);
      for (int32_t k = i + 1; k < end; ++k) {
        if (l.rows[k].partner != -1) {
          unpair(l, o, i);
          break;
        }
      }
    }
  }
  // Second pass: for a pairable source first part whose second part is paired with a target second
  // part, the group pairing moves to the first parts. For example, if S5 is paired with T8 and S4
  // and T7 are unpaired, the link S5-T8 is dropped and S4 is paired with T7.
  for (int32_t i = 0; i + 1 < static_cast<int32_t>(S().size()); ++i) {
    const FieldRow& first = S()[i];
    if (first.part != 1 || first.partner != -1 || !(first.attributes & kAttrSplitPairable)) continue;
    const FieldRow& second = S()[i + 1];
    int32_t j2 = second.partner;
    // j2 >= 1 keeps j = j2 - 1 a valid index.
    if (second.part != 2 || j2 < 1 || T()[j2].part != 2 || T()[j2].partner != i + 1) continue;
    int32_t j = j2 - 1;
    if (T()[j].part != 1 || T()[j].partner != -1) continue;
    int32_t sEnd = groupEnd(src_, i), tEnd = groupEnd(tgt_, j);
    bool oneToOne = true;
    // Parts are compared offset by offset; extra parts on the longer group must be unpaired.
    for (int32_t k = 1; oneToOne && (i + k < sEnd || j + k < tEnd); ++k) {
      bool inS = i + k < sEnd, inT = j + k < tEnd;
      if (inS && inT) {
        oneToOne = S()[i + k].partner == j + k && T()[j + k].partner == i + k;
      } else if (inS) {
        oneToOne = S()[i + k].partner == -1;
      } else {
        oneToOne = T()[j + k].partner == -1;
      }
    }
    if (!oneToOne) continue;
    for (int32_t k = i + 1; k < sEnd; ++k) unpair(src_, tgt_, k);
    for (int32_t k = j + 1; k < tEnd; ++k) unpair(tgt_, src_, k);
    pair(i, j);
  }
}

int32_t Matcher::run() {
  // Any partner values from the decoded blocks are discarded; every pairing comes from the rules
  // below.
  for (auto& r : S()) r.partner = -1;
  for (auto& r : T()) r.partner = -1;
  if (src_.sectionType != tgt_.sectionType) return fail(kFldUtil, "Field list section types do not match");
  if (StandardFieldTable(src_.sectionType).empty()) return fail(kFldUtil, "Invalid section type");
  {
    // Compares the encoded head plus the first row; lists with no rows are shorter than n and are
    // never treated as having the same head.
    auto a = src_.encode(), b = tgt_.encode();
    size_t n = kFieldListHeadSize + kFieldRowSize;
    sameHead_ = a.size() >= n && b.size() >= n && std::memcmp(a.data(), b.data(), n) == 0;
  }
  int32_t rc = 0;
  switch (src_.sectionType) {
    case 0: rc = appointment(); break;
    case 1: rc = keyedData(); break;
    case 3: rc = address(); break;
    case 4: rc = toDo(); break;
    case 6: sameCodes({24024, 24030, 24040, 24050}); break;
    case 9:
      sameCodes({25000, 25010, 25044});
      rc = description(25050, 25060, 25070, 25080);
      break;
    // Other section types get only the general rules.
    default: break;
  }
  if (rc != 0) return rc;
  // The general rules run in a fixed order, and each one sees the pairings made before it; the
  // split rule runs last so it can regroup those pairings.
  sameCodeRule();
  freeFieldRule(true);
  freeFieldRule(false);
  freeToFreeRule();
  fixedPairsRule();
  splitFieldRule();
  return 0;
}

}  // namespace

// Returns 0 or -1 and leaves the result in the partner fields of both lists.
int32_t MatchFieldLists(FieldList& source, FieldList& target) { return Matcher(source, target).run(); }

}  // namespace translator
