// File: testing/com/sample_server.h
// The contract of SampleServer.dll, the in-process server the COM tests register with comreg and create by
// CLSID and by ProgID.
#pragma once

#include <cstdint>

#include "platform/com/types.h"

// The sample class. SampleServer.dll answers this CLSID and kSampleAliasClsid (one factory for a range of
// CLSIDs), and each object reports the CLSID it was created for.
inline constexpr CLSID kSampleClsid = makeGuid(0x5A3C0E10, 0x7B2D, 0x4C1E, {0x9F, 0x00, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x01});
inline constexpr CLSID kSampleAliasClsid =
    makeGuid(0x5A3C0E10, 0x7B2D, 0x4C1E, {0x9F, 0x00, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x02});
// Its type library (keys only) and the category it implements.
inline constexpr GUID kSampleLibId = makeGuid(0x5A3C0E11, 0x7B2D, 0x4C1E, {0x9F, 0x00, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x01});
inline constexpr CATID kSampleCategory =
    makeGuid(0x994F5110, 0x3F91, 0x11D2, {0xAE, 0x6F, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x5A});
inline constexpr const char* kSampleProgId = "Nimbo.Sample.1";
inline constexpr const char* kSampleIndependentProgId = "Nimbo.Sample";

struct ISample : IUnknown {
  static constexpr IID kIid = makeGuid(0x5A3C0E12, 0x7B2D, 0x4C1E, {0x9F, 0x00, 0x00, 0x10, 0x4B, 0x22, 0x0B, 0x01});
  // The CLSID this object was created for.
  virtual HRESULT GetClsid(CLSID* out) = 0;
  // *sum = a + b; E_INVALIDARG when the sum overflows.
  virtual HRESULT Add(int32_t a, int32_t b, int32_t* sum) = 0;

 protected:
  ~ISample() = default;
};
