// File: connectors/addressbook/codes.h
// The address-book connector's identifiers and result codes: its class, the source name of its reports, the
// resource library, and the codes 0x83E800C8-0x83E800CF (facility 1000), each with the string 200-207 of
// OexLink5Res.dll that says which step failed.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/com/types.h"

namespace addressbook {

inline constexpr CLSID kManagerClsid =
    makeGuid(0x857E52F1, 0x24C4, 0x11D3, {0xAD, 0xAD, 0x00, 0x60, 0x08, 0xDF, 0x9B, 0x81});
inline constexpr GUID kTypeLibId =
    makeGuid(0x9BE6B982, 0xEFFA, 0x11D1, {0x86, 0xD3, 0x00, 0x10, 0x4B, 0x26, 0x5E, 0xD5});
inline constexpr std::string_view kResourceLibrary = "OexLink5Res.dll";
inline constexpr const char* kSource = "Connectors\\OutlookExpress5\\Connector\\connector";

inline constexpr HRESULT kHrOpenFailed = static_cast<HRESULT>(0x83E800C8u);      // string 200
inline constexpr HRESULT kHrBeginFailed = static_cast<HRESULT>(0x83E800C9u);     // 201
inline constexpr HRESULT kHrEndFailed = static_cast<HRESULT>(0x83E800CAu);       // 202
inline constexpr HRESULT kHrReadFailed = static_cast<HRESULT>(0x83E800CBu);      // 203
inline constexpr HRESULT kHrWriteFailed = static_cast<HRESULT>(0x83E800CCu);     // 204
inline constexpr HRESULT kHrWrongSection = static_cast<HRESULT>(0x83E800CDu);    // 205
inline constexpr HRESULT kHrFieldNotStored = static_cast<HRESULT>(0x83E800CEu);  // 206
inline constexpr HRESULT kHrOtherClient = static_cast<HRESULT>(0x83E800CFu);     // 207

// The end of the contacts (a success code).
inline constexpr HRESULT kHrNoMoreRecords = 0x00040FA6;

}  // namespace addressbook
