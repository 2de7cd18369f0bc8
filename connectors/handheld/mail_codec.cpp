// File: connectors/handheld/mail_codec.cpp
// Mail records: date (2 bytes), time (hour, minute), flags byte, a zero byte, then subject, from, to, cc, bcc,
// reply to, sent to and body, each with its zero byte.
#include "connectors/handheld/mail_codec.h"

#include <algorithm>
#include <cstdio>

#include "connectors/common/codes.h"
#include "connectors/handheld/address/address_convert.h"
#include "connectors/handheld/address/recip.h"
#include "cvutil/day_numbers.h"
#include "cvutil/text_helpers.h"
#include "platform/base/text.h"

namespace handheld {

namespace {

namespace addr = handheld::address;

constexpr const char* kMailCodecSource = "mail_codec.cpp";
constexpr FieldEntry kMailFields[] = {{"EmailDate", 1},
                                      {"EmailTime", 2},
                                      {"Subject", 3},
                                      {"From", 4},
                                      {"To", 5},
                                      {"Body", 6},
                                      {"CC", 7},
                                      {"BCC", 8},
                                      {"Reply To", 9},
                                      {"Sent To", 10},
                                      {"Category", 11},
                                      {"Message Size", 12},
                                      {"Number Of Attachments", 13},
                                      {"Priority", 14},
                                      {"Signature", 15},
                                      {"Confirm Read", 16},
                                      {"Confirm Delivery", 17},
                                      {"Read Flag", 18},
                                      {"_FolderGroup", 19},
                                      {"_CategoryCode", 20},
                                      {"_FullBodyHash", 21},
                                      {nullptr, 0}};

constexpr uint8_t kFlagRead = 0x80, kFlagSignature = 0x40, kFlagConfirmRead = 0x20, kFlagConfirmDelivery = 0x10,
                  kFlagPriority3 = 0x08, kFlagPriority2 = 0x04;
constexpr size_t kHeaderLimit = 3999;  // subject and each address text
constexpr size_t kBodyLimit = 7999;
constexpr size_t kOtherLimit = 255;

// The address texts of a handheld record are separated by any of these.
constexpr const char* kSeparators[] = {",", ";", "\n", nullptr};

// Field number -> index into the address texts, or -1.
int addressIndex(int32_t number) {
  switch (number) {
    case 4: return 0;
    case 5: return 1;
    case 7: return 2;
    case 8: return 3;
    case 9: return 4;
    case 10: return 5;
    default: return -1;
  }
}

std::string trimBlanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const size_t last = s.find_last_not_of(" \t");
  return std::string(s.substr(first, last - first + 1));
}

// At most n bytes of text, never ending inside a double-byte character.
std::string_view cutBytes(std::string_view text, size_t n) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t step = platform::text::isLeadByte(text[i]) && i + 1 < text.size() ? 2 : 1;
    if (i + step > n) break;
    i += step;
  }
  return text.substr(0, i);
}

// At most n bytes of a handheld recipients text (one recipient per line): whole lines when a line break fits,
// so no address is written half.
std::string_view cutRecipients(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  const size_t lineEnd = text.rfind('\n', n);
  if (lineEnd != std::string_view::npos && lineEnd > 0) return text.substr(0, lineEnd);
  return cutBytes(text, n);
}

// The recipients without an address but with a display name, last to first.
template <typename Rule>
HRESULT forEachBareName(addr::CRecipList& list, Rule rule) {
  uint32_t count = 0;
  list.GetCount(&count);
  for (uint32_t i = count; i-- > 0;) {
    addr::CRecip* recip = nullptr;
    list.GetItem(i, &recip);
    const char* name = recip->Text(addr::PR_DISPLAY_NAME_A);
    const char* address = recip->Text(addr::PR_EMAIL_ADDRESS_A);
    if (name == nullptr || *name == '\0' || (address != nullptr && *address != '\0')) continue;
    // Worked on as address text, so a double-byte character whose second byte is a brace or a parenthesis
    // stays as it is.
    addr::AddressText wide = addr::WidenText(name);
    if (!rule(wide)) continue;
    std::string changed = addr::Narrow(wide);
    addr::SPropValue value{};
    value.ulPropTag = addr::PR_DISPLAY_NAME_A;
    value.Value.lpszA = changed.data();
    if (HRESULT hr = recip->SetProps(1, &value, nullptr); FAILED(hr)) return hr;
  }
  return S_OK;
}

