// PilotTranslator: session, export and import of one handheld section (see pilot_translator.h).
#include "connectors/handheld/pilot_translator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "connectors/common/codes.h"
#include "cvutil/hotsync_registry.h"
#include "platform/base/text.h"
#include "platform/module/resources.h"

namespace handheld {

namespace com = platform::com;
using connectors::Answer;

namespace {

constexpr int32_t kRecordBufferSize = 12000;
constexpr uint32_t kEngineRowAttribute = 0x1000000;  // rows the engine fills itself (_UniqueID …)
constexpr uint32_t kDeletedValueAttribute = 0x20;    // fields that name a deleted record
constexpr const char* kLineTerm = "\n";

using GetSyncPropertiesFn = int32_t (*)(void**);

// The engine's fields of a section as an IFieldList, for the codec's binding (which asks only their number
// and each field by index). Holds the engine's own objects, so the reference values set stay on them.
class FieldsView final : public com::Object<FieldsView, connectors::Shim<FieldsView, IFieldList>> {
 public:
  explicit FieldsView(std::vector<com::ComPtr<IField>> fields) : fields_(std::move(fields)) {}
  Answer doGetSize(int32_t* out) {
    if (!out) return E_POINTER;
    *out = static_cast<int32_t>(fields_.size());
    return S_OK;
  }
  Answer doGetField(int32_t index, IField** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index < 0 || static_cast<size_t>(index) >= fields_.size()) return E_INVALIDARG;
    fields_[static_cast<size_t>(index)]->AddRef();
    *out = fields_[static_cast<size_t>(index)].get();
    return S_OK;
  }

 private:
  ~FieldsView() = default;
  friend class com::Object<FieldsView, connectors::Shim<FieldsView, IFieldList>>;
  std::vector<com::ComPtr<IField>> fields_;
};

std::string labelOf(IField* field) {
  char* label = nullptr;
  if (!field || FAILED(field->GetLabel(&label)) || !label) return {};
  return std::string(label, strnlen(label, 256));
}

uint32_t attributesOf(IField* field) {
  int32_t a = 0;
  if (field) field->GetAttributes(&a);
  return static_cast<uint32_t>(a);
}

bool knownSection(int32_t section) {
  return section == 0 || section == 3 || section == 4 || section == 6 || section == 7 || section == 9;
}

}  // namespace

PilotTranslator::PilotTranslator()
    : libraryPath_(connectors::resourceLibraryPath(platform::module::thisModule(), kResourceLibrary)) {
  auto loaded = platform::module::load(libraryPath_);
  if (loaded) resources_ = *loaded;
  // Without the library Initialize reports 4014 and fails: the engine's log is not known yet here.
}

PilotTranslator::~PilotTranslator() {
  (void)doCleanup();
  if (resources_) platform::module::free(resources_);
}

HRESULT PilotTranslator::report(int32_t line, int32_t messageId, HRESULT code) {
  return report_.code(kTranslatorSource, line, messageId, code);
}

void PilotTranslator::collect(int32_t line) {
  if (!database_ || !database_->HasError()) return;
  if (ILegacyErrorLog* log = report_.legacyLog()) {
    log->LogErrorText(kTranslatorSource, line, database_->LastLogText(), kMsgDatabaseText, kMsgDatabaseText);
  }
  database_->ClearErrorFlag();
}

HRESULT PilotTranslator::judge(int32_t line, int32_t r, int32_t messageId) {
  // A failure the database described is reported once, its text with the message and code: the engine's log
  // holds one entry per failure.
  if (r != 0 && r != kCodeCancelled && database_ && database_->HasError()) {
    const std::string text = database_->LastLogText();
    database_->ClearErrorFlag();
    ILegacyErrorLog* log = report_.legacyLog();
    return log ? log->LogErrorText(kTranslatorSource, line, text.c_str(), messageId, r) : report(line, messageId, r);
  }
  collect(line);
  if (r == 0) return S_OK;
  if (r == kCodeCancelled) return report(line, kCodeCancelled, kCodeCancelled);
  return report(line, messageId, r);
}

