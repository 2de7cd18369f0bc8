// File: translator/act/act_online_test.h
// What the contact-manager tests against the online service share: a home in which NimboXlator (the CAP server
// stand-in's side A) is paired with CVXACT3 over the automation server stand-in (side B).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "outside/actole/fixture.h"
#include "platform/com/com.h"
#include "testing/recovery.h"

namespace translator::act::online_test {

inline constexpr const char* kUser = "Ann";
inline constexpr int kAct = 940;
inline const CLSID kOnlineManager =
    makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});

// Prepares the current home for user kUser: NimboXlator and the online manager registered, CVXACT3 registered
// with its table from bin, the automation server installed from standIns (the folder of actole.dll), and the
// contacts pair of the two made with its scripts in root; *pair is that pair.
inline void prepareHome(const std::string& root, const std::string& bin, const std::string& standIns, int64_t* pair) {
  ASSERT_NO_FATAL_FAILURE(::testing::recovery::prepareOnlineHome(
      kUser,
      {std::string("comreg NimboXlator.dll"), "cvengine-tool register " + platform::com::toString(kOnlineManager),
       "cvengine-tool register-translator " + bin + "/CVXACT3.dll " + bin + "/cvxact3.itb"}));
  auto fixture = outside::actole::Fixture::open();
  ASSERT_TRUE(fixture.ok());
  ASSERT_TRUE(fixture->install(standIns + "/actole.dll").ok());
  *pair = ::testing::recovery::pairOnlineContacts(root, kAct, kUser);
  ASSERT_NE(*pair, 0);
}

}  // namespace translator::act::online_test
