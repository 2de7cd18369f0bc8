// File: organizer/connector/ids.h
// The Organizer connector's identifiers: its classes and type library, the source name of its reports, the
// engine message ids it reports with, and the options dialog it shows.
#pragma once

#include <cstdint>

#include "platform/com/types.h"

namespace organizer::connector {

// VerdelIConnectorManager {61073911-D725-11D2-BBAB-00105A0D3A46}.
inline constexpr CLSID kManagerClsid =
    makeGuid(0x61073911, 0xD725, 0x11D2, {0xBB, 0xAB, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0x46});
// CVXVERDEL5Lib {AA6DF9C1-D725-11D2-BBAB-00105A0D3A46}, version 1.0.
inline constexpr GUID kTypeLibId =
    makeGuid(0xAA6DF9C1, 0xD725, 0x11D2, {0xBB, 0xAB, 0x00, 0x10, 0x5A, 0x0D, 0x3A, 0x46});
inline constexpr const char* kModuleFile = "cvxverdel5.dll";
inline constexpr const char* kOrgLibrary = "orgapi32.dll";

// The source text of the translator's reports.
inline constexpr const char* kSource = "cvxorg5\\Translator";

// Engine message ids.
inline constexpr int32_t kMsgSetup = 4107;      // set-up and close failures
inline constexpr int32_t kMsgRead = 4018;       // reading
inline constexpr int32_t kMsgWrite = 4019;      // writing
inline constexpr int32_t kMsgCloseApi = 3001;   // the API's close
inline constexpr int32_t kMsgNoMoreRecords = 4006;

// The install type the translator uses when the engine gives none.
inline constexpr const char* kDefaultInstallType = "@#$%";

// The options dialog's class, looked up by its ProgID first.
inline constexpr const char* kOptionsProgId = "CreateOptionsDialog.1";
inline constexpr CLSID kOptionsClsid =
    makeGuid(0x1F71D2C3, 0x7CD1, 0x11D2, {0xAA, 0x48, 0x00, 0x10, 0x4B, 0xCD, 0x44, 0x2D});

}  // namespace organizer::connector
