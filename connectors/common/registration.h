// File: connectors/common/registration.h
// Registration of an in-process COM server: the class table behind DllGetClassObject, DllRegisterServer and
// DllUnregisterServer (the registry script, a type library, product categories, help systems), and
// DllInstall, which adds or removes one product that uses the server.
//
// A module describes itself once, as a Server, and gets its exports from the macros at the end:
//
//   const registration::Server& server() {
//     static const registration::Server s = [] {
//       registration::Server s;
//       s.classes = {registration::serverClass<Manager>(kManagerClsid)};
//       s.enabledProducts = registration::EnabledProducts{"HandLinkres.dll", true};
//       s.products = registration::Products::kInstaller;
//       return s;
//     }();
//     return s;
//   }
//   NIMBO_SERVER_EXPORTS(server)
//   NIMBO_SERVER_INSTALL_EXPORT(server)
//
// Two ways of keeping the products that use a server ("Implemented Products\<product>" below the class key of
// the first class, the manager):
//  - kKeys: registration and removal handle the server alone; DllInstall adds or removes the product's key.
//  - kInstaller: every entry goes through IConnectorInstall. DllRegisterServer installs the product
//    "STANDALONE" and DllUnregisterServer removes it; the server is unregistered when the last product other
//    than "STANDALONE" goes, or at once for "CLEAR". The registry script writes the product keys itself,
//    from the replacement %Implemented_Products% (GetImplementedProducts), so the products survive the script
//    deleting and rewriting the class key.
//
// Product categories: product n is the category {994F5110-3F91-11D2-AE6F-00104B220B5A} with n added to its
// first field (connectors::productCategory). A class may name fixed products; the manager also implements
// the products of an enabled-products table (u32 count, then count u32 masks; bit j, 0-31, of mask i is
// product 32·i + j), read from a resource library beside the module or from the module itself.
//
// Help systems are written as "Implemented Help Systems\{id}" below the manager's class key, with sub-keys
// "HelpFile" and "HelpString" whose default values hold the contents file's path and the help's title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"
#include "platform/com/com.h"
#include "platform/com/types.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"

namespace connectors::registration {

// One class the server hands out through DllGetClassObject.
struct ServerClass {
  CLSID clsid{};
  // Makes the class factory and queries it for iid; null for a class that is only registered.
  HRESULT (*classObject)(const IID& iid, void** out) = nullptr;
  // Products whose categories the class implements whatever the enabled-products table says.
  std::vector<uint32_t> products;
  // A family of identifiers that all stand for this class: non-zero, every identifier whose first field runs
  // from familyFirst to familyLast and whose other fields equal familyFirst's is answered as clsid.
  CLSID familyFirst{};
  uint32_t familyLast = 0;

