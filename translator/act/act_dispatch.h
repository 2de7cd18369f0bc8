// File: translator/act/act_dispatch.h
// Typed wrappers over the contact manager's automation objects. Each member is one Invoke by the row of the
// member table (act_members.h): arguments in natural order (the driver packs them last first, a put's value
// as the named argument), the result coerced to the row's type. A failed Invoke (or a server exception) is
// the Error of the Result, with the HRESULT as its code; the server's own failures come through CallFailed
// and ErrorCode.
//
// A wrapper holds one reference to its object: Attach takes it, Release (or the destructor) drops it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/com/automation.h"
#include "platform/com/com.h"
#include "translator/act/act_members.h"

namespace translator::act {

using platform::Result;
using platform::automation::Variant;
using DispatchPtr = platform::com::ComPtr<IDispatch>;

// Holds one automation object and sends every call through Invoke by its member table row. The
// protected readers and the S, L, T and Ref builders are what the view classes are built from. A
// detached wrapper fails every call with E_POINTER and never reaches the driver.
class ActObject {
 public:
  // Creates the object the ProgID names; false (and detached) when it is not registered or cannot start.
  bool CreateFromProgId(std::string_view progId);
  // Any object held before is dropped by the assignment.
  void Attach(DispatchPtr object) { object_ = std::move(object); }
  void Release() { object_.reset(); }
  bool IsAttached() const { return static_cast<bool>(object_); }
  // Returns the raw pointer, which stays owned by the wrapper; it is null when nothing is
  // attached.
  IDispatch* Get() const { return object_.get(); }

  // One call by table row; args in natural order, a put's value last. The result has the row's type.
  Result<Variant> Invoke(Member member, std::initializer_list<Variant> args = {}) const;

 protected:
  // Bool, Short and Long read boolVal, iVal and lVal from Invoke's result, and Object wants a
  // VT_DISPATCH. Each must therefore be used on a row whose result letter gives that type: 'b',
  // 's', 'l' or 'o'. Text goes through toString instead.
  Result<bool> Bool(Member m, std::initializer_list<Variant> args = {}) const;
  Result<int16_t> Short(Member m, std::initializer_list<Variant> args = {}) const;
  Result<int32_t> Long(Member m, std::initializer_list<Variant> args = {}) const;
  Result<std::string> Text(Member m, std::initializer_list<Variant> args = {}) const;
  Result<DispatchPtr> Object(Member m) const;
  Result<void> Void(Member m, std::initializer_list<Variant> args = {}) const;
  // A VARIANT result copied into out.
  Result<void> Into(Member m, Variant& out, std::initializer_list<Variant> args = {}) const;
  // These are argument builders: S pairs with an 's' argument, L with an 'l' argument and T with a
  // 't' argument, as the assert in Invoke checks.
  static Variant S(int16_t v) { return Variant(v); }
  static Variant L(int32_t v) { return Variant(v); }
  static Variant T(std::string_view v) { return Variant(v); }
  // Builds a by-reference VARIANT that points at v's own storage, which is the 'v' argument kind.
  // The server reads, and may write, v in place, so v must outlive the call.
  static Variant Ref(Variant& v) { return Variant::byRef(&v.raw()); }