void replaceUnits(addr::AddressText& text, char16_t from, char16_t to) { std::replace(text.begin(), text.end(), from, to); }

// Whether a name holds a character that would split it into entries, or make an address of it, when the
// handheld's text is read.
bool holdsSeparator(const addr::AddressText& name) { return name.find_first_of(u",;<>") != addr::AddressText::npos; }

// Gives every brace of the name its partner: one left open would swallow the entries after it, and one
// closed without being opened would end the name's wrap early.
void balanceBraces(addr::AddressText& name) {
  size_t open = 0, unopened = 0;
  for (char16_t u : name) {
    if (u == u'{') ++open;
    if (u == u'}') open > 0 ? --open : ++unopened;
  }
  name.insert(0, unopened, u'{');
  name.append(open, u'}');
}

// Whether the brace opening the name closes at its very end: «{Doe, John}», not «{a} b {c}».
bool wrappedWhole(const addr::AddressText& name) {
  if (name.size() < 2 || name.front() != u'{' || name.back() != u'}') return false;
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == u'{') ++depth;
    if (name[i] == u'}' && --depth == 0) return i + 1 == name.size();
  }
  return false;
}

// A handheld address text as the engine reads it: the recipients, formatted "name <TYPE:address>, …".
HRESULT recipientsForEngine(const std::string& handheld, std::string& out) {
  out.clear();
  if (handheld.empty()) return S_OK;
  addr::CRecipList list;
  const addr::AddressText wide = addr::WidenText(handheld);
  if (wide.find(u'`') == addr::AddressText::npos) {
    // Quoted into a text as long as the quoting needs, never into a fixed buffer it might not fit.
    std::string converted = handheld;
    if (HRESULT hr = addr::ConvertAddressText(kSeparators, converted, false); FAILED(hr)) return hr;
    if (HRESULT hr = list.SetFromText(converted.c_str()); FAILED(hr)) return hr;
  } else {
    // Backquotes stand around whole entries; the stretches between them hold ordinary lists. A backquote
    // without a partner opens an entry that the end of the text closes.
    bool inside = false;
    for (size_t pos = 0; pos <= wide.size();) {
      size_t next = wide.find(u'`', pos);
      if (next == addr::AddressText::npos) next = wide.size();
      std::string stretch = trimBlanks(addr::Narrow(std::u16string_view(wide).substr(pos, next - pos)));
      if (!stretch.empty()) {
        HRESULT hr = inside ? addr::ConvertAddressText(nullptr, stretch, true)
                            : addr::ConvertAddressText(kSeparators, stretch, false);
        if (FAILED(hr)) return hr;
        if (hr = list.AppendFromText(stretch.c_str()); FAILED(hr)) return hr;
      }
      inside = !inside;
      pos = next + 1;
    }
  }
  HRESULT hr = forEachBareName(list, [](addr::AddressText& name) {
    if (name.find(u'{') == addr::AddressText::npos) return false;
    // The braces around a name with a separator go; every other brace stood for a parenthesis.
    if (wrappedWhole(name) && holdsSeparator(name)) name = name.substr(1, name.size() - 2);
    replaceUnits(name, u'{', u'(');
    replaceUnits(name, u'}', u')');
    return true;
  });
  if (FAILED(hr)) return hr;
  return list.Format(out, nullptr, kRecipientsLimit, 0, addr::kFormatDropEchoName);
}

// An engine recipients text as the handheld keeps it: one "address (name)" per line, unquoted.
HRESULT recipientsForHandheld(std::string_view engine, std::string& out) {
  out.clear();
  if (engine.empty()) return S_OK;
  addr::CRecipList list;
  const std::string text(engine);
  if (HRESULT hr = list.SetFromText(text.c_str()); FAILED(hr)) return hr;
  HRESULT hr = forEachBareName(list, [](addr::AddressText& name) {
    // Parentheses would make a comment of the name and a separator would split it: parentheses become
    // braces, and a name with a separator is wrapped whole in braces.
    const addr::AddressText before = name;
    replaceUnits(name, u'(', u'{');
    replaceUnits(name, u')', u'}');
    balanceBraces(name);
    if (holdsSeparator(name)) name = u'{' + name + u'}';
    return name != before;
  });
  if (FAILED(hr)) return hr;
  std::string lines;
  if (hr = list.Format(lines, nullptr, kRecipientsLimit, 1, addr::kFormatDropEchoName); FAILED(hr)) return hr;
  addr::AddressText wide = addr::WidenText(lines);
  if (hr = addr::FilterAddressText(nullptr, wide, false); FAILED(hr)) return hr;
  out = addr::Narrow(wide);
  return S_OK;
}

