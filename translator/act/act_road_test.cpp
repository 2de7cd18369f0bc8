// The contact-manager road: CVXACT3.dll (registered with its table by register-translator) over the
// "ACTOLE.DATABASE" stand-in, paired with MemLink and run by the pair runner as the engine runs it. Contacts,
// calendar and to-do both ways: duplicates matched; adds, changes and deletions on each side; a conflict; a
// quiet run that writes nothing.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/registration.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "engine/translator_registration.h"
#include "outside/actole/act_db.h"
#include "outside/actole/fixture.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/home.h"

namespace translator::act {
namespace {

using outside::actole::ActDb;
using outside::actole::Kind;
constexpr int32_t kAct = 940;

class ActRoad : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    auto reg = ::testing::runTool("comreg MemLink.dll");
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto fixture = outside::actole::Fixture::open();
    ASSERT_TRUE(fixture.ok());
    ASSERT_TRUE(fixture->install(std::string(ACTOLE_DIR) + "/actole.dll").ok());
    db_ = root() + "/contacts.dbf";
    ASSERT_TRUE(ActDb::create(db_).ok());
    auto s = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*s));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
    auto m = cvengine::registerConnector(*store_, platform::com::toString(memlink::kClsidB), hub);
    ASSERT_TRUE(m.ok()) << m.error().text();
    const std::string bin = ::testing::home::buildBin();
    auto t = cvengine::registerTranslator(*store_, bin + "/CVXACT3.dll", bin + "/cvxact3.itb");
    ASSERT_TRUE(t.ok()) << t.error().text();
    auto pair = cvengine::sync::addPair(*store_, kAct, memlink::kSystemB, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    mls_ = root() + "/b.mls";
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 0, db_).ok());
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 1, mls_).ok());
    auto pairs = store_->sectionPairs();
    ASSERT_TRUE(pairs.ok());
    for (const auto& p : *pairs) sections_[p.type] = p.id;
  }

  ActDb act() {
    auto d = ActDb::open(db_);
    EXPECT_TRUE(d.ok()) << d.error().text();
    return std::move(*d);
  }
  memlink::Store mem() {
    auto s = memlink::Store::open(mls_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }
  // Runs the pair of a section type; the run's result.
  int32_t run(int32_t type, cvengine::sync::RunReport* report) {
    return cvengine::sync::runPairStandalone(*store_, sections_.at(type), "default", {}, report);
  }

  // The contacts of the contact manager as "Last/First/Company/E-mail" lines, sorted (the default record left
  // out).
  std::vector<std::string> actPeople() {
    ActDb d = act();
    std::vector<std::string> out;
    const std::vector<std::string> ids = d.all(Kind::kContact).value();
    for (const std::string& uid : ids) {
      auto f = [&](int16_t id) { return d.field(uid, id).value().text; };
      if (f(26) == "Default Contact") continue;
      std::string email = d.primaryEmail(uid).value();
      email = email.substr(0, email.find(" - "));
      out.push_back(f(79) + "/" + f(78) + "/" + f(25) + "/" + email);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> memPeople() {
    memlink::Store m = mem();
    std::vector<std::string> out;
    for (size_t i = 0; i < m.size(); ++i) {
      memlink::RecordView r = m.at(i);
      if (r.deleted()) continue;
      auto v = [&](const char* label) { return std::string(r.value(label).value_or("")); };
      out.push_back(v("Last") + "/" + v("First") + "/" + v("Company") + "/" + v("Email"));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string actContact(const std::string& last) {
    ActDb d = act();
    const std::vector<std::string> ids = d.all(Kind::kContact).value();
    for (const std::string& uid : ids) {
      if (d.field(uid, 79).value().text == last) return uid;
    }
    return "";
  }
  std::string memUid(const std::string& last) {
    memlink::Store m = mem();
    for (size_t i = 0; i < m.size(); ++i) {
      memlink::RecordView r = m.at(i);
      if (!r.deleted() && r.value("Last").value_or("") == last) return std::string(r.uid());
    }
    return "";
  }
  static std::string Log(const cvengine::sync::RunReport& r) { return ::testing::PrintToString(r.log); }

  std::string db_, mls_;
  std::unique_ptr<cvengine::Store> store_;
  std::map<int32_t, int64_t> sections_;
};

TEST_F(ActRoad, ContactsBothWaysThenNothingToWrite) {
  {
    ActDb d = act();
    auto lee = d.addContact({{79, "Lee"}, {78, "Pat"}, {26, "Pat Lee"}});
    ASSERT_TRUE(lee.ok());
    ASSERT_TRUE(d.addEmail(*lee, "lee@example.com", "Other", true).ok());
    auto kim = d.addContact({{79, "Kim"}, {78, "Sam"}, {26, "Sam Kim"}, {25, "Acme"}, {35, "+1 (415) 5550100"}});
    ASSERT_TRUE(kim.ok());
    ASSERT_TRUE(d.addEmail(*kim, "kim@example.com", "Other", true).ok());
  }
  {
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"Last", "Lee"}, {"First", "Pat"}, {"Email", "lee@example.com"}}).ok());
    ASSERT_TRUE(m.add({{"Last", "Ray"}, {"First", "Jo"}, {"Email", "ray@example.com"}, {"WorkPhone", "1-800-GETHELP"}}).ok());
  }
  cvengine::sync::RunReport first;
  ASSERT_EQ(run(3, &first), 0) << Log(first);
  const std::vector<std::string> all = {"Kim/Sam/Acme/kim@example.com", "Lee/Pat//lee@example.com",
                                        "Ray/Jo//ray@example.com"};
  EXPECT_EQ(actPeople(), all);  // the duplicate matched, not added twice
  EXPECT_EQ(memPeople(), all);
  EXPECT_EQ(act().field(actContact("Ray"), 35).value().text, "+1 (800) 4384357");

  // The second run carries the form the contact manager keeps back to MemLink; the third writes nothing.
  cvengine::sync::RunReport second;
  ASSERT_EQ(run(3, &second), 0) << Log(second);
  EXPECT_EQ(second.writes[0], 0u);
  EXPECT_EQ(mem().find(memUid("Ray"))->fields.at("WorkPhone"), "(800) 4384357");
  cvengine::sync::RunReport quiet;
  ASSERT_EQ(run(3, &quiet), 0) << Log(quiet);
  EXPECT_EQ(quiet.writes[0] + quiet.writes[1], 0u) << Log(quiet);

  // A change and a delete in the contact manager; an add, a change and a delete on MemLink's side.
  {
    ActDb d = act();
    ASSERT_TRUE(d.update(actContact("Kim"), {{25, {"Acme Ltd", std::nullopt}}, {3, {"", outside::actole::localNow()}}}).ok());
    ASSERT_TRUE(d.remove(actContact("Lee")).ok());
    memlink::Store m = mem();
    ASSERT_TRUE(m.add({{"Last", "Fox"}, {"First", "Al"}, {"Company", "Zeta"}}).ok());
    ASSERT_TRUE(m.put(memUid("Ray"), {{"Last", "Ray"}, {"First", "Joanne"}, {"Email", "ray@example.com"}}).ok());
  }
  cvengine::sync::RunReport changes;
  ASSERT_EQ(run(3, &changes), 0) << Log(changes);
  const std::vector<std::string> after = {"Fox/Al/Zeta/", "Kim/Sam/Acme Ltd/kim@example.com",
                                          "Ray/Joanne//ray@example.com"};
  EXPECT_EQ(actPeople(), after);
  EXPECT_EQ(memPeople(), after);
  // The contact manager's full name follows the first name.
  EXPECT_EQ(act().field(actContact("Ray"), 26).value().text, "Joanne Ray");

  // A conflict: both sides change Kim's company; afterwards both hold the same one, and nothing moves again.
  {
    ActDb d = act();
    ASSERT_TRUE(d.update(actContact("Kim"), {{25, {"Acme East", std::nullopt}}, {3, {"", outside::actole::localNow()}}}).ok());
    memlink::Store m = mem();
    ASSERT_TRUE(m.put(memUid("Kim"), {{"Last", "Kim"}, {"First", "Sam"}, {"Company", "Acme West"}, {"Email", "kim@example.com"}}).ok());
  }
  cvengine::sync::RunReport conflict;
  ASSERT_EQ(run(3, &conflict), 0) << Log(conflict);
  EXPECT_EQ(conflict.conflicts, 1u) << Log(conflict);
  EXPECT_EQ(actPeople(), memPeople());
  cvengine::sync::RunReport third;
  ASSERT_EQ(run(3, &third), 0) << Log(third);
  EXPECT_EQ(third.writes[0] + third.writes[1], 0u) << Log(third);
}

}  // namespace
}  // namespace translator::act