 private:
  DispatchPtr object_;
};

// Users, Contacts, Activities, EmailAddresses and NotesHistory each come back as a bare
// DispatchPtr, which Attach on a wrapper takes over.
class ActDatabase : public ActObject {
 public:
  Result<bool> CallFailed() const { return Bool(Member::kDbCallFailed); }
  Result<bool> IsOpen() const { return Bool(Member::kDbIsOpen); }
  Result<int16_t> ErrorCode() const { return Short(Member::kDbErrorCode); }
  Result<DispatchPtr> Users() const { return Object(Member::kDbUsers); }
  Result<DispatchPtr> Contacts() const { return Object(Member::kDbContacts); }
  Result<DispatchPtr> Activities() const { return Object(Member::kDbActivities); }
  Result<DispatchPtr> EmailAddresses() const { return Object(Member::kDbEmailAddresses); }
  Result<DispatchPtr> NotesHistory() const { return Object(Member::kDbNotesHistory); }
  Result<std::string> CurrentUser() const { return Text(Member::kDbCurrentUser); }
  // These setters and file calls return nothing; only their Result tells whether the call reached
  // the server.
  Result<void> SetPhoneFormatting(int16_t format) const { return Void(Member::kDbPhoneFormatting, {S(format)}); }
  Result<void> OpenDatabaseFile(std::string_view path) const { return Void(Member::kDbOpenDatabaseFile, {T(path)}); }
  Result<void> CloseDatabaseFile() const { return Void(Member::kDbCloseDatabaseFile); }
  Result<void> Login(std::string_view user, std::string_view password) const {
    return Void(Member::kDbLogin, {T(user), T(password)});
  }
  Result<int16_t> VersionMajor() const { return Short(Member::kDbVersionMajor); }
  Result<int16_t> VersionMinor() const { return Short(Member::kDbVersionMinor); }
};

// The members every record view shares.
class ActRecordView : public ActObject {
 public:
  // All view classes share these rows, so CallFailed and ErrorCode here report on whichever view
  // object is attached.
  Result<bool> CallFailed() const { return Bool(Member::kViewCallFailed); }
  Result<int16_t> ErrorCode() const { return Short(Member::kViewErrorCode); }
  Result<bool> AtEnd() const { return Bool(Member::kViewAtEnd); }
  Result<void> MoveFirst() const { return Void(Member::kViewMoveFirst); }
  Result<void> MoveNext() const { return Void(Member::kViewMoveNext); }
};

// Count, SetQueryText, GoToUniqueId, Lookup and RunQuery use the shared view rows. Only adding,
// deleting, editing, committing and field access have contact rows of their own.
class ActContactView : public ActRecordView {
 public:
  Result<int32_t> Count() const { return Long(Member::kViewCount); }
  Result<void> SetQueryText(std::string_view query) const { return Void(Member::kViewQueryText, {T(query)}); }
  Result<void> GoToUniqueId(std::string_view uid) const { return Void(Member::kViewGoToUniqueId, {T(uid)}); }
  Result<void> Lookup(int16_t field, std::string_view value, int16_t mode) const {
    return Void(Member::kViewLookup, {S(field), T(value), S(mode)});
  }
  Result<void> RunQuery() const { return Void(Member::kViewRunQuery); }
  Result<void> AddContact() const { return Void(Member::kContactAdd); }
  Result<void> DeleteContact() const { return Void(Member::kContactDelete); }
  Result<void> EditContact() const { return Void(Member::kContactEdit); }
  Result<std::string> CommitContact() const { return Text(Member::kContactCommit); }
  // GetField fills out with the field's VARIANT, uncoerced when the row's result is 'v'. PutField
  // sends value by reference, so value is non-const and must stay alive until the call returns.
  Result<void> GetField(int16_t field, Variant& out) const { return Into(Member::kContactFieldGet, out, {S(field)}); }
  Result<void> PutField(int16_t field, Variant& value) const { return Void(Member::kContactFieldPut, {S(field), Ref(value)}); }
};

// Adds to the shared rows the activity's own rows for adding, editing, committing, fields,
// clearing and recurrence. Count and GoToUniqueId are the same view rows the contact view uses.
class ActActivityView : public ActRecordView {
 public:
  Result<int32_t> Count() const { return Long(Member::kViewCount); }
  Result<void> GoToUniqueId(std::string_view uid) const { return Void(Member::kViewGoToUniqueId, {T(uid)}); }
  Result<void> SetScheduledWith(std::string_view uid) const { return Void(Member::kActScheduledWith, {T(uid)}); }
  Result<void> AddActivity() const { return Void(Member::kActAdd); }
  Result<void> DeleteActivity() const { return Void(Member::kActDelete); }
  Result<void> EditActivity() const { return Void(Member::kActEdit); }
  Result<std::string> CommitActivity() const { return Text(Member::kActCommit); }
  Result<void> GetField(int16_t field, Variant& out) const { return Into(Member::kActFieldGet, out, {S(field)}); }
  Result<void> PutField(int16_t field, Variant& value) const { return Void(Member::kActFieldPut, {S(field), Ref(value)}); }
  // Clear, Unclear and the Is and Has queries go through Bool, so each row's result must coerce to
  // VT_BOOL.
  Result<bool> Clear() const { return Bool(Member::kActClear); }
  Result<bool> Unclear() const { return Bool(Member::kActUnclear); }
  Result<bool> IsCleared() const { return Bool(Member::kActIsCleared); }
  Result<bool> IsRecurring() const { return Bool(Member::kActIsRecurring); }
  Result<bool> IsTimeless() const { return Bool(Member::kActIsTimeless); }
  Result<bool> HasAlarm() const { return Bool(Member::kActHasAlarm); }
  // The flag is sent as a Variant built from a bool, not through S or L.
  Result<void> SetTimeless(bool timeless) const { return Void(Member::kActSetTimeless, {Variant(timeless)}); }
  Result<int16_t> RecurrenceKind() const { return Short(Member::kActRecurrenceKind); }
  Result<void> HideType(int16_t type) const { return Void(Member::kActHideType, {S(type)}); }
  Result<void> ShowAllTypes() const { return Void(Member::kActShowAllTypes); }
  Result<void> CalendarView() const { return Void(Member::kActCalendarView); }
  // The recurrence end goes by reference, like field values: end's own storage is handed over, so
  // it must outlive the call. The counts go as longs.
  Result<void> SetDailyRecurrence(int32_t frequency, Variant& end) const {
    return Void(Member::kActSetDailyRecurrence, {L(frequency), Ref(end)});
  }
  Result<void> SetWeeklyRecurrence(int32_t frequency, int32_t days, Variant& end) const {
    return Void(Member::kActSetWeeklyRecurrence, {L(frequency), L(days), Ref(end)});
  }
  Result<void> SetMonthlyRecurrence(int32_t frequency, int32_t days, int32_t weeks, Variant& end) const {
    return Void(Member::kActSetMonthlyRecurrence, {L(frequency), L(days), L(weeks), Ref(end)});
  }
  // Weeks and days are read as longs, while the frequency is read as a short.
  Result<int32_t> RecurrenceWeeks() const { return Long(Member::kActRecurrenceWeeks); }
  Result<int32_t> RecurrenceDays() const { return Long(Member::kActRecurrenceDays); }
  Result<int16_t> RecurrenceFrequency() const { return Short(Member::kActRecurrenceFrequency); }
  Result<void> RecurrenceEnd(Variant& out) const { return Into(Member::kActRecurrenceEnd, out); }
  // The exception dates come back as a bare object, which ActExceptionList can attach.
  Result<DispatchPtr> Exceptions() const { return Object(Member::kActExceptions); }
};

// Shares Count and Lookup with the contact view's rows; adding, editing, committing and field
// access are its own.
class ActEmailView : public ActRecordView {
 public:
  Result<int32_t> Count() const { return Long(Member::kViewCount); }
  Result<void> Lookup(int16_t field, std::string_view value, int16_t mode) const {
    return Void(Member::kViewLookup, {S(field), T(value), S(mode)});
  }
  Result<void> AddEmail() const { return Void(Member::kEmailAdd); }
  Result<void> EditEmail() const { return Void(Member::kEmailEdit); }
  Result<std::string> CommitEmail() const { return Text(Member::kEmailCommit); }
  Result<void> GetField(int16_t field, Variant& out) const { return Into(Member::kEmailFieldGet, out, {S(field)}); }
  Result<void> PutField(int16_t field, Variant& value) const { return Void(Member::kEmailFieldPut, {S(field), Ref(value)}); }
};

// This view has no Count. FieldInfo returns a bare object that ActFieldInfo can attach, so that
// FieldFlag can then be asked for each field.
class ActNoteView : public ActRecordView {
 public:
  Result<DispatchPtr> FieldInfo() const { return Object(Member::kViewFieldInfo); }
  // Six sort keys, all shorts, are sent in the order given.
  Result<void> OrderBy(int16_t a, int16_t b, int16_t c, int16_t d, int16_t e, int16_t f) const {
    return Void(Member::kViewOrderBy, {S(a), S(b), S(c), S(d), S(e), S(f)});
  }
  Result<void> AddNote() const { return Void(Member::kNoteAdd); }
  Result<void> DeleteNote() const { return Void(Member::kNoteDelete); }
  Result<std::string> CommitNote() const { return Text(Member::kNoteCommit); }
  Result<void> GetField(int16_t field, Variant& out) const { return Into(Member::kNoteFieldGet, out, {S(field)}); }
  Result<void> PutField(int16_t field, Variant& value) const { return Void(Member::kNoteFieldPut, {S(field), Ref(value)}); }
  Result<void> ResetNotes() const { return Void(Member::kNoteReset); }
  Result<void> LoadNotes() const { return Void(Member::kNoteLoad); }
  Result<void> SelectContact(std::string_view uid) const { return Void(Member::kNoteSelectContact, {T(uid)}); }
  Result<void> EndSelection() const { return Void(Member::kNoteEndSelection); }
};

// Unlike the views' Count, which reads a long, the user count is a short, and users are addressed
// by a short index.
class ActUserList : public ActObject {
 public:
  Result<int16_t> Count() const { return Short(Member::kUserCount); }
  Result<int16_t> ErrorCode() const { return Short(Member::kUserErrorCode); }
  Result<std::string> UserAt(int16_t index) const { return Text(Member::kUserAt, {S(index)}); }
  Result<std::string> UserRecordId(int16_t index) const { return Text(Member::kUserRecordId, {S(index)}); }
};

class ActFieldInfo : public ActObject {
 public:
  Result<bool> FieldFlag(int16_t field) const { return Bool(Member::kFieldFlag, {S(field)}); }
};

// Add hands the date over by reference, so date's storage must outlive the call. Item copies the
// entry at index into out.
class ActExceptionList : public ActObject {
 public:
  Result<bool> CallFailed() const { return Bool(Member::kExCallFailed); }
  Result<int16_t> ErrorCode() const { return Short(Member::kExErrorCode); }
  Result<void> RemoveAll() const { return Void(Member::kExRemoveAll); }
  Result<void> Add(Variant& date) const { return Void(Member::kExAdd, {Ref(date)}); }
  Result<int16_t> Count() const { return Short(Member::kExCount); }
  Result<void> Item(int16_t index, Variant& out) const { return Into(Member::kExItem, out, {S(index)}); }
};

}  // namespace translator::act
