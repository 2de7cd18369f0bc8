// The export field put, the field-problem summary, value-buffer growth and phone parts.
#include "translator/runtime/session_services.h"

#include <algorithm>
#include <cstring>

#include "cvutil/session_log.h"
#include "translator/runtime/conversion.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/record_store.h"

namespace translator {

namespace {

// Source name passed with every error report from the field put, so each log line of this file
// names the same place.
constexpr const char* kPut = "core\\sync_libs\\cvtr\\FLDPUT";
// Growth step for the image on each retry; from a 512-byte start, four steps give 512 + 4 × 8192 =
// 33,280 bytes.
constexpr uint32_t kImageStep = 8192;

// The length of the image in data: every field and its delimiter, then the terminator; 0 when it is no image.
size_t ImageLength(const RecordSet& set, std::span<const uint8_t> data) {
  // Walks the record set's rows in order, keeping at as the read position in data; any field that
  // runs off the end or lacks its delimiter makes the whole result 0.
  size_t at = 0;
  for (const InterfaceFieldRow& f : set.rows) {
    // A counted field with a fixed length skips exactly that many bytes; length 0 means the count
    // comes from a 4-byte prefix instead.
    if (f.type == kIfCounted) {
      size_t n = f.length;
      if (n == 0) {
        if (at + 4 > data.size()) return 0;
        // The prefix is read least significant byte first, so the bytes 0x10 0x00 0x00 0x00 give n
        // = 16.
        n = size_t(data[at]) | size_t(data[at + 1]) << 8 | size_t(data[at + 2]) << 16 | size_t(data[at + 3]) << 24;
        at += 4;
      }
      // Written as a subtraction so a huge n cannot wrap at + n; at is at most data.size() here
      // because every earlier step bounds it.
      if (n > data.size() - at) return 0;
      at += n;
    } else {
      while (at < data.size() && data[at] != set.delimiter) ++at;
    }
    // Every field, counted or delimited, must be followed by the set's delimiter; a delimited
    // field that found no delimiter before the end fails here.
    if (at >= data.size() || data[at] != set.delimiter) return 0;
    ++at;
  }
  // After the last field's delimiter the terminator must follow. The two empty text fields of the
  // image test ("delimiter, delimiter, terminator") give 3.
  if (at >= data.size() || data[at] != set.terminator) return 0;
  return at + 1;
}

// Stores one field into the interface-file image, retrying StoreField after each growth until it
// stops asking for room; the length and buffer pointer in env are refreshed from the image after
// every store that kept a value.
int32_t PutImage(TranslatorEnv& env, const char* name, const char* value, int32_t length) {
  auto* file = static_cast<InterfaceFile*>(env.interfaceFile);
  auto* set = static_cast<RecordSet*>(env.interfaceRecordSet);
  // Both the interface file and its record set must be attached to env before any image put;
  // otherwise 4094 is logged under the field's name.
  if (file == nullptr || set == nullptr) return cvutil::ReportErrorS(kPut, __LINE__, name, 4094);
  std::vector<uint8_t>& image = env.interfaceImage;
  for (;;) {
    const int32_t r = file->StoreField(set, image, env.interfaceImageLength, name,
                                       std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value), size_t(length)));
    if (r != kIfBufferTooSmall) {
      // A cut or padded value is still in the image, so the image length is recomputed for these
      // as for a full success.
      if (r == 0 || r == kIfCut || r == kIfPadded) {
        // The length is read back from the image bytes rather than tracked, so it always matches
        // the delimited layout; a 30,000-byte value in two text fields gives 30,003.
        env.interfaceImageLength = static_cast<uint32_t>(ImageLength(*set, image));
        // Growth may have moved the vector's storage, so the raw buffer pointer is taken again
        // here.
        env.interfaceBuffer = image.data();
      }
      // Padding is no error for the caller; a cut value goes through the interface-file code
      // mapping like any other failure.
      if (r == kIfPadded) return 0;
      return r == 0 ? 0 : MapInterfaceFileError(r);
    }
    // The image needs more room: 8 KB at a time up to 36,864 bytes (the last step only up to the limit); an
    // image at the limit keeps its size.
    if (image.size() >= kValueBufferCap) {
      // Reached only once the image already has the capped size, so the image is never grown past
      // the cap. The test expects the image size and length to stay as before.
      return cvutil::ReportErrorSL(kPut, __LINE__, name, static_cast<int32_t>(image.size()), kImageTooLarge);
    }
    // The last step stops at the cap: 33,280 + 8,192 = 41,472 is cut to 36,864.
    const size_t grown = std::min<size_t>(image.size() + kImageStep, kValueBufferCap);
    try {
      // New bytes are filled with 0xFF; only bytes StoreField writes become part of the record.
      image.resize(grown, 0xFF);
    } catch (const std::bad_alloc&) {
      // Out of memory is logged as 4003 and the image keeps its previous size.
      return cvutil::ReportErrorS(kPut, __LINE__, name, 4003);
    }
    env.interfaceBuffer = image.data();
  }
}

