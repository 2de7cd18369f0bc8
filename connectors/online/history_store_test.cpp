// The sync history in the engine stand-in's profile storage: stored form, saving after an import close, reset,
// refused identifiers, and the passes around a fetch and a send.
#include "connectors/online/history_store.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "cap/model/cap_item.h"
#include "engine/services.h"
#include "engine/store.h"
#include "platform/base/home.h"
#include "testing/matchers.h"

namespace model = cap::model;
using platform::com::ComPtr;

// Named, as the conversion test of the same program has section constants of its own.
namespace history_test {
namespace {

constexpr int32_t kContacts = 1, kCalendar = 3;

class OnlineHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*s));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "online-test");
    profile_ = cvengine::makeStorage(hub_).as<IProfileValues>();
    ASSERT_TRUE(profile_);
  }
  std::string text(const char* section, const std::string& key) {
    char* value = nullptr;
    int32_t length = 0;
    if (FAILED(profile_->GetText(section, key.c_str(), &value, &length)) || !value) return "<none>";
    std::string out(value);
    platform::com::taskFree(value);
    return out;
  }
  int32_t number(const char* section, const char* key) {
    int32_t v = -1;
    profile_->GetInt(section, key, &v);
    return v;
  }
  void setText(const char* section, const std::string& key, const std::string& value) {
    profile_->SetText(section, key.c_str(), value.c_str(), static_cast<int32_t>(value.size()));
  }

  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  ComPtr<IProfileValues> profile_;
};

std::unique_ptr<model::CCAPItem> item(int32_t kind, const std::string& client, const std::string& server) {
  auto i = std::make_unique<model::CCAPItem>(kind);
  if (!server.empty()) i->SetId(1, server);
  if (!client.empty()) i->SetId(0, client);
  return i;
}

TEST_F(OnlineHistory, LoadsTheStoredFormAndSkipsWhatCannotBeRead) {
  profile_->SetInt("NimboAppt", "LAST_CACN", 7);
  profile_->SetInt("NimboAppt", "LAST_SACN", 42);
  profile_->SetInt("NimboAppt", "ID_PAIRS", 4);
  setText("NimboAppt", "HistoryInfo0", "1,0,A,S1,");
  setText("NimboAppt", "HistoryInfo1", "3,3,B,S2,20020315");
  setText("NimboAppt", "HistoryInfo2", "garbage");
  // HistoryInfo3 is missing: it ends the pairs, so the count's 1,000,000 costs no further look-ups.
  profile_->SetInt("NimboAppt", "ID_PAIRS", 1000000);
  setText("NimboAppt", "HistoryInfo4", "1,0,D,S4,");
  online::HistoryStore history(kCalendar, profile_.get());
  EXPECT_EQ(history.clientNumber(), 7);
  EXPECT_EQ(history.serverNumber(), 42);
  ASSERT_EQ(history.pairs().size(), 2u);
  EXPECT_EQ(history.pairs()[0].kind, online::kPlainPair);
  EXPECT_EQ(history.pairs()[0].local, "A");
  EXPECT_EQ(history.pairs()[0].server, "S1");
  EXPECT_EQ(history.pairs()[1].kind, online::kInstancePair);
  EXPECT_EQ(history.pairs()[1].date, "20020315");
  EXPECT_EQ(history.serverIdOf("A", false), "S1");
  EXPECT_EQ(history.serverIdOf("Z", false), "Z");
}

TEST_F(OnlineHistory, PairsTheServiceAppliedAreMergedOnceIntoTheStoredOnes) {
  // Two stored pairs (a vector filled to its capacity) and applied pairs, one of them already stored.
  profile_->SetInt("NimboContact", "ID_PAIRS", 2);
  setText("NimboContact", "HistoryInfo0", "1,3,A,S1,");
  setText("NimboContact", "HistoryInfo1", "1,3,B,S2,");
  const std::string applied = online::HistoryStore::appliedSectionName(kContacts);
  profile_->SetInt(applied.c_str(), "PAIRS", 3);
  setText(applied.c_str(), "Pair0", "1,0,B,S2,");
  setText(applied.c_str(), "Pair1", "1,0,C,S3,");
  setText(applied.c_str(), "Pair2", "1,0,C,S3,");
  online::HistoryStore history(kContacts, profile_.get());
  ASSERT_EQ(history.pairs().size(), 3u);
  EXPECT_EQ(history.pairs()[0].local, "A");
  EXPECT_EQ(history.pairs()[1].local, "B");
  EXPECT_EQ(history.pairs()[2].local, "C");
  EXPECT_EQ(history.serverIdOf("C", false), "S3");
}

