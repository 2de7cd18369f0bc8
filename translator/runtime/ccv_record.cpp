// The record layout (CCVFieldArray of CCVField), the record (CCVRec) and the data source's base behaviour.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ctime>

#include "cvutil/day_numbers.h"
#include "cvutil/options.h"
#include "cvutil/session_log.h"
#include "translator/runtime/ccv_trans.h"
#include "translator/runtime/descriptions.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/field_access.h"
#include "translator/runtime/internal/ccv.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/session_services.h"

namespace translator {

using internal::Fail;
using internal::FailS;
using internal::IsSkip;
using internal::kCcvSource;

namespace internal {

// Returns what cvutil::ReportError returns for the translator's source; code 4017 is handed back
// without being reported.
int32_t Fail(int32_t line, int32_t value, int32_t code) {
  if (code == 4017) return code;
  return cvutil::ReportError(kCcvSource, line, value, code);
}
// Same as Fail, with a text detail such as a field name in place of a number.
int32_t FailS(int32_t line, const char* detail, int32_t code) {
  if (code == 4017) return code;
  return cvutil::ReportErrorS(kCcvSource, line, detail, code);
}

// Writes only when settings bit 0x10 is on and a summary file is open; callers pass an empty text
// to write a separating line.
void TraceLine(TranslatorEnv& ctx, const char* text) {
  if (!(ctx.settingsFlags & 0x10) || ctx.summaryFile == nullptr) return;
  WriteSummaryText(ctx, text);
}

// Builds the trace line "[name:display] [value]", or an empty string when tracing is off. With
// moreFlags bit 0x8 the value is cut to two characters plus "..."; otherwise a line that would
// reach 200 keeps 196 minus the names and 8 bracket characters. Example: names of 10 and 20
// characters keep 196 - 38 = 158 value characters.
std::string FormatFieldLine(const TranslatorEnv& ctx, const CCVField& field, const char* value) {
  if (!(ctx.settingsFlags & 0x10)) return {};
  if (field.type == 'Y') return "[" + field.name + ":" + field.displayName + "] [Binary]";
  std::string v(value != nullptr ? value : "");
  if (ctx.moreFlags & 0x8) {
    if (v.size() > 2) v = v.substr(0, 2) + "...";
  } else if (field.name.size() + field.displayName.size() + v.size() + 8 >= 200) {
    // The min keeps the subtraction from going below zero when the names alone take 196 characters
    // or more.
    const size_t keep = 196 - std::min<size_t>(196, field.name.size() + field.displayName.size() + 8);
    v = v.substr(0, keep) + "...";
  }
  return "[" + field.name + ":" + field.displayName + "] [" + v + "]";
}

// Fills out from the _repBasic record and the _repExcl day list, read from the incoming raw fields
// or from the store. It returns 4007 (no repeat) for a missing field (4007 or 4001) or an empty
// one. A 4010 result still decodes the bytes that were read.
int32_t FetchRepeat(TranslatorEnv& ctx, RepeatRecord& out, RepeatSource source) {
  auto read = [&](const char* name, int32_t& length, char* buffer) {
    return source == RepeatSource::Incoming ? ReadRawField(ctx, name, 3, buffer, length)
                                            : CVTIFGetAndCopyField(&ctx, name, 3, &length, buffer);
  };
  std::vector<char> buffer(4096);
  // length goes in as the buffer size and comes back as the value's length.
  int32_t length = static_cast<int32_t>(buffer.size());
  int32_t r = read("_repBasic", length, buffer.data());
  if (r == 4007 || r == 4001 || (r == 0 && length <= 0)) return 4007;
  if (r != 0 && r != 4010) return r;
  // The record is 144 bytes: a shorter value leaves the rest zero, a longer one is cut.
  const size_t used = std::min<size_t>(size_t(std::max(length, 0)), kRepeatImageSize);
  int32_t exclusions = 0;
  out = DecodeRepeatImage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer.data()), used), &exclusions);
  // The exclusion days are taken only from _repExcl below, so the list starts empty.
  out.exclusions.clear();
  if (exclusions > 0) {
    length = static_cast<int32_t>(buffer.size());
    r = read("_repExcl", length, buffer.data());
    if (r == 0 || r == 4010) {
      // Takes no more days than the image announced and no more than the whole 4-byte entries
      // read; a failed read leaves the list empty.
      const int32_t n = std::min(exclusions, std::max(length, 0) / 4);
      for (int32_t i = 0; i < n; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(buffer.data()) + 4 * i;
        // Each day is four little-endian bytes: 01 00 00 00 gives 1.
        out.exclusions.push_back(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24));
      }
    }
  }
  return 0;
}

