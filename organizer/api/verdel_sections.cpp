// File: organizer/api/verdel_sections.cpp
// VerdelApi's section: the section code of the connector's record type, the choice of a section (the one named
// in the session record, else the data file's sections of that code: one is taken without asking, as is the
// first in an unattended run, several are offered in the "SECTION" dialog), its opening with the hidden
// "__REMINDER" section of alarms, and its field table (labels renamed from the configuration file's REMAPFLDS,
// each field's type) through which every label the engine gives is looked up.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "organizer/api/internal/field_bytes.h"
#include "organizer/api/internal/labels.h"
#include "organizer/api/internal/verdel_api_object.h"
#include "platform/registry/profile.h"
#include "platform/ui/dialog.h"

namespace organizer::internal {

using connectors::Answer;

namespace {

// The section dialog ("SECTION"): the matching sections, the first selected; OK gives the selected one.
class SectionDialog final : public platform::ui::Dialog {
 public:
  SectionDialog(platform::res::Bundle resources, std::vector<std::string> names, std::string file)
      : Dialog(std::move(resources), "SECTION", 0, kVerdelApiFile), names_(std::move(names)), file_(std::move(file)) {}
  int chosen() const { return chosen_; }

 protected:
  bool onInitDialog() override {
    for (const auto& n : names_) addListItem(302, n);
    if (!names_.empty()) setListSelection(302, 0);
    setItemText(305, file_);
    return true;
  }
  void onOk() override {
    chosen_ = listSelection(302);
    endDialog(platform::ui::IDOK);
  }

