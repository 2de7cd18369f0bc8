// File: cvutil/hotsync_registry.cpp
// HotSync Manager's registry layout and the operations on it.
#include "cvutil/hotsync_registry.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cvutil/registry_key.h"
#include "cvutil/session_log.h"
#include "cvutil/text_helpers.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/base/text.h"
#include "platform/module/resources.h"

namespace cvutil {
namespace {

// Passed as the second argument of every RegistryKey in this file.
constexpr int32_t kCurrentUser = 1;
constexpr const char* kCoreKey = "Software\\U.S. Robotics\\Pilot Desktop\\Core";
// Upper case, because value names are upper-cased before the prefix test, so Notifier1 and
// NOTIFIER1 both match.
constexpr const char* kNotifierPrefix = "NOTIFIER";
// Upper bound on the Notifier values that one RemoveNotifier call collects and deletes.
constexpr int kMaxRemoved = 5;
constexpr uint32_t kNameSize = 256;

// Per-application registry data. vendorKeyV3 is used when HotSync Manager's major version is 3 and
// vendorKeyOther otherwise; the four core applications use the same name in both.
struct ProductEntry {
  int32_t code;
  const char* productKey;
  const char* vendorKeyV3;
  const char* vendorKeyOther;
  const char* directory;
  const char* remote0;
  const char* conduitFile;
};

constexpr ProductEntry kProducts[] = {
    {kAppDateBook, "ApplicationCorvaneDateBook", "Component0", "Component0", "datebook", "DatebookDB", "CondDate.dll"},
    {kAppAddressBook, "ApplicationCorvaneAddressBook", "Component1", "Component1", "address", "AddressDB",
     "CondAddr.dll"},
    {kAppTodoList, "ApplicationCorvaneTodoList", "Component2", "Component2", "todo", "ToDoDB", "CondTodo.dll"},
    {kAppMemoPad, "ApplicationCorvaneMemoPad", "Component3", "Component3", "memopad", "MemoDB", "CondMemo.dll"},
    {kAppMail, "ApplicationCorvaneEmail", "Application1", "ApplicationMail", "Mail", "MailDB", "CondMail.dll"},
    {kAppExpense, "ApplicationCorvaneExpense", "Application0", "ApplicationExpense", "expense", "ExpenseDB",
     "CondExpe.dll"},
};

// Linear search over kProducts. It returns null for an unknown code, which each caller turns into
// its own error result.
const ProductEntry* productOf(int32_t code) {
  for (const ProductEntry& p : kProducts) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// One value of a vendor entry, written in table order.
struct StandardValue {
  const char* name;
  // Selects which of text or dword is written; the other member is ignored.
  bool isDword;
  const char* text;
  uint32_t dword;
};

// The vendor's standard values of an application; conduit names depend on HotSync Manager version 3.
std::vector<StandardValue> standardValues(int32_t code, bool v3) {
  // Version 3 changes only the Address Book and Memo Pad conduit names. The Creator dwords match
  // CreatorForApplication, and an unknown code gives an empty list.
  switch (code) {
    case kAppDateBook:
      return {{"Conduit", false, "datcn20.dll", 0}, {"Creator", true, nullptr, 0x64617465},
              {"Directory", false, "datebook", 0},  {"File0", false, "datebook.dat", 0},
              {"Module", false, "date20.dll", 0},   {"Remote0", false, "DatebookDB", 0}};
    case kAppAddressBook:
      return {{"Conduit", false, v3 ? "addcn30.dll" : "addcn20.dll", 0}, {"Creator", true, nullptr, 0x61646472},
              {"Directory", false, "address", 0}, {"File0", false, "address.dat", 0},
              {"Module", false, "addr20.dll", 0}, {"Remote0", false, "AddressDB", 0}};
    case kAppTodoList:
      return {{"Conduit", false, "todcn20.dll", 0}, {"Creator", true, nullptr, 0x746F646F},
              {"Directory", false, "todo", 0},      {"File0", false, "todo.dat", 0},
              {"Module", false, "todo20.dll", 0},   {"Remote0", false, "ToDoDB", 0}};
    case kAppMemoPad:
      return {{"Conduit", false, v3 ? "memcn30.dll" : "memcn20.dll", 0}, {"Creator", true, nullptr, 0x6D656D6F},
              {"Directory", false, "memopad", 0}, {"File0", false, "memopad.dat", 0},
              {"Module", false, "memo20.dll", 0}, {"Remote0", false, "MemoDB", 0}};
    case kAppExpense:
      return {{"Conduit", false, "expcn20.dll", 0},  {"Creator", true, nullptr, 0x65787073},
              {"Directory", false, "expense", 0},    {"File0", false, "expense.db", 0},
              {"Module", false, "Expreprt.exe", 0},  {"Remote0", false, "ExpenseDB", 0},
              {"Integrate", true, nullptr, 1},       {"Priority", true, nullptr, 2},
              {"Name", false, "Expense", 0},         {"Arguments", false, "/u \"%USERNAME%\"", 0}};
    case kAppMail:
      return {{"Conduit", false, "Mail20.dll", 0}, {"Creator", true, nullptr, 0x6D61696C},
              {"Directory", false, "Mail", 0},     {"File0", false, "Mail.dat", 0},
              {"Module", false, "foo", 0},         {"Remote0", false, "MailDB", 0},
              {"Integrate", true, nullptr, 0},     {"Priority", true, nullptr, 1},
              {"Name", false, "Mail", 0}};
    default:
      return {};
  }
}

// Only text is upper-cased, so prefix must already be upper case, as "NOTIFIER" and "APPLICATION"
// are.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  std::string upper = platform::text::toUpperAscii(text);
  return upper.rfind(prefix, 0) == 0;
}

// The number behind "Notifier" in a value name; 0 when none.
int32_t notifierNumber(const std::string& name) { return ParseDecimal(name.c_str() + 8); }

std::string subKeyPath(const std::string& name) { return std::string(kPilotDesktopKey) + "\\" + name; }

// The module file name a Notifier value names (the part behind its last separator).
bool namesModule(const char* valueText, const std::string& upperFileName) {
  // Compares only the file-name part of the value, so the same module registered from different
  // folders still matches.
  return platform::text::toUpperAscii(platform::path::nameOf(valueText)) == upperFileName;
}

}  // namespace

// A null or empty folder is refused; otherwise kNotifyModuleFile is joined onto it and registered.
int32_t RegisterSyncNotifier(const char* folder) {
  std::string f = folder != nullptr ? folder : "";
  if (f.empty()) return -1;
  return RegisterNotifier(platform::path::join(f, kNotifyModuleFile).c_str());
}

// The path needs both a folder and a file name. Earlier Notifier values for the same file name are
// deleted first, and the lowest deleted number is reused. Otherwise the new value takes the
// highest existing number plus one. Example: Notifier1 and Notifier3 exist for other modules, so
// the new value is Notifier4.
int32_t RegisterNotifier(const char* path) {
  if (path == nullptr) return -1;
  const std::string full = path;
  const std::string fileName = platform::path::nameOf(full);
  if (platform::path::folderOf(full).empty() || fileName.empty()) return -1;
  const int32_t removed = RemoveNotifier(fileName.c_str());
  RegistryKey key(kHotSyncManagerKey, kCurrentUser);
  if (key.status() != 0) return -1;
  int32_t highest = 0;
  char name[kNameSize];
  while (key.EnumValue(name, sizeof name) == 0) {
    if (name[0] != '\0' && startsWithNoCase(name, kNotifierPrefix)) highest = std::max(highest, notifierNumber(name));
  }
  // RemoveNotifier returns -1 when nothing was deleted or the key failed to open, and in either
  // case the highest-plus-one number is used.
  const int32_t number = removed > 0 ? removed : highest + 1;
  char valueName[32];
  std::snprintf(valueName, sizeof valueName, "%s%d", "Notifier", static_cast<int>(number));
  return key.SetString(valueName, full.c_str()) == 0 ? 0 : -1;
}

int32_t UnregisterSyncNotifier() { return RemoveNotifier(kNotifyModuleFile); }

// Returns the lowest number among the values it deleted, or -1 when none was deleted or the key
// failed to open. Names are collected during enumeration, and the deleting happens only after
// enumeration ends.
int32_t RemoveNotifier(const char* fileName) {
  if (fileName == nullptr || fileName[0] == '\0') return -1;
  const std::string upper = platform::text::toUpperAscii(fileName);
  RegistryKey key(kHotSyncManagerKey, kCurrentUser);
  if (key.status() != 0) return -1;
  std::vector<std::string> names;
  char name[kNameSize];
  while (names.size() < static_cast<size_t>(kMaxRemoved) && key.EnumValue(name, sizeof name) == 0) {
    // key.buffer() holds the text of the value EnumValue just returned, which is the registered
    // module path.
    if (name[0] != '\0' && startsWithNoCase(name, kNotifierPrefix) && namesModule(key.buffer(), upper)) {
      names.emplace_back(name);
    }
  }
  int32_t lowest = -1;
  for (const std::string& n : names) {
    // A value that fails to delete is skipped and does not count toward the returned number.
    if (key.DeleteValue(n.c_str()) != 0) continue;
    int32_t number = notifierNumber(n);
    if (lowest < 0 || number < lowest) lowest = number;
  }
  return lowest;
}

// Returns 1 with path set to the first matching Notifier value, 0 when none matches, and -1 when
// the key can't be opened. path is cleared first in every case.
int32_t FindSyncNotifier(std::string& path) {
  path.clear();
  RegistryKey key(kHotSyncManagerKey, kCurrentUser);
  if (key.status() != 0) return -1;
  const std::string upper = kNotifyModuleFile;
  char name[kNameSize];
  while (key.EnumValue(name, sizeof name) == 0) {
    if (name[0] != '\0' && startsWithNoCase(name, kNotifierPrefix) && namesModule(key.buffer(), upper)) {
      path = key.buffer();
      return 1;
    }
  }
  return 0;
}

int32_t GetHotSyncPath(std::string& folder) {
  folder.clear();
  RegistryKey key(kCoreKey, kCurrentUser);
  const char* text = nullptr;
  // A missing key, a missing value and an empty value all give -1, with folder left empty.
  if (key.status() != 0 || key.QueryString("HotSyncPath", text) != 0 || text[0] == '\0') return -1;
  folder = platform::path::folderOf(text);
  return 0;
}

// major and minor are zeroed first. A missing HotSync path passes on GetHotSyncPath's -1. A
// missing or unreadable HotSync.exe returns ReportErrorS's result with kHotSyncVersionUnreadable.
// An executable with no version block succeeds as version 0.0.
int32_t GetHotSyncVersion(int32_t& major, int32_t& minor) {
  major = minor = 0;
  std::string folder;
  int32_t found = GetHotSyncPath(folder);
  if (found != 0) return found;
  const std::string program = folder + "HotSync.exe";
  if (!platform::fs::attributes(program).exists) {
    return ReportErrorS("HotSyncUtilities.cpp", __LINE__, program.c_str(), kHotSyncVersionUnreadable);
  }
  auto bundle = platform::res::Bundle::fromFile(program);
  if (!bundle) return ReportErrorS("HotSyncUtilities.cpp", __LINE__, bundle.error().text().c_str(),
                                               kHotSyncVersionUnreadable);
  auto version = bundle->version();
  if (!version) return 0;  // no version block: 0.0
  major = version->fileVersion[0];
  minor = version->fileVersion[1];
  return 0;
}

// Opened with false, the same form used below wherever an absent key must not be created, so only
// the status is tested.
bool IsPilotDesktopInstalled() { return RegistryKey(kPilotDesktopKey, kCurrentUser, false).status() == 0; }

// Stores the inverse of ask in DontAskExit (ask 0 writes 1). It returns the previous setting: 0
// when DontAskExit was 1, and 1 otherwise, including when the key can't be opened. The result of
// the write is ignored.
int32_t SetAskOnExit(int32_t ask) {
  RegistryKey key(kHotSyncManagerKey, kCurrentUser);
  if (key.status() != 0) return 1;
  uint32_t old = 0;
  int32_t result = key.QueryDword("DontAskExit", old) == 0 && old == 1 ? 0 : 1;
  (void)key.SetDword("DontAskExit", ask == 0 ? 1 : 0);
  return result;
}

uint32_t CreatorForApplication(int32_t code) {
  switch (code) {
    case kAppDateBook: return 0x64617465;     // 'date'
    case kAppAddressBook: return 0x61646472;  // 'addr'
    case kAppTodoList: return 0x746F646F;     // 'todo'
    case kAppMemoPad: return 0x6D656D6F;      // 'memo'
    case kAppMail: return 0x6D61696C;         // 'mail'
    case kAppExpense: return 0x65787073;      // 'exps'
    default: return 0;
  }
}

// Without vendor the product key name is used; with vendor, major 3 selects vendorKeyV3 and every
// other major selects vendorKeyOther. An unknown code returns kRegKeyNotCreated and leaves name
// unchanged.
int32_t ConduitKeyName(int32_t code, bool vendor, int32_t hotSyncMajor, std::string& name) {
  const ProductEntry* p = productOf(code);
  if (p == nullptr) return kRegKeyNotCreated;
  name = !vendor ? p->productKey : hotSyncMajor == 3 ? p->vendorKeyV3 : p->vendorKeyOther;
  return 0;
}

int32_t ConduitKeyName(int32_t code, bool vendor, std::string& name) {
  int32_t major = 0, minor = 0;
  // The version is read only for vendor names. If the read fails, major stays 0, which selects
  // vendorKeyOther.
  if (vendor) (void)GetHotSyncVersion(major, minor);
  return ConduitKeyName(code, vendor, major, name);
}

// Returns 1 when the entry's Creator was set to 0 and -1 when that write failed. It returns 0 when
// the code is unknown, the key is absent or the key has no Module value.
int32_t DisableConduitEntry(int32_t code, bool vendor) {
  std::string name;
  if (ConduitKeyName(code, vendor, name) != 0) return 0;
  // Only an existing entry is disabled: opening must not leave an empty key behind.
  RegistryKey key(subKeyPath(name).c_str(), kCurrentUser, false);
  const char* module = nullptr;
  if (key.status() != 0 || key.QueryString("Module", module) != 0) return 0;
  return key.SetDword("Creator", 0) == 0 ? 1 : -1;
}

// Zeroes Creator in every subkey whose name starts with APPLICATION and does not contain CORVANE,
// unless its creator is listed in creators or is already 0. Vendor keys named Application…, such
// as Mail's and Expense's, are therefore affected too. Returns 1 if any entry changed and 0
// otherwise, including for an empty list.
int32_t DisableOtherConduits(const uint32_t* creators, int32_t count) {
  RegistryKey root(kPilotDesktopKey, kCurrentUser, false);
  if (root.status() != 0 || creators == nullptr || count <= 0) return 0;
  int32_t changed = 0;
  char name[kNameSize];
  for (uint32_t i = 0; root.EnumSubKey(i, name, sizeof name) == 0; ++i) {
    const std::string upper = platform::text::toUpperAscii(name);
    if (upper.rfind("APPLICATION", 0) != 0 || upper.find("CORVANE") != std::string::npos) continue;
    RegistryKey entry(subKeyPath(name).c_str(), kCurrentUser, false);
    uint32_t creator = 0;
    if (entry.status() != 0 || entry.QueryDword("Creator", creator) != 0 || creator == 0) continue;
    if (std::find(creators, creators + count, creator) == creators + count) continue;
    if (entry.SetDword("Creator", 0) == 0) changed = 1;
  }
  return changed;
}

// A missing folder or guid returns kRegKeyNotCreated, and an unknown code or unopenable key
// returns 1. The product key is created if needed.
int32_t InstallProductConduit(int32_t code, const char* conduitFolder, const char* guid, const char* userName,
                              bool file0) {
  if (conduitFolder == nullptr || conduitFolder[0] == '\0' || guid == nullptr || guid[0] == '\0') {
    return kRegKeyNotCreated;
  }
  const ProductEntry* p = productOf(code);
  if (p == nullptr) return 1;
  RegistryKey key(subKeyPath(p->productKey).c_str(), kCurrentUser);
  if (key.status() != 0) return 1;
  const std::string conduit = platform::path::join(conduitFolder, p->conduitFile);
  // The values are written in this order and writing stops at the first failure, which returns 1
  // and leaves the earlier values in place. Conduit gets the full path while Module gets the bare
  // file name, and File0 is stored as the text "1" or "0".
  if (key.SetString("Conduit", conduit.c_str()) != 0 || key.SetDword("Creator", CreatorForApplication(code)) != 0 ||
      key.SetString("Directory", p->directory) != 0 || key.SetString("File0", file0 ? "1" : "0") != 0 ||
      key.SetDword("Integrate", 0) != 0 || key.SetString("Module", p->conduitFile) != 0 ||
      key.SetString("Remote0", p->remote0) != 0 ||
      key.SetString("UserName", userName != nullptr ? userName : "") != 0 || key.SetString("GUID", guid) != 0) {
    return 1;
  }
  return 0;
}

// Rewrites the vendor's standard values for an application and returns 0, or 1 on any failure.
// Mail and Expense have no fixed key name: the first Application… subkey whose Conduit equals the
// vendor conduit, compared without case, is reused. Failing that, the first of Application0 to
// Application19 that does not exist yet is used.
int32_t RestoreStandardConduit(int32_t code) {
  const ProductEntry* p = productOf(code);
  if (p == nullptr) return 1;
  int32_t major = 0, minor = 0;
  (void)GetHotSyncVersion(major, minor);
  const bool v3 = major == 3;
  std::string keyName;
  if (code == kAppMail || code == kAppExpense) {
    const char* vendorConduit = code == kAppMail ? "Mail20.dll" : "expcn20.dll";
    RegistryKey root(kPilotDesktopKey, kCurrentUser, false);
    if (root.status() != 0) return 1;
    char name[kNameSize];
    // The keyName.empty() test ends the search at the first match. A matching subkey that can't be
    // opened aborts the whole restore with 1.
    for (uint32_t i = 0; keyName.empty() && root.EnumSubKey(i, name, sizeof name) == 0; ++i) {
      if (!startsWithNoCase(name, "APPLICATION")) continue;
      RegistryKey entry(subKeyPath(name).c_str(), kCurrentUser, false);
      if (entry.status() != 0) return 1;
      const char* conduit = nullptr;
      if (entry.QueryString("Conduit", conduit) == 0 && platform::text::equalNoCase(conduit, vendorConduit)) {
        keyName = name;
      }
    }
    for (int n = 0; keyName.empty() && n < 20; ++n) {
      std::string candidate = "Application" + std::to_string(n);
      // A non-zero status from a key opened without creation means the name is absent, so it is
      // free to take.
      if (RegistryKey(subKeyPath(candidate).c_str(), kCurrentUser, false).status() != 0) keyName = candidate;
    }
    if (keyName.empty()) return 1;
  } else {
    keyName = v3 ? p->vendorKeyV3 : p->vendorKeyOther;
  }
  RegistryKey key(subKeyPath(keyName).c_str(), kCurrentUser);
  if (key.status() != 0) return 1;
  // Writing stops at the first failed value and returns 1, leaving the values written before it in
  // place.
  for (const StandardValue& v : standardValues(code, v3)) {
    int32_t written = v.isDword ? key.SetDword(v.name, v.dword) : key.SetString(v.name, v.text);
    if (written != 0) return 1;
  }
  return 0;
}

}  // namespace cvutil