bool doubleByteMode(ISectionServices* sectionServices) {
  if ((platform::text::userLanguage() & 0x3FF) != (platform::text::kLanguageJapanese & 0x3FF)) return false;
  char* text = nullptr;
  if (!sectionServices || FAILED(sectionServices->GetSystemText(&text)) || !text) return false;
  return std::string_view(text, strnlen(text, 256)).find("J-OS") != std::string_view::npos;
}

std::string PilotTranslator::folderName(const MailFolder& folder, bool doubleByte) const {
  if (doubleByte) return kEnglishFolderNames[static_cast<size_t>(folder.number)];
  return text(folder.nameId, 30);
}

std::string PilotTranslator::text(uint32_t id, size_t limit) const {
  std::vector<char> buffer(limit + 1, '\0');
  platform::res::loadString(resources_, id, buffer);
  return buffer.data();
}

std::string PilotTranslator::engineValue(const char* label) const {
  char* value = nullptr;
  if (!context_ || FAILED(context_->GetFieldText(label, &value)) || !value) return {};
  return value;
}

std::string PilotTranslator::sectionName() const {
  char name[64] = {};
  char* p = name;
  if (sectionInfo_) sectionInfo_->GetSectionName(&p);
  return name;
}

char* PilotTranslator::handOut(std::string value) {
  out_ = std::move(value);
  return out_.data();
}

HRESULT PilotTranslator::obtainProperties() {
  // The notify module hands out the record of the conduit that runs now; it is copied, so nothing here
  // depends on the module staying loaded or the record staying valid past this section.
  std::string path;
  if (cvutil::FindSyncNotifier(path) != 1 || path.empty()) {
    report(__LINE__, 103, 0);
    return E_FAIL;
  }
  auto module = platform::module::load(path);
  if (!module) {
    report(__LINE__, 103, 0);
    return E_FAIL;
  }
  auto found = platform::module::symbol(*module, "GetSyncProperties");
  auto fn = found ? reinterpret_cast<GetSyncPropertiesFn>(*found) : nullptr;
  if (!fn) {
    platform::module::free(*module);
    report(__LINE__, 117, 0);
    return E_FAIL;
  }
  void* record = nullptr;
  int32_t r = fn(&record);
  if (r >= 0 && record) {
    properties_ = *static_cast<const outside::hotsync::HotSyncProperties*>(record);
    const char* name = properties_.databaseName;
    databaseName_ = name ? std::string(name, strnlen(name, 32)) : std::string();
    properties_.databaseName = databaseName_.c_str();
  }
  platform::module::free(*module);
  if (r < 0) return report(__LINE__, kCodeOpenFailed, r);
  if (!record || databaseName_.empty()) {
    // No conduit has stored properties: the database to open is not known, so the section cannot run.
    report(__LINE__, kCodeOpenFailed, E_FAIL);
    return E_FAIL;
  }
  return S_OK;
}

HRESULT PilotTranslator::bindFields() {
  int32_t count = 0;
  if (FAILED(context_->GetFieldCount(&count)) || count < 0 || count > 4096) count = 0;
  std::vector<com::ComPtr<IField>> fields;
  extraNames_ = {};
  for (int32_t i = 0; i < count; ++i) {
    com::ComPtr<IField> f;
    if (FAILED(context_->GetFieldByIndex(i, f.put())) || !f) continue;
    // Reference 0 names no field of any database: rows the codec leaves alone are told apart that way.
    f->SetRefCon(0);
    const std::string label = labelOf(f.get());
    f->SetCallMapPtr(specialFieldEntry(label));
    static constexpr const char* kExtraLabels[] = {"Contact Name", "Contact Company", "Free Field 1", "Free Field 2"};
    for (size_t x = 0; x < std::size(kExtraLabels); ++x) {
      char* name = nullptr;
      if (label == kExtraLabels[x] && SUCCEEDED(f->GetName(&name)) && name) extraNames_[x] = name;
    }
    fields.push_back(std::move(f));
  }
  auto view = FieldsView::make(std::move(fields));
  HRESULT hr = codec_->bindFields(view.get());
  if (FAILED(hr)) return E_INVALIDARG;  // the codec reported the label once
  return S_OK;
}

