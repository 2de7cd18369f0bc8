// Tests of the registrar: substitution, ForceRemove and NoRemove, values, one transaction, syntax errors and
// a product block spliced into the script.
#include "platform/com/registrar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/registry/regtext.h"
#include "testing/matchers.h"

namespace com = platform::com;
namespace reg = platform::reg;

namespace {

using ::testing::FailsWith;

// The registry below HKCR as registry text, for whole-tree comparisons.
std::string exportClasses() {
  // Returns a marker text instead of asserting, so a failed export shows up in the EXPECT_EQ diff.
  auto text = reg::exportText("HKEY_CLASSES_ROOT");
  return text ? *text : "<export failed: " + text.error().text() + ">";
}

// An ASSERT_TRUE here returns only from this helper, and the calling test carries on. An empty
// value writes no default value.
void createKey(const std::string& path, const std::string& value = "") {
  auto key = reg::Key::create(reg::Root::ClassesRoot, path);
  ASSERT_TRUE(key.ok());
  if (!value.empty()) {
    ASSERT_TRUE(key->setString("", value).ok());
  }
}

bool hasClassKey(const std::string& path) { return reg::Key::open(reg::Root::ClassesRoot, path).ok(); }

// The markers let one EXPECT_EQ distinguish a missing key, a missing value and a wrong text.
std::string classValue(const std::string& path, const std::string& name = "") {
  auto key = reg::Key::open(reg::Root::ClassesRoot, path);
  if (!key) return "<missing key>";
  auto v = key->getString(name);
  return v ? *v : "<missing value>";
}

// Passes a null module handle, so MODULE defaults to filePath(nullptr), which
// ModuleIsTheModulesPath compares against.
platform::Result<void> run(std::string_view script, bool doRegister,
                           std::vector<com::Replacement> replacements = {}) {
  return com::runRegistrar(nullptr, script, replacements, doRegister);
}

}  // namespace

// Both keys start with a stale child "Old". Only ForceRemove deletes the tree before rewriting, so
// Kept is merely opened and keeps its child.
TEST(Registrar, ForceRemoveWipesOldSubkeysAndPlainKeysKeepThem) {
  createKey("Forced\\Old", "stale");
  createKey("Kept\\Old", "stale");
  const char* script = R"(HKCR
{
  ForceRemove Forced = s 'forced'
  {
    New = s 'fresh'
  }
  Kept = s 'kept'
  {
    New = s 'fresh'
  }
})";
  ASSERT_TRUE(run(script, true).ok());
  EXPECT_FALSE(hasClassKey("Forced\\Old"));
  EXPECT_EQ(classValue("Forced\\New"), "fresh");
  EXPECT_EQ(classValue("Kept\\Old"), "stale");
  EXPECT_EQ(classValue("Kept"), "kept");
}

// The script is registered, then a foreign sub-key and value are added by hand before
// unregistering. NoRemove keys Shared and Deeper stay, while Mine, Child and Leaf go. Theirs and
// Foreign, never named by the script, survive.
TEST(Registrar, UnregisterKeepsNoRemoveKeysAndRemovesWhatTheyHold) {
  const char* script = R"(HKCR
{
  NoRemove Shared
  {
    val Mine = s 'mine'
    Child = s 'child'
    NoRemove Deeper
    {
      Leaf
    }
  }
  Own = s 'own'
})";
  ASSERT_TRUE(run(script, true).ok());
  createKey("Shared\\Foreign", "someone else's");
  {
    auto shared = reg::Key::open(reg::Root::ClassesRoot, "Shared");
    ASSERT_TRUE(shared.ok());
    ASSERT_TRUE(shared->setString("Theirs", "kept").ok());
  }
  ASSERT_TRUE(run(script, false).ok());
  EXPECT_TRUE(hasClassKey("Shared"));
  EXPECT_TRUE(hasClassKey("Shared\\Deeper"));
  EXPECT_FALSE(hasClassKey("Shared\\Deeper\\Leaf"));
  EXPECT_FALSE(hasClassKey("Shared\\Child"));
  EXPECT_FALSE(hasClassKey("Own"));
  EXPECT_EQ(classValue("Shared", "Mine"), "<missing value>");
  EXPECT_EQ(classValue("Shared", "Theirs"), "kept");
  EXPECT_EQ(classValue("Shared\\Foreign"), "someone else's");
  // Unregistering again finds nothing to remove and is not an error.
  EXPECT_TRUE(run(script, false).ok());
}

