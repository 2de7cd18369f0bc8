// The account store over its two sources: the registry profile of the product key and the engine storage's
// "UserInfo" section (through IProfileValues, or the storage's own section-less methods when it refuses that
// interface), with the resynchronisation rules of each.
#include "account/test_support.h"
#include "account/account_settings.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "account/password_cipher.h"
#include "account/user_info_store.h"
#include "engine/services.h"
#include "engine/store.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/registry/registry.h"
#include "testing/home.h"

namespace account {
namespace {

using platform::com::ComPtr;
namespace reg = platform::reg;

using account::test::kProductKey;

// kNone hands over no storage, kProfileValues a storage that answers IProfileValues, and kPlain
// one whose IProfileValues query the hub refuses.
enum class StorageKind { kNone, kProfileValues, kPlain };

class AccountStoreTest : public ::testing::PlatformHomeTest {
 protected:
  void SetUp() override {
    // The settings file in bin() lets app_ start. AccountSettings needs a started app, or every
    // registry value reads as its default.
    ASSERT_TRUE(platform::fs::writeFile(bin() + "/NimboSettings.cfg",
                                        "[Common]\nProduct Name=Nimbo Desktop\nCompany Name=Wrenfield\n")
                    .ok());
    ASSERT_TRUE(app_.EnsureInitialized().ok());
    // The store opened on the current home backs the storages made from hub_, all under kScope.
    auto s = cvengine::Store::open(platform::Home::current());
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::make_unique<cvengine::Store>(std::move(*s));
    hub_ = std::make_shared<cvengine::ServiceHub>(&store_->storage(), kScope);
  }

  // The storage a caller hands over; kPlain refuses IProfileValues.
  ComPtr<IEngineStorage> storage(StorageKind kind) {
    if (kind == StorageKind::kNone) return {};
    // The hub is shared across calls, so a refusal set for an earlier kPlain storage is cleared
    // before a later kProfileValues one is made.
    hub_->clearRefusals();
    if (kind == StorageKind::kPlain) hub_->refuse(cvengine::ServiceObject::kStorage, IProfileValues::kIid);
    return cvengine::makeStorage(hub_);
  }
  // The section the store uses for a storage kind.
  static std::string sectionOf(StorageKind kind) { return kind == StorageKind::kPlain ? "" : "UserInfo"; }

  // An absent value and a failed read both return nullopt; a failed read also fails the test.
  std::optional<cvengine::StoredValue> stored(const std::string& section, const std::string& key) {
    auto v = store_->storage().get(kScope, section, key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
  void putText(const std::string& section, const std::string& key, const std::string& text) {
    ASSERT_TRUE(store_->storage().set(kScope, section, key, cvengine::StoredValue::ofText(text)).ok());
  }
  void putInt(const std::string& section, const std::string& key, int64_t n) {
    ASSERT_TRUE(store_->storage().set(kScope, section, key, cvengine::StoredValue::ofNumber(n)).ok());
  }
  // Counts the committed rows; zero shows that nothing was written to the storage.
  size_t storedRows() {
    auto rows = store_->storage().committed();
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->size() : 0;
  }

  static std::optional<std::string> regString(const std::string& section, const std::string& name) {
    return account::test::regString(section, name);
  }
  static std::optional<uint32_t> regDword(const std::string& section, const std::string& name) {
    return account::test::regDword(section, name);
  }
  static void putRegString(const std::string& section, const std::string& name, const std::string& text) {
    auto key = reg::Key::create(reg::Root::CurrentUser, std::string(kProductKey) + "\\" + section);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setString(name, text).ok());
  }
  static void putRegDword(const std::string& section, const std::string& name, uint32_t n) {
    auto key = reg::Key::create(reg::Root::CurrentUser, std::string(kProductKey) + "\\" + section);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key->setDword(name, n).ok());
  }
  // A registry save creates the product key, so its absence shows that nothing was written to the
  // registry.
  static bool productKeyExists() {
    return reg::Key::open(reg::Root::CurrentUser, kProductKey, reg::Access::Read).ok();
  }

