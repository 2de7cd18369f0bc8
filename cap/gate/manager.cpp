// File: cap/gate/manager.cpp
#include "cap/gate/manager.h"

#include <cstdlib>
#include <new>

#include "cap/model/cap_record.h"
#include "cap/model/cap_recurrence.h"

namespace cap::gate {

using cap::model::CCAPItem;
using cap::model::CCAPItemList;

namespace {

// Reads a [Common] setting as text and converts it with atoi: absent or non-numeric text gives 0,
// and the result is cut to 16 bits (70000 becomes 4464).
uint16_t versionNumber(account::CSettingsApp& app, std::string_view key) {
  std::string text;
  app.ReadSetting(text, key, account::CSettingsApp::kCommonSection);
  return static_cast<uint16_t>(std::atoi(text.c_str()));
}

}  // namespace

// Only the transport is closed here; the buffers, session and transport objects are freed by their
// unique_ptr members.
CRVNCAPManager::~CRVNCAPManager() {
  if (transport_) transport_->Close();
}

HResult CRVNCAPManager::InitializeEx(std::string_view user, std::string_view password, bool useProxy,
                                     std::string_view proxyHost, uint16_t proxyPort) {
  // Without a started library every call fails before anything is stored.
  if (!libraryStarted_) return kFail;
  // The credentials are kept even when a later step fails; PrepareExchange reads user_ and
  // password_ again for each request.
  user_ = user;
  password_ = password;
  useProxy_ = useProxy;
  proxyHost_ = proxyHost;
  proxyPort_ = proxyPort;
  try {
    // Both objects are made once and reused by later InitializeEx calls.
    if (!session_) session_ = std::make_unique<CCAPClientSession>();
    if (!transport_) transport_ = std::make_unique<CCAPHttpTransport>(app_);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  if (!app_.EnsureInitialized()) return kFail;
  // A transport that is already open is kept as it is: the proxy values stored above are used only
  // when it still has to be opened.
  if (!transport_->IsOpen() && !transport_->Open(useProxy_, proxyHost_, proxyPort_)) {
    errorText_ = transport_->LastError().text();
    return kFail;
  }
  return kOk;
}

HResult CRVNCAPManager::Authenticate(uint8_t* resync) {
  if (resync != nullptr) *resync = 0;
  // Once authenticated, a repeated call returns kOk without contacting the service, with resync
  // left at 0.
  if (authenticated_) return kOk;
  if (PrepareExchange() != kOk) return kAuthFailed;
  // Only the service's own refusal of the account is kAuthFailed: a service that gave no usable answer says
  // nothing about the password, and the user must not be sent to change a correct one.
  if (Exchange() != kOk) return kNoAnswer;
  // The authentication reply is processed without a section: records or item statuses in it are refused.
  session_->SetIncoming(incoming_.get());
  // Processing without a section and with since 0 is the authentication-only case described above.
  session_->SetSection(nullptr);
  session_->SetSince(0);
  const HResult processed = session_->ProcessAll(true);
  // The reply's bytes are released whether processing succeeded or not.
  incoming_->Release();
  if (const HResult hr = processed; hr != kOk) {
    errorText_ = session_->ErrorText();
    return hr == kAuthFailed ? kAuthFailed : kNoAnswer;
  }
  authenticated_ = true;
  // Only this call reports 39 and 28. The flags are rewritten by every later reply as well, but a Get or Put
  // does not act on them: a resync the server asks for then waits for the next authentication.
  if (resync != nullptr) *resync = session_->ResyncRequired() ? 1 : 0;
  // authenticated_ is already set, so a new client instance is reported as a distinct success
  // code, not as a failure.
  return session_->NewClientInstance() ? kNewClientInstance : kOk;
}

void CRVNCAPManager::SetCurrentSection(int32_t sectionType, CCAPSection* section) {
  sectionType_ = sectionType;
  section_ = section;
  // The class code is what ClassS8 writes into each request; any other type gives -1 while the
  // section pointer is still stored.
  switch (sectionType) {
    case cap::model::kSectionContacts: classCode_ = 3; break;
    case cap::model::kSectionTasks: classCode_ = 2; break;
    case cap::model::kSectionAppointments: classCode_ = 1; break;
    case cap::model::kSectionNotes: classCode_ = 4; break;
    default: classCode_ = -1; break;
  }
}

std::string CRVNCAPManager::ClassS8() const {
  // A one-byte length prefix then the code's low byte: tasks (code 2) give the two bytes 0x01
  // 0x02.
  return std::string{'\x01', static_cast<char>(static_cast<uint8_t>(classCode_))};
}

HResult CRVNCAPManager::PrepareExchange() {
  if (!session_) return kRequestFailed;
  try {
    if (!outgoing_) outgoing_ = std::make_unique<CCAPMessageBuffer>();
    if (!incoming_) incoming_ = std::make_unique<CCAPMessageBuffer>();
  } catch (const std::bad_alloc&) {
    return kRequestFailed;
  }
  // Both buffers are emptied, so the previous request and reply are gone and the client-instance
  // message becomes the first one after "CAP:".
  outgoing_->Reset();
  incoming_->Reset();
  std::string user;
  std::string password;
  std::string extra;
  // The user name may hold at most 255 bytes (S8) and the password at most 65535 (S16); longer
  // ones fail the request. The extra text is an empty S16, two zero bytes.
  if (!MakeS8(user_, user) || !MakeS16(password_, password) || !MakeS16({}, extra)) return kRequestFailed;
  // rec only points into the local strings, which must stay alive until the Write below has copied
  // them.
  CAPClientInstanceData rec{};
  rec.userName = reinterpret_cast<const uint8_t*>(user.data());
  rec.password = reinterpret_cast<const uint8_t*>(password.data());
  rec.extra = reinterpret_cast<const uint8_t*>(extra.data());
  rec.major = versionNumber(app_, "Major Version");
  rec.minor = versionNumber(app_, "Minor Version");
  rec.revision = versionNumber(app_, "Revision");
  return outgoing_->Write(CAP_OP_ASSIGN_CLIENT_INSTANCE_ID, rec, &CAP_AssignClientInstanceID) ? kOk
                                                                                                : kRequestFailed;
}

bool CRVNCAPManager::BuildGetServerDeltas(int32_t since) {
  // Builders append to the body PrepareExchange began; after DropBuffers they fail until
  // PrepareExchange makes new buffers.
  if (!outgoing_) return false;
  std::string client;
  MakeS8(kClientName, client);
  const std::string cls = ClassS8();
  CAPGetServerDeltasData rec{};
  rec.clientName = reinterpret_cast<const uint8_t*>(client.data());
  rec.classCode = reinterpret_cast<const uint8_t*>(cls.data());
  rec.since = since;
  return outgoing_->Write(CAP_OP_GET_SERVER_DELTAS, rec, &CAP_GetServerDeltas);
}

bool CRVNCAPManager::BuildOfferClientDeltas() {
  if (!outgoing_) return false;
  std::string client;
  MakeS8(kClientName, client);
  const std::string cls = ClassS8();
  CAPOfferClientDeltasData rec{};
  rec.clientName = reinterpret_cast<const uint8_t*>(client.data());
  rec.classCode = reinterpret_cast<const uint8_t*>(cls.data());
  // An offer always states number 0 and leaveOut 1.
  rec.number = 0;
  rec.leaveOut = 1;
  return outgoing_->Write(CAP_OP_OFFER_CLIENT_DELTAS, rec, &CAP_OfferClientDeltas);
}

HResult CRVNCAPManager::AppendChange(const CCAPItem& item) {
  if (AppendItem(item)) return kOk;
  const bool add = item.GetKind() == CCAPItem::kAdded;
  // An Add is named by its client id (index 0), a Modify or Delete by its server id (index 1); a
  // null or empty id shows as "(no id)".
  const char* id = item.GetId(add ? 0 : 1);
  errorText_ = "the " + std::string(add ? "Add" : item.GetKind() == CCAPItem::kModified ? "Modify" : "Delete") +
               " of " + (id && *id ? id : "(no id)") + " could not be written into the request";
  return kRequestFailed;
}

size_t CRVNCAPManager::OutgoingSize() const { return outgoing_ ? outgoing_->Size() : 0; }

size_t CRVNCAPManager::ChangesPerRequest() const {
  const int32_t n = transport_ ? transport_->CurrentSettings().changesPerRequest : 0;
  // "Changes Per Request" of 250 gives 250; -5, 0, an absent value or no transport give 1000.
  return n > 0 ? static_cast<size_t>(n) : kDefaultChangesPerRequest;
}

bool CRVNCAPManager::AppendItem(const CCAPItem& item) {
  if (!outgoing_) return false;
  const int32_t kind = item.GetKind();
  const char* clientId = item.GetId(0);
  const char* serverId = item.GetId(1);
  std::string id;
  // A Delete carries only the server id and the change number, no properties.
  if (kind == CCAPItem::kDeleted) {
    if (!MakeS8(serverId ? serverId : "", id)) return false;
    CAPDeleteData rec{};
    rec.changeNumber = item.GetNumber(0);
    rec.itemId = reinterpret_cast<const uint8_t*>(id.data());
    return outgoing_->Write(CAP_OP_DELETE, rec, &CAP_Delete);
  }
  const bool isAdd = kind == CCAPItem::kAdded;
  // Null ids become empty strings, written as the single length byte 0.
  if (!MakeS8(isAdd ? (clientId ? clientId : "") : (serverId ? serverId : ""), id)) return false;

  cap::model::CCAPRecordMessage record;
  // The record text is built pair by pair and serialised once; the Modify flag is set before any
  // pair is added.
  record.setModify(!isAdd);
  for (const auto& property : item) {
    const std::string& value = property->GetValue();
    if (isAdd && value.empty()) continue;  // an Add leaves empty values out; a Modify clears them
    const char* name = property->GetName();
    if (!record.appendPair(name ? name : "", value)) return false;
  }
  // Recurrence pairs are written for appointments only; other sections send just the item's
  // properties.
  if (sectionType_ == cap::model::kSectionAppointments) {
    const char* baseId = item.GetBaseId();
    cap::model::CCAPRecurrence* recurrence = item.GetRecurrence();
    if (item.HasRecurrence() && recurrence != nullptr) {
      // The message counts its texts: a series goes with every exclusion, however many (a series sent without
      // them would bring the deleted occurrences back on the service).
      const char* rule = recurrence->BuildRRule(cap::model::CCAPRecurrence::kNoLimit);
      // A recurrence that yields no rule or no exclusion text leaves that pair out instead of
      // failing.
      if (rule && !record.appendPair("RRULE", std::string(rule))) return false;
      const char* ex = recurrence->BuildExDateText(cap::model::CCAPRecurrence::kNoLimit);
      if (ex && !record.appendPair("EXDATE", std::string(ex))) return false;
      if (baseId && !record.appendPair("RDATE", baseId)) return false;
    } else if (item.HasRecurrence()) {
      // A series rewritten for its exceptions: RDATE lists the exceptions it keeps, and goes even empty, so
      // that the service drops the last one the user deleted.
      if (!record.appendPair("RDATE", baseId ? baseId : "")) return false;
    } else if (item.IsException()) {
      // An exception occurrence names its base through N-EXCEPTFLAG and carries its own server id
      // as N-BASEID.
      if (!record.appendPair("N-EXCEPTFLAG", baseId ? baseId : "")) return false;
      if (!record.appendPair("N-BASEID", serverId ? serverId : "")) return false;
    }
  }
  if (!record.serialise()) return false;
  // text views record's storage, so record must outlive the Write below.
  const std::string_view text = record.recordText().view();
  CAPAddData rec{};
  rec.changeNumber = item.GetNumber(0);
  rec.itemId = reinterpret_cast<const uint8_t*>(id.data());
  rec.data = reinterpret_cast<const uint8_t*>(text.data());
  // The length is stored as a signed 32-bit value.
  rec.dataLength = static_cast<int32_t>(text.size());
  return isAdd ? outgoing_->Write(CAP_OP_ADD, rec, &CAP_Add) : outgoing_->Write(CAP_OP_MODIFY, rec, &CAP_Modify);
}

HResult CRVNCAPManager::Exchange() {
  if (!transport_ || !outgoing_ || !incoming_) return kFail;
  // Without a current section the subject is built from type 0.
  if (transport_->Exchange(*outgoing_, *incoming_, SectionSubject(section_ ? sectionType_ : 0))) return kOk;
  errorText_ = transport_->LastError().text();
  return kFail;
}

HResult CRVNCAPManager::ProcessReply(int32_t since, bool keepReply) {
  if (!session_ || !incoming_) return kFail;
  session_->SetIncoming(incoming_.get());
  session_->SetSection(section_);
  session_->SetSince(since);
  // The fetch class follows the section set last through SetCurrentSection.
  session_->SetFetchClass(classCode_);
  const HResult hr = session_->ProcessAll(false);
  // The reply's statuses are taken: its bytes are not kept unless the section decodes its records from them.
  if (!keepReply) incoming_->Release();
  // On success the error text is left as it was; the facade clears it before each Get or Put.
  if (hr != kOk) errorText_ = session_->ErrorText();
  return hr;
}

void CRVNCAPManager::DropBuffers() {
  // Dropping the buffers also drops any reply not taken by TakeReply.
  outgoing_.reset();
  incoming_.reset();
}

// ---- Facade -----------------------------------------------------------------------------------------------------

HResult CCAPApiFacade::InitializeEx(const char* user, const char* password, uint8_t useProxy, const char* proxyHost,
                                    uint16_t proxyPort) {
  // Null pointers from the caller become empty strings.
  const HResult hr = manager_.InitializeEx(user ? user : "", password ? password : "", useProxy != 0,
                                           proxyHost ? proxyHost : "", proxyPort);
  // Any non-negative result marks the facade initialised; the flag is never reset afterwards.
  if (hr >= 0) initialised_ = true;
  return hr;
}

HResult CCAPApiFacade::Authenticate(uint8_t* resync) {
  // resync is cleared before any check, so the caller always gets a defined value.
  if (resync != nullptr) *resync = 0;
  manager_.SetErrorText({});
  if (!initialised_) return kFail;
  return manager_.Authenticate(resync);
}

HResult CCAPApiFacade::OpenSection(int32_t sectionType, int32_t value) {
  // The value is recorded even when the type is rejected below.
  openValue_ = value;
  // A type outside 1-4 changes nothing: the open section keeps its items.
  if (sectionType < 1 || sectionType > 4) return kFail;
  // Type 1 uses slot 0 up to type 4 in slot 3; a section is made on first open and kept, with its
  // state, for later opens.
  auto& slot = sections_[static_cast<size_t>(sectionType - 1)];
  try {
    if (!slot) {
      switch (sectionType) {
        case cap::model::kSectionContacts: slot = std::make_unique<CCAPContactSection>(manager_); break;
        case cap::model::kSectionTasks: slot = std::make_unique<CCAPTaskSection>(manager_); break;
        case cap::model::kSectionAppointments: slot = std::make_unique<CCAPAppointmentSection>(manager_); break;
        default: slot = std::make_unique<CCAPNoteSection>(manager_); break;
      }
    }
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  // The section becomes current before its Open runs, so it stays current even when Open fails.
  currentType_ = sectionType;
  current_ = slot.get();
  return current_->Open();
}

HResult CCAPApiFacade::GetSection(cap::model::CCAPItemList** items, int32_t since) {
  manager_.SetErrorText({});
  if (current_ == nullptr || items == nullptr) return kFail;
  return current_->Get(items, since);
}

HResult CCAPApiFacade::FetchSection(int32_t since, int32_t* count) {
  // count is cleared first, so every failure leaves it at 0.
  if (count != nullptr) *count = 0;
  manager_.SetErrorText({});
  if (current_ == nullptr || count == nullptr) return kFail;
  size_t n = 0;
  const HResult hr = current_->Fetch(since, &n);
  // 3,000,000,000 records exceed 2,147,483,647 and fail with kGetFailed, count staying 0.
  if (hr == kOk && n > static_cast<size_t>(INT32_MAX)) {
    manager_.SetErrorText("the service's reply for " + SectionSubject(currentType_) + " holds " + std::to_string(n) +
                          " records, more than one fetch can hand on");
    return kGetFailed;
  }
  *count = static_cast<int32_t>(n);
  return hr;
}

HResult CCAPApiFacade::ReadFetchedItem(int32_t index, bool whole, cap::model::CCAPItem** item) {
  if (item != nullptr) *item = nullptr;
  if (current_ == nullptr || item == nullptr || index < 0) return kFail;
  // The negative check above makes this conversion keep the index's value.
  const HResult hr = current_->ReadFetched(static_cast<size_t>(index), whole, item);
  if (hr != kOk) {
    manager_.SetErrorText("record " + std::to_string(index) + " of the fetched reply for " +
                          SectionSubject(currentType_) + " could not be read");
  }
  return hr;
}

HResult CCAPApiFacade::GetServerNumber(int32_t* number) const {
  // number is set to 0 only once it is known to be non-null.
  if (number == nullptr) return kFail;
  *number = 0;
  if (current_ == nullptr) return kFail;
  const int64_t reported = current_->ReportedNumber();
  // A negative number (-1 when the reply gave none) fails the call.
  if (reported < 0) return kFail;
  *number = static_cast<int32_t>(reported);
  return kOk;
}

HResult CCAPApiFacade::PutSectionEx(cap::model::CCAPItemList* items) {
  manager_.SetErrorText({});
  if (current_ == nullptr) return kFail;
  return current_->Put(items);
}

HResult CCAPApiFacade::CloseSection() {
  // Closing with no section open only resets the type; the result is always kOk.
  if (current_ != nullptr) current_->Close();
  current_ = nullptr;
  currentType_ = 0;
  return kOk;
}

HResult CCAPApiFacade::EndSession(int32_t /*unused*/, uint8_t clear) {
  // Only clear matters: it drops the authenticated flag so the next Authenticate sends a request
  // again; the transport stays open.
  manager_.EndSession(clear != 0);
  return kOk;
}

HResult CCAPApiFacade::Shutdown() {
  if (!initialised_) return kOk;
  // Shutdown keeps the section objects and the transport; only the current section is closed and
  // the buffers dropped.
  CloseSection();
  manager_.DropBuffers();
  return kOk;
}

}  // namespace cap::gate