// The quote in Product is doubled by substitution and undoubled by the lexer. %% becomes %, and
// %module% matches MODULE ignoring case. The caller's MODULE wins over the one runRegistrar
// appends, and '0x10' reads as 16.
TEST(Registrar, WritesStringsDwordsAndReplacements) {
  const char* script = R"(HKCR
{
  'Quoted Name' = s 'it''s %Product% at 100%%'
  {
    val Count = d '0x10'
    val Plain = d '42'
    val Path = s '%MODULE%'
    InprocServer32 = s '%module%'
  }
})";
  ASSERT_TRUE(run(script, true, {{"Product", "Nimbo's Sync"}, {"MODULE", "/opt/it's here/Sample.dll"}}).ok());
  EXPECT_EQ(classValue("Quoted Name"), "it's Nimbo's Sync at 100%");
  EXPECT_EQ(classValue("Quoted Name", "Path"), "/opt/it's here/Sample.dll");
  EXPECT_EQ(classValue("Quoted Name\\InprocServer32"), "/opt/it's here/Sample.dll");
  auto key = reg::Key::open(reg::Root::ClassesRoot, "Quoted Name");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->getDword("Count").valueOr(0), 16u);
  EXPECT_EQ(key->getDword("Plain").valueOr(0), 42u);
}

TEST(Registrar, ModuleIsTheModulesPath) {
  ASSERT_TRUE(run("HKCR { Where = s '%MODULE%' }", true).ok());
  EXPECT_EQ(classValue("Where"), platform::module::filePath(nullptr));
}

