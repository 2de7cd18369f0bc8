// File: testing/conformance/side_conformance.h
// The side conformance suite (side_conformance_test.cpp): the cases every side of a pair run meets through the
// side interface (engine/sync/side.h), whatever drives it, run in the order a pair run calls (open, export,
// import, close). Each side under test is paired with MemLink B for the engine's field map of contacts.
//
// A translator plug-in joins with a file its project_translator(… CONFORMANCE file) call names
// (cmake/project_targets.cmake), holding what its side needs before a session and one line:
//
//   NIMBO_SIDE_CONFORMANCE_TRANSLATOR(CVXACT3, 940, "cvxact3.itb", makeDataFile, failWrite)
//
// The plug-in "<name>.dll" and its table are registered from build/bin (register-translator's way) for each
// test, and the pair's translator side is driven over the engine's record store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services.h"
#include "engine/store.h"
#include "engine/sync/settings_core.h"
#include "engine/sync/side.h"
#include "testing/home.h"

namespace cvengine::sync::conformance {

// A translator plug-in in build/bin, the system its table registers.
struct TranslatorModule {
  std::string module;  // "TestXlat.dll"
  std::string table;   // "testxlat.itb"
  int32_t system = 0;
};

// One side under test: which side of its pair with MemLink B it is (0: the translator, system A; 1: MemLink B,
// paired with `translator`), the data file the engine names for it, made in the test's folder (given) before
// the first session, and how a test makes its Nth write fail (none: the side has no such switch).
struct SideKind {
  std::string name;
  int side = 0;
  TranslatorModule translator;
  std::function<std::string(const std::string& folder)> makeDataFile;
  std::function<void(int n)> failWrite;
};

inline void PrintTo(const SideKind& k, std::ostream* os) { *os << k.name; }
inline std::string sideNameOf(const ::testing::TestParamInfo<SideKind>& info) { return info.param.name; }

// A write the run asks of a side.
struct Write {
  enum Kind { kAdd, kModify, kRemove } kind = kAdd;
  std::string uid;
  Values values;
};

// What a session (open, export, import of the writes, close) saw.
struct Session {
  RecordList read;  // the export, before the writes
  std::vector<std::optional<WriteOutcome>> outcomes;
  int settledTwice = 0;
  std::string failure;  // a failed step's text
};

class SideConformance : public ::testing::PlatformHomeTest, public ::testing::WithParamInterface<SideKind> {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<Side> makeSide();
  // A contact: last name, first name, e-mail.
  Values contact(const std::string& last, const std::string& first, const std::string& email) const;
  std::string describe(const Values& v) const;
  // One session as a pair run drives the side.
  Session session(const std::vector<Write>& writes);
  // The records the side lists now, "uid=Last/First/Email", sorted (deleted ones left out).
  std::vector<std::string> listed();
  // Adds the three contacts of the cases; their uids.
  std::vector<std::string> addThree();

  std::unique_ptr<Store> store_;
  std::shared_ptr<ServiceHub> hub_;
  int64_t systemPair_ = 0, contacts_ = 0;
  PairMap map_;
  std::vector<size_t> slots_;
  std::string file_;  // the side's data file
};

}  // namespace cvengine::sync::conformance

// The conformance instance of a translator plug-in (see the top of this file): its module "<name>.dll", the
// system and table file it registers, a function making its data file in a folder (its path) and one making
// its Nth write fail (nullptr: none).
#define NIMBO_SIDE_CONFORMANCE_TRANSLATOR(name, system, table, makeDataFile, failWrite)                     \
  namespace cvengine::sync::conformance {                                                                  \
  INSTANTIATE_TEST_SUITE_P(name, SideConformance,                                                          \
                           ::testing::Values(SideKind{#name, 0, {#name ".dll", table, system}, makeDataFile, \
                                                      failWrite}),                                         \
                           sideNameOf);                                                                    \
  }
