// The access layer (OE5Source over WabStore) against the WAB32.DLL stand-in: listing, id texts, the field
// rules (gender, the e-mail list rules for new and existing contacts), and the failures that must never pass
// as success or reach another contact.
#include <gtest/gtest.h>

#include "connectors/addressbook/codes.h"
#include "connectors/addressbook/oe5_source.h"
#include "outside/wab32/fixture.h"
#include "platform/registry/registry.h"
#include "testing/home.h"
#include "testing/matchers.h"

namespace addressbook {
namespace {

namespace reg = platform::reg;
using namespace outside::wab32;
using Strings = std::vector<std::string>;

// Each test installs the library files into the current home and opens a Fixture. wab_ seeds and
// inspects contacts directly in the address book, and source_ is the OE5Source being tested. The
// checks compare what source_ reports with what the fixture says was stored.
class AccessTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    auto installed = install(platform::Home::current(), NIMBO_STANDIN_DIR);
    ASSERT_TRUE(installed.ok()) << installed.error().text();
    auto f = Fixture::open();
    ASSERT_TRUE(f.ok());
    wab_.emplace(std::move(*f));
  }
  // Adds a contact through the fixture, not through source_. On failure it records a non-fatal
  // failure and returns a default Id so the test keeps going. The id is empty by default; a test
  // may pass explicit id bytes.
  Id contact(Props props, std::string_view id = {}) {
    auto made = wab_->addContact(props, id);
    EXPECT_TRUE(made.ok()) << made.error().text();
    return made.ok() ? *made : Id();
  }
  // Both steps use ASSERT. In a helper, a failed ASSERT only returns from the helper, so the
  // calling test goes on and reports its own failures. Section 3 is the only type the tests
  // accept; type 0 gives kHrWrongSection.
  void begin() {
    auto opened = source_.open();
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    auto begun = source_.beginSection(3, false);
    ASSERT_TRUE(begun.ok()) << begun.error().text();
  }
  // Returns "<null>" when readField leaves the pointer null. This keeps "no value returned" apart
  // from an empty string, which is what a missing property or an unknown label reads as.
  std::string read(std::string_view label) {
    char* value = nullptr;
    EXPECT_EQ(source_.readField(label, &value), S_OK);
    return value ? value : "<null>";
  }
  // An empty text stands for a null id, as for a new contact before its commit.
  std::string currentId() {
    char* id = nullptr;
    EXPECT_EQ(source_.getCurrentEntryId(&id), S_OK);
    return id ? id : "";
  }
  // Reads the properties actually stored for the id text, so checks see what was saved rather than
  // what source_ reports back.
  Props props(const std::string& idHex) {
    auto p = wab_->props(*idBytes(idHex));
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : Props{};
  }
  // Uses create rather than open, so the key under CurrentUser need not exist beforehand.
  static void setUserDword(const char* key, const char* name, uint32_t value) {
    auto k = reg::Key::create(reg::Root::CurrentUser, key);
    ASSERT_TRUE(k.ok());
    ASSERT_TRUE(k->setDword(name, value).ok());
  }

  // Held in an optional because the Fixture can only be opened in SetUp, after install succeeds.
  std::optional<Fixture> wab_;
  OE5Source source_;
};

