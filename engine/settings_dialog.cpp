// The engine's settings dialog (see settings_dialog.h).
#include "engine/settings_dialog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connectors/common/interfaces.h"
#include "engine/sync/history.h"
#include "engine/sync/records.h"
#include "engine/sync/settings_core.h"
#include "platform/base/db.h"
#include "platform/base/fs.h"
#include "platform/base/path.h"
#include "platform/com/com.h"
#include "platform/module/module.h"
#include "platform/module/resource_library.h"
#include "platform/module/resources.h"
#include "platform/ui/box.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace cvengine {

namespace {

namespace ui = platform::ui;
namespace com = platform::com;
namespace ids = settings_ids;
using com::ComPtr;
using platform::Result;

// Each kMask constant is a bit tested against request.visible through Shared::shows; a set bit
// makes a page button or a group of controls visible, and a clear bit hides it.
constexpr uint64_t kMaskMapping = 0x8;
constexpr uint64_t kMaskPairs = 0x10;
constexpr uint64_t kMaskRunDialogs = 0x100;
constexpr uint64_t kMaskReset = 0x400;
constexpr uint64_t kMaskFilters = 0x8000;
constexpr uint64_t kMaskConflicts = 0x20000;
constexpr uint64_t kMaskConfirmations = 0x40000;

// Texts of cvengineres.dll.
enum Text : uint32_t {
  // Ids of strings read through Shared::text. sectionName uses kSectionNames plus 0 to 3 for
  // section types 0, 3, 4 and 6, so ids 120 to 123 must stay consecutive, ahead of kSectionOther
  // at 124.
  kNotAvailable = 100, kCannotLoad = 101, kOptionsFailed = 102, kTestPassed = 103, kTestFailed = 104,
  kResetDone = 105, kHandheldUnavailable = 106, kSaveFailed = 107, kSelectPair = 108, kNoOptions = 109,
  kChooseSystems = 110, kPairItem = 111, kChangeFailed = 112, kNoTest = 113, kRemoved = 114, kConflictItem = 115,
  kRestoredNote = 116, kSlotItem = 117, kBadDays = 118, kBadGuard = 119, kSectionNames = 120, kSectionOther = 124,
  kNotMapped = 125,
};

// Radio button kPolicyFirst + i stands for kPolicies[i], both when the stored policy is shown and
// when a checked one is saved. The loops over them use the literal 6, so this array and the button
// range must keep six entries.
const char* const kPolicies[] = {"default", "ask", "prefer-a", "prefer-b", "keep-both", "skip"};

// What every page shares: the request, the resources and the pair being worked on.
struct Shared {
  // Shared is built on showSettingsDialog's stack and passed by reference to every dialog, so it
  // outlives all of them.
  SettingsRequest& request;
  platform::res::Bundle resources;

  Store& store() const { return *request.store; }
  // True when any bit of mask is set, so a mask made of several bits shows the control if just one
  // of them is visible.
  bool shows(uint64_t mask) const { return (request.visible & mask) != 0; }

  // A text of the library with each "%s" replaced by the next argument (arguments are never read as formats).
  std::string text(uint32_t id, std::initializer_list<std::string> args = {}) const {
    // A missing string gives an empty text. Extra arguments are ignored and an extra "%s" is
    // dropped: "%s and %s" with {"x"} gives "x and ". Any other '%' sequence, such as "%d", is
    // copied unchanged.
    auto t = resources.string(id);
    std::string in = t ? *t : "";
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '%' && i + 1 < in.size() && in[i + 1] == 's') {
        if (next != args.end()) out += *next++;
        // The 's' is skipped whether or not an argument was left to put in its place.
        ++i;
      } else {
        out += in[i];
      }
    }
    return out;
  }
  // Every message box carries request.productName as its title and has only an OK button; the icon
  // defaults to information.
  void tell(ui::HWND owner, const std::string& message, uint32_t icon = ui::MB_ICONINFORMATION) const {
    ui::messageBox(owner, message, request.productName, ui::MB_OK | icon);
  }
  // Types 0, 3, 4 and 6 have their own strings. Any other type, for example 5, becomes
  // kSectionOther with "5" in place of its %s.
  std::string sectionName(int32_t type) const {
    switch (type) {
      case 0: return text(kSectionNames);
      case 3: return text(kSectionNames + 1);
      case 4: return text(kSectionNames + 2);
      case 6: return text(kSectionNames + 3);
      default: return text(kSectionOther, {std::to_string(type)});
    }
  }
};

// One row of system_pairs, with both of its system ids resolved to full SystemRow values.
struct SystemPairItem {
  int64_t id = 0;
  SystemRow system[2];
};

