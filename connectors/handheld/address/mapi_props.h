// File: connectors/handheld/address/mapi_props.h
// The MAPI property records a mail recipient is read and written with: a property tag (id in the high 16 bits,
// type in the low 16), a value, and the tag and problem arrays. In memory only: these never cross a file or a
// module boundary, so the value holds native pointers.
#pragma once

#include <cstdint>

namespace handheld::address {

// Property types.
inline constexpr uint16_t PT_ERROR = 0x000A;
inline constexpr uint16_t PT_STRING8 = 0x001E;
inline constexpr uint16_t PT_UNICODE = 0x001F;
inline constexpr uint16_t PT_CLSID = 0x0048;
inline constexpr uint16_t PT_BINARY = 0x0102;
inline constexpr uint16_t MV_FLAG = 0x1000;

constexpr uint16_t PROP_TYPE(uint32_t tag) { return static_cast<uint16_t>(tag & 0xFFFF); }
constexpr uint32_t PROP_ID(uint32_t tag) { return tag >> 16; }
constexpr uint32_t PROP_TAG(uint16_t type, uint32_t id) { return id << 16 | type; }

// The three recipient properties the handheld keeps.
inline constexpr uint32_t PR_DISPLAY_NAME_A = 0x3001001E;
inline constexpr uint32_t PR_ADDRTYPE_A = 0x3002001E;
inline constexpr uint32_t PR_EMAIL_ADDRESS_A = 0x3003001E;

struct SBinary {
  uint32_t cb;   // byte count
  uint8_t* lpb;  // the bytes
};

// The value of a property; which member is meant follows from the tag's type.
union PropValue {
  int16_t i;
  int32_t l;
  uint32_t ul;
  int64_t li;
  double dbl;
  uint16_t b;
  int32_t err;  // an HRESULT, for PT_ERROR
  char* lpszA;
  char16_t* lpszW;
  SBinary bin;
  void* lpv;    // class ids and multi-valued types: not copied
  uint8_t raw[16];
};

struct SPropValue {
  uint32_t ulPropTag;
  uint32_t dwAlignPad;
  PropValue Value;
};

struct SPropTagArray {
  uint32_t cValues;
  uint32_t aulPropTag[1];  // cValues tags follow (allocate with MakeTagArray)
};

struct SPropProblem {
  uint32_t ulIndex;
  uint32_t ulPropTag;
  int32_t scode;
};

struct SPropProblemArray {
  uint32_t cProblem;
  SPropProblem aProblem[1];
};

}  // namespace handheld::address