// Writes each day as four little-endian bytes, the layout the readers above decode, so three days
// give 12 bytes.
std::string EncodeExclusions(const std::vector<int32_t>& days) {
  std::string bytes;
  for (int32_t d : days) {
    for (int s = 0; s < 32; s += 8) bytes.push_back(static_cast<char>((uint32_t(d) >> s) & 0xFF));
  }
  return bytes;
}

}  // namespace internal

// --- Conversion kinds -------------------------------------------------------------------------------------------

int32_t ConversionKindOf(char type, uint32_t flags, const std::string& name, bool mapped, int32_t index,
                         TranslationState* st) {
  // Internal fields (0x1000000) get kinds 13 to 19 by name; _appData and the two repeat fields do
  // so only when mapped, otherwise they fall through to the checks below.
  if (flags & 0x1000000) {
    if (name == "_appData" && mapped) return 13;
    if (name == "_repBasic" && mapped) return 14;
    if (name == "_repExcl" && mapped) return 15;
    if (name == "_RecordID") return 16;
    if (name == "_UniqueID") return 17;
    if (name == "_subType") return 18;
    if (name == "_Delta") return 19;
  }
  // A 0x400 date is the start date (kind 1), and its field index is kept in the state. A 0x400 'B'
  // field reaches kind 11 only after the 0x8000 checks.
  if ((flags & 0x400) && type == 'D') {
    if (st != nullptr) st->startDateIndex = index;
    return 1;
  }
  if ((flags & 0x10000) && type == 'D') return 1;
  if ((flags & 0x10000) && type == 'T') return 2;
  if ((flags & 0x20000) && type == 'D') {
    if (st != nullptr) st->endDateIndex = index;
    return 3;
  }
  if ((flags & 0x20000) && type == 'T') return 4;
  if ((flags & 0x8000) && type == 'B') return 5;
  if ((flags & 0x8000) && type == 'D') return 6;
  if ((flags & 0x8000) && type == 'T') return 7;
  // 'P' gives 9 whatever its flags, once no earlier case has matched.
  if (type == 'P') return 9;
  if ((flags & 0x400) && type == 'B') return 11;
  if (flags & 0x400000) return 10;
  // Kind 12 converts by the field's type letter alone.
  return 12;
}

// --- CCVFieldArray ----------------------------------------------------------------------------------------------