int32_t PilotTranslator::fieldNumber(IField* field, bool* engineRow) const {
  *engineRow = false;
  int32_t number = 0;
  if (!field || FAILED(field->GetRefCon(&number))) return -1;
  if (codec_ && number > 0 && codec_->fieldName(number) != nullptr) return number;
  if (attributesOf(field) & kEngineRowAttribute) {
    *engineRow = true;
    return 0;
  }
  return -1;
}

Answer PilotTranslator::doInitialize(IConnectorServices* services, char** lineTerm) {
  if (lineTerm) *lineTerm = const_cast<char*>(kLineTerm);
  if (!services) return E_POINTER;
  (void)doCleanup();
  report_.attach(services);
  HRESULT hr = connectors::getInterface(services, context_);
  if (SUCCEEDED(hr)) hr = connectors::getInterface(services, sectionServices_);
  if (FAILED(hr)) return report(__LINE__, connectors::kMsgServiceMissing, hr);
  if (!resources_) {
    report(__LINE__, kCodeNoResources, E_FAIL);
    return E_FAIL;
  }
  if (IUtility* utility = report_.utility()) {
    hr = connectors::getInterface(utility, itemLookup_);
    if (SUCCEEDED(hr)) {
      IUnknown* raw = nullptr;
      hr = utility->GetInterface(&connectors::kIidHandheldEngineService, &raw);
      if (SUCCEEDED(hr) && !raw) hr = connectors::kHrServiceMissing;
      if (SUCCEEDED(hr)) engineService_ = com::ComPtr<IUnknown>::adopt(raw);
    }
  } else {
    hr = connectors::kHrServiceMissing;
  }
  if (FAILED(hr)) return report(__LINE__, connectors::kMsgServiceMissing, hr);

  context_->GetSectionType(&section_);
  context_->GetSectionSubType(&subType_);
  doubleByte_ = doubleByteMode(sectionServices_.get());
  if (!knownSection(section_)) return report(__LINE__, kCodeUnknownSection, kCodeUnknownSection);
  hr = sectionServices_->GetSectionInfo(section_, subType_, sectionInfo_.put());
  if (FAILED(hr) || !sectionInfo_) return report(__LINE__, connectors::kMsgServiceMissing, FAILED(hr) ? hr : E_NOINTERFACE);

  // The section's codec and what the codecs share.
  shared_ = CodecShared{};
  shared_.log = report_.legacyLog();
  shared_.resources = resources_;
  std::string unfiled = text(545, 15);
  shared_.unfiledName = unfiled.empty() || doubleByte_ ? "Unfiled" : unfiled;
  shared_.engineValue = [this](const char* label) { return engineValue(label); };
  mail_ = nullptr;
  dateBook_ = nullptr;
  switch (section_) {
    case 0: codec_ = std::make_unique<DateBookCodec>(shared_); dateBook_ = static_cast<DateBookCodec*>(codec_.get()); break;
    case 3: codec_ = std::make_unique<AddressCodec>(shared_); break;
    case 4: codec_ = std::make_unique<TodoCodec>(shared_); break;
    case 6: codec_ = std::make_unique<MemoCodec>(shared_); break;
    case 7: codec_ = std::make_unique<MailCodec>(shared_); mail_ = static_cast<MailCodec*>(codec_.get()); break;
    default: codec_ = std::make_unique<ExpenseCodec>(shared_); break;
  }
  if (mail_) {
    marker_ = text(doubleByte_ ? 3006 : 3003, 15);
    mail_->setDeletedMarker(marker_);
    mail_->selectFolder(currentFolder_ = 0);
  }
  if (section_ == 9) {
    defaultExpenseType_ = text(2000, 31);
    expenseTypes_.clear();
    for (uint32_t id = 1501; id <= 1528; ++id) expenseTypes_.push_back(text(id, 31));
  }
  if (HRESULT bound = bindFields(); FAILED(bound)) return bound;

  if (HRESULT got = obtainProperties(); FAILED(got)) return got;
  database_ = std::make_unique<HandheldDatabase>();
  database_->setResources(resources_);
  database_->setUnfiledName(shared_.unfiledName);
  database_->AttachSyncProperties(&properties_);
  shared_.database = database_.get();
  buffer_.assign(kRecordBufferSize, 0);
  info_ = SyncRecordInfo{};
  info_.buffer = buffer_.data();
  info_.bufferSize = static_cast<uint16_t>(buffer_.size());

  if (HRESULT r = judge(__LINE__, database_->SetCategoryFilter(section_, -1), kCodeOpenFailed); FAILED(r)) return r;
  int32_t openFlag = 0;
  context_->GetOpenFlag(&openFlag);
  int32_t opened = database_->OpenDatabase(openFlag == 0 ? 1 : 0, info_);
  open_ = database_->handle() != 0 || database_->conduit() != 0;
  if (HRESULT r = judge(__LINE__, opened, kCodeOpenFailed); FAILED(r)) return r;
  info_.buffer = buffer_.data();
  info_.bufferSize = static_cast<uint16_t>(buffer_.size());
  if (section_ == 4 && TodoCodec::kListValue > 0) {
    // The to-do list tells the engine its list value; the engine only keeps it, so its answer is not judged.
    constexpr uint16_t v = TodoCodec::kListValue;
    context_->SetShortValues(v, v, v, v, v, v);
  }
  if (section_ != 0) {
    int32_t r = database_->ReadCategoryBlock(shared_.categories.bytes);
    if (r != 0) return judge(__LINE__, r, r);
    collect(__LINE__);
  }
  if (openFlag == 1) shared_.categories = CategoryBlock{};
  if (mail_) {
    // The mail categories are the folders: their names hold categories 0 to 4, so that a name the mail
    // adds (the deleted-mail marker) never takes a folder's number. A database the connector created has
    // only the unfiled name at 0.
    for (const MailFolder& f : kMailFolders) {
      auto* slot = reinterpret_cast<char*>(shared_.categories.bytes + 2 + 16 * f.number);
      if (slot[0] != '\0' && !(f.number == 0 && shared_.unfiledName == std::string(slot, strnlen(slot, 16)))) continue;
      const std::string name = folderName(f, doubleByte_).substr(0, 15);
      std::memset(slot, 0, 16);
      std::memcpy(slot, name.data(), name.size());
      shared_.categories.bytes[258 + f.number] = static_cast<uint8_t>(f.number);
      database_->MarkCategoriesChanged();
    }
  }
  database_->AddEmptyLogEntry();
  initialized_ = true;
  return S_OK;
}

