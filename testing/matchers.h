// File: testing/matchers.h
// Matchers shared by the tests.
//
//   EXPECT_THAT(store.open(path), FailsWith(errc::kBadFormat, "line 2: bad record header"));
//
// FailsWith(code, text) matches a platform::Result of any value type that failed with exactly that error code
// and whose error text contains `text` ("" matches any text). A mismatch prints the result's own code and text,
// so a failing test says what came instead.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "platform/base/result.h"

namespace testing {

MATCHER_P2(FailsWith, code, text,
           std::string(negation ? "does not fail" : "fails") + " with code " + PrintToString(code) +
               " and a text containing \"" + std::string(text) + "\"") {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  const platform::Error& e = arg.error();
  *result_listener << "failed with code " << e.code << ": " << e.text();
  return e.code == static_cast<uint32_t>(code) && e.text().find(std::string(text)) != std::string::npos;
}

}  // namespace testing