// The Friends list sits between the two contacts, yet the count is 2 and iteration goes Ann then
// Bob. After the last record, nextRecord returns kHrNoMoreRecords and sets status to 0.
TEST_F(AccessTest, ListsTheContactsAndSkipsDistributionLists) {
  contact({{PR_DISPLAY_NAME, std::string("Ann")}});
  ASSERT_TRUE(wab_->addList("Friends").ok());
  contact({{PR_DISPLAY_NAME, std::string("Bob")}});
  begin();
  int32_t count = -1, status = -1;
  ASSERT_EQ(source_.getRecordCount(&count), S_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(source_.nextRecord(&status), S_OK);
  EXPECT_EQ(read("1 PR_DISPLAY_NAME"), "Ann");
  ASSERT_EQ(source_.nextRecord(&status), S_OK);
  EXPECT_EQ(read("1 PR_DISPLAY_NAME"), "Bob");
  EXPECT_EQ(source_.nextRecord(&status), kHrNoMoreRecords);
  EXPECT_EQ(status, 0);
}

// The explicit id is three bytes including a trailing zero, so its text is "01AB00": two hex
// digits per byte, every byte kept. Lower-case digits select the same contact.
TEST_F(AccessTest, AnIdTextSelectsTheSameContactAndBadTextsSelectNone) {
  contact({{PR_DISPLAY_NAME, std::string("Ann")}}, std::string("\x01\xAB\x00", 3));
  contact({{PR_DISPLAY_NAME, std::string("Bob")}});
  begin();
  int32_t status = 0;
  ASSERT_EQ(source_.nextRecord(&status), S_OK);
  EXPECT_EQ(currentId(), "01AB00");
  ASSERT_EQ(source_.nextRecord(&status), S_OK);  // Bob is current now
  ASSERT_EQ(source_.selectEntry("01AB00"), S_OK);
  EXPECT_EQ(read("1 PR_DISPLAY_NAME"), "Ann");
  ASSERT_EQ(source_.selectEntry("01ab00"), S_OK);
  // The bad texts are odd length, a non-hex digit, empty, and well-formed but unknown. After each
  // one nothing is current, so a read gives "" and a write gives kHrFieldNotStored.
  for (const char* bad : {"01AB0", "01AG00", "", "01AB01"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(FAILED(source_.selectEntry(bad)));
    // Nothing is current: a write stores nothing anywhere.
    EXPECT_EQ(source_.writeField("7 PR_COMPANY_NAME", "Acme"), kHrFieldNotStored);
    EXPECT_EQ(read("1 PR_DISPLAY_NAME"), "");
  }
  EXPECT_EQ(props("01AB00").count(PR_COMPANY_NAME), 0u);
}

// Ann has no PR_GENDER and reads as "". Writing "1" stores the integer 1. Writing "" removes the
// property instead of storing 0.
TEST_F(AccessTest, GenderReadsAndWritesAsADecimalNumber) {
  Id none = contact({{PR_DISPLAY_NAME, std::string("Ann")}});
  Id two = contact({{PR_DISPLAY_NAME, std::string("Bob")}, {PR_GENDER, int64_t{2}}});
  begin();
  ASSERT_EQ(source_.selectEntry(idText(none).c_str()), S_OK);
  EXPECT_EQ(read("6 PR_GENDER"), "");
  ASSERT_EQ(source_.writeField("6 PR_GENDER", "1"), S_OK);
  EXPECT_EQ(std::get<int64_t>(props(idText(none)).at(PR_GENDER)), 1);
  EXPECT_EQ(read("6 PR_GENDER"), "1");
  ASSERT_EQ(source_.selectEntry(idText(two).c_str()), S_OK);
  EXPECT_EQ(read("6 PR_GENDER"), "2");
  ASSERT_EQ(source_.writeField("6 PR_GENDER", ""), S_OK);  // no gender, never a stored 0
  EXPECT_EQ(props(idText(two)).count(PR_GENDER), 0u);
}

// Reading and writing the three e-mail fields of an existing contact, by its list and its primary address.
TEST_F(AccessTest, EmailRulesOnExistingContacts) {
  // The expected values for one contact: list is its starting PR_CONTACT_EMAIL_ADDRESSES (nullopt
  // for none), and primary is its PR_EMAIL_ADDRESS ("" for none). read30 and read31 are what
  // fields 30 and 31 show. after and primaryAfter are the stored results of writing value to
  // field.
  struct Case {
    const char* name;
    std::optional<Strings> list;
    std::string primary;
    std::string read30, read31;
    int field;
    std::string value;
    std::optional<Strings> after;
    std::string primaryAfter;
  };
  // Fields 30 and 31 show the first two list entries that are not the primary. For example,
  // a,b,c,d with primary c reads a and b. A write replaces the matching place: writing 31 "y"
  // there gives a,y,c,d. Missing places are padded with "", so writing 31 "y" on [a] with primary
  // a gives a,"",y. Field 29 replaces every copy of the primary in the list and never creates a
  // list.
  const std::vector<Case> cases = {
      {"primary first of three, second changes", Strings{"a", "b", "c"}, "a", "b", "c", 30, "x", Strings{"a", "x", "c"}, "a"},
      {"primary first of three, third changes", Strings{"a", "b", "c"}, "a", "b", "c", 31, "y", Strings{"a", "b", "y"}, "a"},
      {"primary elsewhere, third takes place 1", Strings{"a", "b", "c", "d"}, "c", "a", "b", 31, "y", Strings{"a", "y", "c", "d"}, "c"},
      {"two values, second replaced in place", Strings{"b", "a"}, "a", "b", "", 30, "x", Strings{"x", "a"}, "a"},
      {"a list without the primary shows both", Strings{"abcde", "x"}, "", "abcde", "x", 30, "abcde2",
       Strings{"abcde2", "x"}, ""},
      {"a list without the primary: the third is its second place", Strings{"abcde", "x"}, "p", "abcde", "x", 31, "y",
       Strings{"abcde", "y"}, "p"},
      {"one other value, third added", Strings{"b"}, "a", "b", "", 31, "y", Strings{"b", "y"}, "a"},
      {"primary last of four, none dropped", Strings{"b", "c", "d", "a"}, "a", "b", "c", 30, "x",
       Strings{"x", "c", "d", "a"}, "a"},
      {"one value, third", Strings{"a"}, "a", "", "", 31, "y", Strings{"a", "", "y"}, "a"},
      {"empty list, second", Strings{}, "", "", "", 30, "x", Strings{"", "x"}, ""},
      {"no list, second builds one", std::nullopt, "a", "", "", 30, "x", Strings{"a", "x"}, "a"},
      {"no list, third builds one", std::nullopt, "a", "", "", 31, "y", Strings{"a", "", "y"}, "a"},
      {"primary replaced in the list", Strings{"a", "b", "a", "d"}, "a", "b", "a", 29, "z", Strings{"z", "b", "z", "d"}, "z"},
      {"primary without list keeps none", std::nullopt, "a", "", "", 29, "z", std::nullopt, "z"},
  };
  // Each case makes its own contact, calls begin() again and ends with close(0), so no case sees
  // the state of another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Props p{{PR_DISPLAY_NAME, std::string("Ann")}};
    if (!c.primary.empty()) p[PR_EMAIL_ADDRESS] = c.primary;
    if (c.list) p[PR_CONTACT_EMAIL_ADDRESSES] = *c.list;
    Id id = contact(p);
    begin();
    ASSERT_EQ(source_.selectEntry(idText(id).c_str()), S_OK);
    EXPECT_EQ(read("29 PR_EMAIL_ADDRESS"), c.primary);
    EXPECT_EQ(read("30 PR_2_EMAIL_ADDRESSES"), c.read30);
    EXPECT_EQ(read("31 PR_3_EMAIL_ADDRESS"), c.read31);
    const std::string label = c.field == 29 ? "29 PR_EMAIL_ADDRESS" : c.field == 30 ? "30 PR_2_EMAIL_ADDRESSES" : "31 PR_3_EMAIL_ADDRESS";
    ASSERT_EQ(source_.writeField(label, c.value), S_OK);
    Props stored = props(idText(id));
    if (c.after) {
      ASSERT_EQ(stored.count(PR_CONTACT_EMAIL_ADDRESSES), 1u);
      EXPECT_EQ(std::get<Strings>(stored.at(PR_CONTACT_EMAIL_ADDRESSES)), *c.after);
      // PR_CONTACT_ADDRTYPES is checked only when the list was created or changed length. In that
      // case it must hold one "SMTP" per entry.
      if (!c.list || c.list->size() != c.after->size()) {
        EXPECT_EQ(std::get<Strings>(stored.at(PR_CONTACT_ADDRTYPES)), Strings(c.after->size(), "SMTP"));
      }
    } else {
      EXPECT_EQ(stored.count(PR_CONTACT_EMAIL_ADDRESSES), 0u);
    }
    // An absent primary address counts as "" to match primaryAfter.
    std::string primary = stored.count(PR_EMAIL_ADDRESS) ? std::get<std::string>(stored.at(PR_EMAIL_ADDRESS)) : "";
    EXPECT_EQ(primary, c.primaryAfter);
    source_.close(0);
  }
}

// A new contact gets its list from the primary address; the next contact written keeps its own list; the
// second e-mail is measured against the current contact's primary address, not one read before. The new
// contact is stored whole at the commit, never before.
TEST_F(AccessTest, EmailRulesOnNewContactsTouchOnlyTheContactMade) {
  Id old = contact({{PR_DISPLAY_NAME, std::string("Old")},
                    {PR_EMAIL_ADDRESS, std::string("a")},
                    {PR_CONTACT_EMAIL_ADDRESSES, Strings{"a", "b", "c"}}});
  Id other = contact({{PR_EMAIL_ADDRESS, std::string("p")}, {PR_CONTACT_EMAIL_ADDRESSES, Strings{"p", "q"}}});
  begin();
  // The entry count stays at 2 until commit: the new contact's fields are kept by source_ and
  // stored only at the commit. Its id is empty until then.
  source_.beginRecord();
  ASSERT_EQ(source_.newEntry(), S_OK);
  EXPECT_EQ(currentId(), "");  // no id before it is stored
  ASSERT_EQ(source_.writeField("29 PR_EMAIL_ADDRESS", "n1"), S_OK);
  ASSERT_EQ(source_.writeField("30 PR_2_EMAIL_ADDRESSES", "n2"), S_OK);
  ASSERT_EQ(source_.writeField("31 PR_3_EMAIL_ADDRESS", "n3"), S_OK);
  EXPECT_EQ(read("30 PR_2_EMAIL_ADDRESSES"), "n2");
  EXPECT_EQ(wab_->entries()->size(), 2u);
  ASSERT_EQ(source_.commit(), S_OK);
  const std::string made = currentId();
  // 16 hex digits make the full 8-byte id that commit returns, and selectEntry accepts it again.
  EXPECT_EQ(made.size(), 16u);  // the whole 8-byte id
  EXPECT_EQ(wab_->entries()->size(), 3u);
  EXPECT_EQ(read("31 PR_3_EMAIL_ADDRESS"), "n3");
  Props p = props(made);
  EXPECT_EQ(std::get<Strings>(p.at(PR_CONTACT_EMAIL_ADDRESSES)), (Strings{"n1", "n2", "n3"}));
  EXPECT_EQ(std::get<Strings>(p.at(PR_CONTACT_ADDRTYPES)), Strings(3, "SMTP"));
  // The expected display name of the new contact is "m ", as the shown assertion requires.
  EXPECT_EQ(std::get<std::string>(p.at(PR_DISPLAY_NAME)), "m ");
  ASSERT_EQ(source_.selectEntry(made.c_str()), S_OK);  // the whole id finds it again

  // Writing primary "z" on Old replaces the "a" at the head of its list too, giving z,b,c.
  source_.beginRecord();
  ASSERT_EQ(source_.selectEntry(idText(old).c_str()), S_OK);
  EXPECT_EQ(read("29 PR_EMAIL_ADDRESS"), "a");
  ASSERT_EQ(source_.writeField("29 PR_EMAIL_ADDRESS", "z"), S_OK);
  EXPECT_EQ(*wab_->emails(old), (Strings{"z", "b", "c"}));

  // Other's field 30 reads "q" because it is measured against Other's own primary "p", not the "a"
  // or "z" handled before.
  ASSERT_EQ(source_.selectEntry(idText(other).c_str()), S_OK);
  EXPECT_EQ(read("30 PR_2_EMAIL_ADDRESSES"), "q");
}

TEST_F(AccessTest, LabelsWithoutANumberOrProperty) {
  Id id = contact({{PR_DISPLAY_NAME, std::string("Ann")}});
  begin();
  ASSERT_EQ(source_.selectEntry(idText(id).c_str()), S_OK);
  // Labels that lack a leading number or a known property read as "" and are accepted on write,
  // yet nothing is stored. The properties still count 1, only the display name.
  for (const char* label : {"_UniqueID", "2 PR_ENTRYID", "34 X", "", "PR_X 5"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(read(label), "");
    EXPECT_EQ(source_.writeField(label, "x"), S_OK);
  }
  EXPECT_EQ(props(idText(id)).size(), 1u);
  // A 70,000-character name is accepted on write but reads back as 65,534 characters.
  std::string longName(70000, 'n');
  ASSERT_EQ(source_.writeField("1 PR_DISPLAY_NAME", longName), S_OK);
  EXPECT_EQ(read("1 PR_DISPLAY_NAME").size(), 65534u);
}

// A well-formed unknown id and a non-hex text both return S_OK and delete nothing. Deleting Ann
// while Bob is current removes only Ann.
TEST_F(AccessTest, DeletingAnUnknownIdDeletesNothing) {
  Id ann = contact({{PR_DISPLAY_NAME, std::string("Ann")}});
  Id bob = contact({{PR_DISPLAY_NAME, std::string("Bob")}});
  begin();
  ASSERT_EQ(source_.selectEntry(idText(bob).c_str()), S_OK);
  EXPECT_EQ(source_.deleteEntry("AB5E000100000063"), S_OK);
  EXPECT_EQ(source_.deleteEntry("XYZ"), S_OK);
  EXPECT_EQ(wab_->entries()->size(), 2u);
  EXPECT_EQ(source_.deleteEntry(idText(ann).c_str()), S_OK);
  ASSERT_EQ(wab_->entries()->size(), 1u);
  EXPECT_EQ(wab_->entries()->front().first, bob);
}

// A failed SetProps or SaveChanges is a write that did not happen; a failed create leaves no contact current.
TEST_F(AccessTest, FailedLibraryCallsAreFailures) {
  Id id = contact({{PR_DISPLAY_NAME, std::string("Ann")}});
  begin();
  ASSERT_EQ(source_.selectEntry(idText(id).c_str()), S_OK);
  for (const char* call : {"wab.SetProps", "wab.SaveChanges"}) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(wab_->faults().add(std::string("fault ") + call + " 1 fail").ok());
    EXPECT_EQ(source_.writeField("7 PR_COMPANY_NAME", "Acme"), kHrFieldNotStored);
    // The pointer call + 4 skips the "wab." prefix, so "wab.SetProps" is looked for as "SetProps"
    // in lastError.
    EXPECT_NE(source_.lastError().find(call + 4), std::string::npos) << source_.lastError();
    EXPECT_EQ(props(idText(id)).count(PR_COMPANY_NAME), 0u);
  }
  // With CreateEntry failing, newEntry gives kHrWriteFailed and nothing is current, so the next
  // write stores nothing.
  ASSERT_TRUE(wab_->faults().add("fault wab.CreateEntry 1 fail").ok());
  EXPECT_EQ(source_.newEntry(), kHrWriteFailed);
  EXPECT_EQ(source_.writeField("7 PR_COMPANY_NAME", "Acme"), kHrFieldNotStored);
  EXPECT_EQ(wab_->entries()->size(), 1u);
  // A new contact whose save fails, or that is left before its commit, leaves nothing behind.
  ASSERT_EQ(source_.newEntry(), S_OK);
  ASSERT_EQ(source_.writeField("3 PR_SURNAME", "Roe"), S_OK);
  ASSERT_TRUE(wab_->faults().add("fault wab.SaveChanges 1 fail").ok());
  EXPECT_EQ(source_.commit(), kHrWriteFailed);
  EXPECT_NE(source_.lastError().find("saving a new contact"), std::string::npos) << source_.lastError();
  EXPECT_EQ(source_.writeField("7 PR_COMPANY_NAME", "Acme"), kHrFieldNotStored);
  // Selecting another contact before the commit drops the new entry. The commit then returns S_OK
  // and the count stays 1.
  ASSERT_EQ(source_.newEntry(), S_OK);
  ASSERT_EQ(source_.writeField("3 PR_SURNAME", "Fox"), S_OK);
  ASSERT_EQ(source_.selectEntry(idText(id).c_str()), S_OK);
  EXPECT_EQ(source_.commit(), S_OK);
  EXPECT_EQ(wab_->entries()->size(), 1u);
}

TEST_F(AccessTest, AnAddressBookThatCannotBeReadIsNeverAnEmptyOne) {
  contact({{PR_DISPLAY_NAME, std::string("Ann")}});
  // A WABOpen fault must fail open with MAPI_E_CALL_FAILED and name WABOpen, rather than act as an
  // empty address book.
  ASSERT_TRUE(wab_->faults().add("fault wab.WABOpen 1 fail").ok());
  auto opened = source_.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened, ::testing::FailsWith(static_cast<uint32_t>(MAPI_E_CALL_FAILED), "WABOpen"));

  // The fault is set for one call. The first beginSection fails on it, and the retry succeeds.
  ASSERT_TRUE(wab_->faults().add("fault wab.QueryRows 1 fail").ok());
  ASSERT_TRUE(source_.open().ok());
  EXPECT_FALSE(source_.beginSection(3, false).ok());
  ASSERT_TRUE(source_.beginSection(3, false).ok());

  // With DLLPath deleted under LocalMachine, a fresh OE5Source fails to open with kNotFound and
  // names DLLPath.
  ASSERT_TRUE(reg::Key::open(reg::Root::LocalMachine, "Software\\Microsoft\\WAB", reg::Access::Full)->deleteTree("DLLPath").ok());
  OE5Source other;
  auto missing = other.open();
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing, ::testing::FailsWith(platform::errc::kNotFound, "DLLPath"));
}

