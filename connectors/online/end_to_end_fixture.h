// File: connectors/online/end_to_end_fixture.h
// The fixture of the online connector's end-to-end tests: the CAP server stand-in on loopback with the account
// "Ann", the settings file beside the modules, NimboXlator and MemLink registered, the engine's store with the
// account in the online side's storage, and helpers that pair the connectors, run one section pair and read
// both sides of any section as rows of columns (a column names the CAP property, how its value reads on the
// local side, and the MemLink label), so that a test compares the server's store and the local records field by
// field.
//
// A process keeps NimboXlator.dll loaded from the folder of the first test that created it by CLSID, and each
// test's folder goes when the test ends: the test that runs pairs is therefore the only one of its program (one
// program per section, and a second one for the calendar's exceptions).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "account/password_cipher.h"
#include "account/xlator_util.h"
#include "connectors/common/field_table.h"
#include "connectors/online/online_ids.h"
#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/pair_run.h"
#include "engine/sync/settings_core.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/settings.h"
#include "testing/home.h"

namespace online_test {

using testing::PlatformHomeTest;
constexpr int kContactClass = outside::nimbo::kContacts;
constexpr int kApptClass = outside::nimbo::kAppointments;
// The engine's calendar section of the pair runs.
constexpr int32_t kCalendar = 0;
constexpr const char* kUser = "Ann";

// A contact as both sides hold it: last name, first name, company, e-mail.
using Contact = std::vector<std::string>;
// A record as both sides hold it, one value per column.
using Row = std::vector<std::string>;

// How a CAP value reads on the local side: as it is, its date ("YYYYMMDD", the part before 'T'; "00000000"
// none), its time ("HHMM" after 'T'), or a flag ("0" or "1"; none is "0", on both sides).
enum class Part { kWhole, kDate, kTime, kFlag };
struct Column {
  const char* property;  // the CAP property name
  Part part;
  const char* label;     // the MemLink field label
};

// The columns compared per section, and the CAP class of an engine section type.
inline const std::vector<Column>& columnsOf(int32_t sectionType) {
  static const std::vector<Column> contacts = {{"Family-Name", Part::kWhole, "Last"},
                                               {"Given-Name", Part::kWhole, "First"},
                                               {"Org-Name", Part::kWhole, "Company"},
                                               {"E-Mail-Work", Part::kWhole, "Email"}};
  static const std::vector<Column> calendar = {{"SUMMARY", Part::kWhole, "Subject"},
                                               {"DTSTART", Part::kDate, "StartDate"},
                                               {"DTSTART", Part::kTime, "StartTime"},
                                               {"DTEND", Part::kDate, "EndDate"},
                                               {"DTEND", Part::kTime, "EndTime"},
                                               {"DESCRIPTION", Part::kWhole, "Notes"}};
  static const std::vector<Column> todo = {{"SUMMARY", Part::kWhole, "Title"},
                                           {"DESCRIPTION", Part::kWhole, "Notes"},
                                           {"DUE", Part::kDate, "DueDate"},
                                           {"Completed-Flag", Part::kFlag, "Completed"},
                                           {"PRIORITY", Part::kWhole, "Priority"}};
  static const std::vector<Column> notes = {{"BODY", Part::kWhole, "Body"}};
  static const std::vector<Column> none;
  switch (sectionType) {
    case 3: return contacts;
    case 0: return calendar;
    case 4: return todo;
    case 6: return notes;
    default: return none;
  }
}
inline int capClassOf(int32_t sectionType) {
  switch (sectionType) {
    case 0: return outside::nimbo::kAppointments;
    case 3: return outside::nimbo::kContacts;
    case 4: return outside::nimbo::kTasks;
    case 6: return outside::nimbo::kNotes;
    default: return 0;
  }
}
inline std::string partOf(const std::string& value, Part part) {
  size_t t = value.find('T');
  switch (part) {
    case Part::kDate: {
      std::string date = value.substr(0, t);
      return date == "00000000" ? "" : date;
    }
    case Part::kTime: return t == std::string::npos ? "" : value.substr(t + 1, 4);
    case Part::kFlag: return value.empty() || value == "0" ? "0" : "1";
    default: return value;
  }
}

// The online side without a pair: the CAP server stand-in on loopback with the account, the settings file
// beside the modules, NimboXlator and MemLink registered, the engine's store with the account in the online
// side's storage. OnlineEndToEnd is built on it, and so is the online connector's conformance instance.
class OnlineService {
 public:
  void start() {
    ASSERT_TRUE(fx_.status().ok());
    ASSERT_TRUE(fx_.addAccount(kUser, "pw").ok());
    auto port = server_.start();
    ASSERT_TRUE(port.ok()) << port.error().text();
    platform::Settings s = platform::settings();
    s.connectTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    platform::testing::setSettings(s);
    std::string cfg = "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n[Connection]\n"
                      "Server URL=127.0.0.1\nPort=" + std::to_string(*port) + "\nURI=/cap\nUse Secure Connection=0\n";
    ASSERT_TRUE(platform::fs::writeFile(PlatformHomeTest::bin() + "/NimboSettings.cfg", cfg).ok());

    auto reg = testing::registerModules({"NimboXlator.dll", "MemLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto st = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(st.ok()) << st.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*st));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    storeAccount();  // for the tests that drive the connector without a pair
  }

  // The account lives in the engine's storage of the online side.
  void storeAccount() {
    XlatorUtil_SetInvokedByRVN(0);
    for (const char* key : {"UserName", "Password"}) {
      std::string plain = std::string(key) == "UserName" ? kUser : "pw";
      ASSERT_TRUE(store_->storage().set(scope(), "UserInfo", key,
                                        cvengine::StoredValue::ofText(account::encipherText(plain))).ok());
    }
  }
  std::string scope() const { return cvengine::storageScope(systemPair_, 'A', "default"); }

  outside::nimbo::Fixture fx_;
  outside::nimbo::Server server_;
  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  int64_t systemPair_ = 0;
};

class OnlineEndToEnd : public PlatformHomeTest, public OnlineService {
 protected:
  void SetUp() override { start(); }

  // Registers both connectors with the engine and pairs them (only the synchronisation test does: a process
  // keeps the connector module loaded from the first test's folder). MemLink keeps each section in its own
  // store, <home>/memlink/<system>-<section type>.mls, since the pair names no data file.
  void pairConnectors() {
    for (const CLSID& c : {online::kManagerClsid, memlink::kClsidA}) {
      auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub_);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    auto pair = cvengine::sync::addPair(*store_, 235, memlink::kSystemA, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    systemPair_ = *pair;
    auto q = store_->db().prepare("SELECT id, type FROM section_pairs WHERE system_pair = ?");
    ASSERT_TRUE(q.ok());
    q->bind(1, systemPair_);
    while (q->step().valueOr(false)) sectionPairs_[static_cast<int32_t>(q->int64(1))] = q->int64(0);
    for (int32_t type : {0, 3, 4, 6}) ASSERT_EQ(sectionPairs_.count(type), 1u) << "no section pair of type " << type;
    contacts_ = sectionPairs_[3];
    localPath_ = localPath(3);
    storeAccount();
  }
  std::string localPath(int32_t sectionType) {
    auto folder = platform::Home::current().sub("memlink");
    EXPECT_TRUE(folder.ok());
    return (folder.ok() ? *folder : root()) + "/" + std::to_string(memlink::kSystemA) + "-" +
           std::to_string(sectionType) + ".mls";
  }

  int32_t run(cvengine::sync::RunReport* report = nullptr, bool expectFailure = false) {
    return runSection(3, report, expectFailure);
  }
  // Runs the section pair of an engine section type.
  int32_t runSection(int32_t sectionType, cvengine::sync::RunReport* report = nullptr, bool expectFailure = false) {
    cvengine::sync::RunReport local;
    cvengine::sync::RunReport* r = report ? report : &local;
    int32_t result = cvengine::sync::runPairStandalone(*store_, sectionPairs_[sectionType], "default", {}, r);
    if (result != 0 && !expectFailure) {
      for (const std::string& line : r->log) ADD_FAILURE() << line;
    }
    return result;
  }

  int64_t storedNumber(const char* section, const char* key) {
    auto v = store_->storage().get(scope(), section, key);
    return v.ok() && *v ? (*v)->number : -1;
  }
  size_t requestsOf(std::string_view kind) {
    auto reqs = fx_.requests();
    size_t n = 0;
    if (!reqs.ok()) return 0;
    for (auto& q : *reqs) {
      for (auto& m : q.messages) n += m.rfind(kind, 0) == 0;
    }
    return n;
  }

  memlink::Store local(int32_t sectionType = 3) {
    auto s = memlink::Store::open(localPath(sectionType));
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }

  std::set<Contact> serverContacts() { return serverRows(3); }
  std::set<Contact> localContacts() { return localRows(3); }

  // The live items of a section's CAP class as rows of its columns.
  std::set<Row> serverRows(int32_t sectionType) {
    std::set<Row> out;
    auto items = fx_.items(kUser, capClassOf(sectionType));
    EXPECT_TRUE(items.ok());
    if (!items.ok()) return out;
    for (const auto& item : *items) out.insert(serverRow(item, sectionType));
    return out;
  }
  // An all-day event ("N-ALLDAY" 1) reads with empty times and no end date.
  static Row serverRow(const outside::nimbo::Item& item, int32_t sectionType) {
    Row row;
    bool allDay = false;
    for (const auto& p : item.pairs) allDay = allDay || (p.name == "N-ALLDAY" && p.value == "1");
    for (const Column& c : columnsOf(sectionType)) {
      std::string value;
      for (const auto& p : item.pairs) {
        if (p.name == c.property) value = p.value;
      }
      if (sectionType == 0 && allDay && (c.part == Part::kTime || std::string_view(c.property) == "DTEND")) value.clear();
      row.push_back(partOf(value, c.part));
    }
    return row;
  }
  // The live local records of a section as rows of its columns.
  std::set<Row> localRows(int32_t sectionType) {
    std::set<Row> out;
    memlink::Store s = local(sectionType);
    for (const auto& r : s.all()) {
      if (!r.deleted) out.insert(localRow(r, sectionType));
    }
    return out;
  }
  static Row localRow(const memlink::Record& r, int32_t sectionType) {
    Row row;
    for (const Column& c : columnsOf(sectionType)) {
      auto it = r.fields.find(c.label);
      std::string value = it == r.fields.end() ? std::string() : it->second;
      row.push_back(c.part == Part::kFlag ? partOf(value, Part::kFlag) : value);
    }
    return row;
  }
  // The server id of the live item whose first column is `key`; "" when none.
  std::string serverId(int32_t sectionType, const std::string& key) {
    auto items = fx_.items(kUser, capClassOf(sectionType));
    if (!items.ok()) return "";
    for (const auto& item : *items) {
      if (serverRow(item, sectionType)[0] == key) return item.serverId;
    }
    return "";
  }
  // How many changes (adds, modifies, deletes) the server has received from this client.
  size_t clientChanges() {
    auto changes = fx_.clientChanges();
    EXPECT_TRUE(changes.ok());
    return changes.ok() ? changes->size() : 0;
  }
  // The run log as one text, for failure messages.
  static std::string logOf(const cvengine::sync::RunReport& r) {
    std::string out;
    for (const std::string& l : r.log) out += l + "\n";
    return out;
  }
  // The value of a CAP property of the live server item whose first column is `key`; "" when none.
  std::string serverValue(int32_t sectionType, const std::string& key, const char* property) {
    auto items = fx_.items(kUser, capClassOf(sectionType));
    if (!items.ok()) return "";
    for (const auto& item : *items) {
      if (serverRow(item, sectionType)[0] != key) continue;
      for (const auto& p : item.pairs) {
        if (p.name == property) return p.value;
      }
    }
    return "";
  }
  // The value of a field of the live local record whose first column is `key`; "" when none.
  std::string localValue(int32_t sectionType, const std::string& key, const char* label) {
    memlink::Store s = local(sectionType);
    for (const auto& r : s.all()) {
      if (r.deleted || localRow(r, sectionType)[0] != key) continue;
      auto it = r.fields.find(label);
      return it == r.fields.end() ? "" : it->second;
    }
    return "";
  }
  // The uid of the live local record whose first column is `key`; "" when none.
  std::string localUid(int32_t sectionType, const std::string& key) {
    memlink::Store s = local(sectionType);
    for (const auto& r : s.all()) {
      if (!r.deleted && localRow(r, sectionType)[0] == key) return r.uid;
    }
    return "";
  }

  int64_t contacts_ = 0;
  std::map<int32_t, int64_t> sectionPairs_;  // engine section type → section pair
  std::string localPath_;
};

}  // namespace online_test
