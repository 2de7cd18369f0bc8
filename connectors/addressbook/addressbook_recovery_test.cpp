// Interrupted and failed runs on the address-book road: NimboXlator (CapGate, the CAP server stand-in on
// loopback) as side A, OexLink5 over the WAB32.DLL stand-in as side B, contacts. Every run is a child process
// (cvengine-sync-run), so a run can be killed at any point: around each CAP request (before the service
// applies it, after it applied it and before the reply), before and after address-book writes (the
// stand-in's fault switch, NIMBO_FAULT; sampled, see pointsOf), after either side's EndImport and before the
// commit; or made to fail by the service refusing a request or the address book refusing a write. Each case
// starts from a copy of the same prepared home (before the first sync, or before a run with changes on both
// sides), is rerun, and must then equal the uninterrupted run on both sides: nothing lost, nothing
// duplicated, no deletion undone; a third run writes nothing.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/password_cipher.h"
#include "connectors/addressbook/codes.h"
#include "engine/store.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/wab32/fixture.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace addressbook {
namespace {

namespace fs = std::filesystem;
namespace wab = outside::wab32;
using Child = ::testing::ToolRun;
using Stage = outside::nimbo::Server::Stage;
using ::testing::recovery::writesOf;
using wab::MAPI_MAILUSER;
using wab::PR_COMPANY_NAME;
using wab::PR_CONTACT_EMAIL_ADDRESSES;
using wab::PR_DISPLAY_NAME;
using wab::PR_EMAIL_ADDRESS;
using wab::PR_GIVEN_NAME;
using wab::PR_SURNAME;

constexpr const char* kUser = "Ann";
constexpr int kContacts = outside::nimbo::kContacts;
const CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

// A contact as both sides hold it: last name, first name, company, e-mail; in the address book also its
// display name (a placeholder left by a cut add shows). Lists are sorted and keep duplicates, so a record
// written twice shows.
using ::testing::recovery::Contact;
using ::testing::recovery::Contacts;
using ::testing::recovery::describe;

Contacts serverContacts(const std::string& home) { return ::testing::recovery::serviceContacts(home, kUser); }

Contacts bookContacts(const std::string& home) {
  Contacts out;
  auto book = wab::Fixture::open(platform::Home(home));
  EXPECT_TRUE(book.ok()) << book.error().text();
  if (!book.ok()) return out;
  auto all = book->readAll();
  EXPECT_TRUE(all.ok()) << all.error().text();
  for (const auto& [id, entry] : all.valueOr({})) {
    if (entry.type != MAPI_MAILUSER) continue;
    Contact c;
    for (uint32_t tag : {PR_SURNAME, PR_GIVEN_NAME, PR_COMPANY_NAME, PR_EMAIL_ADDRESS, PR_DISPLAY_NAME}) {
      auto it = entry.props.find(tag);
      c.push_back(it == entry.props.end() ? "" : std::get<std::string>(it->second));
    }
    out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The fields both sides hold.
Contacts shared(Contacts contacts) {
  for (Contact& c : contacts) c.resize(4);
  return contacts;
}

wab::Props person(const char* last, const char* first, const char* company = "", const char* email = "") {
  wab::Props p{{PR_SURNAME, std::string(last)}, {PR_GIVEN_NAME, std::string(first)},
               {PR_DISPLAY_NAME, std::string(first) + " " + last}};
  if (*company) p[PR_COMPANY_NAME] = std::string(company);
  if (*email) {
    p[PR_EMAIL_ADDRESS] = std::string(email);
    p[PR_CONTACT_EMAIL_ADDRESSES] = std::vector<std::string>{email};
  }
  return p;
}

// One point of the matrix: where the run is killed, or what makes it fail.
struct Point {
  enum Kind { kRequest, kBookWrite, kEngineAbort, kServiceFault, kBookFault } kind;
  int n = 0;                         // the request or address-book write
  bool after = false;                // killed after the service applied the request / the write was stored
  std::string rule;                  // a fault rule of the server or the address book; the engine's abort
  std::string name() const {
    switch (kind) {
      case kRequest: return "request" + std::to_string(n) + (after ? "-after-apply" : "-before-apply");
      case kBookWrite: return "book-write" + std::to_string(n) + (after ? "-after" : "-before");
      case kEngineAbort: return "abort " + rule;
      default: return (kind == kServiceFault ? "service-fault " : "book-fault ") + rule;
    }
  }
};

// What an uninterrupted run left and did.
struct Reference {
  Contacts server, book;
  int requests = 0;                     // CAP requests the run made
  std::vector<std::string> bookWrites;  // the writes that reached the address book's store ("<call> <id>")
};

class AddressBookRecovery : public ::testing::PlatformHomeTest {
 protected:
  // Every test starts from the same homes and uninterrupted runs, prepared once (testing/recovery.h).
  void SetUp() override {
    template_ = home();
    children_.emplace(template_);
    ASSERT_TRUE(suite_.ready([this] { prepare(); }));
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }
  static void TearDownTestSuite() { suite_ = {}; }

  void prepare() {
    ASSERT_NO_FATAL_FAILURE(::testing::recovery::prepareOnlineHome(
        kUser, {std::string("comreg NimboXlator.dll"), std::string("comreg OexLink5.dll"),
                "cvengine-tool register " + platform::com::toString(kOnlineManager),
                "cvengine-tool register " + platform::com::toString(kManagerClsid)}));
    ASSERT_TRUE(wab::install(platform::Home(template_), NIMBO_STANDIN_DIR).ok());
    pair_ = ::testing::recovery::pairOnlineContacts(root(), 166, kUser);
    ASSERT_NE(pair_, 0);

    // Before the first sync: five contacts on the service, four in the address book (and a list, which is
    // not synchronised), one contact on both sides.
    {
      ::testing::recovery::seedServiceContacts(kUser);
      auto book = wab::Fixture::open();
      ASSERT_TRUE(book.ok());
      ASSERT_TRUE(book->addContact(person("Lee", "Pat", "", "pat@example.com")).ok());
      ASSERT_TRUE(book->addContact(person("Ng", "Lu", "Initech")).ok());
      ASSERT_TRUE(book->addContact(person("Dee", "Di")).ok());
      ASSERT_TRUE(book->addContact(person("Pak", "Yu")).ok());
      ASSERT_TRUE(book->addList("Friends").ok());
    }
    firstTemplate_ = root() + "/first";
    ::testing::recovery::copyHome(template_, firstTemplate_);
    firstReference_ = reference(firstTemplate_, "first-reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);

    // The first sync, then changes on both sides.
    {
      outside::nimbo::Server server{platform::Home(template_)};
      serve(server);
      Child first = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      ASSERT_EQ(first.status, 0) << first.out;
    }
    ASSERT_EQ(serverContacts(template_).size(), 8u);
    ASSERT_EQ(serverContacts(template_), shared(bookContacts(template_)));
    {
      ::testing::recovery::changeServiceContacts(kUser);
      auto book = wab::Fixture::open();
      ASSERT_TRUE(book.ok());
      auto idInBook = [&](const std::string& last) {
        for (const auto& [id, entry] : book->readAll().valueOr({})) {
          auto it = entry.props.find(PR_SURNAME);
          if (it != entry.props.end() && std::get<std::string>(it->second) == last) return id;
        }
        return wab::Id();
      };
      auto edit = [&](const std::string& last, uint32_t tag, const std::string& value) {
        const wab::Id id = idInBook(last);
        auto props = book->props(id);
        ASSERT_TRUE(props.ok()) << last;
        (*props)[tag] = value;
        if (tag == PR_EMAIL_ADDRESS) (*props)[PR_CONTACT_EMAIL_ADDRESSES] = std::vector<std::string>{value};
        ASSERT_TRUE(book->save(id, MAPI_MAILUSER, *props).ok());
      };
      edit("Lee", PR_EMAIL_ADDRESS, "lee@example.com");
      edit("Roe", PR_COMPANY_NAME, "Umbrella");
      edit("Ng", PR_COMPANY_NAME, "Initech Ltd");
      ASSERT_TRUE(*book->remove(idInBook("Dee")));  // changed on the service: restored here
      ASSERT_TRUE(*book->remove(idInBook("Cho")));
      ASSERT_TRUE(*book->remove(idInBook("Pak")));  // deleted here
      ASSERT_TRUE(book->addContact(person("Fox", "Al")).ok());
      ASSERT_TRUE(book->addContact(person("Gus", "Ed", "Pied")).ok());
    }
    reference_ = reference(template_, "reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }

  void TearDown() override { children_.reset(); }

  // Starts the server of the current home's store and points the settings file at it.
  void serve(outside::nimbo::Server& server) { ::testing::recovery::startServer(server, bin()); }

  // A copy of `from`, made current.
  std::string prepareCase(const std::string& from, const std::string& name) {
    return ::testing::recovery::prepareCase(root(), from, name);
  }

  // The writes that reached the address book's store, in order, by its journal: the call and its subject (the
  // contact's id, "new" for a contact stored for the first time).
  static std::vector<std::string> storedWrites(const std::string& home) {
    auto book = wab::Fixture::open(platform::Home(home));
    EXPECT_TRUE(book.ok());
    std::vector<std::string> out;
    for (const auto& e : book->journal().entries().valueOr({})) {
      if ((e.call == "wab.SaveChanges" || e.call == "wab.DeleteEntries") && e.result == "0x00000000") {
        out.push_back(e.call + " " + e.subject);
      }
    }
    return out;
  }

  // The uninterrupted run from `from`, in a copy of it.
  Reference reference(const std::string& from, const std::string& name) {
    Reference ref;
    std::string home = prepareCase(from, name);
    const size_t writesBefore = storedWrites(home).size();
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    ::testing::recovery::runReference(server, ::testing::recovery::syncRun(pair_), [&](const auto& r) {
      ref.requests = r.requests;
      ref.server = serverContacts(home);
      ref.book = bookContacts(home);
      const std::vector<std::string> writes = storedWrites(home);
      ref.bookWrites.assign(writes.begin() + static_cast<std::ptrdiff_t>(writesBefore), writes.end());
      ::testing::recovery::expectSameContacts(ref.server, shared(ref.book), r.run.out);
      EXPECT_GE(ref.requests, 2) << r.run.out;
      EXPECT_GE(ref.bookWrites.size(), 4u) << r.run.out;
    });
    return ref;
  }

  // The rerun converges to the reference (testing/recovery.h).
  void expectConverges(const std::string& home, const Reference& ref) {
    (void)::testing::recovery::expectConverges(
        ::testing::recovery::syncRun(pair_), {"service", [&] { return serverContacts(home); }, ref.server},
        {"address book", [&] { return bookContacts(home); }, ref.book});
  }

  // The points of a run: around each CAP request, before and after address-book writes, the engine's own
  // crash points, and a few refusals of either side. A modified contact is stored once per field written (a
  // few dozen writes a record), so the writes are sampled: every add and every deletion, and the first and the
  // last write of each contact modified; every kind of write is met, at both of its points.
  static std::vector<Point> pointsOf(const Reference& ref) {
    std::vector<Point> points;
    for (int request = 1; request <= ref.requests; ++request) {
      for (bool after : {false, true}) points.push_back({Point::kRequest, request, after, ""});
    }
    const std::vector<std::string>& w = ref.bookWrites;
    for (size_t k = 0; k < w.size(); ++k) {
      const bool first = k == 0 || w[k] != w[k - 1], last = k + 1 == w.size() || w[k] != w[k + 1];
      if (!first && !last) continue;
      for (bool after : {false, true}) points.push_back({Point::kBookWrite, static_cast<int>(k + 1), after, ""});
    }
    for (const char* args : {"--abort-after-import A", "--abort-after-import B", "--abort-before-commit"}) {
      points.push_back({Point::kEngineAbort, 0, false, args});
    }
    for (const std::string& rule : {std::string("http 2 status=500"), "http " + std::to_string(ref.requests) +
                                    " close", std::string("cap.item.status 1 match=add status=1")}) {
      points.push_back({Point::kServiceFault, 0, false, rule});
    }
    for (const char* rule : {"wab.CreateEntry 1 fail", "wab.SaveChanges 3 fail"}) {
      points.push_back({Point::kBookFault, 0, false, rule});
    }
    if (std::any_of(w.begin(), w.end(), [](const std::string& e) { return e.starts_with("wab.DeleteEntries"); })) {
      points.push_back({Point::kBookFault, 0, false, "wab.DeleteEntries 1 fail"});
    }
    return points;
  }

  // Runs the points of the given kinds of a run from `from`; returns the number tried.
  int crashMatrix(const std::string& from, const Reference& ref, const std::string& prefix,
                  std::initializer_list<Point::Kind> kinds) {
    int tried = 0;
    for (const Point& point : pointsOf(ref)) {
      if (std::find(kinds.begin(), kinds.end(), point.kind) == kinds.end()) continue;
      const std::string name = prefix + "-" + point.name();
      SCOPED_TRACE(name);
      std::string home = prepareCase(from, prefix + "-" + std::to_string(tried++));
      if (point.kind == Point::kServiceFault) {
        outside::nimbo::Fixture fx;
        EXPECT_TRUE(fx.faults().add("fault " + point.rule).ok());
      } else if (point.kind == Point::kBookFault) {
        auto book = wab::Fixture::open();
        EXPECT_TRUE(book.ok() && book->faults().add("fault " + point.rule).ok());
      }
      {
        // The server stops with the interrupted run (nothing of it is left to answer the rerun).
        outside::nimbo::Server server{platform::Home(home)};
        serve(server);
        namespace rec = ::testing::recovery;
        const rec::Cut cut = point.kind == Point::kRequest     ? rec::Cut::atRequest(point.n, point.after)
                             : point.kind == Point::kBookWrite ? rec::Cut::atWrite("wab32", point.n, point.after)
                                                               : rec::Cut{};
        const Child cutRun =
            rec::runCut(&server, rec::syncRun(pair_, point.kind == Point::kEngineAbort ? point.rule : ""), home, cut);
        rec::expectEnded(cutRun, point.kind == Point::kRequest || point.kind == Point::kBookWrite ? rec::CutEnd::kKilled
                                 : point.kind == Point::kEngineAbort ? rec::CutEnd::kAborted
                                                                     : rec::CutEnd::kFailed);
      }
      if (point.kind == Point::kServiceFault) {
        outside::nimbo::Fixture fx;
        EXPECT_TRUE(fx.faults().clear().ok());
      } else if (point.kind == Point::kBookFault) {
        auto book = wab::Fixture::open();
        EXPECT_TRUE(book.ok() && book->faults().clear().ok());
      }
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      expectConverges(home, ref);
      if (!HasFailure()) fs::remove_all(home);
    }
    return tried;
  }

  std::optional<::testing::recovery::ChildEnvironment> children_;
  // What the suite's first test prepared (SetUp).
  static inline ::testing::recovery::SuitePreparation suite_;
  static inline std::string template_, firstTemplate_;
  static inline int64_t pair_ = 0;
  static inline Reference reference_, firstReference_;
};

constexpr std::initializer_list<Point::Kind> kKillsAndServiceRefusals = {Point::kRequest, Point::kBookWrite,
                                                                       Point::kEngineAbort, Point::kServiceFault};

TEST_F(AddressBookRecovery, CrashAtEveryRequestAndWriteOrARefusedRequestOfAFirstSyncConverges) {
  const int tried = crashMatrix(firstTemplate_, firstReference_, "first", kKillsAndServiceRefusals);
  std::printf("first sync: %d points tried (%d requests, %zu address-book writes)\n", tried,
              firstReference_.requests, firstReference_.bookWrites.size());
}

TEST_F(AddressBookRecovery, CrashAtEveryRequestAndWriteOrARefusedRequestOfAnIncrementalRunConverges) {
  // The run writes every kind of address-book write: adds (a contact saved that was not there before the
  // run), modifies and deletions.
  std::set<std::string> before;
  {
    auto book = wab::Fixture::open(platform::Home(template_));
    ASSERT_TRUE(book.ok());
    for (const auto& [id, type] : book->entries().valueOr({})) before.insert("wab.SaveChanges " + wab::idText(id));
  }
  size_t adds = 0, modifies = 0, deletes = 0;
  for (const std::string& w : reference_.bookWrites) {
    ++(w.starts_with("wab.DeleteEntries") ? deletes : before.count(w) ? modifies : adds);
  }
  EXPECT_GT(adds, 0u);
  EXPECT_GT(modifies, 0u);
  EXPECT_GT(deletes, 0u);
  const int tried = crashMatrix(template_, reference_, "incremental", kKillsAndServiceRefusals);
  std::printf("incremental run: %d points tried (%d requests, %zu address-book writes)\n", tried,
              reference_.requests, reference_.bookWrites.size());
}

// A write the address book refuses (a record failure, not a refusal by S_FALSE) is made by the next run: the
// service reports changes only and would not report the change again, so the run that could not write it reads
// both sides whole next time. An add, a modify, a deletion and a re-add of a contact changed on the service while
// deleted in the address book all end as the uninterrupted run left them.
TEST_F(AddressBookRecovery, AWriteTheAddressBookRefusesIsMadeByTheNextRun) {
  crashMatrix(firstTemplate_, firstReference_, "first", {Point::kBookFault});
  crashMatrix(template_, reference_, "incremental", {Point::kBookFault});
}

// Two runs of the pair at once: a second run started at each point of the first ends at once with 4257, reading
// and writing nothing, and the first equals the uninterrupted run; two started at the same moment leave each
// record once on each side. Nothing is deleted.
TEST_F(AddressBookRecovery, TwoRunsOfOnePairAtOnceWriteEachRecordOnce) {
  auto from = [this](const std::string& start) {
    return ::testing::recovery::servedCases(start, [this](outside::nimbo::Server& server) { serve(server); });
  };
  ::testing::recovery::expectOneRunAtATime(pair_, from(template_), {"service", serverContacts, reference_.server},
                                           {"address book", bookContacts, reference_.book},
                                           ::testing::recovery::secondRunPoints(), 2);
  ::testing::recovery::expectOneRunAtATime(pair_, from(firstTemplate_),
                                           {"service", serverContacts, firstReference_.server},
                                           {"address book", bookContacts, firstReference_.book}, {}, 2);
}

// A history lost behind the engine (its links emptied after a sync, or the online connector's stored history
// emptied or dropped with changes pending on both sides): the run matches by content and equals the
// uninterrupted one. An address book whose values were lost (its properties table emptied, every contact read
// as empty) does not blank the service: the changes are held, run after run, with their count in the run log.
TEST_F(AddressBookRecovery, EmptiedHistoryIsRebuiltAndABlankedBookIsHeld) {
  {
    SCOPED_TRACE("engine links emptied");
    std::string home = prepareCase(template_, "links");
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    Child synced = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    ASSERT_EQ(synced.status, 0) << synced.out;
    ::testing::recovery::emptyEngineLinks(home, pair_);
    Child rebuilt = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("its history holds no links"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(serverContacts(home), reference_.server) << rebuilt.out;
    EXPECT_EQ(bookContacts(home), reference_.book) << rebuilt.out;
  }
  for (bool dropTable : {false, true}) {
    SCOPED_TRACE(dropTable ? "connector history's table dropped" : "connector history emptied");
    std::string home = prepareCase(template_, dropTable ? "dropped" : "emptied-history");
    ::testing::recovery::emptyOnlineHistory(home, dropTable, kUser);
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    expectConverges(home, reference_);
  }
  {
    SCOPED_TRACE("address book blanked");
    std::string home = prepareCase(template_, "blanked");
    {
      auto db = platform::Db::open(home + "/outside/wab32/control.db");
      ASSERT_TRUE(db.ok()) << db.error().text();
      ASSERT_TRUE(db->exec("DELETE FROM props").ok());
    }
    // A guard that trips on more than one record (the pair holds a handful).
    const std::string script = home + "/guard.txt";
    ASSERT_TRUE(platform::fs::writeFile(script, "guard 1 1 10\n").ok());
    Child guarded = ::testing::runTool("cvengine-sync-run --settings " + script);
    ASSERT_EQ(guarded.status, 0) << guarded.out;
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    // The service keeps every value; only Pak, deleted in the address book before the damage, goes.
    Contacts kept;
    for (const Contact& c : serverContacts(home)) {
      if (c[0] != "Pak") kept.push_back(c);
    }
    for (int run = 0; run < 2; ++run) {
      Child held = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      EXPECT_EQ(held.status, 0) << held.out;
      EXPECT_NE(held.out.find("would empty every mapped field of"), std::string::npos) << held.out;
      EXPECT_EQ(serverContacts(home), kept) << held.out;
    }
  }
}

}  // namespace
}  // namespace addressbook