// Each bad script starts with a valid key A, which must stay absent because substitution and parse
// errors return before any transaction. The final export compares against an empty tree.
TEST(Registrar, BadScriptsFailWithEFailAndWriteNothing) {
  struct Row {
    const char* name;
    const char* script;
    const char* says;
  };
  const Row rows[] = {
      {"unknown replacement", "HKCR { A = s 'x' B = s '%Nope%' }", "no replacement for '%Nope%'"},
      {"percent not closed", "HKCR { A = s 'x' B = s '50% off' }", "has no closing"},
      {"block not closed", "HKCR { A = s 'x' { B }", "expected '}'"},
      {"value without type", "HKCR { A = s 'x' B = 'y' }", "expected a value type"},
      {"number too big", "HKCR { A = s 'x' B = d '4294967296' }", "not a 32-bit number"},
      {"number not a number", "HKCR { A = s 'x' B = d '12ab' }", "not a 32-bit number"},
      {"unknown root", "HKXX { A }", "expected a root key"},
      {"root without block", "HKCR A", "expected '{' after the root key"},
      {"quote not closed", "HKCR { A = s 'x }", "quoted text is not closed"},
      {"val outside a key", "HKCR { val A = s 'x' }", "must be inside a key"},
      {"bad key name", "HKCR { A = s 'x' 'B\x01' }", "not a valid key name"},
      {"missing value name", "HKCR { A { val = s 'x' } }", "expected a value name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run(row.script, true);
    EXPECT_THAT(r, FailsWith(static_cast<uint32_t>(E_FAIL), row.says));
    EXPECT_FALSE(hasClassKey("A"));
  }
  EXPECT_EQ(exportClasses(), "NIMBO REGISTRY 1\n");
}

// Builds 65 nested K blocks; the innermost exceeds kMaxScriptDepth, so parsing fails and not even
// the outermost K is written.
TEST(Registrar, RefusesScriptsNestedTooDeep) {
  std::string script = "HKCR {";
  for (int i = 0; i < com::kMaxScriptDepth + 1; ++i) script += " K {";
  for (int i = 0; i < com::kMaxScriptDepth + 1; ++i) script += " }";
  script += " }";
  auto r = run(script, true);
  EXPECT_EQ(r.code(), static_cast<uint32_t>(E_FAIL));
  EXPECT_FALSE(hasClassKey("K"));
}

TEST(Registrar, AFailedWriteRollsBackTheWholeScript) {
  // Opening "Denied" is refused, so the second write fails after First was created. First being
  // absent proves the rollback, and the code maps to E_ACCESSDENIED.
  ASSERT_TRUE(reg::testing::deny(reg::Root::ClassesRoot, "Denied", reg::testing::Operation::Open).ok());
  auto r = run("HKCR { First = s 'x' Denied = s 'y' }", true);
  EXPECT_EQ(r.code(), platform::errc::kAccessDenied);
  EXPECT_EQ(com::hresultOf(r.error()), E_ACCESSDENIED);
  EXPECT_FALSE(hasClassKey("First"));
}

// A connector's class script with its product block spliced in: the block lists the products, or is only
// the bare key line when there are none. Re-registering with ForceRemove keeps the products written back.
TEST(Registrar, SplicesAProductBlockIntoTheScript) {
  // %Implemented_Products% sits outside quotes, so its value is spliced in as script keys.
  // %DLLPath% sits inside quotes, and the backslashes after it stay literal in the raw string.
  const char* script = R"(HKCR
{
  NoRemove CLSID
  {
    ForceRemove {7EBB4A80-E772-11D2-9068-00104B94F2FF} = s 'HandLinkManager Class'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'both'
      }
      'Implemented Help Systems'
      {
        {994F5110-3F91-11D2-AE6F-00104B220B5A}
        {
          val HelpFile = s '%DLLPath%\help\handlink_gen.cnt'
        }
      }
      %Implemented_Products%
    }
  }
})";
  const std::string classKey = "CLSID\\{7EBB4A80-E772-11D2-9068-00104B94F2FF}";
  struct Row {
    const char* name;
    const char* block;
    std::vector<std::string> products;
  };
  const Row rows[] = {
      {"no products", "'Implemented Products'", {}},
      {"two products", "'Implemented Products'\n{\n     'P1'\n     'STANDALONE'\n}\n", {"P1", "STANDALONE"}},
      {"after re-registration with one product", "'Implemented Products'\n{\n     'STANDALONE'\n}\n", {"STANDALONE"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The stale sub-key is planted before every run and must be deleted by ForceRemove on the
    // class key. Each row's sub-key count must then equal exactly what its block lists.
    createKey(classKey + "\\Implemented Products\\Stale");
    auto r = run(script, true, {{"Implemented_Products", row.block}, {"DLLPath", "/opt/nimbo"}});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(hasClassKey(classKey + "\\Implemented Products"));
    EXPECT_FALSE(hasClassKey(classKey + "\\Implemented Products\\Stale")) << "ForceRemove rewrote the class key";
    for (const std::string& p : row.products) EXPECT_TRUE(hasClassKey(classKey + "\\Implemented Products\\" + p)) << p;
    auto products = reg::Key::open(reg::Root::ClassesRoot, classKey + "\\Implemented Products");
    ASSERT_TRUE(products.ok());
    EXPECT_EQ(products->queryInfo()->subkeys, row.products.size());
    EXPECT_EQ(classValue(classKey + "\\Implemented Help Systems\\{994F5110-3F91-11D2-AE6F-00104B220B5A}", "HelpFile"),
              "/opt/nimbo\\help\\handlink_gen.cnt");
  }
  // The class key is ForceRemove, not NoRemove, so unregistering deletes its whole tree while the
  // NoRemove CLSID key stays.
  ASSERT_TRUE(run(script, false, {{"Implemented_Products", "'Implemented Products'"}, {"DLLPath", "/opt"}}).ok());
  EXPECT_FALSE(hasClassKey(classKey));
  EXPECT_TRUE(hasClassKey("CLSID"));
}

TEST(Registrar, ReadsTheScriptFromTheModulesRegistryResource) {
  // The test program carries no REGISTRY resource, so the lookup fails with kNotFound before any
  // script is read.
  auto r = com::runRegistrarResource(nullptr, 101, {}, true);
  EXPECT_EQ(r.code(), platform::errc::kNotFound) << "the test program has no REGISTRY resource";
}