int32_t CCVFieldArray::Load(TranslatorEnv& ctx, TranslationState& st) {
  // Loads once; later calls return 0 without reading the description again.
  if (loaded) return 0;
  const int side = ctx.fieldListFromSideA ? 0 : 1;
  const FieldDescription* entries = SideEntries(ctx, side);
  const int16_t sideCount = SideCount(ctx, side);
  int16_t further = 0;
  if (ctx.extraFieldCount != nullptr) {
    const auto* p = static_cast<const uint8_t*>(ctx.extraFieldCount);
    // The further-field count is a little-endian 16-bit value at bytes 4 and 5 of the extra block.
    further = static_cast<int16_t>(uint16_t(p[4]) | uint16_t(p[5]) << 8);
  }
  st.furtherCount = further;
  count = ctx.recordKindFieldCount + further;
  autoCleansing = 0;
  // Any completer from an earlier load is dropped before deciding afresh.
  completer.reset();
  // The completer is only built for record kind 0 with the AutoCleanse option on, which defaults
  // to 1.
  if (ctx.recordKind == 0 && cvutil::ReadOptionInt("CVWIN", "AutoCleanse", 1) != 0) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    TranslatorEnv* env = &ctx;
    completer = std::make_unique<AppointmentTimeCompleter>(
        cvutil::TodayDayNumber(), local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec, ctx.intlFormat,
        [env](int32_t messageId, const std::string& field, const std::string&) { NoteFieldError(*env, field.c_str(), messageId); });
    std::vector<CompleterField> known;
    for (int16_t i = 0; entries != nullptr && i < sideCount; ++i) {
      // Only part-1 entries are offered, the same entries the loop below turns into fields.
      if (entries[i].part == 1) known.push_back(CompleterField{entries[i].standardId, entries[i].type, entries[i].displayName});
    }
    autoCleansing = completer->Enable(known) ? 1 : 0;
  }
  fields.clear();
  // Slots that no entry fills stay null, and the record loops skip null slots.
  fields.resize(size_t(std::max(count, 0)));
  int32_t n = 0;
  for (int16_t i = 0; entries != nullptr && i < sideCount; ++i) {
    if (i >= sideCount + further) return Fail(__LINE__, i, 4094);
    const FieldDescription& e = entries[i];
    if (e.part != 1) continue;
    // More part-1 entries than count is error 4079.
    if (n >= count) return FailS(__LINE__, e.name, 4079);
    auto f = std::make_unique<CCVField>();
    f->index = n;
    f->number = i;
    // strnlen stops at the array size, so a name that fills its array is still bounded.
    f->name.assign(e.name, strnlen(e.name, sizeof e.name));
    f->displayName.assign(e.displayName, strnlen(e.displayName, sizeof e.displayName));
    f->maxLength = e.length;
    f->type = e.type;
    f->standardId = e.standardId;
    f->flags = e.flags;
    const bool internalField = (e.flags & 0x1000000) != 0;
    // Internal fields are source 2; only source-1 fields go through the data source's ReadField
    // and WriteField.
    if (internalField) f->flags |= 0x200000;
    f->source = internalField ? 2 : 1;
    for (const FieldListItem& item : ctx.fieldList) {
      // The last list item whose firstIndex matches this entry decides mapped.
      if (item.firstIndex == i) f->mapped = item.mapped != 0;
    }
    // PutValue leaves these fields out in pass mode 3 when the data source leaves unmapped fields
    // out.
    f->unmappedOrdinary = !f->mapped && !internalField && !(e.flags & 0x8);
    // The index given is n, the field's place in the array, not i, its entry number.
    f->conversionKind = ConversionKindOf(f->type, f->flags, f->name, f->mapped, n, &st);
    f->completerField = CompleterField{e.standardId, e.type, f->displayName};
    // Marked only when the completer is enabled and the field is one of its seven.
    f->markedForCleansing = autoCleansing != 0 && completer->IsOneOfThem(f->completerField);
    if (internalField) {
      if (f->name == "_RecordID") st.hasRecordId = true;
      if (f->name == "_UniqueID") st.hasUniqueId = true;
      if (f->name == "_repBasic") repBasic = f.get();
      if (f->name == "_repExcl") repExcl = f.get();
      if (f->name == "_subType") subType = f.get();
    }
    fields[size_t(n++)] = std::move(f);
  }
  loaded = true;
  return 0;
}

// --- CCVField ---------------------------------------------------------------------------------------------------

namespace {

// Grows st.value when needed (it never shrinks), copies length bytes and ends them with a
// terminator; the copy is skipped when text is already the buffer.
void SetValue(TranslationState& st, const char* text, size_t length) {
  if (st.value.size() < length + 1) st.value.resize(length + 1);
  if (text != st.value.data()) std::memmove(st.value.data(), text, length);
  st.value[length] = '\0';
  st.valueLength = static_cast<int32_t>(length);
}

}  // namespace

