// Registering a translator plug-in (see translator_registration.h).
#include "engine/translator_registration.h"

#include "connectors/common/field_table.h"
#include "platform/base/fs.h"
#include "platform/module/module.h"

namespace cvengine {

namespace {

// 4 << 20 is 4,194,304 bytes, the most readFile is asked to read from the table file.
constexpr size_t kTableLimit = 4 << 20;
// Indexed by ordinal minus one, so ordinal 1 names CVExport; used only in error text.
constexpr const char* kEntryNames[4] = {"CVExport", "CVImport", "CVBeginSession", "CVEndSession"};

}  // namespace

platform::Result<Registration> registerTranslator(Store& store, const std::string& modulePath,
                                                  const std::string& tablePath) {
  auto path = platform::fs::resolve(modulePath);
  std::string module = path ? *path : modulePath;
  // A relative path is joined to the current directory, so "x.dll" becomes the current directory
  // plus "/x.dll".
  if (!module.empty() && module[0] != '/') module = platform::fs::currentDirectory() + "/" + module;
  if (!platform::fs::attributes(module).exists) {
    return platform::Error(kCodeConnectorUnusable, module + ": no such translator module");
  }
  auto loaded = platform::module::load(module);
  if (!loaded) return platform::Error(kCodeConnectorUnusable, module + ": cannot be loaded: " + loaded.error().text());
  // Frees the module on every return, error or not; only its path is stored.
  struct Release {
    platform::module::Handle h;
    ~Release() { platform::module::free(h); }
  } release{*loaded};
  // Ordinals are checked in order 1 to 4, and the first missing one ends registration.
  for (uint16_t i = 1; i <= 4; ++i) {
    if (!platform::module::symbol(*loaded, i)) {
      return platform::Error(kCodeConnectorUnusable, module + ": has no ordinal " + std::to_string(i) + " (" +
                                                         kEntryNames[i - 1] + ")");
    }
  }
  auto text = platform::fs::readFile(tablePath, kTableLimit);
  if (!text) return platform::Error(kCodeBadTable, tablePath + ": " + text.error().text());
  auto table = connectors::table::parse(*text);
  if (!table) return platform::Error(kCodeBadTable, tablePath + ": " + table.error().text());
  Registration r;
  r.systemId = table->systemId;
  r.name = table->systemName;
  r.sections = table->sections.size();
  auto before = store.tableText(table->systemId);
  // True when the store held no table for this system id, or held different text.
  r.changed = !before || *before != *text;
  // The store is written only after every check passes, so a refusal leaves it untouched.
  RETURN_IF_ERROR(store.putSystem(*table, *text, kTranslatorSystemKind, module));
  return r;
}

}  // namespace cvengine
