// The wrappers' one Invoke path: arguments checked against the member table, the result coerced to its type.
#include "translator/act/act_dispatch.h"

#include <cassert>
#include <cstring>
#include <vector>

namespace translator::act {

namespace {

using platform::automation::DispatchDriver;
using platform::automation::MemberKind;

// Maps a letter of the member table to the VARIANT type it names: 's' a short, 'l' a long, 'b' a
// bool, 't' a string, 'o' an object, and 'v' a VARIANT passed by reference. Any other letter gives
// VT_EMPTY, which Invoke reads as a result to return as it came.
VARTYPE TypeOfLetter(char c) {
  switch (c) {
    case 's': return VT_I2;
    case 'l': return VT_I4;
    case 'b': return VT_BOOL;
    case 't': return VT_BSTR;
    case 'o': return VT_DISPATCH;
    case 'v': return VT_VARIANT | VT_BYREF;
    default: return VT_EMPTY;
  }
}

platform::Error NotAttached(const MemberInfo& info) {
  return platform::Error(static_cast<uint32_t>(E_POINTER), std::string("automation member ") + info.name + ": no object attached");
}

}  // namespace

// Drops any held object first, so a failed creation leaves the wrapper detached rather than still
// holding its old object.
bool ActObject::CreateFromProgId(std::string_view progId) {
  object_.reset();
  auto driver = DispatchDriver::create(progId);
  if (!driver) return false;
  object_ = DispatchPtr(driver->object());
  return true;
}

Result<Variant> ActObject::Invoke(Member member, std::initializer_list<Variant> args) const {
  const MemberInfo& info = InfoOf(member);
  if (!object_) return NotAttached(info);
  // The callers are typed: a mismatch with the table is a programming error.
  assert(args.size() == std::strlen(info.args));
  // Each argument's type must match its letter: args "st" want a VT_I2, then a VT_BSTR. These
  // checks exist only in builds without NDEBUG.
  for (size_t i = 0; i < args.size(); ++i) {
    assert((args.begin() + i)->type() == TypeOfLetter(info.args[i]));
  }
  DispatchDriver driver(object_);
  std::vector<Variant> list(args.begin(), args.end());
  Result<Variant> out = Variant();
  switch (info.kind) {
    case MemberKind::kGet: out = driver.get(info.dispid, list); break;
    case MemberKind::kMethod: out = driver.call(info.dispid, list); break;
    // A put's value travels last in args and is split off here; the rest stay as index arguments.
    // PutField(7, v) sends {S(7), Ref(v)}: 7 stays in list, and the reference becomes the put's
    // value.
    case MemberKind::kPut: {
      Variant value = list.back();
      list.pop_back();
      out = driver.put(info.dispid, value, list);
      break;
    }
  }
  // The driver's HRESULT stays the error code; the text gains the member's name.
  if (!out) return platform::Error(out.error().code, std::string("automation member ") + info.name + ": " + out.error().text());
  const VARTYPE want = TypeOfLetter(info.result);
  // A row with no result letter, or a 'v' row, hands back the VARIANT as the server returned it,
  // without coercion.
  if (want == VT_EMPTY || info.result == 'v') return out;
  // An object result is never coerced: any other type fails as a type mismatch.
  if (want == VT_DISPATCH) {
    if (out->type() != VT_DISPATCH) {
      return platform::Error(static_cast<uint32_t>(DISP_E_TYPEMISMATCH), std::string("automation member ") + info.name + ": no object returned");
    }
    return out;
  }
  // Every other row is coerced to its letter's type. For example, a VT_I4 of 5 on an 's' row comes
  // back as a VT_I2 of 5, and a failed coercion keeps its own code.
  auto coerced = out->changeType(want);
  if (!coerced) return platform::Error(coerced.error().code, std::string("automation member ") + info.name + ": " + coerced.error().text());
  return coerced;
}

// The typed readers read the union member of the coerced type directly, so each one gives a right
// value only on a row whose result letter matches it.
Result<bool> ActObject::Bool(Member m, std::initializer_list<Variant> args) const {
  ASSIGN_OR_RETURN(Variant v, Invoke(m, args));
  return v.raw().boolVal != 0;
}
Result<int16_t> ActObject::Short(Member m, std::initializer_list<Variant> args) const {
  ASSIGN_OR_RETURN(Variant v, Invoke(m, args));
  return v.raw().iVal;
}
Result<int32_t> ActObject::Long(Member m, std::initializer_list<Variant> args) const {
  ASSIGN_OR_RETURN(Variant v, Invoke(m, args));
  return v.raw().lVal;
}
Result<std::string> ActObject::Text(Member m, std::initializer_list<Variant> args) const {
  ASSIGN_OR_RETURN(Variant v, Invoke(m, args));
  return v.toString();
}
Result<DispatchPtr> ActObject::Object(Member m) const {
  ASSIGN_OR_RETURN(Variant v, Invoke(m));
  return v.toDispatch();
}
Result<void> ActObject::Void(Member m, std::initializer_list<Variant> args) const {
  ASSIGN_OR_RETURN(Variant v, Invoke(m, args));
  (void)v;
  return platform::success();
}
Result<void> ActObject::Into(Member m, Variant& out, std::initializer_list<Variant> args) const {
  ASSIGN_OR_RETURN(out, Invoke(m, args));
  return platform::success();
}

}  // namespace translator::act
