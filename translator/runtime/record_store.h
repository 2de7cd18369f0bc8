// File: translator/runtime/record_store.h
// The record store's entry points. The record store is the engine's per-session database of records (the
// library "CVTIF32.DLL", whose handle the engine keeps in TranslatorEnv::recordStoreModule); it offers its
// operations by ordinal only. Each CVTIF… function here looks its ordinal up afresh on every call (nothing is
// cached: the engine may load another library between calls), passes its arguments through unchanged and
// returns the library's result unchanged. A missing entry, or no library, answers kRecordStoreMissing
// (-717), logged with the ordinal.
//
// Result convention of the record store: 0 success, kNoMoreRecords (-707), kPutRecordOk (-706, a success of
// CVTIFPutRecord), 4017 cancelled; anything else is a failure for the caller to report.
#pragma once

#include <cstdint>

namespace translator {

struct TranslatorEnv;

inline constexpr int32_t kRecordStoreMissing = -717;
inline constexpr int32_t kNoMoreRecords = -707;
inline constexpr int32_t kPutRecordOk = -706;
// CVTIFNewEpoch's answer when the library cannot be loaded from the folder given.
inline constexpr int32_t kRecordStoreNotLoadable = 19;

using RsArg = intptr_t;  // an argument of an operation the runtime never calls, passed through as it is

// The family: X(record-store ordinal, export ordinal, name, parameters, arguments). Every operation but
// CVTIFNewEpoch (ordinal 27, below) has this shape.
#define TRANSLATOR_RECORD_STORE_OPERATIONS(X)                                                                    \
  X(1, 5, CVTIFAcceptOutcome, (TranslatorEnv * ctx, const char* uniqueId), (ctx, uniqueId))                      \
  X(2, 6, CVTIFCloneRecord, (TranslatorEnv * ctx), (ctx))                                                        \
  X(3, 7, CVTIFClose, (TranslatorEnv * ctx), (ctx))                                                              \
  X(4, 8, CVTIFCloseFileInitially, (TranslatorEnv * ctx), (ctx))                                                 \
  X(5, 9, CVTIFCreate, (TranslatorEnv * ctx, void* instance, int32_t fieldCount), (ctx, instance, fieldCount))   \
  X(6, 10, CVTIFDefFieldEx, (TranslatorEnv * ctx, RsArg a, RsArg b, RsArg c, RsArg d, RsArg e, RsArg f, RsArg g), \
    (ctx, a, b, c, d, e, f, g))                                                                                  \
  X(7, 11, CVTIFDefFieldN, (TranslatorEnv * ctx, int32_t fieldNumber, int32_t zero), (ctx, fieldNumber, zero))   \
  X(8, 12, CVTIFEndLoad, (TranslatorEnv * ctx), (ctx))                                                           \
  X(9, 13, CVTIFExportEnd, (TranslatorEnv * ctx), (ctx))                                                         \
  X(10, 14, CVTIFExportInit, (TranslatorEnv * ctx), (ctx))                                                       \
  X(11, 15, CVTIFFanItem, (TranslatorEnv * ctx, int32_t split), (ctx, split))                                    \
  X(12, 16, CVTIFFeatureSet, (TranslatorEnv * ctx, RsArg a, RsArg b), (ctx, a, b))                               \
  X(13, 17, CVTIFFieldChanged, (TranslatorEnv * ctx, const char* name), (ctx, name))                             \
  X(14, 20, CVTIFGetAndCopyField, (TranslatorEnv * ctx, const char* name, int32_t mode, int32_t* length, char* buffer), \
    (ctx, name, mode, length, buffer))                                                                           \
  X(15, 22, CVTIFGetField, (TranslatorEnv * ctx, const char* name, int32_t mode, int32_t* length, const char** value), \
    (ctx, name, mode, length, value))                                                                            \
  X(16, 23, CVTIFGetFieldAttributes, (TranslatorEnv * ctx, RsArg a, RsArg b, RsArg c, RsArg d), (ctx, a, b, c, d)) \
  X(17, 24, CVTIFGetFieldName, (TranslatorEnv * ctx, RsArg a, RsArg b), (ctx, a, b))                             \
  X(18, 25, CVTIFGetOutcome, (TranslatorEnv * ctx, uint32_t* outcome), (ctx, outcome))                           \
  X(19, 26, CVTIFGotoRecord, (TranslatorEnv * ctx, RsArg a), (ctx, a))                                           \
  X(20, 27, CVTIFHowManyField, (TranslatorEnv * ctx, RsArg a), (ctx, a))                                         \
  X(21, 28, CVTIFHowManyRecords, (TranslatorEnv * ctx, int32_t* count), (ctx, count))                            \
  X(22, 29, CVTIFImportEnd, (TranslatorEnv * ctx), (ctx))                                                        \
  X(23, 30, CVTIFImportInit, (TranslatorEnv * ctx), (ctx))                                                       \
  X(24, 31, CVTIFInit, (TranslatorEnv * ctx, RsArg a, RsArg b), (ctx, a, b))                                     \
  X(25, 32, CVTIFInitRecord, (TranslatorEnv * ctx), (ctx))                                                       \
  X(26, 33, CVTIFItemIsRecurring, (TranslatorEnv * ctx), (ctx))                                                  \
  X(28, 36, CVTIFNextRecord, (TranslatorEnv * ctx), (ctx))                                                       \
  X(29, 38, CVTIFPriorityToDisplay, (TranslatorEnv * ctx, RsArg a, RsArg b, RsArg c), (ctx, a, b, c))            \
  X(30, 39, CVTIFPutField, (TranslatorEnv * ctx, const char* name, const char* value, int32_t length),           \
    (ctx, name, value, length))                                                                                  \
  X(31, 40, CVTIFPutFieldEx,                                                                                     \
    (TranslatorEnv * ctx, const char* name, const char* value, int32_t length, int32_t flag, int32_t zero),      \
    (ctx, name, value, length, flag, zero))                                                                      \
  X(32, 41, CVTIFPutRecord, (TranslatorEnv * ctx), (ctx))                                                        \
  X(33, 44, CVTIFReadNextRecord, (TranslatorEnv * ctx), (ctx))                                                   \
  X(34, 45, CVTIFReadRecord, (TranslatorEnv * ctx), (ctx))                                                       \
  X(35, 46, CVTIFReadRecordNum, (TranslatorEnv * ctx, RsArg a), (ctx, a))                                        \
  X(36, 47, CVTIFRecordNum, (TranslatorEnv * ctx, RsArg a), (ctx, a))                                            \
  X(37, 48, CVTIFRejectOutcome, (TranslatorEnv * ctx, int32_t status), (ctx, status))                            \
  X(38, 49, CVTIFRemoveRecord, (TranslatorEnv * ctx, RsArg a), (ctx, a))                                         \
  X(39, 50, CVTIFReopenFile, (TranslatorEnv * ctx), (ctx))                                                       \
  X(40, 51, CVTIFSetPositionAboveTopRecord, (TranslatorEnv * ctx), (ctx))                                        \
  X(41, 52, CVTIFSetReconcile, (TranslatorEnv * ctx, int32_t mode), (ctx, mode))                                 \
  X(42, 54, CVTIFStartNextPhase, (TranslatorEnv * ctx, int32_t phase), (ctx, phase))                             \
  X(43, 55, CVTIFSyncFinishUpAndClose, (TranslatorEnv * ctx), (ctx))                                             \
  X(44, 57, CVTIFSyncInit, (TranslatorEnv * ctx, RsArg a, RsArg b), (ctx, a, b))                                 \
  X(45, 58, CVTIFWipeOutHistory, (TranslatorEnv * ctx), (ctx))                                                   \
  X(46, 42, CVTIFPutSpecialRecord, (TranslatorEnv * ctx, RsArg a, RsArg b, RsArg c), (ctx, a, b, c))             \
  X(47, 18, CVTIFFindNextRecord, (TranslatorEnv * ctx, RsArg a, RsArg b, RsArg c), (ctx, a, b, c))               \
  X(48, 19, CVTIFFormatRepeatPattern, (TranslatorEnv * ctx, RsArg a, RsArg b, RsArg c), (ctx, a, b, c))          \
  X(49, 21, CVTIFGetField2,                                                                                      \
    (TranslatorEnv * ctx, const char* name, int32_t mode, uint32_t flags, int32_t type, int32_t* length,         \
     const char** value),                                                                                        \
    (ctx, name, mode, flags, type, length, value))                                                               \
  X(50, 34, CVTIFLog, (TranslatorEnv * ctx, int32_t kind, int32_t step, const char* text), (ctx, kind, step, text)) \
  X(51, 53, CVTIFSkipRecordSet, (TranslatorEnv * ctx, RsArg a, RsArg b), (ctx, a, b))                            \
  X(52, 56, CVTIFSyncFinishUpAndCloseButDontCommitNewHistoryFile, (TranslatorEnv * ctx, RsArg a), (ctx, a))      \
  X(53, 43, CVTIFPutTweakedRecord, (TranslatorEnv * ctx), (ctx))                                                 \
  X(54, 37, CVTIFPrepareToTweakRecord, (TranslatorEnv * ctx), (ctx))

#define TRANSLATOR_DECLARE_RECORD_STORE_OPERATION(ord, exp, name, params, args) int32_t name params;
TRANSLATOR_RECORD_STORE_OPERATIONS(TRANSLATOR_DECLARE_RECORD_STORE_OPERATION)
#undef TRANSLATOR_DECLARE_RECORD_STORE_OPERATION

// Loads "<folder>\CVTIF32.DLL" itself (a separator added when missing), calls its ordinal 27 with the
// arguments and frees it again: 19 when the library cannot be loaded (logged with the path), -717 when it
// has no such entry.
int32_t CVTIFNewEpoch(RsArg a, const char* folder, RsArg b, RsArg c);

}  // namespace translator
