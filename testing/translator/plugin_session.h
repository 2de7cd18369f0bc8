// File: testing/translator/plugin_session.h
// A translator plug-in driven in the test's own process as the engine drives it: its four entries by ordinal
// (entries_[0] the export side, [1] the import side, [2] CVBeginSession, [3] CVEndSession), the engine's
// description block over two field lists, and the record-store stand-in CVTIF32.DLL, its session scripted by
// script_.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "outside/cvtif32/api.h"
#include "platform/module/module.h"
#include "testing/home.h"
#include "translator/runtime/context.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/test_fields.h"

namespace testing_translator {

class PluginSessionTest : public ::testing::PlatformHomeTest {
 protected:
  using EntryFn = int32_t (*)(translator::TranslatorEnv*);

  // Describes a_ and b_ (lists of one length, field i of each the partner of field i of the other) and sets the
  // context as the engine starts a session: version 30, the field list of side A, direction 1, records of
  // `recordKind`, the engine's flags, every character mapped to itself, `exportSide` as the export side's name,
  // the test root as the session folder.
  void DescribeSession(int16_t recordKind, const char* exportSide) {
    for (size_t i = 0; i < a_.size(); ++i) a_[i].partner = b_[i].partner = static_cast<int16_t>(i);
    translator::test_fields::Describe(block_, a_, b_);
    env_.contextVersion = 30;
    env_.engineDescriptions = &block_;
    env_.fieldListFromSideA = 1;
    env_.direction = 1;
    env_.recordKind = recordKind;
    env_.engineFlags = 0x10000000;
    for (int i = 0; i < 256; ++i) env_.charForward[size_t(i)] = env_.charReverse[size_t(i)] = static_cast<uint8_t>(i);
    std::snprintf(env_.exportSideName, sizeof env_.exportSideName, "%s", exportSide);
    std::snprintf(env_.sessionFolder, sizeof env_.sessionFolder, "%s", root().c_str());
  }

  // Loads `plugin` and the record store from `folder`, takes the plug-in's four entries and begins the record
  // store's session over script_.
  void LoadPlugin(const std::string& folder, const std::string& plugin) {
    auto x = platform::module::load(folder + "/" + plugin);
    ASSERT_TRUE(x) << x.error().text();
    xlat_ = *x;
    for (uint16_t i = 1; i <= 4; ++i) {
      auto e = platform::module::symbol(xlat_, i);
      ASSERT_TRUE(e) << "ordinal " << i;
      entries_[i - 1] = reinterpret_cast<EntryFn>(*e);
    }
    auto h = platform::module::load(folder + "/CVTIF32.DLL");
    ASSERT_TRUE(h) << h.error().text();
    env_.recordStoreModule = *h;
    auto begin = platform::module::symbol(*h, outside::cvtif32::kSessionBegin);
    ASSERT_TRUE(begin);
    reinterpret_cast<outside::cvtif32::SessionBeginFn> (*begin)(&env_, &script_);
  }

  void TearDown() override {
    // The session's backend (script_) is this fixture's: the record store lets go of it before the fixture ends.
    if (auto end = platform::module::symbol(static_cast<platform::module::Handle>(env_.recordStoreModule),
                                            outside::cvtif32::kSessionEnd)) {
      reinterpret_cast<outside::cvtif32::SessionEndFn> (*end)(&env_);
    }
    platform::module::free(static_cast<platform::module::Handle>(env_.recordStoreModule));
    platform::module::free(xlat_);
  }

  // Runs one side (entries_[0] or entries_[1]) from the open phase to the end of its finish; its first failure,
  // 0, or -1 when it never reaches the finish.
  int32_t RunSide(EntryFn side) {
    env_.phase = translator::kPhaseOpen;
    for (int guard = 0; guard < 1000; ++guard) {
      const int16_t phase = env_.phase;
      const int32_t r = side(&env_);
      if (r != 0) return r;
      if (phase == translator::kPhaseFinish) return 0;
    }
    return -1;
  }

  std::vector<translator::FieldDescription> a_, b_;
  translator::EngineDescriptionBlock block_;
  translator::TranslatorEnv env_;
  outside::cvtif32::Script script_;
  platform::module::Handle xlat_ = nullptr;
  EntryFn entries_[4] = {};
};

}  // namespace testing_translator
