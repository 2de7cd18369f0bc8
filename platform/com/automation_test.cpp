// Tests of automation: VariantChangeType and DATE tables, BSTR, the driver's argument packing (checked by a
// recording IDispatch), the server's unpacking, named put and by-reference arguments, and server errors.
#include "platform/com/automation.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/mem.h"
#include "platform/registry/registry.h"
#include "testing/matchers.h"

namespace com = platform::com;
namespace au = platform::automation;
using au::Variant;

namespace {

// Gives a text form of a VARIANT so the tests can compare plain strings. R8 and DATE go through
// std::to_string, which always prints six decimals, so 36526.5 reads "36526.500000". The BSTR case
// takes its length from SysStringLen, so embedded NULs are kept. A VT_VARIANT by-reference value
// prints the VARIANT it points to, recursively. Any other type prints as "vt" followed by its
// number.
std::string describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "empty";
    case VT_I2: return "i2:" + std::to_string(v.iVal);
    case VT_I4: return "i4:" + std::to_string(v.lVal);
    case VT_R8: return "r8:" + std::to_string(v.dblVal);
    case VT_BOOL: return "bool:" + std::to_string(v.boolVal);
    case VT_DATE: return "date:" + std::to_string(v.date);
    case VT_BSTR: return "bstr:" + std::string(v.bstrVal, SysStringLen(v.bstrVal));
    case VT_VARIANT | VT_BYREF: return "byref(" + describe(*v.pvarVal) + ")";
    default: return "vt" + std::to_string(v.vt);
  }
}

// Records exactly what arrives in Invoke, in packed order.
class RawRecorder final : public com::Object<RawRecorder, IDispatch> {
 public:
  // Only Invoke is ever reached: the driver is always given DISPIDs directly, so the name and
  // type-information calls can refuse.
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, char**, uint32_t, uint32_t, DISPID*) override { return E_NOTIMPL; }
  // Writes one line per call: "<member> flags <flags>:", then each argument in rgvarg order, then
  // " named <dispid>" for each named argument. rgvarg[0] is the last argument the caller wrote, so
  // the lines show the packing as it arrived. Whenever the caller passes a result slot, the answer
  // is VT_I4 7, which is why the driver's get in the tests reads 7.
  HRESULT Invoke(DISPID member, const IID&, uint32_t, uint16_t flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                 uint32_t*) override {
    std::string line = std::to_string(member) + " flags " + std::to_string(flags) + ":";
    for (uint32_t i = 0; i < p->cArgs; ++i) line += " " + describe(p->rgvarg[i]);
    for (uint32_t i = 0; i < p->cNamedArgs; ++i) line += " named " + std::to_string(p->rgdispidNamedArgs[i]);
    calls.push_back(line);
    // A result is written only when the caller supplied a slot for one.
    if (result) {
      result->vt = VT_I4;
      result->lVal = 7;
    }
    return S_OK;
  }
  // Holds one line per Invoke, in call order.
  std::vector<std::string> calls;
};

// The member numbers here are chosen by the tests. The same numbers are sent to RawRecorder and
// served by Contacts.
constexpr DISPID kLookup = 10;
constexpr DISPID kSetMonthlyRecurrence = 11;
constexpr DISPID kField = 12;
constexpr DISPID kDelete = 13;

