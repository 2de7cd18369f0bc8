// The side conformance suite (side_conformance.h): the cases every side of a pair run meets through the side
// interface (engine/sync/side.h), whatever drives it, run in the order a pair run calls (open, export, import,
// close): a translator plug-in over the record store (TranslatorSide: TestXlat.dll and its text store here, and
// each plug-in that joined with an instance), and a COM connector (SideDriver with MemLink). A translator settles
// its writes in one import pass at endImport, a COM side at each write; the cases check what both promise: every
// write settled once, in order, under an id the next export lists; changes and deletions reaching the record
// their id names; a write that fails reported as a failure of that record only.
#include "testing/conformance/side_conformance.h"

#include <stdlib.h>

#include <algorithm>
#include <set>

#include "connectors/common/codes.h"
#include "engine/registration.h"
#include "engine/sync/side_driver.h"
#include "engine/sync/translator_side.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"

namespace cvengine::sync::conformance {

void SideConformance::SetUp() {
  auto reg = ::testing::registerModules({"MemLink.dll"});
  ASSERT_EQ(reg.status, 0) << reg.out;
  auto s = Store::open(platform::Home::current());
  ASSERT_TRUE(s.ok()) << s.error().text();
  store_ = std::make_unique<Store>(std::move(*s));
  hub_ = std::make_shared<ServiceHub>(&store_->storage(), storageScope(0, 'A', "default"));
  hub_->unattended = true;
  ASSERT_TRUE(registerConnector(*store_, platform::com::toString(memlink::kClsidB), hub_).ok());
  const std::string bin = ::testing::home::buildBin();
  const TranslatorModule& xlat = GetParam().translator;
  auto registered = registerTranslator(*store_, bin + "/" + xlat.module, bin + "/" + xlat.table);
  ASSERT_TRUE(registered.ok()) << registered.error().text();
  auto pair = addPair(*store_, xlat.system, memlink::kSystemB, true);
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  systemPair_ = *pair;
  auto pairs = store_->sectionPairs();
  ASSERT_TRUE(pairs.ok());
  for (const SectionPairRow& p : *pairs) {
    if (p.type == connectors::kSectionAddressBook) contacts_ = p.id;
  }
  auto map = pairFieldMap(*store_, contacts_);
  ASSERT_TRUE(map.ok()) << map.error().text();
  map_ = std::move(*map);
  for (int32_t code : {21020, 21035, 21720}) {
    ASSERT_GE(map_.map.slotOfCode(code), 0) << code;
    slots_.push_back(size_t(map_.map.slotOfCode(code)));
  }
  ::unsetenv("NIMBO_FAULT");
  ASSERT_NO_FATAL_FAILURE(file_ = GetParam().makeDataFile(root()));
}

void SideConformance::TearDown() { ::unsetenv("NIMBO_FAULT"); }

std::unique_ptr<Side> SideConformance::makeSide() {
  const int side = GetParam().side;
  SideSetup su;
  su.side = side;
  su.sectionType = connectors::kSectionAddressBook;
  su.dataFile = file_;
  su.scope = storageScope(systemPair_, side == 0 ? 'A' : 'B', "default");
  su.list = map_.lists[side];
  su.user = "default";
  if (side == 0) {
    su.name = GetParam().name;
    su.module = ::testing::home::buildBin() + "/" + GetParam().translator.module;
    su.partnerList = map_.lists[1];
    su.unattended = [] { return true; };
    su.cancelled = [] { return false; };
    return std::make_unique<TranslatorSide>(hub_, std::move(su), map_.map);
  }
  su.name = "MemLink B";
  su.clsid = memlink::kClsidB;
  return std::make_unique<SideDriver>(hub_, std::move(su), map_.map);
}

Values SideConformance::contact(const std::string& last, const std::string& first, const std::string& email) const {
  Values v(map_.map.slots.size());
  v[slots_[0]] = last;
  v[slots_[1]] = first;
  v[slots_[2]] = email;
  return v;
}

std::string SideConformance::describe(const Values& v) const {
  return v[slots_[0]] + "/" + v[slots_[1]] + "/" + v[slots_[2]];
}

Session SideConformance::session(const std::vector<Write>& writes) {
  Session s;
  std::unique_ptr<Side> side = makeSide();
  s.outcomes.resize(writes.size());
  side->onSettled([&](size_t i, WriteOutcome out) {
    if (i >= s.outcomes.size() || s.outcomes[i]) {
      ++s.settledTwice;
      return;
    }
    s.outcomes[i] = std::move(out);
  });
  auto step = [&](const char* what, platform::Result<void> r) {
    if (!r && s.failure.empty()) s.failure = std::string(what) + ": " + r.error().text();
    return r.ok();
  };
  SideExport exported;
  int32_t mode = 0, count = 0;
  if (step("open", side->open()) && step("begin export", side->beginExport(0, &exported, &mode, &count)) &&
      step("read", side->readAll(&exported, nullptr, nullptr)) && step("begin import", side->beginImport())) {
    for (size_t i = 0; i < writes.size(); ++i) {
      const Write& w = writes[i];
      std::vector<bool> delta(map_.map.slots.size(), true);
      WriteOutcome o = w.kind == Write::kAdd      ? side->add(w.values, delta)
                       : w.kind == Write::kModify ? side->modify(w.uid, "", w.values, delta, {})
                                                  : side->remove(w.uid, "");
      if (o.kind != WriteOutcome::Kind::kPending) s.outcomes[i] = std::move(o);
    }
    step("end import", side->endImport(0, 1000));
  }
  side->close();
  s.read = std::move(exported.records);
  return s;
}

std::vector<std::string> SideConformance::listed() {
  Session s = session({});
  EXPECT_EQ(s.failure, "");
  std::vector<std::string> out;
  for (const SideRecord& r : s.read) {
    if (r.status != connectors::kExportDeleted) out.push_back(r.uid + "=" + describe(r.values));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> SideConformance::addThree() {
  Session s = session({{Write::kAdd, "", contact("Lee", "Pat", "pat@example.com")},
                       {Write::kAdd, "", contact("Kim", "Sam", "")},
                       {Write::kAdd, "", contact("Ray", "Jo", "jo@example.com")}});
  EXPECT_EQ(s.failure, "");
  std::vector<std::string> uids;
  for (const auto& o : s.outcomes) {
    EXPECT_TRUE(o && o->kind == WriteOutcome::Kind::kDone) << "a write not settled as done";
    uids.push_back(o ? o->uid : "");
  }
  return uids;
}

namespace {

TEST_P(SideConformance, AnEmptyStoreOpensReadsNothingAndClosesAgainAndAgain) {
  for (int round = 0; round < 3; ++round) {
    Session s = session({});
    EXPECT_EQ(s.failure, "") << "round " << round;
    EXPECT_TRUE(s.read.empty()) << "round " << round;
  }
}

TEST_P(SideConformance, EveryWriteIsSettledOnceInOrderUnderAnIdTheNextExportLists) {
  const std::vector<std::string> uids = addThree();
  ASSERT_EQ(uids.size(), 3u);
  EXPECT_EQ(std::set<std::string>(uids.begin(), uids.end()).size(), 3u) << "ids handed out twice";
  for (const std::string& uid : uids) EXPECT_FALSE(uid.empty());
  std::vector<std::string> want = {uids[0] + "=Lee/Pat/pat@example.com", uids[1] + "=Kim/Sam/",
                                   uids[2] + "=Ray/Jo/jo@example.com"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(), want);
}

TEST_P(SideConformance, ChangesAndDeletionsReachTheRecordsTheirIdsName) {
  const std::vector<std::string> uids = addThree();
  ASSERT_EQ(uids.size(), 3u);
  Session s = session({{Write::kModify, uids[1], contact("Kim", "Sam", "sam@example.com")},
                       {Write::kRemove, uids[0], {}}});
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(s.settledTwice, 0);
  for (const auto& o : s.outcomes) EXPECT_TRUE(o && o->kind == WriteOutcome::Kind::kDone);
  ASSERT_TRUE(s.outcomes[0]);
  EXPECT_EQ(s.outcomes[0]->uid, uids[1]) << "a modify keeps the record's id";
  std::vector<std::string> want = {uids[1] + "=Kim/Sam/sam@example.com", uids[2] + "=Ray/Jo/jo@example.com"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(), want);
}

// A write the store refuses fails that record only: it is settled as a failure naming the side, the writes
// before and after it take effect, and nothing is listed that was not written.
TEST_P(SideConformance, AFailedWriteFailsThatRecordOnly) {
  if (!GetParam().failWrite) GTEST_SKIP() << GetParam().name << " has no switch to fail a write";
  GetParam().failWrite(2);
  Session s = session({{Write::kAdd, "", contact("Lee", "Pat", "")},
                       {Write::kAdd, "", contact("Kim", "Sam", "")},
                       {Write::kAdd, "", contact("Ray", "Jo", "")}});
  ::unsetenv("NIMBO_FAULT");
  EXPECT_EQ(s.settledTwice, 0);
  ASSERT_EQ(s.outcomes.size(), 3u);
  for (size_t i : {0u, 2u}) EXPECT_TRUE(s.outcomes[i] && s.outcomes[i]->kind == WriteOutcome::Kind::kDone) << i;
  ASSERT_TRUE(s.outcomes[1]);
  EXPECT_EQ(s.outcomes[1]->kind, WriteOutcome::Kind::kFailed);
  EXPECT_NE(s.outcomes[1]->error.find(GetParam().name), std::string::npos) << s.outcomes[1]->error;
  std::vector<std::string> names;
  for (const std::string& line : listed()) names.push_back(line.substr(line.find('=') + 1));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Lee/Pat/", "Ray/Jo/"}));
}

// TestXlat over its text store, which names its fields in its first line; each record saved as it is written,
// the nth save refused through the store's fault switch.
const TranslatorModule kTestXlat{"TestXlat.dll", "testxlat.itb", 950};

std::string makeTextStore(const std::string& folder) {
  const std::string file = folder + "/xlat.txt";
  EXPECT_TRUE(platform::fs::writeFile(file, "Last\tFirst\tCompany\tEmail\tPhone\tNotes\tOwn\n").ok());
  return file;
}

void failTextStoreWrite(int n) {
  const std::string ini = platform::Home::current().file("cvengine/testxlat.ini");
  ASSERT_TRUE(platform::fs::writeFile(ini, "saveEach=1\n").ok());
  ::setenv("NIMBO_FAULT", ("testxlat:write=" + std::to_string(n) + ":fail").c_str(), 1);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(TestXlat, SideConformance,
                         ::testing::Values(SideKind{"TestXlat", 0, kTestXlat, makeTextStore, failTextStoreWrite}),
                         sideNameOf);

// MemLink B, as the COM side of TestXlat's pair.
INSTANTIATE_TEST_SUITE_P(MemLink, SideConformance,
                         ::testing::Values(SideKind{"MemLink", 1, kTestXlat,
                                                    [](const std::string& folder) { return folder + "/b.mls"; }, nullptr}),
                         sideNameOf);

}  // namespace cvengine::sync::conformance
