// Interrupted and failed runs on the Organizer road: NimboXlator (CapGate, the CAP server stand-in on loopback)
// as side A, an Organizer file (cvxverdel5, VerdelApi, the orgapi32.dll stand-in) as side B, the notepad. Every
// run is a child process (cvengine-sync-run), so a run can be killed at any point: around each CAP request
// (before the service applies it, after it applied it and before the reply), before and after the Organizer
// writes (the stand-in's fault switch, NIMBO_FAULT; sampled, see pointsOf), after either side's EndImport and
// before the commit; or made to fail by the service refusing a request or the Organizer refusing a write. Each
// case starts from a copy of the same prepared home (before the first sync, or before a run with changes on
// both sides, among them a note changed on the service, which the Organizer writes as a new page in the place
// of the old one), is rerun, and must then equal the uninterrupted run on both sides: nothing lost, nothing
// duplicated, no deletion undone; a third run writes nothing. The contacts' first sync meets the Organizer
// writes too: a contact both sides hold (matched by name), the Organizer's records made with few fields.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "organizer/api/internal/rtf.h"
#include "organizer/connector/ids.h"
#include "outside/common/fault_switch.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"
#include "testing/recovery.h"

namespace organizer::connector {
namespace {

namespace fs = std::filesystem;
namespace orgfx = outside::orgapi32;
using Child = ::testing::ToolRun;
using Stage = outside::nimbo::Server::Stage;
using ::testing::recovery::writesOf;

constexpr const char* kUser = "Ann";
constexpr int kNotes = outside::nimbo::kNotes;
constexpr const char* kFile = "/diary.or5";
const CLSID kOnlineManager = makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

// A side's records as the matrices compare them, one text per field, sorted lists that keep duplicates: a
// note with its line ends as "\n" (the service's note, its title its first line; the Organizer's page title
// and page text), a contact as testing/recovery.h has it.
using Records = ::testing::recovery::Contacts;
using ::testing::recovery::describe;

std::string lf(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

Records serviceNotes(const std::string& home) {
  outside::nimbo::Fixture fx{platform::Home(home)};
  Records out;
  auto items = fx.items(kUser, kNotes);
  EXPECT_TRUE(items.ok()) << items.error().text();
  for (const auto& item : items.valueOr({})) {
    std::string body;
    for (const auto& p : item.pairs)
      if (p.name == "BODY") body = lf(p.value);
    out.push_back({body});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The Organizer's pages as the service would hold them: the title, a line end and the page's text.
Records organizerNotes(const std::string& home) {
  Records out;
  auto org = orgfx::OrgFile::open(home + kFile);
  EXPECT_TRUE(org.ok()) << org.error().text();
  if (!org.ok()) return out;
  uint32_t title = 0, note = 0;
  for (const orgfx::FieldDef& f : org->schema("Notepad").valueOr({})) {
    if (f.label == "Page Title") title = f.id;
    if (f.label == "Page Note") note = f.id;
  }
  for (const orgfx::Key& k : org->records("Notepad").valueOr({})) {
    std::string t = org->value(k, title).valueOr(std::nullopt).value_or("");
    t = t.substr(0, t.find('\0'));
    std::vector<char> text(8192);
    organizer::internal::rtfToText(org->value(k, note).valueOr(std::nullopt).value_or(""), text.data(), text.size(),
                                   [](int32_t, int32_t, HRESULT c) { return c; });
    const std::string body = lf(text.data());
    out.push_back({body.empty() ? t : t + "\n" + body});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The Organizer's addresses as the service holds its contacts: last name, first name, company, work e-mail.
Records organizerContacts(const std::string& home) {
  Records out;
  auto org = orgfx::OrgFile::open(home + kFile);
  EXPECT_TRUE(org.ok()) << org.error().text();
  if (!org.ok()) return out;
  std::map<std::string, uint32_t> ids;
  for (const orgfx::FieldDef& f : org->schema("Address").valueOr({})) ids[f.label] = f.id;
  for (const orgfx::Key& k : org->records("Address").valueOr({})) {
    ::testing::recovery::Contact c;
    for (const char* label : {"LastName", "FirstName", "Company", "Work Email"}) {
      std::string v = org->value(k, ids[label]).valueOr(std::nullopt).value_or("");
      c.push_back(v.substr(0, v.find('\0')));
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A page's note as VerdelApi writes it: plain text in its RTF document.
std::string noteValue(std::string_view text) {
  return organizer::internal::textToRtf(text, {"{\\rtf1\\ansi ", "\\par ", "}", "\\tab "}) + '\0';
}

// One point of the matrix: where the run is killed, or what makes it fail.
struct Point {
  enum Kind { kRequest, kOrgWrite, kEngineAbort, kServiceFault, kOrgFault } kind;
  int n = 0;           // the request or Organizer write
  bool after = false;  // killed after the service applied the request / the write was stored
  std::string rule;    // a fault rule of the server, a fault setting of the Organizer, the engine's abort
  std::string name() const {
    switch (kind) {
      case kRequest: return "request" + std::to_string(n) + (after ? "-after-apply" : "-before-apply");
      case kOrgWrite: return "organizer-write" + std::to_string(n) + (after ? "-after" : "-before");
      case kEngineAbort: return "abort " + rule;
      default: return (kind == kServiceFault ? "service-fault " : "organizer-fault ") + rule;
    }
  }
};

// The calls of the library that change the data file: creates, field writes, deletions, alarms.
bool isWrite(const outside::JournalEntry& e) {
  static const char* const kCalls[] = {"org.500", "org.501", "org.502", "org.503", "org.504",
                                       "org.505", "org.506", "org.408", "org.402", "org.700"};
  return std::any_of(std::begin(kCalls), std::end(kCalls), [&](const char* c) { return e.call == c; }) &&
         e.result != "0";
}

// The homes and runs every matrix of the road shares: the template home (both connectors registered, the
// service's account, the pair of the online connector and the Organizer, its side B the template's file), the
// cases made from it, the reference runs and the matrix itself. Each fixture below seeds its section.
class OrganizerRecoveryBase : public ::testing::PlatformHomeTest {
 protected:
  // The template home with the section pair of `sectionType` as pair_.
  void prepareTemplate(int32_t sectionType) {
    template_ = home();
    children_.emplace(template_);
    ASSERT_NO_FATAL_FAILURE(::testing::recovery::prepareOnlineHome(
        kUser, {std::string("comreg NimboXlator.dll"), std::string("comreg cvxverdel5.dll"),
                "cvengine-tool register " + platform::com::toString(kOnlineManager),
                "cvengine-tool register " + platform::com::toString(kManagerClsid)}));
    ASSERT_TRUE(orgfx::install(platform::Home(template_), NIMBO_STANDIN_DIR).ok());
    {
      // The matrix is made from the library's writes, read from its journal.
      auto control = outside::Control::open(platform::Home(template_), "orgapi32");
      ASSERT_TRUE(control.ok()) << control.error().text();
      ASSERT_TRUE(control->settings().set("journal-calls", "1").ok());
    }
    auto store = cvengine::Store::open(platform::Home(template_));
    ASSERT_TRUE(store.ok()) << store.error().text();
    auto pair = cvengine::sync::addPair(*store, 235, 222, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    systemPair_ = *pair;
    auto rows = store->sectionPairs();
    ASSERT_TRUE(rows.ok());
    for (const auto& r : *rows)
      if (r.type == sectionType) pair_ = r.id;
    ASSERT_NE(pair_, 0) << "no pair of section type " << sectionType;
    for (const char* key : {"UserName", "Password"}) {
      const std::string plain = std::string(key) == "UserName" ? kUser : "pw";
      ASSERT_TRUE(store->storage()
                      .set(cvengine::storageScope(systemPair_, 'A', "default"), "UserInfo", key,
                           cvengine::StoredValue::ofText(account::encipherText(plain)))
                      .ok());
    }
  }

  void TearDown() override { children_.reset(); }

  // The section's records on each side of `home`, as the matrix compares them.
  virtual Records serviceSide(const std::string& home) = 0;
  virtual Records organizerSide(const std::string& home) = 0;

  struct Reference {
    Records service, organizer;
    int requests = 0;                  // CAP requests the run made
    std::vector<std::string> writes;   // the Organizer writes the run made (their calls), in order
  };

  void serve(outside::nimbo::Server& server) { ::testing::recovery::startServer(server, bin()); }

  // A copy of `from`, made current, its pair pointed at the copy's Organizer file.
  std::string prepareCase(const std::string& from, const std::string& name) {
    const std::string home = ::testing::recovery::prepareCase(root(), from, name);
    pointAtFile(home);
    return home;
  }
  // Points the pair at the Organizer file of `home`.
  void pointAtFile(const std::string& home) {
    auto store = cvengine::Store::open(platform::Home(home));
    ASSERT_TRUE(store.ok()) << store.error().text();
    auto r = cvengine::sync::runSettingsScript(*store, "datafile " + std::to_string(systemPair_) + " B " + home + kFile);
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // The Organizer writes that reached the data file of `home`, in order.
  static std::vector<std::string> storedWrites(const std::string& home) {
    auto control = outside::Control::open(platform::Home(home), "orgapi32");
    std::vector<std::string> out;
    if (!control.ok()) return out;
    for (const auto& e : control->journal().entries().valueOr({}))
      if (isWrite(e)) out.push_back(e.call);
    return out;
  }

  // The uninterrupted run from `from`, in a copy of it.
  Reference reference(const std::string& from, const std::string& name) {
    Reference ref;
    const std::string home = prepareCase(from, name);
    const size_t writesBefore = storedWrites(home).size();
    outside::nimbo::Server server{platform::Home(home)};
    serve(server);
    ::testing::recovery::runReference(server, ::testing::recovery::syncRun(pair_), [&](const auto& r) {
      ref.requests = r.requests;
      ref.service = serviceSide(home);
      ref.organizer = organizerSide(home);
      const std::vector<std::string> writes = storedWrites(home);
      ref.writes.assign(writes.begin() + static_cast<std::ptrdiff_t>(writesBefore), writes.end());
      ::testing::recovery::expectSameContacts(ref.service, ref.organizer, r.run.out);
      EXPECT_GE(ref.requests, 2) << r.run.out;
      EXPECT_GE(ref.writes.size(), 2u) << r.run.out;
    });
    return ref;
  }

  void expectConverges(const std::string& home, const Reference& ref) {
    (void)::testing::recovery::expectConverges(::testing::recovery::syncRun(pair_),
                                               {"service", [&] { return serviceSide(home); }, ref.service},
                                               {"Organizer", [&] { return organizerSide(home); }, ref.organizer});
  }

  // The points of a run: around each CAP request, before and after Organizer writes, the engine's own crash
  // points, and refusals of either side. A record updated in place is written once per field, so field writes
  // are sampled: every create and deletion, and the first and the last of each run of field writes.
  static std::vector<Point> pointsOf(const Reference& ref) {
    std::vector<Point> points;
    for (int request = 1; request <= ref.requests; ++request) {
      for (bool after : {false, true}) points.push_back({Point::kRequest, request, after, ""});
    }
    const std::vector<std::string>& w = ref.writes;
    for (size_t k = 0; k < w.size(); ++k) {
      const bool field = w[k] == "org.408";
      const bool first = k == 0 || w[k - 1] != "org.408", last = k + 1 == w.size() || w[k + 1] != "org.408";
      if (field && !first && !last) continue;
      for (bool after : {false, true}) points.push_back({Point::kOrgWrite, static_cast<int>(k + 1), after, ""});
    }
    for (const char* args : {"--abort-after-import A", "--abort-after-import B", "--abort-before-commit"}) {
      points.push_back({Point::kEngineAbort, 0, false, args});
    }
    points.push_back({Point::kServiceFault, 0, false, "http " + std::to_string(ref.requests) + " close"});
    points.push_back({Point::kOrgFault, 0, false, "write=1:fail"});
    return points;
  }

  // Runs the points of the given kinds of a run from `from`; returns the number tried.
  int crashMatrix(const std::string& from, const Reference& ref, const std::string& prefix,
                  std::initializer_list<Point::Kind> kinds) {
    int tried = 0;
    for (const Point& point : pointsOf(ref)) {
      if (std::find(kinds.begin(), kinds.end(), point.kind) == kinds.end()) continue;
      SCOPED_TRACE(prefix + "-" + point.name());
      const std::string home = prepareCase(from, prefix + "-" + std::to_string(tried++));
      if (point.kind == Point::kServiceFault) {
        outside::nimbo::Fixture fx;
        EXPECT_TRUE(fx.faults().add("fault " + point.rule).ok());
      } else if (point.kind == Point::kOrgFault) {
        auto control = outside::Control::open(platform::Home(home), "orgapi32");
        EXPECT_TRUE(control.ok() && outside::setFault(*control, point.rule).ok());
      }
      {
        // The server stops with the interrupted run (nothing of it is left to answer the rerun).
        outside::nimbo::Server server{platform::Home(home)};
        serve(server);
        namespace rec = ::testing::recovery;
        const rec::Cut cut = point.kind == Point::kRequest    ? rec::Cut::atRequest(point.n, point.after)
                             : point.kind == Point::kOrgWrite ? rec::Cut::atWrite("orgapi32", point.n, point.after)
                                                              : rec::Cut{};
        const Child cutRun =
            rec::runCut(&server, rec::syncRun(pair_, point.kind == Point::kEngineAbort ? point.rule : ""), home, cut);
        rec::expectEnded(cutRun, point.kind == Point::kRequest || point.kind == Point::kOrgWrite ? rec::CutEnd::kKilled
                                 : point.kind == Point::kEngineAbort                             ? rec::CutEnd::kAborted
                                                                     : rec::CutEnd::kFailed);
      }
      if (point.kind == Point::kServiceFault) {
        outside::nimbo::Fixture fx;
        EXPECT_TRUE(fx.faults().clear().ok());
      } else if (point.kind == Point::kOrgFault) {
        auto control = outside::Control::open(platform::Home(home), "orgapi32");
        EXPECT_TRUE(control.ok() && outside::clearFault(*control).ok());
      }
      outside::nimbo::Server server{platform::Home(home)};
      serve(server);
      expectConverges(home, ref);
      if (!HasFailure()) fs::remove_all(home);
    }
    return tried;
  }

  std::string template_, firstTemplate_;
  std::optional<::testing::recovery::ChildEnvironment> children_;
  int64_t systemPair_ = 0, pair_ = 0;
};

// The notepad: notes on both sides, one on both; the first sync, then a run with changes on both sides.
class OrganizerRecovery : public OrganizerRecoveryBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepareTemplate(6));

    // Before the first sync: three notes on the service, three pages in the Organizer, one note on both.
    {
      outside::nimbo::Fixture fx;
      for (const char* body : {"Groceries\r\n{milk}\teggs\r\n\r\nbread", "Books\r\nDune", "Plan\r\n- a\r\n- b"})
        ASSERT_TRUE(fx.seed(kUser, kNotes, {{"BODY", body}}).ok());
      auto org = orgfx::OrgFile::create(template_ + kFile);
      ASSERT_TRUE(org.ok()) << org.error().text();
      ASSERT_NO_FATAL_FAILURE(addPage(*org, "Ideas", "one {a\\b}\n\ttwo"));
      ASSERT_NO_FATAL_FAILURE(addPage(*org, "Books", "Dune"));
      ASSERT_NO_FATAL_FAILURE(addPage(*org, "Trips", "Oslo"));
      ASSERT_NO_FATAL_FAILURE(pointAtFile(template_));
    }
    firstTemplate_ = root() + "/first";
    ::testing::recovery::copyHome(template_, firstTemplate_);
    firstReference_ = reference(firstTemplate_, "first-reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);

    // The first sync, then changes on both sides: on the service a note changed (the Organizer replaces its
    // page), one deleted, one added; in the Organizer a page changed, one deleted, one added.
    {
      outside::nimbo::Server server{platform::Home(template_)};
      serve(server);
      Child first = ::testing::runTool("cvengine-sync-run " + std::to_string(pair_));
      ASSERT_EQ(first.status, 0) << first.out;
    }
    ASSERT_EQ(serviceNotes(template_).size(), 5u);
    ASSERT_EQ(serviceNotes(template_), organizerNotes(template_));
    {
      outside::nimbo::Fixture fx;
      auto idOf = [&](const std::string& start) {
        for (const auto& item : fx.items(kUser, kNotes).valueOr({}))
          for (const auto& p : item.pairs)
            if (p.name == "BODY" && p.value.starts_with(start)) return item.serverId;
        return std::string();
      };
      ASSERT_TRUE(
          fx.editAsOtherClient(kUser, kNotes, idOf("Groceries"), {{"BODY", "Groceries\r\n{oat milk}\teggs"}}).ok());
      ASSERT_TRUE(fx.deleteAsOtherClient(kUser, kNotes, idOf("Plan")).ok());
      ASSERT_TRUE(fx.seed(kUser, kNotes, {{"BODY", "Gifts\r\nbook"}}).ok());
      auto org = orgfx::OrgFile::open(template_ + kFile);
      ASSERT_TRUE(org.ok());
      ASSERT_NO_FATAL_FAILURE(setNote(*org, "Ideas", "one {a}\n\n\tthree"));
      ASSERT_NO_FATAL_FAILURE(removePage(*org, "Trips"));
      ASSERT_NO_FATAL_FAILURE(addPage(*org, "Music", "Bach"));
    }
    reference_ = reference(template_, "reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }

  Records serviceSide(const std::string& home) override { return serviceNotes(home); }
  Records organizerSide(const std::string& home) override { return organizerNotes(home); }

  static uint32_t fieldOf(orgfx::OrgFile& org, const std::string& label) {
    for (const orgfx::FieldDef& f : org.schema("Notepad").valueOr({}))
      if (f.label == label) return f.id;
    ADD_FAILURE() << "no field " << label;
    return 0;
  }
  static void addPage(orgfx::OrgFile& org, const std::string& title, const std::string& text) {
    // Every field at its default, as the library creates a page.
    auto key = org.add("Notepad", {{fieldOf(org, "Categories"), std::string(1, '\0')},
                                   {fieldOf(org, "Confidential"), orgfx::u32Value(0)},
                                   {fieldOf(org, "Page Title"), orgfx::textValue(title)},
                                   {fieldOf(org, "Page Note"), noteValue(text)}});
    ASSERT_TRUE(key.ok()) << key.error().text();
  }
  // The row id of the page titled `title`.
  static int64_t pageRow(orgfx::OrgFile& org, const std::string& title) {
    auto q = org.db().prepare("SELECT rec FROM vals WHERE field = ? AND value = ?");
    EXPECT_TRUE(q.ok());
    const std::string v = orgfx::textValue(title);
    q->bind(1, int64_t{fieldOf(org, "Page Title")}).bindBlob(2, {reinterpret_cast<const uint8_t*>(v.data()), v.size()});
    EXPECT_TRUE(q->step().valueOr(false)) << "no page " << title;
    return q->int64(0);
  }
  static void setNote(orgfx::OrgFile& org, const std::string& title, const std::string& text) {
    const int64_t rec = pageRow(org, title);
    auto put = org.db().prepare("INSERT OR REPLACE INTO vals(rec, field, value) VALUES(?, ?, ?)");
    ASSERT_TRUE(put.ok());
    const std::string v = noteValue(text);
    put->bind(1, rec).bind(2, int64_t{fieldOf(org, "Page Note")});
    ASSERT_TRUE(put->bindBlob(3, {reinterpret_cast<const uint8_t*>(v.data()), v.size()}).run().ok());
  }
  static void removePage(orgfx::OrgFile& org, const std::string& title) {
    const int64_t rec = pageRow(org, title);
    for (const char* sql : {"DELETE FROM vals WHERE rec = ?", "DELETE FROM records WHERE id = ?"}) {
      auto d = org.db().prepare(sql);
      ASSERT_TRUE(d.ok());
      ASSERT_TRUE(d->bind(1, rec).run().ok());
    }
  }

  Reference reference_, firstReference_;
};

// Both runs in one test, so that the homes are prepared once. The first sync is killed around each request and
// each Organizer write, and meets a refused write; the incremental run (a page replaced: a new page created and
// the old one deleted; pages added and deleted) meets every point. The engine's own crash points and a refused
// request do not depend on what the run writes, so the first sync leaves them to the incremental run.
TEST_F(OrganizerRecovery, CrashOrRefusalAtEveryPointOfAFirstSyncAndOfARunWithAPageReplacedConverges) {
  EXPECT_NE(std::count(reference_.writes.begin(), reference_.writes.end(), "org.402"), 0) << "no page deleted";
  const int first = crashMatrix(firstTemplate_, firstReference_, "first",
                                {Point::kRequest, Point::kOrgWrite, Point::kOrgFault});
  const int incremental = crashMatrix(template_, reference_, "incremental",
                                      {Point::kRequest, Point::kOrgWrite, Point::kEngineAbort, Point::kServiceFault,
                                       Point::kOrgFault});
  std::printf("first sync: %d points tried (%d requests, %zu Organizer writes); incremental run: %d points tried "
              "(%d requests, %zu Organizer writes)\n",
              first, firstReference_.requests, firstReference_.writes.size(), incremental, reference_.requests,
              reference_.writes.size());
}

// The contacts' first sync: two contacts only on the service, one only in the Organizer, and Ng on both (the
// Organizer's with an e-mail address, the service's with a company, so only the names match). The Organizer's
// addresses are made with the few fields given, as another program may leave them.
class OrganizerContactsRecovery : public OrganizerRecoveryBase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(prepareTemplate(3));
    outside::nimbo::Fixture fx;
    for (const auto& [last, first, org] :
         std::vector<std::array<const char*, 3>>{{"Roe", "Sam", "Acme"}, {"Ng", "Lu", "Initech"}, {"Cho", "Bo", ""}}) {
      std::vector<outside::nimbo::Pair> pairs = {{"Family-Name", last}, {"Given-Name", first}};
      if (*org) pairs.push_back({"Org-Name", org});
      ASSERT_TRUE(fx.seed(kUser, outside::nimbo::kContacts, pairs).ok());
    }
    auto org = orgfx::OrgFile::create(template_ + kFile);
    ASSERT_TRUE(org.ok()) << org.error().text();
    std::map<std::string, uint32_t> ids;
    for (const orgfx::FieldDef& f : org->schema("Address").valueOr({})) ids[f.label] = f.id;
    for (const auto& [last, first, more, value] : std::vector<std::array<const char*, 4>>{
             {"Wu", "Jin", "Company", "Umbrella"}, {"Ng", "Lu", "Work Email", "ng@example.com"}}) {
      ASSERT_TRUE(org->add("Address", {{ids["LastName"], orgfx::textValue(last)},
                                       {ids["FirstName"], orgfx::textValue(first)},
                                       {ids[more], orgfx::textValue(value)}})
                      .ok());
    }
    ASSERT_NO_FATAL_FAILURE(pointAtFile(template_));
    reference_ = reference(template_, "reference");
    ::setenv("NIMBO_HOME", template_.c_str(), 1);
  }

  Records serviceSide(const std::string& home) override { return ::testing::recovery::serviceContacts(home, kUser); }
  Records organizerSide(const std::string& home) override { return organizerContacts(home); }

  Reference reference_;
};

// Killed before and after each Organizer write (sampled as above), the service holding the Organizer's new
// contacts by then: the rerun is still a first synchronisation, so Ng is matched by name again, and the
// contacts the interrupted run sent are linked, not sent again.
TEST_F(OrganizerContactsRecovery, AFirstSyncKilledAtEachOrganizerWriteConverges) {
  EXPECT_EQ(reference_.service.size(), 4u) << ::testing::recovery::describe(reference_.service);
  const int tried = crashMatrix(template_, reference_, "contacts", {Point::kOrgWrite});
  std::printf("contacts' first sync: %d points tried (%zu Organizer writes)\n", tried, reference_.writes.size());
}

}  // namespace
}  // namespace organizer::connector