// Enough pairs of the longest identifiers to fill several of the history's text blocks, with applied pairs
// merged in: each reads back whole and is found by both identifiers; after changes (statuses, a pair gone, so
// the later ones move down) a save and a load give the history as it was, and so does a save without changes.
TEST_F(OnlineHistory, AHistoryOfManyPairsReadsBackWhole) {
  const int n = 3000;
  auto local = [](int i) { return "{" + std::to_string(i) + std::string(50, 'L') + "}"; };
  auto server = [](int i) { return std::string(63 - std::to_string(i).size(), 'S') + std::to_string(i); };
  profile_->SetInt("NimboAppt", "ID_PAIRS", n);
  for (int i = 0; i < n; ++i) {
    setText("NimboAppt", "HistoryInfo" + std::to_string(i),
            (i % 2 ? "3,1," : "1,3,") + local(i) + "," + server(i) + (i % 2 ? ",20020315" : ","));
  }
  const std::string applied = online::HistoryStore::appliedSectionName(kCalendar);
  profile_->SetInt(applied.c_str(), "PAIRS", 2);
  setText(applied.c_str(), "Pair0", "1,0," + local(5) + "," + server(5) + ",");  // already held
  setText(applied.c_str(), "Pair1", "1,0," + local(n) + "," + server(n) + ",");
  std::vector<online::HistoryPair> expected;
  {
    online::HistoryStore history(kCalendar, profile_.get());
    const std::vector<online::HistoryPair> pairs = history.pairs();
    ASSERT_EQ(pairs.size(), static_cast<size_t>(n + 1));
    for (int i = 0; i <= n; ++i) {
      const online::HistoryPair& p = pairs[static_cast<size_t>(i)];
      const bool instance = i % 2 && i < n;
      EXPECT_EQ(p.kind, instance ? online::kInstancePair : online::kPlainPair) << i;
      EXPECT_EQ(p.serverStatus, i == n ? online::kAdded : instance ? online::kModified : online::kUntouched) << i;
      EXPECT_EQ(p.local, local(i));
      EXPECT_EQ(p.server, server(i));
      EXPECT_EQ(p.date, instance ? "20020315" : "");
      EXPECT_EQ(history.serverIdOf(local(i), true), server(i));
      EXPECT_EQ(history.localIdOf(server(i), true), local(i));
    }
    history.markUntouched();
    history.byLocal(local(2000))->serverStatus = online::kModified;
    history.remove(local(1000));
    EXPECT_EQ(history.byLocal(local(1000)), nullptr);
    EXPECT_EQ(history.serverIdOf(local(1001), true), server(1001));
    expected = history.pairs();
  }  // saves
  profile_->SetInt(applied.c_str(), "PAIRS", 0);  // as the commit of the run that read them does
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "saved with changes" : "saved again without");
    online::HistoryStore history(kCalendar, profile_.get());
    const std::vector<online::HistoryPair> pairs = history.pairs();
    ASSERT_EQ(pairs.size(), expected.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].kind, expected[i].kind) << i;
      EXPECT_EQ(pairs[i].serverStatus, expected[i].serverStatus) << i;
      EXPECT_EQ(pairs[i].local, expected[i].local) << i;
      EXPECT_EQ(pairs[i].server, expected[i].server) << i;
      EXPECT_EQ(pairs[i].date, expected[i].date) << i;
    }
  }
}

