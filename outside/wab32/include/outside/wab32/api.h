// File: outside/wab32/include/outside/wab32/api.h
// The interface of the address-book library WAB32.DLL as its callers see it: the entry WABOpen, the objects it
// hands out (IWABObject, IAddrBook, IABContainer, IMAPITable, IMailUser), the MAPI property tags, types,
// flags and result values, and the layouts that cross the call. Each is defined once, here, for the library
// and its callers.
//
// Memory: every buffer the library hands out (GetPAB's id, GetProps' values, QueryRows' row sets and rows)
// comes from IWABObject::AllocateBuffer, with the values a buffer points to allocated by AllocateMore on it;
// the caller frees it with IWABObject::FreeBuffer, which frees the whole chain.
#pragma once

#include <cstdint>

#include "platform/com/types.h"

namespace outside::wab32 {

// ---- Property types, tags and helpers --------------------------------------------------------------------

inline constexpr uint32_t PT_UNSPECIFIED = 0x0000;
inline constexpr uint32_t PT_I2 = 0x0002;
inline constexpr uint32_t PT_LONG = 0x0003;
inline constexpr uint32_t PT_ERROR = 0x000A;
inline constexpr uint32_t PT_SYSTIME = 0x0040;
inline constexpr uint32_t PT_STRING8 = 0x001E;
inline constexpr uint32_t PT_BINARY = 0x0102;
inline constexpr uint32_t PT_MV_STRING8 = 0x101E;

constexpr uint32_t propType(uint32_t tag) { return tag & 0xFFFFu; }
constexpr uint32_t propId(uint32_t tag) { return tag >> 16; }
constexpr uint32_t propTag(uint32_t type, uint32_t id) { return (id << 16) | type; }

inline constexpr uint32_t PR_DISPLAY_NAME = 0x3001001E;
inline constexpr uint32_t PR_ENTRYID = 0x0FFF0102;
inline constexpr uint32_t PR_SURNAME = 0x3A11001E;
inline constexpr uint32_t PR_GIVEN_NAME = 0x3A06001E;
inline constexpr uint32_t PR_MIDDLE_NAME = 0x3A44001E;
inline constexpr uint32_t PR_NICKNAME = 0x3A4F001E;
inline constexpr uint32_t PR_GENDER = 0x3A4D0002;
inline constexpr uint32_t PR_COMPANY_NAME = 0x3A16001E;
inline constexpr uint32_t PR_BUSINESS_TELEPHONE_NUMBER = 0x3A08001E;
inline constexpr uint32_t PR_HOME_TELEPHONE_NUMBER = 0x3A09001E;
inline constexpr uint32_t PR_TITLE = 0x3A17001E;
inline constexpr uint32_t PR_DEPARTMENT_NAME = 0x3A18001E;
inline constexpr uint32_t PR_OFFICE_LOCATION = 0x3A19001E;
inline constexpr uint32_t PR_CELLULAR_TELEPHONE_NUMBER = 0x3A1C001E;
inline constexpr uint32_t PR_PAGER_TELEPHONE_NUMBER = 0x3A21001E;
inline constexpr uint32_t PR_BUSINESS_FAX_NUMBER = 0x3A24001E;
inline constexpr uint32_t PR_HOME_FAX_NUMBER = 0x3A25001E;
inline constexpr uint32_t PR_COUNTRY = 0x3A26001E;
inline constexpr uint32_t PR_LOCALITY = 0x3A27001E;
inline constexpr uint32_t PR_STATE_OR_PROVINCE = 0x3A28001E;
inline constexpr uint32_t PR_STREET_ADDRESS = 0x3A29001E;
inline constexpr uint32_t PR_POSTAL_CODE = 0x3A2A001E;
inline constexpr uint32_t PR_BUSINESS_HOME_PAGE = 0x3A51001E;
inline constexpr uint32_t PR_HOME_ADDRESS_CITY = 0x3A59001E;
inline constexpr uint32_t PR_HOME_ADDRESS_COUNTRY = 0x3A5A001E;
inline constexpr uint32_t PR_HOME_ADDRESS_POSTAL_CODE = 0x3A5B001E;
inline constexpr uint32_t PR_HOME_ADDRESS_STATE_OR_PROVINCE = 0x3A5C001E;
inline constexpr uint32_t PR_HOME_ADDRESS_STREET = 0x3A5D001E;
inline constexpr uint32_t PR_PERSONAL_HOME_PAGE = 0x3A50001E;
inline constexpr uint32_t PR_ADDRTYPE = 0x3002001E;
inline constexpr uint32_t PR_EMAIL_ADDRESS = 0x3003001E;
inline constexpr uint32_t PR_CONTACT_EMAIL_ADDRESSES = 0x3A56101E;
inline constexpr uint32_t PR_CONTACT_ADDRTYPES = 0x3A54101E;
inline constexpr uint32_t PR_COMMENT = 0x3004001E;
inline constexpr uint32_t PR_LAST_MODIFICATION_TIME = 0x30080040;
inline constexpr uint32_t PR_CREATION_TIME = 0x30070040;
inline constexpr uint32_t PR_SEARCH_KEY = 0x300B0102;
inline constexpr uint32_t PR_OBJECT_TYPE = 0x0FFE0003;

// ---- Results and flags -----------------------------------------------------------------------------------

inline constexpr HRESULT MAPI_E_CALL_FAILED = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT MAPI_E_NO_ACCESS = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT MAPI_E_INVALID_ENTRYID = static_cast<HRESULT>(0x80040107u);
inline constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010Fu);
inline constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102u);
// GetProps answered every tag, some of them with an error value.
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = static_cast<HRESULT>(0x00040380u);

