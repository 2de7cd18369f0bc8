/*
 * Exercises the registry's Key API against its database file: the statuses returned for missing,
 * malformed, deleted, read-only, empty and denied input, case-insensitive names that keep their
 * first spelling, enumeration order, exact value bytes, tree deletion, key info, transactions and
 * error texts. The status cases run in order against one shared fixture key, so a case can see
 * what earlier cases left behind. Several tests fork children that open connections of their own
 * and take turns through pipes, or die at a fault-injection point, to check what each process sees
 * of the other's writes, deletes and snapshots. The last tests open the file directly to check the
 * schema stamp and how a damaged file is handled.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/base/home_path.h"
#include "platform/base/result.h"
#include "platform/registry/settings.h"
#include "testing/home.h"

namespace platform::reg {
namespace {

// Copies the characters as raw bytes with no terminator, so bytes("ABC") has size 3.
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Turns one sub-key enumeration into a string: the name on status 0, or the status in angle
// brackets, so a test can compare either outcome with one EXPECT_EQ.
std::string subkeyAt(const Key& k, uint32_t i) {
  std::array<char, 300> name{};
  uint32_t len = 0;
  // The 300-byte buffer holds any name within the 255-byte component limit that the status table
  // checks.
  uint32_t st = k.enumSubkey(i, name, len);
  return st == 0 ? std::string(name.data(), len) : "<" + std::to_string(st) + ">";
}

// Value counterpart of subkeyAt. The data buffer holds only 64 bytes, so a longer value would give
// its too-small status in brackets rather than its name.
std::string valueAt(const Key& k, uint32_t i) {
  std::array<char, 300> name{};
  std::array<uint8_t, 64> data{};
  ValueRead read;
  uint32_t st = k.enumValue(i, name, data, read);
  // nameLength is used as the count of name bytes, in the same way subkeyAt uses len.
  return st == 0 ? std::string(name.data(), read.nameLength) : "<" + std::to_string(st) + ">";
}

// HKCU\Software\Test with a few values and sub-keys, the fixture of the status table.
Key makeFixture() {
  // Sub-keys enumerate by name ignoring case, so Leaf is index 0 and Parent index 1. Values
  // enumerate in creation order, so One is 0, Ten 1, Raw 2, Num 3, and index 4 is past the end.
  auto k = Key::create(Root::CurrentUser, "Software\\Test");
  EXPECT_TRUE(k.ok()) << k.error().text();
  EXPECT_TRUE(k->setString("One", "1").ok());
  EXPECT_TRUE(k->setString("Ten", "10").ok());
  EXPECT_TRUE(k->setValue("Raw", Type::String, bytes("ABC")).ok());  // stored without NUL
  EXPECT_TRUE(k->setDword("Num", 0x64617465).ok());
  EXPECT_TRUE(k->createSubkey("Parent\\Child").ok());
  EXPECT_TRUE(k->createSubkey("Leaf").ok());
  // Moves the Key out of the result so the table runs against one live handle.
  return std::move(*k);
}

// One case of the status table: its name feeds SCOPED_TRACE, run acts on the shared fixture, and
// expected is the status it must return. A run returns 99u when its own setup fails, a value none
// of the expected statuses uses.
struct StatusRow {
  const char* name;
  std::function<uint32_t(Key&)> run;
  uint32_t expected;
};

TEST(Registry, StatusTable) {
  Key fixture = makeFixture();
  const std::vector<StatusRow> rows = {
      {"open of a missing key", [](Key&) { return Key::open(Root::CurrentUser, "Software\\Missing").code(); },
       errc::kNotFound},
      {"open below a missing key",
       [](Key&) { return Key::open(Root::CurrentUser, "Software\\Missing\\Deeper").code(); }, errc::kNotFound},
      {"open never creates",
       [](Key&) {
         (void)Key::open(Root::CurrentUser, "Software\\Ghost");
         // The first open, made without an access argument, must leave no key behind, so this
         // read-only open still finds nothing.
         return Key::open(Root::CurrentUser, "Software\\Ghost", Access::Read).code();
       },
       errc::kNotFound},
      {"create makes the keys on the way",
       [](Key&) {
         // Create makes Software\A and Software\A\B on the way to C, so opening the middle key
         // succeeds.
         if (!Key::create(Root::CurrentUser, "Software\\A\\B\\C")) return 99u;
         return Key::open(Root::CurrentUser, "Software\\A\\B").code();
       },
       0},
      {"open ignores case", [](Key&) { return Key::open(Root::CurrentUser, "SOFTWARE\\tEsT").code(); }, 0},
      {"hives are independent", [](Key&) { return Key::open(Root::Users, "Software\\Test").code(); },
       errc::kNotFound},
      {"value names ignore case",
       [](Key& k) {
         // Eight bytes hold "1" with its NUL, so only the case-blind name lookup can fail here.
         uint8_t buf[8];
         return k.queryValue("oNe", buf).status;
       },
       0},
      {"empty path component", [](Key&) { return Key::open(Root::CurrentUser, "Software\\\\Test").code(); },
       errc::kBadParameter},
      {"a trailing backslash is ignored", [](Key&) { return Key::open(Root::CurrentUser, "Software\\Test\\").code(); },
       0},
      {"more than 512 levels",
       [](Key&) {
         // Software plus 512 "\d" parts gives 513 levels, one more than the limit the row's name
         // gives.
         std::string deep = "Software";
         for (int i = 0; i < 512; ++i) deep += "\\d";
         // Create must refuse the path before making any level of it.
         return Key::create(Root::CurrentUser, deep).code();
       },
       errc::kBadParameter},
      {"name component over 255 bytes",
       [](Key&) { return Key::create(Root::CurrentUser, "Software\\" + std::string(256, 'x')).code(); },
       errc::kBadParameter},
      {"missing value",
       [](Key& k) {
         uint8_t buf[8];
         return k.queryValue("Nothing", buf).status;
       },
       errc::kNotFound},
      {"getDword of a string", [](Key& k) { return k.getDword("One").code(); }, errc::kBadFormat},
      {"getString of a dword", [](Key& k) { return k.getString("Num").code(); }, errc::kBadFormat},
      {"2-byte read of \"1\" fits",
       [](Key& k) {
         // 0xEE marks bytes the call leaves alone. "1" is stored as '1' then NUL, exactly 2 bytes,
         // so it fits.
         uint8_t buf[2] = {0xEE, 0xEE};
         QueryResult r = k.queryValue("One", buf);
         EXPECT_EQ(r.size, 2u);
         EXPECT_EQ(r.type, Type::String);
         EXPECT_EQ(buf[0], '1');
         EXPECT_EQ(buf[1], 0);
         return r.status;
       },
       0},
      {"2-byte read of \"10\" is too small and leaves the buffer",
       [](Key& k) {
         // "10" with its NUL needs 3 bytes, one more than buf holds: the call reports the size it
         // needs and writes nothing.
         uint8_t buf[2] = {0xEE, 0xEE};
         QueryResult r = k.queryValue("Ten", buf);
         EXPECT_EQ(r.size, 3u);
         EXPECT_EQ(buf[0], 0xEE);
         EXPECT_EQ(buf[1], 0xEE);
         return r.status;
       },
       errc::kMoreData},
      {"a NUL-less string keeps its size",
       [](Key& k) {
         // The buffer starts zeroed, so buf[3] stays 0 only if just the 3 stored bytes are
         // written.
         uint8_t buf[8] = {};
         QueryResult r = k.queryValue("Raw", buf);
         EXPECT_EQ(r.size, 3u);
         EXPECT_EQ(buf[3], 0) << "queryValue must add no terminator";
         return r.status;
       },
       0},
      {"size query with no buffer",
       [](Key& k) {
         // An empty buffer asks for the size only: 3 for "10" with its NUL.
         QueryResult r = k.queryValue("Ten", {});
         EXPECT_EQ(r.size, 3u);
         return r.status;
       },
       0},
      {"sub-key enumeration: name buffer too small",
       [](Key& k) {
         // Filled with '#' to show that nothing is written when the name doesn't fit.
         std::array<char, 4> name;
         name.fill('#');
         uint32_t len = 0;
         uint32_t st = k.enumSubkey(0, name, len);  // "Leaf" needs 5 with the NUL
         // The needed length counts the NUL, 4 letters plus 1.
         EXPECT_EQ(len, 5u);
         EXPECT_EQ(std::string(name.data(), 4), "####");
         return st;
       },
       errc::kMoreData},
      {"sub-key enumeration past the end",
       [](Key& k) {
         // The fixture has two sub-keys at this point, so index 2 is the first past the end.
         std::array<char, 64> name;
         uint32_t len = 0;
         return k.enumSubkey(2, name, len);
       },
       errc::kNoMoreItems},
      {"value enumeration: data buffer too small leaves both buffers",
       [](Key& k) {
         // Sixteen bytes would hold the name "Ten", so only the 2-byte data buffer is too small.
         std::array<char, 16> name;
         name.fill('#');
         std::array<uint8_t, 2> data = {0xEE, 0xEE};
         ValueRead read;
         // Neither buffer may be partly filled when one of them is too small.
         uint32_t st = k.enumValue(1, name, data, read);  // "Ten" = "10\0"
         EXPECT_EQ(read.size, 3u);
         EXPECT_EQ(name[0], '#');
         EXPECT_EQ(data[0], 0xEE);
         return st;
       },
       errc::kMoreData},
      {"value enumeration: name buffer too small leaves both buffers",
       [](Key& k) {
         // Three bytes can't hold "Ten" plus NUL, while 16 data bytes would hold the value.
         std::array<char, 3> name;
         name.fill('#');
         std::array<uint8_t, 16> data;
         data.fill(0xEE);
         ValueRead read;
         uint32_t st = k.enumValue(1, name, data, read);
         // As for sub-keys, the reported name length counts the NUL.
         EXPECT_EQ(read.nameLength, 4u);
         EXPECT_EQ(name[0], '#');
         EXPECT_EQ(data[0], 0xEE);
         return st;
       },
       errc::kMoreData},
      {"enumeration goes on after more-data",
       [](Key& k) {
         // Two bytes can't hold "Leaf", so index 0 fails. The next index must still answer, which
         // shows that a failed index leaves no state that breaks later calls.
         std::array<char, 2> small;
         uint32_t len = 0;
         EXPECT_EQ(k.enumSubkey(0, small, len), errc::kMoreData);
         return subkeyAt(k, 1) == "Parent" ? 0u : 99u;
       },
       0},
      {"value enumeration past the end",
       [](Key& k) {
         std::array<char, 16> name;
         std::array<uint8_t, 16> data;
         ValueRead read;
         // Index 4 follows the four values One, Ten, Raw and Num.
         return k.enumValue(4, name, data, read);
       },
       errc::kNoMoreItems},
      {"deleting a key that has sub-keys", [](Key& k) { return k.deleteSubkey("Parent").code(); },
       errc::kAccessDenied},
      {"deleting a missing sub-key", [](Key& k) { return k.deleteSubkey("Nope").code(); }, errc::kNotFound},
      {"deleting a missing value", [](Key& k) { return k.deleteValue("Nope").code(); }, errc::kNotFound},
      {"a deleted key's handle",
       [](Key& k) {
         // The handle is opened before the delete. After it, every call through the handle must
         // report the key as deleted rather than act on it.
         auto victim = Key::create(Root::CurrentUser, "Software\\Test\\Victim");
         if (!victim) return 99u;
         EXPECT_TRUE(k.deleteSubkey("Victim").ok());
         // Writes, enumeration and info queries each report the deletion.
         EXPECT_EQ(victim->setDword("x", 1).code(), errc::kKeyDeleted);
         std::array<char, 16> name;
         uint32_t len = 0;
         EXPECT_EQ(victim->enumSubkey(0, name, len), errc::kKeyDeleted);
         EXPECT_EQ(victim->queryInfo().code(), errc::kKeyDeleted);
         // A new key under the same name is another key: the old handle stays dead.
         EXPECT_TRUE(Key::create(Root::CurrentUser, "Software\\Test\\Victim").ok());
         // The recreated Victim stays under Software\Test, so the rows after this one see one more
         // sub-key.
         uint8_t buf[4];
         return victim->queryValue("x", buf).status;
       },
       errc::kKeyDeleted},
      {"a write through a read handle",
       [](Key&) {
         // Read access allows queries only. Each write form below, value delete, sub-key create
         // and value set, is refused.
         auto r = Key::open(Root::CurrentUser, "Software\\Test", Access::Read);
         if (!r) return 99u;
         EXPECT_EQ(r->deleteValue("One").code(), errc::kAccessDenied);
         EXPECT_EQ(r->createSubkey("New").code(), errc::kAccessDenied);
         return r->setDword("Num", 1).code();
       },
       errc::kAccessDenied},
      {"an empty handle",
       [](Key&) {
         // A default-constructed Key holds no handle, so reads and writes both return kBadHandle.
         Key empty;
         uint8_t buf[4];
         EXPECT_EQ(empty.queryValue("x", buf).status, errc::kBadHandle);
         return empty.setDword("x", 1).code();
       },
       errc::kBadHandle},
      {"open of a denied path",
       [](Key&) {
         // An Open denial on Parent covers keys below it, so Child is refused too.
         EXPECT_TRUE(testing::deny(Root::CurrentUser, "Software\\Test\\Parent", testing::Operation::Open).ok());
         return Key::open(Root::CurrentUser, "Software\\Test\\Parent\\Child").code();
       },
       errc::kAccessDenied},
      {"read of a denied path",
       [](Key&) {
         // The handle and the value exist before the Read denial. The denial then applies through
         // a handle that is already open.
         auto k = Key::create(Root::CurrentUser, "Software\\Test\\Secret");
         EXPECT_TRUE(k.ok());
         EXPECT_TRUE(k->setDword("v", 1).ok());
         EXPECT_TRUE(testing::deny(Root::CurrentUser, "Software\\Test\\Secret", testing::Operation::Read).ok());
         EXPECT_EQ(k->getDword("v").code(), errc::kAccessDenied);
         uint8_t buf[4];
         return k->queryValue("v", buf).status;
       },
       errc::kAccessDenied},
      {"write of a denied path",
       [](Key& k) {
         // The denial rows come last in the table because denials persist and would change the
         // answers of any rows after them.
         EXPECT_TRUE(testing::deny(Root::CurrentUser, "Software\\Test\\Leaf", testing::Operation::Write).ok());
         // deleteTree("") would remove everything below Software\Test, and Leaf is among it, so
         // the whole delete is refused.
         EXPECT_EQ(k.deleteTree("").code(), errc::kAccessDenied) << "a tree delete must not remove a protected key";
         EXPECT_EQ(Key::create(Root::CurrentUser, "Software\\Test\\Leaf\\Sub").code(), errc::kAccessDenied);
         auto leaf = Key::open(Root::CurrentUser, "Software\\Test\\Leaf");
         if (!leaf) return 99u;
         return leaf->setDword("x", 1).code();
       },
       errc::kAccessDenied},
  };
  // The rows run in the order listed, against the same fixture, so their side effects add up.
  for (const StatusRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run(fixture), row.expected);
  }
}

TEST(Registry, SubkeysEnumerateByNameIgnoringCaseAndValuesByCreation) {
  // Sub-keys are created out of order and values interleaved with another key's values, so any
  // order shown comes from the sorting rules and not from insertion.
  auto k = Key::create(Root::CurrentUser, "Software\\Order");
  ASSERT_TRUE(k.ok());
  for (const char* name : {"b", "Ab", "C", "aa"}) ASSERT_TRUE(k->createSubkey(name).ok());
  // b is a sub-key of Order. Its values are written between Order's own values.
  auto other = Key::create(Root::CurrentUser, "Software\\Order\\b");
  ASSERT_TRUE(other.ok());
  for (const char* name : {"zeta", "Alpha", "mu"}) {
    ASSERT_TRUE(k->setDword(name, 1).ok());
    ASSERT_TRUE(other->setDword(std::string("other ") + name, 1).ok());  // another key's values in between
  }
  // Ignoring case the order is aa < ab < b < c, which yields aa, Ab, b, C whatever the spelling.
  EXPECT_EQ(subkeyAt(*k, 0), "aa");
  EXPECT_EQ(subkeyAt(*k, 1), "Ab");
  EXPECT_EQ(subkeyAt(*k, 2), "b");
  EXPECT_EQ(subkeyAt(*k, 3), "C");
  EXPECT_EQ(subkeyAt(*k, 4), "<259>");

  ASSERT_TRUE(k->setDword("ZETA", 2).ok());  // an overwrite keeps the place and the first spelling
  ASSERT_TRUE(k->deleteValue("alpha").ok());
  ASSERT_TRUE(k->setDword("Alpha", 3).ok());  // deleted and made again: now last
  // ZETA overwrote zeta in place, Alpha moved to the end, so the order is zeta, mu, Alpha.
  EXPECT_EQ(valueAt(*k, 0), "zeta");
  EXPECT_EQ(valueAt(*k, 1), "mu");
  EXPECT_EQ(valueAt(*k, 2), "Alpha");
  EXPECT_EQ(valueAt(*k, 3), "<259>");
  // other's values keep their own creation order, other zeta, other Alpha, other mu, unaffected by
  // Order's values.
  EXPECT_EQ(valueAt(*other, 2), "other mu");
  // Any spelling finds the overwritten value, now 2.
  EXPECT_EQ(k->getDword("Zeta").valueOr(0), 2u);
}

TEST(Registry, DenialsCoverTheKeyAndTheKeysBelowItOnly) {
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Deny\\Parent\\Child").ok());
  auto parent = Key::open(Root::CurrentUser, "Software\\Deny\\Parent");
  ASSERT_TRUE(parent.ok());
  ASSERT_TRUE(parent->setDword("x", 1).ok());
  // Denials on paths that begin the key's name without being a key above it.
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "Software\\Deny\\Par", testing::Operation::Open).ok());
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "Software\\De", testing::Operation::Read).ok());
  // Par and De only begin the names Parent and Deny, so opening, reading and enumerating all still
  // succeed.
  EXPECT_TRUE(Key::open(Root::CurrentUser, "Software\\Deny\\Parent\\Child").ok());
  EXPECT_EQ(parent->getDword("x").valueOr(0), 1u);
  EXPECT_EQ(parent->getDword("y").code(), errc::kNotFound);
  EXPECT_EQ(subkeyAt(*parent, 0), "Child");
  EXPECT_EQ(valueAt(*parent, 0), "x");

  // Differs from the key's spelling only in case, and Deny is a whole name above Parent, so the
  // denial covers Parent's reads.
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "SOFTWARE\\deny", testing::Operation::Read).ok());
  EXPECT_EQ(parent->getDword("x").code(), errc::kAccessDenied) << "a key above it";
  const std::string denied = "<" + std::to_string(errc::kAccessDenied) + ">";
  // Enumerations count as reads: both report the denial in brackets.
  EXPECT_EQ(subkeyAt(*parent, 0), denied);
  EXPECT_EQ(valueAt(*parent, 0), denied);
  // An Open denial on Parent itself covers both Parent and Child.
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "Software\\Deny\\Parent", testing::Operation::Open).ok());
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Deny\\Parent").code(), errc::kAccessDenied) << "the key";
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Deny\\Parent\\Child").code(), errc::kAccessDenied);
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Deny\\Parent\\None").code(), errc::kNotFound)
      << "a missing key is not found before it is denied";
}

// A denial matches whole names: keys whose names only begin with the denied one, with a byte on either side of
// the separator's in byte order, are not covered; a denial of a hive's root covers that hive alone. Every kind
// of call sees it, and opening an existing key in the create form is refused as an open is.
TEST(Registry, DenialsMatchWholeNamesInEveryCall) {
  // Each key gets a value x, so a read denial has something to refuse.
  for (const char* path : {"Software\\Edge\\A\\B", "Software\\Edge\\A[", "Software\\Edge\\A]", "Software\\Edge\\A!",
                           "Software\\Edge\\AB"}) {
    auto k = Key::create(Root::CurrentUser, path);
    ASSERT_TRUE(k.ok()) << path;
    ASSERT_TRUE(k->setDword("x", 1).ok());
  }
  // The case differs from the stored names, and the denial still matches Software\Edge\A.
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "software\\EDGE\\a", testing::Operation::Read).ok());
  // Both kinds of denial sit on A, so open and create are both refused for A\B below it.
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "Software\\Edge\\A", testing::Operation::Open).ok());
  struct Row {
    const char* path;
    bool denied;
  } rows[] = {{"Software\\Edge\\A\\B", true},
              {"Software\\Edge\\A[", false},
              {"Software\\Edge\\A]", false},
              {"Software\\Edge\\A!", false},
              {"Software\\Edge\\AB", false}};
  auto edge = Key::open(Root::CurrentUser, "Software\\Edge");
  ASSERT_TRUE(edge.ok());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    // Only A\B lies below A; A[, A], A! and AB only begin with its name.
    const uint32_t status = r.denied ? errc::kAccessDenied : 0u;
    EXPECT_EQ(Key::open(Root::CurrentUser, r.path, Access::Read).code(), status);
    // Each key already exists, so this create form acts as an open and must answer the same way.
    EXPECT_EQ(Key::create(Root::CurrentUser, r.path).code(), status);
  }
  // Reads through handles opened before the denials.
  auto below = Key::open(Root::CurrentUser, "Software\\Edge\\A]");
  ASSERT_TRUE(below.ok());
  // A] isn't covered, so its value, its info count of 1 and its value enumeration are all
  // readable.
  EXPECT_EQ(below->getDword("x").valueOr(0), 1u);
  EXPECT_EQ(below->queryInfo()->values, 1u);
  EXPECT_EQ(valueAt(*below, 0), "x");
  // The denial covers A and what lies below it, not its parent, so listing Edge still names A.
  EXPECT_EQ(subkeyAt(*edge, 0), "A");
  // Creating a new key below A is refused by the Open denial on A.
  EXPECT_EQ(Key::create(Root::CurrentUser, "Software\\Edge\\A\\New").code(), errc::kAccessDenied);

  // An empty path denies reads on the whole LocalMachine hive.
  ASSERT_TRUE(testing::deny(Root::LocalMachine, "", testing::Operation::Read).ok());
  auto machine = Key::create(Root::LocalMachine, "Software\\Edge");
  // The key is created and written, yet its value, its info and its enumeration are all refused.
  ASSERT_TRUE(machine.ok()) << "a Read denial leaves opening and writing alone";
  ASSERT_TRUE(machine->setDword("x", 1).ok());
  EXPECT_EQ(machine->getDword("x").code(), errc::kAccessDenied);
  EXPECT_EQ(machine->queryInfo().code(), errc::kAccessDenied);
  EXPECT_EQ(subkeyAt(*machine, 0), "<" + std::to_string(errc::kAccessDenied) + ">");
  // Edge's five sub-keys are A, A[, A], A! and AB; the CurrentUser hive isn't covered by the
  // LocalMachine denial.
  EXPECT_EQ(edge->queryInfo()->subkeys, 5u) << "the other hives are not covered";
}

// Opening an existing key in the create form takes no write lock, yet counts as a write for the crash tests'
// kill points, as it always did.
TEST(Registry, OpeningAnExistingKeyInTheCreateFormIsAKillPoint) {
  // The key exists before the fork, so the child's create of it only opens it.
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Kill").ok());
  for (const char* act : {"kill-before", "kill-after"}) {
    SCOPED_TRACE(act);
    // Each fault mode runs in its own child, because the child is meant to be killed.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("NIMBO_FAULT", (std::string("registry:write=2:") + act).c_str(), 1);
      auto k = Key::open(Root::CurrentUser, "Software\\Kill");                // a read: not counted
      bool ok = k && Key::create(Root::CurrentUser, "Software\\Kill").ok();   // the first write
      ok = ok && Key::create(Root::CurrentUser, "Software\\Kill\\Sub").ok();  // the second, killed
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // The fault setting asks for the second counted write to be killed, before or after it takes
    // effect, so the child must end by SIGKILL and never reach _exit.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Only the kill-after mode leaves Sub behind.
    const bool made = Key::open(Root::CurrentUser, "Software\\Kill\\Sub").ok();
    EXPECT_EQ(made, std::string(act) == "kill-after");
    // Sub is removed so the next mode starts with Kill alone.
    if (made) ASSERT_TRUE(Key::open(Root::CurrentUser, "Software")->deleteTree("Kill\\Sub").ok());
  }
}

TEST(Registry, KeyNamesKeepTheirFirstSpelling) {
  // The second create spells the key differently and reuses it instead of making a sibling.
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\MiXed").ok());
  ASSERT_TRUE(Key::create(Root::CurrentUser, "SOFTWARE\\mixed\\Inner").ok());
  auto sw = Key::open(Root::CurrentUser, "software", Access::Read);
  ASSERT_TRUE(sw.ok());
  // The listing keeps the first spelling, and index 1 is past the end: only one key was made.
  EXPECT_EQ(subkeyAt(*sw, 0), "MiXed");
  EXPECT_EQ(subkeyAt(*sw, 1), "<259>");
}

TEST(Registry, ValuesKeepExactBytes) {
  auto k = Key::create(Root::ClassesRoot, "CLSID\\{X}");
  ASSERT_TRUE(k.ok());
  // An embedded NUL, bytes above 0x7F and 0x7F itself are stored and returned exactly.
  const std::vector<uint8_t> odd = {'a', 0, 'b', 0xE9, 0x82, 0xA0, 0x7F};
  ASSERT_TRUE(k->setValue("odd", Type::String, odd).ok());
  ASSERT_TRUE(k->setValue("empty", Type::Binary, {}).ok());
  // A DWORD of 3 bytes is accepted on write. Only getDword checks the length.
  ASSERT_TRUE(k->setValue("bad dword", Type::Dword, bytes("abc")).ok());

  std::array<uint8_t, 16> buf{};
  QueryResult r = k->queryValue("odd", buf);
  ASSERT_EQ(r.status, 0u);
  // r.size is 7, the bytes given, with no NUL added.
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r.size), odd);
  EXPECT_EQ(k->getString("odd").valueOr("?"), "a") << "getString stops at the first NUL";
  EXPECT_EQ(k->queryValue("empty", buf).size, 0u);
  EXPECT_EQ(k->getDword("bad dword").code(), errc::kBadFormat) << "a DWORD needs exactly 4 bytes";

  // The empty name is a value name like any other.
  ASSERT_TRUE(k->setString("", "default").ok());
  EXPECT_EQ(k->getString("").valueOr("?"), "default");
  // "default" is 7 characters plus the NUL setString stores, 8 bytes.
  EXPECT_EQ(k->queryValue("", buf).size, 8u);
}

TEST(Registry, DeleteTreeRemovesOnlyTheSubtree) {
  // B2, B] and Ba begin with B but are siblings, so a delete of B must leave them.
  for (const char* p : {"Software\\T\\B\\C\\D", "Software\\T\\B2", "Software\\T\\B]", "Software\\T\\Ba"}) {
    ASSERT_TRUE(Key::create(Root::CurrentUser, p).ok()) << p;
  }
  auto t = Key::open(Root::CurrentUser, "Software\\T");
  ASSERT_TRUE(t.ok());
  // D is opened before the delete, to show a handle inside the deleted tree goes dead.
  auto d = Key::open(Root::CurrentUser, "Software\\T\\B\\C\\D");
  ASSERT_TRUE(d->setDword("v", 1).ok());
  // The path is matched ignoring case, so "b" deletes B with C and D below it.
  ASSERT_TRUE(t->deleteTree("b").ok());
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\T\\B").code(), errc::kNotFound);
  EXPECT_EQ(d->getDword("v").code(), errc::kKeyDeleted);
  // The three siblings remain, in the order B2, B], Ba, and nothing else.
  EXPECT_EQ(subkeyAt(*t, 0), "B2");
  EXPECT_EQ(subkeyAt(*t, 1), "B]");
  EXPECT_EQ(subkeyAt(*t, 2), "Ba");
  EXPECT_EQ(subkeyAt(*t, 3), "<259>");
  // A second delete of the same path finds nothing.
  EXPECT_EQ(t->deleteTree("B").code(), errc::kNotFound);

  ASSERT_TRUE(t->setDword("own", 1).ok());
  ASSERT_TRUE(t->deleteTree("").ok());  // empty path: everything below, the key itself stays
  auto info = t->queryInfo();
  ASSERT_TRUE(info.ok());
  // Sub-keys and the key's own value are both gone; the key itself stays.
  EXPECT_EQ(info->subkeys, 0u);
  EXPECT_EQ(info->values, 0u);
}

TEST(Registry, QueryInfoCountsAndSizes) {
  auto k = Key::create(Root::LocalMachine, "Software\\Info");
  ASSERT_TRUE(k.ok());
  ASSERT_TRUE(k->createSubkey("short").ok());
  ASSERT_TRUE(k->createSubkey("a longer one").ok());
  ASSERT_TRUE(k->setString("name", "twelve bytes").ok());
  ASSERT_TRUE(k->setDword("longest name", 1).ok());
  auto info = k->queryInfo();
  ASSERT_TRUE(info.ok());
  // Name lengths count no NUL: "a longer one" and "longest name" are both 12. Value size counts
  // it: "twelve bytes" is 12 plus 1, so 13.
  EXPECT_EQ(info->subkeys, 2u);
  EXPECT_EQ(info->values, 2u);
  EXPECT_EQ(info->maxSubkeyLength, 12u);
  EXPECT_EQ(info->maxValueNameLength, 12u);
  EXPECT_EQ(info->maxValueSize, 13u);
}

TEST(Registry, TransactionRollsBackUnlessCommitted) {
  {
    // The transaction ends at the closing brace without commit, so the write made under it is
    // undone.
    auto t = Transaction::begin();
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Rolled")->setDword("v", 1).ok());
  }
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Rolled").code(), errc::kNotFound);
  {
    // Here commit runs before the transaction goes out of scope, so the write stays.
    auto t = Transaction::begin();
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Kept")->setDword("v", 1).ok());
    ASSERT_TRUE(t->commit().ok());
  }
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Kept")->getDword("v").valueOr(0), 1u);
}

TEST(Registry, ErrorTextsNameKeyOperationAndReason) {
  auto missing = Key::open(Root::CurrentUser, "Software\\Nope");
  // The text gives the operation, the full key path with its hive name, and the reason.
  EXPECT_EQ(missing.error().text(), "cannot open key 'HKEY_CURRENT_USER\\Software\\Nope': no such key");
  auto k = Key::create(Root::CurrentUser, "Software\\E");
  EXPECT_EQ(k->getDword("gone").error().text(),
            "cannot read value 'gone' of key 'HKEY_CURRENT_USER\\Software\\E': no such value");
}

// Waits for a child with a bounded deadline; kills it when it overruns. Returns its exit status or -1.
int waitChild(pid_t pid) {
  // Polls with WNOHANG every 10 ms for up to 120 seconds. A normal exit gives its exit code; a
  // signal, a waitpid error, or an overrun (the child is killed and reaped) gives -1.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    ::usleep(10 * 1000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Registry, TwoProcessesWriteWithoutLosingUpdates) {
  // Each of two children makes kWrites increments, so the counter must reach 1000 and the key hold
  // 1 + 1000 values.
  constexpr int kWrites = 500;
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Shared").ok());
  // Closes this process's registry before the fork, so no connection is shared with the children.
  testing::closeRegistry();  // the children open connections of their own
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) {
        // A read-modify-write inside a transaction: a lost update would show in the counter.
        auto t = Transaction::begin();
        auto k = Key::open(Root::CurrentUser, "Software\\Shared");
        // A failed begin or open counts as a failure; any failure makes the child exit 1.
        if (!t || !k) {
          ++failures;
          continue;
        }
        // Counter is read and written under one transaction, so an interleaving that lost an
        // update would leave it below 1000.
        uint32_t n = k->getDword("Counter").valueOr(0);
        if (!k->setDword("Counter", n + 1) ||
            !k->setDword("child" + std::to_string(c) + "-" + std::to_string(i), static_cast<uint32_t>(i)) ||
            !t->commit()) {
          ++failures;
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) EXPECT_EQ(waitChild(pid), 0);
  auto k = Key::open(Root::CurrentUser, "Software\\Shared", Access::Read);
  ASSERT_TRUE(k.ok());
  // One Counter plus child0-0 to child1-499 gives 1001 values; the last write of child 1 stored
  // 499.
  EXPECT_EQ(k->getDword("Counter").valueOr(0), 2u * kWrites);
  EXPECT_EQ(k->queryInfo()->values, 1u + 2 * kWrites);
  EXPECT_EQ(k->getDword("child1-499").valueOr(0), 499u);
}

TEST(Registry, AnotherProcessSeesWritesAndDeletes) {
  auto mine = Key::create(Root::CurrentUser, "Software\\Seen");
  ASSERT_TRUE(mine.ok());
  // The parent's handle mine stays usable after this call, as the read below shows.
  testing::closeRegistry();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto sw = Key::open(Root::CurrentUser, "Software");
    // Doomed doesn't exist yet, so the child's tree delete must report it missing.
    bool ok = sw && Key::open(Root::CurrentUser, "Software\\Seen")->setString("from child", "hi") &&
              sw->deleteTree("Seen\\Doomed").code() == errc::kNotFound;
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_EQ(waitChild(pid), 0);
  // Read with another spelling: the child's value is found ignoring case.
  EXPECT_EQ(mine->getString("From Child").valueOr("?"), "hi");

  auto doomed = mine->createSubkey("Doomed");
  ASSERT_TRUE(doomed.ok());
  // Closed again before the second fork, for the same reason as before.
  testing::closeRegistry();
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto sw = Key::open(Root::CurrentUser, "Software\\Seen");
    ::_exit(sw && sw->deleteSubkey("Doomed") ? 0 : 1);
  }
  ASSERT_EQ(waitChild(pid), 0);
  // The child deleted Doomed, so the parent's handle, opened earlier, is now dead.
  EXPECT_EQ(doomed->setDword("late", 1).code(), errc::kKeyDeleted);
}

// The two pipes of a test and the child it forks, which take turns one byte at a time. After the fork each side
// keeps only its own ends: the child reads toChild and writes toParent, the parent the other way round.
struct TurnPipes {
  // Each array is one pipe: [0] is the read end, [1] the write end.
  int toChild[2] = {-1, -1};
  int toParent[2] = {-1, -1};
  // Returns false if either pipe fails.
  bool open() { return ::pipe(toChild) == 0 && ::pipe(toParent) == 0; }
  void keepChildEnds() {
    ::close(toChild[1]);
    ::close(toParent[0]);
  }
  void keepParentEnds() {
    ::close(toChild[0]);
    ::close(toParent[1]);
  }
  // Closing the parent's ends at the end gives the child end-of-file on its next read, which ends
  // a child that loops on reads.
  void closeParentEnds() {
    ::close(toChild[1]);
    ::close(toParent[0]);
  }
};

// Both processes keep their connections (and the statements those keep prepared) for the whole exchange: each
// turn one writes with the statements it used before and the other reads with the ones it used before, and
// every read sees the write just made, a value overwritten, a value deleted, a sub-key added and a key deleted.
TEST(Registry, TwoLiveConnectionsSeeEachOthersWritesTurnByTurn) {
  auto mine = Key::create(Root::CurrentUser, "Software\\Turns");
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine->setString("Gone", "soon").ok());
  ASSERT_TRUE(mine->createSubkey("Doomed").ok());
  // Handle kept open through every turn, to see the child's delete of Doomed at the last turn.
  auto doomed = mine->openSubkey("Doomed");
  ASSERT_TRUE(doomed.ok());
  // The parent's statements are prepared and kept before the child starts.
  EXPECT_EQ(mine->getDword("Turn").code(), errc::kNotFound);
  // Only Doomed exists, so index 1 is past the end.
  EXPECT_EQ(subkeyAt(*mine, 1), "<259>");
  ASSERT_TRUE(doomed->setDword("alive", 1).ok());

  TurnPipes pipes;
  ASSERT_TRUE(pipes.open());
  constexpr uint32_t kTurns = 4;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pipes.keepChildEnds();
    bool ok = true;
    auto k = Key::open(Root::CurrentUser, "Software\\Turns");
    for (uint32_t i = 1; ok && i <= kTurns; ++i) {
      // Each turn sets Turn and adds Added<i>. Turn 1 also deletes Gone and the last turn deletes
      // Doomed.
      ok = k && k->setDword("Turn", i) && k->createSubkey("Added" + std::to_string(i));
      if (i == 1) ok = ok && k->deleteValue("Gone");
      if (i == kTurns) ok = ok && k->deleteTree("Doomed");
      char go = ok ? 'y' : 'n';
      // The status byte is sent even when a step failed, so the parent never waits on a child that
      // stopped.
      ok = ::write(pipes.toParent[1], &go, 1) == 1 && ok;
      // The parent's answer, read here with the statement of the turn before.
      ok = ::read(pipes.toChild[0], &go, 1) == 1 && go == 'y' && k->getDword("Reply").valueOr(0) == i && ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  pipes.keepParentEnds();
  // Each turn the parent waits for the child's byte, checks its writes, writes Reply, and then
  // lets the child read it.
  for (uint32_t i = 1; i <= kTurns; ++i) {
    char go = 0;
    ASSERT_EQ(::read(pipes.toParent[0], &go, 1), 1);
    ASSERT_EQ(go, 'y') << "turn " << i;
    EXPECT_EQ(mine->getDword("Turn").valueOr(0), i);
    EXPECT_EQ(mine->getString("Gone").code(), errc::kNotFound);
    // Ignoring case, Added1 to Added4 sort before Doomed, so Added<i> sits at index i - 1.
    EXPECT_EQ(subkeyAt(*mine, i - 1), "Added" + std::to_string(i));
    // i Added keys plus Doomed, until the last turn deletes Doomed.
    const uint32_t subkeys = i == kTurns ? i : i + 1;
    EXPECT_EQ(mine->queryInfo()->subkeys, subkeys);
    // Writes through the old handle succeed until turn 4, when the child deletes the key.
    EXPECT_EQ(doomed->setDword("alive", i).code(), i == kTurns ? errc::kKeyDeleted : 0u);
    go = mine->setDword("Reply", i) ? 'y' : 'n';
    ASSERT_EQ(::write(pipes.toChild[1], &go, 1), 1);
  }
  pipes.closeParentEnds();
  EXPECT_EQ(waitChild(pid), 0);
}

// The reads inside a snapshot see the registry as it was at the snapshot's first read, whatever another process
// writes meanwhile; a write of this process inside it (a value set, a Transaction) ends it first, and the reads
// after that write see it and what the other process wrote before it. After the snapshot every read sees the
// latest state again.
TEST(Registry, ASnapshotReadsOneStateUntilThisProcessWritesOrItEnds) {
  auto mine = Key::create(Root::CurrentUser, "Software\\Snap");
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(mine->setDword("A", 1).ok());
  ASSERT_TRUE(mine->setDword("B", 1).ok());
  TurnPipes pipes;
  ASSERT_TRUE(pipes.open());
  // The child is made before any snapshot holds this process's registry lock; it writes when told, once a turn.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pipes.keepChildEnds();
    bool ok = true;
    char go = 0;
    for (uint32_t turn = 2; ok && ::read(pipes.toChild[0], &go, 1) == 1; ++turn) {
      auto k = Key::open(Root::CurrentUser, "Software\\Snap");
      ok = k && k->setDword("A", turn) && k->setDword("B", turn);
      go = ok ? 'y' : 'n';
      ok = ::write(pipes.toParent[1], &go, 1) == 1 && ok;
    }
    ::_exit(ok ? 0 : 1);
  }
  pipes.keepParentEnds();
  // Sends one byte and waits for the child's answer, so the child's write is complete before the
  // next read.
  auto childWrites = [&] {
    char go = 'g';
    ASSERT_EQ(::write(pipes.toChild[1], &go, 1), 1);
    ASSERT_EQ(::read(pipes.toParent[0], &go, 1), 1);
    ASSERT_EQ(go, 'y');
  };
  {
    // The snapshot lasts until the closing brace.
    ReadSnapshot snapshot;
    // This read starts the snapshot with A = 1 and B = 1.
    EXPECT_EQ(mine->getDword("A").valueOr(0), 1u);
    childWrites();  // A and B are 2 now
    EXPECT_EQ(mine->getDword("B").valueOr(0), 1u) << "the snapshot's state";
    // A handle opened inside the snapshot still reads its state, A = 1.
    auto again = Key::open(Root::CurrentUser, "Software\\Snap", Access::Read);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->getDword("A").valueOr(0), 1u);
    ASSERT_TRUE(mine->setDword("C", 3).ok());  // a write ends the snapshot's read first
    // The write ended the old snapshot, so this read starts a new one and sees the child's 2 along
    // with C.
    EXPECT_EQ(mine->getDword("B").valueOr(0), 2u);
    EXPECT_EQ(mine->getDword("C").valueOr(0), 3u);
    childWrites();  // 3
    // The child wrote 3 after that new snapshot began, so A still reads 2.
    EXPECT_EQ(mine->getDword("A").valueOr(0), 2u) << "a new snapshot began with the read after the write";
    {
      // The transaction is a write of this process, so it ends the current snapshot too.
      auto t = Transaction::begin();
      ASSERT_TRUE(t.ok()) << t.error().text();
      ASSERT_TRUE(mine->setDword("D", 4).ok());
      ASSERT_TRUE(t->commit().ok());
    }
    // The read after the commit starts a fresh snapshot, which sees the child's 3 and D = 4.
    EXPECT_EQ(mine->getDword("A").valueOr(0), 3u);
    EXPECT_EQ(mine->getDword("D").valueOr(0), 4u);
  }
  childWrites();  // 4
  // Outside the snapshot each read sees the latest state, the child's 4.
  EXPECT_EQ(mine->getDword("A").valueOr(0), 4u);
  EXPECT_EQ(mine->getDword("B").valueOr(0), 4u);
  pipes.closeParentEnds();
  EXPECT_EQ(waitChild(pid), 0);
}

// Parsing ahead opens no connection, and the calls that then find their statements parsed answer as before: the
// sub-keys another process added since, on one snapshot, and a denial made since.
TEST(Registry, StatementsParsedAheadOpenNothingAndChangeNoAnswer) {
  // Closes the registry and points the home at a fresh directory, so no registry file exists yet.
  testing::closeRegistry();
  ::setenv("NIMBO_HOME", (::testing::PlatformHomeTest::root() + "/ahead").c_str(), 1);
  prepareAhead();
  // prepareAhead must not create the registry file.
  EXPECT_NE(::access((currentHomePath() + "/registry.db").c_str(), F_OK), 0) << "no registry opened";

  auto k = Key::create(Root::CurrentUser, "Software\Ahead");
  ASSERT_TRUE(k.ok()) << k.error().text();
  ASSERT_TRUE(k->createSubkey("One").ok());
  // Called again once the registry is open, so the calls below find their statements already
  // parsed.
  prepareAhead();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto mine = Key::open(Root::CurrentUser, "Software\Ahead");
    ::_exit(mine && mine->createSubkey("Two") ? 0 : 1);
  }
  ASSERT_EQ(waitChild(pid), 0);
  {
    // The snapshot starts at the first read, after the child has added Two, so both sub-keys are
    // listed.
    ReadSnapshot snapshot;
    EXPECT_EQ(subkeyAt(*k, 0), "One");
    EXPECT_EQ(subkeyAt(*k, 1), "Two");
    EXPECT_EQ(subkeyAt(*k, 2), "<259>");
  }
  // A denial made after parsing ahead still refuses the enumeration.
  ASSERT_TRUE(testing::deny(Root::CurrentUser, "Software\Ahead", testing::Operation::Read).ok());
  EXPECT_EQ(subkeyAt(*k, 0), "<" + std::to_string(errc::kAccessDenied) + ">");
}

int64_t userVersion(Db& db) {
  auto st = db.prepare("PRAGMA user_version");
  if (!st) return -1;
  auto row = st->step();
  return row && *row ? st->int64(0) : -1;
}

// The schema is made once, with its stamp in the file's header; an open that finds the stamp makes nothing. A
// file an older build made (no stamp, and here without the denials' table) is completed and stamped at its next
// open, and a later stamp is left as it is.
TEST(Registry, TheSchemasStampIsSetOnceAndFilesWithoutItAreCompleted) {
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Stamp").ok());
  const std::string file = Home::current().file("registry.db");
  auto raw = Db::open(file);
  ASSERT_TRUE(raw.ok()) << raw.error().text();
  // After the first registry call the stamp reads 1.
  EXPECT_EQ(userVersion(*raw), 1);

  // Drops the denials table and clears the stamp, making the file look like one without the stamp.
  ASSERT_TRUE(raw->exec("DROP TABLE reg_denied; PRAGMA user_version=0").ok());
  testing::closeRegistry();  // the next call opens the file again
  ASSERT_EQ(Home::current().file("registry.db"), file);
  // The deny can only succeed if the reopened registry has made the dropped table again.
  EXPECT_TRUE(testing::deny(Root::CurrentUser, "Software\\Stamp", testing::Operation::Write).ok());
  EXPECT_EQ(Key::open(Root::CurrentUser, "Software\\Stamp", Access::Full)->setDword("x", 1).code(),
            errc::kAccessDenied);
  // Reopening stamped the file again; raw reads it over its own connection.
  EXPECT_EQ(userVersion(*raw), 1);

  // A later stamp, to show an open leaves it alone.
  ASSERT_TRUE(raw->exec("PRAGMA user_version=7").ok());
  testing::closeRegistry();
  EXPECT_TRUE(Key::open(Root::CurrentUser, "Software\\Stamp").ok());
  EXPECT_EQ(userVersion(*raw), 7);
}

// A registry.db that is not a database: every call fails with the file and SQLite's reason in its text, the
// settings keep their defaults, and no open writes a schema over the file.
TEST(Registry, ADamagedFileIsNamedInTheErrorAndLeftAsItIs) {
  ASSERT_TRUE(Key::create(Root::CurrentUser, "Software\\Damaged").ok());
  testing::closeRegistry();
  const std::string file = Home::current().file("registry.db");
  // 8192 'x' bytes, which SQLite can't read as a database.
  const std::string junk(8192, 'x');
  ASSERT_TRUE(fs::writeFile(file, junk).ok());

  // Each open fails with kBadFormat; its text holds the file path and SQLite's reason.
  for (const char* path : {"Software\\Damaged", "Software"}) {
    auto key = Key::open(Root::CurrentUser, path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.code(), errc::kBadFormat);
    EXPECT_NE(key.error().text().find(file), std::string::npos) << key.error().text();
    EXPECT_NE(key.error().text().find("not a database"), std::string::npos) << key.error().text();
  }
  EXPECT_EQ(Key::create(Root::CurrentUser, "Software\\New").code(), errc::kBadFormat);
  // Settings reload against the damaged file and must keep the default code page.
  platform::testing::resetSettings();
  EXPECT_EQ(platform::settings().codePage, Settings{}.codePage);

  testing::closeRegistry();
  // Reads back up to 1 MiB to check that the 8192 bytes are unchanged, so no failed open wrote a
  // schema over them.
  auto now = fs::readFile(file, 1 << 20);
  ASSERT_TRUE(now.ok()) << now.error().text();
  EXPECT_EQ(*now, junk);
}

}  // namespace
}  // namespace platform::reg
