// File: testing/engine/test_connector.h
// EngineTestConnector.dll: a throw-away COM connector for the engine's tests. Two classes:
//   kEngineTestClsid   a manager with IConnectorManager2 whose table provider hands out test_connector.itb
//                      (system 901 "Engine Test": address book with a split field, notepad); category 7. Its
//                      connector keeps each section's records in memory, with the manager (no repeats, values
//                      as written); the fault rules of <home>/outside/enginetest ("fault enginetest.call N
//                      fail", the method name as subject) fail a call with E_FAIL, reported once.
//   kLegacyTestClsid   a manager with IConnectorManager only; its table is the module's RCDATA
//                      "_FERO_ITB_TABLE_" (legacy.itb, system 902 "Legacy Test"); category 0.
// DllRegisterServer writes both classes and their categories; DllUnregisterServer removes them.
#pragma once

#include "platform/com/types.h"

inline constexpr CLSID kEngineTestClsid =
    makeGuid(0x6E1C2A50, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x12, 0x01});
inline constexpr CLSID kLegacyTestClsid =
    makeGuid(0x6E1C2A51, 0x8B3D, 0x4F0A, {0x9C, 0x51, 0x2D, 0x7E, 0x30, 0xA4, 0x12, 0x02});
inline constexpr int32_t kEngineTestSystem = 901;
inline constexpr int32_t kLegacyTestSystem = 902;
inline constexpr uint32_t kEngineTestCategory = 7;
inline constexpr uint32_t kLegacyTestCategory = 0;
// The source file text the table provider reports a refused ITableServices with (message 4031).
inline constexpr const char* kEngineTestSource = "Engine\\TestConnector";
// The stand-in name of the connector's fault rules (outside::Control) and the call they count.
inline constexpr const char* kEngineTestFaults = "enginetest";
inline constexpr const char* kEngineTestFaultCall = "enginetest.call";
