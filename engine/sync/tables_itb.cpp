// tables.itb from engine.db (see tables_itb.h).
#include "engine/sync/tables_itb.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "engine/sync/history.h"
#include "engine/sync/settings_core.h"
#include "outside/common/fault_switch.h"
#include "platform/base/fs.h"
#include "platform/base/home.h"
#include "translator/runtime/table_file.h"

namespace cvengine::sync {

namespace tr = translator;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kDigestKey = "tables.itb digest";
constexpr size_t kMaxSystemId = 32767;
constexpr size_t kMaxTableBytes = size_t(64) << 20;

// What engine.db gives: the systems, their lists and the pairs' maps. Read in one transaction (each statement
// would otherwise take and drop the file's read lock of its own), each system's table parsed once for all the
// pairs that name it; a pair's map is made as pairFieldMap makes it.
Result<tr::NewTableContents> contentsOf(Store& store) {
  tr::NewTableContents c;
  ASSIGN_OR_RETURN(auto t, platform::Transaction::begin(store.db()));
  RETURN_IF_ERROR(ensureSchema(store.db()));
  ASSIGN_OR_RETURN(auto systems, store.systems());
  std::map<std::pair<int32_t, int32_t>, int16_t> listIndex;  // (system, section id) -> list
  std::map<int32_t, connectors::table::Table> tables;        // by system id
  auto tableOf = [&](int32_t id) -> Result<const connectors::table::Table*> {
    auto it = tables.find(id);
    if (it == tables.end()) {
      ASSIGN_OR_RETURN(auto table, store.systemTable(id));
      it = tables.emplace(id, std::move(table)).first;
    }
    return &it->second;
  };
  for (const SystemRow& s : systems) {
    if (s.id <= 0 || size_t(s.id) > kMaxSystemId) continue;
    ASSIGN_OR_RETURN(const connectors::table::Table* table, tableOf(s.id));
    if (c.systems.size() < size_t(s.id)) c.systems.resize(size_t(s.id));
    tr::SystemRecord& rec = c.systems[size_t(s.id) - 1];
    rec.name = table->systemName;
    for (const auto& section : table->sections) {
      rec.sections.push_back(tr::SystemSection{static_cast<int16_t>(section.id), static_cast<int16_t>(section.type),
                                               static_cast<int16_t>(section.subType), true});
    }
    for (const auto& list : table->lists) {
      listIndex[{s.id, list.sectionId}] = static_cast<int16_t>(c.lists.size());
      c.lists.push_back(translatorList(list));
    }
  }
  ASSIGN_OR_RETURN(auto pairs, store.sectionPairs());
  for (const SectionPairRow& p : pairs) {
    auto a = listIndex.find({p.systemA, p.sectionA});
    auto b = listIndex.find({p.systemB, p.sectionB});
    if (a == listIndex.end() || b == listIndex.end()) continue;
    const connectors::table::FieldList* lists[2] = {nullptr, nullptr};
    for (int side = 0; side < 2; ++side) {
      ASSIGN_OR_RETURN(const connectors::table::Table* table, tableOf(side == 0 ? p.systemA : p.systemB));
      const connectors::table::Section* section = table->section(side == 0 ? p.sectionA : p.sectionB);
      lists[side] = section ? table->listOf(*section) : nullptr;
      if (!lists[side]) {
        return Error(platform::errc::kNotFound,
                     "system " + table->systemName + " has no field list for section type " + std::to_string(p.type));
      }
    }
    ASSIGN_OR_RETURN(FieldMap map, baseFieldMap(store.db(), p.id, *lists[0], *lists[1]));
    ASSIGN_OR_RETURN(auto changes, loadMapChanges(store.db(), p.id));
    std::vector<std::pair<std::string, std::string>> partners;
    for (const MapChange& change : changes) partners.emplace_back(change.labelA, change.labelB);
    applyMapChanges(map, *lists[0], *lists[1], partners);
    tr::NewTableContents::Map m;
    m.descriptor.sourceSystem = static_cast<int16_t>(p.systemA);
    m.descriptor.targetSystem = static_cast<int16_t>(p.systemB);
    m.descriptor.sourceSection = static_cast<int16_t>(p.sectionA);
    m.descriptor.targetSection = static_cast<int16_t>(p.sectionB);
    m.descriptor.flags = tr::kMapFromDictionary;
    m.block.sourceList = a->second;
    m.block.targetList = b->second;
    m.block.setName(pairLabel(p));
    m.block.targets.assign(c.lists[size_t(a->second)].rows.size(), -1);
    for (const Slot& slot : map.slots) {
      if (slot.mapCode == kRepeatSlotCode) continue;
      if (slot.row[0] < m.block.targets.size()) m.block.targets[slot.row[0]] = static_cast<int16_t>(slot.row[1]);
    }
    c.maps.push_back(std::move(m));
  }
  // What ensureSchema may have made is kept; nothing else was written.
  RETURN_IF_ERROR(t.commit());
  return c;
}

uint64_t fnvText(uint64_t h, std::string_view text) {
  for (unsigned char b : text) h = (h ^ b) * 1099511628211ull;
  return (h ^ 0xFF) * 1099511628211ull;
}

// A digest of what the table is made from (the systems' table texts, the section pairs and their map changes),
// cheap enough for every run: nothing is parsed.
Result<std::string> digestOf(Store& store) {
  uint64_t h = 1469598103934665603ull;
  ASSIGN_OR_RETURN(auto systems, store.systems());
  for (const SystemRow& s : systems) {
    ASSIGN_OR_RETURN(auto text, store.tableText(s.id));
    h = fnvText(fnvText(h, std::to_string(s.id)), text);
  }
  ASSIGN_OR_RETURN(auto pairs, store.sectionPairs());
  for (const SectionPairRow& p : pairs) {
    h = fnvText(h, std::to_string(p.id) + " " + std::to_string(p.systemA) + "/" + std::to_string(p.sectionA) + " " +
                       std::to_string(p.systemB) + "/" + std::to_string(p.sectionB) + " " + pairLabel(p));
    ASSIGN_OR_RETURN(auto changes, loadMapChanges(store.db(), p.id));
    for (const MapChange& c : changes) h = fnvText(fnvText(h, c.labelA), c.labelB);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return std::string(text);
}

// The three writes of a rewrite (the new file, the backup, the file renamed into place) pass the stand-ins' fault
// switch, so that a test can end the process before or after each of them: NIMBO_FAULT="tables.itb:write=<n>:
// kill-before|kill-after|fail".
outside::FaultSwitch& faults() {
  static outside::FaultSwitch f("tables.itb");
  return f;
}

// New files that a rewrite interrupted by a crash left beside the table ("tables.itb.<pid>.new" of a process
// that is gone) are removed; those of a process still running are its own rewrite.
void removeLeftovers(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const std::string prefix = path.substr(folder.size() + 1) + ".";
  auto names = platform::fs::listFolder(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".new") != 0) {
      continue;
    }
    const std::string pid = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    (void)platform::fs::deleteFile(folder + "/" + name);
  }
}

}  // namespace

