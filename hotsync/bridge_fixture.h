// File: hotsync/bridge_fixture.h
// What the HotSync bridge's tests share: a fresh home with a HotSync window on the test's thread, the
// HotSync registry keys, a scripted link server standing in for NimboLinkServer (registered for this test
// only), the message boxes shown, and the real modules of the program folder.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/shim.h"
#include "hotsync/bridge.h"
#include "outside/hotsync/fixture.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/window.h"
#include "testing/boxes.h"
#include "testing/home.h"

namespace hotsync::testing {

namespace reg = platform::reg;
namespace ui = platform::ui;

inline constexpr const char* kPilot = "Software\\U.S. Robotics\\Pilot Desktop";
// The class the conduit keys name for the scripted link server.
inline constexpr CLSID kScriptedLinkClsid = {0x97D4C000, 0x93C0, 0x11D3, {0x8B, 0x0F, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0xD9}};

// What the scripted link server answers and what it was asked.
struct LinkScript {
  HRESULT startup = S_OK, shutdown = S_OK, translate = S_OK;
  std::string errorText;  // GetErrorText's text; empty: E_FAIL
  std::vector<std::string> calls;
  int alive = 0;  // objects not yet destroyed
};
inline LinkScript* linkScript = nullptr;

class ScriptedLink final : public platform::com::Object<ScriptedLink, connectors::Shim<ScriptedLink, ILinkServer>> {
 public:
  ScriptedLink() { ++linkScript->alive; }
  ~ScriptedLink() {
    if (linkScript != nullptr) --linkScript->alive;
  }
  connectors::Answer doStartup(uint32_t window, void* instance, int32_t, const char* user, int32_t) {
    linkScript->calls.push_back(std::string("Startup ") + user + (window != 0 ? " window" : " no-window") +
                                (instance != nullptr ? " instance" : ""));
    started_ = SUCCEEDED(linkScript->startup);
    return linkScript->startup;
  }
  connectors::Answer doShutdown() {
    linkScript->calls.push_back("Shutdown");
    if (!started_) return E_ABORT;
    started_ = false;
    return linkScript->shutdown;
  }
  connectors::Answer doTranslateSection(int32_t, const char* folder, int32_t local, int32_t, const char* log,
                                        int32_t bit) {
    linkScript->calls.push_back("TranslateSection " + std::string(folder) + " local=" + std::to_string(local) + " " +
                                log + " " + std::to_string(bit));
    return linkScript->translate;
  }
  connectors::Answer doGetErrorText(HRESULT hr, int32_t* size, char* text) {
    linkScript->calls.push_back("GetErrorText " + std::to_string(hr & 0xFFFF));
    if (linkScript->errorText.empty()) return E_FAIL;
    std::snprintf(text, static_cast<size_t>(*size), "%s", linkScript->errorText.c_str());
    *size = static_cast<int32_t>(linkScript->errorText.size());
    return S_OK;
  }

 private:
  bool started_ = false;
};

// A key under the HotSync root with a creator and optional text values.
inline void conduitKey(const std::string& name, uint32_t creator, std::vector<std::pair<std::string, std::string>> texts = {}) {
  auto k = reg::Key::create(reg::Root::CurrentUser, std::string(kPilot) + "\\" + name);
  ASSERT_TRUE(k);
  ASSERT_TRUE(k->setDword("Creator", creator));
  for (const auto& [n, v] : texts) ASSERT_TRUE(k->setString(n, v));
}

class BridgeTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    linkScript = &link_;
    ui::script().addStanding(ui::Rule::message("*", ui::IDOK, true));
    auto factory = platform::com::ClassFactory<ScriptedLink>::make();
    ASSERT_TRUE(platform::com::testing::registerClassObject(kScriptedLinkClsid, factory.get()));
    auto w = outside::hotsync::openProgressDialog();
    ASSERT_TRUE(w) << w.error().text();
    dialog_ = std::move(*w);
    window_ = dialog_->hwnd();
    ASSERT_TRUE(reg::Key::create(reg::Root::CurrentUser, kPilot));
  }
  void TearDown() override {
    for (platform::module::Handle m : modules_) platform::module::free(m);
    (void)platform::com::testing::revokeClassObject(kScriptedLinkClsid);
    linkScript = nullptr;
  }

  // Loads a module of the program folder (freed after the test).
  platform::module::Handle load(const std::string& file) {
    auto m = platform::module::load(bin() + "/" + file);
    EXPECT_TRUE(m) << m.error().text();
    if (!m) return nullptr;
    modules_.push_back(*m);
    return *m;
  }
  template <typename Fn>
  Fn entry(platform::module::Handle m, const char* name) {
    auto e = platform::module::symbol(m, name);
    EXPECT_TRUE(e) << name;
    return e ? reinterpret_cast<Fn>(*e) : nullptr;
  }

  // The texts of the message boxes shown since the last call.
  std::vector<std::string> boxes() { return ::testing::newBoxTexts(seen_); }

  LinkScript link_;
  std::unique_ptr<ui::Dialog> dialog_;
  ui::HWND window_ = 0;
  std::vector<platform::module::Handle> modules_;
  size_t seen_ = 0;
};

}  // namespace hotsync::testing
