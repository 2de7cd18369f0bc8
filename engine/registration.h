// File: engine/registration.h
// Registering connectors and finding them by product category.
//
// Registering one CLSID: the manager is created; its table text comes from IConnectorManager2's table provider
// (Init with table services, GetTableSize, GetTable with exactly that size, Term) or, when the manager has no
// IConnectorManager2, from the RCDATA "_FERO_ITB_TABLE_" of the class's InprocServer32 module. The table is
// parsed, its SYSTEMEX2 CLSID must be the registered one, and the system goes into engine.db.
//
// Discovery: every class under HKCR\CLSID with an "Implemented Categories" entry whose category belongs to the
// product set is registered when it is new or its table changed. A registered class that cannot be loaded
// is kept and marked "not available", never dropped. The classes and their modules' paths are read on one
// snapshot of the registry; their tables are fetched then and compared with what engine.db holds, read on one
// snapshot; only what differs is written, so an unchanged discovery writes nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/common/engine_binding.h"
#include "engine/services.h"
#include "engine/store.h"
#include "platform/base/result.h"

namespace cvengine {

// Engine codes of a failed registration.
inline constexpr int32_t kCodeConnectorUnusable = 4107;  // cannot create the manager or obtain its table
// How the reason of a side whose connector could not be created begins (missing or not registered).
inline constexpr const char* kCreatingConnector = "creating the connector ";
inline constexpr int32_t kCodeBadTable = 4026;           // the table is unreadable or names another CLSID

struct Registration {
  int32_t systemId = 0;
  std::string name;
  size_t sections = 0;
  bool changed = false;     // new, or its table text differs from the stored one
};

// Reads the table text of class clsid (see the file comment). Errors carry the engine code
// (kCodeConnectorUnusable or kCodeBadTable) and a text naming the class and the reason.
platform::Result<std::string> fetchTable(const CLSID& clsid, const std::shared_ptr<ServiceHub>& hub);

// Registers class clsidText ("{…}") in store. Errors as fetchTable, plus kCodeBadTable for a table that does
// not parse or names another CLSID, and CO_E_CLASSSTRING-coded errors for a malformed CLSID text.
platform::Result<Registration> registerConnector(Store& store, std::string_view clsidText,
                                                 const std::shared_ptr<ServiceHub>& hub);

struct Discovery {
  std::vector<Registration> registered;  // every class of the set that registered (changed or not)
  std::vector<std::string> unavailable;  // classes of the set that failed, with the reason
};

// The classes that implement a category of products, in CLSID order.
platform::Result<std::vector<CLSID>> classesInCategories(const connectors::ProductSet& products);

// Registrations made moments ago by this process, by CLSID text ("{…}", as com::toString writes it): discover()
// takes them as they are instead of creating each class again to read its table.
using RecentRegistrations = std::map<std::string, Registration>;

// Registers every class of the product set (see the file comment) and marks the systems whose class failed
// as not available. A class found in recent is taken as registered. Fails only when the registry or engine.db
// cannot be read.
platform::Result<Discovery> discover(Store& store, const connectors::ProductSet& products,
                                     const std::shared_ptr<ServiceHub>& hub, const RecentRegistrations& recent = {});

}  // namespace cvengine