std::string decimal(int32_t value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%d", value);
  return buffer;
}

const char* describe(HRESULT hr) {
  switch (hr) {
    case E_OUTOFMEMORY: return "out of memory";
    case E_FAIL: return "the address-list reader gave up";
    default: return "the address code failed";
  }
}

}  // namespace

HRESULT FormatRecipients(std::string& text, uint32_t limit, uint32_t mode) {
  if (text.empty()) return S_OK;
  addr::CRecipList list;
  if (HRESULT hr = list.SetFromText(text.c_str()); FAILED(hr)) return hr;
  std::string formatted;
  if (HRESULT hr = list.Format(formatted, nullptr, limit, mode, addr::kFormatDropEchoName); FAILED(hr)) return hr;
  text = std::move(formatted);
  return S_OK;
}

MailCodec::MailCodec(CodecShared& shared) : RecordCodec(shared, kMailFields, "mail") {}

void MailCodec::setDeletedMarker(std::string_view marker) { marker_ = std::string(marker.substr(0, 15)); }

void MailCodec::reset() {
  categoryByte_ = 0;
  categoryName_.clear();
  categoryCleared_ = false;
  date_ = 0;
  time_ = -1;
  subject_.clear();
  for (auto& a : addresses_) a.clear();
  body_.clear();
  messageSize_ = attachments_ = folder_ = 0;
  priority_ = 0;
  signature_ = confirmRead_ = confirmDelivery_ = read_ = false;
}

int32_t MailCodec::unpack(const SyncRecordInfo& info) {
  reset();
  if (!unpackCommon(info, true, false)) return 0;
  RecordReader in(info.buffer, std::min<size_t>(info.recordSize, info.bufferSize));
  uint16_t date = 0, time = 0;
  uint8_t flags = 0, zero = 0;
  if (!in.u16(date) || !in.u16(time) || !in.u8(flags) || !in.u8(zero)) return damaged(info, "the date, time and flags");
  date_ = unpackDate(date);
  time_ = unpackTime(time);
  read_ = (flags & kFlagRead) != 0;
  signature_ = (flags & kFlagSignature) != 0;
  confirmRead_ = (flags & kFlagConfirmRead) != 0;
  confirmDelivery_ = (flags & kFlagConfirmDelivery) != 0;
  priority_ = (flags & kFlagPriority3) ? 3 : (flags & kFlagPriority2) ? 2 : 1;
  subject_ = in.text(kHeaderLimit);
  for (auto& a : addresses_) a = in.text(kHeaderLimit);
  body_ = in.text(kBodyLimit);
  folder_ = !marker_.empty() && categoryName_ == marker_ ? -1 : currentFolder_;
  return 0;
}

int32_t MailCodec::getField(int32_t number, IField*, std::string& out) {
  if (int i = addressIndex(number); i >= 0) {
    HRESULT hr = recipientsForEngine(addresses_[static_cast<size_t>(i)], out);
    if (FAILED(hr)) {
      out.clear();
      return reportAddressFailure(number, hr, true);
    }
    return 0;
  }
  char buffer[16];
  switch (number) {
    case 1: if (date_ != 0) out = cvutil::DayNumberToText(date_, buffer); break;
    case 2: if (time_ >= 0) out = cvutil::SecondsToTimeText(time_, buffer); break;
    case 3: out = subject_; break;
    case 6: out = body_; break;
    case 11: out = categoryName_; break;
    case 12: out = decimal(messageSize_); break;
    case 13: out = decimal(attachments_); break;
    case 14: out = decimal(priority_ - 1); break;
    case 15: out = signature_ ? "1" : "0"; break;
    case 16: out = confirmRead_ ? "1" : "0"; break;
    case 17: out = confirmDelivery_ ? "1" : "0"; break;
    case 18: out = read_ ? "1" : "0"; break;
    case 19: out = decimal(folder_); break;
    case 20: std::snprintf(buffer, sizeof buffer, "%u", categoryByte_); out = buffer; break;
    case 21: break;
  }
  return 0;
}

