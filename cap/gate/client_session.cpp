// File: cap/gate/client_session.cpp
#include "cap/gate/client_session.h"

#include <string>

#include "cap/gate/sections.h"

namespace cap::gate {

using cap::model::CCAPItem;

namespace {
constexpr int32_t kStatusNewInstance = 39;
constexpr int32_t kStatusResync = 28;
}  // namespace

HResult CCAPClientSession::ProcessAll(bool requireInstanceStatus) {
  result_ = kOk;
  errorText_.clear();
  sawInstanceStatus_ = false;
  reportedNumber_ = -1;
  if (incoming_ == nullptr) return kFail;
  // A body without "CAP:" is no CAP reply (an error page, a portal): decoding it from the start would let an
  // authentication pass on a page that answered nothing.
  if (!incoming_->BeginReading()) {
    errorText_ = "the service's reply holds no \"CAP:\"";
    return requireInstanceStatus ? kNoAnswer : kFail;
  }
  while (true) {
    const ReadOutcome outcome = incoming_->ReadNext(reader_);
    if (outcome == ReadOutcome::kEnd || outcome == ReadOutcome::kUnknown) break;
    if (outcome == ReadOutcome::kUndecodable) {
      result_ = kFail;
      errorText_ = "the service's reply ends in bytes that are no whole message";
      break;
    }
    if (outcome == ReadOutcome::kTooLarge) {
      result_ = kFail;
      errorText_ = "the service's reply for " + SectionSubject(section_ ? section_->Type() : 0) +
                   " holds a message of " + std::to_string(reader_.TotalSize()) + " bytes, more than the " +
                   std::to_string(kMaxMessageBytes) + " bytes one item may have";
      break;
    }
    if (Handle(reader_.Code()) == kStop) break;
  }
  reader_.Clear();
  if (result_ == kOk && requireInstanceStatus && !sawInstanceStatus_) {
    result_ = kNoAnswer;
    errorText_ = "the service's reply holds no client-instance status";
  }
  return result_;
}

void CCAPClientSession::TakeClass(const uint8_t* classCode) {
  // Only the class codes 1 to 5 are taken; any other class text leaves the current class as it was.
  const std::string_view c = S8View(classCode);
  const int32_t cls = c.size() == 1 ? static_cast<uint8_t>(c[0]) : 0;
  if (cls >= 1 && cls <= 5) currentClass_ = cls;
}

CCAPClientSession::Step CCAPClientSession::Handle(int32_t code) {
  switch (code) {
    case CAP_OP_ASSIGN_CLIENT_INSTANCE_ID_STATUS: {
      if (reader_.Parse() != kCapOk) return Stop(kFail);
      const auto& rec = reader_.RecordAs<CAPInstanceIdStatusData>();
      sawInstanceStatus_ = true;
      newClientInstance_ = false;
      resyncRequired_ = false;
      if (rec.status == 0) return kGoOn;
      if (rec.status == kStatusNewInstance) {
        newClientInstance_ = true;
        return kGoOn;
      }
      if (rec.status == kStatusResync) {
        resyncRequired_ = true;
        return kGoOn;
      }
      return Stop(kAuthFailed, "the service refused the client instance (status " + std::to_string(rec.status) + ")");
    }
    case CAP_OP_GET_SERVER_DELTAS_STATUS: {
      if (reader_.Parse() != kCapOk) return Stop(kFail);
      const auto& rec = reader_.RecordAs<CAPGetServerDeltasStatusData>();
      if (rec.status != 0) return Stop(kGetFailed, "the service refused the fetch (status " + std::to_string(rec.status) + ")");
      TakeClass(rec.classCode);
      const std::string_view cls = S8View(rec.classCode);
      if (fetchClass_ > 0 && cls.size() == 1 && static_cast<uint8_t>(cls[0]) == fetchClass_)
        reportedNumber_ = rec.first;
      return kGoOn;
    }
    case CAP_OP_OFFER_CLIENT_DELTAS_STATUS: {
      if (reader_.Parse() != kCapOk) return Stop(kFail);
      const auto& rec = reader_.RecordAs<CAPOfferClientDeltasStatusData>();
      if (rec.status != 0) return Stop(kPutFailed, "the service refused the send (status " + std::to_string(rec.status) + ")");
      TakeClass(rec.classCode);
      return kGoOn;
    }
    case CAP_OP_DELETE_STATUS: {
      if (reader_.Parse() != kCapOk) return Stop(kFail);
      const auto& rec = reader_.RecordAs<CAPDeleteStatusData>();
      const std::string id(S8View(rec.itemId));
      if (rec.status != 0) {
        return Stop(kPutFailed, "the service refused the Delete of " + id + " (status " + std::to_string(rec.status) + ")");
      }
      // A status for a change needs the put list of an open section, and a Delete of that id in it.
      if (section_ == nullptr) return Stop(kFail);
      if (section_->TakeDeleted(id.c_str()) != kOk) {
        return Stop(kPutFailed, "the service answered a Delete of " + id + " that was not sent");
      }
      return kGoOn;
    }
    case CAP_OP_ADD_STATUS:
    case CAP_OP_MODIFY_STATUS:
      return ItemStatus(code);
    case CAP_OP_ADD:
    case CAP_OP_MODIFY:
    case CAP_OP_DELETE:
      return ServerRecord(code);
    case CAP_OP_GET_SERVER_DELTAS:
    case CAP_OP_OFFER_CLIENT_DELTAS:
    case CAP_OP_GET_SERVER_STATE: {
      // Requests echoed by a server carry a class like the statuses do.
      if (reader_.Parse() != kCapOk) return Stop(kFail);
      const uint8_t* cls = code == CAP_OP_GET_SERVER_DELTAS ? reader_.RecordAs<CAPGetServerDeltasData>().classCode
                           : code == CAP_OP_OFFER_CLIENT_DELTAS
                               ? reader_.RecordAs<CAPOfferClientDeltasData>().classCode
                               : reader_.RecordAs<CAPServerStateData>().classCode;
      TakeClass(cls);
      return kGoOn;
    }
    case CAP_OP_DELETE_ALL:
    case CAP_OP_ASSIGN_CLIENT_INSTANCE_ID:
      if (reader_.Parse() != kCapOk) return Stop(kFail);
      return kGoOn;
    case CAP_OP_RETURN_STATUS:
      // A refusal of the request as a whole: a failure, never a success with nothing done. Status 0 ends the
      // reply quietly; what it left undone shows in the put's check of unanswered Adds.
      return reader_.Status() != 0
                 ? Stop(kFail, "the service refused the request (status " + std::to_string(reader_.Status()) + ")")
                 : kStop;
    default:
      return kStop;  // no handler: processing ends here
  }
}

CCAPClientSession::Step CCAPClientSession::ItemStatus(int32_t code) {
  if (reader_.Parse() != kCapOk) return Stop(kFail);
  // A status for a change needs the put list of an open section; an authentication reply has none.
  if (section_ == nullptr) return Stop(kFail);
  CCAPItem* item = nullptr;
  if (code == CAP_OP_ADD_STATUS) {
    const auto& rec = reader_.RecordAs<CAPAddStatusData>();
    const std::string clientId(S8View(rec.itemId));
    if (rec.status != 0) {
      return Stop(kPutFailed, "the service refused the Add of " + clientId + " (status " + std::to_string(rec.status) + ")");
    }
    const std::string_view serverId = S8View(rec.secondId);
    // Accepted without a server id is no acceptance: the item could never be changed or deleted later.
    if (serverId.empty()) return Stop(kPutFailed, "the service answered the Add of " + clientId + " without an id");
    if (section_->FindItem(0, clientId.c_str(), item) != kOk) {
      return Stop(kPutFailed, "the service answered an Add of " + clientId + " that was not sent");
    }
    if (!item->SetId(1, serverId)) {  // longer than an id may be
      return Stop(kPutFailed, "the service answered the Add of " + clientId + " with an id longer than 63 characters");
    }
    item->SetNumber(1, rec.changeNumber);
    section_->NoteServerId(item);
    return kGoOn;
  }
  const auto& rec = reader_.RecordAs<CAPModifyStatusData>();
  const std::string serverId(S8View(rec.itemId));
  if (rec.status != 0) {
    return Stop(kPutFailed, "the service refused the Modify of " + serverId + " (status " + std::to_string(rec.status) + ")");
  }
  if (section_->TakeModified(serverId.c_str(), item) != kOk) {
    return Stop(kPutFailed, "the service answered a Modify of " + serverId + " that was not sent");
  }
  item->SetNumber(1, rec.changeNumber);
  return kGoOn;
}

CCAPClientSession::Step CCAPClientSession::ServerRecord(int32_t code) {
  // A server record before any message that carried a class belongs to no class: the reply ends here.
  if (currentClass_ < 1 || currentClass_ > 5) return kStop;
  if (reader_.Parse() != kCapOk) return Stop(kFail);
  // Records in a reply that has no section to take them (an authentication reply) are refused, not dropped.
  if (section_ == nullptr) return Stop(kFail);
  const int64_t window = int64_t{since_} + 5;  // 64-bit: since may be near the int32 limit

  // The record is taken where it starts in the reply; its values are decoded when the section's reader asks.
  const uint64_t offset = incoming_->ReadPosition() - reader_.TotalSize();
  if (code == CAP_OP_DELETE) {
    if (since_ == 0) return kGoOn;
    const auto& rec = reader_.RecordAs<CAPDeleteData>();
    if (S8View(rec.itemId).size() > CCAPItem::kMaxIdLength) return Stop(kSectionFailed);
    if (HResult hr = section_->NoteFetched(offset); hr != kOk) return Stop(hr);
    return kGoOn;
  }

  const auto& rec = reader_.RecordAs<CAPAddData>();
  const int64_t cn = rec.changeNumber;
  const bool take = code == CAP_OP_ADD ? (cn == 0 || cn > window) : cn > window;
  if (!take) return kGoOn;
  // An id that does not fit an item would be cut, and a later change would hit another record.
  if (S8View(rec.itemId).size() > CCAPItem::kMaxIdLength) return Stop(kSectionFailed);
  if (HResult hr = section_->NoteFetched(offset); hr != kOk) return Stop(hr);
  return kGoOn;
}

}  // namespace cap::gate
