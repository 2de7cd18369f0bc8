// Tests of the properties (date-time conversion above all), items and item lists.
#include "cap/model/cap_item.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "testing/home.h"

namespace cap::model {
namespace {

// Sets the process zone for one test and puts the test home's zone back afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) { platform::clock::testing::setTimeZone(tz); }
  ~ZoneScope() { platform::clock::testing::setTimeZone(::testing::kTestTimeZone); }
};

struct DateRow {
  const char* name;
  const char* input;  // nullptr: SetValue(null)
  const char* local;
  const char* universal;
};

void checkRows(const DateRow* rows, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const DateRow& r = rows[i];
    SCOPED_TRACE(r.name);
    CCAPDateTimeProperty p;
    p.SetValue(r.input);
    EXPECT_EQ(p.GetValue(true), r.local);
    EXPECT_EQ(p.GetValue(false), r.universal);
  }
}

TEST(CapDateTime, SetValueInAZoneWithDaylightSaving) {
  ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
  const DateRow rows[] = {
      {"winter universal", "20011231T235900Z", "20011231T185900", "20011231T235900Z"},
      {"summer universal", "20010704T120000Z", "20010704T080000", "20010704T120000Z"},
      {"winter local", "20011231T235900", "20011231T235900", "20020101T045900Z"},
      {"summer local", "20010704T120000", "20010704T120000", "20010704T160000Z"},
      {"universal after 2038", "20501231T120000Z", "20501231T070000", "20501231T120000Z"},
      {"local summer after 2038", "20500704T120000", "20500704T120000", "20500704T160000Z"},
      {"universal before 1970", "19000101T000000Z", "18991231T190000", "19000101T000000Z"},
      {"local in the skipped spring hour", "20020310T023000", "20020310T023000", "20020310T073000Z"},
      {"local in the repeated autumn hour", "20021103T013000", "20021103T013000", "20021103T053000Z"},
      {"universal second before spring change", "20020310T065959Z", "20020310T015959", "20020310T065959Z"},
      {"universal at spring change", "20020310T070000Z", "20020310T030000", "20020310T070000Z"},
      {"universal second before autumn change", "20021103T055959Z", "20021103T015959", "20021103T055959Z"},
      {"universal at autumn change", "20021103T060000Z", "20021103T010000", "20021103T060000Z"},
      {"date only", "20011231", "20011231", "20011231"},
      {"T at 8 without a full time", "20011231T12", "20011231", "20011231"},
      {"time only", "T1200000", "00000000T120000", "00000000T120000"},
      {"null", nullptr, "19700101T000000", "19700101T000000Z"},
      {"empty", "", "", ""},
      {"neither date nor time", "1200", "", ""},
      {"month 13 keeps the local text", "20011331T120000", "20011331T120000", ""},
      {"letters in a universal text", "2001AB31T120000Z", "", "2001AB31T120000Z"},
  };
  checkRows(rows, std::size(rows));
}

TEST(CapDateTime, SetValueInUtc) {
  ZoneScope zone("UTC0");
  const DateRow rows[] = {
      {"summer universal", "20010704T120000Z", "20010704T120000", "20010704T120000Z"},
      {"winter local", "20011231T235900", "20011231T235900", "20011231T235900Z"},
      {"after 2038", "20991231T235959Z", "20991231T235959", "20991231T235959Z"},
  };
  checkRows(rows, std::size(rows));
}

TEST(CapDateTime, LocalAndUniversalFormsConvertBackAndForth) {
  for (const char* local : {"20010704T120000", "20011231T235900", "21000229T000000" /* not a leap day */,
                            "20400229T083000"}) {
    SCOPED_TRACE(local);
    CCAPDateTimeProperty there;
    there.SetValue(local);
    CCAPDateTimeProperty back;
    back.SetValue(there.GetValue(false));
    if (there.GetValue(false).empty()) {
      EXPECT_STREQ(local, "21000229T000000");
      continue;
    }
    EXPECT_EQ(back.GetValue(true), local);
  }
}

TEST(CapProperty, KindsNamesAndEmptyTexts) {
  CCAPDateTimeProperty fresh;
  EXPECT_EQ(fresh.GetValue(true), "");
  EXPECT_EQ(fresh.GetValue(false), "");
  EXPECT_EQ(fresh.GetType(), CCAPProperty::kDateTime);

  std::unique_ptr<CCAPProperty> kinds[] = {std::make_unique<CCAPTextProperty>(),
                                           std::make_unique<CCAPNumberProperty>(),
                                           std::make_unique<CCAPFlagProperty>()};
  EXPECT_EQ(kinds[0]->GetType(), 1);
  EXPECT_EQ(kinds[1]->GetType(), 3);
  EXPECT_EQ(kinds[2]->GetType(), 4);
  CCAPProperty& p = *kinds[1];
  EXPECT_EQ(p.GetName(), nullptr);
  EXPECT_EQ(p.GetFieldId(), nullptr);
  p.SetName("PRIORITY");
  p.SetValue("5");
  EXPECT_STREQ(p.GetName(), "PRIORITY");
  EXPECT_EQ(p.GetValue(false), "5");  // the flag matters only for date-times
  p.SetValue(static_cast<const char*>(nullptr));
  EXPECT_EQ(p.GetValue(), "");
  p.SetName(static_cast<const char*>(nullptr));
  EXPECT_EQ(p.GetName(), nullptr);
}