  // Whether the class table answers id with this class.
  bool answers(const CLSID& id) const;
};

// The entry of class T (default-constructible, derived from platform::com::Object<T, …>).
template <typename T>
ServerClass serverClass(const CLSID& clsid, std::vector<uint32_t> products = {}) {
  return {clsid,
          [](const IID& iid, void** out) -> HRESULT {
            return platform::com::ClassFactory<T>::make()->QueryInterface(iid, out);
          },
          std::move(products)};
}

// The entry of class T answering clsid and every identifier of the family familyFirst .. familyLast (first
// fields; the other fields as in familyFirst).
template <typename T>
ServerClass familyClass(const CLSID& clsid, const CLSID& familyFirst, uint32_t familyLast) {
  ServerClass c = serverClass<T>(clsid);
  c.familyFirst = familyFirst;
  c.familyLast = familyLast;
  return c;
}

// Where the manager's enabled-products table comes from: the RCDATA "_FERO_ITB_ENABLED_PRODUCTS_" of a
// resource library in the module's folder, or of the module itself.
struct EnabledProducts {
  std::string library;    // the library's file name ("HandLinkres.dll"); empty: the module itself
  bool required = false;  // a library that cannot be read fails with E_FAIL; else it registers nothing
};

struct TypeLibrary {
  GUID id{};
  uint16_t major = 1;
  uint16_t minor = 0;
  std::string name;  // "NimboXlator 1.0 Type Library"
};

struct HelpSystem {
  GUID id{};
  std::string contentsFile;  // beside the module ("NimboConnector_gen.cnt")
  std::string title;         // "HelpString"
  // When set, every line of the contents file beginning with ":Base" is pointed at this file beside the
  // module (fixHelpContents); a missing contents file is nothing to fix.
  std::string helpFile;
};

enum class Products { kKeys, kInstaller };

// What the server is: everything its registration needs besides the module itself.
struct Server {
  std::string name;                  // in error texts ("NimboXlator")
  std::vector<ServerClass> classes;  // the first is the manager
  uint32_t scriptResource = 101;     // the module's REGISTRY resource
  // A script built by code, used instead of the resource; an empty text fails the registration (E_FAIL).
  std::string (*scriptText)() = nullptr;
  std::optional<TypeLibrary> typeLibrary;
  std::optional<EnabledProducts> enabledProducts;
  std::vector<HelpSystem> helpSystems;
  // A registration from another file of a newer version is kept, and only a registration from this very
  // file is removed.
  bool respectOtherFiles = false;
  Products products = Products::kKeys;
  // kInstaller: the box that refuses the product "SAMPLEGUID".
  std::string sampleText = "Cannot use Sample CLSID";
  std::string sampleCaption = "CLSID Warning";
};

// The module being registered: its file, folder and resources.
struct ServerModule {
  platform::module::Handle handle = nullptr;  // for the type library's path
  std::string path;                           // the module's full path (%MODULE%)
  std::string folder;                         // with a trailing '/'
  platform::res::Bundle resources;

