// File: cvutil/testing_reset.cpp
// Compiled into each test program that links cvutil::testing: puts this program's cvutil state back between
// tests, through the platform's reset.
#include "cvutil/session_log.h"
#include "platform/base/reset.h"

namespace {
const platform::testing::ResetHook kRegistered(&cvutil::testing::resetAll);
}  // namespace
