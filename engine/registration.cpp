// Registering connectors by CLSID and discovering them by product category.
#include "engine/registration.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "connectors/common/codes.h"
#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/module/resources.h"
#include "platform/registry/registry.h"

namespace cvengine {

namespace com = platform::com;
namespace reg = platform::reg;
using com::ComPtr;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kTableResource = "_FERO_ITB_TABLE_";

Error unusable(const CLSID& clsid, const std::string& why) {
  return Error(kCodeConnectorUnusable, "connector " + com::toString(clsid) + ": " + why);
}

// The InprocServer32 path of a class, "" when none is registered. The key and its value are read on one snapshot.
std::string modulePathOf(const CLSID& clsid) {
  reg::ReadSnapshot snapshot;
  auto key = reg::Key::open(reg::Root::ClassesRoot, "CLSID\\" + com::toString(clsid) + "\\InprocServer32", reg::Access::Read);
  if (!key) return {};
  auto path = key->getString("");
  return path ? *path : std::string();
}

Result<std::string> tableFromProvider(const CLSID& clsid, IConnectorManager2* manager,
                                      const std::shared_ptr<ServiceHub>& hub) {
  ComPtr<ITableProvider> provider;
  HRESULT hr = manager->GetTableProvider(&ITableProvider::kIid, 0, 0, provider.put());
  if (FAILED(hr) || !provider) return unusable(clsid, "GetTableProvider failed: " + com::hresultText(FAILED(hr) ? hr : E_POINTER));
  ComPtr<IServices> services = makeServices(hub, ServiceObject::kTableServices);
  hr = provider->Init(services.get());
  if (FAILED(hr)) {
    provider->Term();
    return unusable(clsid, "the table provider's Init failed: " + com::hresultText(hr));
  }
  int32_t size = 0;
  hr = provider->GetTableSize(&size);
  if (FAILED(hr) || size <= 0 || static_cast<size_t>(size) > connectors::table::kMaxTableBytes) {
    provider->Term();
    if (FAILED(hr)) return unusable(clsid, "GetTableSize failed: " + com::hresultText(hr));
    return Error(kCodeBadTable, "connector " + com::toString(clsid) + ": table size " + std::to_string(size) + " out of range");
  }
  std::string text(static_cast<size_t>(size), '\0');
  uint32_t got = static_cast<uint32_t>(size);
  hr = provider->GetTable(&got, text.data());
  provider->Term();
  if (FAILED(hr)) return unusable(clsid, "GetTable failed: " + com::hresultText(hr));
  if (got > static_cast<uint32_t>(size)) {
    return Error(kCodeBadTable, "connector " + com::toString(clsid) + ": GetTable reports " + std::to_string(got) +
                                    " bytes for a buffer of " + std::to_string(size));
  }
  text.resize(got);
  return text;
}

Result<std::string> tableFromResource(const CLSID& clsid, const std::string& path) {
  if (path.empty()) return unusable(clsid, "no InprocServer32 module is registered");
  auto bundle = platform::res::Bundle::fromFile(path);
  if (!bundle) return unusable(clsid, "cannot read the resources of " + path + ": " + bundle.error().text());
  auto data = bundle->data(platform::res::Kind::kRcdata, kTableResource);
  if (!data) return unusable(clsid, "the manager has no table provider and " + path + " has no RCDATA " + kTableResource);
  return std::move(*data);
}

}  // namespace

namespace {

// fetchTable with the class's module path read already (see below).
Result<std::string> fetchTableFrom(const CLSID& clsid, const std::string& modulePath,
                                   const std::shared_ptr<ServiceHub>& hub) {
  ComPtr<IConnectorManager> manager;
  HRESULT hr =
      com::createInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IConnectorManager::kIid, manager.putVoid(), modulePath);
  if (FAILED(hr) || !manager) return unusable(clsid, "cannot create its manager: " + com::hresultText(FAILED(hr) ? hr : E_POINTER));
  if (auto manager2 = manager.as<IConnectorManager2>()) return tableFromProvider(clsid, manager2.get(), hub);
  return tableFromResource(clsid, modulePath);
}

}  // namespace

Result<std::string> fetchTable(const CLSID& clsid, const std::shared_ptr<ServiceHub>& hub) {
  return fetchTableFrom(clsid, modulePathOf(clsid), hub);
}