TEST_F(OnlineHistory, AnImportCloseDropsFinishedPairsAndAResetClearsEverything) {
  {
    online::HistoryStore history(kContacts, profile_.get());
    ASSERT_TRUE(history.addPlain("A", "S1").ok());
    ASSERT_TRUE(history.addPlain("B", "S2").ok());
    ASSERT_TRUE(history.addPlain("C", "S3").ok());
    history.setServerNumber(9);
  }
  EXPECT_EQ(number("NimboContact", "ID_PAIRS"), 3);
  EXPECT_EQ(text("NimboContact", "HistoryInfo1"), "1,0,B,S2,");
  {
    online::HistoryStore history(kContacts, profile_.get());
    history.markUntouched();
    history.byLocal("A")->clientStatus = online::kDeleted;  // deleted by the connector
    history.byLocal("B")->serverStatus = online::kDeleted;  // deleted on the server
    history.setTracking(true);
  }
  EXPECT_EQ(number("NimboContact", "ID_PAIRS"), 1);
  EXPECT_EQ(text("NimboContact", "HistoryInfo0"), "1,3,C,S3,");
  {
    online::HistoryStore history(kContacts, profile_.get());
    history.reset();
  }
  EXPECT_EQ(number("NimboContact", "ID_PAIRS"), 0);
  EXPECT_EQ(number("NimboContact", "LAST_SACN"), 0);
  EXPECT_EQ(number("NimboContact", "LAST_CACN"), 0);
}

TEST_F(OnlineHistory, AServerIdThatWouldCorruptTheTextIsRefused) {
  online::HistoryStore history(kContacts, profile_.get());
  struct Case {
    const char* name;
    std::string server;
  };
  for (const Case& c : {Case{"comma", "S,1"}, Case{"line break", "S\n1"}, Case{"empty", ""},
                        Case{"64 bytes", std::string(64, 's')}}) {
    SCOPED_TRACE(c.name);
    auto added = history.addPlain("{L}", c.server);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().code, platform::errc::kBadFormat);
  }
  EXPECT_TRUE(history.pairs().empty());

  // After a send, the other adds are still recorded and the refusal is named.
  model::CCAPItemList sent;
  sent.Append(item(model::CCAPItem::kAdded, "{A}", "S,bad"));
  sent.Append(item(model::CCAPItem::kAdded, "{B}", "S2"));
  sent.GetLast()->SetNumber(1, 12);
  auto recorded = online::recordSent(history, sent);
  ASSERT_FALSE(recorded.ok());
  EXPECT_THAT(recorded, ::testing::FailsWith(platform::errc::kBadFormat, "S,bad"));
  ASSERT_EQ(history.pairs().size(), 1u);
  EXPECT_EQ(history.pairs()[0].local, "{B}");
  EXPECT_EQ(history.serverNumber(), 0) << "a send never moves where the next fetch starts";
  EXPECT_EQ(history.sentChanges(), 1u);
}

