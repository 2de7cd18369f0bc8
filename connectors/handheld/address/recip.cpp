/*
 * Implements recipients as property bags sorted by tag, and lists of them. SetProps deep-copies
 * each value through copyInto and inserts new tags in order, so find can binary-search props_;
 * GetProps hands out shallow copies in a malloc'd array. CRecip::Format reads the three text
 * properties, applies the flags and builds the result in AddressText units, narrowing only at the
 * end. CRecipList parses text into items_ and undoes a failed SetFromText by removing the appended
 * range. Every allocation point first asks the platform's failure injection and turns a refusal
 * into E_OUTOFMEMORY.
 */
#include "connectors/handheld/address/recip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "connectors/handheld/address/address_format.h"
#include "connectors/handheld/address/address_list.h"
#include "platform/base/mem.h"
#include "platform/base/text.h"

namespace handheld::address {

void CheckAllocation() {
  if (!platform::mem::internal::allocationAllowed()) throw std::bad_alloc();
}

namespace {

// Returns nullptr instead of throwing when the injection refuses. A zero request asks malloc for
// one byte, so an empty result is still a block the caller can free.
void* allocate(size_t bytes) {
  if (!platform::mem::internal::allocationAllowed()) return nullptr;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

// Each listed value other than PT_CLSID has the MV_FLAG bit 0x1000 set; copyInto keeps only the
// tag for these and leaves the value zeroed.
bool isMultiValuedOrClassId(uint16_t type) {
  switch (type) {
    case PT_CLSID:
    case 0x1002: case 0x1003: case 0x1004: case 0x1005: case 0x1006: case 0x1007:
    case 0x1014: case 0x101E: case 0x101F: case 0x1040: case 0x1048: case 0x1102:
      return true;
    default:
      return false;
  }
}

// Characters (not bytes) of an 8-bit text in the current code page.
size_t charCount(std::string_view s) {
  size_t n = 0;
  // nextChar steps over a whole double-byte character, so with 0x82 as a lead byte "\x82\xA0x"
  // counts 2, not 3.
  for (size_t i = 0; i < s.size(); i = platform::text::nextChar(s, i)) ++n;
  return n;
}

}  // namespace

CRecip::~CRecip() {
  for (auto& p : props_) release(p);
}

void CRecip::release(Property& p) {
  switch (PROP_TYPE(p.tag)) {
    case PT_STRING8: delete[] p.value.lpszA; break;
    case PT_UNICODE: delete[] p.value.lpszW; break;
    case PT_BINARY: delete[] p.value.bin.lpb; break;
    default: break;
  }
  // Zeroing the value makes a second release of the same property free nothing.
  p.value = PropValue{};
}

void CRecip::copyInto(Property& p, const SPropValue& v) {
  // The copy is built on the side so that a throw from new leaves p with its old value. The old
  // value is released only after the allocation succeeded.
  PropValue copy{};
  switch (PROP_TYPE(v.ulPropTag)) {
    case PT_STRING8: {
      // A null string is stored as an empty one.
      const char* s = v.Value.lpszA ? v.Value.lpszA : "";
      const size_t n = std::strlen(s) + 1;
      // Checked right before each new, so an injected failure throws std::bad_alloc here just like
      // a real one.
      CheckAllocation();
      copy.lpszA = new char[n];
      std::memcpy(copy.lpszA, s, n);
      break;
    }
    case PT_UNICODE: {
      const char16_t* s = v.Value.lpszW ? v.Value.lpszW : u"";
      const size_t n = std::char_traits<char16_t>::length(s) + 1;
      CheckAllocation();
      copy.lpszW = new char16_t[n];
      std::copy(s, s + n, copy.lpszW);
      break;
    }
    case PT_BINARY: {
      CheckAllocation();
      copy.bin.cb = v.Value.bin.cb;
      // A zero-length value still gets a one-byte block, so lpb is never null; cb stays 0.
      copy.bin.lpb = new uint8_t[v.Value.bin.cb == 0 ? 1 : v.Value.bin.cb];
      if (v.Value.bin.cb != 0 && v.Value.bin.lpb) std::memcpy(copy.bin.lpb, v.Value.bin.lpb, v.Value.bin.cb);
      break;
    }
    default:
      if (!isMultiValuedOrClassId(PROP_TYPE(v.ulPropTag))) copy = v.Value;
      break;
  }
  release(p);
  p.tag = v.ulPropTag;
  p.value = copy;
}

CRecip::Property* CRecip::find(uint32_t tag) {
  // Binary search; props_ stays ascending because SetProps inserts each new tag at its
  // lower_bound.
  auto it = std::lower_bound(props_.begin(), props_.end(), tag, [](const Property& p, uint32_t t) { return p.tag < t; });
  return it != props_.end() && it->tag == tag ? &*it : nullptr;
}

const CRecip::Property* CRecip::find(uint32_t tag) const { return const_cast<CRecip*>(this)->find(tag); }

const char* CRecip::Text(uint32_t tag) const {
  const Property* p = find(tag);
  return p && PROP_TYPE(tag) == PT_STRING8 ? p->value.lpszA : nullptr;
}

HRESULT CRecip::SetProps(uint32_t count, const SPropValue* values, SPropProblemArray** problems) {
  if (problems) {
    *problems = static_cast<SPropProblemArray*>(allocate(sizeof(uint32_t) + sizeof(SPropProblem) * count));
    if (*problems == nullptr) return E_OUTOFMEMORY;
    (*problems)->cProblem = 0;
  }
  try {
    for (uint32_t i = 0; i < count; ++i) {
      if (Property* existing = find(values[i].ulPropTag)) {
        copyInto(*existing, values[i]);
      } else {
        Property fresh{values[i].ulPropTag, PropValue{}};
        // With tag PT_ERROR, the release inside copyInto has nothing to free on this fresh entry.
        // After the copy, fresh carries the real tag that picks the insert position.
        fresh.tag = PT_ERROR;  // owns nothing until the copy succeeds
        copyInto(fresh, values[i]);
        auto at = std::lower_bound(props_.begin(), props_.end(), fresh.tag,
                                   [](const Property& p, uint32_t t) { return p.tag < t; });
        try {
          props_.insert(at, fresh);
        } catch (const std::bad_alloc&) {
          // fresh is not in props_ yet, so its copy would leak if the vector cannot grow.
          release(fresh);
          throw;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // Properties set before the failure stay set. Only the problem array is taken back.
    if (problems) {
      std::free(*problems);
      *problems = nullptr;
    }
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CRecip::GetProps(const SPropTagArray* tags, uint32_t* count, SPropValue** values, uint32_t /*flags*/) {
  *count = 0;
  *values = nullptr;
  // An explicit array with no tags is refused, while a null array means every property.
  if (tags && tags->cValues == 0) return E_INVALIDARG;
  const size_t n = tags ? tags->cValues : props_.size();
  auto* out = static_cast<SPropValue*>(allocate(sizeof(SPropValue) * n));
  if (out == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < n; ++i) {
    out[i] = SPropValue{};
    if (!tags) {
      out[i].ulPropTag = props_[i].tag;
      out[i].Value = props_[i].value;
    } else if (const Property* p = find(tags->aulPropTag[i])) {
      out[i].ulPropTag = p->tag;
      out[i].Value = p->value;
    } else {
      // Only the id is kept: PR_EMAIL_ADDRESS_A 0x3003001E becomes 0x3003000A.
      out[i].ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tags->aulPropTag[i]));
      out[i].Value.err = E_FAIL;
    }
  }
  *count = static_cast<uint32_t>(n);
  *values = out;
  return S_OK;
}

HRESULT CRecip::Format(uint32_t mode, std::string& text, uint32_t flags) const {
  text.clear();
  // Checked before any property is read; text is already cleared, so a refused mode leaves it
  // empty.
  if (mode < 1 || mode > 3) return E_INVALIDARG;
  try {
    const char* name = Text(PR_DISPLAY_NAME_A);
    const char* type = Text(PR_ADDRTYPE_A);
    const char* address = nullptr;
    // The EX comparison is case-sensitive, so "ex" keeps its address. A nameless EX recipient also
    // keeps its address, so it still has something to render.
    if ((flags & kFormatDropExAddress) && type && name && std::strcmp(type, "EX") == 0) {
      type = nullptr;
    } else {
      address = Text(PR_EMAIL_ADDRESS_A);
    }
    // SMTP or NGW in any case suppresses the prefix. A null type leaves prefix true, but no prefix
    // is written without a type.
    const bool prefix = !(flags & kFormatNoTypePrefix) &&
                        !(type && (platform::text::equalNoCase(type, "SMTP") || platform::text::equalNoCase(type, "NGW")));
    // Example: the name "'12345'" and the address "12345" meet the apostrophe rule, since 7 == 5 +
    // 2. The rule also needs every character of the address to be one byte, so a double-byte
    // address never matches.
    if ((flags & kFormatDropEchoName) && address && name) {
      const std::string_view a(address), n(name);
      if (n.size() == a.size() && platform::text::equalNoCase(n, a)) {
        name = nullptr;
      } else if (n.size() == a.size() + 2 && n.front() == '\'' && n.back() == '\'' && charCount(a) == a.size() &&
                 platform::text::equalNoCase(n.substr(1, a.size()), a)) {
        name = nullptr;
      }
    }
    const uint32_t code = AddressTypeFromName(type);
    auto formatted = [&] {
      AddressText t = WidenText(address);
      FormatAddress(code, t);
      return t;
    };
    auto phrase = [](std::string_view s) {
      AddressText t = WidenText(s);
      QuotePhrase(t);
      return t;
    };
    AddressText out;
    // Past this check the address is non-null wherever the name is null, so each call of
    // formatted() below widens a real string.
    if (!name && !address) return E_UNEXPECTED;
    switch (mode) {
      case 1:
        if (address) {
          out = formatted();
          if (name) {
            // The parentheses go through QuotePhrase with the name, so a name that needs quoting
            // comes out as "(Smith, John)" inside quotes.
            AddressText piece = u" (" + WidenText(name) + u")";
            QuotePhrase(piece);
            out += piece;
          }
        } else {
          out = phrase(name);
        }
        break;
      case 2:
        if (name) {
          out = phrase(name);
          if (address) {
            out += u" <";
            if (type && prefix) out += WidenText(type) + u":";
            out += formatted();
            out += u">";
          }
        } else {
          if (type && prefix) out = WidenText(type) + u":";
          out += formatted();
        }
        break;
      default:
        out = name ? phrase(name) : formatted();
        break;
    }
    // Narrow allocates the result, so the injection may fail here too.
    CheckAllocation();
    text = Narrow(out);
  } catch (const std::bad_alloc&) {
    text.clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

CRecipList::~CRecipList() { RemoveRange(0, UINT32_MAX); }

HRESULT CRecipList::GetCount(uint32_t* count) const {
  *count = static_cast<uint32_t>(items_.size());
  return S_OK;
}

HRESULT CRecipList::GetItem(uint32_t index, CRecip** recip) const {
  if (index >= items_.size()) return E_INVALIDARG;
  *recip = items_[index].get();
  return S_OK;
}

HRESULT CRecipList::AppendFromText(const char* text) {
  HRESULT hr;
  try {
    CheckAllocation();
    const std::string copy(text ? text : "");
    hr = ParseAddressList(copy.c_str(), items_);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Non-negative parser codes other than S_OK become S_OK.
  return hr < 0 ? hr : S_OK;
}

HRESULT CRecipList::SetFromText(const char* text) {
  // before separates old recipients from appended ones. Success drops the old ones in front;
  // failure drops whatever the parse appended behind them.
  const auto before = static_cast<uint32_t>(items_.size());
  const HRESULT hr = AppendFromText(text);
  if (hr >= 0) {
    RemoveRange(0, before);
  } else {
    RemoveRange(before, UINT32_MAX);
  }
  return hr;
}

HRESULT CRecipList::Format(std::string& text, uint32_t* size, uint32_t limit, uint32_t mode, uint32_t flags) const {
  text.clear();
  // The default replaces mode 0 before the separator is chosen, so it joins with ", ".
  if (mode == 0) mode = defaultMode_;
  const char* separator = mode == 1 ? "\n" : ", ";
  try {
    std::string one;
    for (const auto& recip : items_) {
      // Each recipient checks the mode itself; an empty list never calls Format and succeeds with
      // any mode.
      const HRESULT hr = recip->Format(mode, one, flags);
      if (hr < 0) {
        text.clear();
        return hr;
      }
      const size_t before = text.size();
      if (!text.empty()) text += separator;
      text += one;
      // The limit excludes the terminator: "Jo <jo@a>, Ann <ann@b>" is 22 bytes, so limit 21 cuts
      // back to "Jo <jo@a>". Later recipients are not tried, even shorter ones.
      if (text.size() > limit) {
        text.resize(before);
        break;
      }
    }
    CheckAllocation();
  } catch (const std::bad_alloc&) {
    text.clear();
    return E_OUTOFMEMORY;
  }
  if (size) *size = static_cast<uint32_t>(text.size() + 1);
  return S_OK;
}

void CRecipList::RemoveRange(uint32_t first, uint32_t last) {
  // A first past the count does nothing, and last is clamped to the count.
  if (first > items_.size()) return;
  const size_t end = std::min<size_t>(last, items_.size());
  if (first >= end) return;
  items_.erase(items_.begin() + first, items_.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace handheld::address
