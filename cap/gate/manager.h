// File: cap/gate/manager.h
// The session behind the RVN_CAP_ exports: the manager CRVNCAPManager (account, proxy, the two message
// buffers, the client session, the HTTP transport, and the builders of every request) and the facade
// CCAPApiFacade (initialised flag, the four sections, the current one). One of each lives in CapGate for the
// whole process (exports.cpp).
//
// Every request body is "CAP:", the AssignClientInstanceID request (user, password, the [Common] "Major
// Version", "Minor Version" and "Revision" of the settings file, an empty extra text), then the operation's
// messages: GetServerDeltas or OfferClientDeltas with the client name "Nimbo Desktop Client" and the class code
// (contacts 3, tasks 2, appointments 1, notes 4) as a one-byte string, then an Add, Modify or Delete per item.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/settings_app.h"
#include "cap/gate/cap_gate.h"
#include "cap/gate/client_session.h"
#include "cap/gate/http_transport.h"
#include "cap/gate/message_buffer.h"
#include "cap/gate/sections.h"

namespace cap::gate {

inline constexpr const char* kClientName = "Nimbo Desktop Client";
// The most changes one send request carries unless the settings say otherwise.
inline constexpr size_t kDefaultChangesPerRequest = 1000;

// CapGate's application object: the settings file beside the module and the product registry key.
class CCapGateApp : public account::CSettingsApp {};

class CRVNCAPManager {
 public:
  CRVNCAPManager(CCapGateApp& app, bool libraryStarted) : app_(app), libraryStarted_(libraryStarted) {}
  ~CRVNCAPManager();
  CRVNCAPManager(const CRVNCAPManager&) = delete;
  CRVNCAPManager& operator=(const CRVNCAPManager&) = delete;

  HResult InitializeEx(std::string_view user, std::string_view password, bool useProxy, std::string_view proxyHost,
                       uint16_t proxyPort);
  HResult Authenticate(uint8_t* resync);
  void EndSession(bool clear) {
    if (clear) authenticated_ = false;
  }
  bool Authenticated() const { return authenticated_; }

  // The section the exchanges work for, and its class code (-1 with none).
  void SetCurrentSection(int32_t sectionType, CCAPSection* section);
  int32_t ClassCode() const { return classCode_; }

  // Makes the buffers when missing, empties both and appends the client-instance request. 0 or 0x8004100B.
  HResult PrepareExchange();
  bool BuildGetServerDeltas(int32_t since);
  bool BuildOfferClientDeltas();
  // Appends the Add, Modify or Delete of an item of kind 0, 1 or 2. 0, or 0x8004100B when it cannot be
  // written (the body then keeps its length; the reason is the error text).
  HResult AppendChange(const cap::model::CCAPItem& item);
  // The bytes of the request built so far.
  size_t OutgoingSize() const;
  // The most changes one request carries: the settings' "Changes Per Request", 1000 when absent or not a
  // positive number.
  size_t ChangesPerRequest() const;
  // 0, or 0x80004005 without an open transport or when the exchange failed (the transport's reason is then
  // the error text).
  HResult Exchange();
  // Processes the reply for the current section with since; 0 or the session's result. The reply's bytes go
  // once processed unless keepReply (TakeReply then takes them).
  HResult ProcessReply(int32_t since, bool keepReply = false);
  // The reply of the last exchange, taken over by the caller (the next exchange gets a new buffer).
  std::unique_ptr<CCAPMessageBuffer> TakeReply() { return std::move(incoming_); }
  // The change number the last processed reply's GetServerDeltasStatus gave for the current section's class;
  // -1 when it gave none.
  int64_t ReportedNumber() const { return session_ ? session_->ReportedNumber() : -1; }
  // Deletes the two message buffers.
  void DropBuffers();

  // Why the last Authenticate, Get or Put failed, in words ("" after a success); each of them clears it first.
  const std::string& ErrorText() const { return errorText_; }
  void SetErrorText(std::string text) { errorText_ = std::move(text); }

  const CCAPHttpTransport* Transport() const { return transport_.get(); }
  const CCAPMessageBuffer* Outgoing() const { return outgoing_.get(); }

 private:
  bool AppendItem(const cap::model::CCAPItem& item);
  std::string ClassS8() const;

  CCapGateApp& app_;
  bool libraryStarted_;
  std::string user_;
  std::string password_;
  bool useProxy_ = false;
  std::string proxyHost_;
  uint16_t proxyPort_ = 0;
  int32_t sectionType_ = 0;
  CCAPSection* section_ = nullptr;
  int32_t classCode_ = -1;
  std::unique_ptr<CCAPMessageBuffer> outgoing_;
  std::unique_ptr<CCAPMessageBuffer> incoming_;
  std::unique_ptr<CCAPClientSession> session_;
  std::unique_ptr<CCAPHttpTransport> transport_;
  bool authenticated_ = false;
  std::string errorText_;
};

class CCAPApiFacade {
 public:
  explicit CCAPApiFacade(CRVNCAPManager& manager) : manager_(manager) {}
  ~CCAPApiFacade() = default;
  CCAPApiFacade(const CCAPApiFacade&) = delete;
  CCAPApiFacade& operator=(const CCAPApiFacade&) = delete;

  HResult InitializeEx(const char* user, const char* password, uint8_t useProxy, const char* proxyHost,
                       uint16_t proxyPort);
  HResult Authenticate(uint8_t* resync);
  HResult OpenSection(int32_t sectionType, int32_t value);
  HResult GetSection(cap::model::CCAPItemList** items, int32_t since);
  HResult FetchSection(int32_t since, int32_t* count);
  HResult ReadFetchedItem(int32_t index, bool whole, cap::model::CCAPItem** item);
  HResult GetServerNumber(int32_t* number) const;
  HResult PutSectionEx(cap::model::CCAPItemList* items);
  HResult CloseSection();
  HResult EndSession(int32_t unused, uint8_t clear);
  HResult Shutdown();

  bool Initialised() const { return initialised_; }
  int32_t CurrentType() const { return currentType_; }
  int32_t OpenValue() const { return openValue_; }

 private:
  CRVNCAPManager& manager_;
  bool initialised_ = false;
  int32_t currentType_ = 0;
  CCAPSection* current_ = nullptr;
  int32_t openValue_ = 0;
  std::array<std::unique_ptr<CCAPSection>, 4> sections_;  // by type 1-4, made on first use
};

}  // namespace cap::gate