int32_t MailCodec::setField(int32_t number, IField*, std::string_view text) {
  int32_t result = 0;
  const int index = addressIndex(number);
  const size_t limit = number == 11 ? 15 : number == 6 ? kBodyLimit : number == 3 || index >= 0 ? kHeaderLimit : kOtherLimit;
  std::string value = cut(text, limit, result);
  if (index >= 0) {
    std::string prepared;
    if (HRESULT hr = recipientsForHandheld(value, prepared); FAILED(hr)) return reportAddressFailure(number, hr, false);
    // Rendering may lengthen the text (quotes, types, names in parentheses): whole recipients give way.
    if (prepared.size() > kHeaderLimit) {
      prepared = std::string(cutRecipients(prepared, kHeaderLimit));
      result = kCodeCut;
    }
    addresses_[static_cast<size_t>(index)] = std::move(prepared);
    return result;
  }
  switch (number) {
    case 1: if (!value.empty()) date_ = cvutil::DateTextToDayNumber(value.c_str()); break;
    case 2: if (!value.empty()) time_ = cvutil::TimeTextToSeconds(value.c_str()); break;
    case 3: subject_ = value; break;
    case 6: body_ = value; break;
    case 11: return setCategory(text);
    case 12: messageSize_ = cvutil::ParseDecimal(value.c_str()); break;
    case 13: attachments_ = cvutil::ParseDecimal(value.c_str()); break;
    case 14: {
      const int32_t p = value.empty() ? 2 : cvutil::ParseDecimal(value.c_str()) + 1;
      priority_ = static_cast<uint8_t>(std::clamp(p, 0, 255));
      break;
    }
    case 15: signature_ = value == "1"; break;
    case 16: confirmRead_ = value == "1"; break;
    case 17: confirmDelivery_ = value == "1"; break;
    case 18: read_ = value == "1"; break;
    case 19: folder_ = cvutil::ParseDecimal(value.c_str()); break;
    case 20: {
      // Only 0 to 15 name a category; anything else is category 0.
      const int32_t code = cvutil::ParseDecimal(value.c_str());
      categoryByte_ = static_cast<uint8_t>(code >= 0 && code <= 15 ? code : 0);
      break;
    }
    case 21: break;
  }
  return result;
}

int32_t MailCodec::pack(SyncRecordInfo& info) {
  // The category is the folder: the marker's category for deleted mail, else the selected folder.
  uint16_t category = 0;
  if (!marker_.empty() && categoryName_ == marker_) {
    category = shared_.categories.indexFromName(marker_, shared_.database);
  } else if (currentFolder_ >= 0 && currentFolder_ <= 15) {
    category = static_cast<uint16_t>(currentFolder_);
  }
  if (category > 15) category = 0;
  info.category = static_cast<int16_t>(category);
  info.attributes = 0;

  RecordWriter out(info);
  out.u16(packDate(date_ < 1 ? today() : date_));
  out.u16(packTime(std::max(time_, 0), false));  // no time is written as 00:00
  uint8_t flags = 0;
  if (read_) flags |= kFlagRead;
  if (signature_) flags |= kFlagSignature;
  if (confirmRead_) flags |= kFlagConfirmRead;
  if (confirmDelivery_) flags |= kFlagConfirmDelivery;
  if (priority_ >= 3) flags |= kFlagPriority3;
  else if (priority_ == 2) flags |= kFlagPriority2;
  out.u8(flags);
  out.u8(0);

  // The texts share one budget in record order, so the later texts give way first, the body before all; a text
  // that gave way makes the pack answer 4010.
  size_t budget = kMailBudget;
  bool cut = false;
  auto write = [&](std::string_view text, bool recipients) {
    if (text.size() > budget) {
      text = recipients ? cutRecipients(text, budget) : cutBytes(text, budget);
      cut = true;
    }
    out.text(text);
    budget -= text.size();
  };
  write(subject_, false);
  for (const auto& a : addresses_) write(a, true);
  write(body_, false);
  return out.overflowed() ? kCodeOutOfMemory : cut ? kCodeCut : 0;
}

int32_t MailCodec::reportAddressFailure(int32_t number, HRESULT hr, bool reading) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  const std::string text = std::string("mail field \"") + fieldName(number) + "\": the recipients cannot be " +
                           (reading ? "read from the handheld's text" : "prepared for the handheld") + ": " +
                           describe(hr) + " (" + code + ")";
  if (shared_.log)
    shared_.log->LogErrorText(kMailCodecSource, __LINE__, text.c_str(),
                              reading ? connectors::kMsgReadFailed : connectors::kMsgWriteFailed, hr);
  return hr;
}

}  // namespace handheld
