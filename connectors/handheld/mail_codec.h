// File: connectors/handheld/mail_codec.h
// Mail records of the handheld: date, time, a flags byte, then subject, six address texts and the body.
//
// The address fields travel as recipient lists. Towards the engine the handheld's text is quoted by the
// address rewrite scanner, read into recipients and formatted "name <TYPE:address>, …"; towards the handheld
// the engine's text is read into recipients, formatted one "address (name)" per line and unquoted. A display
// name without an address cannot keep a comma, a semicolon or parentheses on the handheld (they would split
// it or make it a comment), so such a name is written with braces: «Doe, John» as «{Doe, John}», «Jo (Sales)»
// as «Jo {Sales}», «Doe, John (Sales)» as «{Doe, John {Sales}}» (angle brackets are wrapped like a comma, and
// a parenthesis without its partner gets one); reading strips the braces of such a wrapped name and turns
// every other brace back into a parenthesis.
//
// The mail category is the folder: a record is written into the folder the translator selected, or into the
// deleted-mail marker's category when its category name is the marker; a record read in the marker's category
// has folder -1.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "connectors/handheld/record_codec.h"

namespace handheld {

// The characters the eight texts of a packed mail record may hold together, so that the record with its
// six header bytes and eight zero bytes fits the 12,000-byte record buffer.
inline constexpr size_t kMailBudget = 11986;
// The longest recipient list a formatted address field holds.
inline constexpr uint32_t kRecipientsLimit = 4000;

// Formats a recipients text in place: the recipients read from text, rendered in mode (1 "address (name)"
// lines, 2 "name <TYPE:address>" joined by ", ", 3 the names) with a name that merely repeats its address
// left out, and cut before the first recipient that would make the text longer than limit. An empty text
// stays empty. S_OK; the reader's or renderer's failure (E_FAIL, E_OUTOFMEMORY, E_INVALIDARG for another
// mode) with text unchanged.
HRESULT FormatRecipients(std::string& text, uint32_t limit, uint32_t mode);

class MailCodec final : public RecordCodec {
 public:
  explicit MailCodec(CodecShared& shared);
  int32_t unpack(const SyncRecordInfo& info) override;
  int32_t pack(SyncRecordInfo& info) override;
  void reset() override;

  // The translator's deleted-mail marker, a category name (at most 15 characters kept); "" = none.
  void setDeletedMarker(std::string_view marker);
  // The folder the translator selected: the folder of the records read, the category of those written (a
  // number that is no category, 0 to 15, writes category 0).
  void selectFolder(int32_t folder) { currentFolder_ = folder; }

 protected:
  // Address fields that cannot be read or written give the address code's failure (E_FAIL, E_OUTOFMEMORY),
  // reported once to the error log with the field's label; a failed set leaves the field as it was.
  int32_t getField(int32_t number, IField* field, std::string& out) override;
  int32_t setField(int32_t number, IField* field, std::string_view text) override;

 private:
  int32_t reportAddressFailure(int32_t number, HRESULT hr, bool reading);

  int32_t date_ = 0;
  int32_t time_ = -1;
  std::string subject_;
  std::array<std::string, 6> addresses_;  // from, to, cc, bcc, reply to, sent to: the handheld's texts
  std::string body_;
  int32_t messageSize_ = 0;
  int32_t attachments_ = 0;
  int32_t folder_ = 0;
  uint8_t priority_ = 0;  // 1, 2 or 3
  bool signature_ = false;
  bool confirmRead_ = false;
  bool confirmDelivery_ = false;
  bool read_ = false;
  std::string marker_;
  int32_t currentFolder_ = 0;
};

}  // namespace handheld
