// Fuzzes the note reader of VerdelApi.DLL: any bytes as an RTF note into an output buffer of any size (the first
// byte picks it). Nothing may be written past the buffer, the text must end at the length returned, a
// written document must read back without a report, and that document cut short anywhere (also inside a "\'"
// escape) must be reported.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "organizer/api/internal/rtf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace organizer::internal;
  if (size == 0) return 0;
  const size_t room = data[0];
  const std::string rtf(reinterpret_cast<const char*>(data + 1), size - 1);
  int reports = 0;
  const RtfReport report = [&](int32_t, int32_t, HRESULT) {
    ++reports;
    return E_FAIL;
  };
  std::vector<char> out(room);
  const RtfRead read = rtfToText(rtf, out.empty() ? nullptr : out.data(), out.size(), report);
  if (room > 0) {
    if (read.length >= room || std::strlen(out.data()) != read.length) std::abort();
  } else if (read.length != 0) {
    std::abort();
  }
  if (reports == 0 && read.result != S_OK) std::abort();

  // Any text wrapped into a document reads back whole.
  const RtfPieces pieces{"{\\rtf1\\ansi ", "\\par ", "}", "\\tab "};
  const std::string doc = textToRtf(rtf.substr(0, rtf.find('\0')), pieces);
  std::vector<char> back(doc.size() * 2 + 2);
  int again = 0;
  const RtfRead second = rtfToText(doc, back.data(), back.size(), [&](int32_t, int32_t, HRESULT) {
    ++again;
    return E_FAIL;
  });
  if (again != 0 || second.result != S_OK) std::abort();

  // The document cut before its closing brace (the first byte picks where), bare or ending in an escape
  // without its digits: its groups are open, which is reported.
  const size_t at = 1 + room % (doc.size() - 1);
  for (const std::string& cut : {doc.substr(0, at), doc.substr(0, at) + "\\'", doc.substr(0, at) + "\\'e"}) {
    int open = 0;
    rtfToText(cut, back.data(), back.size(), [&](int32_t, int32_t, HRESULT) {
      ++open;
      return E_FAIL;
    });
    if (open == 0) std::abort();
  }
  return 0;
}