// A contact-manager-like object answered through DispatchServer, recording what its handlers read.
class Contacts final : public au::DispatchObject<Contacts> {
 public:
  // The name given to DispatchObject comes back as the EXCEPINFO source when a handler fails, as
  // the server-error test checks.
  Contacts() : DispatchObject("Contacts") {
    // Registered as a method taking three arguments. The handler reads them by the caller's order:
    // index 0 is the first argument written, because the server undoes the reverse packing. Each
    // ASSIGN_OR_RETURN hands a failed conversion back to the server before anything is logged.
    // That is why the refusal tests expect an empty log.
    dispatch_.on(kLookup, au::MemberKind::kMethod, 3, [this](const au::DispatchArgs& a) -> platform::Result<Variant> {
      ASSIGN_OR_RETURN(std::string field, a.str(0));
      ASSIGN_OR_RETURN(std::string value, a.str(1));
      ASSIGN_OR_RETURN(int32_t mode, a.i4(2));
      log.push_back("Lookup " + field + " " + value + " " + std::to_string(mode));
      return Variant(int32_t{3});
    });
    dispatch_.on(kSetMonthlyRecurrence, au::MemberKind::kMethod, 3,
                 [this](const au::DispatchArgs& a) -> platform::Result<Variant> {
                   // date(0) is read through a by-reference argument. The logged value shows the
                   // server follows the reference.
                   ASSIGN_OR_RETURN(DATE start, a.date(0));
                   ASSIGN_OR_RETURN(int16_t day, a.i2(1));
                   ASSIGN_OR_RETURN(DATE end, a.date(2));
                   log.push_back("Monthly " + std::to_string(start) + " " + std::to_string(day) + " " +
                                 std::to_string(end));
                   // Writes back through the by-reference end date.
                   VARIANT* raw = a.rawAt(2);
                   // The write-back happens only when the argument really arrived by reference.
                   // With end 36891 the caller's VARIANT then holds 36892.
                   if (raw->vt == (VT_VARIANT | VT_BYREF)) raw->pvarVal->date = end + 1;
                   return Variant();
                 });
    // Handles a property put with one index argument. The value does not come from a positional
    // index: putValue takes it from the named DISPID_PROPERTYPUT argument. Converting the value to
    // text stores an int 5550100 as "5550100". A repeated name is appended, not replaced.
    dispatch_.on(kField, au::MemberKind::kPut, 1, [this](const au::DispatchArgs& a) -> platform::Result<Variant> {
      ASSIGN_OR_RETURN(std::string name, a.str(0));
      ASSIGN_OR_RETURN(Variant value, a.putValue());
      ASSIGN_OR_RETURN(std::string text, value.toString());
      fields.emplace_back(name, text);
      return Variant();
    });
    // Does a linear search and returns the first stored value under that name. An unknown name
    // answers an empty string rather than an error.
    dispatch_.on(kField, au::MemberKind::kGet, 1, [this](const au::DispatchArgs& a) -> platform::Result<Variant> {
      ASSIGN_OR_RETURN(std::string name, a.str(0));
      for (auto& [n, v] : fields) {
        if (n == name) return Variant(std::string_view(v));
      }
      return Variant("");
    });
    // Always fails with its own code and text. The server turns this into DISP_E_EXCEPTION and
    // fills EXCEPINFO from the error.
    dispatch_.on(kDelete, au::MemberKind::kMethod, 0, [](const au::DispatchArgs&) -> platform::Result<Variant> {
      return platform::Error(0x80040005u, "contact 'Ann Lee' is locked by another user");
    });
  }
  // One line per successful Lookup or SetMonthlyRecurrence, in call order.
  std::vector<std::string> log;
  // Name and text pairs stored by the put handler, in put order.
  std::vector<std::pair<std::string, std::string>> fields;
};

}  // namespace

// ---- VARIANT, BSTR ------------------------------------------------------------------------------------------