// Source-1 values come from the data source into st.value; the converted value then goes to the
// completer when the field is marked, or is put to the record.
int32_t CCVField::Read(TranslatorEnv& ctx, TranslationState& st) {
  if (st.value.empty()) st.value.resize(1);
  if (source == 1) {
    const int32_t r = st.data->ReadField(ctx, st, *this);
    if (r != 0) return FailS(__LINE__, name.c_str(), r);
  }
  current = st.value.data();
  valueState = 2;
  int32_t r = ConvertRead(ctx, st);
  // conversionStatus 1 means an ordinary conversion; kinds that handle their own value set 2, and
  // their value is not put here.
  if (r == 0 && st.conversionStatus == 1 && markedForCleansing && st.fields->completer) {
    // The completer takes the value; the record gets the completed one later. The value read is kept for
    // the trace with " uncleansed" after it (the buffer grows for it, so nothing is written past its end).
    const std::string read(st.value.data(), size_t(std::max(st.valueLength, 0)));
    // If the completer refuses the value, error 4031 is reported and the value is put as it is.
    if (st.fields->completer->Put(completerField, read.c_str()) == kCompleterNotInUse) {
      Fail(__LINE__, kCompleterNotInUse, 4031);
      r = PutValue(ctx, st, read.c_str(), static_cast<int32_t>(read.size()));
    } else {
      // The 11 extra characters are " uncleansed".
      SetValue(st, (read + " uncleansed").c_str(), read.size() + 11);
    }
  } else if (r == 0 && st.conversionStatus == 1 && (st.valueLength > 0 || source == 2)) {
    r = PutValue(ctx, st, st.value.data(), st.valueLength);
  }
  // The status is reset so the next field starts from 1.
  st.conversionStatus = 1;
  return r;
}

// Converts the data source's text into record text by conversion kind; st.third is zeroed before
// each conversion.
int32_t CCVField::ConvertRead(TranslatorEnv& ctx, TranslationState& st) {
  st.conversionStatus = 1;
  st.third.assign(st.third.size(), '\0');
  if (st.value.empty()) st.value.resize(1);
  // An empty source-1 value has nothing to convert.
  if (source == 1 && st.valueLength == 0) return 0;
  const char* text = st.value.data();
  const char* out = text;
  CCVData& d = *st.data;
  switch (conversionKind) {
    case 1:
      out = d.ReadDate(text, st.third);
      // The start date is also kept as a day number in st.startDay.
      if (out != nullptr) st.startDay = cvutil::DateTextToDayNumber(out);
      break;
    case 3: case 6: out = d.ReadDate(text, st.third); break;
    case 2: case 4: case 7: out = d.ReadTime(text, st.third); break;
    case 5: out = d.ReadFlag(text, st.third); break;
    case 9: out = d.ReadPhone(text, st.third); break;
    case 10: out = d.ReadKind10(text, st.third); break;
    case 11:
      out = d.ReadFlag(text, st.third);
      // A set flag of kind 11 marks the record to skip when completed items are left out and the
      // earliest cut is 1; ReadRecord then returns 1.
      if (out != nullptr && out[0] == '1' && st.leaveOutCompleted && ctx.applyEarliestCut == 1) st.skip = true;
      break;
    case 12:
      if (type == 'B') out = d.ReadFlag(text, st.third);
      else if (type == 'D') out = d.ReadDate(text, st.third);
      else if (type == 'T') out = d.ReadTime(text, st.third);
      else if (flags & 0x20) std::snprintf(ctx.recordTitle, sizeof ctx.recordTitle, "%.79s", text);
      break;
    case 13: { const int32_t r = d.ReadAppData(ctx, st, *this); if (r != 0) return FailS(__LINE__, name.c_str(), r); return 0; }
    // Status 2 keeps Read from putting the repeat value.
    case 14: { const int32_t r = d.GetRepeat(ctx, st); st.conversionStatus = 2; return r; }
    case 15: case 18: st.conversionStatus = 2; return 0;
    case 16: { const int32_t r = d.ReadRecordId(ctx, st, *this); if (r != 0) return FailS(__LINE__, name.c_str(), r); return 0; }
    case 17: { const int32_t r = d.ReadUniqueId(ctx, st, *this); if (r != 0) return FailS(__LINE__, name.c_str(), r); return 0; }
    case 19: { const int32_t r = d.ReadDelta(ctx, st, *this); if (r != 0) return FailS(__LINE__, name.c_str(), r); return 0; }
    default:
      // Kinds from 50 are custom; a failure only sets status 2, so the value is not put and no
      // error is returned.
      if (conversionKind >= 50) {
        if (d.ReadCustom(ctx, st, *this) != 0) st.conversionStatus = 2;
        return 0;
      }
      if (conversionKind != 8) return FailS(__LINE__, name.c_str(), kBadOutcome);
  }
  // A null result is error 4084 unless the conversion set status 2.
  if (out == nullptr) return st.conversionStatus == 1 ? FailS(__LINE__, name.c_str(), 4084) : 0;
  SetValue(st, out, std::strlen(out));
  return 0;
}