// Whether the character map would give text back as it is: no byte the map changes, no line end to replace,
// no zero byte (the mapped text ends there) and within the limit. The usual value, put without a buffer.
bool MapLeavesAsIs(const TranslatorEnv& env, const std::string& text) {
  // Text at or over the text-buffer limit goes through the map, which cuts it and reports the cut.
  if (text.size() >= static_cast<size_t>(kTextBufferLimit)) return false;
  if (strnlen(env.lineTerminator, sizeof env.lineTerminator) > 2) return false;  // the map refuses it
  // Only the first byte of the line terminator is tested; with no terminator set, '\r' is used,
  // matching the "\r\n" default of the mapping step in FieldPut.
  const uint8_t lineStart = env.lineTerminator[0] ? static_cast<uint8_t>(env.lineTerminator[0]) : uint8_t('\r');
  for (const char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b == 0 || b == lineStart || env.charReverse[b] != b) return false;
  }
  return true;
}

}  // namespace

// Puts one field: it cuts overlong values, splits off a sub type for flagged fields, maps
// characters and line ends unless not needed, then stores into the image (session kind 0) or the
// record store.
int32_t FieldPut(TranslatorEnv& env, const char* name, const char* value, int32_t length) {
  // The value is cut rather than refused: a 32,001-byte value is logged once as 4010 and stored as
  // 32,000 bytes.
  if (length > kFieldPutLimit) {
    cvutil::ReportErrorSL(kPut, __LINE__, name, length, 4010);
    length = kFieldPutLimit;
  }
  const FieldDescription* d = nullptr;
  // An unknown name returns at once with no log line of its own.
  if (LookupField(env, name, true, d) != 0) return kFieldUnknown;
  // A null value is taken as empty and a negative length as zero.
  std::string text(value != nullptr ? value : "", size_t(length > 0 ? length : 0));
  // Sub types are split only for fields with this flag and only from context version 21 on; the
  // test's "Lunch {3}" stores "Lunch" and a "_subType" of "3".
  if ((d->flags & 0x02000000) && env.contextVersion >= 21) {
    int32_t end = 0;
    std::string sub;
    SplitSubType(env, text.c_str(), end, sub);
    if (!sub.empty()) {
      // The field keeps only the text before the sub type's start, as SplitSubType reports it in
      // end.
      text.resize(size_t(end));
      // The sub type goes the same way as the field itself: into the image for session kind 0,
      // otherwise to the record store.
      const int32_t r = env.sessionKind == 0 ? PutImage(env, "_subType", sub.c_str(), static_cast<int32_t>(sub.size()))
                                             : CVTIFPutField(&env, "_subType", sub.c_str(), static_cast<int32_t>(sub.size()));
      // Any failure to store the sub type is logged under "_subType" and ends the put before the
      // field itself is stored.
      if (r != 0) return cvutil::ReportErrorS(kPut, __LINE__, "_subType", 4094);
    }
  }
  // Fields of type 'Y' or with this flag keep their bytes as given; MapLeavesAsIs spares the
  // buffer when the map would change nothing.
  if (d->type != 'Y' && !(d->flags & 0x10000000) && !MapLeavesAsIs(env, text)) {
    // The data source's line end becomes the engine's line separator.
    cvutil::GrowBuffer out;
    // The output buffer starts at 512 bytes and grows by 512 up to the text limit; failure to set
    // it up returns 4003 without a log line.
    if (cvutil::GrowBufferInit(out, 512, 512, kTextBufferLimit) != 0) return 4003;
    const std::string lineEnd = env.lineTerminator[0] ? env.lineTerminator : "\r\n";
    // The reverse character map is applied and the line end is replaced by '\x1f', writing at most
    // the limit less one byte.
    const int32_t r = ApplyCharacterMap(text.data(), static_cast<int32_t>(text.size()), lineEnd, std::string(1, '\x1f'),
                                        env.charReverse, kTextBufferLimit - 1, out);
    // The result is read as a C string, so it ends at the first zero byte; on any other failure
    // text keeps the unmapped value.
    if (r == 0 || r == kFieldCut) text = static_cast<const char*>(out.pointer);
    // Freed before either return below, so the buffer is released on every path.
    cvutil::GrowBufferFree(out);
    if (r == kFieldCut) {
      NoteFieldError(env, name, kFieldCut);  // written, cut: noted like any other cut
    } else if (r != 0) {
      // Map failures other than a cut are logged as 4094 and the field is not stored.
      return cvutil::ReportErrorS(kPut, __LINE__, name, 4094);
    }
  }
  if (env.sessionKind == 0) return PutImage(env, name, text.data(), static_cast<int32_t>(text.size()));
  // Failures of the record store are logged with its own code and returned as 4094.
  const int32_t r = CVTIFPutFieldEx(&env, name, text.data(), static_cast<int32_t>(text.size()), 0, 0);
  if (r != 0) return cvutil::ReportErrorSL(kPut, __LINE__, name, r, 4094);
  return 0;
}