namespace {

// What engine.db holds of the classes being registered, read on one snapshot: every system's row and the table
// texts of the systems registered under one of the classes.
struct Stored {
  std::vector<SystemRow> systems;
  std::map<int32_t, std::string> texts;  // by system id
};

Result<Stored> readStored(Store& store, const std::vector<CLSID>& classes) {
  std::vector<std::string> names;
  for (const CLSID& c : classes) names.push_back(com::toString(c));
  ReadSnapshot read(store.db());
  Stored out;
  ASSIGN_OR_RETURN(out.systems, store.systems());
  for (const SystemRow& s : out.systems) {
    if (s.clsid.empty()) continue;
    const bool wanted = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return platform::text::equalNoCase(s.clsid, name);
    });
    if (!wanted) continue;
    // A system without a stored text is registered again, as one whose text differs.
    if (auto text = store.tableText(s.id)) out.texts.emplace(s.id, std::move(*text));
  }
  return out;
}

// Registers class clsid, whose manager gave text, against what engine.db held (stored, which is read again
// after anything this writes, so the next class is compared with the store as it now is). Writes only what
// differs: an unchanged registration of an available system writes nothing.
Result<Registration> registerTable(Store& store, const CLSID& clsid, const std::string& modulePath,
                                   const std::string& text, Stored& stored, const std::vector<CLSID>& classes) {
  const std::string canonical = com::toString(clsid);
  auto storedText = [&](int32_t id) -> const std::string* {
    auto it = stored.texts.find(id);
    return it == stored.texts.end() ? nullptr : &it->second;
  };
  // The table a system of this class was stored with, word for word: registered as it stands, from its row (the
  // row was written from this same text's parse: its id, name and section count), without parsing it again.
  for (const SystemRow& s : stored.systems) {
    if (s.clsid.empty() || !platform::text::equalNoCase(s.clsid, canonical)) continue;
    const std::string* old = storedText(s.id);
    if (!old || *old != text) continue;
    Registration r;
    r.systemId = s.id;
    r.name = s.name;
    r.sections = static_cast<size_t>(std::max(s.sectionCount, 0));
    r.changed = false;
    if (!s.available) {
      RETURN_IF_ERROR(store.setAvailable(s.id, true));
      ASSIGN_OR_RETURN(stored, readStored(store, classes));
    }
    return r;
  }
  auto table = connectors::table::parse(text);
  if (!table) return Error(kCodeBadTable, "connector " + canonical + ": " + table.error().context);
  if (!table->hasClsid || table->clsid != clsid) {
    return Error(kCodeBadTable, "connector " + canonical + ": its table names class " +
                                    (table->hasClsid ? com::toString(table->clsid) : std::string("none")));
  }
  const SystemRow* same = nullptr;
  for (const SystemRow& s : stored.systems) {
    if (s.id != table->systemId) continue;
    if (!platform::text::equalNoCase(s.clsid, canonical)) {
      return Error(kCodeBadTable, "connector " + canonical + ": system id " + std::to_string(s.id) + " belongs to \"" +
                                      s.name + "\" (" + (s.clsid.empty() ? s.kind : s.clsid) + ")");
    }
    same = &s;
  }
  Registration r;
  r.systemId = table->systemId;
  r.name = table->systemName;
  r.sections = table->sections.size();
  const std::string* old = same ? storedText(same->id) : nullptr;
  r.changed = !old || *old != text;
  if (r.changed) {
    RETURN_IF_ERROR(store.putSystem(*table, text, "com", modulePath));
  } else if (!same->available) {
    RETURN_IF_ERROR(store.setAvailable(same->id, true));
  } else {
    return r;
  }
  ASSIGN_OR_RETURN(stored, readStored(store, classes));
  return r;
}

}  // namespace

Result<Registration> registerConnector(Store& store, std::string_view clsidText,
                                       const std::shared_ptr<ServiceHub>& hub) {
  CLSID clsid;
  if (FAILED(com::guidFromString(clsidText, &clsid))) {
    return Error(kCodeConnectorUnusable, "'" + std::string(clsidText.substr(0, 80)) + "' is not a CLSID in braces");
  }
  const std::string modulePath = modulePathOf(clsid);
  ASSIGN_OR_RETURN(std::string text, fetchTableFrom(clsid, modulePath, hub));
  const std::vector<CLSID> classes = {clsid};
  ASSIGN_OR_RETURN(Stored stored, readStored(store, classes));
  return registerTable(store, clsid, modulePath, text, stored, classes);
}

