// Every wrapper member against a recording IDispatch: DISPID, call kind, argument types in packed (reverse)
// order, the put's named argument, and the result coerced to the member's type.
#include "translator/act/act_dispatch.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace translator::act {
namespace {

namespace com = platform::com;

// Records the last Invoke and answers with a preset value.
class Recorder final : public platform::com::Object<Recorder, IDispatch> {
 public:
  // Reports zero type infos, so the recorder offers no type library and all behaviour sits in
  // Invoke.
  HRESULT GetTypeInfoCount(uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  // Type info and name lookup both refuse with E_NOTIMPL, so a wrapper passes only if it invokes
  // members by their fixed DISPID.
  HRESULT GetTypeInfo(uint32_t, uint32_t, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, char**, uint32_t, uint32_t, DISPID*) override { return E_NOTIMPL; }
  // Each call overwrites every recorded field, so only the last Invoke can be checked. Arguments
  // are kept in rgvarg order, which puts the last argument first. The answer is copied whenever
  // the caller passes a result slot, even when fail is set.
  HRESULT Invoke(DISPID member, const IID&, uint32_t, uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, uint32_t*) override {
    dispid = member;
    this->flags = flags;
    packed.clear();
    // rgvarg is read in storage order. For example, Lookup(26, "kim", 3) arrives as s3, tkim, s26.
    for (uint32_t i = 0; i < params->cArgs; ++i) packed.push_back(Render(params->rgvarg[i]));
    // Only a single named argument is recorded; with none, or more than one, named reads 0.
    named = params->cNamedArgs == 1 ? params->rgdispidNamedArgs[0] : 0;
    if (result) VariantCopy(result, &answer.raw());
    return fail;
  }
  // Renders a VARIANT as a type letter followed by its value: a short 3 is "s3", a BSTR "kim" is
  // "tkim", and a by-reference VARIANT holding date 45000.0 is "vd45000". Dates are truncated to
  // whole numbers. Any other type renders as "?" plus its vt number, so a mismatch shows up in the
  // failure message.
  static std::string Render(const VARIANT& v) {
    switch (v.vt) {
      case VT_I2: return "s" + std::to_string(v.iVal);
      case VT_I4: return "l" + std::to_string(v.lVal);
      case VT_BOOL: return v.boolVal ? "b1" : "b0";
      case VT_BSTR: return "t" + std::string(v.bstrVal);
      case VT_VARIANT | VT_BYREF: return "v" + Render(*v.pvarVal);
      case VT_DATE: return "d" + std::to_string(static_cast<int>(v.date));
      default: return "?" + std::to_string(v.vt);
    }
  }

  // The DISPID of the last Invoke.
  DISPID dispid = 0;
  uint16_t flags = 0;
  // The rendered arguments of the last Invoke, in rgvarg order.
  std::vector<std::string> packed;
  DISPID named = 0;
  // What Invoke copies into the caller's result; each row sets it through AnswerFor before
  // calling.
  Variant answer;
  // The HRESULT that every Invoke returns; once it is set to an error, each later call fails.
  HRESULT fail = S_OK;
};

// One wrapper of every kind, so any row's lambda can reach the wrapper it exercises.
struct Wrappers {
  ActDatabase db;
  ActContactView contacts;
  ActActivityView activities;
  ActEmailView email;
  ActNoteView notes;
  ActUserList users;
  ActFieldInfo info;
  ActExceptionList exceptions;
  // An in/out VARIANT. Puts and arguments render it as "vd45000", and rows that return a VARIANT
  // overwrite it with the answer 45000.5.
  Variant value = Variant::fromDate(45000.0);
};

// The R overloads turn each Result into one comparable string, and "error" whenever it holds no
// value.
std::string R(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error"; }
std::string R(const Result<int16_t>& r) { return r ? "short " + std::to_string(*r) : "error"; }
std::string R(const Result<int32_t>& r) { return r ? "long " + std::to_string(*r) : "error"; }
std::string R(const Result<std::string>& r) { return r ? "text " + *r : "error"; }
// A null DispatchPtr also counts as "error", so an object row passes only with a real pointer.
std::string R(const Result<DispatchPtr>& r) { return r && *r ? "object" : "error"; }
std::string R(const Result<void>& r) { return r ? "done" : "error"; }

using Call = std::function<std::string(Wrappers&)>;
// Short names for the call kinds, used in the row table.
constexpr uint16_t G = DISPATCH_PROPERTYGET, P = DISPATCH_PROPERTYPUT, M = DISPATCH_METHOD;

// One table entry: the wrapper call, plus the DISPID, call kind, rendered arguments and result
// kind it must produce.
struct Row {
  const char* member;  // the table row it exercises
  Call call;
  DISPID dispid;
  uint16_t flags;
  // For example, PutField(26, value) packs as vd45000, then s26.
  std::vector<std::string> packed;  // rgvarg as passed: a put's value first, then the arguments last first
  // The letter chooses both the recorder's answer (AnswerFor) and the expected text (Expected);
  // '-' expects "done".
  char result;                      // b s l t o v -
};

// What the recorder answers for each result type, and what the wrapper must make of it.
Variant AnswerFor(char result, IDispatch* self) {
  // Most answers deliberately have a different VARIANT type from the member's result, so the
  // wrapper's coercion is exercised. For example, 's' answers a long 7 and must read "short 7",
  // 'l' answers a short 9, and 't' answers a long 42 that must become "text 42".
  switch (result) {
    case 'b': return Variant(int32_t{5});      // any non-zero is true
    case 's': return Variant(int32_t{7});      // coerced to a short
    case 'l': return Variant(int16_t{9});      // coerced to a long
    case 't': return Variant(int32_t{42});     // coerced to text
    // The object answer is the recorder itself, so R sees a non-null pointer.
    case 'o': return Variant(self);
    case 'v': return Variant::fromDate(45000.5);
    default: return Variant();
  }
}
// The text R must produce from a correctly coerced answer. 'v' and '-' both fall to "done",
// because a VARIANT result comes back through the out-parameter rather than the Result.
std::string Expected(char result) {
  switch (result) {
    case 'b': return "true";
    case 's': return "short 7";
    case 'l': return "long 9";
    case 't': return "text 42";
    case 'o': return "object";
    default: return "done";
  }
}

// The table is built once as a function-local static, so the parameterised test, its test names
// and the coverage test all index the same rows.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"DbCallFailed", [](Wrappers& w) { return R(w.db.CallFailed()); }, 1101, G, {}, 'b'},
      {"DbIsOpen", [](Wrappers& w) { return R(w.db.IsOpen()); }, 1102, G, {}, 'b'},
      {"DbErrorCode", [](Wrappers& w) { return R(w.db.ErrorCode()); }, 1103, G, {}, 's'},
      {"DbUsers", [](Wrappers& w) { return R(w.db.Users()); }, 1105, G, {}, 'o'},
      {"DbContacts", [](Wrappers& w) { return R(w.db.Contacts()); }, 1106, G, {}, 'o'},
      {"DbActivities", [](Wrappers& w) { return R(w.db.Activities()); }, 1108, G, {}, 'o'},
      {"DbEmailAddresses", [](Wrappers& w) { return R(w.db.EmailAddresses()); }, 1109, G, {}, 'o'},
      {"DbNotesHistory", [](Wrappers& w) { return R(w.db.NotesHistory()); }, 1111, G, {}, 'o'},
      {"DbCurrentUser", [](Wrappers& w) { return R(w.db.CurrentUser()); }, 1113, G, {}, 't'},
      {"DbPhoneFormatting", [](Wrappers& w) { return R(w.db.SetPhoneFormatting(3)); }, 1116, P, {"s3"}, '-'},
      {"DbOpenDatabaseFile", [](Wrappers& w) { return R(w.db.OpenDatabaseFile("c.dbf")); }, 1117, M, {"tc.dbf"}, '-'},
      {"DbCloseDatabaseFile", [](Wrappers& w) { return R(w.db.CloseDatabaseFile()); }, 1118, M, {}, '-'},
      {"DbLogin", [](Wrappers& w) { return R(w.db.Login("ann", "pw")); }, 1120, M, {"tpw", "tann"}, '-'},
      {"DbVersionMajor", [](Wrappers& w) { return R(w.db.VersionMajor()); }, 1123, G, {}, 's'},
      {"DbVersionMinor", [](Wrappers& w) { return R(w.db.VersionMinor()); }, 1124, G, {}, 's'},
      {"ViewCallFailed", [](Wrappers& w) { return R(w.notes.CallFailed()); }, 202, G, {}, 'b'},
      {"ViewErrorCode", [](Wrappers& w) { return R(w.email.ErrorCode()); }, 203, G, {}, 's'},
      {"ViewFieldInfo", [](Wrappers& w) { return R(w.notes.FieldInfo()); }, 205, G, {}, 'o'},
      {"ViewCount", [](Wrappers& w) { return R(w.contacts.Count()); }, 207, G, {}, 'l'},
      {"ViewAtEnd", [](Wrappers& w) { return R(w.activities.AtEnd()); }, 209, G, {}, 'b'},
      {"ViewQueryText", [](Wrappers& w) { return R(w.contacts.SetQueryText("(q)")); }, 211, P, {"t(q)"}, '-'},
      {"ViewMoveFirst", [](Wrappers& w) { return R(w.contacts.MoveFirst()); }, 212, M, {}, '-'},
      {"ViewMoveNext", [](Wrappers& w) { return R(w.notes.MoveNext()); }, 215, M, {}, '-'},
      {"ViewGoToUniqueId", [](Wrappers& w) { return R(w.activities.GoToUniqueId("A1")); }, 217, M, {"tA1"}, '-'},
      {"ViewLookup", [](Wrappers& w) { return R(w.contacts.Lookup(26, "kim", 3)); }, 218, M, {"s3", "tkim", "s26"}, '-'},
      {"ViewOrderBy", [](Wrappers& w) { return R(w.notes.OrderBy(27, 1, 2, 3, 4, 5)); }, 219, M, {"s5", "s4", "s3", "s2", "s1", "s27"}, '-'},
      {"ViewRunQuery", [](Wrappers& w) { return R(w.contacts.RunQuery()); }, 220, M, {}, '-'},
      {"ContactAdd", [](Wrappers& w) { return R(w.contacts.AddContact()); }, 303, M, {}, '-'},
      {"ContactDelete", [](Wrappers& w) { return R(w.contacts.DeleteContact()); }, 304, M, {}, '-'},
      {"ContactEdit", [](Wrappers& w) { return R(w.contacts.EditContact()); }, 305, M, {}, '-'},
      {"ContactCommit", [](Wrappers& w) { return R(w.contacts.CommitContact()); }, 307, M, {}, 't'},
      {"ContactFieldGet", [](Wrappers& w) { return R(w.contacts.GetField(26, w.value)); }, 308, G, {"s26"}, 'v'},
      {"ContactFieldPut", [](Wrappers& w) { return R(w.contacts.PutField(26, w.value)); }, 308, P, {"vd45000", "s26"}, '-'},
      {"ActScheduledWith", [](Wrappers& w) { return R(w.activities.SetScheduledWith("C1")); }, 403, P, {"tC1"}, '-'},
      {"ActAdd", [](Wrappers& w) { return R(w.activities.AddActivity()); }, 404, M, {}, '-'},
      {"ActDelete", [](Wrappers& w) { return R(w.activities.DeleteActivity()); }, 405, M, {}, '-'},
      {"ActEdit", [](Wrappers& w) { return R(w.activities.EditActivity()); }, 406, M, {}, '-'},
      {"ActCommit", [](Wrappers& w) { return R(w.activities.CommitActivity()); }, 408, M, {}, 't'},
      {"ActFieldGet", [](Wrappers& w) { return R(w.activities.GetField(28, w.value)); }, 409, G, {"s28"}, 'v'},
      {"ActFieldPut", [](Wrappers& w) { return R(w.activities.PutField(29, w.value)); }, 409, P, {"vd45000", "s29"}, '-'},
      {"ActClear", [](Wrappers& w) { return R(w.activities.Clear()); }, 410, M, {}, 'b'},
      {"ActUnclear", [](Wrappers& w) { return R(w.activities.Unclear()); }, 411, M, {}, 'b'},
      {"ActIsCleared", [](Wrappers& w) { return R(w.activities.IsCleared()); }, 412, M, {}, 'b'},
      {"ActIsRecurring", [](Wrappers& w) { return R(w.activities.IsRecurring()); }, 413, M, {}, 'b'},
      {"ActIsTimeless", [](Wrappers& w) { return R(w.activities.IsTimeless()); }, 415, M, {}, 'b'},
      {"ActHasAlarm", [](Wrappers& w) { return R(w.activities.HasAlarm()); }, 416, M, {}, 'b'},
      {"ActSetTimeless", [](Wrappers& w) { return R(w.activities.SetTimeless(true)); }, 417, M, {"b1"}, '-'},
      {"ActRecurrenceKind", [](Wrappers& w) { return R(w.activities.RecurrenceKind()); }, 420, G, {}, 's'},
      {"ActHideType", [](Wrappers& w) { return R(w.activities.HideType(2)); }, 423, M, {"s2"}, '-'},
      {"ActShowAllTypes", [](Wrappers& w) { return R(w.activities.ShowAllTypes()); }, 424, M, {}, '-'},
      {"ActCalendarView", [](Wrappers& w) { return R(w.activities.CalendarView()); }, 431, M, {}, '-'},
      {"ActSetDailyRecurrence", [](Wrappers& w) { return R(w.activities.SetDailyRecurrence(3, w.value)); }, 439, M, {"vd45000", "l3"}, '-'},
      {"ActSetWeeklyRecurrence", [](Wrappers& w) { return R(w.activities.SetWeeklyRecurrence(2, 0x22, w.value)); }, 440, M, {"vd45000", "l34", "l2"}, '-'},
      {"ActSetMonthlyRecurrence", [](Wrappers& w) { return R(w.activities.SetMonthlyRecurrence(1, 4, 16, w.value)); }, 441, M, {"vd45000", "l16", "l4", "l1"}, '-'},
      {"ActRecurrenceWeeks", [](Wrappers& w) { return R(w.activities.RecurrenceWeeks()); }, 443, M, {}, 'l'},
      {"ActRecurrenceDays", [](Wrappers& w) { return R(w.activities.RecurrenceDays()); }, 444, M, {}, 'l'},
      {"ActRecurrenceFrequency", [](Wrappers& w) { return R(w.activities.RecurrenceFrequency()); }, 445, M, {}, 's'},
      {"ActRecurrenceEnd", [](Wrappers& w) { return R(w.activities.RecurrenceEnd(w.value)); }, 446, M, {}, 'v'},
      {"ActExceptions", [](Wrappers& w) { return R(w.activities.Exceptions()); }, 449, G, {}, 'o'},
      {"EmailAdd", [](Wrappers& w) { return R(w.email.AddEmail()); }, 803, M, {}, '-'},
      {"EmailEdit", [](Wrappers& w) { return R(w.email.EditEmail()); }, 805, M, {}, '-'},
      {"EmailCommit", [](Wrappers& w) { return R(w.email.CommitEmail()); }, 807, M, {}, 't'},
      {"EmailFieldGet", [](Wrappers& w) { return R(w.email.GetField(27, w.value)); }, 808, G, {"s27"}, 'v'},
      {"EmailFieldPut", [](Wrappers& w) { return R(w.email.PutField(25, w.value)); }, 808, P, {"vd45000", "s25"}, '-'},
      {"NoteAdd", [](Wrappers& w) { return R(w.notes.AddNote()); }, 703, M, {}, '-'},
      {"NoteDelete", [](Wrappers& w) { return R(w.notes.DeleteNote()); }, 704, M, {}, '-'},
      {"NoteCommit", [](Wrappers& w) { return R(w.notes.CommitNote()); }, 707, M, {}, 't'},
      {"NoteFieldGet", [](Wrappers& w) { return R(w.notes.GetField(26, w.value)); }, 708, G, {"s26"}, 'v'},
      {"NoteFieldPut", [](Wrappers& w) { return R(w.notes.PutField(27, w.value)); }, 708, P, {"vd45000", "s27"}, '-'},
      {"NoteReset", [](Wrappers& w) { return R(w.notes.ResetNotes()); }, 711, M, {}, '-'},
      {"NoteLoad", [](Wrappers& w) { return R(w.notes.LoadNotes()); }, 713, M, {}, '-'},
      {"NoteSelectContact", [](Wrappers& w) { return R(w.notes.SelectContact("C7")); }, 715, M, {"tC7"}, '-'},
      {"NoteEndSelection", [](Wrappers& w) { return R(w.notes.EndSelection()); }, 716, M, {}, '-'},
      {"UserCount", [](Wrappers& w) { return R(w.users.Count()); }, 1301, G, {}, 's'},
      {"UserErrorCode", [](Wrappers& w) { return R(w.users.ErrorCode()); }, 1303, G, {}, 's'},
      {"UserAt", [](Wrappers& w) { return R(w.users.UserAt(2)); }, 1306, G, {"s2"}, 't'},
      {"UserRecordId", [](Wrappers& w) { return R(w.users.UserRecordId(1)); }, 1309, G, {"s1"}, 't'},
      {"FieldFlag", [](Wrappers& w) { return R(w.info.FieldFlag(27)); }, 1019, G, {"s27"}, 'b'},
      {"ExCallFailed", [](Wrappers& w) { return R(w.exceptions.CallFailed()); }, 901, G, {}, 'b'},
      {"ExErrorCode", [](Wrappers& w) { return R(w.exceptions.ErrorCode()); }, 902, G, {}, 's'},
      {"ExRemoveAll", [](Wrappers& w) { return R(w.exceptions.RemoveAll()); }, 903, M, {}, '-'},
      {"ExAdd", [](Wrappers& w) { return R(w.exceptions.Add(w.value)); }, 905, M, {"vd45000"}, '-'},
      {"ExCount", [](Wrappers& w) { return R(w.exceptions.Count()); }, 907, G, {}, 's'},
      {"ExItem", [](Wrappers& w) { return R(w.exceptions.Item(3, w.value)); }, 908, M, {"s3"}, 'v'},
  };
  return rows;
}

// The parameter is an index into Rows().
class ActDispatchTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ActDispatchTest, InvokesItsMemberExactly) {
  const Row& row = Rows()[GetParam()];
  SCOPED_TRACE(row.member);
  auto recorder = Recorder::make();
  // The answer is set before any call, because Invoke copies it into the result on every call.
  recorder->answer = AnswerFor(row.result, recorder.get());
  Wrappers w;
  // Every wrapper is attached to the same recorder, so whichever wrapper the row calls lands in
  // it.
  for (ActObject* o : std::initializer_list<ActObject*>{&w.db, &w.contacts, &w.activities, &w.email, &w.notes, &w.users, &w.info, &w.exceptions}) {
    o->Attach(DispatchPtr(recorder.get()));
  }
  const std::string got = row.call(w);
  EXPECT_EQ(recorder->dispid, row.dispid);
  EXPECT_EQ(recorder->flags, row.flags);
  EXPECT_EQ(recorder->packed, row.packed);
  // A put must name its value with DISPID_PROPERTYPUT; every other call kind records 0 because it
  // passes no named argument.
  EXPECT_EQ(recorder->named, row.flags == P ? DISPID_PROPERTYPUT : 0);
  // For 'v' rows the date 45000.5 must replace the 45000.0 that w.value held before the call.
  if (row.result == 'v') {
    // A VARIANT result is handed over as it came.
    EXPECT_EQ(got, "done");
    EXPECT_EQ(w.value.type(), VT_DATE);
    EXPECT_EQ(w.value.raw().date, 45000.5);
  } else {
    EXPECT_EQ(got, Expected(row.result));
  }

