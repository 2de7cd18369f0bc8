// The translator base class CCVTrans: open (count, preload), export of one record, import of one record with
// cleansing, the close (chooser, end of load, fan-out, outcomes) and the outcome pass.
#include "translator/runtime/ccv_trans.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <strings.h>

#include "cvutil/session_log.h"
#include "platform/base/fs.h"
#include "platform/module/resources.h"
#include "translator/runtime/entry.h"
#include "translator/runtime/fan_out.h"
#include "translator/runtime/internal/ccv.h"
#include "translator/runtime/prompt.h"
#include "translator/runtime/record_chooser.h"
#include "translator/runtime/record_store.h"
#include "translator/runtime/session_services.h"

namespace translator {

using internal::Fail;
using internal::FailS;
using internal::IsSkip;
using internal::TraceLine;

namespace {

// The repeat of the record being worked on: the state points at it (none found yet) while this lives, and at
// nothing once it goes, whichever way the record's work ends.
struct CurrentRepeat {
  // Points the state at this object's own repeat and clears hasRepeat, so a repeat flag left by
  // the previous record cannot carry over to this one.
  explicit CurrentRepeat(TranslationState& st) : st(st) {
    st.repeat = &repeat;
    st.hasRepeat = false;
  }
  // Runs on every return path of the method that owns this object, so the state never keeps a
  // pointer to a repeat that has been destroyed.
  ~CurrentRepeat() { st.repeat = nullptr; }
  // A copy would leave the state pointing at the original's repeat rather than at the copy's, so
  // copying is not allowed.
  CurrentRepeat(const CurrentRepeat&) = delete;
  CurrentRepeat& operator=(const CurrentRepeat&) = delete;
  TranslationState& st;
  RepeatRecord repeat;
};

// Repeat fields written straight into the record store.
class StoreRepeatIo : public RepeatFieldIo {
 public:
  explicit StoreRepeatIo(TranslatorEnv& env) : env_(env) {}
  // Passes the bytes straight to the record store, narrowing the span's size to int32.
  int32_t PutField(const char* name, std::span<const uint8_t> value) override {
    return CVTIFPutField(&env_, name, reinterpret_cast<const char*>(value.data()), static_cast<int32_t>(value.size()));
  }
  // Always answers with a nonzero code and leaves the vector untouched, so reading repeat fields
  // back cannot go through this io.
  int32_t GetField(const char*, std::vector<uint8_t>&) override { return 4001; }

 private:
  TranslatorEnv& env_;
};

// Gives an empty name when there is no field array or the index is out of range. The default index
// of -1 therefore gives "".
std::string FieldNameAt(const TranslationState& st, int32_t index) {
  const CCVField* f = st.fields != nullptr ? st.fields->At(index) : nullptr;
  return f != nullptr ? f->name : std::string();
}

// The buffer only grows, never shrinks. valueLength leaves out the NUL, so "0930" needs 5 bytes of
// buffer but gives a length of 4.
void SetValueText(TranslationState& st, const std::string& text) {
  if (st.value.size() < text.size() + 1) st.value.resize(text.size() + 1);
  std::memcpy(st.value.data(), text.data(), text.size());
  st.value[text.size()] = '\0';
  st.valueLength = static_cast<int32_t>(text.size());
}

// The fan-out of an import: what it writes for an occurrence is also kept in the state, for the cleanse of
// that occurrence.
class OccurrenceIo : public SessionFanOutIo {
 public:
  // The destructor empties occurrenceValues, so occurrence dates from one import cannot leak into
  // the cleanse of a later record.
  OccurrenceIo(TranslatorEnv& env, TranslationState& st) : SessionFanOutIo(env), st_(st) {}
  ~OccurrenceIo() override { st_.occurrenceValues.clear(); }
  // The session io writes first, and a value is kept only if that write succeeds. A later write of
  // the same field, matched ignoring case, replaces the kept value, so the list holds one entry
  // per field with its latest value.
  int32_t Write(const char* name, const std::string& value) override {
    const int32_t r = SessionFanOutIo::Write(name, value);
    if (r != 0) return r;
    for (auto& [field, kept] : st_.occurrenceValues) {
      if (::strcasecmp(field.c_str(), name) == 0) {
        kept = value;
        return 0;
      }
    }
    st_.occurrenceValues.emplace_back(name, value);
    return 0;
  }