// What a send leaves (answered changes noted, unanswered ones not) is saved, comes back with the next fetch and
// is dropped there as long as the service holds the record as this client left it; a record changed since,
// or a deletion of a record this client only changed, is taken. The fetch's close forgets them.
TEST_F(OnlineHistory, ChangesThisClientSentAreDroppedWhenTheyComeBackAndOnlyThose) {
  {
    online::HistoryStore history(kContacts, profile_.get());
    ASSERT_TRUE(history.addPlain("{M}", "S1").ok());
    ASSERT_TRUE(history.addPlain("{D}", "S2").ok());
    ASSERT_TRUE(history.addPlain("{X}", "S5").ok());
    model::CCAPItemList sent;
    sent.Append(item(model::CCAPItem::kAdded, "{A}", "S3"))->SetNumber(1, 210);
    sent.Append(item(model::CCAPItem::kModified, "{M}", "S1"))->SetNumber(1, 220);
    sent.Append(item(model::CCAPItem::kDeleted, "{D}", "S2"))->SetNumber(1, 0);
    sent.Append(item(model::CCAPItem::kModified, "{X}", "S5"));  // never answered
    sent.Append(item(model::CCAPItem::kDeleted, "{X}", "S5"));   // never answered
    ASSERT_TRUE(online::recordSent(history, sent).ok());
    EXPECT_EQ(history.sentChanges(), 3u);
  }
  EXPECT_EQ(text("NimboContact", "SENT_CHANGES"), "210,S3\n220,S1\n-,S2");

  online::HistoryStore history(kContacts, profile_.get());
  ASSERT_EQ(history.sentChanges(), 3u);
  history.markUntouched();
  const struct {
    int32_t kind;
    int32_t number;
    const char* server;
    bool dropped;
  } fetched[] = {
      {model::CCAPItem::kAdded, 210, "S3", true},      // this client's add, untouched since
      {model::CCAPItem::kModified, 220, "S1", true},   // this client's change
      {model::CCAPItem::kDeleted, 230, "S2", true},    // this client's deletion
      {model::CCAPItem::kModified, 240, "S3", false},  // changed again by another client
      {model::CCAPItem::kDeleted, 250, "S1", false},   // deleted by another client after this client's change
      {model::CCAPItem::kAdded, 220, "S9", false},     // another record that happens to share a number
      {model::CCAPItem::kModified, 260, "S5", false},  // the change the service never answered
  };
  model::CCAPItemList list;
  for (const auto& f : fetched) list.Append(item(f.kind, "", f.server))->SetNumber(1, f.number);
  EXPECT_EQ(history.dropSentChanges(list), 3u);
  size_t i = 0;
  for (const auto& got : list) {
    const auto& f = fetched[i++];
    SCOPED_TRACE(std::string(f.server) + " " + std::to_string(f.number));
    EXPECT_EQ(got->GetKind(), f.dropped ? model::CCAPItem::kNone : f.kind);
  }
  model::CCAPItemList deletions;
  ASSERT_EQ(online::assignLocalIds(history, kContacts, list, deletions, [] { return std::string("{NEW}"); }), S_OK);
  EXPECT_EQ(history.byLocal("{D}")->serverStatus, online::kUntouched) << "a dropped record touches no pair";
  EXPECT_EQ(history.byLocal("{M}")->serverStatus, online::kDeleted);

  history.clearSentChanges();
  history.save();
  EXPECT_EQ(text("NimboContact", "SENT_CHANGES"), "");
}

TEST_F(OnlineHistory, StoredSentChangesAreReadWithCareAndAResetForgetsThem) {
  // Written before the text existed: nothing was sent.
  {
    online::HistoryStore history(kContacts, profile_.get());
    EXPECT_EQ(history.sentChanges(), 0u);
  }
  EXPECT_EQ(text("NimboContact", "SENT_CHANGES"), "<none>") << "nothing to forget writes nothing";
  setText("NimboContact", "SENT_CHANGES",
          "7,S1\ngarbage\nx,S2\n8,\n9,S,3\n-,S4\n\n10," + std::string(64, 's') + "\n11,S5");
  {
    online::HistoryStore history(kContacts, profile_.get());
    model::CCAPItemList list;
    list.Append(item(model::CCAPItem::kModified, "", "S1"))->SetNumber(1, 7);
    list.Append(item(model::CCAPItem::kDeleted, "", "S4"))->SetNumber(1, 12);
    list.Append(item(model::CCAPItem::kModified, "", "S5"))->SetNumber(1, 11);
    EXPECT_EQ(history.sentChanges(), 3u) << "the lines that cannot be read are skipped";
    EXPECT_EQ(history.dropSentChanges(list), 3u);
    history.reset();
    EXPECT_EQ(history.sentChanges(), 0u) << "a fetch from 0 must hand the engine every record";
  }
  EXPECT_EQ(text("NimboContact", "SENT_CHANGES"), "");
}