// Converts, then hands source-1 fields to the data source; a skip code from WriteField is
// swallowed and the write returns 0.
int32_t CCVField::Write(TranslatorEnv& ctx, TranslationState& st) {
  int32_t r = ConvertWrite(ctx, st);
  if (r != 0) return r;
  valueState = 2;
  if (source == 1) {
    r = st.data->WriteField(ctx, st, *this);
    if (r != 0 && !IsSkip(r)) return FailS(__LINE__, name.c_str(), r);
  }
  return 0;
}

int32_t CCVField::ConvertWrite(TranslatorEnv& ctx, TranslationState& st) {
  if (st.value.empty()) st.value.resize(1);
  const char* text = st.value.data();
  const char* out = text;
  CCVData& d = *st.data;
  switch (conversionKind) {
    case 1: case 3: case 6: out = d.WriteDate(text, st.third); break;
    case 2: case 4: case 7: out = d.WriteTime(text, st.third); break;
    case 5: case 11: out = d.WriteFlag(text, st.third); break;
    case 9: out = d.WritePhone(text, st.third); break;
    case 10: out = d.WriteKind10(text, st.third); break;
    case 12:
      if (type == 'B') out = d.WriteFlag(text, st.third);
      else if (type == 'D') out = d.WriteDate(text, st.third);
      else if (type == 'T') out = d.WriteTime(text, st.third);
      break;
    case 13: return d.WriteAppData(ctx, st, *this);
    case 14: {
      // No value, or no repeat to fill, leaves nothing to write.
      if (st.valueLength <= 0 || st.repeat == nullptr) return 0;
      // A value shorter than the record leaves the rest zero; a longer one is cut to the record.
      const size_t used = std::min<size_t>(size_t(st.valueLength), kRepeatImageSize);
      int32_t exclusions = 0;
      *st.repeat = DecodeRepeatImage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(st.value.data()), used), &exclusions);
      if (exclusions > 0) {
        int32_t length = 0;
        const char* list = nullptr;
        // The day list comes from the store's _repExcl and must hold exactly 4 bytes per announced
        // day, else kNoState.
        const int32_t r = CVTIFGetField(&ctx, "_repExcl", 3, &length, &list);
        if (r != 0 || length != exclusions * 4 || list == nullptr) return Fail(__LINE__, length, kNoState);
        for (int32_t i = 0; i < exclusions; ++i) {
          const auto* p = reinterpret_cast<const uint8_t*>(list) + 4 * i;
          st.repeat->exclusions.push_back(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24));
        }
      }
      // The decoded repeat, with its days, goes to the data source.
      return d.PutRepeat(ctx, st);
    }
    case 15: case 18: case 19: return 0;
    case 16: return d.WriteRecordId(ctx, st, *this);
    case 17: return d.WriteUniqueId(ctx, st, *this);
    default:
      if (conversionKind >= 50) return d.WriteCustom(ctx, st, *this);
      if (conversionKind != 8) return FailS(__LINE__, name.c_str(), kBadOutcome);
  }
  // A conversion that yields no text is error 4085.
  if (out == nullptr) return FailS(__LINE__, name.c_str(), 4085);
  SetValue(st, out, std::strlen(out));
  return 0;
}

// Fetches the value, growing the buffer by valueBufferGrowth (512 when unset) on each 4010 until
// maximum: 256 grows to 768, then 1280.
int32_t CCVField::GetValue(TranslatorEnv& ctx, TranslationState& st) {
  const int32_t maximum = st.data->maxValueBufferSize > 0 ? st.data->maxValueBufferSize : int32_t(kValueBufferCap);
  if (st.value.size() < 2) st.value.resize(256);
  for (;;) {
    int32_t length = static_cast<int32_t>(st.value.size()) - 1;
    const int32_t r = FldGet(ctx, name.c_str(), type, st.value.data(), length);
    if (r == 4010 && int32_t(st.value.size()) < maximum) {
      const int32_t step = st.data->valueBufferGrowth > 0 ? st.data->valueBufferGrowth : 512;
      st.value.resize(size_t(std::min<int32_t>(maximum, int32_t(st.value.size()) + step)));
      continue;
    }
    // At the maximum, a 4010 keeps the part that fit.
    st.valueLength = (r == 0 || r == 4010) ? std::max(length, 0) : 0;
    // The terminator position is capped so it stays inside the buffer.
    st.value[size_t(std::min<int32_t>(st.valueLength, int32_t(st.value.size()) - 1))] = '\0';
    // Missing or absent values give 0 without a note; other codes are noted, and 4003 or 4005 also
    // mark the record as ignored and fail.
    if (r == 0 || r == 4001 || r == 4007 || r == 4040) return 0;
    NoteFieldError(ctx, name.c_str(), r);
    if (r == 4010) return 0;
    if (r == 4003 || r == 4005) {
      ctx.recordAction = kActionIgnore;
      return FailS(__LINE__, name.c_str(), r);
    }
    return 0;
  }
}