TEST(CapItem, NewItemAndSelectors) {
  CCAPItem item;
  EXPECT_EQ(item.GetKind(), CCAPItem::kNone);
  EXPECT_EQ(item.GetNumber(0), -1);
  EXPECT_EQ(item.GetNumber(1), -1);
  EXPECT_EQ(item.GetNumber(2), -1);
  EXPECT_EQ(item.GetId(2), nullptr);
  EXPECT_STREQ(item.GetId(0), "");
  EXPECT_EQ(CCAPItem(CCAPItem::kDeleted).GetKind(), 2);

  item.SetNumber(1, 77);
  item.SetNumber(2, 99);
  EXPECT_EQ(item.GetNumber(1), 77);
  EXPECT_EQ(item.GetNumber(0), -1);
}

TEST(CapItem, SetIdBackFillsAnEmptyClientIdAndRefusesLongIds) {
  CCAPItem fresh;
  EXPECT_TRUE(fresh.SetId(1, "X"));
  EXPECT_STREQ(fresh.GetId(0), "X");
  EXPECT_STREQ(fresh.GetId(1), "X");

  CCAPItem known;
  known.SetId(0, "A");
  known.SetId(1, "X");
  EXPECT_STREQ(known.GetId(0), "A");
  EXPECT_STREQ(known.GetId(1), "X");

  std::string id63(63, 'i');
  EXPECT_TRUE(known.SetId(1, id63));
  EXPECT_EQ(known.GetId(1), id63);
  EXPECT_FALSE(known.SetId(1, std::string(64, 'j')));
  EXPECT_EQ(known.GetId(1), id63);
  EXPECT_FALSE(known.SetId(5, "Z"));
  EXPECT_TRUE(known.SetId(0, static_cast<const char*>(nullptr)));
  EXPECT_STREQ(known.GetId(0), "");
}

TEST(CapItem, FindPropertyIgnoresCaseAndEmptyTexts) {
  CCAPItem item;
  auto unnamed = std::make_unique<CCAPTextProperty>();
  unnamed->SetFieldId("12");
  item.AddProperty(std::move(unnamed));
  auto summary = std::make_unique<CCAPTextProperty>();
  summary->SetName("SUMMARY");
  summary->SetFieldId("7");
  CCAPProperty* want = summary.get();
  item.AddProperty(std::move(summary));
  auto second = std::make_unique<CCAPTextProperty>();
  second->SetName("summary");
  item.AddProperty(std::move(second));
  EXPECT_FALSE(item.AddProperty(nullptr));

  EXPECT_EQ(item.FindProperty("summary"), want);  // the first in list order
  EXPECT_EQ(item.FindProperty("7", true), want);
  EXPECT_EQ(item.FindProperty("", false), nullptr);  // the unnamed property never matches
  EXPECT_EQ(item.FindProperty("DTSTART"), nullptr);
  EXPECT_EQ(item.PropertyCount(), 3u);
  EXPECT_TRUE(item.ClearProperties());
  EXPECT_EQ(item.begin(), item.end());
}

// The look-up by name goes through an index kept as properties are added: the first property in list order
// still wins among names equal ignoring case, also when they hash alike, and a renamed property is found by
// its new name only.
TEST(CapItem, FindPropertyIndexKeepsListOrderCaseAndRenames) {
  CCAPItem item;
  std::vector<CCAPProperty*> added;
  auto add = [&](const char* name) {
    auto p = std::make_unique<CCAPTextProperty>();
    p->SetName(name);
    added.push_back(p.get());
    item.AddProperty(std::move(p));
  };
  for (int i = 0; i < 40; ++i) add(("Field-" + std::to_string(i)).c_str());
  add("NOTE");
  add("note");
  add("Note");
  // Two names with one hash (FNV-1a, case folded): each finds itself, never the other.
  add("X-NMAEZNRPVP");
  add("x-pwnzwyrcip");
  add("x-nmaeznrpvp");

  EXPECT_EQ(item.FindProperty("nOtE"), added[40]);
  EXPECT_EQ(item.FindProperty("field-7"), added[7]);
  EXPECT_EQ(item.FindProperty("X-PWNZWYRCIP"), added[44]);
  EXPECT_EQ(item.FindProperty("x-nmaeznrpvp"), added[43]);
  EXPECT_EQ(item.FindProperty("Field-40"), nullptr);
  EXPECT_EQ(item.FindProperty("NOTE "), nullptr);

  // Renaming a held property: the first "NOTE" leaves the index, the next in order takes its place, and a
  // property renamed to an earlier name wins from then on.
  added[40]->SetName("TITLE");
  EXPECT_EQ(item.FindProperty("NOTE"), added[41]);
  EXPECT_EQ(item.FindProperty("title"), added[40]);
  added[2]->SetName(static_cast<const char*>(nullptr));
  EXPECT_EQ(item.FindProperty("Field-2"), nullptr);
  added[3]->SetName("note");
  EXPECT_EQ(item.FindProperty("NOTE"), added[3]);

  // A property added after a look-up is found, and one added later with the same name does not displace it.
  add("Late");
  EXPECT_EQ(item.FindProperty("LATE"), added.back());
  add("late");
  EXPECT_EQ(item.FindProperty("LATE"), added[added.size() - 2]);

  EXPECT_TRUE(item.ClearProperties());
  EXPECT_EQ(item.FindProperty("Field-1"), nullptr);
  add("Field-1");
  EXPECT_EQ(item.FindProperty("FIELD-1"), added.back());
}