inline constexpr uint32_t MAPI_MODIFY = 0x00000001;       // OpenEntry: open for changes
inline constexpr uint32_t WAB_ENABLE_PROFILES = 0x00400000;  // WABOpen: the address book of the profile
inline constexpr uint32_t BOOKMARK_BEGINNING = 0;

// Object types (PR_OBJECT_TYPE, OpenEntry's answer).
inline constexpr uint32_t MAPI_ABCONT = 4;
inline constexpr uint32_t MAPI_MAILUSER = 6;
inline constexpr uint32_t MAPI_DISTLIST = 8;

// ---- Layouts ---------------------------------------------------------------------------------------------

struct SBinary {
  uint32_t cb;
  uint8_t* lpb;
};
struct SLPSTRArray {
  uint32_t cValues;
  char** lppszA;
};
union PropValueUnion {
  int16_t i;         // PT_I2
  int32_t l;         // PT_LONG
  HRESULT err;       // PT_ERROR
  uint64_t ft;       // PT_SYSTIME: 100-ns units since 1601-01-01 UTC
  char* lpszA;       // PT_STRING8
  SBinary bin;       // PT_BINARY
  SLPSTRArray MVszA; // PT_MV_STRING8
};
struct SPropValue {
  uint32_t ulPropTag;
  uint32_t dwAlignPad;
  PropValueUnion Value;
};
// A list of tags; the caller owns the array it points to.
struct SPropTagArray {
  uint32_t cValues;
  const uint32_t* aulPropTag;
};
struct SPropProblem {
  uint32_t ulIndex;
  uint32_t ulPropTag;
  HRESULT scode;
};
struct SPropProblemArray {
  uint32_t cProblem;
  SPropProblem* aProblem;
};
struct SRow {
  uint32_t ulAdrEntryPad;
  uint32_t cValues;
  SPropValue* lpProps;  // a buffer of its own (FreeBuffer)
};
// QueryRows' answer: the set and each row's values are separate buffers; cRows = 0 at the end of the table.
struct SRowSet {
  uint32_t cRows;
  SRow* aRow;
};
// DeleteEntries' list of entry ids (an ENTRYLIST).
struct SBinaryArray {
  uint32_t cValues;
  SBinary* lpbin;
};
// WABOpen's parameter record: cbSize must be sizeof(WabParam).
struct WabParam {
  uint32_t cbSize;
  uint32_t hwndParent;
  const char* szFileName;  // null: the default address book
  uint32_t ulFlags;        // WAB_ENABLE_PROFILES or 0
};

// ---- Objects ---------------------------------------------------------------------------------------------

struct IWABObject : IUnknown {
  static constexpr IID kIid = makeGuid(0x7A1E0B01, 0x5C2D, 0x4B3E, {0x9F, 0x10, 0xAA, 0x01, 0x57, 0x41, 0x42, 0x01});
  // A new buffer of cb bytes (zeroed); MAPI_E_NOT_ENOUGH_MEMORY when it cannot be had.
  virtual HRESULT AllocateBuffer(uint32_t cb, void** out) = 0;
  // A buffer of cb bytes chained to parent (a buffer of AllocateBuffer or AllocateMore): freed with it.
  // MAPI_E_INVALID_PARAMETER for a parent this object did not hand out.
  virtual HRESULT AllocateMore(uint32_t cb, void* parent, void** out) = 0;
  // Frees a buffer of AllocateBuffer and every buffer chained to it; null is nothing to free.
  virtual HRESULT FreeBuffer(void* buffer) = 0;

 protected:
  ~IWABObject() = default;
};