// A record this client added or changed after where the fetch starts is listed by that fetch while the service
// has it; when it is not, the service no longer has it (deleted since, and a service need not list the deletion
// of a record created after the fetch's start), and the engine is told so as by a fetched Delete.
TEST_F(OnlineHistory, ARecordThisClientSentThatTheFetchNoLongerListsIsDeleted) {
  online::HistoryStore history(kCalendar, profile_.get());
  ASSERT_TRUE(history.addPlain("{P}", "S1").ok());
  ASSERT_TRUE(history.addSeries("{SER}", "S2").ok());
  ASSERT_TRUE(history.addInstance("{I}", "S2", "20020315").ok());
  ASSERT_TRUE(history.addPlain("{Q}", "S3").ok());
  ASSERT_TRUE(history.addPlain("{R}", "S4").ok());
  ASSERT_TRUE(history.addPlain("{T}", "S5").ok());
  history.noteSentChange(false, 210, "S1");  // added, gone since
  history.noteSentChange(false, 220, "S2");  // a series rewritten, gone since with its exception
  history.noteSentChange(false, 225, "S2");  // and an exception of it changed
  history.noteSentChange(false, 105, "S3");  // numbered inside the fetch's window: nothing can be told
  history.noteSentChange(false, 230, "S4");  // changed again by another client: listed
  history.noteSentChange(true, 0, "S5");     // deleted by this client
  history.markUntouched();
  model::CCAPItemList fetched, deletions;
  fetched.Append(item(model::CCAPItem::kModified, "", "S4"))->SetNumber(1, 240);
  ASSERT_EQ(history.dropSentChanges(fetched), 0u);
  ASSERT_EQ(online::assignLocalIds(history, kCalendar, fetched, deletions, [] { return std::string("{NEW}"); }), S_OK);
  ASSERT_EQ(history.queueVanishedSentRecords(fetched, 100, deletions), S_OK);
  std::vector<std::pair<std::string, std::string>> queued;
  for (const auto& d : deletions) {
    EXPECT_EQ(d->GetKind(), model::CCAPItem::kDeleted);
    queued.emplace_back(d->GetId(0), d->GetId(1));
  }
  EXPECT_EQ(queued, (std::vector<std::pair<std::string, std::string>>{{"{P}", "S1"}, {"{SER}", "S2"}, {"{I}", "S2"}}));
  EXPECT_EQ(history.byLocal("{P}")->serverStatus, online::kDeleted);
  EXPECT_EQ(history.byLocal("{Q}")->serverStatus, online::kUntouched);
}

TEST_F(OnlineHistory, FetchedInstancesGetLocalIdsAndObsoleteOnesAreDeleted) {
  online::HistoryStore history(kCalendar, profile_.get());
  ASSERT_TRUE(history.addSeries("{SER}", "S1").ok());
  ASSERT_TRUE(history.addInstance("{I1}", "S1", "20020315").ok());
  ASSERT_TRUE(history.addInstance("{I2}", "S1", "20020322").ok());
  history.markUntouched();

  model::CCAPItemList fetched, deletions;
  // The series changed; one known instance came again, a new one appeared.
  auto series = item(model::CCAPItem::kModified, "", "S1");
  series->SetRecurrence(std::make_unique<model::CCAPRecurrence>());
  fetched.Append(std::move(series));
  for (const char* date : {"20020315T090000", "20020329T090000"}) {
    auto instance = item(model::CCAPItem::kModified, "", "S1");
    instance->SetException(true);
    auto start = std::make_unique<model::CCAPDateTimeProperty>();
    start->SetName("DTSTART");
    start->SetValue(std::string_view(date));
    instance->AddProperty(std::move(start));
    fetched.Append(std::move(instance));
  }
  int made = 0;
  ASSERT_EQ(online::assignLocalIds(history, kCalendar, fetched, deletions,
                                   [&] { return "{NEW" + std::to_string(++made) + "}"; }),
            S_OK);
  std::vector<std::string> ids;
  for (const auto& i : fetched) ids.push_back(i->GetId(0));
  // Instances the whole fetch did not report are deleted locally; the reported one keeps its identifier,
  // whether the series came before or after it.
  EXPECT_EQ(ids, (std::vector<std::string>{"{SER}", "{I1}", "{NEW1}"}));
  ASSERT_EQ(deletions.GetCount(), 1u);
  EXPECT_STREQ((*deletions.begin())->GetId(0), "{I2}");
  EXPECT_EQ((*deletions.begin())->GetKind(), model::CCAPItem::kDeleted);
}

