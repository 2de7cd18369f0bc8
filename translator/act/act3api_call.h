// File: translator/act/act3api_call.h
// Inside CAct3Api's operations only: one server call checked the one way they all are. An automation error is
// logged with its reason and answered with code; a server failure (CallFailed) is logged with its ErrorCode and
// answered with code, except a 3 ("nothing found or to do") where tolerate3 is true.
#pragma once

#include "cvutil/session_log.h"

#define ACT_CALL(view, expr, code, tolerate3)                                          \
  do {                                                                                 \
    auto act_r_ = (expr);                                                              \
    if (!act_r_.ok()) return Broken(__LINE__, act_r_.error(), code);                   \
    const int32_t act_f_ = ServerFailure(view);                                        \
    if (act_f_ != 0 && !((tolerate3) && act_f_ == 3)) {                                \
      return cvutil::ReportError(kSource, __LINE__, act_f_, code);                     \
    }                                                                                  \
  } while (false)
