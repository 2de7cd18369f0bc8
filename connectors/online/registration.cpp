// NimboXlator.dll's exports: the class object of ConnectorManager, the unload check, self-registration (the
// registry script, the type library, the product categories, the help system, the help contents fix) and the
// product list of DllInstall.
#include "connectors/online/registration.h"

#include <array>
#include <optional>
#include <cstring>
#include <span>

#include "connectors/common/failure_report.h"
#include "connectors/common/table_provider.h"
#include "connectors/online/connector_manager.h"
#include "connectors/online/online_ids.h"
#include "platform/base/fs.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/com/registrar.h"
#include "platform/module/module.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"
#include "platform/ui/box.h"
#include "platform/ui/types.h"

namespace online {

namespace com = platform::com;
namespace reg = platform::reg;
using platform::Result;

namespace {

constexpr size_t kMaxContentsBytes = 4 << 20;

std::string classKeyPath() { return "CLSID\\" + com::toString(kManagerClsid); }

using Version = std::array<uint16_t, 4>;

// The file version of the module the class is registered from, when the class key names a readable file.
std::optional<Version> registeredVersion() {
  auto key = reg::Key::open(reg::Root::ClassesRoot, classKeyPath() + "\\InprocServer32", reg::Access::Read);
  if (!key.ok()) return std::nullopt;
  auto path = key->getString("");
  if (!path.ok() || path->empty()) return std::nullopt;
  auto version = platform::res::versionOf(*path);
  if (!version.ok()) return std::nullopt;
  return version->fileVersion;
}

Version ownVersion(platform::module::Handle self) {
  auto bundle = platform::res::Bundle::of(self);
  if (!bundle.ok()) return {};
  auto version = bundle->version();
  return version.ok() ? version->fileVersion : Version{};
}

// Registers the class as implementing the categories of the resource library's enabled-products table. No
// library, or no table in it, registers nothing and is no failure.
Result<void> registerCategories(platform::module::Handle self) {
  std::string library = connectors::resourceLibraryPath(self, kResourceLibrary);
  auto bundle = platform::res::Bundle::fromFile(library);
  if (!bundle.ok()) return platform::success();
  auto table = bundle->data(platform::res::Kind::kRcdata, platform::res::Key(connectors::kEnabledProductsResource));
  if (!table.ok()) {
    platform::ui::debugOutput("Cannot load CATEGORY_INFO_RESOURCE resource.\n");
    return platform::success();
  }
  ASSIGN_OR_RETURN(std::vector<CATID> categories, categoriesOf(*table));
  if (categories.empty()) return platform::success();
  ASSIGN_OR_RETURN(auto manager, com::create<ICatRegister>(CLSID_StdComponentCategoriesMgr));
  HRESULT hr = manager->RegisterClassImplCategories(kManagerClsid, static_cast<uint32_t>(categories.size()),
                                                    categories.data());
  if (FAILED(hr)) return com::errorOf(hr, "RegisterClassImplCategories for NimboConnectorManager");
  return platform::success();
}

Result<void> writeHelpSystem(const std::string& folder) {
  std::string base = classKeyPath() + "\\Implemented Help Systems\\" + com::toString(kHelpSystemId);
  ASSIGN_OR_RETURN(auto file, reg::Key::create(reg::Root::ClassesRoot, base + "\\HelpFile"));
  RETURN_IF_ERROR(file.setString("", folder + std::string(kHelpContentsFile)));
  ASSIGN_OR_RETURN(auto text, reg::Key::create(reg::Root::ClassesRoot, base + "\\HelpString"));
  return text.setString("", kHelpString);
}

Result<void> registerHelpSystem(const std::string& folder) {
  auto written = writeHelpSystem(folder);
  if (!written.ok()) {
    platform::ui::messageBox(0, "The connector's help could not be registered: " + written.error().text(),
                             "RegisterHelpFile", platform::ui::MB_OK | platform::ui::MB_ICONINFORMATION);
  }
  return written;
}

// Points the help contents file beside the module at the help file beside the module. A missing contents
// file is nothing to fix.
Result<void> fixHelpContentsFile(const std::string& folder) {
  std::string path = folder + std::string(kHelpContentsFile);
  auto contents = platform::fs::readFile(path, kMaxContentsBytes);
  if (!contents.ok()) {
    if (contents.error().code == platform::errc::kNotFound) return platform::success();
    return contents.error();
  }
  std::string fixed = fixHelpContents(*contents, folder + std::string(kHelpFile));
  if (fixed == *contents) return platform::success();
  return platform::fs::writeFile(path, fixed);
}

Result<void> registerServer() {
  auto self = platform::module::thisModule();
  if (auto registered = registeredVersion(); registered && ownVersion(self) < *registered) {
    return platform::success();  // a newer file keeps its registration
  }
  RETURN_IF_ERROR(com::runRegistrarResource(self, 101, {}, true));
  RETURN_IF_ERROR(com::registerTypeLibrary(self, kTypeLibId, 1, 0, "NimboXlator 1.0 Type Library"));
  RETURN_IF_ERROR(registerCategories(self));
  std::string folder = platform::module::folder(self);
  RETURN_IF_ERROR(registerHelpSystem(folder));
  return fixHelpContentsFile(folder);
}

// Unregisters only a class registered from this very file.
Result<void> unregisterServer() {
  auto self = platform::module::thisModule();
  auto key = reg::Key::open(reg::Root::ClassesRoot, classKeyPath() + "\\InprocServer32", reg::Access::Read);
  if (!key.ok()) return platform::success();
  auto path = key->getString("");
  if (!path.ok() || *path != platform::module::filePath(self)) return platform::success();
  RETURN_IF_ERROR(com::unregisterTypeLibrary(kTypeLibId, 1, 0));
  return com::runRegistrarResource(self, 101, {}, false);
}

Result<void> productKey(bool install, const std::string& product) {
  std::string path = classKeyPath() + "\\Implemented Products";
  if (install) {
    ASSIGN_OR_RETURN(auto key, reg::Key::create(reg::Root::ClassesRoot, path + "\\" + product));
    (void)key;
    return platform::success();
  }
  auto key = reg::Key::open(reg::Root::ClassesRoot, path);
  if (!key.ok()) return platform::success();
  auto removed = key->deleteTree(product);
  if (!removed.ok() && removed.error().code != 2) return removed;
  return platform::success();
}

}  // namespace
}  // namespace online

