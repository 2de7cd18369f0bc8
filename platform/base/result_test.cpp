/*
 * Tests Result by chaining half through ASSIGN_OR_RETURN and RETURN_IF_ERROR, so an odd input's
 * Error reaches the caller unchanged. It also checks move-only values, the errno mapping and its
 * texts.
 */
#include "platform/base/result.h"

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

namespace platform {
namespace {

Result<int> half(int v) {
  if (v % 2) return Error(errc::kBadParameter, "cannot halve " + std::to_string(v) + ": odd");
  return v / 2;
}

Result<int> quarter(int v) {
  // The macro declares h; on failure quarter returns half's Error before the second call runs.
  ASSIGN_OR_RETURN(int h, half(v));
  return half(h);
}

Result<void> checkEven(int v) {
  RETURN_IF_ERROR(half(v));
  return success();
}

TEST(Result, CarriesAValueOrAnErrorThroughTheMacros) {
  EXPECT_EQ(*quarter(8), 2);
  // 6 halves to 3, and half(3) fails, so the error text names 3, not 6.
  auto odd = quarter(6);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.code(), errc::kBadParameter);
  EXPECT_EQ(odd.error().text(), "cannot halve 3: odd");
  EXPECT_TRUE(checkEven(4).ok());
  EXPECT_EQ(checkEven(5).code(), errc::kBadParameter);
  // quarter(5) fails at the first half, so valueOr gives the fallback.
  EXPECT_EQ(quarter(5).valueOr(-1), -1);
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  // value() on an rvalue moves the pointer out of the Result.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

TEST(Error, MapsErrnoToTheSystemCodes) {
  EXPECT_EQ(Error::fromErrno(ENOENT, "cannot open 'x'").code, errc::kNotFound);
  EXPECT_EQ(Error::fromErrno(EACCES, "x").code, errc::kAccessDenied);
  EXPECT_EQ(Error::fromErrno(EWOULDBLOCK, "x").code, errc::kSharingViolation);
  // The expected text is the C library's message for ENOENT after the caller's prefix.
  EXPECT_EQ(Error::fromErrno(ENOENT, "cannot open 'x'").text(), "cannot open 'x': No such file or directory");
  EXPECT_EQ(Error(errc::kTimeout, "").text(), "error 1460");
}

}  // namespace
}  // namespace platform
