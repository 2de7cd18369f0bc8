// The registration component over a fresh registry: the installer form (the handheld connector's and the
// Organizer connector's parameters), the product-key form (the address-book connector's), the product block
// of the registry script, and the class table.
#include "connectors/common/registration.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/common/codes.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "platform/com/com.h"
#include "platform/module/nres.h"
#include "platform/registry/registry.h"
#include "platform/ui/record.h"
#include "platform/ui/script.h"
#include "platform/ui/types.h"
#include "testing/home.h"
#include "testing/registry_view.h"
#include "testing/matchers.h"

namespace com = platform::com;
namespace reg = platform::reg;
namespace res = platform::res;
namespace ui = platform::ui;
using connectors::registration::Products;
using connectors::registration::Server;
using connectors::registration::ServerModule;
using testing::PlatformHomeTest;

namespace {

// The handheld connector's class, written in kHandLinkScript with the same identifier, so the
// script's keys and the category and product keys the component writes land below one class key.
constexpr CLSID kHandLinkClsid = makeGuid(0x7EBB4A80, 0xE772, 0x11D2, {0x90, 0x68, 0x00, 0x10, 0x4B, 0x94, 0xF2, 0xFF});
// The address-book connector's class, named the same way in kAddressScript.
constexpr CLSID kAddressClsid = makeGuid(0x5A0E3B10, 0x1C2D, 0x4E5F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7});

// The class keys below HKEY_CLASSES_ROOT that the assertions inspect, built from the identifiers'
// string form.
const std::string kHandLinkKey = "CLSID\\" + com::toString(kHandLinkClsid);
const std::string kAddressKey = "CLSID\\" + com::toString(kAddressClsid);

// The handheld connector's registry script; help systems in the sub-key form.
constexpr const char* kHandLinkScript = R"(HKCR
{
	ForceRemove HandLinkManager.HandLinkManager.1 = s 'HandLinkManager Class'
	{
		CLSID = s '{7EBB4A80-E772-11d2-9068-00104B94F2FF}'
	}
	ForceRemove HandLinkManager.HandLinkManager = s 'HandLinkManager Class'
	{
		CurVer = s 'HandLinkManager.HandLinkManager.1'
	}
	NoRemove CLSID
	{
		ForceRemove {7EBB4A80-E772-11d2-9068-00104B94F2FF} = s 'HandLinkManager Class'
		{
			ProgID = s 'HandLinkManager.HandLinkManager.1'
			VersionIndependentProgID = s 'HandLinkManager.HandLinkManager'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'both'
			}
			'Implemented Categories'
			'Implemented Help Systems'
			{
				{994F5110-3F91-11D2-AE6F-00104B220B5A}
				{
					HelpFile = s '%DLLPath%/help/handlink_gen.cnt'
					HelpString = s '%ProductName%'
				}
			}
			Settings
			{
				val InstallPath = s '%DLLPath%'
				val FilName = s '%OriginalFilename%'
				val ConnectorName = s '%ProductName%'
				val Version = s '%ProductVersion%'
			}
			%Implemented_Products%
		}
	}
}
)";

// The address-book connector's registry script.
constexpr const char* kAddressScript = R"(HKCR
{
	NoRemove CLSID
	{
		ForceRemove {5A0E3B10-1C2D-4E5F-8091-A2B3C4D5E6F7} = s 'OexLinkManager Class'
		{
			val OkToUnInstall = s '0'
			ProgID = s 'OexLinkManager.OexLinkManager.1'
			VersionIndependentProgID = s 'OexLinkManager.OexLinkManager'
			InprocServer32 = s '%MODULE%'
			{
				val ThreadingModel = s 'Both'
			}
		}
	}
}
)";

// The handheld server in the installer form. Its one class has a null classObject, so it is only
// registered, and its table comes from HandLinkres.dll, which must be readable or registration
// fails with E_FAIL.
const Server& handLink() {
  static const Server s = [] {
    Server s;
    s.name = "HandLink";
    s.classes = {{kHandLinkClsid, nullptr, {}}};
    s.enabledProducts = connectors::registration::EnabledProducts{"HandLinkres.dll", true};
    s.products = Products::kInstaller;
    return s;
  }();
  return s;
}