// Records one field problem for the session summary, counting its class and keeping one entry per
// field name and code, at most 10 entries.
bool NoteFieldError(TranslatorEnv& env, const char* fieldName, int32_t code) {
  // Once 10 entries are held, every later problem is refused and no counter moves, even for a pair
  // already noted.
  if (!env.writeSummary || env.notedProblemCount >= 10 || code == 0 || fieldName == nullptr || *fieldName == '\0') {
    return false;
  }
  switch (code) {
    // The class counters count every accepted note, repeats included: two 4010 notes for "City"
    // give a truncation count of 2.
    case 4010: case 4046: case 4075: case 4082: ++env.truncationCount; break;
    case 4029: case 4036: case 4037: case 4043: case 4109: ++env.conversionFailureCount; break;
    default: break;
  }
  bool known = false;
  // Names compare case-sensitively, so "City" and "city" are separate entries.
  for (int16_t i = 0; i < env.notedProblemCount; ++i) {
    const NotedFieldProblem& p = env.notedProblems[size_t(i)];
    if (p.messageId == code && std::strcmp(p.fieldName, fieldName) == 0) known = true;
  }
  if (!known) {
    // The entry count is raised here, so a new pair fills slot notedProblemCount and the count may
    // reach exactly 10.
    NotedFieldProblem& p = env.notedProblems[size_t(env.notedProblemCount++)];
    p.messageId = static_cast<int16_t>(code);
    // Long names are cut to fit, and the last byte is always set to zero.
    std::strncpy(p.fieldName, fieldName, sizeof p.fieldName - 1);
    p.fieldName[sizeof p.fieldName - 1] = '\0';
  }
  // Counts every accepted note, repeats included; four notes of three distinct pairs give 4 here
  // and 3 entries.
  ++env.problemsNoted;
  return true;
}

int32_t GrowValueBuffer(std::vector<char>& buffer, uint32_t extra) {
  // Summed in 64 bits so a large extra cannot wrap around.
  const uint64_t wanted = uint64_t(buffer.size()) + extra;
  // 36,000 + 2,000 = 38,000 is capped to 36,864.
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(wanted, kValueBufferCap));
  try {
    // Added bytes are zero; on out of memory the buffer keeps its old size.
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    return 4003;
  }
  // kFieldCut tells the caller the buffer has fewer bytes than asked for, though it did grow to
  // the cap.
  return wanted > kValueBufferCap ? kFieldCut : 0;
}

std::string FormatPhoneParts(const PhoneParts& p) {
  std::string out;
  // Each non-empty part is wrapped in its own marks; parts are appended in a fixed order, so the
  // text always reads angle, brace, country, area, number, extension, suffix.
  auto add = [&](const std::string& part, const char* open, const char* close) {
    if (part.empty()) return;
    std::string piece = open + part + close;
    // The running text never passes 100 characters: a 120-digit number is cut to 100, and once 100
    // is reached every later piece is cut to nothing.
    if (out.size() + piece.size() > 100) piece.resize(100 - out.size());
    out += piece;
  };
  add(p.angle, "<", "> ");
  add(p.brace, "{", "} ");
  add(p.country, "[", "] ");
  add(p.area, "(", ") ");
  add(p.number, "", "");
  add(p.extension, " x", "");
  add(p.suffix, "", "");
  return out;
}

PhoneParts ParsePhoneParts(const std::string& text) {
  PhoneParts p;
  if (text.empty()) return p;
  // Only the first 101 characters are parsed.
  std::string t = text.substr(0, 101);
  auto trim = [](std::string& s) {
    while (!s.empty() && s.front() == ' ') s.erase(s.begin());
    while (!s.empty() && s.back() == ' ') s.pop_back();
  };
  trim(t);
  // A part is taken only from the front of what is left, only when its open mark is there and a
  // close mark follows; the part is cut to max characters and the text after the close mark is
  // kept, trimmed.
  auto take = [&](char open, char close, size_t max, std::string& out) {
    if (t.empty() || t.front() != open) return;
    // The first close mark anywhere in the rest ends the part.
    const size_t end = t.find(close);
    if (end == std::string::npos) return;
    // "(617)" has its close at 4, giving substr(1, 3) = "617".
    out = t.substr(1, std::min(end - 1, max));
    t.erase(0, end + 1);
    trim(t);
  };
  // The parts are tried in this order only, so a bracketed part written out of order stays in the
  // number.
  take('<', '>', 16, p.angle);
  take('{', '}', 16, p.brace);
  take('[', ']', 3, p.country);
  take('(', ')', 31, p.area);
  // A trailing '~' becomes the suffix before the extension is looked for, so "x12~" gives
  // extension "12".
  if (!t.empty() && t.back() == '~') {
    p.suffix = "~";
    t.pop_back();
    trim(t);
  }
  // The last " x" with at least one character after it starts the extension, up to 15 characters:
  // "555-1234 x12" gives "12".
  const size_t x = t.rfind(" x");
  if (x != std::string::npos && x + 2 < t.size()) {
    p.extension = t.substr(x + 2, 15);
    t.erase(x);
  }
  trim(t);
  // Whatever is left after the parts, suffix and extension, trimmed, is the number.
  p.number = t;
  return p;
}

}  // namespace translator
