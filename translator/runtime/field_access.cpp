// Field access: look-ups, raw reads, the mapped read with its joins and cuts, sub-types.
#include "translator/runtime/field_access.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "cvutil/session_log.h"
#include "platform/base/text.h"
#include "translator/runtime/conversion.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/interface_file.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/session_services.h"

namespace translator {

namespace {

// Source names handed to the error reports: kFldGet for FldGet, CVFldGetForFilters and GetMapped,
// kFldType for LookupField, and kSst for AppendSubType and CVSST_Filter.
constexpr const char* kFldGet = "core\\sync_libs\\cvtr\\FLDGET";
constexpr const char* kFldType = "core\\sync_libs\\cvtr\\FLDTYPE";
constexpr const char* kSst = "core\\sync_libs\\cvtr\\SST";
// Size of the scratch buffers used for raw partner reads and conversions; ReadPartner asks a raw
// read for at most this many bytes.
constexpr int32_t kWorkSize = 32001;
// Byte 31 separates lines inside a joined value: ReadMapped writes it, and MapInto has the
// character map replace it with the field's replacement text.
constexpr char kLineSeparator = 31;

// A partner index counts as a mapping only when it is non-negative and not kNeverPresent;
// IsFieldMapped uses this to find a mapped part.
bool Mapped(int16_t partner) { return partner >= 0 && partner != kNeverPresent; }

// The side an entry belongs to.
int SideOf(const TranslatorEnv& env, const FieldDescription* d) {
  // An entry is on side 0 exactly when its address falls inside side 0's entry array; any other
  // pointer, including one checked when side 0 has no entries, is taken as side 1.
  const FieldDescription* a = SideEntries(env, 0);
  return a != nullptr && d >= a && d < a + SideCount(env, 0) ? 0 : 1;
}

// The record's reserved fields, compared ignoring case; GetMapped reads these raw, with no
// partner, conversion or character map.
bool IsInternal(const char* name) {
  return ::strcasecmp(name, "_appData") == 0 || ::strcasecmp(name, "_subType") == 0 ||
         ::strcasecmp(name, "_repBasic") == 0 || ::strcasecmp(name, "_repExcl") == 0;
}

// Double-byte scanning in NextPiece is active only while the platform code page is 932.
bool Japanese() { return platform::text::codePage() == 932; }

// The next piece of a whole value for a part with this separator; cursor moves past it and the separator.
// blanksSeparate: some part of the field is separated by a blank, so blanks after a separator are kept for
// it (only the blank the join writes after ',' is skipped).
std::string NextPiece(const std::string& v, size_t& cursor, int16_t separator, bool lastComma,
                      bool blanksSeparate = false) {
  // A cursor at or past the end yields an empty piece and leaves the cursor where it is.
  if (cursor >= v.size()) return {};
  // Separator 0 marks a last part, which takes everything that is left.
  if (separator == 0) {
    std::string piece = v.substr(cursor);
    cursor = v.size();
    return piece;
  }
  const char sep = static_cast<char>(separator);
  // A piece never runs past the next line separator, so a part cannot swallow the following line;
  // when splitting on the line separator itself, the whole rest is searched.
  size_t limit = v.find(kLineSeparator, cursor);
  if (separator == kLineSeparator) limit = std::string::npos;
  const size_t end = limit == std::string::npos ? v.size() : limit;
  size_t at = std::string::npos;
  size_t sepLength = 1;
  // With lastComma the piece runs to the last ',' before the limit, not the first: for "Paris,
  // Texas, USA" the piece is "Paris, Texas", and the cursor ends on "USA" once the blank is
  // skipped.
  if (sep == ',' && lastComma) {
    // Searching from end - 1 keeps the match before the limit; a ',' found before the cursor
    // belongs to an earlier piece and is ignored.
    const size_t last = v.rfind(',', end == 0 ? 0 : end - 1);
    if (last != std::string::npos && last >= cursor) at = last;
  } else {
    for (size_t i = cursor; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(v[i]);
      if (v[i] == sep) {
        at = i;
        break;
      }
      // Under code page 932 a lead byte and its trail byte are stepped over together, so a trail
      // byte equal to the separator does not split. When splitting on a blank, the pair 0x81 0x40
      // counts as a blank two bytes long.
      if (Japanese() && platform::text::isLeadByte(c) && i + 1 < end) {
        if (sep == ' ' && c == 0x81 && static_cast<unsigned char>(v[i + 1]) == 0x40) {
          at = i;
          sepLength = 2;
          break;
        }
        ++i;
      }
    }
  }
  // With no separator before the limit, the piece is the rest up to the limit, and the cursor
  // stops there.
  if (at == std::string::npos) {
    std::string piece = v.substr(cursor, end - cursor);
    cursor = end;
    return piece;
  }
  size_t pieceEnd = at;
  // Blanks before an 'x' are dropped, so "555-1234 x12" gives "555-1234" and then "12".
  if (sep == 'x') {
    while (pieceEnd > cursor && v[pieceEnd - 1] == ' ') --pieceEnd;
  }
  std::string piece = v.substr(cursor, pieceEnd - cursor);
  // The cursor moves past the separator, which is two bytes for the double-byte blank.
  cursor = at + sepLength;
  // Blanks after a separator are the join's (", ") or the writer's. Where blanks separate parts, each further
  // blank ends an empty part of its own ("John  Smith" is an empty middle name), so at most the join's blank
  // after ',' is skipped.
  if (blanksSeparate) {
    if (sep == ',' && cursor < v.size() && v[cursor] == ' ') ++cursor;
  } else if (sep != kLineSeparator) {
    while (cursor < v.size() && v[cursor] == ' ') ++cursor;
  }
  return piece;
}

// Whether a ',' part's neighbours (backwards, then forwards, over parts with another non-zero separator)
// use ',' too; when none does, its piece ends at the last ','.
bool LastCommaRule(const FieldDescription* e, int16_t count, int16_t index) {
  // Walks the chain from this part's neighbour while entries keep the same name. It returns true
  // at a ',' part and false at a last part (separator 0), and passes over any other separator.
  auto walk = [&](bool forward) {
    int16_t i = forward ? e[index].next : e[index].previous;
    // guard limits the walk to count + 1 steps, so a looped chain cannot spin forever.
    int guard = 0;
    while (i >= 0 && i < count && guard++ <= count && std::strcmp(e[i].name, e[index].name) == 0) {
      if (e[i].separator == ',') return true;
      if (e[i].separator == 0) return false;
      i = forward ? e[i].next : e[i].previous;
    }
    return false;
  };
  // The rule applies only when neither direction finds another ',' part. Place has a ',' part
  // followed by a last part, so both walks fail and its first part takes everything up to the last
  // ','.
  return !walk(false) && !walk(true);
}

std::string TagOf(const FieldDescription& d, bool angle) {
  // Tags are fixed-size members that may lack a terminator; strnlen caps the length at the
  // member's size. With angle, the tag "Mobile" becomes "<Mobile>".
  const std::string tag(d.tag, strnlen(d.tag, sizeof d.tag));
  return angle ? "<" + tag + ">" : tag;
}

}  // namespace

// Follows the side's chain from its head through next, comparing names ignoring case, and returns
// the first match. An index outside 0..count-1 ends the walk, and guard stops a looped chain after
// count + 1 steps.
const FieldDescription* FindFieldByName(const TranslatorEnv& env, const char* name, int side) {
  const FieldDescription* e = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  int guard = 0;
  for (int16_t i = SideHead(env, side); e && i >= 0 && i < count && guard++ <= count; i = e[i].next) {
    if (::strcasecmp(e[i].name, name) == 0) return &e[i];
  }
  return nullptr;
}

// Same walk as FindFieldByName, matching displayName instead of name.
const FieldDescription* FindFieldByExternalName(const TranslatorEnv& env, const char* displayName, int side) {
  const FieldDescription* e = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  int guard = 0;
  for (int16_t i = SideHead(env, side); e && i >= 0 && i < count && guard++ <= count; i = e[i].next) {
    if (::strcasecmp(e[i].displayName, displayName) == 0) return &e[i];
  }
  return nullptr;
}

int32_t LookupField(const TranslatorEnv& env, const char* name, bool own, const FieldDescription*& out) {
  // The side in use is side A when the field list comes from side A, otherwise side B.
  const int ownSide = env.fieldListFromSideA ? 0 : 1;
  int side;
  if (env.sessionKind == 0) {
    // Session kind 0 has only its own side; asking for the other side is reported as an error.
    if (!own) return cvutil::ReportErrorS(kFldType, __LINE__, name, 4094);
    side = ownSide;
  } else if (env.sessionKind == 30) {
    // The import's own fields lie where its field list is (the engine puts them on side B); a block that has
    // them on side A, as older engines built it, is read there.
    const int wanted = own ? ownSide : 1 - ownSide;
    out = FindFieldByName(env, name, wanted);
    // The fallback searches the fixed side (0 for own, 1 for other) when the preferred side has no
    // such field; when the two sides coincide, the same search simply runs twice.
    if (out == nullptr) out = FindFieldByName(env, name, own ? 0 : 1);
    return out ? 0 : kFieldNoEntry;
  } else if (env.sessionKind == 10) {
    // Kind 10 keeps its own fields on side A and any kind not handled above keeps them on side B,
    // whatever fieldListFromSideA says.
    side = own ? 0 : 1;
  } else {
    side = own ? 1 : 0;
  }
  out = FindFieldByName(env, name, side);
  return out ? 0 : kFieldNoEntry;
}

int32_t GetFieldInfo(const TranslatorEnv& env, const char* name, bool own, int32_t& length, char& type,
                     uint32_t& attributes, char* text) {
  const FieldDescription* d = nullptr;
  // Outputs are written only after a successful look-up; on failure, length, type, attributes and
  // text keep their old values.
  if (const int32_t r = LookupField(env, name, own, d); r != 0) return r;
  length = d->length;
  type = d->type;
  attributes = d->flags;
  if (text != nullptr) {
    // text16 may fill all 16 bytes with no terminator, so at most 16 bytes are copied and a
    // terminator is added; text therefore needs 17 bytes.
    const size_t n = strnlen(d->text16, 16);
    std::memcpy(text, d->text16, n);
    text[n] = '\0';
  }
  return 0;
}

int32_t IsFieldMapped(const TranslatorEnv& env, const char* name, int side) {
  const FieldDescription* e = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  bool found = false;
  int guard = 0;
  for (int16_t i = SideHead(env, side); e && i >= 0 && i < count && guard++ <= count; i = e[i].next) {
    // The walk treats the parts of one field as neighbours in the chain, so it stops at the first
    // other name after a match.
    if (::strcasecmp(e[i].name, name) != 0) {
      if (found) break;
      continue;
    }
    found = true;
    // One mapped part is enough to return 0.
    if (Mapped(e[i].partner)) return 0;
  }
  return found ? kFieldNotMapped : kFieldUnknown;
}

int32_t GetFieldFromImage(const RecordSet* set, std::span<const uint8_t> image, const char* name, char* buffer,
                          int32_t& length) {
  // Checks run in order: a null set, then a set whose marker is not 4321, then an unknown name.
  if (set == nullptr) return kIfForeignSet;
  if (set->marker != 4321) return kIfNotOpen;
  size_t row = 0;
  while (row < set->rows.size() && ::strcasecmp(set->rows[row].name.c_str(), name) != 0) ++row;
  if (row == set->rows.size()) return kIfNoSuchField;
  size_t at = 0;
  // Each row before the wanted one is parsed as well, because a field's position depends on the
  // lengths of the fields before it; parsing stops at the wanted row.
  for (size_t r = 0;; ++r) {
    const InterfaceFieldRow& f = set->rows[r];
    size_t begin = at, end = at;
    // A counted field has a fixed byte length, or a 4-byte little-endian length prefix when its
    // length is 0; either way a delimiter must follow the bytes. Example: prefix 03 00 00 00
    // followed by "abc" and the delimiter gives n = 3.
    if (f.type == kIfCounted) {
      size_t n = f.length;
      if (n == 0) {
        if (at + 4 > image.size()) return kIfBadDelimiter;
        n = size_t(image[at]) | size_t(image[at + 1]) << 8 | size_t(image[at + 2]) << 16 | size_t(image[at + 3]) << 24;
        at += 4;
        begin = at;
      }
      // Comparing n against the bytes that remain keeps a huge n from overflowing at + n.
      if (n > image.size() - at) return kIfBadDelimiter;
      end = at + n;
      at = end;
      if (at >= image.size() || image[at] != set->delimiter) return kIfBadDelimiter;
      ++at;
    } else {
      while (at < image.size() && image[at] != set->delimiter) ++at;
      // A text field runs to the next delimiter; when no delimiter follows, the image is
      // malformed.
      if (at >= image.size()) return kIfBadDelimiter;
      end = at;
      ++at;
    }
    // Rows before the wanted one are only stepped over.
    if (r != row) continue;
    const size_t n = end - begin;
    if (f.type == kIfCounted) {
      // Counted values are copied whole with no terminator, or refused with kIfCut when they do
      // not fit in length.
      if (length < 0 || n > size_t(length)) return kIfCut;
      if (n) std::memcpy(buffer, image.data() + begin, n);
      length = static_cast<int32_t>(n);
      return 0;
    }
    // Text is cut to length - 1 bytes plus a terminator. Example: length 8 and a 9-byte value copy
    // 7 bytes and return kIfCut; a length of 0 or less leaves no room even for the terminator.
    if (length <= 0) return kIfCut;
    const size_t room = size_t(length) - 1;
    const size_t copied = n < room ? n : room;
    if (copied) std::memcpy(buffer, image.data() + begin, copied);
    buffer[copied] = '\0';
    length = static_cast<int32_t>(copied);
    return copied < n ? kIfCut : 0;
  }
}

int32_t ReadRawField(TranslatorEnv& env, const char* name, int32_t mode, char* buffer, int32_t& length) {
  // Sessions other than kind 0 read from the record store. A cut read still reports its length,
  // and an empty read becomes kFieldNoValue.
  if (env.sessionKind != 0) {
    int32_t n = length;
    const int32_t r = CVTIFGetAndCopyField(&env, name, mode, &n, buffer);
    if (r != 0 && r != kFieldCut) return r;
    length = n;
    if (n == 0) return kFieldNoValue;
    return r;
  }
  // Kind 0 reads the interface-file image; a null buffer is read as an empty image, and the image
  // reader's codes are translated by MapInterfaceFileError.
  const auto* image = static_cast<const uint8_t*>(env.interfaceBuffer);
  const int32_t r = GetFieldFromImage(static_cast<const RecordSet*>(env.interfaceRecordSet),
                                      std::span<const uint8_t>(image, image ? env.interfaceImageLength : 0), name,
                                      buffer, length);
  if (r != 0 && r != kIfCut) return MapInterfaceFileError(r);
  // An empty value is reported as kFieldNoValue even when the field exists.
  if (length == 0) return kFieldNoValue;
  return r == kIfCut ? kFieldCut : 0;
}

namespace {

// The partner's value as the wanted entry's type, appended to out.
int32_t ReadPartner(TranslatorEnv& env, const FieldDescription& wanted, int wantedSide, int32_t mode,
                    std::string& out) {
  const int otherSide = 1 - wantedSide;
  const FieldDescription* others = SideEntries(env, otherSide);
  const int16_t otherCount = SideCount(env, otherSide);
  // A partner index outside the other side, including a negative marker, reads as no value.
  if (wanted.partner < 0 || wanted.partner >= otherCount) return kFieldNoValue;
  const FieldDescription& partner = others[wanted.partner];
  std::vector<char> work(kWorkSize);
  int32_t length = kWorkSize;
  // The partner is read whole into the work buffer; a cut read still continues, and the cut is
  // reported at the end.
  int32_t r = ReadRawField(env, partner.name, mode, work.data(), length);
  const bool cut = r == kFieldCut;
  if (r != 0 && !cut) return r;
  const std::string whole(work.data(), size_t(length));
  if (whole.empty()) return kFieldNoValue;
  std::string piece;
  const bool wantedPhone = wanted.type == 'P';
  // For a tagged partner, the piece starts right after the tag in the whole value and ends at the
  // partner's separator. For "Home: 111;Work: 222" with tag "Home: ", the piece is "111".
  if (partner.flags & 0x10) {
    const bool angle = (partner.flags & 0x4000) != 0;
    const std::string tag = TagOf(partner, angle);
    const size_t at = tag.empty() ? std::string::npos : whole.find(tag);
    if (at == std::string::npos) return kFieldNoValue;
    // A phone read from an angle-bracket tag keeps the tag, so "<Mobile>0170" reads as
    // "<Mobile>0170".
    size_t start = (!angle || !wantedPhone) ? at + tag.size() : at;
    size_t cursor = start;
    piece = NextPiece(whole, cursor, partner.separator, false);
  } else {
    // Cut the whole value along the chain of the partner's field, from its first part.
    int16_t first = wanted.partner;
    int guard = 0;
    while (others[first].previous >= 0 && std::strcmp(others[others[first].previous].name, partner.name) == 0 &&
           guard++ <= otherCount) {
      first = others[first].previous;
    }
    std::string text = whole;
    // When the first part has attribute 0x80 and is not the wanted part, cutting starts at the
    // part after it.
    if ((others[first].flags & 0x80) && first != wanted.partner) first = others[first].next;
    // Each tagged part's tag and piece are removed from the text first, so only the untagged parts
    // remain to be cut in chain order.
    for (int16_t i = first; i >= 0 && std::strcmp(others[i].name, partner.name) == 0; i = others[i].next) {
      if (!(others[i].flags & 0x10)) continue;
      const std::string tag = TagOf(others[i], (others[i].flags & 0x4000) != 0);
      const size_t at = tag.empty() ? std::string::npos : text.find(tag);
      if (at == std::string::npos) continue;
      size_t cursor = at + tag.size();
      (void)NextPiece(text, cursor, others[i].separator, false);
      text.erase(at, cursor - at);
    }
    // blanksSeparate is set when any untagged part of the field uses a blank separator; NextPiece
    // then treats each further blank as an empty part.
    bool blanksSeparate = false;
    guard = 0;
    for (int16_t i = first; i >= 0 && i < otherCount && std::strcmp(others[i].name, partner.name) == 0 &&
                            guard++ <= otherCount;
         i = others[i].next) {
      blanksSeparate |= !(others[i].flags & 0x10) && others[i].separator == ' ';
    }
    // Untagged parts consume the text in chain order up to the wanted part. For "John Smith" with
    // Name 1 (' ') and Name 2 (0), part 1 gets "John" and part 2 gets "Smith".
    size_t cursor = 0;
    bool found = false;
    guard = 0;
    for (int16_t i = first; i >= 0 && i < otherCount && std::strcmp(others[i].name, partner.name) == 0 &&
                            guard++ <= otherCount;
         i = others[i].next) {
      if (others[i].flags & 0x10) continue;
      const std::string p = NextPiece(text, cursor, others[i].separator,
                                      others[i].separator == ',' && LastCommaRule(others, otherCount, i),
                                      blanksSeparate);
      if (i == wanted.partner) {
        piece = p;
        found = true;
        break;
      }
    }
    // The walk left the field's parts without reaching the wanted part.
    if (!found) return kFieldNoValue;
  }
  // An empty piece, such as the empty middle of "John  Smith", reads as no value.
  if (piece.empty()) return kFieldNoValue;
  const std::string ownTag(wanted.tag, strnlen(wanted.tag, sizeof wanted.tag));
  // The wanted entry's own tag is written before the converted piece, in angle brackets when it
  // has attribute 0x4000.
  if (!ownTag.empty()) out += (wanted.flags & 0x4000) ? "<" + ownTag + ">" : ownTag;
  // One byte beyond targetSize leaves room for a terminator after a conversion that fills the
  // target.
  std::vector<char> converted(kWorkSize + 1, '\0');
  ConversionRequest q;
  q.format = &env.intlFormat;
  q.sourceType = partner.type;
  q.source = piece.c_str();
  q.sourceLength = static_cast<int32_t>(piece.size());
  q.targetType = wanted.type;
  q.targetAttributes = wanted.flags;
  q.target = converted.data();
  q.targetSize = kWorkSize;
  // A number counted from a date or time of the record (or a date or time read into such a number): the
  // linked field's value is the base, negative with the negate flag when the link is "before".
  const bool numberToDate = partner.type == 'N' && (wanted.type == 'D' || wanted.type == 'T');
  const bool dateToNumber = wanted.type == 'N' && (partner.type == 'D' || partner.type == 'T');
  if (wanted.link != 0 && (numberToDate || dateToNumber)) {
    // link is a 1-based index into the other side, and its sign tells before (negative) from
    // after. Example: link -16 names entry 15, Start, as a "before" base.
    const int32_t index = (wanted.link < 0 ? -wanted.link : wanted.link) - 1;
    if (index >= otherCount) return kFieldNoValue;
    const FieldDescription& linked = others[index];
    if (linked.partner < 0) return 0;  // nothing to count from: the part counts as read
    // The base is the linked value converted to the date or time type involved: the wanted type
    // for number-to-date, the partner's type for date-to-number.
    const char baseType = numberToDate ? wanted.type : partner.type;
    std::vector<char> raw(kWorkSize);
    int32_t n = kWorkSize;
    const int32_t lr = ReadRawField(env, linked.name, mode, raw.data(), n);
    // A cut linked value cannot serve as a base, so the field reads as not convertible.
    if (lr != 0) return lr == kFieldCut ? kFieldNotConvertible : lr;
    const std::string linkedValue(raw.data(), size_t(n));
    char baseText[16] = {};
    ConversionRequest b;
    b.format = &env.intlFormat;
    b.sourceType = linked.type;
    b.source = linkedValue.c_str();
    b.sourceLength = n;
    b.targetType = baseType;
    b.target = baseText;
    b.targetSize = sizeof baseText;
    if (ConvertFieldValue(b) != 0) return kFieldNotConvertible;
    // The base becomes a day number or a count of seconds; a negative result means the text did
    // not convert.
    const int32_t base = baseType == 'D' ? cvutil::DateTextToDayNumber(baseText) : cvutil::TimeTextToSeconds(baseText);
    if (base < 0) return kFieldNotConvertible;
    const bool before = wanted.link < 0;
    // For "before", the base is negated and the negate flag set, on the source for number-to-date
    // and on the target for date-to-number. Example: Start 20240310 with LeadDays 2 gives
    // AlarmBefore 20240308 and AlarmAfter 20240312.
    if (numberToDate) {
      q.sourceBase = before ? -base : base;
      q.sourceNegate = before;
    } else {
      q.targetBase = before ? -base : base;
      q.targetNegate = before;
    }
  }
  r = ConvertFieldValue(q);
  if (r == kNoConversion || r == kInvalidValue) {
    // Not fatal to the record: the field reads as not convertible and goes into the summary.
    NoteFieldError(env, wanted.name, kFieldNotConvertible);
    return kFieldNotConvertible;
  }
  // Other conversion errors pass through; a cut conversion still appends what fits.
  if (r != 0 && r != kValueCut) return r;
  out += converted.data();
  // The result is kFieldCut when either the raw read or the conversion was cut.
  return cut || r == kValueCut ? kFieldCut : 0;
}

// The mapped value of a field of the own side (side `ownSide`), character map not yet applied.
int32_t ReadMapped(TranslatorEnv& env, int side, const char* name, int32_t mode, std::string& value,
                   std::string& replacement) {
  // Walks the field's parts in chain order, appending each partner's converted value followed by
  // the part's separator.
  const FieldDescription* e = SideEntries(env, side);
  const int16_t count = SideCount(env, side);
  bool any = false, anyPartner = false, anyValue = false;
  size_t afterLastValue = 0, afterLastLine = 0;
  int guard = 0;
  for (int16_t i = SideHead(env, side); e && i >= 0 && i < count && guard++ <= count; i = e[i].next) {
    if (::strcasecmp(e[i].name, name) != 0) {
      if (any) break;
      continue;
    }
    const FieldDescription& part = e[i];
    // The line-separator replacement comes from the first part: the session's line terminator (CR
    // LF when that is empty) for multi-line fields, otherwise a blank.
    if (!any) replacement = (part.flags & 0x2000) ? (env.lineTerminator[0] ? env.lineTerminator : "\r\n") : " ";
    any = true;
    // A part marked kNeverPresent makes the whole field read as no value and discards anything
    // joined so far.
    if (part.partner == kNeverPresent) {
      value.clear();
      return kFieldNoValue;
    }
    int32_t r = kFieldNoValue;
    if (part.partner >= 0) {
      anyPartner = true;
      r = ReadPartner(env, part, side, mode, value);
      // Not-convertible is passed up at once; ReadPartner has already noted it for the summary.
      if (r == kFieldNotConvertible) return r;
      if (r != 0 && r != kFieldNoValue && r != kFieldCut) return r;
      if (r == 0 || r == kFieldCut) {
        anyValue = true;
        afterLastValue = value.size();
      }
      // A cut ends the join, so no later part is added.
      if (r == kFieldCut) return r;
    }
    const bool gave = r == 0;
    // Every untagged part leaves its separator, an empty one too: the parts keep their places, so the
    // joined value cuts back into the same parts (", Boston" is an empty street and the city).
    if (!(part.flags & 0x10) || gave) {
      switch (part.separator) {
        case 0: break;
        // ',' and 'x' are written in the blank forms that NextPiece skips or trims when the joined
        // value is cut again.
        case ',': value += ", "; break;
        case 'x': value += " x"; break;
        case kLineSeparator:
          // Before a line separator, the value is cut back to just after the last value or the
          // last line break, whichever is later, which drops separators left by empty parts.
          // Example: P1 "a", P2 empty, P3 "c" gives "a, ", cut back to "a", then "a\r\nc" after
          // mapping.
          value.resize(afterLastValue > afterLastLine ? afterLastValue : afterLastLine);
          value += kLineSeparator;
          afterLastLine = value.size();
          break;
        default: value += static_cast<char>(part.separator); break;
      }
    }
    // A part with attribute 0x80 that gave a value ends the field.
    if (gave && (part.flags & 0x80)) break;
  }
  // Outcomes are checked in order: no part found, then no part mapped, then no part gave a value.
  if (!any) return kFieldUnknown;
  if (!anyPartner) return kFieldNotMapped;
  if (!anyValue) return kFieldNoValue;
  return 0;
}

int32_t MapInto(TranslatorEnv& env, const std::string& value, const std::string& replacement, bool map, char* buffer,
                int32_t& length) {
  std::string mapped;
  int32_t r = 0;
  // The character map writes into a growable buffer and replaces each line separator with the
  // replacement; a cut map still keeps the text it produced.
  if (map) {
    cvutil::GrowBuffer out;
    if (cvutil::GrowBufferInit(out, 512, 512, kTextBufferLimit) != 0) return 4003;
    r = ApplyCharacterMap(value.data(), static_cast<int32_t>(value.size()), std::string(1, kLineSeparator),
                          replacement, env.charForward, kTextBufferLimit - 1, out);
    if (r == 0 || r == kFieldCut) mapped = static_cast<const char*>(out.pointer);
    cvutil::GrowBufferFree(out);
    if (r != 0 && r != kFieldCut) return r;
  } else {
    mapped = value;
  }
  // The result is copied with a terminator into length - 1 bytes, and a cut here overrides the
  // map's own result. Example: "1 Main St, Boston" with length 8 gives "1 Main " and kFieldCut.
  if (length <= 0) return kFieldCut;
  const size_t room = size_t(length) - 1;
  const size_t n = mapped.size() < room ? mapped.size() : room;
  std::memcpy(buffer, mapped.data(), n);
  buffer[n] = '\0';
  length = static_cast<int32_t>(n);
  return n < mapped.size() ? kFieldCut : r;
}

int32_t GetMapped(TranslatorEnv& env, int side, const char* name, int32_t mode, bool map, char* buffer,
                  int32_t& length) {
  // A requested length above kValueBufferCap is reported as an error before anything is read.
  if (length > static_cast<int32_t>(kValueBufferCap)) return cvutil::ReportError(kFldGet, __LINE__, length, 4003);
  // Reserved fields are read raw with no mapping; the buffer receives only the bytes read.
  if (IsInternal(name)) {
    std::vector<char> work(size_t(length > 0 ? length : 1) + 1);
    int32_t n = length;
    const int32_t r = ReadRawField(env, name, mode, work.data(), n);
    if (r != 0 && r != kFieldCut) return r;
    std::memcpy(buffer, work.data(), size_t(n));
    if (::strcasecmp(name, "_subType") == 0) {
      // Only _subType gets a terminator, placed within length - 1 bytes.
      const int32_t end = n < length ? n : length - 1;
      buffer[end > 0 ? end : 0] = '\0';
      n = end;
    }
    length = n;
    return r;
  }
  std::string value, replacement;
  if (env.sessionKind == 30) {
    // The record holds the field under its own name: read as it is, then the character map.
    const FieldDescription* d = FindFieldByName(env, name, side);
    std::vector<char> raw(size_t(length > 0 ? length : 1) + 1);
    int32_t n = length;
    const int32_t r = ReadRawField(env, name, mode, raw.data(), n);
    if (r != 0 && r != kFieldCut) {
      // No value is reported with length 0.
      if (r == kFieldNoValue) length = 0;
      return r;
    }
    replacement = d != nullptr && (d->flags & 0x2000) ? (env.lineTerminator[0] ? env.lineTerminator : "\r\n") : " ";
    const int32_t m = MapInto(env, std::string(raw.data(), size_t(n)), replacement, map, buffer, length);
    return m != 0 ? m : r;
  }
  const int32_t r = ReadMapped(env, side, name, mode, value, replacement);
  if (r != 0 && r != kFieldCut) {
    if (r == kFieldNoValue) length = 0;
    return r;
  }
  const int32_t m = MapInto(env, value, replacement, map, buffer, length);
  return m != 0 ? m : r;
}

// Mapping is skipped when the wanted type is 'Y' or the field has attribute 0x10000000.
bool Maps(const FieldDescription& d, char wantedType) { return wantedType != 'Y' && !(d.flags & 0x10000000); }

int32_t WithSubType(TranslatorEnv& env, const FieldDescription& d, int32_t r, char* buffer, int32_t& length,
                    int32_t size) {
  // The suffix is added only after a usable read, with context version above 20, settings flag
  // 0x20 clear and attribute 0x02000000 set.
  if ((r != 0 && r != kFieldNoValue && r != kFieldCut) || env.contextVersion <= 20 || (env.settingsFlags & 0x20) ||
      !(d.flags & 0x02000000)) {
    return r;
  }
  char sub[13] = {};
  int32_t n = 12;
  // Up to 12 bytes of the record's _subType are read; any failure other than no value is reported
  // as an error.
  const int32_t s = ReadRawField(env, "_subType", 3, sub, n);
  if (s != 0 && s != kFieldNoValue) return cvutil::ReportErrorS(kFldGet, __LINE__, d.name, 4094);
  sub[n > 12 ? 12 : n] = '\0';
  // An empty sub-type or "0" adds nothing.
  if (sub[0] == '\0' || std::strcmp(sub, "0") == 0) return r;
  // A field with no value still receives the suffix alone, such as "{3}".
  if (r == kFieldNoValue) {
    length = 0;
    buffer[0] = '\0';
  }
  const int32_t a = AppendSubType(env, buffer, length, size, sub);
  // The result is no value only when the buffer ends up empty; a value that is only the suffix
  // counts as a value.
  if (length == 0) return kFieldNoValue;
  return a != 0 ? a : (r == kFieldNoValue ? 0 : r);
}

}  // namespace

int32_t FldGet(TranslatorEnv& env, const char* name, char wantedType, char* buffer, int32_t& length) {
  const FieldDescription* d = nullptr;
  // Only the side in use is read, and an unknown name is reported.
  if (LookupField(env, name, true, d) != 0) return cvutil::ReportErrorS(kFldGet, __LINE__, name, kFieldUnknown);
  const int32_t size = length;
  // Mode 15 is used when settings flag 0x1000000 is set, otherwise mode 3.
  int32_t r = GetMapped(env, SideOf(env, d), name, (env.settingsFlags & 0x1000000) ? 15 : 3, Maps(*d, wantedType),
                        buffer, length);
  // A not-convertible field gets no sub-type suffix.
  if (r == kFieldNotConvertible) return r;
  return WithSubType(env, *d, r, buffer, length, size);
}

int32_t CVFldGetForFilters(TranslatorEnv& env, const char* name, char* buffer, int32_t& length) {
  const bool ownFlag = env.fieldListFromSideA != 0;
  const FieldDescription* d = nullptr;
  const int32_t size = length;
  int32_t r;
  // Kind 10 with the field list on side A, or kind 20 with it on side B: the field needs attribute
  // 0x8, and an unmapped field is read raw under its own name from mode 15, with a blank for line
  // separators.
  if ((env.sessionKind == 10 && ownFlag) || (env.sessionKind == 20 && !ownFlag)) {
    if (LookupField(env, name, true, d) != 0) return cvutil::ReportErrorS(kFldGet, __LINE__, name, kFieldUnknown);
    if (!(d->flags & 0x8)) return cvutil::ReportErrorS(kFldGet, __LINE__, name, 4094);
    if (IsFieldMapped(env, name, SideOf(env, d)) == kFieldNotMapped) {
      std::vector<char> raw(size_t(length > 0 ? length : 1) + 1);
      int32_t n = length;
      r = ReadRawField(env, name, 15, raw.data(), n);
      if (r != 0 && r != kFieldCut) return r;
      const int32_t m = MapInto(env, std::string(raw.data(), size_t(n)), " ", Maps(*d, 'A'), buffer, length);
      r = m != 0 ? m : r;
    } else {
      r = GetMapped(env, SideOf(env, d), name, 15, Maps(*d, 'A'), buffer, length);
    }
  } else if (env.sessionKind == 10 || env.sessionKind == 20 || env.sessionKind == 30) {
    if (LookupField(env, name, true, d) != 0) return cvutil::ReportErrorS(kFldGet, __LINE__, name, kFieldUnknown);
    r = GetMapped(env, SideOf(env, d), name, 3, Maps(*d, 'A'), buffer, length);
  } else {
    return cvutil::ReportErrorS(kFldGet, __LINE__, name, 4094);
  }
  // A trailing sub-type suffix is cut off, so filters compare the bare value.
  if ((r == 0 || r == kFieldNoValue || r == kFieldCut) && (d->flags & 0x02000000) && env.contextVersion > 20) {
    int32_t end = 0;
    std::string sub;
    SplitSubType(env, buffer, end, sub);
    if (!sub.empty()) {
      buffer[end] = '\0';
      length = end;
    }
  }
  (void)size;
  return r;
}

std::string SplitFieldPart(const std::string& value, std::span<const int16_t> separators, size_t index) {
  // An index past the last part yields an empty string.
  if (index >= separators.size()) return {};
  bool blanksSeparate = false;
  // As in ReadPartner, a single blank separator anywhere makes each extra blank an empty part.
  for (int16_t s : separators) blanksSeparate |= s == ' ';
  // The ',' neighbour rule over the parts in order, as LastCommaRule walks a field's chain.
  auto lastComma = [&](size_t i) {
    auto uses = [&](int step) {
      for (ptrdiff_t j = ptrdiff_t(i) + step; j >= 0 && j < ptrdiff_t(separators.size()); j += step) {
        if (separators[size_t(j)] == ',') return true;
        if (separators[size_t(j)] == 0) return false;
      }
      return false;
    };
    return !uses(-1) && !uses(1);
  };
  size_t cursor = 0;
  std::string piece;
  // Each part up to index is cut in turn, so the cursor reaches the start of the wanted part.
  // Example: "Paris, Texas, USA" with separators {',', 0} gives "USA" for index 1.
  for (size_t i = 0; i <= index; ++i) {
    piece = NextPiece(value, cursor, separators[i], separators[i] == ',' && lastComma(i), blanksSeparate);
  }
  return piece;
}

int32_t AppendSubType(TranslatorEnv& env, char* value, int32_t& length, int32_t size, const char* subType) {
  (void)env;
  char suffix[24];
  // The sub-type is capped at 10 characters, and the leading blank is left out when the value is
  // empty.
  std::snprintf(suffix, sizeof suffix, length > 0 ? " {%.10s}" : "{%.10s}", subType);
  const int32_t s = static_cast<int32_t>(std::strlen(suffix));
  int32_t r = 0;
  // When the suffix does not fit within size - 1, the value is shortened to make room. Example:
  // "Lunchtime" (9 bytes) plus " {7}" (4 bytes) in size 12 keeps 7 bytes, giving "Lunchti {7}".
  if (length + s > size - 1) {
    length = size - 1 - s;
    // An error is returned when size is too small even for the suffix alone.
    if (length < 0) return cvutil::ReportError(kSst, __LINE__, size, kFieldCut);
    r = kFieldCut;
  }
  // The copy includes the suffix's terminator.
  std::memcpy(value + length, suffix, size_t(s) + 1);
  length += s;
  return r;
}

int32_t SplitSubType(const TranslatorEnv& env, const char* value, int32_t& end, std::string& subType) {
  subType.clear();
  const int32_t n = static_cast<int32_t>(std::strlen(value));
  // end defaults to the whole length, so a value without a suffix keeps all of it.
  end = n;
  if (env.settingsFlags & 0x20) return 0;
  int32_t i = n;
  while (i > 0 && value[i - 1] == ' ') --i;
  if (i == 0 || value[i - 1] != '}') return 0;
  const int32_t close = i - 1;
  int32_t j = close;
  while (j > 0 && value[j - 1] >= '0' && value[j - 1] <= '9') --j;
  const int32_t digits = close - j;
  // Only 1 to 19 digits inside braces are accepted, so "{}" or "{3x}" has no sub-type.
  if (digits < 1 || digits > 19 || j == 0 || value[j - 1] != '{') return 0;
  const int32_t open = j - 1;
  // The brace must start the value or follow a blank, so "Lunch{3}" has no sub-type.
  if (open > 0 && value[open - 1] != ' ') return 0;
  subType.assign(value + j, size_t(digits));
  // end stops before the blank: "Lunch {3}" gives end 5 and sub-type "3".
  end = open > 0 ? open - 1 : 0;
  return 0;
}

int32_t CVSST_Filter(TranslatorEnv& env) {
  // Every record passes when settings flag 0x40 is set, or when engine flag 0x10000000 is set
  // during the second pass or in kind 10.
  if ((env.settingsFlags & 0x40) || ((env.engineFlags & 0x10000000) && (env.secondPass || env.sessionKind == 10))) {
    return 0;
  }
  char sub[11] = {};
  int32_t n = 10;
  const int32_t r = ReadRawField(env, "_subType", 3, sub, n);
  if (r != 0 && r != kFieldNoValue) return cvutil::ReportError(kSst, __LINE__, r, 4094);
  sub[n > 10 ? 10 : (n < 0 ? 0 : n)] = '\0';
  // A missing or non-numeric sub-type reads as 0 through atoi.
  const int32_t number = std::atoi(sub);
  bool passes;
  // A wanted sub-type lets through only records with that number.
  if (env.wantedSubType >= 0) {
    passes = number == env.wantedSubType;
  } else {
    // With no wanted sub-type, sub-type 0 passes, and any other number passes unless it is listed
    // in servedSubTypes.
    passes = number == 0;
    if (!passes) {
      passes = true;
      for (int32_t s : env.servedSubTypes) {
        if (s == number) passes = false;
      }
    }
  }
  if (passes) return 0;
  // A record that is left out is marked with the filter action, and 1 is returned.
  env.recordAction = kActionFilter;
  return 1;
}

}  // namespace translator