  static platform::Result<ServerModule> of(platform::module::Handle module);
};

using ServerFn = const Server& (*)();

// ---- The exports -----------------------------------------------------------------------------------------

// DllGetClassObject over the class table: E_POINTER for a null out, CLASS_E_CLASSNOTAVAILABLE for a class
// not in the table (*out null then).
HRESULT getClassObject(ServerFn server, const CLSID& clsid, const IID& iid, void** out) noexcept;
// DllRegisterServer: registerServer, or IConnectorInstall(install, "STANDALONE").
HRESULT dllRegisterServer(ServerFn server, platform::module::Handle module) noexcept;
HRESULT dllRegisterServer(ServerFn server, const ServerModule& module) noexcept;
// DllUnregisterServer: unregisterServer, or IConnectorInstall(remove, "STANDALONE").
HRESULT dllUnregisterServer(ServerFn server, platform::module::Handle module) noexcept;
HRESULT dllUnregisterServer(ServerFn server, const ServerModule& module) noexcept;
// DllInstall: the command line narrowed and cut to 100 bytes; an empty text does nothing. kKeys: adds or
// removes the product's key (removing a missing one is no failure); kInstaller: IConnectorInstall.
HRESULT dllInstall(ServerFn server, platform::module::Handle module, int32_t install,
                    const char16_t* commandLine) noexcept;
HRESULT dllInstall(ServerFn server, const ServerModule& module, int32_t install,
                    const char16_t* commandLine) noexcept;

// ---- The steps -------------------------------------------------------------------------------------------

// Registers the server: the registry script (UpdateRegistry), the type library, the categories, the help
// systems and the contents fix, stopping at the first failure. With respectOtherFiles, a registration from
// a file with a newer file version stays as it is (a file that is gone or unreadable does not count).
// currentProduct is the product the script lists first (kInstaller).
platform::Result<void> registerServer(const Server& server, const ServerModule& module,
                                                   std::string_view currentProduct = {});
// Unregisters the server: the categories, then the type library and the script's keys. With
// respectOtherFiles, nothing happens unless the manager is registered from this very file.
platform::Result<void> unregisterServer(const Server& server, const ServerModule& module);

// Installs or removes a product (kInstaller). "SAMPLEGUID" (any case) shows the sample box and fails with
// E_INVALIDARG, changing nothing. Install: registerServer with the product first. Remove, when the manager's
// class key exists (else nothing happens): "CLEAR" (any case) unregisters the server whatever products are
// listed; any other product's key is removed, and the server is unregistered once no product but
// "STANDALONE" remains. A failure of the unregistration is passed on.
platform::Result<void> IConnectorInstall(const Server& server, const ServerModule& module,
                                                      bool install, std::string_view product);

// Registers (or unregisters) clsid as implementing categories: the fixed products of its class entry and,
// for the manager, those of the enabled-products table.
platform::Result<void> RegisterCategories(const Server& server, const ServerModule& module,
                                                       const CLSID& clsid, bool doRegister);

// Deletes "Implemented Products\<product>" below clsid's class key and returns how many products remain,
// "STANDALONE" not counted. A missing key or product removes nothing.
platform::Result<uint32_t> UnregisterProduct(const CLSID& clsid, std::string_view product);

enum class ObjectKind { kClass = 1, kTypeLibrary = 2 };
// Whether HKCR\CLSID\{guid} (or HKCR\TypeLib\{guid}) exists, whatever file it names, so that a
// registration whose file is gone can still be removed. E_FAIL when "CLSID" (or "TypeLib") does not open.
platform::Result<bool> CheckIfObjectIsRegistered(const GUID& guid, ObjectKind kind);

// The product block of the registry script: "'Implemented Products'", then a block of the current product
// (when not empty) and of every existing product key but that one, each on a line of its own indented by five
// blanks and quoted (a quote inside doubled). With no product, the first line alone, without its line end.
// The "Implemented Products" key is created when missing.
platform::Result<std::string> GetImplementedProducts(const CLSID& clsid,
                                                                  std::string_view currentProduct);

// Runs the registry script with the replacements: "CompanyName", "ProductName", "ProductVersion",
// "FileDescription", "FileVersion", "OriginalFilename" and "PrivateBuild" from the version block's first
// translation (a name without a value is left out), "DLLPath" (the folder without its trailing '/'),
// "MODULE", and for kInstaller "Implemented_Products".
platform::Result<void> UpdateRegistry(const Server& server, const ServerModule& module,
                                                   bool doRegister, std::string_view currentProduct);

// ---- Data steps ------------------------------------------------------------------------------------------

// The categories of an enabled-products table, read by its count and never past its end: a count larger
// than the masks present, or a table shorter than its count, fails with errc::kBadFormat. Bytes after the
// masks are ignored.
platform::Result<std::vector<CATID>> categoriesOf(std::string_view table);

// Rewrites every line of contents beginning with ":Base" to ":Base " + helpFilePath, keeping the other lines
// and the line ends as they were.
std::string fixHelpContents(std::string_view contents, std::string_view helpFilePath);

}  // namespace connectors::registration

// The four exports of a server described by serverFn (a `const Server& ()` function of the module).
#define NIMBO_SERVER_EXPORTS(serverFn)                                                                       \
  extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {        \
    return ::connectors::registration::getClassObject(serverFn, clsid, iid, out);                            \
  }                                                                                                          \
  extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return ::platform::com::canUnloadNow(); }               \
  extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {                                                      \
    return ::connectors::registration::dllRegisterServer(serverFn, ::platform::module::thisModule());        \
  }                                                                                                          \
  extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {                                                    \
    return ::connectors::registration::dllUnregisterServer(serverFn, ::platform::module::thisModule());      \
  }

// DllInstall(install flag, command line) of a server described by serverFn.
#define NIMBO_SERVER_INSTALL_EXPORT(serverFn)                                                                \
  extern "C" NIMBO_EXPORT HRESULT DllInstall(int32_t install, const char16_t* commandLine) {                 \
    return ::connectors::registration::dllInstall(serverFn, ::platform::module::thisModule(), install,       \
                                                  commandLine);                                              \
  }
