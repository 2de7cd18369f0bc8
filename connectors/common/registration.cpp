// Registration of an in-process COM server (see registration.h).
#include "connectors/common/registration.h"

#include <array>
#include <cstdio>

#include "connectors/common/codes.h"
#include "connectors/common/table_provider.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/com/registrar.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/types.h"

namespace connectors::registration {

namespace com = platform::com;
namespace reg = platform::reg;
namespace res = platform::res;
using platform::Error;
using platform::Result;

namespace {

// The product name used by plain DllRegisterServer and DllUnregisterServer. UnregisterProduct
// leaves it out of the count of remaining products.
constexpr std::string_view kStandalone = "STANDALONE";
// As the product of a removal, removes the server regardless of other installed products.
constexpr std::string_view kClear = "CLEAR";
// A product name that is refused for both install and removal, after showing the server's sample
// message.
constexpr std::string_view kSample = "SAMPLEGUID";
constexpr std::string_view kProductsKey = "Implemented Products";
// installEntry cuts the narrowed command line to this many bytes with cutLength before using it as
// a key name.
constexpr size_t kMaxProductBytes = 100;
// 4 << 20 is 4 MiB, the most fixHelpContentsFile reads of a contents file.
constexpr size_t kMaxContentsBytes = 4 << 20;
// The size of the name buffer handed to enumSubkey when listing implemented products.
constexpr size_t kMaxKeyName = 256;

// The version-block strings handed to the registry script.
constexpr std::array<std::string_view, 7> kVersionNames = {
    "CompanyName", "ProductName", "ProductVersion", "FileDescription", "FileVersion", "OriginalFilename",
    "PrivateBuild"};

// Keeps the HRESULT's bit pattern as the Error code, so failed HRESULTs (negative as int) survive
// unchanged.
Error failure(HRESULT hr, std::string text) { return Error(static_cast<uint32_t>(hr), std::move(text)); }

// Relative to HKEY_CLASSES_ROOT, for example "CLSID\{…}".
std::string classKeyPath(const CLSID& clsid) { return "CLSID\\" + com::toString(clsid); }

// The first class is treated as the manager everywhere in this file. With no classes, a static
// default CLSID is returned so the reference stays valid.
const CLSID& managerOf(const Server& server) {
  static const CLSID none{};
  return server.classes.empty() ? none : server.classes.front().clsid;
}

using Version = std::array<uint16_t, 4>;

// The file version of the module the manager is registered from, when its class key names a readable file.
std::optional<Version> registeredVersion(const CLSID& clsid) {
  // The registered module is the default value of the InprocServer32 key. Any missing key, empty
  // path or unreadable version yields nullopt, which lets registration proceed.
  auto key = reg::Key::open(reg::Root::ClassesRoot, classKeyPath(clsid) + "\\InprocServer32", reg::Access::Read);
  if (!key.ok()) return std::nullopt;
  auto path = key->getString("");
  if (!path.ok() || path->empty()) return std::nullopt;
  auto version = res::versionOf(*path);
  if (!version.ok()) return std::nullopt;
  return version->fileVersion;
}

// Whether the manager is registered from this very file.
bool registeredFromThisFile(const CLSID& clsid, const ServerModule& module) {
  // An exact string comparison with module.path. The same file reached through a differently
  // spelled path counts as another file.
  auto key = reg::Key::open(reg::Root::ClassesRoot, classKeyPath(clsid) + "\\InprocServer32", reg::Access::Read);
  if (!key.ok()) return false;
  auto path = key->getString("");
  return path.ok() && *path == module.path;
}

// The enabled-products table of the server, or nothing when there is none to read.
Result<std::optional<std::string>> enabledProductsTable(const Server& server, const ServerModule& module) {
  // Requires server.enabledProducts to be set; RegisterCategories checks it before calling.
  const EnabledProducts& source = *server.enabledProducts;
  res::Bundle bundle = module.resources;
  // A named library is loaded from module.folder + library and replaces the module's own resources
  // as the source of the table.
  if (!source.library.empty()) {
    std::string path = module.folder + source.library;
    auto library = res::Bundle::fromFile(path);
    if (!library.ok()) {
      // A missing library is an error only when required. Otherwise there is no table, and
      // categories come from the classes alone.
      if (source.required) {
        return failure(E_FAIL, "cannot load the resource library " + path + ": " + library.error().text());
      }
      return std::optional<std::string>();
    }
    bundle = *library;
  }
  auto table = bundle.data(res::Kind::kRcdata, res::Key(kEnabledProductsResource));
  // A missing resource is only logged. Registration goes on without the enabled-products
  // categories.
  if (!table.ok()) {
    platform::ui::debugOutput("Cannot load CATEGORY_INFO_RESOURCE resource.\n");
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*table));
}

Result<void> writeHelpSystem(const CLSID& clsid, const ServerModule& module, const HelpSystem& help) {
  // Writes CLSID\{manager}\Implemented Help Systems\{help id} with HelpFile (folder +
  // contentsFile) and HelpString (title) as default values.
  std::string base = classKeyPath(clsid) + "\\Implemented Help Systems\\" + com::toString(help.id);
  ASSIGN_OR_RETURN(auto file, reg::Key::create(reg::Root::ClassesRoot, base + "\\HelpFile"));
  RETURN_IF_ERROR(file.setString("", module.folder + help.contentsFile));
  ASSIGN_OR_RETURN(auto text, reg::Key::create(reg::Root::ClassesRoot, base + "\\HelpString"));
  return text.setString("", help.title);
}

// A failure is shown in a message box and still returned, so registerServer stops at the first
// help system that fails.
Result<void> registerHelpSystem(const CLSID& clsid, const ServerModule& module, const HelpSystem& help) {
  auto written = writeHelpSystem(clsid, module, help);
  if (!written.ok()) {
    platform::ui::messageBox(0, "The connector's help could not be registered: " + written.error().text(),
                             "RegisterHelpFile", platform::ui::MB_OK | platform::ui::MB_ICONINFORMATION);
  }
  return written;
}

// Points the contents file beside the module at the help file beside the module. A missing contents file is
// nothing to fix.
Result<void> fixHelpContentsFile(const ServerModule& module, const HelpSystem& help) {
  // A missing contents file gives success. Other read errors, including one larger than
  // kMaxContentsBytes, are returned. An unchanged result is not rewritten.
  std::string path = module.folder + help.contentsFile;
  auto contents = platform::fs::readFile(path, kMaxContentsBytes);
  if (!contents.ok()) {
    if (contents.error().code == platform::errc::kNotFound) return platform::success();
    return contents.error();
  }
  std::string fixed = fixHelpContents(*contents, module.folder + help.helpFile);
  if (fixed == *contents) return platform::success();
  return platform::fs::writeFile(path, fixed);
}

// The quoted name of a key in a registry script.
std::string quoted(std::string_view name) {
  // Doubles each single quote inside the name, so it's becomes 'it''s'.
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Install creates an empty subkey named after the product under the manager's Implemented Products
// key. Removal deletes that subtree, and both a missing parent key and a missing subkey count as
// success.
Result<void> installProductKey(const Server& server, bool install, const std::string& product) {
  std::string path = classKeyPath(managerOf(server)) + "\\" + std::string(kProductsKey);
  if (install) {
    ASSIGN_OR_RETURN(auto key, reg::Key::create(reg::Root::ClassesRoot, path + "\\" + product));
    (void)key;
    return platform::success();
  }
  auto key = reg::Key::open(reg::Root::ClassesRoot, path);
  if (!key.ok()) return platform::success();
  auto removed = key->deleteTree(product);
  if (!removed.ok() && removed.error().code != platform::errc::kNotFound) return removed;
  return platform::success();
}

Result<void> installEntry(const Server& server, const ServerModule& module, int32_t install,
                          const char16_t* commandLine) {
  // A null command line gives an empty product, which the check below turns into success without
  // any change.
  std::u16string_view wide = commandLine ? std::u16string_view(commandLine) : std::u16string_view();
  ASSIGN_OR_RETURN(std::string product, platform::text::narrow(wide));
  product.resize(platform::text::cutLength(product, kMaxProductBytes));
  if (product.empty()) return platform::success();
  // Installer servers go through IConnectorInstall, with its sample check and remaining-product
  // count. Other servers only add or remove the product subkey.
  if (server.products == Products::kInstaller) return IConnectorInstall(server, module, install != 0, product);
  return installProductKey(server, install != 0, product);
}

// Runs step with the module of handle.
template <typename Step>
Result<void> withModule(platform::module::Handle handle, Step&& step) {
  // Builds the module description (path, folder, resources) from the handle before the step runs.
  // A failure there ends the export without running the step.
  ASSIGN_OR_RETURN(ServerModule module, ServerModule::of(handle));
  return step(module);
}

Result<void> registerEntry(const Server& server, const ServerModule& module) {
  // kKeys servers register directly. All others register as the product STANDALONE through
  // IConnectorInstall.
  if (server.products == Products::kKeys) return registerServer(server, module);
  platform::ui::debugOutput("Begin - DllRegisterServer\n");
  auto result = IConnectorInstall(server, module, true, kStandalone);
  platform::ui::debugOutput("End - DllRegisterServer\n");
  return result;
}

Result<void> unregisterEntry(const Server& server, const ServerModule& module) {
  if (server.products == Products::kKeys) return unregisterServer(server, module);
  platform::ui::debugOutput("Begin - DllUnregisterServer\n");
  auto result = IConnectorInstall(server, module, false, kStandalone);
  platform::ui::debugOutput("End - DllUnregisterServer\n");
  return result;
}

}  // namespace

// Matches the exact clsid, or a family of CLSIDs: Data1 within [familyFirst.Data1, familyLast] and
// every other field equal to familyFirst. familyLast 0 turns families off. Example:
// familyFirst.Data1 0x100, familyLast 0x104, and an id with Data1 0x102 and the rest of
// familyFirst answers.
bool ServerClass::answers(const CLSID& id) const {
  if (id == clsid) return true;
  if (familyLast == 0 || id.Data1 < familyFirst.Data1 || id.Data1 > familyLast) return false;
  CLSID same = id;
  same.Data1 = familyFirst.Data1;
  return same == familyFirst;
}

Result<ServerModule> ServerModule::of(platform::module::Handle module) {
  ServerModule out;
  out.handle = module;
  out.path = platform::module::filePath(module);
  out.folder = platform::module::folder(module);
  ASSIGN_OR_RETURN(out.resources, res::Bundle::of(module));
  return out;
}

// ---- The exports -----------------------------------------------------------------------------------------

HRESULT getClassObject(ServerFn server, const CLSID& clsid, const IID& iid, void** out) noexcept {
  // *out is cleared before any lookup, so every failure leaves the caller with a null pointer.
  if (!out) return E_POINTER;
  *out = nullptr;
  return com::comBoundary("DllGetClassObject", [&]() -> HRESULT {
    // Classes are tried in order. The first that answers and has a factory decides the result,
    // even when that factory fails.
    for (const ServerClass& entry : server().classes) {
      if (entry.answers(clsid) && entry.classObject) return entry.classObject(iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
  });
}

HRESULT dllRegisterServer(ServerFn server, platform::module::Handle module) noexcept {
  // The handle overloads build the ServerModule first. The ServerModule overloads serve callers
  // that already hold one.
  return com::comBoundary("DllRegisterServer", [&] {
    return withModule(module, [&](const ServerModule& m) { return registerEntry(server(), m); });
  });
}

HRESULT dllRegisterServer(ServerFn server, const ServerModule& module) noexcept {
  return com::comBoundary("DllRegisterServer", [&] { return registerEntry(server(), module); });
}

HRESULT dllUnregisterServer(ServerFn server, platform::module::Handle module) noexcept {
  return com::comBoundary("DllUnregisterServer", [&] {
    return withModule(module, [&](const ServerModule& m) { return unregisterEntry(server(), m); });
  });
}

HRESULT dllUnregisterServer(ServerFn server, const ServerModule& module) noexcept {
  return com::comBoundary("DllUnregisterServer", [&] { return unregisterEntry(server(), module); });
}

HRESULT dllInstall(ServerFn server, platform::module::Handle module, int32_t install,
                   const char16_t* commandLine) noexcept {
  return com::comBoundary("DllInstall", [&] {
    return withModule(module, [&](const ServerModule& m) { return installEntry(server(), m, install, commandLine); });
  });
}

HRESULT dllInstall(ServerFn server, const ServerModule& module, int32_t install,
                   const char16_t* commandLine) noexcept {
  return com::comBoundary("DllInstall", [&] { return installEntry(server(), module, install, commandLine); });
}

// ---- The steps -------------------------------------------------------------------------------------------

Result<void> registerServer(const Server& server, const ServerModule& module, std::string_view currentProduct) {
  // With respectOtherFiles, versions are compared as arrays in order, so {2,0,0,0} < {2,1,0,0}. An
  // unreadable own version counts as all zeros, which yields to any registered version above zero.
  // An equal version re-registers.
  const CLSID& manager = managerOf(server);
  if (server.respectOtherFiles) {
    auto own = module.resources.version();
    Version ownVersion = own.ok() ? own->fileVersion : Version{};
    if (auto registered = registeredVersion(manager); registered && ownVersion < *registered) {
      return platform::success();  // a newer file keeps its registration
    }
  }
  // Order: registry script, type library, categories for each class, every help system, then the
  // contents files. Each step stops the sequence on its first failure.
  RETURN_IF_ERROR(UpdateRegistry(server, module, true, currentProduct));
  if (server.typeLibrary) {
    const TypeLibrary& lib = *server.typeLibrary;
    RETURN_IF_ERROR(com::registerTypeLibrary(module.handle, lib.id, lib.major, lib.minor, lib.name));
  }
  for (const ServerClass& entry : server.classes) {
    RETURN_IF_ERROR(RegisterCategories(server, module, entry.clsid, true));
  }
  for (const HelpSystem& help : server.helpSystems) RETURN_IF_ERROR(registerHelpSystem(manager, module, help));
  for (const HelpSystem& help : server.helpSystems) {
    if (!help.helpFile.empty()) RETURN_IF_ERROR(fixHelpContentsFile(module, help));
  }
  return platform::success();
}

Result<void> unregisterServer(const Server& server, const ServerModule& module) {
  // With respectOtherFiles, nothing is removed unless the manager is registered from this file.
  // Removal runs in reverse: categories, type library, then the registry script.
  if (server.respectOtherFiles && !registeredFromThisFile(managerOf(server), module)) return platform::success();
  for (const ServerClass& entry : server.classes) {
    RETURN_IF_ERROR(RegisterCategories(server, module, entry.clsid, false));
  }
  if (server.typeLibrary) {
    const TypeLibrary& lib = *server.typeLibrary;
    RETURN_IF_ERROR(com::unregisterTypeLibrary(lib.id, lib.major, lib.minor));
  }
  return UpdateRegistry(server, module, false, {});
}

Result<void> IConnectorInstall(const Server& server, const ServerModule& module, bool install,
                               std::string_view product) {
  // The sample product is refused with a message box and E_INVALIDARG for both install and
  // removal.
  if (platform::text::equalNoCase(product, kSample)) {
    platform::ui::messageBox(0, server.sampleText, server.sampleCaption, platform::ui::MB_OK);
    return failure(E_INVALIDARG, "the product \"" + std::string(product) + "\" cannot be installed or removed");
  }
  const CLSID& manager = managerOf(server);
  if (install) {
    platform::ui::debugOutput("Registering object\n");
    return registerServer(server, module, product);
  }
  // Removal when the manager has no class key succeeds without touching anything.
  ASSIGN_OR_RETURN(bool registered, CheckIfObjectIsRegistered(manager, ObjectKind::kClass));
  if (!registered) {
    platform::ui::debugOutput("Object has not been registered\n");
    return platform::success();
  }
  if (platform::text::equalNoCase(product, kClear)) {
    // UnregisterProduct deletes a "CLEAR" subkey if one exists. The count is ignored and the
    // server is always unregistered.
    ASSIGN_OR_RETURN(uint32_t remaining, UnregisterProduct(manager, kClear));
    (void)remaining;  // every product goes with the server
    return unregisterServer(server, module);
  }
  // The server stays registered while other products remain. It is unregistered only when the
  // count reaches 0.
  ASSIGN_OR_RETURN(uint32_t remaining, UnregisterProduct(manager, product));
  if (remaining > 0) return platform::success();
  return unregisterServer(server, module);
}

Result<void> RegisterCategories(const Server& server, const ServerModule& module, const CLSID& clsid,
                                bool doRegister) {
  // Gathers the categories of every class entry with this clsid, then adds the enabled-products
  // table for the manager only. The same list is used to register and to unregister.
  std::vector<CATID> categories;
  for (const ServerClass& entry : server.classes) {
    if (entry.clsid != clsid) continue;
    for (uint32_t product : entry.products) categories.push_back(productCategory(product));
  }
  if (server.enabledProducts && clsid == managerOf(server)) {
    ASSIGN_OR_RETURN(std::optional<std::string> table, enabledProductsTable(server, module));
    if (table) {
      ASSIGN_OR_RETURN(std::vector<CATID> enabled, categoriesOf(*table));
      categories.insert(categories.end(), enabled.begin(), enabled.end());
    }
  }
  // With no categories, the component categories manager is never created.
  if (categories.empty()) return platform::success();
  ASSIGN_OR_RETURN(auto manager, com::create<ICatRegister>(CLSID_StdComponentCategoriesMgr));
  auto count = static_cast<uint32_t>(categories.size());
  HRESULT hr = doRegister ? manager->RegisterClassImplCategories(clsid, count, categories.data())
                          : manager->UnRegisterClassImplCategories(clsid, count, categories.data());
  if (FAILED(hr)) {
    return com::errorOf(hr, std::string(doRegister ? "RegisterClassImplCategories" : "UnRegisterClassImplCategories") +
                                " for " + server.name + " " + com::toString(clsid));
  }
  return platform::success();
}

Result<uint32_t> UnregisterProduct(const CLSID& clsid, std::string_view product) {
  // A missing Implemented Products key counts as no remaining products.
  auto key = reg::Key::open(reg::Root::ClassesRoot, classKeyPath(clsid) + "\\" + std::string(kProductsKey));
  if (!key.ok()) return 0u;
  ASSIGN_OR_RETURN(reg::KeyInfo info, key->queryInfo());
  // Counts subkeys before deletion. It decrements once when the product's subkey is deleted, and
  // once more when a STANDALONE subkey exists. Example: subkeys STANDALONE, A and B; removing A
  // gives 3 → 2 → 1, so one product remains.
  uint32_t remaining = info.subkeys;
  if (!product.empty() && key->deleteTree(product).ok()) --remaining;
  if (remaining > 0 && key->openSubkey(kStandalone, reg::Access::Read).ok()) --remaining;
  return remaining;
}

Result<bool> CheckIfObjectIsRegistered(const GUID& guid, ObjectKind kind) {
  // Only a failure to open the CLSID or TypeLib root is an error. A missing subkey for the GUID
  // gives false.
  std::string_view root = kind == ObjectKind::kClass ? "CLSID" : "TypeLib";
  auto key = reg::Key::open(reg::Root::ClassesRoot, root, reg::Access::Read);
  if (!key.ok()) return failure(E_FAIL, "HKEY_CLASSES_ROOT\\" + std::string(root) + " does not open");
  return key->openSubkey(com::toString(guid), reg::Access::Read).ok();
}

Result<std::string> GetImplementedProducts(const CLSID& clsid, std::string_view currentProduct) {
  // Creates the key rather than opening it, so the listing works on a first registration. The key
  // is left in place as a side effect.
  ASSIGN_OR_RETURN(reg::Key key,
                   reg::Key::create(reg::Root::ClassesRoot, classKeyPath(clsid) + "\\" + std::string(kProductsKey)));
  std::vector<std::string> lines;
  // The current product comes first, then every existing subkey except the one spelled exactly
  // like it, so it is never listed twice.
  if (!currentProduct.empty()) lines.push_back(quoted(currentProduct));
  std::array<char, kMaxKeyName> name{};
  for (uint32_t index = 0;; ++index) {
    uint32_t length = 0;
    uint32_t status = key.enumSubkey(index, name, length);
    if (status == 259) break;  // no more keys
    if (status != 0) return Error(status, "cannot list the products of " + key.fullPath());
    std::string_view product(name.data(), length);
    if (product != currentProduct) lines.push_back(quoted(product));
  }
  // With products current 'X' and existing 'Y', the block reads: 'Implemented Products', then a
  // line with {, the lines '     'X'' and '     'Y'', and }. With no products it is the quoted
  // name alone.
  std::string block = quoted(kProductsKey);
  if (lines.empty()) return block;
  block += "\n{\n";
  for (const std::string& line : lines) block += "     " + line + "\n";
  return block + "}\n";
}

Result<void> UpdateRegistry(const Server& server, const ServerModule& module, bool doRegister,
                            std::string_view currentProduct) {
  std::vector<com::Replacement> replacements;
  // Version strings come from the first translation only. Language 0x0001 with code page 0x0002
  // selects block "00010002". Names missing there are simply not replaced.
  if (auto version = module.resources.version(); version.ok() && !version->translations.empty()) {
    auto [language, codePage] = version->translations.front();
    std::array<char, 9> block{};
    std::snprintf(block.data(), block.size(), "%04X%04X", language, codePage);
    for (std::string_view name : kVersionNames) {
      auto value = version->query("\\StringFileInfo\\" + std::string(block.data()) + "\\" + std::string(name));
      if (value) replacements.push_back({std::string(name), *value});
    }
  }
  std::string folder = module.folder;
  // Removes one trailing slash, but keeps a folder that is just "/".
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  replacements.push_back({"DLLPath", folder});
  replacements.push_back({"MODULE", module.path});
  // Only installer servers get Implemented_Products, built from the registry as it stands before
  // this run.
  if (server.products == Products::kInstaller) {
    ASSIGN_OR_RETURN(std::string products, GetImplementedProducts(managerOf(server), currentProduct));
    replacements.push_back({"Implemented_Products", std::move(products)});
  }
  std::string script;
  // A scriptText function takes precedence over the script resource, and an empty result from it
  // is an error.
  if (server.scriptText) {
    script = server.scriptText();
    if (script.empty()) return failure(E_FAIL, "the registry script of " + server.name + " cannot be made");
  } else {
    ASSIGN_OR_RETURN(script, module.resources.data(res::Kind::kRegistry, server.scriptResource));
  }
  return com::runRegistrar(module.handle, script, replacements, doRegister);
}

// ---- Data steps ------------------------------------------------------------------------------------------

Result<std::vector<CATID>> categoriesOf(std::string_view table) {
  // Reads a 32-bit little-endian value: the byte at offset is the lowest.
  auto u32At = [&](size_t offset) {
    uint32_t v = 0;
    for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<uint8_t>(table[offset + b]);
    return v;
  };
  if (table.size() < 4) {
    return Error(platform::errc::kBadFormat, "the enabled-products table has no count");
  }
  uint64_t count = u32At(0);
  // The comparison divides instead of multiplying, so a huge count cannot overflow. Trailing bytes
  // beyond the masks are accepted. Example: a 12-byte table announcing 3 masks holds only (12-4)/4
  // = 2 and is refused.
  if (count > (table.size() - 4) / 4) {
    return Error(platform::errc::kBadFormat, "the enabled-products table names " + std::to_string(count) +
                                                 " masks but holds " + std::to_string((table.size() - 4) / 4));
  }
  std::vector<CATID> categories;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t mask = u32At(4 + 4 * size_t{i});
    for (uint32_t j = 0; j < 32; ++j) {
      // Bit j of mask i names product 32*i+j, so mask 6 with 0X200 yields product 201.
      if (mask & (1u << j)) categories.push_back(productCategory(32 * i + j));
    }
  }
  return categories;
}

std::string fixHelpContents(std::string_view contents, std::string_view helpFilePath) {
  std::string out;
  out.reserve(contents.size() + helpFilePath.size());
  size_t pos = 0;
  // Splits on LF only, so a CR stays inside its line and is recognised in the line ending.
  while (pos < contents.size()) {
    size_t end = contents.find('\n', pos);
    size_t next = end == std::string_view::npos ? contents.size() : end + 1;
    std::string_view line = contents.substr(pos, next - pos);
    // A line starting ":Base" becomes ":Base " plus the path and keeps its own ending (CR LF, LF,
    // or none for a last line without one). For example, ":Base old\r\n" becomes ":Base
    // <path>\r\n". Every other line is copied unchanged.
    if (line.starts_with(":Base")) {
      std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
      out += ":Base ";
      out += helpFilePath;
      out += ending;
    } else {
      out += line;
    }
    pos = next;
  }
  return out;
}

}  // namespace connectors::registration