// Reads every pair in id order and resolves each side against store.systems(). An error from
// either query, or from any step, returns that error and drops the rows read so far.
Result<std::vector<SystemPairItem>> systemPairs(Store& store) {
  ASSIGN_OR_RETURN(auto systems, store.systems());
  ASSIGN_OR_RETURN(auto s, store.db().prepare("SELECT id, system_a, system_b FROM system_pairs ORDER BY id"));
  std::vector<SystemPairItem> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    SystemPairItem item;
    item.id = s.int64(0);
    for (int side = 0; side < 2; ++side) {
      const int32_t id = static_cast<int32_t>(s.int64(1 + side));
      item.system[side].id = id;
      // A system id that store.systems() does not list keeps this placeholder name and is marked
      // unavailable. Lists then show it with the kNotAvailable suffix, and SideManager refuses to
      // load it. If an id matches more than once, the last match wins.
      item.system[side].name = "system " + std::to_string(id);
      item.system[side].available = false;
      for (const SystemRow& r : systems) {
        if (r.id == id) item.system[side] = r;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Keeps the store's order and returns only the section pairs whose systemPair equals the given id;
// an empty result is not an error.
Result<std::vector<SectionPairRow>> sectionsOf(Store& store, int64_t systemPair) {
  ASSIGN_OR_RETURN(auto all, store.sectionPairs());
  std::vector<SectionPairRow> out;
  for (SectionPairRow& r : all) {
    if (r.systemPair == systemPair) out.push_back(std::move(r));
  }
  return out;
}

void clearList(const ui::Dialog& d, int32_t id) { ui::sendMessage(d.item(id), ui::LB_RESETCONTENT, 0, 0); }

// Accepts only a whole string whose value lies from 0 to 36500. "30" passes. "30 " fails on the
// trailing space. "-1" parses but fails the range check. "" fails because from_chars reports
// invalid_argument.
bool days(const std::string& text, int64_t* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size() && *out >= 0 && *out <= 36500;
}

// A savepoint for one page: its changes stay only when the page is accepted.
class PageScope {
 public:
  // Begins a transaction on the store's database. If that fails, tx_ stays empty, ok() returns
  // false and commit() does nothing. A scope destroyed without commit leaves its changes
  // uncommitted, and the page's edits do not stay.
  explicit PageScope(Store& store) {
    auto t = platform::Transaction::begin(store.db());
    if (t) tx_.emplace(std::move(*t));
  }
  bool ok() const { return tx_.has_value(); }
  // With no transaction begun, commit reports success without writing anything.
  Result<void> commit() { return tx_ ? tx_->commit() : platform::success(); }

 private:
  std::optional<platform::Transaction> tx_;
};

// ---- Add Pair (301) ----

class AddPairDialog : public ui::Dialog {
 public:
  // The caller reads the dialog's result only through doModal; added holds the new pair's id after
  // OK.
  AddPairDialog(Shared& shared, ui::HWND owner)
      : Dialog(shared.resources, ids::kAddPairTemplate, owner, kEngineResourceLibrary), shared_(shared) {}
  int64_t added = 0;

 protected:
  // Both lists are filled from the same systems_ in the same order, so item i of either list is
  // systems_[i]; onOk relies on this. If systems() fails, both lists stay empty and OK can only
  // show kChooseSystems.
  bool onInitDialog() override {
    auto systems = shared_.store().systems();
    if (systems) systems_ = std::move(*systems);
    for (const SystemRow& s : systems_) {
      const std::string item = s.name + (s.available ? "" : shared_.text(kNotAvailable));
      addListItem(ids::kSystemsA, item);
      addListItem(ids::kSystemsB, item);
    }
    return true;
  }
  void onOk() override {
    const int a = listSelection(ids::kSystemsA), b = listSelection(ids::kSystemsB);
    // Both lists need a selection that falls inside systems_. This dialog itself does not refuse
    // picking the same system on both sides.
    if (a < 0 || b < 0 || a >= static_cast<int>(systems_.size()) || b >= static_cast<int>(systems_.size())) {
      shared_.tell(hwnd(), shared_.text(kChooseSystems), ui::MB_ICONEXCLAMATION);
      return;
    }
    // Both chosen systems must be available. The first unavailable one is named in the message,
    // and the dialog stays open.
    for (int i : {a, b}) {
      if (!systems_[i].available) {
        shared_.tell(hwnd(), shared_.text(kCannotLoad, {systems_[i].name}), ui::MB_ICONEXCLAMATION);
        return;
      }
    }
    auto pair = sync::addPair(shared_.store(), systems_[a].id, systems_[b].id, false);
    // On failure, the message names the pair by its two system names, adds the store's error text,
    // and leaves the dialog open.
    if (!pair) {
      shared_.tell(hwnd(), shared_.text(kChangeFailed, {shared_.text(kPairItem, {systems_[a].name, systems_[b].name}),
                                                        pair.error().text()}),
                   ui::MB_ICONEXCLAMATION);
      return;
    }
    added = *pair;
    endDialog(ui::IDOK);
  }

 private:
  Shared& shared_;
  std::vector<SystemRow> systems_;
};

// ---- Sections (302) ----

class SectionsDialog : public ui::Dialog {
 public:
  // Edits are kept in local copies (enabled_, picked_, the direction radios and the data file
  // boxes). Nothing reaches the store until onOk.
  SectionsDialog(Shared& shared, ui::HWND owner, const SystemPairItem& pair)
      : Dialog(shared.resources, ids::kSectionsTemplate, owner, kEngineResourceLibrary), shared_(shared), pair_(pair) {}

 protected:
  bool onInitDialog() override {
    // Control 1200 holds the pair's title; onOk reads it back for its error message.
    setItemText(1200, shared_.text(kPairItem, {pair_.system[0].name, pair_.system[1].name}));
    auto rows = sectionsOf(shared_.store(), pair_.id);
    if (rows) rows_ = std::move(*rows);
    for (const SectionPairRow& r : rows_) {
      addListItem(ids::kSectionList, shared_.sectionName(r.type));
      // enabled_ and picked_ run parallel to rows_ and to the items of kSectionList, index for
      // index.
      enabled_.push_back(r.enabled);
      picked_.push_back({r.sectionA, r.sectionB});
    }
    for (int side = 0; side < 2; ++side) {
      // A side whose table cannot be read keeps a default Table with no sections, so its list
      // stays empty.
      if (auto t = shared_.store().systemTable(pair_.system[side].id)) tables_[side] = std::move(*t);
    }
    // The direction is read from the first section pair alone. Values 0, 1 and 2 select kTwoWay,
    // kTwoWay + 1 and kTwoWay + 2, which onOk reads back as two-way, kAToB and kBToA. Any other
    // value shows as two-way.
    const uint16_t direction = rows_.empty() ? 0 : rows_[0].direction;
    checkRadioButton(ids::kTwoWay, ids::kBToA, ids::kTwoWay + (direction <= 2 ? direction : 0));
    // options_ keeps the stored data files for onOk's comparison. If pairOptions fails, it stays
    // default-constructed.
    if (auto o = sync::pairOptions(shared_.store(), pair_.id)) {
      options_ = *o;
      setItemText(ids::kDataFileA, o->dataFile[0]);
      setItemText(ids::kDataFileB, o->dataFile[1]);
    }
    if (!rows_.empty()) setListSelection(ids::kSectionList, 0);
    showSelected();
    return true;
  }
  bool onCommand(int32_t id, uint32_t code) override {
    if (id == ids::kSectionList && code == ui::LBN_SELCHANGE) {
      showSelected();
      return true;
    }
    if (id == ids::kSectionEnabled && code == ui::BN_CLICKED) {
      const int sel = listSelection(ids::kSectionList);
      // The checkbox changes only the local copy of the selected row.
      if (sel >= 0 && sel < static_cast<int>(enabled_.size())) enabled_[sel] = isChecked(ids::kSectionEnabled);
      return true;
    }
    if ((id == ids::kSectionA || id == ids::kSectionB) && code == ui::LBN_SELCHANGE) {
      const int sel = listSelection(ids::kSectionList);
      const int side = id == ids::kSectionA ? 0 : 1;
      const int choice = listSelection(id);
      if (sel >= 0 && sel < static_cast<int>(picked_.size()) && choice >= 0 &&
          choice < static_cast<int>(offered_[side].size())) {
        // offered_ turns a list position into a section id. A click outside the range of either
        // list is ignored.
        picked_[sel][side] = offered_[side][choice];
      }
      return true;
    }
    return false;
  }
  // Only changed values are written, in this order: enabled flags, sections, direction, data
  // files. The first failure stops the rest, and the dialog stays open. Writes made before the
  // failure stay uncommitted in the PageScope that MainDialog::page holds, because that scope is
  // committed only on IDOK.
  void onOk() override {
    Store& store = shared_.store();
    Result<void> r = platform::success();
    for (size_t i = 0; r.ok() && i < rows_.size(); ++i) {
      if (enabled_[i] != rows_[i].enabled) r = store.setPairEnabled(rows_[i].id, enabled_[i]);
    }
    // Other sections picked: the pair's history goes with its old sections (the settings core says why).
    for (size_t i = 0; r.ok() && i < rows_.size(); ++i) {
      if (picked_[i][0] != rows_[i].sectionA || picked_[i][1] != rows_[i].sectionB) {
        r = sync::setPairSections(store, rows_[i].id, picked_[i][0], picked_[i][1]);
      }
    }
    uint16_t direction = isChecked(ids::kAToB) ? 1 : isChecked(ids::kBToA) ? 2 : 0;
    // The direction is written when it differs from the first row's, and always when the pair has
    // no section pairs.
    if (r.ok() && (rows_.empty() || rows_[0].direction != direction)) r = sync::setDirection(store, pair_.id, direction);
    const std::string files[2] = {itemText(ids::kDataFileA), itemText(ids::kDataFileB)};
    for (int side = 0; r.ok() && side < 2; ++side) {
      if (files[side] != options_.dataFile[side]) r = sync::setDataFile(store, pair_.id, side, files[side]);
    }
    if (!r) {
      shared_.tell(hwnd(), shared_.text(kChangeFailed, {itemText(1200), r.error().text()}), ui::MB_ICONEXCLAMATION);
      return;
    }
    endDialog(ui::IDOK);
  }

 private:
  // Rebuilds both section lists for the selected row from scratch. offered_ is cleared even when
  // no row is selected, so ids left from an earlier row can't be picked.
  void showSelected() {
    const int sel = listSelection(ids::kSectionList);
    const bool any = sel >= 0 && sel < static_cast<int>(enabled_.size());
    checkButton(ids::kSectionEnabled, any && enabled_[sel]);
    enableItem(ids::kSectionEnabled, any);
    // Each side's sections of the pair's type, the one picked selected.
    for (int side = 0; side < 2; ++side) {
      const int32_t list = side == 0 ? ids::kSectionA : ids::kSectionB;
      clearList(*this, list);
      offered_[side].clear();
      if (!any) continue;
      for (const connectors::table::Section& section : tables_[side].sections) {
        // Only sections of the row's own type are offered. A picked section of another type, or
        // one missing from the table, leaves its list without a selection.
        if (section.type != rows_[sel].type) continue;
        addListItem(list, section.name);
        // The index is offered_'s size before the push, which is the position of the item just
        // added. For example, the third matching section is selected as item 2.
        if (section.id == picked_[sel][side]) setListSelection(list, static_cast<int>(offered_[side].size()));
        offered_[side].push_back(section.id);
      }
    }
  }

  Shared& shared_;
  // This refers to an element of MainDialog::pairs_, which is refilled only after doModal returns,
  // so the reference stays valid while the dialog runs.
  const SystemPairItem& pair_;
  std::vector<SectionPairRow> rows_;
  std::vector<bool> enabled_;
  std::vector<std::array<int32_t, 2>> picked_;  // the sections each row will pair (A, B)
  connectors::table::Table tables_[2];
  std::vector<int32_t> offered_[2];              // section ids of the two lists, in list order
  sync::PairOptions options_;
};

// ---- Conflicts (303) ----

class ConflictsDialog : public ui::Dialog {
 public:
  ConflictsDialog(Shared& shared, ui::HWND owner, const SystemPairItem& pair)
      : Dialog(shared.resources, ids::kConflictsTemplate, owner, kEngineResourceLibrary), shared_(shared), pair_(pair) {}

 protected:
  bool onInitDialog() override {
    // The policy radios and the journal controls show only with kMaskConflicts. The guard controls
    // show only with kMaskConfirmations. The plain-numbered controls are shown or hidden together
    // with their group.
    const bool policy = shared_.shows(kMaskConflicts), guard = shared_.shows(kMaskConfirmations);
    for (int32_t id = ids::kPolicyFirst; id <= ids::kPolicyLast; ++id) showItem(id, policy);
    // Without kMaskRunDialogs, the "ask" button is hidden, but it still belongs to the radio
    // range.
    if (!shared_.shows(kMaskRunDialogs)) showItem(ids::kPolicyAsk, false);
    for (int32_t id : {1307, ids::kGuardMinimum, 1309, ids::kGuardPercent}) showItem(id, guard);
    for (int32_t id : {1311, ids::kJournal, ids::kRestore, ids::kDiscard}) showItem(id, policy);
    if (auto o = sync::pairOptions(shared_.store(), pair_.id)) options_ = *o;
    // A stored policy that matches no entry checks the first button, "default".
    int index = 0;
    for (int i = 0; i < 6; ++i) {
      if (options_.policy == kPolicies[i]) index = i;
    }
    checkRadioButton(ids::kPolicyFirst, ids::kPolicyLast, ids::kPolicyFirst + index);
    setItemText(ids::kGuardMinimum, std::to_string(options_.guardMinimum));
    setItemText(ids::kGuardPercent, std::to_string(options_.guardPercent));
    fillJournal();
    return true;
  }
  bool onCommand(int32_t id, uint32_t code) override {
    // Restore and Discard write to the store at once, inside the PageScope of MainDialog::page, so
    // they stay only if the page is then closed with OK. The journal is refilled even after a
    // failure.
    if ((id == ids::kRestore || id == ids::kDiscard) && code == ui::BN_CLICKED) {
      const int sel = listSelection(ids::kJournal);
      if (sel < 0 || sel >= static_cast<int>(entries_.size())) return true;
      auto r = id == ids::kRestore ? sync::restoreConflict(shared_.store(), entries_[sel])
                                   : sync::discardConflict(shared_.store(), entries_[sel]);
      if (!r) shared_.tell(hwnd(), shared_.text(kChangeFailed, {title(), r.error().text()}), ui::MB_ICONEXCLAMATION);
      fillJournal();
      return true;
    }
    return false;
  }
  // The guard values are checked and saved first, then the policy. Any failure shows a message and
  // keeps the dialog open, leaving earlier writes uncommitted in the page's scope.
  void onOk() override {
    Store& store = shared_.store();
    if (shared_.shows(kMaskConfirmations)) {
      int64_t minimum = 0, percent = 0;
      const std::string m = itemText(ids::kGuardMinimum), p = itemText(ids::kGuardPercent);
      auto mr = std::from_chars(m.data(), m.data() + m.size(), minimum);
      auto pr = std::from_chars(p.data(), p.data() + p.size(), percent);
      // Both texts must be whole numbers: the minimum from 0 to 999999 and the percent from 1 to
      // 100. "0" or "" as the percent is refused. These ranges keep both values within int32_t for
      // the casts below.
      if (mr.ec != std::errc() || mr.ptr != m.data() + m.size() || pr.ec != std::errc() ||
          pr.ptr != p.data() + p.size() || minimum < 0 || minimum > 999999 || percent < 1 || percent > 100) {
        shared_.tell(hwnd(), shared_.text(kBadGuard), ui::MB_ICONEXCLAMATION);
        return;
      }
      if (minimum != options_.guardMinimum || percent != options_.guardPercent) {
        if (auto r = sync::setGuard(store, pair_.id, static_cast<int32_t>(minimum), static_cast<int32_t>(percent)); !r) {
          shared_.tell(hwnd(), shared_.text(kChangeFailed, {title(), r.error().text()}), ui::MB_ICONEXCLAMATION);
          return;
        }
      }
    }
    if (shared_.shows(kMaskConflicts)) {
      for (int i = 0; i < 6; ++i) {
        // Only a checked button whose policy differs from the stored one is saved. If no button is
        // checked, nothing is written.
        if (isChecked(ids::kPolicyFirst + i) && options_.policy != kPolicies[i]) {
          if (auto r = sync::setPolicy(store, pair_.id, kPolicies[i]); !r) {
            shared_.tell(hwnd(), shared_.text(kChangeFailed, {title(), r.error().text()}), ui::MB_ICONEXCLAMATION);
            return;
          }
        }
      }
    }
    endDialog(ui::IDOK);
  }

 private:
  std::string title() const { return shared_.text(kPairItem, {pair_.system[0].name, pair_.system[1].name}); }
  // Lists the conflicts of every section pair of this pair. entries_ runs parallel to the list
  // items and holds the conflict ids that Restore and Discard act on. A section whose conflicts
  // cannot be listed is skipped without a message.
  void fillJournal() {
    clearList(*this, ids::kJournal);
    entries_.clear();
    auto rows = sectionsOf(shared_.store(), pair_.id);
    if (!rows) return;
    for (const SectionPairRow& section : *rows) {
      auto list = sync::listConflicts(shared_.store(), section.id);
      if (!list) continue;
      for (const sync::ConflictSummary& c : *list) {
        // c.time is taken as seconds for time_t, and the time is shown in local time as
        // "YYYY-MM-DD HH:MM", 16 characters, which fits the 32-byte buffer.
        std::time_t t = static_cast<std::time_t>(c.time);
        std::tm local{};
        localtime_r(&t, &local);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
        std::string item = shared_.text(kConflictItem, {std::to_string(c.id), shared_.sectionName(section.type),
                                                        c.uid[0], c.uid[1], c.loserSide == 0 ? "A" : "B", when});
        if (c.restored) item += shared_.text(kRestoredNote);
        addListItem(ids::kJournal, item);
        entries_.push_back(c.id);
      }
    }
  }

  Shared& shared_;
  const SystemPairItem& pair_;
  sync::PairOptions options_;
  std::vector<int64_t> entries_;
};

// ---- Field Mapping (304) ----

class MappingDialog : public ui::Dialog {
 public:
  MappingDialog(Shared& shared, ui::HWND owner, const SystemPairItem& pair)
      : Dialog(shared.resources, ids::kMappingTemplate, owner, kEngineResourceLibrary), shared_(shared), pair_(pair) {}

 protected:
  // Map To, Unmap and Default write to the store at once, inside the PageScope of
  // MainDialog::page, and stay only if the page is then accepted.
  bool onInitDialog() override {
    auto rows = sectionsOf(shared_.store(), pair_.id);
    if (rows) rows_ = std::move(*rows);
    for (const SectionPairRow& r : rows_) addListItem(ids::kMapSections, shared_.sectionName(r.type));
    if (!rows_.empty()) setListSelection(ids::kMapSections, 0);
    showMap();
    return true;
  }
  bool onCommand(int32_t id, uint32_t code) override {
    if (id == ids::kMapSections && code == ui::LBN_SELCHANGE) {
      showMap();
      return true;
    }
    // Default needs only a selected section. Map To also needs an A field and a B partner. Unmap
    // needs an A field. A click lacking any of these is ignored without a message.
    if ((id == ids::kMapTo || id == ids::kUnmap || id == ids::kMapDefault) && code == ui::BN_CLICKED) {
      const int section = listSelection(ids::kMapSections);
      if (section < 0 || section >= static_cast<int>(rows_.size())) return true;
      const int field = listSelection(ids::kMapSlots);
      const int partner = listSelection(ids::kMapFieldsB);
      Result<void> r = platform::success();
      if (id == ids::kMapDefault) {
        r = sync::restoreDefaultMap(shared_.store(), rows_[section].id);
      } else if (field < 0 || field >= static_cast<int>(fieldsA_.size()) ||
                 (id == ids::kMapTo && (partner < 0 || partner >= static_cast<int>(fieldsB_.size())))) {
        return true;
      } else {
        // Unmap passes an empty partner label to mapField.
        r = sync::mapField(shared_.store(), rows_[section].id, fieldsA_[field], id == ids::kMapTo ? fieldsB_[partner] : "");
      }
      if (!r) {
        shared_.tell(hwnd(), shared_.text(kChangeFailed, {shared_.sectionName(rows_[section].type), r.error().text()}),
                     ui::MB_ICONEXCLAMATION);
      }
      showMap();
      // showMap rebuilds fieldsA_ in the same order, so the same index selects the same A field
      // again unless the field list has changed.
      if (field >= 0 && id != ids::kMapDefault) setListSelection(ids::kMapSlots, field);
      return true;
    }
    return false;
  }

 private:
  // Side A's whole fields, each with its partner or "not mapped"; side B's whole fields to choose from.
  void showMap() {
    clearList(*this, ids::kMapSlots);
    clearList(*this, ids::kMapFieldsB);
    fieldsA_.clear();
    fieldsB_.clear();
    const int sel = listSelection(ids::kMapSections);
    if (sel < 0 || sel >= static_cast<int>(rows_.size())) return;
    auto m = sync::pairFieldMap(shared_.store(), rows_[sel].id);
    if (!m) return;
    // A field counts as whole when its part is 1 and its label is non-empty and does not begin
    // with '_'. Only such fields are listed on either side.
    auto whole = [](const connectors::table::Field& f) { return f.part == 1 && !f.label.empty() && f.label[0] != '_'; };
    for (const auto& f : m->lists[0].fields) {
      if (!whole(f)) continue;
      std::string partner;
      // The partner comes from the last slot whose A label matches. No match leaves it empty, and
      // the field shows as kNotMapped.
      for (const sync::Slot& slot : m->map.slots) {
        if (slot.label[0] == f.label) partner = slot.label[1];
      }
      addListItem(ids::kMapSlots, partner.empty() ? shared_.text(kNotMapped, {f.label})
                                                  : shared_.text(kSlotItem, {f.label, partner}));
      fieldsA_.push_back(f.label);
    }
    for (const auto& f : m->lists[1].fields) {
      if (!whole(f)) continue;
      addListItem(ids::kMapFieldsB, f.label);
      fieldsB_.push_back(f.label);
    }
  }

  Shared& shared_;
  const SystemPairItem& pair_;
  std::vector<SectionPairRow> rows_;
  std::vector<std::string> fieldsA_, fieldsB_;
};

// ---- Filters (305) ----

class FiltersDialog : public ui::Dialog {
 public:
  FiltersDialog(Shared& shared, ui::HWND owner, const SystemPairItem& pair)
      : Dialog(shared.resources, ids::kFiltersTemplate, owner, kEngineResourceLibrary), shared_(shared), pair_(pair) {}

 protected:
  bool onInitDialog() override {
    // filters_ is a std::map, so operator[] on a missing key inserts "". An absent filter
    // therefore shows as an empty box and compares as "" in onOk. If pairOptions fails, every box
    // starts empty.
    if (auto o = sync::pairOptions(shared_.store(), pair_.id)) filters_ = sync::pairFilters(*o);
    setItemText(ids::kCalendarBack, filters_["calendar-back"]);
    setItemText(ids::kCalendarAhead, filters_["calendar-ahead"]);
    setItemText(ids::kFanOut, filters_["fan-out"]);
    checkButton(ids::kSkipCompleted, filters_["skip-completed"] == "on");
    return true;
  }
  void onOk() override {
    const std::pair<int32_t, const char*> fields[] = {
        {ids::kCalendarBack, "calendar-back"}, {ids::kCalendarAhead, "calendar-ahead"}, {ids::kFanOut, "fan-out"}};
    // All three boxes are checked before any write, so one bad value writes nothing. Focus then
    // moves to the first bad box.
    for (const auto& [id, key] : fields) {
      int64_t n = 0;
      const std::string value = itemText(id);
      // Empty removes the window; 0 is a window of its own (from today, up to today).
      if (!value.empty() && !days(value, &n)) {
        shared_.tell(hwnd(), shared_.text(kBadDays), ui::MB_ICONEXCLAMATION);
        setFocusTo(id);
        return;
      }
    }
    Result<void> r = platform::success();
    for (const auto& [id, key] : fields) {
      const std::string value = itemText(id);
      // Only changed values are written, and the first failure stops the rest.
      if (r.ok() && value != filters_[key]) r = sync::setFilter(shared_.store(), pair_.id, key, value);
    }
    const std::string skip = isChecked(ids::kSkipCompleted) ? "on" : "off";
    // A stored empty value counts as "off". With nothing stored and the box unchecked, "off"
    // equals "off" and nothing is written.
    if (r.ok() && skip != (filters_["skip-completed"].empty() ? "off" : filters_["skip-completed"])) {
      r = sync::setFilter(shared_.store(), pair_.id, "skip-completed", skip);
    }
    if (!r) {
      shared_.tell(hwnd(), shared_.text(kChangeFailed, {shared_.text(kPairItem, {pair_.system[0].name, pair_.system[1].name}),
                                                        r.error().text()}),
                   ui::MB_ICONEXCLAMATION);
      return;
    }
    endDialog(ui::IDOK);
  }

 private:
  Shared& shared_;
  const SystemPairItem& pair_;
  std::map<std::string, std::string> filters_;
};

// ---- Connector calls: options and the connection test ----

// One side's connector manager in a configuration session, with the hub pointed at that side.
class SideManager {
 public:
  // oldScope_ and logMark_ are captured in the initializer list, before setScope changes the hub.
  // The destructor restores scope and mode even when the constructor stops early. Any failure
  // leaves open_ false with failure_ set, and no session begun.
  SideManager(Shared& shared, const SystemPairItem& pair, int side, ui::HWND owner)
      : shared_(shared), hub_(shared.request.hub), oldScope_(hub_->scope()), logMark_(hub_->log().size()) {
    hub_->setScope(storageScope(pair.id, side == 0 ? 'A' : 'B', shared.request.user));
    // The owner window handle is narrowed to 32 bits for the hub.
    hub_->ownerWindow = static_cast<uint32_t>(owner);
    oldMode_ = hub_->sessionMode;
    hub_->sessionMode = 2;
    const SystemRow& system = pair.system[side];
    name_ = system.name;
    auto rows = sectionsOf(shared.store(), pair.id);
    // The connector works on the type of the pair's first section pair; a pair without section
    // pairs uses type 0.
    if (rows && !rows->empty()) sectionType_ = (*rows)[0].type;
    auto table = shared.store().systemTable(system.id);
    if (!system.available || !table || !table->hasClsid) {
      failure_ = shared.text(kCannotLoad, {name_});
      return;
    }
    // list_ stays empty when the table has no field list of that type.
    if (const auto* list = table->listOfType(sectionType_)) list_ = *list;
    HRESULT hr = com::createInstance(table->clsid, nullptr, CLSCTX_INPROC_SERVER, IConnectorManager::kIid, manager_.putVoid());
    if (FAILED(hr) || !manager_) {
      failure_ = shared.text(kCannotLoad, {name_});
      return;
    }
    // The services object is a member, so it lives as long as the session it is given to.
    sessionServices_ = makeServices(hub_, ServiceObject::kSessionServices);
    hr = manager_->BeginSession(&session_, static_cast<ISessionServices*>(sessionServices_.get()));
    if (FAILED(hr)) {
      // The text comes from textOf, so it includes anything the connector logged while starting
      // the session.
      failure_ = textOf(hr, manager_.get());
      return;
    }
    open_ = true;
  }
  // Ends the session only if BeginSession succeeded, and releases the manager before the hub's
  // scope and mode are restored. queryReason is set rather than restored to an earlier value.
  ~SideManager() {
    if (open_) manager_->EndSession(session_);
    manager_.reset();
    hub_->setScope(oldScope_);
    hub_->sessionMode = oldMode_;
    hub_->queryReason = 3;
  }
  SideManager(const SideManager&) = delete;
  SideManager& operator=(const SideManager&) = delete;

  bool open() const { return open_; }
  const std::string& failure() const { return failure_; }
  const std::string& name() const { return name_; }
  IConnectorManager* manager() const { return manager_.get(); }
  int32_t sectionType() const { return sectionType_; }
  const connectors::table::FieldList& list() const { return list_; }
  const std::shared_ptr<ServiceHub>& hub() const { return hub_; }

  // The text of a failed call: what the connector logged meanwhile, else the text of its failure code.
  std::string textOf(HRESULT hr, IUnknown* object) {
    // Joins the non-empty, non-trace log entries written since logMark_ with single spaces, then
    // moves the mark so each message is reported once. Only when nothing was logged does it ask
    // the engine for a code and its text.
    std::string logged;
    const auto& log = hub_->log();
    for (size_t i = logMark_; i < log.size(); ++i) {
      if (!log[i].text.empty() && log[i].kind != LogEntry::Kind::kTrace) logged += (logged.empty() ? "" : " ") + log[i].text;
    }
    logMark_ = log.size();
    if (!logged.empty()) return logged;
    const int32_t code = shared_.request.engine->codeOfFailure(hr, object, 4107);
    char buffer[1024] = {};
    shared_.request.engine->getErrorText(code, buffer, sizeof buffer);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(hr));
    // An empty engine text falls back to the raw code: hr 0x80070005 gives "error 0x80070005".
    return buffer[0] ? std::string(buffer) : std::string("error ") + hex;
  }

 private:
  Shared& shared_;
  std::shared_ptr<ServiceHub> hub_;
  std::string oldScope_;
  int32_t oldMode_ = 1;
  size_t logMark_;
  std::string name_;
  std::string failure_;
  int32_t sectionType_ = 0;
  connectors::table::FieldList list_;
  ComPtr<IConnectorManager> manager_;
  ComPtr<IServices> sessionServices_;
  uint32_t session_ = 0;
  bool open_ = false;
};

// ---- The main dialog (300) ----

class MainDialog : public ui::Dialog {
 public:
  MainDialog(Shared& shared)
      : Dialog(shared.resources, ids::kMainTemplate, shared.request.owner, kEngineResourceLibrary), shared_(shared) {}
  // The result stays kCodeCancelled unless onOk runs; showSettingsDialog commits only when it is
  // 0.
  int32_t result = kCodeCancelled;

 protected:
  bool onInitDialog() override {
    if (!shared_.request.productName.empty()) ui::setWindowText(hwnd(), shared_.request.productName);
    const bool pairs = shared_.shows(kMaskPairs);
    for (int32_t id : {ids::kAddPair, ids::kRemovePair, ids::kSections}) showItem(id, pairs);
    showItem(ids::kConflicts, shared_.shows(kMaskConflicts) || shared_.shows(kMaskConfirmations));
    showItem(ids::kMapping, shared_.shows(kMaskMapping));
    showItem(ids::kFilters, shared_.shows(kMaskFilters));
    showItem(ids::kReset, shared_.shows(kMaskReset));
    fillPairs(0);
    return true;
  }

  bool onCommand(int32_t id, uint32_t code) override {
    // Only button clicks with ids from kAddPair to kReset are handled here, which relies on those
    // ids being contiguous. Everything else goes to the base dialog.
    if (code != ui::BN_CLICKED || id < ids::kAddPair || id > ids::kReset) return false;
    if (id == ids::kAddPair) {
      // Add Pair runs in its own PageScope, and the pairs list is refilled only after a successful
      // commit.
      PageScope page(shared_.store());
      AddPairDialog d(shared_, hwnd());
      // Passing the old count selects the row just appended: with 3 pairs before, index 3 is the
      // new fourth row. If the list did not grow, fillPairs falls back to row 0.
      if (d.doModal() == ui::IDOK && commit(page)) fillPairs(static_cast<int>(pairs_.size()));
      return true;
    }
    // Every other button needs a selected pair, or it shows kSelectPair.
    const SystemPairItem* pair = selected();
    if (!pair) {
      shared_.tell(hwnd(), shared_.text(kSelectPair), ui::MB_ICONEXCLAMATION);
      return true;
    }
    const std::string title = shared_.text(kPairItem, {pair->system[0].name, pair->system[1].name});
    switch (id) {
      case ids::kRemovePair: {
        // Removal has no PageScope of its own. It is written under the transaction of
        // showSettingsDialog and stays only if the main dialog is accepted. The same holds for
        // Reset below.
        if (auto r = sync::removePair(shared_.store(), pair->id); !r) {
          shared_.tell(hwnd(), shared_.text(kChangeFailed, {title, r.error().text()}), ui::MB_ICONEXCLAMATION);
        } else {
          setItemText(ids::kStatus, shared_.text(kRemoved, {title}));
          fillPairs(0);
        }
        break;
      }
      // Each page runs in its own nested PageScope through page<>.
      case ids::kSections: page<SectionsDialog>(*pair); break;
      case ids::kConflicts: page<ConflictsDialog>(*pair); break;
      case ids::kMapping: page<MappingDialog>(*pair); break;
      case ids::kFilters: page<FiltersDialog>(*pair); break;
      case ids::kOptionsA:
      case ids::kOptionsB: options(*pair, id == ids::kOptionsA ? 0 : 1); break;
      case ids::kTest: test(*pair); break;
      case ids::kReset: {
        Result<void> r = platform::success();
        auto rows = sectionsOf(shared_.store(), pair->id);
        if (!rows) r = rows.error();
        // If sectionsOf failed, r holds its error, and r.ok() is tested before rows->size(), so
        // rows is never read. The first failing reset stops the rest.
        for (size_t i = 0; r.ok() && i < rows->size(); ++i) r = sync::resetPair(shared_.store(), (*rows)[i].id);
        if (!r) {
          shared_.tell(hwnd(), shared_.text(kChangeFailed, {title, r.error().text()}), ui::MB_ICONEXCLAMATION);
        } else {
          setItemText(ids::kStatus, shared_.text(kResetDone, {title}));
        }
        break;
      }
      default: break;
    }
    return true;
  }

  void onOk() override {
    // A result of 0 is what lets showSettingsDialog commit the outer transaction.
    result = 0;
    endDialog(ui::IDOK);
  }

 private:
  // Returns a pointer into pairs_, which stays valid only until the next fillPairs.
  const SystemPairItem* selected() const {
    const int sel = listSelection(ids::kPairs);
    return sel >= 0 && sel < static_cast<int>(pairs_.size()) ? &pairs_[sel] : nullptr;
  }
  void fillPairs(int select) {
    clearList(*this, ids::kPairs);
    auto pairs = systemPairs(shared_.store());
    pairs_ = pairs ? std::move(*pairs) : std::vector<SystemPairItem>{};
    for (const SystemPairItem& p : pairs_) {
      std::string names[2];
      for (int side = 0; side < 2; ++side) {
        names[side] = p.system[side].name + (p.system[side].available ? "" : shared_.text(kNotAvailable));
      }
      addListItem(ids::kPairs, shared_.text(kPairItem, {names[0], names[1]}));
    }
    // An out-of-range select falls back to the first row; an empty list selects nothing.
    if (!pairs_.empty()) setListSelection(ids::kPairs, select < static_cast<int>(pairs_.size()) ? select : 0);
  }
  // Shows kSaveFailed with the store's text and returns false, so the caller skips refilling the
  // list.
  bool commit(PageScope& page) {
    if (auto r = page.commit(); !r) {
      shared_.tell(hwnd(), shared_.text(kSaveFailed, {r.error().text()}), ui::MB_ICONEXCLAMATION);
      return false;
    }
    return true;
  }
  template <typename Page>
  void page(const SystemPairItem& pair) {
    // The selection is saved before the page opens, so the same row is selected again after the
    // refill. If the nested transaction cannot begin, the page is not shown at all.
    const int sel = listSelection(ids::kPairs);
    PageScope scope(shared_.store());
    if (!scope.ok()) return;
    Page d(shared_, hwnd(), pair);
    if (d.doModal() == ui::IDOK && commit(scope)) fillPairs(sel);
  }

  // The order is: open the side's session, get its options object, Initialize, DoOptions, Cleanup,
  // then commit. Cleanup runs after every Initialize, whether Initialize or DoOptions failed.
  void options(const SystemPairItem& pair, int side) {
    SideManager m(shared_, pair, side, hwnd());
    if (!m.open()) {
      shared_.tell(hwnd(), shared_.text(kOptionsFailed, {m.name(), m.failure()}), ui::MB_ICONEXCLAMATION);
      return;
    }
    ComPtr<IConnectorOptions> options;
    HRESULT hr = m.manager()->GetConnectorOptions(&IConnectorOptions::kIid, m.sectionType(), 0, options.put());
    // A failing call shows the connector's text. A successful call that returns no object shows
    // kNoOptions with the default information icon.
    if (FAILED(hr) || !options) {
      shared_.tell(hwnd(), FAILED(hr) ? shared_.text(kOptionsFailed, {m.name(), m.textOf(hr, m.manager())})
                                      : shared_.text(kNoOptions, {m.name()}));
      return;
    }
    auto services = makeServices(m.hub(), ServiceObject::kOptionsServices);
    // The scope begins before Initialize, so store changes made from then on are committed only
    // when DoOptions succeeds.
    PageScope scope(shared_.store());
    hr = options->Initialize(static_cast<IConnectorOptionsServices*>(services.get()));
    if (FAILED(hr)) {
      shared_.tell(hwnd(), shared_.text(kOptionsFailed, {m.name(), m.textOf(hr, options.get())}), ui::MB_ICONEXCLAMATION);
      (void)options->Cleanup();
      return;
    }
    hr = options->DoOptions();
    (void)options->Cleanup();
    if (FAILED(hr)) {
      shared_.tell(hwnd(), shared_.text(kOptionsFailed, {m.name(), m.textOf(hr, options.get())}), ui::MB_ICONEXCLAMATION);
      return;
    }
    (void)commit(scope);
  }

  // Each side gets its own SideManager, so the hub's scope is restored before the second side
  // starts. Each line reports one side, and lines are joined by newlines.
  void test(const SystemPairItem& pair) {
    std::string report;
    for (int side = 0; side < 2; ++side) {
      SideManager m(shared_, pair, side, hwnd());
      std::string line;
      if (!m.open()) {
        line = shared_.text(kTestFailed, {m.name(), m.failure()});
      } else {
        ComPtr<IQueryFields> query;
        HRESULT hr = m.manager()->GetQueryFields(&IQueryFields::kIid, m.sectionType(), 0, query.put());
        // A skipped side adds no line; if both sides are skipped, the report falls back to
        // kNoTest.
        if (FAILED(hr) || !query) continue;  // this side's connector has no connection to test
        m.hub()->queryReason = 3;
        auto services = makeServices(m.hub(), ServiceObject::kQueryFieldsServices);
        hr = query->Initialize(static_cast<IQueryFieldsServices*>(services.get()));
        if (SUCCEEDED(hr)) {
          // Both field lists are built from the same list_ and passed to UpdateFields as the
          // current and the fresh list.
          auto current = makeFieldList(m.list());
          auto fresh = makeFieldList(m.list());
          hr = query->UpdateFields(current.get(), fresh.get());
        }
        (void)query->Cleanup();
        line = SUCCEEDED(hr) ? shared_.text(kTestPassed, {m.name()})
                             : shared_.text(kTestFailed, {m.name(), m.textOf(hr, query.get())});
      }
      report += (report.empty() ? "" : "\n") + line;
    }
    if (report.empty()) report = shared_.text(kNoTest, {shared_.text(kPairItem, {pair.system[0].name, pair.system[1].name})});
    shared_.tell(hwnd(), report);
  }

  Shared& shared_;
  std::vector<SystemPairItem> pairs_;
};

// Once the settings are saved: the HotSync set-up of every system pair with an enabled handheld section pair,
// with the link server the program named. A failure is told once, in the connector's words; the settings stay
// saved.
void applyHandheldSetUp(Shared& shared) {
  // Gathers each system pair once, in first-seen order, when at least one of its section pairs is
  // both enabled and marked hotsync. A failure to read the section pairs skips the whole set-up
  // without a message.
  auto rows = shared.store().sectionPairs();
  if (!rows) return;
  std::vector<int64_t> pairs;
  for (const SectionPairRow& r : *rows) {
    if (r.enabled && r.hotsync && std::find(pairs.begin(), pairs.end(), r.systemPair) == pairs.end()) {
      pairs.push_back(r.systemPair);
    }
  }
  for (int64_t pair : pairs) {
    if (auto applied = sync::applyHandheld(shared.store(), pair, shared.request.linkServer, shared.request.user);
        !applied) {
      shared.tell(shared.request.owner, shared.text(kHandheldUnavailable, {applied.error().text()}),
                  ui::MB_ICONEXCLAMATION);
    }
  }
}

}  // namespace

int32_t showSettingsDialog(SettingsRequest& request) {
  // Without a store, a hub and an engine, nothing is shown and kCodeNoSession is returned.
  if (!request.store || !request.hub || !request.engine) return kCodeNoSession;
  // The library beside the engine's module, else by name (the program folder).
  const std::string beside =
      platform::path::join(platform::module::folder(platform::module::thisModule()), kEngineResourceLibrary);
  auto library = platform::module::ResourceLibrary::acquire(platform::module::thisModule(), beside);
  // The second try acquires the library by its bare name, after the path beside this module fails.
  if (!library) library = platform::module::ResourceLibrary::acquire(platform::module::thisModule(), kEngineResourceLibrary);
  if (!library) {
    std::fprintf(stderr, "cvengine: settings dialog: resource library '%s' cannot be loaded: %s\n", beside.c_str(),
                 library.error().text().c_str());
    return 4107;
  }
  auto bundle = platform::res::Bundle::of((*library)->library());
  if (!bundle) {
    std::fprintf(stderr, "cvengine: settings dialog: resources of '%s' cannot be read: %s\n", beside.c_str(),
                 bundle.error().text().c_str());
    return 4107;
  }
  Shared shared{request, *bundle};
  // This outer transaction spans the whole dialog. Every page's PageScope begins inside it, so a
  // page's commit keeps its changes only until this one commits or rolls back.
  auto tx = platform::Transaction::begin(request.store->db());
  if (!tx) {
    std::fprintf(stderr, "cvengine: settings dialog: engine.db cannot be locked for the settings: %s\n",
                 tx.error().text().c_str());
    return kCodeStoreFailed;
  }
  MainDialog dialog(shared);
  const int shown = dialog.doModal();
  // Closing the main dialog in any way other than OK returns kCodeCancelled and leaves every
  // change, committed pages included, uncommitted.
  if (shown != ui::IDOK || dialog.result != 0) return kCodeCancelled;  // the transaction rolls back
  if (auto r = tx->commit(); !r) {
    ui::messageBox(request.owner, shared.text(kSaveFailed, {r.error().text()}), request.productName,
                   ui::MB_OK | ui::MB_ICONEXCLAMATION);
    return kCodeStoreFailed;
  }
  // Runs only after the settings are committed, so a handheld failure cannot undo them.
  applyHandheldSetUp(shared);
  return 0;
}

}  // namespace cvengine
