// File: connectors/handheld/address/recip.h
// Mail recipients: CRecip, one recipient as a small property bag keyed by MAPI tags (display name, address
// type, address), and CRecipList, the recipients of one address field in text order.
//
// Memory: every block a call hands out (GetProps' value array, SetProps' problem array) comes from std::malloc
// and is freed by the caller with std::free. Allocations ask the platform's failure injection first
// (platform::mem::testing::failAllocationsAfter), so tests can make any of them fail; a failure is
// E_OUTOFMEMORY, never a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connectors/handheld/address/address_text.h"
#include "connectors/handheld/address/mapi_props.h"
#include "platform/com/types.h"

namespace handheld::address {

// CRecip::Format flags.
inline constexpr uint32_t kFormatDropExAddress = 1;  // an EX recipient with a name is rendered by its name
inline constexpr uint32_t kFormatDropEchoName = 2;   // a name that merely repeats the address is dropped
inline constexpr uint32_t kFormatNoTypePrefix = 4;   // never write "TYPE:" before the address

class CRecip {
 public:
  CRecip() = default;
  virtual ~CRecip();
  CRecip(const CRecip&) = delete;
  CRecip& operator=(const CRecip&) = delete;

  // Sets count properties, each a deep copy of 8-bit text, 16-bit text or bytes (class ids and multi-valued
  // types keep only their tag; other types their 8 value bytes). With problems, a problem array (always with
  // count 0) is allocated and handed out. S_OK, or E_OUTOFMEMORY with *problems null and the properties before
  // the failing one set. The caller's values stay the caller's.
  HRESULT SetProps(uint32_t count, const SPropValue* values, SPropProblemArray** problems);

  // Copies properties out: all in ascending tag order (tags null) or the requested ones in the caller's order,
  // a missing one as its id with type PT_ERROR and value E_FAIL. The copies are shallow: texts point into this
  // recipient and stay valid until that property is set again or the recipient is destroyed. E_INVALIDARG for
  // an empty tag array, E_OUTOFMEMORY; *count and *values are 0 and null on failure. flags chooses the
  // allocator in the original interface; here every array is freed with std::free.
  HRESULT GetProps(const SPropTagArray* tags, uint32_t* count, SPropValue** values, uint32_t flags);

  // Renders the recipient: mode 1 "address (name)", 2 "name <TYPE:address>", 3 "name" (or the address without
  // a name), with flags kFormat…. E_INVALIDARG for another mode, E_UNEXPECTED when neither a name nor an
  // address is left to render, E_OUTOFMEMORY; text is empty on failure.
  HRESULT Format(uint32_t mode, std::string& text, uint32_t flags) const;

  // The 8-bit text of a PT_STRING8 property, or nullptr.
  const char* Text(uint32_t tag) const;

 private:
  struct Property {
    uint32_t tag;
    PropValue value;
  };
  static void release(Property& p);
  static void copyInto(Property& p, const SPropValue& v);  // may throw std::bad_alloc; p unchanged then
  Property* find(uint32_t tag);
  const Property* find(uint32_t tag) const;

  std::vector<Property> props_;  // ascending by tag
};

class CRecipList {
 public:
  CRecipList() = default;
  virtual ~CRecipList();
  CRecipList(const CRecipList&) = delete;
  CRecipList& operator=(const CRecipList&) = delete;

  HRESULT GetCount(uint32_t* count) const;
  // The recipient at index, still owned by the list; E_INVALIDARG at or past the count (*recip untouched).
  HRESULT GetItem(uint32_t index, CRecip** recip) const;

  // Appends the recipients read from text (8-bit, current code page). S_OK (0), the parser's failure
  // (E_FAIL) or E_OUTOFMEMORY; recipients appended before a failure stay.
  HRESULT AppendFromText(const char* text);
  // Replaces the recipients by those read from text; on any failure the list holds exactly its old
  // recipients again.
  HRESULT SetFromText(const char* text);

  // All recipients as one text, rendered with CRecip::Format (mode 0 = the list's default, 2) and joined by
  // "\n" in mode 1, else ", ". A recipient that would make the text longer than limit bytes is left out with
  // all after it. size (when given) receives the length + 1. A recipient's failure fails the call; text is
  // then empty.
  HRESULT Format(std::string& text, uint32_t* size, uint32_t limit, uint32_t mode, uint32_t flags) const;

  // Removes and destroys the entries [first, last); last at or past the count means to the end.
  void RemoveRange(uint32_t first, uint32_t last);

  // The owned recipients, in order (the parser appends here).
  std::vector<std::unique_ptr<CRecip>>& Items() { return items_; }

 private:
  std::vector<std::unique_ptr<CRecip>> items_;
  uint32_t defaultMode_ = 2;
};

// Asks the platform's allocation-failure injection whether the address code may allocate; throws
// std::bad_alloc when a test made allocations fail.
void CheckAllocation();

}  // namespace handheld::address
