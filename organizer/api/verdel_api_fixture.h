// File: organizer/api/verdel_api_fixture.h
// The fixture of VerdelApi's tests: the orgapi32 stand-in installed on the search path, VerdelApi registered,
// the engine's IUtility and ILegacyErrorLog as the log, and an Organizer data file in the test's home.
#pragma once

#include "organizer/api/verdel_api.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/services.h"
#include "outside/common/control.h"
#include "outside/orgapi32/fixture.h"
#include "platform/base/env.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/ui/script.h"
#include "testing/home.h"

extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();

namespace organizer::testing_fixture {

namespace com = platform::com;
namespace reg = platform::reg;
namespace orgfx = outside::orgapi32;
using com::ComPtr;

class VerdelApiTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    auto folder = orgfx::install(platform::Home::current(), NIMBO_ORGAPI32_DIR);
    ASSERT_TRUE(folder) << folder.error().text();
    platform::env::set("Path", *folder);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    auto control = outside::Control::open(platform::Home::current(), "orgapi32");
    ASSERT_TRUE(control);
    control_.emplace(std::move(*control));
    // The tests count the library's writes in its journal.
    ASSERT_TRUE(control_->settings().set("journal-calls", "1"));
    hub_ = std::make_shared<cvengine::ServiceHub>(nullptr, "");
    utility_ = cvengine::makeUtility(hub_);
    path_ = home() + "/diary.or5";
    std::memset(&session_, 0, sizeof session_);
    std::strcpy(session_.szInstallType, "@#$%");
    std::strcpy(session_.szDataFile, path_.c_str());
  }

  orgfx::OrgFile& file() {
    if (!file_) {
      auto f = orgfx::OrgFile::create(path_);
      EXPECT_TRUE(f) << f.error().text();
      file_.emplace(std::move(*f));
    }
    return *file_;
  }
  ComPtr<IVerdelApi> api() {
    auto a = com::create<IVerdelApi>(kVerdelApiClsid);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : ComPtr<IVerdelApi>();
  }
  // SetRecordType then StartUp on a new or the given object.
  HRESULT start(ComPtr<IVerdelApi>& a, int32_t type, int32_t sub, char backup = 0) {
    if (!a) a = api();
    EXPECT_EQ(a->SetRecordType(type, sub, nullptr, 0), S_OK);
    return a->StartUp(nullptr, nullptr, &session_, backup, utility_.get());
  }
  HRESULT start(int32_t type, int32_t sub, char backup = 0) {
    ComPtr<IVerdelApi> a;
    return start(a, type, sub, backup);
  }
  // The answer the log gave to a report of id (with code id).
  static HRESULT reported(int32_t id) { return cvengine::logResult(id, static_cast<HRESULT>(id)); }
  int32_t lastId() const { return hub_->lastMessageId(); }
  size_t calls(const char* call) {
    auto e = control_->journal().entries(call);
    return e ? e->size() : 0;
  }
  std::vector<outside::JournalEntry> journal(const char* call) {
    auto e = control_->journal().entries(call);
    return e ? *e : std::vector<outside::JournalEntry>{};
  }
  void answer(const std::string& line) {
    auto rules = platform::ui::parseAnswers(line, "test");
    ASSERT_TRUE(rules) << rules.error().text();
    for (auto& r : *rules) platform::ui::script().add(std::move(r));
  }
  // A new pass of the connector over a closed API session.
  void endSession(ComPtr<IVerdelApi>& a) {
    EXPECT_EQ(a->ShutDown(0), S_OK);
    EXPECT_EQ(a->CloseApi(), S_OK);
    session_.hApiSession = session_.hDataFile = 0;
    a.reset();
  }
  std::optional<std::string> storedPassword() {
    auto key = reg::Key::open(reg::Root::ClassesRoot, std::string(kPasswordKey) + "\\diary.or5");
    if (!key) return std::nullopt;
    std::vector<uint8_t> bytes(300);
    const reg::QueryResult q = key->queryValue("", bytes);
    if (q.status != 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes.data()), q.size);
  }

  std::optional<outside::Control> control_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
  ComPtr<IUtility> utility_;
  std::string path_;
  OrgSessionSettings session_{};
  std::optional<orgfx::OrgFile> file_;
};

}  // namespace organizer::testing_fixture
