// File: testing/engine/translator_pair.h
// For the engine's tests of the translator side: the test translator TestXlat.dll paired with MemLink's side B
// in an engine store of the test's home, opened in the test's own process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/home.h"

namespace testing_engine {

// MemLink registered (its COM classes and its side B as a connector), TestXlat registered with its table, and the
// pair of the two (TestXlat side A, with <root>/xlat.txt its text store; MemLink's store <root>/b.mls);
// contacts_ is its contacts section pair, calendar_ the other.
class TranslatorPairTest : public ::testing::PlatformHomeTest {
 protected:
  static constexpr int32_t kTestXlat = 950;

  void SetUp() override {
    auto reg = ::testing::runTool("comreg MemLink.dll");
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto s = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*s));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
    auto m = cvengine::registerConnector(*store_, platform::com::toString(memlink::kClsidB), hub);
    ASSERT_TRUE(m.ok()) << m.error().text();
    const std::string bin = ::testing::home::buildBin();
    auto t = cvengine::registerTranslator(*store_, bin + "/TestXlat.dll", bin + "/testxlat.itb");
    ASSERT_TRUE(t.ok()) << t.error().text();
    auto pair = cvengine::sync::addPair(*store_, kTestXlat, memlink::kSystemB, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    text_ = root() + "/xlat.txt";
    mls_ = root() + "/b.mls";
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 0, text_).ok());
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 1, mls_).ok());
    auto pairs = store_->sectionPairs();
    ASSERT_TRUE(pairs.ok());
    for (const cvengine::SectionPairRow& p : *pairs) (p.type == 3 ? contacts_ : calendar_) = p.id;
  }

  std::unique_ptr<cvengine::Store> store_;
  std::string text_, mls_;
  int64_t contacts_ = 0, calendar_ = 0;
};

}  // namespace testing_engine
