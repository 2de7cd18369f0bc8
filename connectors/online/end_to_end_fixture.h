// File: connectors/online/end_to_end_fixture.h
// The fixture of the online connector's end-to-end tests: the CAP server stand-in on loopback with the account
// "Ann", the settings file beside the modules, NimboXlator and MemLink registered, the engine's store with the
// account in the online side's storage, and helpers that pair the connectors, run the contacts pair and read
// both sides.
//
// A process keeps NimboXlator.dll loaded from the folder of the first test that created it by CLSID, and each
// test's folder goes when the test ends: the test that runs the pair is therefore the only one of its program.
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
#include "connectors/online/online_ids.h"
#include "outside/cvengine/itb.h"
#include "outside/cvengine/registration.h"
#include "outside/cvengine/services.h"
#include "outside/cvengine/store.h"
#include "outside/cvengine/sync/pair_run.h"
#include "outside/cvengine/sync/settings_core.h"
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
constexpr const char* kUser = "Ann";

// A contact as both sides hold it: last name, first name, company, e-mail.
using Contact = std::vector<std::string>;

class OnlineEndToEnd : public PlatformHomeTest {
 protected:
  void SetUp() override {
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
    ASSERT_TRUE(platform::fs::writeFile(bin() + "/NimboSettings.cfg", cfg).ok());

    for (const char* module : {"NimboXlator.dll", "MemLink.dll"}) {
      auto reg = testing::runTool(std::string("comreg ") + module);
      ASSERT_EQ(reg.status, 0) << reg.out;
    }
    auto st = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(st.ok()) << st.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*st));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), "registration");
    storeAccount();  // for the tests that drive the connector without a pair
  }

  // Registers both connectors with the engine and pairs them (only the synchronisation test does: a process
  // keeps the connector module loaded from the first test's folder).
  void pairConnectors() {
    for (const CLSID& c : {online::kManagerClsid, memlink::kClsidA}) {
      auto r = cvengine::registerConnector(*store_, platform::com::toString(c), hub_);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    auto pair = cvengine::sync::addPair(*store_, 235, memlink::kSystemA, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    systemPair_ = *pair;
    localPath_ = root() + "/local.mls";
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, systemPair_, 1, localPath_).ok());
    auto q = store_->db().prepare("SELECT id FROM section_pairs WHERE system_pair = ? AND type = 3");
    ASSERT_TRUE(q.ok());
    q->bind(1, systemPair_);
    ASSERT_TRUE(q->step().valueOr(false));
    contacts_ = q->int64(0);
    storeAccount();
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

  int32_t run(cvengine::sync::RunReport* report = nullptr, bool expectFailure = false) {
    cvengine::sync::RunReport local;
    cvengine::sync::RunReport* r = report ? report : &local;
    int32_t result = cvengine::sync::runPairStandalone(*store_, contacts_, "default", {}, r);
    if (result != 0 && !expectFailure) {
      for (const std::string& line : r->log) ADD_FAILURE() << line;
    }
    return result;
  }

  std::string scope() const { return cvengine::storageScope(systemPair_, 'A', "default"); }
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

  memlink::Store local() {
    auto s = memlink::Store::open(localPath_);
    EXPECT_TRUE(s.ok()) << s.error().text();
    return std::move(*s);
  }

  std::set<Contact> serverContacts() {
    std::set<Contact> out;
    auto items = fx_.items(kUser, kContactClass);
    EXPECT_TRUE(items.ok());
    for (const auto& item : *items) {
      std::map<std::string, std::string> v;
      for (const auto& p : item.pairs) v[p.name] = p.value;
      out.insert({v["Family-Name"], v["Given-Name"], v["Org-Name"], v["E-Mail-Work"]});
    }
    return out;
  }
  std::set<Contact> localContacts() {
    std::set<Contact> out;
    memlink::Store s = local();
    for (const auto& r : s.all()) {
      if (r.deleted) continue;
      auto at = [&](const char* k) {
        auto it = r.fields.find(k);
        return it == r.fields.end() ? std::string() : it->second;
      };
      out.insert({at("Last"), at("First"), at("Company"), at("Email")});
    }
    return out;
  }

  outside::nimbo::Fixture fx_;
  outside::nimbo::Server server_;
  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  int64_t systemPair_ = 0;
  int64_t contacts_ = 0;
  std::string localPath_;
};

}  // namespace online_test
