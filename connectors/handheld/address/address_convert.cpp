/*
 * Puts HRESULT entry points in front of the two scanners. Each call widens its 8-bit inputs and
 * runs AddressRewriteScanner (convert) or AddressFilterScanner (filter) over the 16-bit text. The
 * result is then narrowed back into a std::string or copied into a caller's buffer through
 * intoBuffer. A std::bad_alloc thrown anywhere inside becomes E_OUTOFMEMORY.
 */
#include "connectors/handheld/address/address_convert.h"

#include <new>
#include <vector>

#include "connectors/handheld/address/address_scanners.h"
#include "connectors/handheld/address/recip.h"

namespace handheld::address {
namespace {

AddressText convert(const char* const* separators, std::string_view text, bool wholeText) {
  CheckAllocation();
  std::vector<AddressText> wide;
  if (separators) {
    // The list ends at the first null entry, and a null array leaves it empty.
    for (const char* const* s = separators; *s; ++s) wide.push_back(WidenText(*s));
  }
  return AddressRewriteScanner(std::move(wide), wholeText, WidenText(text)).run();
}

// Writes text narrowed into dest when it fits with its terminator; *size receives the length it needs.
void intoBuffer(std::u16string_view text, uint32_t* size, char* dest) {
  const size_t n = NarrowLength(text);
  // With dest null this is only a size query. For example, a 5-byte result is written when *size
  // is 6 or more; with *size 5 nothing is written and *size still becomes 5.
  if (dest && n + 1 <= *size) {
    NarrowText(dest, text, text.size());
    dest[n] = '\0';
  }
  *size = static_cast<uint32_t>(n);
}

}  // namespace

HRESULT ConvertAddressText(const char* const* separators, std::string& text, bool wholeText) {
  try {
    // text is assigned only after converting and narrowing both finish, so a throw leaves it as it
    // was.
    text = Narrow(convert(separators, text, wholeText));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ConvertAddressTextA(const char* const* separators, const char* source, uint32_t* size, char* dest,
                            bool wholeText) {
  try {
    // A null source is read as an empty text.
    intoBuffer(convert(separators, source ? source : "", wholeText), size, dest);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT FilterAddressText(const char* separator, AddressText& text, bool dropPrefix) {
  try {
    CheckAllocation();
    // text is reassigned only after run returns, so on failure the caller's text is unchanged.
    text = AddressFilterScanner(text, separator ? WidenText(separator) : AddressText(u","), dropPrefix).run();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT FilterAddressTextA(const char* separator, const char* source, uint32_t* size, char* dest, bool dropPrefix) {
  try {
    CheckAllocation();
    AddressText text = WidenText(source ? source : "");
    text = AddressFilterScanner(text, separator ? WidenText(separator) : AddressText(u","), dropPrefix).run();
    intoBuffer(text, size, dest);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace handheld::address