// Pass mode 2 writes to the record, where 3109 and 4007 count as success and 4010 is only noted.
// Pass mode 3 puts into the store unless an unmapped ordinary field is left out. Any other mode is
// error 4084.
int32_t CCVField::PutValue(TranslatorEnv& ctx, TranslationState& st, const char* value, int32_t length) {
  if (st.passMode == 2) {
    const int32_t r = PutRecordValue(ctx, value, length);
    if (r == 0 || r == 3109 || r == 4007) return 0;
    if (r == 4010) {
      NoteFieldError(ctx, name.c_str(), r);
      return 0;
    }
    return FailS(__LINE__, name.c_str(), r);
  }
  if (st.passMode == 3) {
    if (unmappedOrdinary && st.data->leaveUnmappedOut) return 0;
    const int32_t r = CVTIFPutField(&ctx, name.c_str(), value, length);
    return r == 0 ? 0 : FailS(__LINE__, name.c_str(), r);
  }
  return FailS(__LINE__, name.c_str(), 4084);
}

int32_t CCVField::PutRecordValue(TranslatorEnv& ctx, const char* value, int32_t length) {
  return FieldPut(ctx, name.c_str(), value, length);
}

// --- CCVRec -----------------------------------------------------------------------------------------------------

int32_t CCVRec::ReadIds(TranslatorEnv& ctx, TranslationState& st) {
  // The ids are cleared first, so a failed read leaves none from the previous record.
  st.uniqueId.clear();
  st.recordId = -1;
  st.recordIdText.clear();
  auto fetch = [&](const char* field, std::string& out) -> int32_t {
    int32_t length = 0;
    const char* value = nullptr;
    const int32_t r = CVTIFGetField(&ctx, field, 1, &length, &value);
    if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
    // The scan is bounded by the length the store gave.
    const size_t n = value == nullptr ? 0 : strnlen(value, size_t(std::max(length, 0)));
    if (n > kIdLimit) return FailS(__LINE__, field, kIdTooLong);
    out.assign(value != nullptr ? value : "", n);
    return 0;
  };
  if (st.hasRecordId) {
    if (int32_t r = fetch("_RecordID", st.recordIdText); r != 0) return r;
    // An empty id gives -1; strtol gives 0 for text with no leading digits.
    st.recordId = st.recordIdText.empty() ? -1 : static_cast<int32_t>(std::strtol(st.recordIdText.c_str(), nullptr, 10));
  }
  if (st.hasUniqueId) {
    if (int32_t r = fetch("_UniqueID", st.uniqueId); r != 0) return r;
  }
  return 0;
}