TEST(AutomationVariant, ChangeTypeTable) {
  // expected is read only for rows whose hr is S_OK; failing rows leave it empty.
  struct Row {
    const char* name;
    Variant from;
    VARTYPE to;
    HRESULT hr;
    const char* expected;  // describe() of the result
  };
  // Several rows pin down the rounding and range rules. R8 rounds half to even: 2.5 gives 2 and
  // 3.5 gives 4; BSTR "2.5" rounds the same way. 40000 and "70000" exceed the I2 range. True is -1
  // in both directions. A BSTR may carry surrounding spaces, but hex, a trailing letter or an
  // empty string is refused. 3e6 lies past the last valid DATE, 2958465.99….
  const Row rows[] = {
      {"I4 to I2", Variant(int32_t{1234}), VT_I2, S_OK, "i2:1234"},
      {"I4 to I2 overflow", Variant(int32_t{40000}), VT_I2, DISP_E_OVERFLOW, ""},
      {"I2 to I4", Variant(int16_t{-5}), VT_I4, S_OK, "i4:-5"},
      {"R8 rounds half to even", Variant(2.5), VT_I4, S_OK, "i4:2"},
      {"R8 rounds half to even upwards", Variant(3.5), VT_I4, S_OK, "i4:4"},
      {"R8 to I4 overflow", Variant(3e10), VT_I4, DISP_E_OVERFLOW, ""},
      {"BOOL true to I4", Variant(true), VT_I4, S_OK, "i4:-1"},
      {"I4 non-zero to BOOL", Variant(int32_t{7}), VT_BOOL, S_OK, "bool:-1"},
      {"I2 zero to BOOL", Variant(int16_t{0}), VT_BOOL, S_OK, "bool:0"},
      {"BSTR to I4", Variant(" 42 "), VT_I4, S_OK, "i4:42"},
      {"BSTR negative to I2", Variant("-17"), VT_I2, S_OK, "i2:-17"},
      {"BSTR fraction to I4", Variant("2.5"), VT_I4, S_OK, "i4:2"},
      {"BSTR to R8", Variant("1.25"), VT_R8, S_OK, "r8:1.250000"},
      {"BSTR not a number", Variant("12abc"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"BSTR hex refused", Variant("0x10"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"BSTR empty", Variant(""), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"BSTR to I2 overflow", Variant("70000"), VT_I2, DISP_E_OVERFLOW, ""},
      {"I4 to BSTR", Variant(int32_t{-2147483647 - 1}), VT_BSTR, S_OK, "bstr:-2147483648"},
      {"R8 to BSTR", Variant(0.1), VT_BSTR, S_OK, "bstr:0.1"},
      {"BOOL to BSTR refused", Variant(true), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
      {"BSTR to BOOL refused", Variant("true"), VT_BOOL, DISP_E_TYPEMISMATCH, ""},
      {"DATE to BSTR refused", Variant::fromDate(36526.5), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
      {"BSTR to DATE refused", Variant("2000-01-01"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
      {"DATE to R8", Variant::fromDate(36526.5), VT_R8, S_OK, "r8:36526.500000"},
      {"R8 to DATE", Variant(36526.25), VT_DATE, S_OK, "date:36526.250000"},
      {"R8 to DATE overflow", Variant(3e6), VT_DATE, DISP_E_OVERFLOW, ""},
      {"EMPTY to I4", Variant(), VT_I4, S_OK, "i4:0"},
      {"EMPTY to BSTR", Variant(), VT_BSTR, S_OK, "bstr:"},
      {"unknown target", Variant(int32_t{1}), 99, DISP_E_BADVARTYPE, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VARIANT out;
    // Starting as VT_EMPTY is what lets the failure branch check that a refused conversion wrote
    // nothing.
    VariantInit(&out);
    // Flags are 0 here, so no optional conversion behaviour is requested.
    EXPECT_EQ(VariantChangeType(&out, &row.from.raw(), 0, row.to), row.hr);
    if (row.hr == S_OK) {
      EXPECT_EQ(describe(out), row.expected);
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY) << "a failed conversion leaves the target alone";
    }
    // Frees a BSTR result before the next row reuses out.
    VariantClear(&out);
  }
}

TEST(AutomationVariant, ChangesInPlaceAndFollowsByReference) {
  Variant text("12");
  // Source and target are the same VARIANT: the BSTR "12" is replaced in place by I4 12.
  ASSERT_EQ(VariantChangeType(&text.raw(), &text.raw(), 0, VT_I4), S_OK);
  EXPECT_EQ(describe(text.raw()), "i4:12");

  Variant target(int16_t{9});
  Variant ref = Variant::byRef(&target.raw());
  // toI4 follows the reference to the I2 9 it points at.
  EXPECT_EQ(ref.toI4().valueOr(0), 9);
  // The copy shares the pointer, so target must outlive every copy of ref.
  Variant copy = ref;  // copying a by-reference value copies the pointer
  EXPECT_EQ(copy.raw().pvarVal, &target.raw());
}

TEST(AutomationBstr, KeepsLengthAndBytesAndHonoursInjectedFailures) {
  // The embedded NUL checks that the length comes from the count, not from a terminator.
  const char bytes[] = {'a', '\0', 'b'};
  BSTR s = SysAllocStringLen(bytes, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(std::string(s, 3), std::string(bytes, 3));
  // A terminator is still placed after the three counted bytes.
  EXPECT_EQ(s[3], '\0');
  SysFreeString(s);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  // Built before the injection starts, so only the later copy meets the failing allocator.
  Variant from("abc");
  // failAllocationsAfter(0) makes the very next allocation fail. Both SysAllocString and
  // VariantCopy are refused.
  platform::mem::testing::failAllocationsAfter(0);
  EXPECT_EQ(SysAllocString("x"), nullptr);
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantCopy(&out, &from.raw()), E_OUTOFMEMORY);
  // The injection is ended with -1 before the test returns.
  platform::mem::testing::failAllocationsAfter(-1);
}

// ---- DATE ---------------------------------------------------------------------------------------------------

TEST(AutomationDate, PartsAndDatesTable) {
  // Each row is checked both ways: parts to DATE, and DATE back to the same parts.
  struct Row {
    const char* name;
    au::DateParts parts;
    DATE date;
  };
  // Day 2.0 is 1900-01-01, and 1900 has no February 29. So March 1 is 2 + 31 + 28 = 61. For
  // 2000-02-29: 36526 + 31 + 28 = 36585, and 06:00 adds 0.25. Noon adds 0.5.
  const Row rows[] = {
      {"first valid day", {1900, 1, 1, 0, 0, 0}, 2.0},
      {"leap day 1900 does not exist, March 1", {1900, 3, 1, 0, 0, 0}, 61.0},
      {"Y2K noon", {2000, 1, 1, 12, 0, 0}, 36526.5},
      {"leap day 2000 at 06:00", {2000, 2, 29, 6, 0, 0}, 36585.25},
      {"last valid second", {9999, 12, 31, 23, 59, 59}, 2958465.0 + 86399.0 / 86400.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto date = au::dateFromParts(row.parts);
    ASSERT_TRUE(date.ok()) << date.error().text();
    EXPECT_DOUBLE_EQ(*date, row.date);
    auto parts = au::partsFromDate(row.date);
    ASSERT_TRUE(parts.ok());
    EXPECT_EQ(*parts, row.parts);
  }

  // Rounding to the nearest second first: a truncated 10:30 would read 10:29.
  const DATE justBefore = 36526.0 + (10 * 3600 + 29 * 60 + 59.9996) / 86400.0;
  // 10:29:59.9996 rounds to the nearest second, giving 10:30:00.
  EXPECT_EQ(au::partsFromDate(justBefore).valueOr({}), (au::DateParts{2000, 1, 1, 10, 30, 0}));
  // 86399.9 seconds rounds up to 86400, which moves into 10000-01-01. That is outside the range,
  // so partsFromDate answers E_INVALIDARG.
  const DATE lastMoment = 2958465.0 + (86399.9 / 86400.0);
  EXPECT_EQ(au::partsFromDate(lastMoment).code(), static_cast<uint32_t>(E_INVALIDARG)) << "rounds into year 10000";

  struct Bad {
    const char* name;
    au::DateParts parts;
  };
  // Each row has exactly one field out of range.
  const Bad bad[] = {{"1899", {1899, 12, 31, 0, 0, 0}},  {"February 30", {2001, 2, 30, 0, 0, 0}},
                     {"hour 24", {2001, 1, 1, 24, 0, 0}}, {"minute 60", {2001, 1, 1, 0, 60, 0}},
                     {"month 13", {2001, 13, 1, 0, 0, 0}}, {"year 10000", {10000, 1, 1, 0, 0, 0}}};
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(au::dateFromParts(row.parts).code(), static_cast<uint32_t>(E_INVALIDARG));
  }
  // 1.999 falls before 1900-01-01 (day 2.0). 2958466.0 is the day after 9999-12-31. NaN compares
  // false with every bound, so it needs its own case.
  for (DATE d : {1.999, -5.0, 2958466.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(au::partsFromDate(d).code(), static_cast<uint32_t>(E_INVALIDARG));
  }
}

// ---- Driver and server ----------------------------------------------------------------------------------

TEST(AutomationDriver, PacksArgumentsInReverseOrderAndPutsAsNamedArgument) {
  auto recorder = RawRecorder::make();
  // The driver gets its own reference to the recorder through the ComPtr.
  au::DispatchDriver driver(com::ComPtr<IDispatch>(recorder.get()));
  Variant date = Variant::fromDate(36526.5);
  const Variant lookup[] = {"Last Name", "Lee", int32_t{1}};
  // Packed last argument first, so the recorder sees i4:1, then "Lee", then "Last Name". Flags 1
  // is DISPATCH_METHOD.
  ASSERT_TRUE(driver.call(kLookup, lookup).ok());
  // Both by-reference arguments point at one date. The recorder sees the VT_BYREF pointers
  // themselves, not copies of the value.
  const Variant monthly[] = {Variant::byRef(&date.raw()), int16_t{15}, Variant::byRef(&date.raw())};
  ASSERT_TRUE(driver.call(kSetMonthlyRecurrence, monthly).ok());
  const Variant index[] = {"Phone"};
  // The new value is packed at rgvarg[0] and named with DISPID_PROPERTYPUT (-3). The index follows
  // it, under flags 4, DISPATCH_PROPERTYPUT.
  auto put = driver.put(kField, Variant("555-0100"), index);
  ASSERT_TRUE(put.ok());
  // A get is flags 2, DISPATCH_PROPERTYGET. It carries only the index and reads the recorder's
  // fixed answer 7.
  auto got = driver.get(kField, index);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->toI4().valueOr(0), 7);

  ASSERT_EQ(recorder->calls.size(), 4u);
  EXPECT_EQ(recorder->calls[0], "10 flags 1: i4:1 bstr:Lee bstr:Last Name");
  EXPECT_EQ(recorder->calls[1], "11 flags 1: byref(date:36526.500000) i2:15 byref(date:36526.500000)");
  EXPECT_EQ(recorder->calls[2], "12 flags 4: bstr:555-0100 bstr:Phone named -3");
  EXPECT_EQ(recorder->calls[3], "12 flags 2: bstr:Phone");
}

TEST(AutomationServer, UnpacksReverseOrderNamedPutAndByReferenceArguments) {
  auto contacts = Contacts::make();
  // Hand-packed as a caller does: last argument first.
  Variant packed[] = {int32_t{2}, "Lee", "Last Name"};
  // The three Variants' raw VARIANTs serve as rgvarg, with cArgs 3 and no named arguments.
  DISPPARAMS params{&packed[0].raw(), nullptr, 3, 0};
  Variant result;
  // The server ignores riid and lcid here, so GUID_NULL and 0 are enough.
  ASSERT_EQ(contacts->Invoke(kLookup, GUID_NULL, 0, DISPATCH_METHOD, &params, result.put(), nullptr, nullptr), S_OK);
  EXPECT_EQ(contacts->log.back(), "Lookup Last Name Lee 2");
  EXPECT_EQ(result.toI4().valueOr(0), 3);

  // Through the driver: the by-reference dates are read and written back.
  au::DispatchDriver driver(com::ComPtr<IDispatch>(contacts.get()));
  Variant start = Variant::fromDate(36526.0);
  Variant end = Variant::fromDate(36891.0);
  const Variant monthly[] = {Variant::byRef(&start.raw()), int16_t{15}, Variant::byRef(&end.raw())};
  auto r = driver.call(kSetMonthlyRecurrence, monthly);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(contacts->log.back(), "Monthly 36526.000000 15 36891.000000");
  // The handler wrote end + 1 through the reference: 36891 becomes 36892.
  EXPECT_EQ(end.raw().date, 36892.0);

  const Variant phone[] = {"Phone"};
  ASSERT_TRUE(driver.put(kField, Variant(int32_t{5550100}), phone).ok());
  // The put stored the integer as text, so the get returns "5550100".
  EXPECT_EQ(driver.get(kField, phone)->toString().valueOr(""), "5550100");

  // A put without its named argument is refused.
  Variant putArgs[] = {"x", "Phone"};
  // Two positional arguments with no DISPID_PROPERTYPUT name: the server cannot tell the value
  // from the index, so it refuses.
  DISPPARAMS unnamed{&putArgs[0].raw(), nullptr, 2, 0};
  EXPECT_EQ(contacts->Invoke(kField, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr, nullptr),
            DISP_E_PARAMNOTFOUND);
}

TEST(AutomationServer, RefusesWrongCallsWithTheirCodes) {
  // Each Contacts::make object is fresh, so the log starts empty for this test.
  auto contacts = Contacts::make();
  au::DispatchDriver driver(com::ComPtr<IDispatch>(contacts.get()));
  const Variant two[] = {"Last Name", "Lee"};
  // An I4 stands where str(0) expects text. str refuses it even though VariantChangeType would
  // turn an I4 into a BSTR.
  const Variant numberForText[] = {int32_t{1}, "Lee", int32_t{1}};
  const Variant textForNumber[] = {"Last Name", "Lee", "one"};
  struct Row {
    const char* name;
    platform::Result<Variant> result;
    HRESULT hr;
  };
  // Every call runs while the array is built, before any check. Each must fail before a handler
  // runs. Lookup is answered only as a method, so a get on it is an unknown member. Two arguments
  // where three are registered give DISP_E_BADPARAMCOUNT.
  const Row rows[] = {
      {"unknown member", driver.call(99), DISP_E_MEMBERNOTFOUND},
      {"kind not answered", driver.get(kLookup, two), DISP_E_MEMBERNOTFOUND},
      {"too few arguments", driver.call(kLookup, two), DISP_E_BADPARAMCOUNT},
      {"number where text is expected", driver.call(kLookup, numberForText), DISP_E_TYPEMISMATCH},
      {"text where a number is expected", driver.call(kLookup, textForNumber), DISP_E_TYPEMISMATCH},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.code(), static_cast<uint32_t>(row.hr));
  }
  EXPECT_TRUE(contacts->log.empty()) << "no handler ran";
}

TEST(AutomationServer, AServerErrorReachesTheCallerWithItsDescription) {
  auto contacts = Contacts::make();
  // Zero-initialised, so fields the server leaves unset stay empty.
  EXCEPINFO info{};
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // A failing handler does not hand its own code back from Invoke. Invoke answers DISP_E_EXCEPTION
  // and moves the code into info.scode.
  ASSERT_EQ(contacts->Invoke(kDelete, GUID_NULL, 0, DISPATCH_METHOD, &none, nullptr, &info, nullptr), DISP_E_EXCEPTION);
  // attach takes ownership of the BSTRs the server allocated, so they are freed when the
  // temporaries end.
  EXPECT_EQ(au::BStr::attach(info.bstrSource).str(), "Contacts");
  EXPECT_EQ(au::BStr::attach(info.bstrDescription).str(), "contact 'Ann Lee' is locked by another user");
  EXPECT_EQ(info.scode, static_cast<HRESULT>(0x80040005u));

  au::DispatchDriver driver(com::ComPtr<IDispatch>(contacts.get()));
  // The driver folds EXCEPINFO into its Error: code DISP_E_EXCEPTION, text "<source>:
  // <description>".
  auto r = driver.call(kDelete);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r, ::testing::FailsWith(static_cast<uint32_t>(DISP_E_EXCEPTION),
                                      "Contacts: contact 'Ann Lee' is locked by another user"));
}

TEST(AutomationDriver, CreatesByProgId) {
  // Any CLSID not otherwise in use would do. Test registrations are searched before the registry
  // in createInstance.
  const CLSID kContacts = makeGuid(0x66666666, 6, 6, {6, 6, 6, 6, 6, 6, 6, 6});
  auto factory = com::ClassFactory<Contacts>::make();
  // resetCom drops this registration after the test.
  ASSERT_TRUE(com::testing::registerClassObject(kContacts, factory.get()).ok());
  // Writes the ProgID's CLSID default value as braced GUID text. clsidFromProgId reads this first.
  auto key = platform::reg::Key::create(platform::reg::Root::ClassesRoot, "Nimbo.Contacts\\CLSID");
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(key->setString("", com::toString(kContacts)).ok());

  auto driver = au::DispatchDriver::create("Nimbo.Contacts");
  ASSERT_TRUE(driver.ok()) << driver.error().text();
  const Variant lookup[] = {"Company", "Acme", int32_t{0}};
  EXPECT_EQ(driver->call(kLookup, lookup)->toI4().valueOr(0), 3);
  // A ProgID with neither a CLSID nor a CurVer key fails in clsidFromProgId, before any creation
  // is tried.
  EXPECT_EQ(au::DispatchDriver::create("Nimbo.Nothing").code(), static_cast<uint32_t>(CO_E_CLASSSTRING));
}