TEST_F(OnlineHistory, PreparationNumbersItemsAndRewritesTheSeriesOfAnEditedInstance) {
  online::HistoryStore history(kCalendar, profile_.get());
  ASSERT_TRUE(history.addSeries("{SER}", "S1").ok());
  ASSERT_TRUE(history.addInstance("{I1}", "S1", "20020315").ok());
  ASSERT_TRUE(history.addInstance("{I2}", "S1", "20020322").ok());
  history.markUntouched();
  history.setClientNumber(5);

  model::CCAPItemList put;
  put.Append(item(model::CCAPItem::kModified, "{I1}", "S1"));
  put.Append(item(model::CCAPItem::kDeleted, "{I2}", "S1"));
  online::prepareForSend(history, kCalendar, put);

  ASSERT_EQ(put.GetCount(), 3u);
  auto it = put.begin();
  EXPECT_TRUE((*it)->IsException());
  EXPECT_STREQ((*it)->GetBaseId(), "20020315");
  EXPECT_EQ((*it)->GetKind(), model::CCAPItem::kModified);
  ++it;
  EXPECT_EQ((*it)->GetKind(), model::CCAPItem::kNone);  // a deleted instance is not sent
  ++it;
  EXPECT_EQ((*it)->GetKind(), model::CCAPItem::kModified);
  EXPECT_STREQ((*it)->GetId(1), "S1");
  EXPECT_TRUE((*it)->HasRecurrence());
  EXPECT_STREQ((*it)->GetBaseId(), "20020315");  // the deleted instance's date is no longer joined
  std::vector<int32_t> numbers;
  for (const auto& i : put) numbers.push_back(i->GetNumber(0));
  EXPECT_EQ(numbers, (std::vector<int32_t>{6, 7, 8}));
  EXPECT_EQ(history.clientNumber(), 8);
}

// 60 exception dates do not fit the 511 characters of the base id: the edited exception goes, but no series
// rewrite, whose RDATE would otherwise be sent empty and drop every exception on the service.
TEST_F(OnlineHistory, SeriesWithMoreExceptionDatesThanTheBaseIdHoldsIsNotRewritten) {
  online::HistoryStore history(kCalendar, profile_.get());
  ASSERT_TRUE(history.addSeries("{SER}", "S1").ok());
  for (int i = 0; i < 60; ++i) {
    char date[24];  // room for any two ints, though a date needs 8
    std::snprintf(date, sizeof date, "2002%02d%02d", 1 + i / 28, 1 + i % 28);
    ASSERT_TRUE(history.addInstance("{I" + std::to_string(i) + "}", "S1", date).ok());
  }
  history.markUntouched();
  ASSERT_GT(history.instanceDates("S1").size(), 511u);

  model::CCAPItemList put;
  put.Append(item(model::CCAPItem::kModified, "{I0}", "S1"));
  online::prepareForSend(history, kCalendar, put);
  ASSERT_EQ(put.GetCount(), 1u);
  EXPECT_TRUE((*put.begin())->IsException());
  EXPECT_STREQ((*put.begin())->GetBaseId(), "20020101");
}

TEST_F(OnlineHistory, DeletingASeriesTakesItsExceptionsAlongAndQueuesNothingElse) {
  {
    online::HistoryStore history(kCalendar, profile_.get());
    ASSERT_TRUE(history.addSeries("{SER}", "S1").ok());
    ASSERT_TRUE(history.addInstance("{I1}", "S1", "20020315").ok());
    ASSERT_TRUE(history.addInstance("{I2}", "S1", "20020322").ok());
    ASSERT_TRUE(history.addPlain("{P}", "S9").ok());
    history.markUntouched();

    model::CCAPItemList put;
    put.Append(item(model::CCAPItem::kDeleted, "{SER}", "S1"));
    online::prepareForSend(history, kCalendar, put);
    // Only the series' deletion goes out: no records without properties are added for its exceptions.
    ASSERT_EQ(put.GetCount(), 1u);
    EXPECT_EQ((*put.begin())->GetKind(), model::CCAPItem::kDeleted);
    EXPECT_TRUE((*put.begin())->HasRecurrence());
    EXPECT_STREQ((*put.begin())->GetBaseId(), nullptr) << "no instance dates once the exceptions go too";
    history.setTracking(true);
  }
  online::HistoryStore reloaded(kCalendar, profile_.get());
  ASSERT_EQ(reloaded.pairs().size(), 1u);
  EXPECT_EQ(reloaded.pairs()[0].local, "{P}");
}

}  // namespace

}  // namespace history_test
