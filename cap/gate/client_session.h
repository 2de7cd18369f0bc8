// File: cap/gate/client_session.h
// CCAPClientSession: turns the messages of a reply into the session's flags, the current section's new items
// and the put list's server ids, and into one HRESULT.
//
// Per message of the reply, in order, until the first that stops:
//   AssignClientInstanceIDStatus  0 goes on; 39 sets new-client-instance, 28 resync-required (both flags are
//                                 rewritten by every such status); anything else: 0x80040FE9
//   GetServerDeltasStatus         not 0: 0x80040FB2; else the current class := its class (1-5), and for the
//                                 fetched class its first number (the service's current change number) is
//                                 kept
//   OfferClientDeltasStatus, DeleteStatus   not 0: 0x80040FB3
//   AddStatus, ModifyStatus       not 0, an Add answered without a server id, or an id the put list does not
//                                 hold: 0x80040FB3; else the put item gets the server id and change number
//   server Add / Modify / Delete  taken into the section (where its message starts; the section decodes it
//                                 later) when the change number is inside the window: Add when it is 0 or above
//                                 since + 5, Modify above since + 5, Delete only when since is not 0 (computed
//                                 in 64 bits)
//   ReturnStatus                  not 0: a failure (0x80004005, turned into the step's code); 0 stops quietly
// Processing stops quietly at an operation without a handler, and at a server record before any message that
// carried a class. It fails (0x80004005) when the body holds no "CAP:", when bytes remain that are no whole
// message, and when a record or item status arrives with no section open (an authentication reply).
#pragma once

#include <cstdint>
#include <string>

#include "cap/gate/cap_gate.h"
#include "cap/gate/message_buffer.h"

namespace cap::gate {

class CCAPSection;

class CCAPClientSession {
 public:
  void SetIncoming(CCAPMessageBuffer* in) { incoming_ = in; }
  void SetSection(CCAPSection* section) { section_ = section; }
  void SetSince(int32_t since) { since_ = since; }
  // The class code the open section fetches (-1: none); see ReportedNumber.
  void SetFetchClass(int32_t classCode) { fetchClass_ = classCode; }

  // Processes the incoming buffer to its end or first stop and returns 0 or the failing HRESULT. With
  // requireInstanceStatus, a reply without an AssignClientInstanceIDStatus fails (0x80040FE9).
  HResult ProcessAll(bool requireInstanceStatus = false);

  // Why the last ProcessAll failed, in words ("" when it did not).
  const std::string& ErrorText() const { return errorText_; }
  bool NewClientInstance() const { return newClientInstance_; }
  bool ResyncRequired() const { return resyncRequired_; }
  // The class of the last message that carried one (0 before any). It persists from one reply to the next.
  int32_t CurrentClass() const { return currentClass_; }
  // The first number of the last accepted GetServerDeltasStatus of the fetched class in the last reply:
  // the service's change number of that class as it answered the fetch. -1 when the reply carried none.
  int64_t ReportedNumber() const { return reportedNumber_; }

 private:
  enum Step { kGoOn, kStop };
  Step Handle(int32_t code);
  Step Stop(HResult result, std::string why = {}) {
    result_ = result;
    errorText_ = why.empty() ? "the service's reply could not be taken (message " + std::to_string(reader_.Code()) + ")"
                             : std::move(why);
    return kStop;
  }
  Step ServerRecord(int32_t code);
  Step ItemStatus(int32_t code);
  // The class a message carries becomes the current class when it is 1 to 5; any other leaves it as it was.
  void TakeClass(const uint8_t* classCode);

  CCAPMessageBuffer* incoming_ = nullptr;
  CCAPSection* section_ = nullptr;
  CCAPMessageReader reader_;
  int32_t since_ = 0;
  int32_t fetchClass_ = -1;
  int32_t currentClass_ = 0;
  int64_t reportedNumber_ = -1;
  HResult result_ = kOk;
  std::string errorText_;
  bool sawInstanceStatus_ = false;
  // Rewritten by every AssignClientInstanceIDStatus. They matter only to RVN_CAP_Authenticate: a later
  // exchange that gets 28 or 39 rewrites them, but nothing reports them until the session authenticates again.
  bool newClientInstance_ = false;
  bool resyncRequired_ = false;
};

}  // namespace cap::gate