Answer PilotTranslator::doCleanup() {
  if (database_ && open_) {
    // A section that did not reach its end: closed as failed, so the conduit is unregistered and later
    // sections of the HotSync can open their databases.
    database_->CloseDatabase(0, 0, "", "", 0, 1);
    database_->ClearErrorFlag();
  }
  open_ = false;
  initialized_ = false;
  codec_.reset();
  mail_ = nullptr;
  dateBook_ = nullptr;
  shared_.database = nullptr;
  shared_.log = nullptr;
  shared_.engineValue = nullptr;
  database_.reset();
  sectionInfo_.reset();
  itemLookup_.reset();
  engineService_.reset();
  sectionServices_.reset();
  context_.reset();
  report_.detach();
  return S_OK;
}

Answer PilotTranslator::doBeginExport(int32_t* count, int32_t* mode, int32_t lastStamp) {
  if (count) *count = 0;
  // Changed records only once the engine has synchronised this section (it hands a stamp): the database object
  // turns the request into a full read for a slow HotSync, a first read or an overwrite, and a section the
  // engine reads afresh (stamp 0: a first synchronisation, a reset, writes it owes) is read whole.
  int32_t m = lastStamp != 0 ? 1 : 0;
  if (mode) *mode = 0;
  if (database_) database_->KeepChangeFlags(false);
  if (!initialized_ || !open_) return report(__LINE__, connectors::kMsgReadFailed, connectors::kHrReadFailed);
  if (HRESULT r = judge(__LINE__, database_->SetCategoryFilter(section_, -1), kCodeOpenFailed); FAILED(r)) return r;
  if (HRESULT r = judge(__LINE__, database_->ChooseReadMode(lastStamp, m), kCodeOpenFailed); FAILED(r)) return r;
  if (m == 3) m = 0;
  exportMode_ = m;
  if (mode) *mode = m;
  int32_t n = 0;
  if (HRESULT r = judge(__LINE__, database_->GetRecordCount(n), connectors::kMsgReadFailed); FAILED(r)) return r;
  if (count) *count = n;
  return S_OK;
}