std::string tablesItbPath() { return platform::Home::current().file("cvengine/tables.itb"); }
std::string tablesBakPath() { return platform::Home::current().file("cvengine/cvengine.bak"); }

Result<TablesItbWrite> refreshTablesItb(Store& store) {
  TablesItbWrite out;
  const std::string path = tablesItbPath();
  ASSIGN_OR_RETURN(const std::string digest, digestOf(store));

  // What the present file holds: readable (its filters carried over) or damaged (rebuilt, never backed up).
  std::vector<std::vector<uint8_t>> filters;
  bool readable = false;
  const bool present = platform::fs::attributes(path).exists;
  if (present) {
    tr::TableFile old;
    old.setReportToSessionLog(false);
    if (old.OpenTableFile(path, 0) == 0) {
      readable = true;
      for (int32_t id = 1; id <= old.FilterCount(); ++id) {
        auto f = old.ReadFilterRecord(id);
        filters.push_back(f ? *f : std::vector<uint8_t>());
      }
      (void)old.CloseTableFile();
    } else {
      out.rebuilt = old.lastErrorText().empty() ? "cannot be read" : old.lastErrorText();
    }
  }
  ASSIGN_OR_RETURN(auto stored, store.setting(kDigestKey));
  if (readable && stored && *stored == digest) return out;

  ASSIGN_OR_RETURN(auto contents, contentsOf(store));
  // A name of this process's own: two runs may bring the table up to date at once.
  const std::string fresh = path + "." + std::to_string(::getpid()) + ".new";
  removeLeftovers(path);
  if (faults().beforeWrite(nullptr, "new table")) {
    return Error(platform::errc::kWriteFault, path + ": writing the new table failed: refused");
  }
  Result<std::string> bytes = std::string();
  if (filters.empty()) {
    // Nothing to carry over: the new table is made in memory, not written to a file of its own and read back.
    const std::vector<uint8_t> encoded = tr::EncodeNewTableFile(contents);
    bytes->assign(encoded.begin(), encoded.end());
  } else {
    // The old table's filters are carried over by the table file's own writer, which works on a file.
    std::string error;
    if (tr::WriteNewTableFile(fresh, contents, &error) != 0) {
      return Error(platform::errc::kWriteFault, path + ": writing the new table failed: " + error);
    }
    tr::TableFile t;
    t.setReportToSessionLog(false);
    if (t.OpenTableFile(fresh, 1) != 0) {
      (void)platform::fs::deleteFile(fresh);
      return Error(platform::errc::kWriteFault, path + ": carrying the filters over failed: " + t.lastErrorText());
    }
    for (size_t i = 0; i < filters.size(); ++i) {
      if (!filters[i].empty() && t.WriteFilterRecord(static_cast<int32_t>(i + 1), filters[i]) != 0) {
        (void)t.CloseTableFile();
        (void)platform::fs::deleteFile(fresh);
        return Error(platform::errc::kWriteFault, path + ": carrying filter " + std::to_string(i + 1) +
                                                      " over failed: " + t.lastErrorText());
      }
    }
    if (t.CloseTableFile() != 0) {
      (void)platform::fs::deleteFile(fresh);
      return Error(platform::errc::kWriteFault, path + ": carrying the filters over failed: " + t.lastErrorText());
    }
    bytes = platform::fs::readFile(fresh, kMaxTableBytes);
    (void)platform::fs::deleteFile(fresh);
    if (!bytes) return Error(bytes.error().code, path + ": reading the new table back failed: " + bytes.error().text());
  }
  faults().afterWrite();
  if (readable) {
    // A rewrite cut after its rename, before the digest was kept, left the new table in place already: the
    // digest is kept now, and the backup stays the table before it.
    if (auto before = platform::fs::readFile(path, kMaxTableBytes); before && *before == *bytes) {
      RETURN_IF_ERROR(store.setSetting(kDigestKey, digest));
      return out;
    }
    if (faults().beforeWrite(nullptr, "backup")) {
      return Error(platform::errc::kWriteFault, tablesBakPath() + ": keeping the previous table failed: refused");
    }
    if (auto r = platform::fs::copyFile(path, tablesBakPath(), false); !r) {
      return Error(r.error().code, tablesBakPath() + ": keeping the previous table failed: " + r.error().text());
    }
    faults().afterWrite();
  }
  // Into place at once: a reader (or a crash) sees the old file or the new one, never a part.
  if (faults().beforeWrite(nullptr, "into place")) {
    return Error(platform::errc::kWriteFault, path + ": renaming the new table into place failed: refused");
  }
  if (auto r = platform::fs::writeFile(path, *bytes); !r) {
    return Error(r.error().code, path + ": renaming the new table into place failed: " + r.error().text());
  }
  faults().afterWrite();
  RETURN_IF_ERROR(store.setSetting(kDigestKey, digest));
  out.written = true;
  return out;
}

}  // namespace cvengine::sync
