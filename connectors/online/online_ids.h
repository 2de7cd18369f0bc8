// File: connectors/online/online_ids.h
// The identifiers and file names of the online-service connector NimboXlator: its class, ProgIDs, type
// library, help system, product categories and resource library.
#pragma once

#include <string_view>

#include "platform/com/types.h"

namespace online {

// The class the engine creates: ConnectorManager.
inline constexpr CLSID kManagerClsid =
    makeGuid(0x62C4A91B, 0xE6FF, 0x4F83, {0x8C, 0x22, 0x16, 0xE2, 0x20, 0xB1, 0xAC, 0xFF});
inline constexpr std::string_view kProgId = "NimboConnectorManager.NimboConnectorManager.1";
inline constexpr std::string_view kIndependentProgId = "NimboConnectorManager.NimboConnectorManager";
inline constexpr GUID kTypeLibId =
    makeGuid(0x2FF7B481, 0x914D, 0x4CBC, {0xB6, 0x81, 0x38, 0x23, 0x79, 0x40, 0xF2, 0x03});

// The help system, and the base of the product categories: category n is this GUID with n added to its
// first field.
inline constexpr GUID kHelpSystemId =
    makeGuid(0x994F5110, 0x3F91, 0x11D2, {0xAE, 0x6F, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x5A});
inline constexpr std::string_view kHelpString = "Nimbo Corvane 1.0 Connector Help";
inline constexpr std::string_view kHelpContentsFile = "NimboConnector_gen.cnt";
inline constexpr std::string_view kHelpFile = "NimboConnector_gen.hlp";

// The resource library beside NimboXlator.dll.
inline constexpr std::string_view kResourceLibrary = "NimboXlatorRes.dll";

}  // namespace online