Result<std::vector<CLSID>> classesInCategories(const connectors::ProductSet& products) {
  std::vector<CLSID> out;
  auto root = reg::Key::open(reg::Root::ClassesRoot, "CLSID", reg::Access::Read);
  if (!root) {
    if (root.code() == platform::errc::kNotFound) return out;
    return root.error();
  }
  const GUID base = connectors::productCategory(0);
  char name[260];
  for (uint32_t i = 0;; ++i) {
    uint32_t length = sizeof name;
    uint32_t rc = root->enumSubkey(i, name, length);
    if (rc == platform::errc::kNoMoreItems) break;
    if (rc != 0) continue;
    CLSID clsid;
    if (FAILED(com::guidFromString(std::string_view(name, length), &clsid))) continue;
    auto cats = root->openSubkey(std::string(name, length) + "\\Implemented Categories", reg::Access::Read);
    if (!cats) continue;
    char cat[260];
    for (uint32_t j = 0;; ++j) {
      uint32_t catLength = sizeof cat;
      uint32_t rc2 = cats->enumSubkey(j, cat, catLength);
      if (rc2 == platform::errc::kNoMoreItems) break;
      if (rc2 != 0) continue;
      GUID g;
      if (FAILED(com::guidFromString(std::string_view(cat, catLength), &g))) continue;
      if (g.Data2 != base.Data2 || g.Data3 != base.Data3 || std::memcmp(g.Data4, base.Data4, 8) != 0) continue;
      uint32_t n = g.Data1 - base.Data1;
      if (g.Data1 < base.Data1 || !products.contains(n)) continue;
      out.push_back(clsid);
      break;
    }
  }
  return out;
}

Result<Discovery> discover(Store& store, const connectors::ProductSet& products, const std::shared_ptr<ServiceHub>& hub,
                           const RecentRegistrations& recent) {
  // The classes and their modules' paths, read on one snapshot of the registry (one read transaction instead of
  // one for each key opened and each name or value read); then each class's table (its module loaded and asked),
  // then what engine.db holds of all of them, read at once. A class registered moments ago by this process is
  // taken as it is.
  struct Slot {
    const Registration* recent = nullptr;
    std::string modulePath;
    Result<std::string> table = std::string();
  };
  std::vector<CLSID> classes;
  std::vector<Slot> slots;
  {
    reg::ReadSnapshot snapshot;
    ASSIGN_OR_RETURN(classes, classesInCategories(products));
    slots.resize(classes.size());
    for (size_t i = 0; i < classes.size(); ++i) {
      if (auto it = recent.find(com::toString(classes[i])); it != recent.end()) {
        slots[i].recent = &it->second;
      } else {
        slots[i].modulePath = modulePathOf(classes[i]);
      }
    }
  }
  std::vector<CLSID> fetched;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (slots[i].recent) continue;
    slots[i].table = fetchTableFrom(classes[i], slots[i].modulePath, hub);
    fetched.push_back(classes[i]);
  }
  Stored stored;
  if (!fetched.empty()) {
    ASSIGN_OR_RETURN(stored, readStored(store, fetched));
  }
  Discovery d;
  for (size_t i = 0; i < classes.size(); ++i) {
    if (slots[i].recent) {
      d.registered.push_back(*slots[i].recent);
      continue;
    }
    auto r = slots[i].table ? registerTable(store, classes[i], slots[i].modulePath, *slots[i].table, stored, fetched)
                            : Result<Registration>(slots[i].table.error());
    if (r) {
      d.registered.push_back(std::move(*r));
      continue;
    }
    d.unavailable.push_back(r.error().text());
    // Marked not available, unless it is so already.
    const std::string text = com::toString(classes[i]);
    for (const SystemRow& s : stored.systems) {
      if (s.clsid.empty() || !platform::text::equalNoCase(s.clsid, text)) continue;
      if (s.available) {
        RETURN_IF_ERROR(store.setAvailable(s.id, false));
        ASSIGN_OR_RETURN(stored, readStored(store, fetched));
      }
      break;
    }
  }
  return d;
}

}  // namespace cvengine