  // A failed Invoke is an error, never a value.
  recorder->fail = DISP_E_EXCEPTION;
  // The answer is still copied on this second call, so "error" here shows that the wrapper checks
  // the HRESULT before the value.
  EXPECT_EQ(row.call(w), "error");
  // Clearing the answer drops the recorder's reference to itself before it goes out of scope.
  recorder->answer = Variant();  // an object answer holds the recorder itself
}

// Test names come from each row's member string, so those strings must be unique and valid test
// names.
INSTANTIATE_TEST_SUITE_P(AllMembers, ActDispatchTest, ::testing::Range<size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(Rows()[info.param].member); });

// This test checks one direction only: every kMembers name needs a row. A row whose member is
// absent from kMembers still passes.
TEST(ActDispatchTableTest, EveryMemberHasItsRow) {
  std::set<std::string> tested;
  for (const Row& row : Rows()) tested.insert(row.member);
  for (const MemberInfo& m : kMembers) EXPECT_TRUE(tested.count(m.name)) << m.name << " has no row";
}

TEST(ActDispatchTableTest, ResultOfTheWrongTypeIsAnError) {
  auto recorder = Recorder::make();
  ActContactView contacts;
  contacts.Attach(DispatchPtr(recorder.get()));
  // A text answer that cannot become a long must give an error rather than a value.
  recorder->answer = Variant("many");  // Count is a long
  EXPECT_FALSE(contacts.Count().ok());
  ActDatabase db;
  db.Attach(DispatchPtr(recorder.get()));
  // A long answer to an object member must also fail.
  recorder->answer = Variant(int32_t{1});  // Contacts is an object
  EXPECT_FALSE(db.Contacts().ok());
  // A wrapper that was never attached has no dispatch target, and its calls must report an error.
  ActDatabase detached;
  EXPECT_FALSE(detached.IsOpen().ok());
}

}  // namespace
}  // namespace translator::act