TEST(CapItem, SetRecurrenceHandsTheOldOneBack) {
  CCAPItem item;
  auto first = std::make_unique<CCAPRecurrence>();
  CCAPRecurrence* firstRaw = first.get();
  EXPECT_EQ(item.SetRecurrence(std::move(first)), nullptr);
  EXPECT_TRUE(item.HasRecurrence());
  EXPECT_EQ(item.GetRecurrence(), firstRaw);

  std::unique_ptr<CCAPRecurrence> old = item.SetRecurrence(std::make_unique<CCAPRecurrence>());
  EXPECT_EQ(old.get(), firstRaw);  // the caller owns it now; the item never deletes it
  EXPECT_NE(item.GetRecurrence(), firstRaw);

  old = item.SetRecurrence(nullptr);
  EXPECT_FALSE(item.HasRecurrence());
  EXPECT_EQ(item.GetRecurrence(), nullptr);
  EXPECT_NE(old, nullptr);
}

TEST(CapItem, BaseIdIsAnOpaqueSlotUpTo511Characters) {
  CCAPItem item;
  EXPECT_EQ(item.GetBaseId(), nullptr);
  std::string dates = "20020101T100000Z,20020108T100000Z";
  EXPECT_TRUE(item.SetBaseId(dates));
  EXPECT_EQ(item.GetBaseId(), dates);
  EXPECT_TRUE(item.SetBaseId("b"));  // the whole slot is replaced
  EXPECT_STREQ(item.GetBaseId(), "b");
  EXPECT_TRUE(item.SetBaseId(std::string(511, 'x')));
  EXPECT_FALSE(item.SetBaseId(std::string(512, 'y')));
  EXPECT_EQ(item.GetBaseId(), std::string(511, 'x'));
  EXPECT_TRUE(item.SetBaseId(static_cast<const char*>(nullptr)));
  EXPECT_EQ(item.GetBaseId(), nullptr);
}

TEST(CapItemList, OwnsItemsInOrder) {
  CCAPItemList list;
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.GetLast(), nullptr);
  list.Append(std::make_unique<CCAPItem>(CCAPItem::kAdded));
  CCAPItem* last = list.Append(std::make_unique<CCAPItem>(CCAPItem::kModified));
  last->SetRecurrence(std::make_unique<CCAPRecurrence>());
  last->AddProperty(std::make_unique<CCAPDateTimeProperty>());
  EXPECT_EQ(list.Append(nullptr), nullptr);
  EXPECT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(list.GetLast(), last);
  int kinds = 0;
  for (const auto& item : list) kinds = kinds * 10 + item->GetKind();
  EXPECT_EQ(kinds, 1);  // 0 then 1
  list.DeleteItems();
  EXPECT_TRUE(list.IsEmpty());
}

// Items live in pages of their own: many of them, freed in a scattered order and made again, keep every value
// (a slot handed out twice or a page unmapped under a live item would show here, and to the sanitizers).
TEST(CapItemList, ManyItemsFreedAndMadeAgainKeepTheirValues) {
  constexpr int kCount = 5000;  // several pages
  std::vector<std::unique_ptr<CCAPItem>> items;
  auto make = [](int i) {
    auto item = std::make_unique<CCAPItem>(CCAPItem::kAdded);
    item->SetId(1, "s" + std::to_string(i));
    auto p = std::make_unique<CCAPTextProperty>();
    p->SetName("FN");
    p->SetValue("name " + std::to_string(i) + " long enough to be kept apart");
    item->AddProperty(std::move(p));
    return item;
  };
  for (int i = 0; i < kCount; ++i) items.push_back(make(i));
  for (int i = 0; i < kCount; ++i) {
    if (i % 3 != 0 || i < kCount / 2) items[i].reset();  // whole pages empty, and pages with holes
  }
  for (int i = 0; i < kCount; ++i) {
    if (!items[i]) items[i] = make(i + kCount);
  }
  for (int i = 0; i < kCount; ++i) {
    const int id = (i % 3 != 0 || i < kCount / 2) ? i + kCount : i;
    EXPECT_STREQ(items[i]->GetId(1), ("s" + std::to_string(id)).c_str());
    const CCAPProperty* fn = items[i]->FindProperty("fn");
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn->GetValue(), "name " + std::to_string(id) + " long enough to be kept apart");
  }
}

}  // namespace
}  // namespace cap::model