Answer PilotTranslator::doBeginReadRecord(int32_t* status, char** uniqueId, char**) {
  if (uniqueId) *uniqueId = nullptr;
  if (status) *status = 0;
  if (!initialized_ || !open_) return report(__LINE__, connectors::kMsgReadFailed, connectors::kHrReadFailed);
  int32_t st = 0;
  info_.buffer = buffer_.data();
  info_.bufferSize = static_cast<uint16_t>(buffer_.size());
  int32_t r = database_->ReadNextRecord(st, info_);
  if (r == kCodeNoMoreRecords || r == kCodeNoMoreInCategory || r == connectors::kMsgEndOfData) {
    collect(__LINE__);
    return connectors::engineInfo(static_cast<uint32_t>(r));
  }
  if (HRESULT h = judge(__LINE__, r, connectors::kMsgReadFailed); FAILED(h)) return h;
  const char* id = nullptr;
  database_->RecordIdToText(id, info_);
  idText_ = id ? id : "";
  if (st == kRecordLive) {
    if (int32_t u = codec_->unpack(info_); u != 0) {
      // A record that does not decode: reported once, by the codec, and a read failure of this record only
      // (its content unknown), never a deletion. The export keeps the handheld's change flags, so that a
      // HotSync reading changed records only still meets this record next time.
      database_->KeepChangeFlags(true);
      if (uniqueId) *uniqueId = idText_.data();
      return connectors::kHrReadFailed;
    }
    if (mail_) {
      const char* folder = nullptr;
      codec_->get(19, nullptr, &folder);
      if (folder && std::strcmp(folder, "-1") == 0) st = kRecordDeleted;
    }
  }
  if (status) *status = st;
  if (uniqueId) *uniqueId = idText_.data();
  return S_OK;
}

Answer PilotTranslator::doBeginReadRecordByID(int32_t* status, const char* uniqueId) {
  if (status) *status = 2;
  if (!initialized_ || !open_) return report(__LINE__, connectors::kMsgReadFailed, connectors::kHrReadFailed);
  info_.buffer = buffer_.data();
  info_.bufferSize = static_cast<uint16_t>(buffer_.size());
  int32_t r = database_->ReadRecordById(uniqueId, info_);
  if (r == kRecordDeleted) {
    collect(__LINE__);
    return static_cast<HRESULT>(7);
  }
  if (r == kCodeNoMoreRecords || r == connectors::kMsgEndOfData) return connectors::engineInfo(static_cast<uint32_t>(r));
  if (HRESULT h = judge(__LINE__, r, connectors::kMsgReadFailed); FAILED(h)) return h;
  if (int32_t u = codec_->unpack(info_); u != 0) return report(__LINE__, connectors::kMsgReadFailed, u);
  if (status) *status = 0;
  if (mail_) {
    const char* folder = nullptr;
    codec_->get(19, nullptr, &folder);
    if ((folder && std::strcmp(folder, "-1") == 0) || exportMode_ == 1) {
      if (status) *status = 2;
      return S_OK;
    }
    return static_cast<HRESULT>(7);
  }
  return S_OK;
}