 private:
  TranslationState& st_;
};

// The value of a field for the cleanse: the occurrence's own date while a fan-out hands it on, else the engine's.
int32_t CleanseValue(TranslatorEnv& ctx, TranslationState& st, CCVField& f) {
  // A kept value wins when its name matches ignoring case, and it is copied into st.value. When
  // nothing matches, the field's own GetValue fills st.value.
  for (const auto& [field, value] : st.occurrenceValues) {
    if (::strcasecmp(field.c_str(), f.name.c_str()) == 0) {
      SetValueText(st, value);
      return 0;
    }
  }
  return f.GetValue(ctx, st);
}

// Both 0 and kPutRecordOk count as success. A cancel marks the state and comes back unlogged; any
// other code is logged as a store call failure.
int32_t PutStore(TranslatorEnv& ctx, TranslationState& st) {
  const int32_t r = CVTIFPutRecord(&ctx);
  if (r == 0 || r == kPutRecordOk) return 0;
  if (r == kCancelled) {
    st.cancelled = true;
    return r;
  }
  return Fail(__LINE__, r, kStoreCallFailed);
}

}  // namespace

// With flags 0x12, both 0x2 and 0x10 are set, and 0x2 is tested first, so the answer is
// kWriteAddNew. With flags 0 or 0x40 no test matches, and the answer is -1.
int32_t WriteActionOfOutcome(uint32_t flags) {
  if (flags & 0x2) return kWriteAddNew;
  if (flags & 0x10) return kWriteUpdate;
  if (flags & 0x8) return kWriteAdd;
  if (flags & 0x4) return kWriteDelete;
  if (flags & 0x200) return kWriteMark;
  if (flags & 0x1) return kWriteNone;
  return -1;
}

int32_t CCVTrans::AskPassword(TranslatorEnv& ctx, std::string& password) {
  PromptRecord record;
  // The resources are set only when the bundle can be made; the prompt runs either way.
  auto bundle = platform::res::Bundle::of(resourceModule);
  if (bundle) record.resources = *bundle;
  record.module = platform::module::filePath(resourceModule);
  // Keeps only the file name after the last '/', so "dir/mod" becomes "mod".
  if (size_t slash = record.module.find_last_of('/'); slash != std::string::npos) record.module.erase(0, slash + 1);
  record.owner = static_cast<platform::ui::HWND>(reinterpret_cast<uintptr_t>(ctx.progressDialog));
  record.dataFile = ctx.targetDataPath;
  record.settingsName = ctx.sessionFolder;
  const int32_t r = PromptForPassword(ctx, record);
  // A negative prompt result becomes kCancelled, and a positive one is passed on unchanged.
  if (r != 0) return r < 0 ? kCancelled : r;
  password = record.text;
  return 0;
}

int32_t CCVTrans::OpenDataSource(TranslatorEnv& ctx, TranslationState& st, int32_t pass) {
  int32_t r = st.data->OpenPass(ctx, st, pass);
  // This allows up to five prompts, so OpenPass runs at most six times. If the source still asks
  // for a password after that, kPasswordNeeded itself is returned. A prompt failure stops the
  // retries at once.
  for (int prompts = 0; r == kPasswordNeeded && prompts < 5; ++prompts) {
    std::string password;
    const int32_t asked = AskPassword(ctx, password);
    if (asked != 0) return asked;
    // The password is truncated to fit ctx.dataPassword, and that buffer is always NUL-terminated.
    std::snprintf(ctx.dataPassword, sizeof ctx.dataPassword, "%s", password.c_str());
    r = st.data->OpenPass(ctx, st, pass);
  }
  return r;
}

int32_t CCVTrans::Open(TranslatorEnv& ctx) {
  if (state == nullptr) return Fail(__LINE__, 0, kNoState);
  TranslationState& st = *state;
  // A Load failure is returned as is, without being logged again here.
  int32_t r = st.fields->Load(ctx, st);
  if (r != 0) return r;
  if (ctx.recordKind == 4 && ctx.fieldListFromSideA == 1 && ctx.secondPass == 0 && ctx.sessionKind != 10) {
    st.leaveOutCompleted = true;
  }
  try {
    // Negative sizes from the data source become 0. The value buffer gets at least one byte, so
    // the NUL of an empty value always fits.
    st.recordBuffer.assign(size_t(std::max(st.data->recordBufferSize, 0)), '\0');
    st.value.assign(size_t(std::max(st.data->valueBufferSize, 1)), '\0');
    st.third.assign(size_t(std::max(st.data->thirdBufferSize, 0)), '\0');
  } catch (const std::bad_alloc&) {
    // The log entry carries the value buffer size that was asked for.
    return Fail(__LINE__, st.data->valueBufferSize, 4003);
  }
  // Direction 1 opens only pass 1, counts the records and ends with passMode 2. Pass 2 below is
  // never opened on this path.
  if (ctx.direction == 1) {
    if (ctx.sessionKind == 10 && ctx.reconcileMode == 8 && !st.data->canReconcile) return Fail(__LINE__, 8, kNothingToImport);
    if (ctx.sessionKind == 20) {
      // The cleanse pass runs before phase 36 starts, and only on a second pass with neither flag
      // set.
      if (ctx.secondPass && !(ctx.settingsFlags & 0x100000) && !(ctx.moreFlags & 0x20)) {
        r = CleansePass(ctx);
        if (r != 0) return r;
      }
      r = CVTIFStartNextPhase(&ctx, 36);
      if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
    }
    // With flag 0x20000 set, a target data file that does not exist is logged by its path.
    if ((ctx.settingsFlags & 0x20000) && !platform::fs::attributes(ctx.targetDataPath).exists) {
      return FailS(__LINE__, ctx.targetDataPath, kNothingToImport);
    }
    r = OpenDataSource(ctx, st, 1);
    // Cancel and 4128 are handed back without being logged.
    if (r == kCancelled || r == 4128) return r;
    if (r != 0) return Fail(__LINE__, 1, r);
    r = st.data->CountRecords(ctx, st);
    if (r != 0) return Fail(__LINE__, 1, r);
    // A count of zero or less is logged with that count as nothing to import.
    if (st.recordCount < 1) return Fail(__LINE__, st.recordCount, kNothingToImport);
    ctx.expectedRecords = st.recordCount;
    SendProgress(ctx, 15, ctx.recordsHandled, st.recordCount);
    st.passMode = 2;
    return 0;
  }
  // Session kind 0 creates the store and may preload it through pass 1. Whatever happens to pass
  // 1, reconcile is set afterwards and pass 2 is opened.
  if (ctx.sessionKind == 0) {
    r = DefineFields(ctx);
    if (r != 0) return r;
    // Preloading is skipped after Cancel set stopped, and in reconcile mode 8 when the source
    // cannot reconcile.
    if (!stopped && !(ctx.reconcileMode == 8 && !st.data->canReconcile)) {
      r = OpenDataSource(ctx, st, 1);
      if (r == kCancelled) return r;
      // A failure to open pass 1 is logged but does not stop Open: with the count set to zero, the
      // session still reaches reconcile and pass 2.
      if (r != 0) {
        Fail(__LINE__, 1, r);
        st.recordCount = 0;
      } else {
        r = st.data->CountRecords(ctx, st);
        if (r != 0) return Fail(__LINE__, 1, r);
        if (st.recordCount > 0) {
          // passMode 3 marks the preload. Any Preload result other than cancel is dropped, and
          // pass 1 is closed anyway.
          st.passMode = 3;
          r = Preload(ctx);
          if (r == kCancelled) return r;
        }
        r = st.data->ClosePass(ctx, st);
        if (r != 0) return Fail(__LINE__, 1, r);
      }
    }
    r = CVTIFSetReconcile(&ctx, ctx.reconcileMode);
    if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  }
  r = OpenDataSource(ctx, st, 2);
  if (r == kCancelled) return r;
  if (r != 0) return Fail(__LINE__, 2, r);
  st.passMode = 1;
  return 0;
}

// Each call reads one record from the data source into the engine, and on success moves the source
// on to the next record.
int32_t CCVTrans::ExportNextRecord(TranslatorEnv& ctx) {
  if (state == nullptr) return Fail(__LINE__, 0, kNoState);
  TranslationState& st = *state;
  CurrentRepeat current(st);
  RepeatRecord& repeat = current.repeat;
  int32_t r = 0;
  // BeginRecordSet runs only on the first call of a pass; startOfPass is set again when the
  // records run out. If it fails, nothing is read and its code is handled below.
  if (startOfPass) {
    r = st.data->BeginRecordSet(ctx, st);
    startOfPass = false;
  }
  if (r == 0) {
    r = st.data->ReadNextRecord(ctx, st);
    // At the end of one record set, this moves to the next set and reads again, for at most a
    // million sets. In ReadMode 2 or more, the source is advanced first, because its reads do not
    // advance by themselves.
    for (int guard = 0; r == kEndOfRecordSet && guard < 1000000; ++guard) {
      if (st.data->ReadMode() >= 2) st.data->NextRecord(ctx, st);
      st.data->EndRecordSet(ctx, st);
      st.data->BeginRecordSet(ctx, st);
      r = st.data->ReadNextRecord(ctx, st);
    }
  }
  auto next = [&]() -> int32_t {
    // Skip codes from the advance pass through unlogged; any other failure is logged.
    const int32_t n = st.data->NextRecord(ctx, st);
    if (n == 0 || IsSkip(n)) return n;
    return Fail(__LINE__, 0, n);
  };
  int32_t result;
  if (r == 0) {
    // With uniqueIdsOnly set, only _UniqueID is put and no field values are read. The explicit
    // advance is needed only when ReadNextRecord does not advance by itself.
    if (ctx.uniqueIdsOnly != 0) {
      const int32_t p = CVTIFPutField(&ctx, "_UniqueID", st.uniqueId.c_str(), static_cast<int32_t>(st.uniqueId.size()));
      result = p != 0 ? Fail(__LINE__, p, p) : (st.data->ReadMode() >= 2 ? next() : 0);
    } else {
      r = st.rec->ReadRecord(ctx, st);
      // A skipped record still advances. The skip code is the result unless the advance itself
      // fails.
      if (IsSkip(r)) {
        const int32_t n = next();
        result = n != 0 ? n : r;
      } else if (r != 0) {
        result = r;  // reported where it was found
      } else {
        result = 0;
        // When the export source was counted in Open (passMode 2), the repeat goes into the store
        // through StoreRepeatIo, and a failure there is only logged. In session kind 0, the image
        // goes into _repBasic, plus _repExcl when there are exclusions.
        if (st.hasRepeat || IsRepeating(repeat)) {
          const std::string startName = FieldNameAt(st, st.startDateIndex), endName = FieldNameAt(st, st.endDateIndex);
          if (st.passMode == 2) {
            StoreRepeatIo io(ctx);
            if (PutRepeat(ctx, repeat, startName.c_str(), endName.c_str(), io) != 0) {
              cvutil::ReportErrorS(internal::kCcvSource, __LINE__, "CVPutRepeat failed", 4094);
            }
          } else if (ctx.sessionKind == 0) {
            const auto image = EncodeRepeatImage(repeat);
            int32_t p = CVTIFPutField(&ctx, "_repBasic", reinterpret_cast<const char*>(image.data()), int32_t(image.size()));
            if (p == 0 && !repeat.exclusions.empty()) {
              const std::string list = internal::EncodeExclusions(repeat.exclusions);
              p = CVTIFPutField(&ctx, "_repExcl", list.data(), static_cast<int32_t>(list.size()));
            }
            if (p != 0) result = Fail(__LINE__, p, p);
          }
        }
        // The completer's values replace those of the marked fields. A completer that is not in
        // use is logged as 4031 and stops the loop.
        if (result == 0 && st.fields->autoCleansing && st.fields->completer) {
          TraceLine(ctx, "AutoCleansed field values");
          for (const auto& f : st.fields->fields) {
            if (!f || !f->markedForCleansing) continue;
            std::string completed;
            const int32_t g = st.fields->completer->Get(f->completerField, completed);
            if (g == kCompleterNotInUse) {
              result = Fail(__LINE__, g, 4031);
              break;
            }
            result = f->PutValue(ctx, st, completed.c_str(), static_cast<int32_t>(completed.size()));
            if (result != 0) break;
            TraceLine(ctx, internal::FormatFieldLine(ctx, *f, completed.c_str()).c_str());
          }
        }
        // The source is advanced only when the whole record succeeded.
        if (result == 0) result = next();
      }
    }
  } else if (r == kNoMoreRecordsCode) {
    st.data->EndRecordSet(ctx, st);
    startOfPass = true;
    return r;
  } else if (r == kUnreadableRecord) {
    // An unreadable record gets a summary line and becomes skip code 7, unless the summary write
    // fails.
    const int32_t w = WriteSummaryLine(ctx, 4564, ctx.recordTitle);
    result = w != 0 ? w : 7;
  } else {
    result = r;
  }
  // A skipped record turns a read action into a skip action.
  if (IsSkip(result) && ctx.recordAction == kActionRead) ctx.recordAction = kActionSkip;
  return result;
}

int32_t CCVTrans::ImportRecord(TranslatorEnv& ctx) {
  if (state == nullptr) return Fail(__LINE__, 0, kNoState);
  TranslationState& st = *state;
  st.hasRepeat = false;
  RepeatRecord repeat;
  // 4007 is taken as the item having no repeat; any other failure is logged.
  int32_t r = internal::FetchRepeat(ctx, repeat, internal::RepeatSource::Incoming);
  if (r != 0 && r != 4007) return Fail(__LINE__, r, r);
  const bool none = r == 4007;
  st.repeat = &repeat;
  // There are three ways through: a plain write, the item written whole with its repeat, or the
  // item split into single items.
  if (none || !IsRepeating(repeat)) {
    r = WriteAndCleanseRecord(ctx, &repeat);
  } else if (ctx.secondPass != 0 || st.data->CanStoreRepeat(ctx, st) != kSplitIntoSingles) {
    st.hasRepeat = true;
    r = WriteAndCleanseRecord(ctx, &repeat);
  } else {
    // The session's range bounds the occurrences (and the count table from context version 26 on); older
    // sessions get up to a thousand single items rather than only the first.
    OccurrenceIo io(ctx, st);
    r = FanOut(ctx, io, repeat, kSingleItemsLimit);
  }
  // The local repeat dies when this method returns, so the pointer to it is cleared first.
  st.repeat = nullptr;
  return r;
}

int32_t CCVTrans::WriteAndCleanseRecord(TranslatorEnv& ctx, RepeatRecord* repeat) {
  // In the finish phase the record is written without any cleanse. This test comes before the
  // state check, and WriteRecord makes that check itself.
  if (ctx.phase == kPhaseFinish) return WriteRecord(ctx, repeat);
  if (state == nullptr) return Fail(__LINE__, 0, kNoState);
  TranslationState& st = *state;
  st.repeat = repeat;
  TraceLine(ctx, "");
  TraceLine(ctx, "Cleansing Record");
  AppointmentTimeCompleter* completer = st.fields->autoCleansing ? st.fields->completer.get() : nullptr;
  if (completer != nullptr) {
    TraceLine(ctx, "Uncleansed field values");
    // All marked values go into the completer first, so it can complete times across fields before
    // the second loop reads them back.
    for (const auto& f : st.fields->fields) {
      if (!f || !f->markedForCleansing) continue;
      const int32_t g = CleanseValue(ctx, st, *f);
      if (g != 0) return g;
      const std::string value(st.value.data(), size_t(std::max(st.valueLength, 0)));
      if (completer->Put(f->completerField, value.c_str()) == kCompleterNotInUse) return Fail(__LINE__, kCompleterNotInUse, 4031);
      TraceLine(ctx, internal::FormatFieldLine(ctx, *f, (value + "-uncleansed").c_str()).c_str());
    }
    TraceLine(ctx, "End of uncleansed field values");
  }
  // BeginCleanse and EndCleanse bracket the field loop, and PutStore follows only when EndCleanse
  // succeeds.
  int32_t r = st.data->BeginCleanse(ctx, st);
  if (r != 0) return Fail(__LINE__, r, r);
  for (const auto& f : st.fields->fields) {
    if (!f) continue;
    // The repeat fields are written after the loop, and the id fields are never cleansed or
    // written back.
    if (f.get() == st.fields->repBasic || f.get() == st.fields->repExcl) continue;
    if (f->name == "_RecordID" || f->name == "_UniqueID" || f->name == "_Delta") continue;
    if (st.data->leaveUnmappedOut && !f->mapped && f->source != 2) continue;
    if (completer != nullptr && f->markedForCleansing) {
      std::string completed;
      if (completer->Get(f->completerField, completed) == kCompleterNotInUse) return Fail(__LINE__, kCompleterNotInUse, 4031);
      SetValueText(st, completed);
    } else {
      r = CleanseValue(ctx, st, *f);
      if (r != 0) return r;
    }
    // CleanseField edits the value in place and may change its length, within the buffer's size.
    // On failure the failure is logged, the old length is kept, and the record goes on. For
    // example, a length of 12 reported with an 8-byte buffer is clamped to 8.
    const int32_t before = st.valueLength;
    int32_t length = before;
    if (st.data->CleanseField(ctx, st, *f, st.value.data(), length, static_cast<int32_t>(st.value.size())) != 0) {
      Fail(__LINE__, 0, kConversionFailed);
      length = before;
    }
    length = std::clamp<int32_t>(length, 0, static_cast<int32_t>(st.value.size()));
    // A field that was empty and stays empty is not written. A field that goes from 5 characters
    // to 0 is written, which clears it.
    if (length != 0 || before != 0) {
      r = CVTIFPutField(&ctx, f->name.c_str(), st.value.data(), length);
      if (r != 0) return FailS(__LINE__, f->name.c_str(), kStoreCallFailed);
      std::string shown(st.value.data(), size_t(length));
      TraceLine(ctx, internal::FormatFieldLine(ctx, *f, shown.c_str()).c_str());
    }
  }
  // hasRepeat is cleared first, so it cannot carry over to the next record. The capacity given is
  // the current length, so the cleanse cannot lengthen the image or the list.
  if (st.hasRepeat && st.fields->repBasic != nullptr && repeat != nullptr) {
    st.hasRepeat = false;
    const std::vector<int32_t> exclusions = repeat->exclusions;
    const auto image = EncodeRepeatImage(*repeat);
    std::vector<char> value(image.begin(), image.end());
    int32_t length = static_cast<int32_t>(value.size());
    if (st.data->CleanseField(ctx, st, *st.fields->repBasic, value.data(), length, length) != 0) {
      Fail(__LINE__, 0, kConversionFailed);
    }
    r = CVTIFPutField(&ctx, "_repBasic", value.data(), std::clamp<int32_t>(length, 0, int32_t(value.size())));
    if (r == 0 && !exclusions.empty() && st.fields->repExcl != nullptr) {
      std::string list = internal::EncodeExclusions(exclusions);
      int32_t n = static_cast<int32_t>(list.size());
      if (st.data->CleanseField(ctx, st, *st.fields->repExcl, list.data(), n, n) != 0) Fail(__LINE__, 0, kConversionFailed);
      r = CVTIFPutField(&ctx, "_repExcl", list.data(), std::clamp<int32_t>(n, 0, int32_t(list.size())));
    }
    if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  }
  r = st.data->EndCleanse(ctx, st);
  if (r != 0) return Fail(__LINE__, r, r);
  return PutStore(ctx, st);
}

// The lambda lets each step leave early, while the store close, the pass close and the buffer
// release below still run.
int32_t CCVTrans::Close(TranslatorEnv& ctx) {
  if (state == nullptr) return Fail(__LINE__, 0, kNoState);
  TranslationState& st = *state;
  int32_t result = 0;
  // Only an uncancelled session with no end result yet and with its objects in place gets the
  // chooser, end of load, fan-out and outcomes.
  if (st.data != nullptr && st.fields != nullptr && ctx.fieldListFromSideA == 0 && !st.cancelled && ctx.endResult == 0) {
    [&] {
      if ((ctx.settingsFlags & 0x10000) && (ctx.sessionKind == 0 || (ctx.sessionKind == 30 && ctx.secondPass == 0))) {
        const int32_t r = RunRecordChooser(ctx);
        if (r != 0) {
          result = r;
          return;
        }
      }
      // Session kind 40 skips the end of load. A cancel there leaves at once, without the fan-out
      // or outcomes.
      if (ctx.sessionKind != 40) {
        const int32_t r = CVTIFEndLoad(&ctx);
        if (r == kCancelled) {
          result = r;
          return;
        }
        if (r != 0 && result == 0) result = Fail(__LINE__, r, kStoreCallFailed);
      }
      // On the second pass, the recurring items are fanned out only for record kinds 0 and 4 and
      // only when flag 0x100000 is clear.
      if (ctx.secondPass != 0 && !(ctx.settingsFlags & 0x100000) && (ctx.recordKind == 0 || ctx.recordKind == 4)) {
        const int32_t r = FanOutRecurringItems(ctx);
        if (r == kCancelled) {
          result = r;
          return;
        }
        if (r != 0) {
          if (result == 0) result = r;
          // The fan-out stopped somewhere inside the store: the outcome pass starts from the top again.
          CVTIFStartNextPhase(&ctx, 52);
          CVTIFSetPositionAboveTopRecord(&ctx);
        }
      }
      // The outcomes are processed even after an end-of-load failure; the first failure stays the
      // result.
      const int32_t r = ProcessOutcomes(ctx);
      if (r != 0 && result == 0) result = r;
    }();
  }
  // The store is closed only in session kind 0, the kind in which DefineFields created it during
  // Open.
  if (ctx.fieldListFromSideA == 0 && st.fields != nullptr && ctx.sessionKind == 0) {
    const int32_t r = CVTIFClose(&ctx);
    if (r != 0 && result == 0) result = Fail(__LINE__, r, kStoreCallFailed);
  }
  // The first failure becomes the session's end result, narrowed to 16 bits, unless one is already
  // set.
  if (ctx.endResult == 0 && result != 0) ctx.endResult = static_cast<int16_t>(result);
  if (st.data != nullptr) {
    // A ClosePass failure replaces any earlier result.
    const int32_t r = st.data->ClosePass(ctx, st);
    if (r != 0) result = Fail(__LINE__, r, r);
  }
  st.recordBuffer.clear();
  st.value.clear();
  st.third.clear();
  return result;
}

int32_t CCVTrans::Cancel(TranslatorEnv& ctx) {
  // stopped keeps Open from entering the preload (see the test before pass 1). A cancel answer
  // from the source comes back unlogged.
  stopped = true;
  if (state == nullptr || state->data == nullptr) return 0;
  const int32_t r = state->data->Cancel(ctx, *state);
  return r == 0 || r == kCancelled ? r : Fail(__LINE__, r, r);
}

int32_t CCVTrans::DefineFields(TranslatorEnv& ctx) {
  if (state == nullptr) return Fail(__LINE__, 0, kNoState);
  TranslationState& st = *state;
  // A field counts as defined unless the source leaves unmapped fields out and the field is
  // unmappedOrdinary. The count and the definitions use the same test, so they agree.
  auto defined = [&](const CCVField& f) { return !(st.data->leaveUnmappedOut && f.unmappedOrdinary); };
  int32_t count = 0;
  for (const auto& f : st.fields->fields) count += f && defined(*f);
  int32_t r = CVTIFCreate(&ctx, resourceModule, count);
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  for (const auto& f : st.fields->fields) {
    if (!f || !defined(*f)) continue;
    // Field numbers are narrowed to 16 bits.
    r = CVTIFDefFieldN(&ctx, static_cast<int16_t>(f->number), 0);
    if (r != 0) return FailS(__LINE__, f->name.c_str(), kStoreCallFailed);
  }
  return 0;
}

// This is called only from Open, after the state check there, and it exports every source record
// into the store.
int32_t CCVTrans::Preload(TranslatorEnv& ctx) {
  TranslationState& st = *state;
  SendProgress(ctx, 20, 0, 0);
  TraceLine(ctx, "");
  TraceLine(ctx, "Preloading TIF database");
  int32_t r = 0;
  for (;;) {
    r = ExportNextRecord(ctx);
    if (r == kNoMoreRecordsCode) break;
    // Odd skip codes drop the record, while 2, 4 and 6 are still stored. For example, 3 is dropped
    // and 2 is put. Any other code stops the preload and is returned.
    if (IsSkip(r) && (r & 1)) continue;
    if (r != 0 && r != 2 && r != 4 && r != 6) break;
    r = PutStore(ctx, st);
    if (r != 0) return r;
    SendProgress(ctx, 2, ++ctx.recordsCounted, st.recordCount);
    if (PumpMessages(ctx) == kCancelled) {
      st.cancelled = true;
      return kCancelled;
    }
  }
  SendProgress(ctx, 21, 0, 0);
  TraceLine(ctx, "");
  TraceLine(ctx, "TIF database loaded. Translation begins.");
  // The end of the records means a finished preload, so it becomes 0.
  return r == kNoMoreRecordsCode ? 0 : r;
}

int32_t CCVTrans::ProcessOutcomes(TranslatorEnv& ctx) {
  TranslationState& st = *state;
  int32_t count = 0;
  int32_t r = CVTIFHowManyRecords(&ctx, &count);
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  st.recordCount = count;
  SendProgress(ctx, 20, 0, 0);
  // A record whose write failed has been rejected with its code: the pass goes on with the next record, so
  // the outcomes of the records after it are still carried out; the first failure is the pass's result.
  int32_t firstFailure = 0;
  // The loop allows count+1 reads, so the read after the last record can report the end. With 3
  // records, the fourth call ends the loop.
  for (int32_t n = 0; n <= count; ++n) {
    r = ProcessOutcome(ctx);
    if (r == kNoMoreRecords || r == kCancelled) break;
    // Codes outside 0..7 are failures: the first one is kept, and the pass goes on.
    if (r < 0 || r > 7) {
      if (firstFailure == 0) firstFailure = r;
      r = 0;
    }
    SendProgress(ctx, 2, 0, count);
    if (PumpMessages(ctx) == kCancelled) {
      st.cancelled = true;
      r = kCancelled;
      break;
    }
    // The store advances after every record, failed ones included.
    CVTIFNextRecord(&ctx);
  }
  if (r == kNoMoreRecords) r = 0;
  if (r == 0) r = firstFailure;
  SendProgress(ctx, 21, 0, 0);
  return r;  // failures were reported where they were found
}

int32_t CCVTrans::ProcessOutcome(TranslatorEnv& ctx) {
  TranslationState& st = *state;
  CurrentRepeat current(st);
  RepeatRecord& repeat = current.repeat;
  int32_t r = CVTIFReadRecord(&ctx);
  if (r == kNoMoreRecords) return r;
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  uint32_t flags = 0;
  r = CVTIFGetOutcome(&ctx, &flags);
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  const int32_t action = WriteActionOfOutcome(flags);
  // The ids are cleared before the write, so the previous record's unique id can never be accepted
  // with this one.
  st.recordId = -1;
  st.recordIdText.clear();
  st.uniqueId.clear();
  if (action < 0) {
    // A bad outcome is logged, then rejected below with kBadOutcome.
    r = Fail(__LINE__, static_cast<int32_t>(flags), kBadOutcome);
  } else {
    st.writeAction = static_cast<int16_t>(action);
    if (action == kWriteAdd || action == kWriteAddNew || action == kWriteUpdate) {
      // The repeat is fetched only for record kinds 0 and 4. hasRepeat is set only when the source
      // answers 0, meaning it stores the repeat itself.
      if (ctx.recordKind == 0 || ctx.recordKind == 4) {
        const int32_t f = internal::FetchRepeat(ctx, repeat);
        if (f != 0 && f != 4007) return Fail(__LINE__, f, f);
        if (f == 0 && IsRepeating(repeat) && st.data->CanStoreRepeat(ctx, st) == 0) st.hasRepeat = true;
      }
      r = st.rec->WriteRecord(ctx, st);
    } else if (action == kWriteNone) {
      r = st.rec->WriteRecord(ctx, st);
    } else if (action == kWriteDelete) {
      r = st.rec->DeleteRecord(ctx, st);
    } else {
      // The mark's result is returned directly, skip codes included.
      return st.rec->MarkRecord(ctx, st);  // a mark is neither accepted nor rejected
    }
  }
  if (r == 0) {
    // The unique id goes with the acceptance only when the layout has one and the write filled it
    // in. A failed acceptance is logged.
    const bool withId = st.hasUniqueId && !st.uniqueId.empty();
    r = CVTIFAcceptOutcome(&ctx, withId ? st.uniqueId.c_str() : nullptr);
    if (r != 0) r = Fail(__LINE__, r, r);
  } else if (r != kNoMoreRecords) {
    CVTIFRejectOutcome(&ctx, r);
  }
  // A skipped record has already been rejected with its skip code; it returns as 0 so the outcome
  // loop counts it as done.
  if (IsSkip(r)) r = 0;
  return r;
}

// This is used in the finish phase. A failure is rejected, success is accepted, and a skip is
// neither, returning 0.
int32_t CCVTrans::WriteRecord(TranslatorEnv& ctx, RepeatRecord* repeat) {
  if (state == nullptr) return Fail(__LINE__, 0, kNoState);
  TranslationState& st = *state;
  st.repeat = repeat;
  st.recordId = -1;
  st.recordIdText.clear();
  st.uniqueId.clear();
  int32_t r = st.rec->WriteRecord(ctx, st);
  if (r != 0 && !IsSkip(r)) {
    CVTIFRejectOutcome(&ctx, r);
  } else if (r == 0) {
    const bool withId = st.hasUniqueId && !st.uniqueId.empty();
    r = CVTIFAcceptOutcome(&ctx, withId ? st.uniqueId.c_str() : nullptr);
    if (r != 0) r = Fail(__LINE__, r, r);
  }
  st.repeat = nullptr;
  return IsSkip(r) ? 0 : r;
}

int32_t CCVTrans::FanOutRecurringItems(TranslatorEnv& ctx) {
  TranslationState& st = *state;
  int32_t r = CVTIFStartNextPhase(&ctx, 51);
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  // At most kFanOutPassCap records are looked at, and cancelling is checked before each one.
  for (int32_t n = 0; n < kFanOutPassCap; ++n) {
    if (PumpMessages(ctx) == kCancelled) {
      st.cancelled = true;
      return kCancelled;
    }
    r = CVTIFNextRecord(&ctx);
    if (r == kNoMoreRecords) break;
    if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
    uint32_t flags = 0;
    // Only records whose outcome carries 0x2 or 0x10 are considered; WriteActionOfOutcome maps
    // these to add-new or update. An outcome that cannot be read is passed over.
    if (CVTIFGetOutcome(&ctx, &flags) != 0 || !(flags & 0x12)) continue;
    r = CVTIFItemIsRecurring(&ctx);
    if (r == 0) continue;
    // The recurring test must answer 0 or 1; any other answer is a failure.
    if (r != 1) return Fail(__LINE__, r, kStoreCallFailed);
    CVTIFReadRecord(&ctx);
    RepeatRecord repeat;
    r = internal::FetchRepeat(ctx, repeat);
    if (r == 4007) continue;
    if (r != 0) return Fail(__LINE__, r, r);
    st.repeat = &repeat;
    // The source sees the repeat only for this question, and the pointer is cleared right after.
    const int32_t answer = st.data->CanStoreRepeat(ctx, st);
    st.repeat = nullptr;
    if (answer != 0 && answer != kSplitIntoSingles) return Fail(__LINE__, answer, answer);
    // The item is fanned with 1 when the source asks for it to be split into singles, else with 0.
    CVTIFFanItem(&ctx, answer == kSplitIntoSingles ? 1 : 0);
  }
  // Like the failure path in Close, this ends in phase 52, positioned above the top record, ready
  // for the outcome pass.
  r = CVTIFStartNextPhase(&ctx, 52);
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  CVTIFSetPositionAboveTopRecord(&ctx);
  return 0;
}

int32_t CCVTrans::CleansePass(TranslatorEnv& ctx) {
  // The flag holds only while the pass runs. Restore clears it on every return, early failures
  // included.
  ctx.settingsFlags |= 0x1000000;
  struct Restore {
    TranslatorEnv& ctx;
    ~Restore() { ctx.settingsFlags &= ~0x1000000u; }
  } restore{ctx};
  int32_t r = CVTIFStartNextPhase(&ctx, 32);
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  int32_t count = 0;
  r = CVTIFHowManyRecords(&ctx, &count);
  if (r != 0) return Fail(__LINE__, r, kStoreCallFailed);
  SendProgress(ctx, 20, 0, 0);
  for (;;) {
    r = CleanseNextRecord(ctx);
    // Any nonzero result ends the loop; the end of the records then becomes 0.
    if (r != 0) break;
    SendProgress(ctx, 2, 0, count);
    if (PumpMessages(ctx) == kCancelled) {
      state->cancelled = true;
      r = kCancelled;
      break;
    }
  }
  if (r == kNoMoreRecords) r = 0;
  SendProgress(ctx, 21, 0, 0);
  return r;
}

int32_t CCVTrans::CleanseNextRecord(TranslatorEnv& ctx) {
  int32_t r = CVTIFReadNextRecord(&ctx);
  // Running out of records and cancelling pass through unlogged, and other read failures are
  // logged.
  if (r != 0) return r == kNoMoreRecords || r == kCancelled ? r : Fail(__LINE__, r, r);
  RepeatRecord repeat;
  const int32_t f = internal::FetchRepeat(ctx, repeat);
  if (f != 0 && f != 4007) Fail(__LINE__, f, f);
  // hasRepeat follows the fetched repeat, so WriteAndCleanseRecord writes the repeat fields only
  // for a repeating item.
  state->hasRepeat = f == 0 && IsRepeating(repeat);
  r = WriteAndCleanseRecord(ctx, &repeat);
  // The local repeat dies on return, so the state's pointer to it is cleared first.
  state->repeat = nullptr;
  return r;
}

}  // namespace translator
