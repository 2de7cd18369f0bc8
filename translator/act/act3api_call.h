// File: translator/act/act3api_call.h
// Inside CAct3Api's operations only: one server call checked the one way they all are. An automation error is
// logged with its reason and answered with code; a server failure (CallFailed) is logged with its ErrorCode and
// answered with code, except a 3 ("nothing found or to do") where tolerate3 is true.
#pragma once

#include <cstdint>

#include "cvutil/session_log.h"

namespace translator::act {
// The source name CAct3Api's log lines carry, and the codes its reads and writes answer when a call fails.
inline constexpr const char* kSource = "dev\\cvxact3\\act3api\\act3api";
inline constexpr int32_t kReadFailed = 3106;
inline constexpr int32_t kWriteFailed = 3107;
}  // namespace translator::act

#define ACT_CALL(view, expr, code, tolerate3)                                          \
  do {                                                                                 \
    auto act_r_ = (expr);                                                              \
    if (!act_r_.ok()) return Broken(__LINE__, act_r_.error(), code);                   \
    const int32_t act_f_ = ServerFailure(view);                                        \
    if (act_f_ != 0 && !((tolerate3) && act_f_ == 3)) {                                \
      return cvutil::ReportError(kSource, __LINE__, act_f_, code);                     \
    }                                                                                  \
  } while (false)