Answer PilotTranslator::doReadField(IField* field, char** value) {
  if (value) *value = nullptr;
  if (!codec_) return report(__LINE__, connectors::kMsgReadFailed, connectors::kHrReadFailed);
  bool engineRow = false;
  int32_t number = fieldNumber(field, &engineRow);
  if (engineRow) {
    if (value) *value = handOut("");
    return S_OK;
  }
  if (number < 0) {
    report(__LINE__, kCodeNoSuchField, E_INVALIDARG);
    return E_INVALIDARG;
  }
  if (recordGone()) {
    // A deleted or archived record names itself in the fields meant for that; the others stay empty.
    if (!(attributesOf(field) & kDeletedValueAttribute)) return S_OK;
    std::string format = text(508, 256);
    char line[300];
    if (format.find("%lu") == std::string::npos || format.find('%') != format.rfind('%')) format = "Record %lu";
    std::snprintf(line, sizeof line, format.c_str(), static_cast<unsigned long>(info_.recordId));
    if (value) *value = handOut(line);
    return S_OK;
  }
  if (mail_ && number == 11) {
    // A mail's category is its folder: named as the folder part names it, whatever names the database's
    // category block holds (a database the connector created has none).
    for (const MailFolder& f : kMailFolders) {
      if (f.number == currentFolder_) {
        if (value) *value = handOut(folderName(f, doubleByte_));
        return S_OK;
      }
    }
  }
  const char* got = nullptr;
  int32_t r = codec_->get(number, field, &got);
  if (r != 0 && r != kCodeCut) return report(__LINE__, connectors::kMsgReadFailed, r);
  if (value) *value = handOut(got ? got : "");
  return S_OK;
}

Answer PilotTranslator::doWriteField(IField* field, const char* value) {
  if (!codec_) return report(__LINE__, connectors::kMsgWriteFailed, connectors::kHrWriteFailed);
  bool engineRow = false;
  int32_t number = fieldNumber(field, &engineRow);
  if (engineRow) return S_OK;
  if (number < 0) {
    report(__LINE__, kCodeNoSuchField, E_INVALIDARG);
    return E_INVALIDARG;
  }
  int32_t r = codec_->set(number, field, value ? value : "");
  if (r == kCodeCut || r == kCodeCategoriesFull) {
    if (ILegacyErrorLog* log = report_.legacyLog()) log->LogErrorText(kTranslatorSource, __LINE__, labelOf(field).c_str(), r, r);
    return S_OK;
  }
  if (r != 0) return report(__LINE__, connectors::kMsgWriteFailed, r);
  return S_OK;
}

Answer PilotTranslator::doBeginImport() {
  if (!initialized_) return report(__LINE__, connectors::kMsgWriteFailed, connectors::kHrWriteFailed);
  database_->SetReadMode(exportMode_);
  if (HRESULT r = judge(__LINE__, database_->SetCategoryFilter(section_, -1), kCodeOpenFailed); FAILED(r)) return r;
  if (!open_) {
    // The export closed the database and unregistered the conduit: both again, without the erase a
    // HotSync that overwrites the handheld ran at Initialize.
    int32_t opened = database_->OpenDatabase(0, info_);
    open_ = database_->handle() != 0 || database_->conduit() != 0;
    if (HRESULT r = judge(__LINE__, opened, kCodeOpenFailed); FAILED(r)) return r;
  }
  return S_OK;
}

Answer PilotTranslator::doBeginWriteRecord(int32_t status, const char* uniqueId, const char*) {
  if (!initialized_ || !open_) return report(__LINE__, connectors::kMsgWriteFailed, connectors::kHrWriteFailed);
  info_ = SyncRecordInfo{};
  info_.buffer = buffer_.data();
  info_.bufferSize = static_cast<uint16_t>(buffer_.size());
  int32_t r = 0;
  if (status == connectors::kImportModify) {
    r = database_->ReadRecordById(uniqueId, info_);
    if (r == kRecordDeleted) r = 2;  // gone: the engine writes it as a new record
    if (r > 7 && r != kCodeCancelled) return judge(__LINE__, r, connectors::kMsgWriteFailed);
    collect(__LINE__);
  } else if (status == connectors::kImportNothing) {
    return static_cast<HRESULT>(1);
  }
  // A modify starts from the record as the handheld holds it, so a field the engine does not write keeps its
  // value; the repeat is the engine's to put again (a series it no longer repeats gets none).
  if (status == connectors::kImportModify && r == 0 && codec_->unpack(info_) == 0) {
    if (dateBook_) dateBook_->repeat() = RepeatFields{};
  } else {
    codec_->reset();
  }
  alarmTime_.clear();
  endTime_.clear();
  if (r == kCodeCancelled) return report(__LINE__, kCodeCancelled, kCodeCancelled);
  if (r > 7) return report(__LINE__, connectors::kMsgWriteFailed, r);
  return static_cast<HRESULT>(r);
}