 private:
  std::vector<std::string> names_;
  std::string file_;
  int chosen_ = -1;
};

int32_t collectField(const char* label, uint32_t id, void* context) {
  auto* table = static_cast<std::vector<FieldEntry>*>(context);
  FieldEntry e;
  e.label = label ? std::string(label, ::strnlen(label, kLabelMax)) : std::string();
  e.id = id;
  table->push_back(std::move(e));
  return 1;
}

int32_t sectionCodeOf(int32_t type, int32_t subType) {
  switch (type) {
    case 0: return subType == 1 ? kAnniversary : subType == 2 ? kPlanner : kCalendar;
    case 3: return kAddress;
    case 4: return subType == 9 ? kCalls : kToDo;
    case 6: return kNotepad;
    default: return 0;
  }
}

}  // namespace

Answer VerdelApi::doSetRecordType(int32_t type, int32_t subType, unsigned char* section, char) {
  if (type != 0 && type != 3 && type != 4 && type != 6) return E_FAIL;
  recordSection_ = section ? fieldText(reinterpret_cast<const char*>(section), kSectionNameMax) : std::string();
  recordType_ = type;
  subType_ = subType;
  sectionCode_ = sectionCodeOf(type, subType);
  return S_OK;
}

Answer VerdelApi::doToOrgSectionType(int32_t type, int32_t subType, int32_t* code) {
  if (code == nullptr) return E_POINTER;
  *code = sectionCodeOf(type, subType);
  return S_OK;
}

int32_t VerdelApi::lookup(std::string_view label) const {
  if (labels_.tableSize() == fields_.size()) return labels_.find(label);
  std::vector<std::string> labels;
  labels.reserve(fields_.size());
  for (const FieldEntry& e : fields_) labels.push_back(e.label);
  return internal::lookupLabel(labels, label);
}

uint32_t VerdelApi::idOf(std::string_view label, uint32_t fallback) const {
  const int32_t at = lookup(label);
  return at >= 0 && at < static_cast<int32_t>(fields_.size()) ? fields_[static_cast<size_t>(at)].id : fallback;
}

void VerdelApi::readConfiguration() {
  char notesVer[11];
  platform::profile::getString(configPath_, "VERSION", "NOTESVER", "", notesVer);
  std::vector<char> fix(2049);
  platform::profile::getString(configPath_, "REMAPFLDS", "FIXVERSIONS", "", fix);
  // An empty NOTESVER occurs in every text.
  if (std::strstr(fix.data(), notesVer) != nullptr) {
    std::vector<char> index(2049);
    platform::profile::getString(configPath_, "REMAPFLDS", "FLDINDEX", "", index);
    if (index[0] != '\0') {
      fieldIndex_ = index.data();
      renaming_ = true;
    }
  }
  configCopy_ = configPath_;
}

void VerdelApi::renameFields() {
  for (FieldEntry& e : fields_) {
    if (!renaming_ || fieldIndex_.find("(" + e.label + ")") == std::string::npos) continue;
    char value[kLabelMax + 2];
    platform::profile::getString(configPath_, "REMAPFLDS", e.label, "", value);
    if (value[0] != '\0') e.label = std::string(value, ::strnlen(value, kLabelMax));
  }
  // Every field read or written looks its label up: the labels are gathered once per table.
  std::vector<std::string> labels;
  labels.reserve(fields_.size());
  for (const FieldEntry& e : fields_) labels.push_back(e.label);
  labels_ = internal::LabelIndex(labels);
}

void VerdelApi::releaseSection() {
  releaseRecords();
  if (api_ != nullptr) {
    if (section_ != 0) api_->sectionClose(section_);
    if (alarmSection_ != 0) api_->sectionClose(alarmSection_);
  }
  section_ = alarmSection_ = 0;
  openedName_.clear();
  fields_.clear();
}

int32_t VerdelApi::chooseSection(std::string& name) {
  name = fieldText(session_->szSection, 260);
  if (!name.empty()) return 0;
  std::vector<unsigned char> entries;
  int32_t capacity = kSectionListStep;
  int32_t result = 0;
  while (true) {
    entries.assign(static_cast<size_t>(capacity) * org::kSectionEntrySize, 0);
    int32_t count = capacity;
    result = api_->sectionList(session_->hDataFile, entries.data(), &count);
    if (result != 1) {
      if (result == -1) return kMsgSectionNotFound;
      capacity = std::clamp(count, 0, capacity);
      break;
    }
    if (capacity >= kSectionListLimit) return kMsgSectionNotFound;
    capacity += kSectionListStep;
  }
  std::vector<std::string> matching;
  for (int32_t i = 0; i < capacity; ++i) {
    const unsigned char* e = entries.data() + static_cast<size_t>(i) * org::kSectionEntrySize;
    const int32_t code = static_cast<int32_t>(
        e[org::kSectionEntryCodeOffset] | e[org::kSectionEntryCodeOffset + 1] << 8 |
        e[org::kSectionEntryCodeOffset + 2] << 16 | static_cast<uint32_t>(e[org::kSectionEntryCodeOffset + 3]) << 24);
    // A Notepad may be listed under either of its codes.
    const bool match = code == sectionCode_ ||
                       (sectionCode_ == kNotepad && code == kNotepadOld);
    if (!match) continue;
    const char* n = reinterpret_cast<const char*>(e + org::kSectionEntryNameOffset);
    matching.emplace_back(n, ::strnlen(n, org::kSectionEntrySize - org::kSectionEntryNameOffset));
  }
  if (matching.empty()) return kMsgCancelled;  // nothing to choose from: no dialog
  if (matching.size() == 1 || unattended_) {
    name = matching.front();
    return 0;
  }
  return askSection(matching, name);
}

int32_t VerdelApi::askSection(const std::vector<std::string>& names, std::string& chosen) {
  SectionDialog dialog(ownResources(), names, fieldText(session_->szDataFile, 260));
  const int result = dialog.doModal();
  if (result == -1) return kMsgCannotShow;
  if (result != platform::ui::IDOK) return kMsgCancelled;
  // OK with no name selected is no choice.
  if (dialog.chosen() < 0 || dialog.chosen() >= static_cast<int>(names.size())) return kMsgCancelled;
  chosen = names[static_cast<size_t>(dialog.chosen())];
  return 0;
}

HRESULT VerdelApi::openSection() {
  std::string name;
  const int32_t chosen = chooseSection(name);
  if (chosen != 0) return report(__LINE__, chosen, static_cast<HRESULT>(chosen));
  if (!name.empty() && name.size() <= kSectionNameMax) {
    std::memcpy(session_->szSection, name.c_str(), name.size() + 1);
  }
  sectionName_ = name;
  // Each opening starts a new pass: the first record comes first, and no alarm time is carried over.
  recordId_ = 0;
  alarmTime_ = -1;
  // The category names are needed whichever pass opened the file.
  if (sectionCode_ == kPlanner) fillPlanner();
  // The same section still open in this object (a StartUp per cleansed record) is used as it is.
  if (section_ != 0 && openedName_ == name && openedCode_ == sectionCode_) return S_OK;
  releaseSection();

  const int32_t section = api_->sectionOpen(session_->hDataFile, name.c_str());
  if (section == 0) return report(__LINE__, kMsgSectionNotFound, static_cast<HRESULT>(kMsgSectionNotFound));
  section_ = section;
  alarmSection_ = api_->sectionOpen(session_->hDataFile, org::kReminderSection);
  openedName_ = name;
  openedCode_ = sectionCode_;
  const int32_t count = api_->fieldCount(section_);
  if (count <= 0) return report(__LINE__, kMsgNoFields, static_cast<HRESULT>(kMsgNoFields));
  std::vector<FieldEntry> table;
  table.reserve(static_cast<size_t>(std::min(count, 4096)));
  if (api_->fieldEnum(section_, &collectField, &table) == 0 || table.empty())
    return report(__LINE__, kMsgNoFields, static_cast<HRESULT>(kMsgNoFields));
  fields_ = std::move(table);
  renameFields();
  for (FieldEntry& e : fields_) e.type = api_->fieldType(section_, e.id);
  return S_OK;
}

void VerdelApi::fillPlanner() {
  planner_.assign(15, std::string());
  const std::string text = ownString(205, 4096);
  size_t at = 0;
  for (size_t i = 0; i < 15 && at <= text.size(); ++i) {
    size_t bar = text.find('|', at);
    if (bar == std::string::npos) bar = text.size();
    planner_[i] = text.substr(at, std::min<size_t>(bar - at, 63));
    at = bar + 1;
  }
}

}  // namespace organizer::internal