// The Organizer connector: the table in its own module, its own sample texts.
const Server& organizer() {
  // Starts from a copy of handLink(), so its class, script resource and kInstaller form are the
  // same. Only the name, the table's source (an empty library name means the module itself) and
  // the sample box texts differ.
  static const Server s = [] {
    Server s = handLink();
    s.name = "Organizer connector";
    s.enabledProducts = connectors::registration::EnabledProducts{"", true};
    s.sampleText = "Cannot uses Sample guid";
    s.sampleCaption = "Sample guid Warning";
    return s;
  }();
  return s;
}

// The address-book server keeps the default Products::kKeys. Its library is not required, so a
// missing OexLink5Res.dll registers without categories instead of failing.
const Server& addressBook() {
  static const Server s = [] {
    Server s;
    s.name = "OexLink5";
    s.classes = {{kAddressClsid, nullptr, {}}};
    s.enabledProducts = connectors::registration::EnabledProducts{"OexLink5Res.dll", false};
    return s;
  }();
  return s;
}

// Lays each word out as four bytes, lowest first. For example, 0x80000081 becomes the bytes 81 00
// 00 80, so the table reads the count and masks back as the same u32 values.
std::string productsTable(const std::vector<uint32_t>& words) {
  std::string bytes;
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((w >> (8 * b)) & 0xFF));
  }
  return bytes;
}

// An RCDATA entry under the name the component looks up for the enabled-products table. The words
// are the count followed by the masks.
res::Entry tableEntry(const std::vector<uint32_t>& words) {
  return {res::Kind::kRcdata, 0, 0, "_FERO_ITB_ENABLED_PRODUCTS_", productsTable(words)};
}

// A version block whose first translation supplies ProductName, ProductVersion and
// OriginalFilename to the script. The CompanyName value belongs to a second translation, so
// UpdateRegistry must not use it.
res::Entry versionEntry() {
  res::VersionInfo v;
  v.fileVersion = {3, 0, 0, 7};
  v.productVersion = {3, 0, 0, 7};
  v.translations = {{0x0409, 0x04B0}};
  v.values = {{"040904B0", "ProductName", "HandLink"},
              {"040904B0", "ProductVersion", "3.0"},
              {"040904B0", "OriginalFilename", "HandLink.dll"},
              {"041104B0", "CompanyName", "not the first translation"}};
  return {res::Kind::kVersion, 0, 1, "", res::encodeVersion(v)};
}

// Opening the key is enough to count it as existing; nothing below it is checked.
bool keyExists(const std::string& path) { return reg::Key::open(reg::Root::ClassesRoot, path).ok(); }

// The sub-keys of a key, in enumeration order; empty when it does not exist.
std::vector<std::string> categoriesOf(const std::string& classKey) {
  // The category identifiers written below a class key, compared against category(n) strings.
  return testing::classesSubkeys(classKey + "\\Implemented Categories");
}

// The string form of product n's category, as it appears as a sub-key of "Implemented Categories".
std::string category(uint32_t product) { return com::toString(connectors::productCategory(product)); }

// A module in the test's program folder, with resources of its own; it need not be loadable, since the
// component reads only its path, folder and resources.
class Registration : public PlatformHomeTest {
 protected:
  // Builds the module from its path, its folder (with the trailing '/') and an in-memory resource
  // bundle, with no handle. The type-library path is therefore never needed by these servers.
  ServerModule module(const std::string& file, std::vector<res::Entry> entries) {
    ServerModule m;
    m.path = bin() + "/" + file;
    m.folder = bin() + "/";
    m.resources = res::Bundle::fromEntries(std::move(entries), file);
    return m;
  }
  // Resource 101 is Server's default scriptResource, so the default script is the one registration
  // runs. Passing another script text lets a test make that run fail.
  ServerModule handLinkModule(const char* script = kHandLinkScript) {
    return module("HandLink.dll", {{res::Kind::kRegistry, 0, 101, "", script}, versionEntry()});
  }
  // Encodes the entries as a resource container and writes it as a file in the program folder,
  // where EnabledProducts looks for its library.
  void writeLibrary(const std::string& file, std::vector<res::Entry> entries) {
    auto bytes = res::encodeContainer(entries);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(platform::fs::writeFile(bin() + "/" + file, *bytes).ok());
  }
  // Products 0, 7 and 31 of the first mask, 32 of the second.
  void SetUp() override { writeLibrary("HandLinkres.dll", {tableEntry({2, 0x80000081, 0x1})}); }