Answer PilotTranslator::doEndWriteRecord(int32_t status, int32_t uniqueSize, char* uniqueId, const char* recordId) {
  if (!initialized_ || !open_) return report(__LINE__, connectors::kMsgWriteFailed, connectors::kHrWriteFailed);
  const uint32_t id = info_.recordId;
  info_ = SyncRecordInfo{};
  info_.buffer = buffer_.data();
  info_.bufferSize = static_cast<uint16_t>(buffer_.size());
  if (int32_t r = codec_->pack(info_); r != 0) return report(__LINE__, connectors::kMsgWriteFailed, r);
  if (status == connectors::kImportReplace || status == connectors::kImportAdd) {
    const char* added = nullptr;
    int32_t r = database_->AddRecord(added, info_);
    if (HRESULT h = judge(__LINE__, r, connectors::kMsgWriteFailed); FAILED(h)) return h;
    std::string newId = added ? added : "";
    if (status == connectors::kImportReplace && uniqueId && *uniqueId) {
      const std::string old = uniqueId;
      HRESULT deleted = doDeleteRecord(old.c_str(), recordId).valueOr(E_FAIL);
      if (FAILED(deleted)) return deleted;  // reported by DeleteRecord
    }
    if (!uniqueId || uniqueSize < 0 || newId.size() + 1 > static_cast<size_t>(uniqueSize)) {
      return report(__LINE__, connectors::kMsgWriteFailed, connectors::kHrBufferTooSmall);
    }
    std::memcpy(uniqueId, newId.c_str(), newId.size() + 1);
    return S_OK;
  }
  if (status == connectors::kImportModify) {
    info_.recordId = id;
    return judge(__LINE__, database_->WriteRecord(info_), connectors::kMsgWriteFailed);
  }
  return S_OK;
}

Answer PilotTranslator::doDeleteRecord(const char* uniqueId, const char*) {
  if (!initialized_ || !open_) return report(__LINE__, connectors::kMsgWriteFailed, connectors::kHrWriteFailed);
  SyncRecordInfo info;
  info.buffer = buffer_.data();
  info.bufferSize = static_cast<uint16_t>(buffer_.size());
  if (!mail_) return judge(__LINE__, database_->DeleteRecordById(uniqueId, info), connectors::kMsgWriteFailed);
  // Mail stays on the handheld, marked deleted. One already gone, deleted or archived is left alone: its
  // buffer would hold another record.
  int32_t r = database_->ReadRecordById(uniqueId, info);
  if (r == kRecordDeleted) {
    collect(__LINE__);
    return S_OK;
  }
  if (HRESULT h = judge(__LINE__, r, connectors::kMsgReadFailed); FAILED(h)) return h;
  codec_->reset();
  if (int32_t u = codec_->unpack(info); u != 0) return report(__LINE__, connectors::kMsgReadFailed, u);
  const char* folder = nullptr;
  codec_->get(19, nullptr, &folder);
  if (folder && std::strcmp(folder, "-1") == 0) return S_OK;  // marked already
  codec_->set(11, nullptr, marker_.c_str());
  const uint32_t id = info.recordId;
  info.recordSize = 0;
  info.attributes = 0;
  info.category = 0;
  if (int32_t p = codec_->pack(info); p != 0) return report(__LINE__, kCodeMarkFailed, p);
  info.recordId = id;
  return judge(__LINE__, database_->WriteRecord(info), connectors::kMsgWriteFailed);
}