struct IMAPITable : IUnknown {
  static constexpr IID kIid = makeGuid(0x7A1E0B02, 0x5C2D, 0x4B3E, {0x9F, 0x10, 0xAA, 0x01, 0x57, 0x41, 0x42, 0x02});
  // The columns of the rows QueryRows gives, in this order.
  virtual HRESULT SetColumns(const SPropTagArray* columns, uint32_t flags) = 0;
  // Moves to the bookmark (BOOKMARK_BEGINNING only) plus rowCount rows; *sought (when given) the rows moved.
  virtual HRESULT SeekRow(uint32_t bookmark, int32_t rowCount, int32_t* sought) = 0;
  // Up to rowCount rows from the position; an empty set (cRows 0) at the end.
  virtual HRESULT QueryRows(int32_t rowCount, uint32_t flags, SRowSet** rows) = 0;

 protected:
  ~IMAPITable() = default;
};

struct IMAPIProp : IUnknown {
  static constexpr IID kIid = makeGuid(0x7A1E0B03, 0x5C2D, 0x4B3E, {0x9F, 0x10, 0xAA, 0x01, 0x57, 0x41, 0x42, 0x03});
  // One value per requested tag, in the order asked. A property the object lacks (or holds with another
  // type) comes back as PT_ERROR of the same id with MAPI_E_NOT_FOUND, and the call answers
  // MAPI_W_ERRORS_RETURNED. *props is one buffer (FreeBuffer).
  virtual HRESULT GetProps(const SPropTagArray* tags, uint32_t flags, uint32_t* count, SPropValue** props) = 0;
  // Sets the values in the object (kept until SaveChanges). MAPI_E_NO_ACCESS on an object opened to read.
  // problems may be null; when given it is set to null.
  virtual HRESULT SetProps(uint32_t count, const SPropValue* values, SPropProblemArray** problems) = 0;
  // Removes the properties from the object (kept until SaveChanges); a missing one is no problem.
  virtual HRESULT DeleteProps(const SPropTagArray* tags, SPropProblemArray** problems) = 0;
  // Stores the object's properties; a new entry gets its PR_ENTRYID here.
  virtual HRESULT SaveChanges(uint32_t flags) = 0;

 protected:
  ~IMAPIProp() = default;
};

struct IMailUser : IMAPIProp {
  static constexpr IID kIid = makeGuid(0x7A1E0B04, 0x5C2D, 0x4B3E, {0x9F, 0x10, 0xAA, 0x01, 0x57, 0x41, 0x42, 0x04});
  using Base = IMAPIProp;

 protected:
  ~IMailUser() = default;
};

struct IABContainer : IMAPIProp {
  static constexpr IID kIid = makeGuid(0x7A1E0B05, 0x5C2D, 0x4B3E, {0x9F, 0x10, 0xAA, 0x01, 0x57, 0x41, 0x42, 0x05});
  using Base = IMAPIProp;
  // The table of the container's entries (mail users and distribution lists), as they are now.
  virtual HRESULT GetContentsTable(uint32_t flags, IMAPITable** table) = 0;
  // A new, unsaved entry. A template of length 0 (whatever it points to) makes a mail user.
  virtual HRESULT CreateEntry(uint32_t cbTemplate, const uint8_t* lpTemplate, uint32_t flags, IMAPIProp** entry) = 0;
  // Deletes the entries listed; an id that names no entry is skipped.
  virtual HRESULT DeleteEntries(const SBinaryArray* entries, uint32_t flags) = 0;

 protected:
  ~IABContainer() = default;
};

struct IAddrBook : IUnknown {
  static constexpr IID kIid = makeGuid(0x7A1E0B06, 0x5C2D, 0x4B3E, {0x9F, 0x10, 0xAA, 0x01, 0x57, 0x41, 0x42, 0x06});
  // The personal address book's entry id, in a buffer of AllocateBuffer.
  virtual HRESULT GetPAB(uint32_t* cb, uint8_t** entryId) = 0;
  // Opens the container (type MAPI_ABCONT) or an entry (MAPI_MAILUSER, MAPI_DISTLIST); flags MAPI_MODIFY
  // to change it. An id that names nothing gives MAPI_E_NOT_FOUND; an empty or null id MAPI_E_INVALID_ENTRYID.
  virtual HRESULT OpenEntry(uint32_t cbEntryId, const uint8_t* entryId, const IID* iid, uint32_t flags,
                            uint32_t* objectType, IUnknown** object) = 0;

 protected:
  ~IAddrBook() = default;
};

// WABOpen(&addrBook, &wabObject, param, reserved): both objects with one reference each. E_INVALIDARG for a
// null out-pointer or a param whose cbSize is not sizeof(WabParam).
using WABOpenFn = HRESULT (*)(IAddrBook** addrBook, IWABObject** wabObject, WabParam* param, uint32_t reserved);
inline constexpr const char* kWabOpenName = "WABOpen";

// Where callers find the library: HKLM "Software\Microsoft\WAB\DLLPath", default value.
inline constexpr const char* kDllPathKey = "Software\\Microsoft\\WAB\\DLLPath";

}  // namespace outside::wab32
