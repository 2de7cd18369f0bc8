// File: cvutil/probe_module.cpp
// A test-only module carrying its own copy of cvutil, built twice (CvutilProbeA.dll, CvutilProbeB.dll), so a
// test can show that each module keeps its own session-log state.
#include <cstdint>

#include "cvutil/options.h"
#include "cvutil/session_log.h"
#include "platform/base/export.h"
#include "platform/module/module.h"

NIMBO_MODULE_INFO(PROBE_FILE)

extern "C" {
NIMBO_EXPORT void probeSetLogPath(const char* path) { cvutil::LogSetFilePath(path); }
NIMBO_EXPORT const char* probeGetLogPath() { return cvutil::LogGetFilePath(); }
NIMBO_EXPORT int32_t probeTrace(const char* text) { return cvutil::LogTrace0(text); }
NIMBO_EXPORT const char* probeOptionsPath() { return cvutil::GetOptionsFilePath().c_str(); }
}