NIMBO_MODULE_INFO("NimboXlator.dll")

extern "C" NIMBO_EXPORT HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid != online::kManagerClsid) return CLASS_E_CLASSNOTAVAILABLE;
  return platform::com::comBoundary("DllGetClassObject", [&]() -> HRESULT {
    return platform::com::ClassFactory<online::ConnectorManager>::make()->QueryInterface(iid, out);
  });
}

extern "C" NIMBO_EXPORT HRESULT DllCanUnloadNow() { return platform::com::canUnloadNow(); }

extern "C" NIMBO_EXPORT HRESULT DllRegisterServer() {
  return platform::com::comBoundary("DllRegisterServer", [] { return online::registerServer(); });
}

extern "C" NIMBO_EXPORT HRESULT DllUnregisterServer() {
  return platform::com::comBoundary("DllUnregisterServer", [] { return online::unregisterServer(); });
}

// install adds "Implemented Products\<text>" under the class key, 0 removes it. The text is cut to 100 bytes;
// an empty text does nothing.
extern "C" NIMBO_EXPORT HRESULT DllInstall(int32_t install, const char16_t* commandLine) {
  return platform::com::comBoundary("DllInstall", [&]() -> platform::Result<void> {
    std::u16string_view wide = commandLine ? std::u16string_view(commandLine) : std::u16string_view();
    ASSIGN_OR_RETURN(std::string product, platform::text::narrow(wide));
    product.resize(platform::text::cutLength(product, 100));
    if (product.empty()) return platform::success();
    return online::productKey(install != 0, product);
  });
}
