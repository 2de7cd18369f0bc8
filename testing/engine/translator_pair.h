// File: testing/engine/translator_pair.h
// For the tests of a translator's side: a translator plug-in (the test translator TestXlat.dll unless a test
// names another) paired with MemLink's side B in an engine store of the test's home, opened in the test's own
// process.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/registration.h"
#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "engine/translator_registration.h"
#include "outside/memlink/memlink.h"
#include "outside/memlink/memlink_store.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "testing/home.h"

namespace testing_engine {

// The translator a TranslatorPairTest pairs with MemLink's side B, and the two sides' data files.
struct TranslatorPairing {
  std::string module = "TestXlat.dll";  // in the build's program folder
  std::string table = "testxlat.itb";   // there too
  int32_t system = 950;
  std::string fileA = "xlat.txt";  // side A's data file, in the test's root folder
  std::string fileB = "b.mls";     // MemLink's store there; "" leaves MemLink its own file per section
};

// MemLink registered (its COM classes and its side B as a connector), the translator registered with its table,
// and the pair of the two (the translator side A with <root>/<fileA>; MemLink's store <root>/<fileB>); sections_
// holds each section pair by its type, contacts_ the contacts pair, calendar_ the other of TestXlat's two. A test
// of another translator sets pairing_ in its constructor.
class TranslatorPairTest : public ::testing::PlatformHomeTest {
 protected:
  static constexpr int32_t kTestXlat = 950;

  void SetUp() override {
    auto reg = ::testing::registerModules({"MemLink.dll"});
    ASSERT_EQ(reg.status, 0) << reg.out;
    auto s = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*s));
    auto hub = std::make_shared<cvengine::ServiceHub>(&store_->storage(), cvengine::storageScope(0, 'A', "default"));
    auto m = cvengine::registerConnector(*store_, platform::com::toString(memlink::kClsidB), hub);
    ASSERT_TRUE(m.ok()) << m.error().text();
    const std::string bin = ::testing::home::buildBin();
    auto t = cvengine::registerTranslator(*store_, bin + "/" + pairing_.module, bin + "/" + pairing_.table);
    ASSERT_TRUE(t.ok()) << t.error().text();
    auto pair = cvengine::sync::addPair(*store_, pairing_.system, memlink::kSystemB, true);
    ASSERT_TRUE(pair.ok()) << pair.error().text();
    text_ = root() + "/" + pairing_.fileA;
    ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 0, text_).ok());
    if (!pairing_.fileB.empty()) {
      mls_ = root() + "/" + pairing_.fileB;
      ASSERT_TRUE(cvengine::sync::setDataFile(*store_, *pair, 1, mls_).ok());
    }
    auto pairs = store_->sectionPairs();
    ASSERT_TRUE(pairs.ok());
    for (const cvengine::SectionPairRow& p : *pairs) {
      sections_[p.type] = p.id;
      (p.type == 3 ? contacts_ : calendar_) = p.id;
    }
  }

  // MemLink's live records of the store at path as lines of the labels' values joined by '/', sorted.
  static std::vector<std::string> memLines(const std::string& path, std::initializer_list<const char*> labels) {
    auto m = memlink::Store::open(path);
    EXPECT_TRUE(m.ok()) << m.error().text();
    std::vector<std::string> out;
    if (!m.ok()) return out;
    for (size_t i = 0; i < m->size(); ++i) {
      memlink::RecordView r = m->at(i);
      if (r.deleted()) continue;
      std::string line;
      for (const char* l : labels) line += (line.empty() ? "" : "/") + std::string(r.value(l).value_or(""));
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TranslatorPairing pairing_;
  std::unique_ptr<cvengine::Store> store_;
  std::string text_, mls_;
  std::map<int32_t, int64_t> sections_;
  int64_t contacts_ = 0, calendar_ = 0;
};

}  // namespace testing_engine