HRESULT PilotTranslator::endPass(int32_t result, bool import) {
  if (!database_ || !open_) return S_OK;
  const int32_t outcome = result == 0 ? -1 : result == 4001 ? 2 : result == kCodeNoMoreRecords ? 1 : 0;
  HRESULT first = S_OK;
  if (import && section_ != 0) {
    int32_t w = database_->WriteCategoryBlock(shared_.categories.bytes);
    // A block that cannot be written is reported, and the database is still closed.
    if (w != 0) first = judge(__LINE__, w, w);
  }
  const std::string name = sectionName();
  int32_t c = database_->CloseDatabase(0, first == S_OK ? outcome : 0, "", name.c_str(), 0, import ? 1 : 0);
  open_ = false;
  if (c != 0 && first == S_OK) first = judge(__LINE__, c, c);
  collect(__LINE__);
  return first;
}

Answer PilotTranslator::doEndExport(int32_t result) { return endPass(result, false); }

Answer PilotTranslator::doEndImport(int32_t result, int32_t*) { return endPass(result, true); }

Answer PilotTranslator::doSelectFolder(int32_t folder) {
  currentFolder_ = folder;
  if (mail_) mail_->selectFolder(folder);
  if (itemLookup_) {
    com::ComPtr<IFolderItem> item;
    HRESULT hr = itemLookup_->GetItem(folder, item.put());
    if (FAILED(hr)) return hr;
  }
  if (folder < 0) return connectors::engineInfo(kCodeNoMoreRecords);
  if (!database_) return report(__LINE__, kCodeOpenFailed, kCodeOpenFailed);
  int32_t r = database_->SetCategoryFilter(section_, folder);
  collect(__LINE__);
  if (r != 0) return report(__LINE__, kCodeOpenFailed, r);
  return S_OK;
}

Answer PilotTranslator::doGetErrorText(HRESULT hr, int32_t* size, char* text) {
  if (!size || *size < 1 || !text) return connectors::kHrTextBufferMissing;
  text[0] = '\0';
  auto bundle = platform::res::Bundle::of(resources_);
  if (!resources_ || !bundle) return E_FAIL;
  auto message = bundle->message(static_cast<uint32_t>(hr));
  if (!message) return E_FAIL;
  if (message->size() + 1 > static_cast<size_t>(*size)) {
    *size = static_cast<int32_t>(message->size() + 1);
    return connectors::kHrTextBufferMissing;
  }
  std::memcpy(text, message->c_str(), message->size() + 1);
  return S_OK;
}

// ---- The folder part -------------------------------------------------------------------------------------

Answer HandlinkFolders::doInitialize(IServices* services) {
  if (!services) return E_POINTER;
  services_ = com::ComPtr<IServices>(services);
  report_.attach(services);
  HRESULT hr = connectors::getInterface(services, folderServices_);
  if (FAILED(hr)) return report_.code(kTranslatorSource, __LINE__, connectors::kMsgServiceMissing, hr);
  return S_OK;
}

Answer HandlinkFolders::doUpdateFolders(IEngineFolderList* list) {
  if (!list) return E_POINTER;
  if (!folderServices_) return report_.code(kTranslatorSource, __LINE__, connectors::kMsgServiceMissing, E_UNEXPECTED);
  int32_t section = -1;
  folderServices_->GetSectionType(&section);
  com::ComPtr<IUnknown> existing;
  folderServices_->GetExistingFolders(existing.put());
  if (section != 7 || existing) return S_OK;
  HRESULT hr = S_OK;
  // Named as the translator's double-byte mode says (as its last Initialize found it).
  const bool doubleByte = translator_ && translator_->doubleByte();
  for (const MailFolder& f : kMailFolders) {
    char name[31] = {};
    if (translator_) {
      const std::string text = translator_->folderName(f, doubleByte);
      std::memcpy(name, text.data(), std::min(text.size(), sizeof name - 1));
    }
    com::ComPtr<IEngineFolder> folder;
    int32_t index = 0;
    hr = list->AddFolder(folder.put(), &index);
    if (FAILED(hr) || !folder) return FAILED(hr) ? hr : E_POINTER;
    folder->SetName(static_cast<int32_t>(sizeof name), name);
    folder->SetNumber(f.number);
    folder->SetType(7);
    hr = folder->SetFlags(f.flags);
  }
  return hr;
}

Answer HandlinkFolders::doCleanup() {
  folderServices_.reset();
  report_.detach();
  services_.reset();
  return S_OK;
}

}  // namespace handheld
