// File: connectors/handheld/address/address_convert.h
// Rewriting a recipient text so that every address in it is quoted as its type requires (ConvertAddressText),
// and taking that quoting away again (FilterAddressText). Texts are 8-bit in the current code page, or the
// 16-bit address text.
//
// Every call returns S_OK, or E_OUTOFMEMORY with nothing changed (also when a test made allocations fail);
// none ends the process.
#pragma once

#include <cstdint>
#include <string>

#include "connectors/handheld/address/address_text.h"
#include "platform/com/types.h"

namespace handheld::address {

// Rewrites text: every address the rewrite scanner recognises is quoted by the rule of its type, display names
// and unrecognised text are quoted as phrases, and every separator found is written as ",". separators is a
// null-terminated array of separator texts, or null for the single ","; with wholeText no separator is looked
// for.
HRESULT ConvertAddressText(const char* const* separators, std::string& text, bool wholeText);

// The same into a caller's buffer. *size is the capacity of dest in bytes on entry and receives the length the
// result needs (without its terminator); the result and its terminator are written only when they fit.
HRESULT ConvertAddressTextA(const char* const* separators, const char* source, uint32_t* size, char* dest,
                            bool wholeText);

// Takes the quoting out of text: quoted strings lose their quotes and every quoted pair inside quotes,
// comments or domain literals its backslash; comments and domain literals keep their brackets; each top-level
// comma becomes separator (null: ","); with dropPrefix, "TYPE:" prefixes of letters and digits at the top
// level go.
HRESULT FilterAddressText(const char* separator, AddressText& text, bool dropPrefix);

// The same from an 8-bit source into a caller's buffer, with the buffer contract of ConvertAddressTextA.
HRESULT FilterAddressTextA(const char* separator, const char* source, uint32_t* size, char* dest, bool dropPrefix);

}  // namespace handheld::address