  // Goes through dllInstall, as the DllInstall export does. A true add becomes install flag 1 and
  // a false one becomes 0, and the product is passed as a UTF-16 command line.
  static HRESULT install(const ServerModule& m, bool add, const std::u16string& product,
                         connectors::registration::ServerFn server = handLink) {
    return connectors::registration::dllInstall(server, m, add ? 1 : 0, product.c_str());
  }

  // The boxes shown since the start of the test, as "caption: text".
  static std::vector<std::string> boxes() {
    std::vector<std::string> out;
    auto record = ui::readRecord(platform::Home::current().file("ui/record"));
    if (!record.ok()) return out;
    for (const ui::RecordLine& line : *record) {
      if (line.event == "box") out.push_back(line.field("caption").value_or("") + ": " + line.field("text").value_or(""));
    }
    return out;
  }
};

// dllRegisterServer on a kInstaller server installs "STANDALONE". That runs the script with its
// replacements, then writes the categories of the SetUp table.
TEST_F(Registration, StandaloneRegistrationWritesTheScriptCategoriesAndVersionTexts) {
  ServerModule m = handLinkModule();
  ASSERT_EQ(connectors::registration::dllRegisterServer(handLink, m), S_OK);

  // The script writes this key through %Implemented_Products%, with "STANDALONE" as the current
  // product.
  EXPECT_EQ(testing::classesSubkeys(kHandLinkKey + "\\Implemented Products"), std::vector<std::string>{"STANDALONE"});
  // From the SetUp table: the count is 2, mask 0x80000081 sets bits 0, 7 and 31, and mask 0x1 sets
  // bit 0 of the second mask, which is product 32·1 + 0 = 32.
  EXPECT_EQ(categoriesOf(kHandLinkKey), (std::vector<std::string>{category(0), category(7), category(31),
                                                                   category(32)}));
  struct Row {
    const char* name;
    std::string path;
    std::string value;
    std::string expected;
  };
  // The script's help system block, with %DLLPath% and %ProductName% replaced.
  const std::string help = kHandLinkKey + "\\Implemented Help Systems\\{994F5110-3F91-11D2-AE6F-00104B220B5A}";
  const std::vector<Row> rows = {
      {"InprocServer32", kHandLinkKey + "\\InprocServer32", "", bin() + "/HandLink.dll"},
      {"ThreadingModel", kHandLinkKey + "\\InprocServer32", "ThreadingModel", "both"},
      {"DLLPath without its trailing slash", kHandLinkKey + "\\Settings", "InstallPath", bin()},
      {"a version text", kHandLinkKey + "\\Settings", "Version", "3.0"},
      {"another", kHandLinkKey + "\\Settings", "FilName", "HandLink.dll"},
      {"help file", help + "\\HelpFile", "", bin() + "/help/handlink_gen.cnt"},
      {"help title", help + "\\HelpString", "", "HandLink"},
      {"ProgID", "HandLinkManager.HandLinkManager\\CurVer", "", "HandLinkManager.HandLinkManager.1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row reads a default value (empty value name) or a named value and compares it with the
    // replaced text.
    EXPECT_EQ(testing::classesValue(row.path, row.value), row.expected);
  }
}

// Each step runs on what the steps before it left.
TEST_F(Registration, ProductsComeAndGoAndTheLastOneTakesTheServer) {
  // The steps share one registry, so each expected product list depends on every step before it.
  ServerModule m = handLinkModule();
  struct Step {
    const char* name;
    enum { kRegister, kUnregister, kInstall, kRemove } action;
    std::u16string product;
    std::vector<std::string> products;  // empty: the class key is gone
  };
  using S = Step;
  const std::vector<Step> steps = {
      {"register", S::kRegister, u"", {"STANDALONE"}},
      {"install P1", S::kInstall, u"P1", {"P1", "STANDALONE"}},
      {"registering again keeps the products", S::kRegister, u"", {"P1", "STANDALONE"}},
      {"removing a product never installed", S::kRemove, u"P9", {"P1", "STANDALONE"}},
      {"removing P1 leaves only STANDALONE: the server goes", S::kRemove, u"P1", {}},
      {"removing from a server not registered", S::kRemove, u"P1", {}},
      {"install P1 without STANDALONE", S::kInstall, u"P1", {"P1"}},
      {"install P2", S::kInstall, u"P2", {"P1", "P2"}},
      {"remove P1: P2 keeps the server", S::kRemove, u"P1", {"P2"}},
      {"unregistering STANDALONE that is not there", S::kUnregister, u"", {"P2"}},
      {"an empty product does nothing", S::kRemove, u"", {"P2"}},
      {"CLEAR takes the server whatever is listed", S::kRemove, u"clear", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Register and unregister run through the DLL entry points; the other steps go through install
    // with the step's product.
    HRESULT hr = step.action == S::kRegister     ? connectors::registration::dllRegisterServer(handLink, m)
                 : step.action == S::kUnregister ? connectors::registration::dllUnregisterServer(handLink, m)
                                                 : install(m, step.action == S::kInstall, step.product);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(testing::classesSubkeys(kHandLinkKey + "\\Implemented Products"), step.products);
    // An empty product list stands for an unregistered server: the class key must be gone then,
    // and present otherwise.
    EXPECT_EQ(keyExists(kHandLinkKey), !step.products.empty());
    // The script's ProgID key marks whether the script's own keys were removed along with the
    // class key.
    EXPECT_EQ(keyExists("HandLinkManager.HandLinkManager.1"), !step.products.empty());
  }
  // The script marks CLSID NoRemove, so unregistering deletes only the class below it.
  EXPECT_TRUE(keyExists("CLSID"));
}

// Runs once with each server's own texts, to show the box uses the Server's sampleText and
// sampleCaption.
TEST_F(Registration, TheSampleProductIsRefusedWithABoxAndChangesNothing) {
  struct Case {
    const char* name;
    connectors::registration::ServerFn server;
    ServerModule module;
    std::string box;
  };
  const std::vector<Case> cases = {
      {"handheld", handLink, handLinkModule(), "CLSID Warning: Cannot use Sample CLSID"},
      {"Organizer", organizer,
       module("Organizer.dll", {{res::Kind::kRegistry, 0, 101, "", kHandLinkScript}, versionEntry(), tableEntry({1, 1})}),
       "Sample guid Warning: Cannot uses Sample guid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(connectors::registration::dllRegisterServer(c.server, c.module), S_OK);
    for (bool add : {true, false}) {
      // Queues an OK answer for the next box, so the refusal's box is answered before the call
      // returns.
      ui::script().add(ui::Rule::message("*", ui::IDOK));
      // Lower-case "sampleguid" still matches, for install and for remove alike, and both fail
      // with E_INVALIDARG.
      EXPECT_EQ(install(c.module, add, u"sampleguid", c.server), E_INVALIDARG);
      ASSERT_FALSE(boxes().empty());
      EXPECT_EQ(boxes().back(), c.box);
      // The refused product changed nothing: "STANDALONE" from the registration is still the only
      // product.
      EXPECT_EQ(testing::classesSubkeys(kHandLinkKey + "\\Implemented Products"),
                std::vector<std::string>{"STANDALONE"});
    }
    // Removing "CLEAR" unregisters the server even though "STANDALONE" is still listed, and it
    // leaves the class key free for the next case.
    EXPECT_EQ(install(c.module, false, u"CLEAR", c.server), S_OK);
    EXPECT_FALSE(keyExists(kHandLinkKey));
  }
}

TEST_F(Registration, TheOrganizerReadsTheTableOfItsOwnModule) {
  // Deletes the library written by SetUp, so any category that appears must come from the module's
  // own resources.
  ASSERT_EQ(std::remove((bin() + "/HandLinkres.dll").c_str()), 0);
  ServerModule m = module("Organizer.dll", {{res::Kind::kRegistry, 0, 101, "", kHandLinkScript}, versionEntry(),
                                          tableEntry({1, 0x10000})});
  ASSERT_EQ(connectors::registration::dllRegisterServer(organizer, m), S_OK);
  // Bit 16: the whole mask counts, not its low half.
  EXPECT_EQ(categoriesOf(kHandLinkKey), std::vector<std::string>{category(16)});
}

// The script runs before the categories. When the required library is missing, the class key stays
// written while no category is added and E_FAIL is returned.
TEST_F(Registration, WithoutItsResourceLibraryTheHandheldRegistrationFailsAfterTheScript) {
  ASSERT_EQ(std::remove((bin() + "/HandLinkres.dll").c_str()), 0);
  ServerModule m = handLinkModule();
  EXPECT_EQ(connectors::registration::dllRegisterServer(handLink, m), E_FAIL);
  EXPECT_EQ(testing::classesValue(kHandLinkKey + "\\InprocServer32"), bin() + "/HandLink.dll");
  EXPECT_TRUE(categoriesOf(kHandLinkKey).empty());
}

// Unregistering runs the module's script again, so a script that no longer parses makes the
// removal fail.
TEST_F(Registration, AFailedRemovalIsReported) {
  ASSERT_EQ(connectors::registration::dllRegisterServer(handLink, handLinkModule()), S_OK);
  // The script the removal runs does not parse: the failure reaches the caller.
  ServerModule broken = handLinkModule("HKCR\n{\n\tNoRemove CLSID\n\t{\n");
  EXPECT_EQ(connectors::registration::dllUnregisterServer(handLink, broken), E_FAIL);
  // The failure stops the removal, so the class key from the earlier registration is still there.
  EXPECT_TRUE(keyExists(kHandLinkKey));
}

// Names that mean something in a registry script stay names.
TEST_F(Registration, ProductsWithScriptCharactersSurviveReRegistration) {
  ServerModule m = handLinkModule();
  for (const char16_t* product : {u"O'Hara's", u"50% off", u"{x} = s 'y'"}) {
    ASSERT_EQ(install(m, true, product), S_OK);
  }
  ASSERT_EQ(connectors::registration::dllRegisterServer(handLink, m), S_OK);
  // Registering again rewrites the class key from the script, yet all three products and
  // "STANDALONE" come back, listed in the order classesSubkeys returns.
  EXPECT_EQ(testing::classesSubkeys(kHandLinkKey + "\\Implemented Products"),
            (std::vector<std::string>{"50% off", "O'Hara's", "STANDALONE", "{x} = s 'y'"}));
}

// Calls GetImplementedProducts directly on the registry, without a module or script.
TEST(RegistrationProducts, TheProductBlockListsTheCurrentProductFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string current;
    std::string block;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, "", "'Implemented Products'"},
      {"the current one alone", {}, "P", "'Implemented Products'\n{\n     'P'\n}\n"},
      {"existing ones in key order, the current one once",
       {"b", "P", "a"},
       "P",
       "'Implemented Products'\n{\n     'P'\n     'a'\n     'b'\n}\n"},
      {"a quote doubled", {"it's"}, "", "'Implemented Products'\n{\n     'it''s'\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deletes the class key before each case, so a case sees only the product keys it creates
    // itself.
    if (auto root = reg::Key::open(reg::Root::ClassesRoot, "CLSID"); root.ok()) {
      (void)root->deleteTree(com::toString(kHandLinkClsid));
    }
    for (const std::string& product : c.existing) {
      ASSERT_TRUE(reg::Key::create(reg::Root::ClassesRoot, kHandLinkKey + "\\Implemented Products\\" + product).ok());
    }
    // With no existing products and no current one, the block is the bare first line with no line
    // end and no braces.
    auto block = connectors::registration::GetImplementedProducts(kHandLinkClsid, c.current);
    ASSERT_TRUE(block.ok()) << block.error().text();
    EXPECT_EQ(*block, c.block);
    // Even in the "nothing at all" case, building the block leaves the "Implemented Products" key
    // behind.
    EXPECT_TRUE(keyExists(kHandLinkKey + "\\Implemented Products"));
  }
}

// Registration is decided by the key alone; InprocServer32 here names no file at all.
TEST(RegistrationProducts, AnObjectIsRegisteredWhenItsKeyExistsWhateverFileItNames) {
  using connectors::registration::CheckIfObjectIsRegistered;
  using connectors::registration::ObjectKind;
  // A fresh registry has neither root key.
  EXPECT_THAT(CheckIfObjectIsRegistered(kHandLinkClsid, ObjectKind::kClass),
              testing::FailsWith(static_cast<uint32_t>(E_FAIL), "HKEY_CLASSES_ROOT\\CLSID does not open"));
  // Creating this key also creates HKEY_CLASSES_ROOT\CLSID, so the later lookups no longer fail
  // with E_FAIL.
  ASSERT_TRUE(reg::Key::create(reg::Root::ClassesRoot, kHandLinkKey + "\\InprocServer32").ok());
  // A TypeLib key for the address identifier, to show that the kind chooses the root key searched.
  ASSERT_TRUE(reg::Key::create(reg::Root::ClassesRoot, "TypeLib\\" + com::toString(kAddressClsid)).ok());
  struct Case {
    const char* name;
    CLSID guid;
    ObjectKind kind;
    bool registered;
  };
  for (const Case& c : {Case{"a class naming a file that is gone", kHandLinkClsid, ObjectKind::kClass, true},
                        Case{"another class", kAddressClsid, ObjectKind::kClass, false},
                        Case{"a type library", kAddressClsid, ObjectKind::kTypeLibrary, true},
                        Case{"a class is no type library", kHandLinkClsid, ObjectKind::kTypeLibrary, false}}) {
    SCOPED_TRACE(c.name);
    auto found = CheckIfObjectIsRegistered(c.guid, c.kind);
    ASSERT_TRUE(found.ok()) << found.error().text();
    EXPECT_EQ(*found, c.registered);
  }
}

// The kKeys form: registration handles the server alone, and DllInstall adds and removes product
// keys directly.
TEST_F(Registration, TheAddressBookKeepsProductKeysBesideItsScript) {
  // The count is 8. 0x200 is bit 9 of the mask at index 6, which is product 32·6 + 9 = 201.
  writeLibrary("OexLink5Res.dll", {tableEntry({8, 0, 0, 0, 0, 0, 0, 0x200, 0})});
  ServerModule m = module("OexLink5.dll", {{res::Kind::kRegistry, 0, 101, "", kAddressScript}});
  ASSERT_EQ(connectors::registration::dllRegisterServer(addressBook, m), S_OK);
  EXPECT_EQ(testing::classesValue(kAddressKey, "OkToUnInstall"), "0");
  EXPECT_EQ(categoriesOf(kAddressKey), std::vector<std::string>{category(201)});
  // In the kKeys form, registering writes no product keys and no "STANDALONE".
  EXPECT_FALSE(keyExists(kAddressKey + "\\Implemented Products"));

  // 150 characters narrow to 150 bytes, and dllInstall keeps the first 100.
  const std::u16string longName(150, u'x');
  struct Step {
    const char* name;
    bool add;
    std::u16string product;
    std::vector<std::string> products;
  };
  const std::vector<Step> steps = {
      {"install", true, u"Outlook Express", {"Outlook Express"}},
      {"an empty product does nothing", true, u"", {"Outlook Express"}},
      {"a long product is cut to 100 bytes", true, longName, {"Outlook Express", std::string(100, 'x')}},
      {"removing one never installed", false, u"Never", {"Outlook Express", std::string(100, 'x')}},
      {"remove", false, u"Outlook Express", {std::string(100, 'x')}},
      {"SAMPLEGUID is a product like any other here", true, u"SAMPLEGUID", {"SAMPLEGUID", std::string(100, 'x')}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(install(m, step.add, step.product, addressBook), S_OK);
    EXPECT_EQ(testing::classesSubkeys(kAddressKey + "\\Implemented Products"), step.products);
  }
  // Unregistering ignores the product keys that are left and removes the whole class key.
  ASSERT_EQ(connectors::registration::dllUnregisterServer(addressBook, m), S_OK);
  EXPECT_FALSE(keyExists(kAddressKey));

  // Without its resource library it registers without categories.
  ASSERT_EQ(std::remove((bin() + "/OexLink5Res.dll").c_str()), 0);
  // The library is not required, so its absence means no categories rather than a failure.
  ASSERT_EQ(connectors::registration::dllRegisterServer(addressBook, m), S_OK);
  EXPECT_TRUE(keyExists(kAddressKey));
  EXPECT_TRUE(categoriesOf(kAddressKey).empty());
}

TEST(RegistrationClassTable, OnlyTheClassesOfTheTableAreHandedOut) {
  // out starts non-null so the test can show a refused class sets *out to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(connectors::registration::getClassObject(handLink, kAddressClsid, IClassFactory::kIid, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // A null out is refused with E_POINTER even for a class that is in the table.
  EXPECT_EQ(connectors::registration::getClassObject(handLink, kHandLinkClsid, IClassFactory::kIid, nullptr),
            E_POINTER);
}

}  // namespace