int32_t CCVRec::WriteRecord(TranslatorEnv& ctx, TranslationState& st) {
  const int16_t action = st.writeAction;
  // Update, none and delete work on an existing record and need its ids; other actions start with
  // recordId -1.
  if (action == kWriteUpdate || action == kWriteNone || action == kWriteDelete) {
    if (ReadIds(ctx, st) != 0) return Fail(__LINE__, action, kIdsFailed);
  } else {
    st.uniqueId.clear();
    st.recordId = -1;
    st.recordIdText.clear();
  }
  int32_t r = st.data->BeginWrite(ctx, st, action, st.recordId);
  // A skip from BeginWrite ends this record and is returned unreported.
  if (IsSkip(r)) return r;
  if (r != 0) return Fail(__LINE__, action, r);
  internal::TraceLine(ctx, "");
  internal::TraceLine(ctx, "Writing Record");
  for (const auto& f : st.fields->fields) {
    if (!f) continue;
    if (st.data->leaveUnmappedOut && !f->mapped && f->source != 2) continue;
    // The limit is the smaller of the buffer cap and the field's own length plus one for the
    // terminator (none for binary 'Y'): a 30-character text field gives 31.
    int32_t limit = st.data->maxValueBufferSize > 0 ? st.data->maxValueBufferSize : int32_t(kValueBufferCap);
    const int32_t own = f->maxLength + (f->type == 'Y' ? 0 : 1);
    if (f->maxLength > 0 && own < limit) limit = own;
    int32_t size = limit;
    const char* value = nullptr;
    r = CVTIFGetField2(&ctx, f->name.c_str(), 3, f->flags, f->type, &size, &value);
    // A value too long for the limit is noted but still written, cut to the limit.
    if (r == 4010) {
      NoteFieldError(ctx, f->name.c_str(), r);
    } else if (r != 0) {
      return FailS(__LINE__, f->name.c_str(), kStoreCallFailed);
    }
    // The clamp keeps the size within 0 and the limit whatever the store returned.
    size = std::clamp(size, 0, limit);
    SetValue(st, value != nullptr ? value : "", value != nullptr ? size_t(size) : 0);
    // valueState 1 marks the value as fetched; Write sets it to 2.
    f->valueState = 1;
    internal::TraceLine(ctx, internal::FormatFieldLine(ctx, *f, st.value.data()).c_str());
    r = f->Write(ctx, st);
    if (r != 0) return r;  // reported where it was found
  }
  r = st.data->EndWrite(ctx, st, action, st.recordId);
  if (IsSkip(r)) return r;
  return r == 0 ? 0 : Fail(__LINE__, action, r);
}

int32_t CCVRec::ReadRecord(TranslatorEnv& ctx, TranslationState& st) {
  // startDay and skip are per record, so they are reset before the fields are read.
  st.startDay = 0;
  st.skip = false;
  internal::TraceLine(ctx, "");
  internal::TraceLine(ctx, "Reading Record");
  for (const auto& f : st.fields->fields) {
    if (!f) continue;
    st.valueLength = 0;
    if (!st.value.empty()) st.value[0] = '\0';
    const int32_t r = f->Read(ctx, st);
    if (r != 0) {
      internal::TraceLine(ctx, "Encountered an error while reading the record.  This record is likely to be skipped.");
      return r;  // reported where it was found
    }
    internal::TraceLine(ctx, internal::FormatFieldLine(ctx, *f, st.value.data()).c_str());
  }
  // A record marked to skip gets the range action and returns 1 instead of 0.
  if (st.skip) {
    ctx.recordAction = kActionRange;
    return 1;
  }
  return 0;
}

int32_t CCVRec::DeleteRecord(TranslatorEnv& ctx, TranslationState& st) {
  // The ids must be read first; skip codes from the data source come back unreported.
  if (ReadIds(ctx, st) != 0) return Fail(__LINE__, 0, kIdsFailed);
  const int32_t r = st.data->DeleteRecord(ctx, st);
  return r == 0 || IsSkip(r) ? r : Fail(__LINE__, 0, r);
}

int32_t CCVRec::MarkRecord(TranslatorEnv& ctx, TranslationState& st) {
  // As for deletion: ids first, skip codes returned as they are.
  if (ReadIds(ctx, st) != 0) return Fail(__LINE__, 0, kIdsFailed);
  const int32_t r = st.data->MarkRecord(ctx, st);
  return r == 0 || IsSkip(r) ? r : Fail(__LINE__, 0, r);
}

// --- CCVData ----------------------------------------------------------------------------------------------------

int32_t CCVData::Empty(TranslationState& st) {
  // Leaves a valid empty string in st.value with length 0.
  if (st.value.empty()) st.value.resize(1);
  st.value[0] = '\0';
  st.valueLength = 0;
  return 0;
}

// These base versions refuse custom kinds with kConversionFailed.
int32_t CCVData::ReadCustom(TranslatorEnv&, TranslationState&, CCVField& field) {
  return FailS(__LINE__, field.name.c_str(), kConversionFailed);
}
int32_t CCVData::WriteCustom(TranslatorEnv&, TranslationState&, CCVField& field) {
  return FailS(__LINE__, field.name.c_str(), kConversionFailed);
}

}  // namespace translator