// Closing releases the store; the next pass opens it again, and nothing crashes in between.
TEST_F(AccessTest, APassAfterCloseOpensTheAddressBookAgain) {
  contact({{PR_DISPLAY_NAME, std::string("Ann")}});
  begin();
  // After close, record, read and write calls all fail. beginSection(3, true) then works without
  // another open().
  EXPECT_EQ(source_.close(0), S_OK);
  int32_t status = 0;
  char* value = nullptr;
  EXPECT_TRUE(FAILED(source_.nextRecord(&status)));
  EXPECT_TRUE(FAILED(source_.readField("1 PR_DISPLAY_NAME", &value)));
  EXPECT_TRUE(FAILED(source_.writeField("1 PR_DISPLAY_NAME", "x")));
  ASSERT_TRUE(source_.beginSection(3, true).ok());
  ASSERT_EQ(source_.nextRecord(&status), S_OK);
  EXPECT_EQ(read("1 PR_DISPLAY_NAME"), "Ann");
}

TEST_F(AccessTest, SectionTypeUseOutlookAndProfile) {
  ASSERT_TRUE(source_.open().ok());
  auto wrong = source_.beginSection(0, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(static_cast<HRESULT>(wrong.error().code), kHrWrongSection);
  // UseOutlook 0 lets the section begin; UseOutlook 1 refuses it with kHrOtherClient.
  setUserDword("Software\\Microsoft\\WAB\\WAB4", "UseOutlook", 0);
  EXPECT_TRUE(source_.beginSection(3, false).ok());
  setUserDword("Software\\Microsoft\\WAB\\WAB4", "UseOutlook", 1);
  auto refused = source_.beginSection(3, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(static_cast<HRESULT>(refused.error().code), kHrOtherClient);

  setUserDword("Software\\Fero Technology\\OE5Area", "Profile", 0);
  ASSERT_TRUE(source_.open().ok());
  // The journal holds exactly two WABOpen calls, one per open(), so beginSection did not reopen.
  // The second call, after Profile was set to 0, uses flags 0.
  auto j = wab_->journal().entries("wab.WABOpen");
  ASSERT_TRUE(j.ok());
  ASSERT_EQ(j->size(), 2u);
  EXPECT_EQ((*j)[0].args, "flags=0x00400000");  // no "Profile": the profile's address book
  EXPECT_EQ((*j)[1].args, "flags=0x00000000");
}

}  // namespace
}  // namespace addressbook
