// File: translator/runtime/session_services.h
// The session's small services: the export field put, the field-problem summary, the growth of a value
// buffer, phone texts from and to their parts, the filter API (loading the session's user filter with its
// display names rewritten into field names) and the per-record filter evaluation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "translator/runtime/context.h"

namespace translator {

inline constexpr int32_t kFieldPutLimit = 32000;
inline constexpr int32_t kImageTooLarge = 4078;

// One field of the record under assembly (record store, or the interface-file image for session kind 0).
// 0, 4007 (no such field), 4094 (the store refused), 4078 (the image would pass 36,864 bytes), 4003, or an
// interface-file code as an engine code. A value over 32,000 bytes is stored cut, with one log line.
int32_t FieldPut(TranslatorEnv& env, const char* name, const char* value, int32_t length);

// Notes a field problem for the summary; true when noted.
bool NoteFieldError(TranslatorEnv& env, const char* fieldName, int32_t code);

// Grows a value buffer by extra bytes, at most to 36,864: 0, 4010 when the cap cut the request, 4003.
int32_t GrowValueBuffer(std::vector<char>& buffer, uint32_t extra);

struct PhoneParts {
  std::string angle, brace, country, area, number, extension, suffix;
};
// "<angle> {brace} [country] (area) number xextension suffix", empty parts left out, at most 100 characters.
std::string FormatPhoneParts(const PhoneParts& parts);
PhoneParts ParsePhoneParts(const std::string& text);

// The filter API over env.userFilter: 0, 4094 (filter not found or its field names not found), 4172 (not
// compiled).
int32_t FilterInitialize(TranslatorEnv& env);
// The filter's text copied into buffer: its length, 0 without a filter or on error.
int32_t FilterAsString(TranslatorEnv& env, char* buffer, int32_t size);
int32_t FilterClose(TranslatorEnv& env);

// Judges the current record: 0 with env.filterOutcome 1 when it is filtered out; 4094 on failure (logged).
int32_t EvaluateRecordFilter(TranslatorEnv& env);

}  // namespace translator
