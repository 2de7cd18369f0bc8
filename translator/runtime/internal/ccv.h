// File: translator/runtime/internal/ccv.h
// What the translator base classes share inside the runtime: the one failure helper (logs once, never a
// cancel), trace lines, the repeat information of the record-store record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "translator/runtime/ccv_trans.h"

namespace translator::internal {

inline constexpr const char* kCcvSource = "core\\xlator_libs\\cvxtrans\\CCVTRANS";

// Logs code (with value or detail) and returns it; 4017 is returned without a line.
int32_t Fail(int32_t line, int32_t value, int32_t code);
int32_t FailS(int32_t line, const char* detail, int32_t code);
inline bool IsSkip(int32_t r) { return r >= 1 && r <= 7; }

// A line of the summary file while settings flag 0x10 is set.
void TraceLine(TranslatorEnv& ctx, const char* text);
std::string FormatFieldLine(const TranslatorEnv& ctx, const CCVField& field, const char* value);

// The repeat information of the current record-store record (Store), or of the record being imported (Incoming:
// the interface-file record in a kind-0 session, else the store's record): 0, 4007 when it has none, or a
// failure.
enum class RepeatSource { Store, Incoming };
int32_t FetchRepeat(TranslatorEnv& ctx, RepeatRecord& out, RepeatSource source = RepeatSource::Store);
std::string EncodeExclusions(const std::vector<int32_t>& days);

}  // namespace translator::internal
