// The short texts and records read from outside, one reader per input: byte 0 picks the reader, the rest is
// what it reads.
//   0  the 616-byte pair entry the engine writes (decoded, then encoded and decoded again to the same entry)
//   1  the stored password text (a text that deciphers enciphers and deciphers to the same password)
//   2  a proxy "host:port" text and a port text
//   3  cvutil's option numbers and decimal texts
//   4  cvutil's date and time texts, their minute arithmetic and the date format pattern
//   5  cvutil's counted strings and "Label: value" texts (text, label, value and separator split at NULs)
//   6  the HotSync runner's result text (what parses writes back to a text that parses the same)
//   7  a VARIANT's text turned into each number type, and GUID text
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_settings.h"
#include "account/password_cipher.h"
#include "account/proxy_discovery.h"
#include "connectors/common/engine_binding.h"
#include "cvutil/counted_string.h"
#include "cvutil/day_numbers.h"
#include "cvutil/options.h"
#include "cvutil/text_helpers.h"
#include "outside/hotsync/fixture.h"
#include "platform/com/automation.h"
#include "platform/com/com.h"

namespace {

// The input cut at NULs into at most n texts (missing ones empty), each NUL-terminated for the C readers.
std::vector<std::string> parts(std::string_view text, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  out.emplace_back(text);
  out.resize(n);
  return out;
}

void pairEntry(std::string_view bytes) {
  auto entry = connectors::SyncPairEntry::decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!entry) return;
  auto again = entry->encode();
  if (!again) std::abort();  // a decoded name always fits
  auto back = connectors::SyncPairEntry::decode(*again);
  if (!back || !(*back == *entry)) std::abort();
}

void password(std::string_view stored) {
  std::optional<std::string> plain = account::decipherText(stored);
  if (!plain || plain->empty()) return;
  std::optional<std::string> back = account::decipherText(account::encipherText(*plain));
  if (!back || *back != *plain) std::abort();
}

void proxy(std::string_view text) {
  std::string owned(text);
  std::string host;
  uint16_t port = 0;
  account::SplitHostPort(owned.c_str(), host, account::kProxyHostSize, port);
  if (host.size() >= account::kProxyHostSize) std::abort();
  (void)account::parsePort(text);
}

void numbers(std::string_view text) {
  std::string owned(text);
  int32_t value = 0;
  (void)cvutil::ParseOptionNumber(owned.c_str(), value);
  (void)cvutil::ParseDecimal(owned.c_str());
}

void datesAndTimes(std::string_view text) {
  std::vector<std::string> p = parts(text, 5);
  for (const std::string& t : p) {
    int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0;
    (void)cvutil::DateTextToDayNumber(t.c_str());
    cvutil::ParseDateText(t.c_str(), month, day, year);
    (void)cvutil::IsValidDateText(t.c_str());
    (void)cvutil::TimeTextToSeconds(t.c_str());
    cvutil::ParseTimeText(t.c_str(), hour, minute);
    (void)cvutil::IsValidTimeText(t.c_str());
  }
  int32_t minutes = 0;
  (void)cvutil::MinutesBetween(p[0].c_str(), p[1].c_str(), p[2].c_str(), p[3].c_str(), minutes);
  char date[cvutil::kDateTextSize] = {};
  char time[cvutil::kTimeTextSize] = {};
  const int32_t back = p[4].empty() ? 0 : static_cast<int32_t>(static_cast<uint8_t>(p[4][0])) * 997 - 1000;
  cvutil::SubtractMinutes(p[0].c_str(), p[1].c_str(), back, date, time);
  if (date[cvutil::kDateTextSize - 1] != '\0' || time[cvutil::kTimeTextSize - 1] != '\0') std::abort();
  cvutil::IntlFormat format;
  (void)cvutil::GetIntlDateFormat(format, p[4].c_str(), p[4].empty() ? '/' : p[4].back());
}

void countedStrings(std::string_view text) {
  std::vector<std::string> p = parts(text, 5);
  cvutil::LabeledText labeled;
  labeled.SetText(p[0].c_str());
  if (!p[3].empty()) labeled.SetSeparator(p[3].c_str());
  if (!p[4].empty()) {
    const size_t half = p[4].size() / 2;
    labeled.SetSeparator("");
    labeled.SetMarkers(p[4].substr(0, half).c_str(), p[4].substr(half).c_str());
  }
  (void)labeled.GetValue(p[1].c_str());
  (void)labeled.SetValue(p[1].c_str(), p[2].c_str(), !p[2].empty() && (p[2][0] & 1));
  (void)labeled.GetValue(p[1].c_str());
  (void)labeled.SetValue(p[1].c_str(), p[0].c_str(), false);

  // The string operations with positions and counts taken from the label's bytes.
  cvutil::CountedString s(p[0].c_str());
  auto number = [&](size_t i) {
    return i < p[1].size() ? static_cast<int32_t>(static_cast<int8_t>(p[1][i])) * 3 : int32_t{0};
  };
  cvutil::CountedString other(p[2].c_str());
  s.Insert(s, number(0), other);
  s.Mid(s, number(1), number(2));
  s.Remove(s, number(3), number(4));
  s.Concat(s, other);
  s.Insert(number(5), p[3].c_str());
  if (static_cast<int32_t>(std::string_view(s.text()).size()) != s.length()) std::abort();
}

void runResult(std::string_view text) {
  auto parsed = outside::hotsync::RunResult::parse(text);
  if (!parsed) return;
  auto again = outside::hotsync::RunResult::parse(parsed->text());
  if (!again || !(*again == *parsed)) std::abort();
}

void variantText(std::string_view text) {
  platform::automation::Variant v(text);
  for (VARTYPE vt : {VT_I2, VT_I4, VT_R8, VT_BOOL, VT_DATE, VT_EMPTY, VT_NULL}) (void)v.changeType(vt);
  (void)v.toString();
  GUID guid;
  if (platform::com::guidFromString(text, &guid) == S_OK && text.size() != 38) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: pairEntry(rest); break;
    case 1: password(rest); break;
    case 2: proxy(rest); break;
    case 3: numbers(rest); break;
    case 4: datesAndTimes(rest); break;
    case 5: countedStrings(rest); break;
    case 6: runResult(rest); break;
    case 7: variantText(rest); break;
  }
  return 0;
}
