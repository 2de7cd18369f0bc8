// File: platform/base/result.h
// Result<T>: a value or an Error. Fallible platform and system calls return it instead of throwing; HRESULTs
// appear only at COM boundaries.
//
//   Result<File> f = File::open(path, …);
//   if (!f) return f.error();           // or RETURN_IF_ERROR / ASSIGN_OR_RETURN
//
// Error codes use the Windows numbers that logs and callers compare (platform::errc).
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/export.h"

namespace platform {

// Error numbers shared with the system's callers and logs.
namespace errc {
inline constexpr uint32_t kNotFound = 2;           // file, key, value or object missing
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kBadHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kBadFormat = 13;         // data that cannot be decoded
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kReadFault = 30;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kBadParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kModuleNotFound = 126;
inline constexpr uint32_t kProcNotFound = 127;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kBadExeFormat = 193;     // not a program this system can start
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kNotOwner = 288;
inline constexpr uint32_t kKeyDeleted = 1018;
inline constexpr uint32_t kInitFailed = 1114;
inline constexpr uint32_t kTimeout = 1460;
}  // namespace errc

// An error: a code from errc and a context text that names the object, the operation and the reason
// ("cannot open 'x.cfg' for writing: sharing violation").
struct NIMBO_EXPORT Error {
  uint32_t code = 0;
  std::string context;

  Error() = default;
  Error(uint32_t c, std::string ctx) : code(c), context(std::move(ctx)) {}

  // The text shown in logs: the context, or "error N" when there is none.
  std::string text() const;
  // A text for an errno value ("No such file or directory").
  static std::string systemText(int err);
  // Maps an errno value to the nearest errc code.
  static uint32_t codeFromErrno(int err);
  // Error from errno: code mapped, context "<what>: <strerror>".
  static Error fromErrno(int err, std::string_view what);
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  template <typename U,
            std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                 !std::is_same_v<std::decay_t<U>, Error>,
                             int> = 0>
  Result(U&& v) : v_(T(std::forward<U>(v))) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(std::move(v_));
  }
  // The error code, 0 on success.
  uint32_t code() const { return ok() ? 0 : error().code; }

  T valueOr(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok() && "value() of a failed Result"); }
  const Error& error() const& {
    assert(!ok() && "error() of a successful Result");
    return err_;
  }
  Error&& error() && {
    assert(!ok() && "error() of a successful Result");
    return std::move(err_);
  }
  uint32_t code() const { return ok() ? 0 : err_.code; }

 private:
  Error err_;
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace platform

#define NIMBO_CONCAT_INNER_(a, b) a##b
#define NIMBO_CONCAT_(a, b) NIMBO_CONCAT_INNER_(a, b)

// Returns the error of a failed Result from the enclosing function.
#define RETURN_IF_ERROR(expr)                          \
  do {                                                 \
    auto nimbo_result_ = (expr);                       \
    if (!nimbo_result_.ok()) return std::move(nimbo_result_).error(); \
  } while (false)

// ASSIGN_OR_RETURN(auto file, File::open(…)); declares or assigns lhs from a successful Result.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL_(NIMBO_CONCAT_(nimbo_r_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)   \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