  static constexpr const char* kScope = "1/A/kim";
  CSettingsApp app_;
  std::unique_ptr<cvengine::Store> store_;
  std::shared_ptr<cvengine::ServiceHub> hub_;
};

TEST_F(AccountStoreTest, SourceSelection) {
  putRegString("Connection", "Login ID", "reg-user");
  putRegString("Connection", "Password", encipherText("reg-pw"));
  putRegString("Connection", "Proxy Server", "reg.proxy");
  putRegString("Connection", "Proxy Port", "3128");
  putRegDword("Connection", "Use Proxy Info", 1);
  // The registry and both storage sections hold different values, and the two sections hold
  // different user names. Each row's reads therefore show which source and which section the
  // object used.
  for (StorageKind kind : {StorageKind::kProfileValues, StorageKind::kPlain}) {
    putText(sectionOf(kind), "UserName", encipherText(kind == StorageKind::kPlain ? "plain-user" : "info-user"));
    putText(sectionOf(kind), "Password", encipherText("store-pw"));
    putText(sectionOf(kind), "ProxyServer", "store.proxy");
    putInt(sectionOf(kind), "ProxyPort", 8080);
  }
  struct Row {
    const char* name;
    bool invokedBy;
    StorageKind storage;
    bool registry;
    const char* user;
  } rows[] = {
      {"invoked-by 0, no storage", false, StorageKind::kNone, true, "reg-user"},
      {"invoked-by 0, storage", false, StorageKind::kProfileValues, false, "info-user"},
      {"invoked-by 0, storage without IProfileValues", false, StorageKind::kPlain, false, "plain-user"},
      {"invoked-by 1, no storage", true, StorageKind::kNone, true, "reg-user"},
      {"invoked-by 1, storage", true, StorageKind::kProfileValues, true, "reg-user"},
      {"invoked-by 1, storage without IProfileValues", true, StorageKind::kPlain, true, "reg-user"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ComPtr<IEngineStorage> s = storage(r.storage);
    // The new password carries the row's name, so each row writes a value that no earlier row
    // wrote.
    const std::string newPassword = std::string("new-") + r.name;
    {
      AccountSettings account(r.invokedBy, s.get(), app_);
      EXPECT_EQ(account.UsesRegistry(), r.registry);
      EXPECT_EQ(account.GetUserName(), r.user);
      EXPECT_EQ(account.GetPassword(), r.registry ? "reg-pw" : "store-pw");
      EXPECT_EQ(account.GetProxyServer(), r.registry ? "reg.proxy" : "store.proxy");
      EXPECT_EQ(account.GetProxyPort(), r.registry ? 3128 : 8080);
      // The registry's Use Proxy Info is 1 and the storage has no UseProxy value, so the flag
      // equals the row's registry column.
      EXPECT_EQ(account.GetUseProxy(), r.registry);  // "UseProxy" absent in the storage: false
      account.SetPassword(newPassword);
    }
    // Written to the chosen source only.
    auto regPw = regString("Connection", "Password");
    ASSERT_TRUE(regPw);
    // The registry password changes only in rows whose source is the registry.
    EXPECT_EQ(decipherText(*regPw), r.registry ? newPassword : std::string("reg-pw"));
    for (StorageKind kind : {StorageKind::kProfileValues, StorageKind::kPlain}) {
      auto v = stored(sectionOf(kind), "Password");
      ASSERT_TRUE(v);
      // Only the section of the row's own storage kind changes, and only when the storage is the
      // source.
      EXPECT_EQ(decipherText(v->text), !r.registry && kind == r.storage ? newPassword : std::string("store-pw"))
          << "section '" << sectionOf(kind) << "'";
    }
    // Put the old passwords back for the next row.
    putRegString("Connection", "Password", encipherText("reg-pw"));
    for (StorageKind kind : {StorageKind::kProfileValues, StorageKind::kPlain}) {
      putText(sectionOf(kind), "Password", encipherText("store-pw"));
    }
  }
}

// Each read of the account reads the registry as it is then: what another process wrote since the last read (a
// new user, password, proxy and force flag) is all seen by the next one.
TEST_F(AccountStoreTest, AnAccountAnotherProcessChangedIsSeenByTheNextRead) {
  putRegString("Connection", "Login ID", "first");
  putRegString("Connection", "Password", encipherText("first-pw"));
  putRegString("Connection", "Proxy Server", "first.proxy");
  {
    AccountSettings account(true, nullptr, app_);
    EXPECT_EQ(account.GetUserName(), "first");
    // No force flag is stored yet, so the registry source answers false for this section.
    EXPECT_FALSE(account.IsResyncRequired(account::kAccountSections[1]));
  }
  // A separate process changes the registry while no settings object is alive in this one. The
  // child leaves through _exit, so it runs no exit handlers and flushes no buffers it inherited.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto key = reg::Key::create(reg::Root::CurrentUser, std::string(kProductKey) + "\\Connection");
    auto flags = reg::Key::create(reg::Root::CurrentUser,
                                  std::string(kProductKey) + "\\" + std::string(AccountSettings::kSyncSettings));
    // The && chain stops at the first failed call; any failure makes the child exit with 1.
    const bool ok = key && flags && key->setString("Login ID", "second") &&
                    key->setString("Password", encipherText("second-pw")) &&
                    key->setString("Proxy Server", "second.proxy") && key->setString("Proxy Port", "8080") &&
                    key->setDword("Use Proxy Info", 1) && flags->setDword("Force Resync Contacts", 1);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must exit normally with 0, else the values below were not all written.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A fresh object loads the registry anew, so every value the child wrote is seen, including the
  // force flag it set.
  AccountSettings account(true, nullptr, app_);
  EXPECT_EQ(account.GetUserName(), "second");
  EXPECT_EQ(account.GetPassword(), "second-pw");
  EXPECT_EQ(account.GetProxyServer(), "second.proxy");
  EXPECT_EQ(account.GetProxyPort(), 8080);
  EXPECT_TRUE(account.GetUseProxy());
  EXPECT_TRUE(account.IsResyncRequired(account::kAccountSections[1]));
}

TEST_F(AccountStoreTest, ChangingNothingWritesNothing) {
  // With invokedBy false, a null storage selects the registry and the other two kinds select the
  // storage. Values set equal to the loaded ones leave changed_ false, so the destructor writes
  // nothing to either source.
  for (StorageKind kind : {StorageKind::kNone, StorageKind::kProfileValues, StorageKind::kPlain}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ComPtr<IEngineStorage> s = storage(kind);
    {
      AccountSettings account(false, s.get(), app_);
      account.SetUserName(account.GetUserName());  // the same value is no change
      account.SetProxyPort(account.GetProxyPort());
      EXPECT_FALSE(account.Changed());
      // Section 0 needs no resync: the registry holds no force flag, and the storage holds no last
      // synchronised user.
      EXPECT_FALSE(account.IsResyncRequired(0));
    }
    EXPECT_FALSE(productKeyExists());
    EXPECT_EQ(storedRows(), 0u);
  }
}

TEST_F(AccountStoreTest, SaveWritesEveryValueOfTheSource) {
  {
    AccountSettings account(true, nullptr, app_);
    account.SetUserName("ann");
    account.SetPassword("");
    account.SetProxyServer("proxy.example");
    account.SetProxyPort(65535);
    account.SetUseProxy(true);
    account.SetForceResync(1, kSectionToDo);
  }
  EXPECT_EQ(regString("Connection", "Login ID"), "ann");
  // Save writes the enciphered text whenever the password is empty, so the value exists and is the
  // empty text.
  EXPECT_EQ(regString("Connection", "Password"), "") << "an empty password is the empty text";
  EXPECT_EQ(regString("Connection", "Proxy Server"), "proxy.example");
  EXPECT_EQ(regString("Connection", "Proxy Port"), "65535");
  EXPECT_EQ(regDword("Connection", "Use Proxy Info"), 1u);
  EXPECT_EQ(regDword("Sync Settings", "Force Resync ToDos"), 1u);
  // Only force flags that differ from the loaded ones are written. Appointments stayed false as
  // read, so it is never created.
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Appointments"), std::nullopt) << "a flag left as read";
  // The registry source writes no last synchronised user.
  EXPECT_EQ(regString("Connection", "Last User"), std::nullopt);

  ComPtr<IEngineStorage> s = storage(StorageKind::kProfileValues);
  {
    // The storage source writes every value on save, including those left as loaded: the empty
    // last user, the default port 80, the proxy flag 0 and the sync-complete default 2.
    AccountSettings account(false, s.get(), app_);
    account.SetUserName("bob");
    account.SetPassword("pw");
  }
  EXPECT_EQ(decipherText(stored("UserInfo", "UserName")->text), "bob");
  EXPECT_EQ(stored("UserInfo", "LastUserName")->text, "");
  EXPECT_EQ(stored("UserInfo", "ProxyPort")->number, 80) << "the storage's default port";
  EXPECT_EQ(stored("UserInfo", "UseProxy")->number, 0);
  EXPECT_EQ(stored("UserInfo", "ApptSyncComplete")->number, 2);
  EXPECT_EQ(stored("UserInfo", "MemoSyncComplete")->number, 2);
}

TEST_F(AccountStoreTest, RegistryPasswordIsNeverInClear) {
  {
    AccountSettings account(true, nullptr, app_);
    account.SetPassword("Tr0ub4dor&3");
  }
  // The stored password must not contain the clear text and must consist of hexadecimal digits
  // only; a second object deciphers it back.
  auto raw = regString("Connection", "Password");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("Tr0ub4dor"), std::string::npos);
  // find_first_not_of gives npos when every character is one of the listed digits.
  EXPECT_EQ(raw->find_first_not_of("0123456789ABCDEF"), std::string::npos) << *raw;
  AccountSettings again(true, nullptr, app_);
  EXPECT_EQ(again.GetPassword(), "Tr0ub4dor&3");
}

TEST_F(AccountStoreTest, DamagedStoredSecretsReadAsAbsent) {
  std::string good = encipherText("pw");
  // Cutting the last character makes the registry password undecipherable. A storage user name
  // that was never enciphered is likewise unreadable. Both read as empty, while the intact storage
  // password still reads.
  putRegString("Connection", "Password", good.substr(0, good.size() - 1));
  putText("UserInfo", "UserName", "not enciphered");
  putText("UserInfo", "Password", good);
  ComPtr<IEngineStorage> s = storage(StorageKind::kProfileValues);
  AccountSettings fromStorage(false, s.get(), app_);
  EXPECT_EQ(fromStorage.GetUserName(), "");
  EXPECT_EQ(fromStorage.GetPassword(), "pw");
  AccountSettings fromRegistry(true, nullptr, app_);
  EXPECT_EQ(fromRegistry.GetPassword(), "");
}

TEST_F(AccountStoreTest, IsResyncRequiredFromTheRegistry) {
  putRegDword("Sync Settings", "Force Resync Contacts", 1);
  // Contacts is set as a number, but Memos is set as a string, which the integer read does not
  // take as a set flag.
  putRegString("Sync Settings", "Force Resync Memos", "1");  // another type: not a set flag
  AccountSettings account(true, nullptr, app_);
  struct Row {
    int32_t type;
    bool required;
  } rows[] = {{0, false}, {3, true}, {4, false}, {6, false}, {1, true}, {-1, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(account.IsResyncRequired(r.type), r.required);
    // The static read of the flag alone gives the same answer for each type.
    EXPECT_EQ(AccountSettings::RegistryResyncRequired(app_, r.type), r.required) << "the flag read alone";
  }
}

TEST_F(AccountStoreTest, IsResyncRequiredFromTheStorage) {
  struct Row {
    const char* name;
    const char* last;  // nullptr: absent
    const char* user;
    int64_t apptComplete;  // -1: absent
    int32_t type;
    bool required;
  } rows[] = {
      {"no last user, not complete", nullptr, "A", 0, 0, false},
      {"empty last user", "", "A", 0, 0, false},
      {"another user", "A", "B", 1, 3, true},
      {"same user, calendar not complete", "A", "A", 0, 0, true},
      {"same user, contacts absent counts as complete", "A", "A", 0, 3, false},
      {"same user, complete", "A", "A", 1, 0, false},
      {"same user, absent", "A", "A", -1, 0, false},
      {"same user, another type", "A", "A", 0, 1, false},
      {"case matters", "a", "A", 1, 0, true},
  };
  // No last user, or an empty one, gives false whatever else holds. A different user gives true.
  // With the same user, only a stored ApptSyncComplete of 0 asked for type 0 gives true. Type 3
  // has no stored value and reads as 2, complete. Type 1 has no slot and counts as complete. "a"
  // against "A" differs because the comparison is exact.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Every storage row is deleted, so each row starts from only the values it puts.
    ASSERT_TRUE(store_->db().exec("DELETE FROM storage").ok());
    if (r.last) putText("UserInfo", "LastUserName", encipherText(r.last));
    putText("UserInfo", "UserName", encipherText(r.user));
    if (r.apptComplete >= 0) putInt("UserInfo", "ApptSyncComplete", r.apptComplete);
    ComPtr<IEngineStorage> s = storage(StorageKind::kProfileValues);
    AccountSettings account(false, s.get(), app_);
    EXPECT_EQ(account.IsResyncRequired(r.type), r.required);
  }
}

// On the registry source, SetSyncComplete sets the flag for 0 and clears it for any other value,
// and SetForceResync sets it for any nonzero value. On the storage source, SetSyncComplete writes
// 1 for nonzero, and SetForceResync writes 1 for anything but 1. So force 2 sets the registry flag
// yet writes complete 1.
TEST_F(AccountStoreTest, SetSyncCompleteAndSetForceResyncPerSource) {
  struct Row {
    const char* name;
    bool syncComplete;  // else SetForceResync
    int32_t value;
    int32_t type;
    const char* regName;
    uint32_t regFlag;
    const char* storeName;
    int64_t storeValue;
  } rows[] = {
      {"complete 1 clears the flag / writes 1", true, 1, 0, "Force Resync Appointments", 0, "ApptSyncComplete", 1},
      {"complete 0 sets the flag / writes 0", true, 0, 3, "Force Resync Contacts", 1, "ContactSyncComplete", 0},
      {"complete 5 is complete", true, 5, 6, "Force Resync Memos", 0, "MemoSyncComplete", 1},
      {"force 1 sets the flag / writes 0", false, 1, 4, "Force Resync ToDos", 1, "TaskSyncComplete", 0},
      {"force 0 clears the flag / writes 1", false, 0, 0, "Force Resync Appointments", 0, "ApptSyncComplete", 1},
      {"force 2 sets the flag / writes 1", false, 2, 3, "Force Resync Contacts", 1, "ContactSyncComplete", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Start from the opposite state, so each row changes something.
    putRegDword("Sync Settings", r.regName, r.regFlag ? 0 : 1);
    putInt("UserInfo", r.storeName, r.storeValue ? 0 : 1);
    {
      AccountSettings account(true, nullptr, app_);
      r.syncComplete ? account.SetSyncComplete(r.value, r.type) : account.SetForceResync(r.value, r.type);
    }
    EXPECT_EQ(regDword("Sync Settings", r.regName), r.regFlag);
    if (r.syncComplete) {
      // The flag written alone gives the same value, from either state.
      for (uint32_t before : {0u, 1u}) {
        putRegDword("Sync Settings", r.regName, before);
        // RegistrySetSyncComplete writes only when the flag differs, so both starting states end
        // at the expected value.
        AccountSettings::RegistrySetSyncComplete(app_, r.value, r.type);
        EXPECT_EQ(regDword("Sync Settings", r.regName), r.regFlag);
      }
    }
    ComPtr<IEngineStorage> s = storage(StorageKind::kProfileValues);
    {
      AccountSettings account(false, s.get(), app_);
      r.syncComplete ? account.SetSyncComplete(r.value, r.type) : account.SetForceResync(r.value, r.type);
    }
    EXPECT_EQ(stored("UserInfo", r.storeName)->number, r.storeValue);
  }
  // Another section type changes nothing.
  AccountSettings account(false, storage(StorageKind::kProfileValues).get(), app_);
  // Types 1 and 7 map to no section slot, so neither setter changes anything.
  account.SetSyncComplete(0, 1);
  account.SetForceResync(1, 7);
  EXPECT_FALSE(account.Changed());
}

TEST_F(AccountStoreTest, UpdateLastSyncUserTakesTheStoredUserName) {
  putText("UserInfo", "UserName", encipherText("kim"));
  ComPtr<IEngineStorage> s = storage(StorageKind::kProfileValues);
  {
    // The stored user name is read deciphered. UpdateLastSyncUser copies it into the last user,
    // which changes that value, and the save writes it enciphered as LastUserName.
    AccountSettings account(false, s.get(), app_);
    account.UpdateLastSyncUser();
  }
  auto last = stored("UserInfo", "LastUserName");
  ASSERT_TRUE(last);
  EXPECT_EQ(decipherText(last->text), "kim");
  // The registry source keeps no last user: nothing of it is written.
  putRegString("Connection", "Login ID", "ann");
  {
    AccountSettings account(true, nullptr, app_);
    account.UpdateLastSyncUser();
    EXPECT_FALSE(account.Changed()) << "the last user starts as the login id";
  }
}

// A secret the storage already holds is not enciphered again (each enciphering is slow and salted anew), while
// a stored text changed by someone else is read as it now is and a different or damaged one is replaced.
TEST_F(AccountStoreTest, RewritingAHeldSecretKeepsItsStoredText) {
  for (StorageKind kind : {StorageKind::kProfileValues, StorageKind::kPlain}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string section = sectionOf(kind);
    ComPtr<IEngineStorage> s = storage(kind);
    // UserInfoStore is used directly here, without an AccountSettings, over both storage kinds and
    // their sections.
    ASSERT_TRUE(UserInfoStore(s.get()).SetPassword("pw"));
    const std::string first = stored(section, "Password")->text;
    ASSERT_EQ(decipherText(first), "pw");

    EXPECT_TRUE(UserInfoStore(s.get()).SetPassword("pw"));
    EXPECT_EQ(stored(section, "Password")->text, first) << "the same secret: the stored text stays";

    const std::string elsewhere = encipherText("changed elsewhere");
    putText(section, "Password", elsewhere);
    EXPECT_EQ(UserInfoStore(s.get()).Password(), "changed elsewhere");
    // Setting the same password over a text written elsewhere still replaces that text with a
    // fresh enciphering.
    EXPECT_TRUE(UserInfoStore(s.get()).SetPassword("pw"));
    EXPECT_NE(stored(section, "Password")->text, elsewhere);
    EXPECT_EQ(decipherText(stored(section, "Password")->text), "pw");

    // A stored text that cannot be deciphered is replaced as well.
    putText(section, "Password", "damaged");
    EXPECT_TRUE(UserInfoStore(s.get()).SetPassword("pw"));
    EXPECT_EQ(decipherText(stored(section, "Password")->text), "pw");
  }
}

// Each close of a section in a HotSync marks it complete or not: the mark alone is written, never the account
// with its password enciphered anew (slow, and salted afresh each time), unless the stored one was damaged.
TEST_F(AccountStoreTest, AMarkIsSavedWithoutRewritingTheAccount) {
  putRegString("Connection", "Login ID", "ann");
  const std::string enciphered = encipherText("pw");
  putRegString("Connection", "Password", enciphered);
  {
    AccountSettings account(true, nullptr, app_);
    // The address book's Contacts flag goes to 1, and every account value still equals what was
    // read. Save therefore writes the flag alone: the password text stays byte for byte, and
    // neither the proxy port nor another flag is created.
    account.SetSyncComplete(0, kSectionAddressBook);
  }
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Contacts"), 1u);
  EXPECT_EQ(regString("Connection", "Password"), enciphered);
  EXPECT_EQ(regString("Connection", "Proxy Port"), std::nullopt);
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Memos"), std::nullopt);
  {
    AccountSettings account(true, nullptr, app_);
    account.SetSyncComplete(1, kSectionAddressBook);
    // Clearing the flag counts as a change before the destructor saves it.
    EXPECT_TRUE(account.Changed());
  }
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Contacts"), 0u);
  EXPECT_EQ(regString("Connection", "Password"), enciphered);

  // With its first character removed, the password cannot be deciphered, so the load marks it
  // unread. The next save writes the whole account, with the empty password read in its place and
  // the Login ID as read.
  putRegString("Connection", "Password", enciphered.substr(1));
  {
    AccountSettings account(true, nullptr, app_);
    account.SetSyncComplete(0, kSectionAddressBook);
  }
  EXPECT_EQ(regString("Connection", "Password"), "") << "a damaged password is replaced by what was read";
  EXPECT_EQ(regString("Connection", "Login ID"), "ann");

  // The mark set alone (a HotSync's close of a section) touches nothing of the account, nor another mark.
  putRegString("Connection", "Password", enciphered.substr(1));
  // The static write reads and writes the Contacts flag only; the damaged password stays as it is.
  AccountSettings::RegistrySetSyncComplete(app_, 1, kSectionAddressBook);
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Contacts"), 0u);
  EXPECT_EQ(regString("Connection", "Password"), enciphered.substr(1));
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Memos"), std::nullopt);
  // Type 5 maps to no slot, so nothing is read or written.
  AccountSettings::RegistrySetSyncComplete(app_, 0, 5);
  EXPECT_EQ(regDword("Sync Settings", "Force Resync Memos"), std::nullopt) << "another section type: nothing";
}

TEST_F(AccountStoreTest, UserInfoStoreDefaultsAndPortRange) {
  // These values are out of range: a port above 65535 and a UseProxy other than 1.
  putInt("UserInfo", "ProxyPort", 70000);
  putInt("UserInfo", "UseProxy", 2);
  ComPtr<IEngineStorage> s = storage(StorageKind::kProfileValues);
  UserInfoStore info(s.get());
  EXPECT_EQ(info.ProxyPort(), 80) << "a port outside 16 bits keeps the default";
  EXPECT_FALSE(info.UseProxy()) << "only 1 means use";
  // An absent sync-complete reads as 2 for section type 0 and for type 5 alike, yet setting type 5
  // fails.
  EXPECT_EQ(info.GetSyncComplete(0), 2);
  EXPECT_EQ(info.GetSyncComplete(5), 2);
  EXPECT_FALSE(info.SetSyncComplete(1, 5));
  // A store over no storage loads nothing and refuses writes.
  UserInfoStore none(nullptr);
  EXPECT_FALSE(none.Load());
  EXPECT_FALSE(none.SetPassword("x"));
  // A long text through the section-less methods (their buffer grows once).
  ComPtr<IEngineStorage> plain = storage(StorageKind::kPlain);
  // Writer and reader are separate stores, so the 1000-character name makes a full round trip
  // through the storage's section-less methods.
  UserInfoStore writer(plain.get());
  std::string longName(1000, 'n');
  ASSERT_TRUE(writer.SetUserName(longName));
  UserInfoStore reader(plain.get());
  EXPECT_EQ(reader.UserName(), longName);
}

}  // namespace
}  // namespace account
