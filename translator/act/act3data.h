// File: translator/act/act3data.h
// CAct3Data: the contact-manager translator's data source, the CCVData that CCVTrans drives. It owns the
// database object CAct3Api and decides what is read and written and in which form: the login (asking for name
// and password once when the stored ones are refused), the lookup query from the session's address filter,
// unchanged records reported by unique id alone, only the changed fields of an updated contact, and the values
// the contact manager keeps (priorities, phones, dates, names). Field problems are noted for the session
// summary; they never fail the record.
//
// Results follow CCVTrans: 0; 1..7 a record skipped or not written; 4006 no more records; 4017 cancelled (never
// logged); anything else logged once where it was found (source "dev\\cvxact3\\act3data", or CAct3Api's own
// when the database object found it) and returned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/module/module.h"
#include "translator/act/act3api.h"
#include "translator/act/act_settings.h"
#include "translator/runtime/ccv_trans.h"

namespace translator::act {

// The largest field value handed to the engine; a longer one is cut and noted (4010).
inline constexpr int32_t kValueLimit = 36864;

class CAct3Data : public CCVData {
 public:
  // Reads the settings of the pass (the system-named file); resources is the resource library (string 1003
  // names the default record, 1006 the refused delete, and the login prompt's dialog).
  CAct3Data(TranslatorEnv& env, platform::module::Handle resources);
  // Writes the user name and the enciphered password back.
  ~CAct3Data() override;

  // Hands the highest change stamp seen to the context and closes the database.
  int32_t CloseDatabase(TranslatorEnv& env, TranslationState& st);

  int32_t OpenPass(TranslatorEnv& env, TranslationState& st, int32_t pass) override;
  int32_t ClosePass(TranslatorEnv&, TranslationState&) override { return 0; }
  int32_t Open(TranslatorEnv& env, TranslationState& st) override;
  int32_t Cancel(TranslatorEnv&, TranslationState&) override { return 0; }
  int32_t CountRecords(TranslatorEnv& env, TranslationState& st) override;
  int32_t ReadNextRecord(TranslatorEnv& env, TranslationState& st) override;
  int32_t NextRecord(TranslatorEnv& env, TranslationState& st) override;
  int32_t BeginWrite(TranslatorEnv& env, TranslationState& st, int16_t action, int32_t recordId) override;
  int32_t EndWrite(TranslatorEnv& env, TranslationState& st, int16_t action, int32_t recordId) override;
  int32_t DeleteRecord(TranslatorEnv& env, TranslationState& st) override;
  int32_t ReadField(TranslatorEnv& env, TranslationState& st, CCVField& field) override;
  int32_t WriteField(TranslatorEnv& env, TranslationState& st, CCVField& field) override;
  int32_t CanStoreRepeat(TranslatorEnv& env, TranslationState& st) override;
  int32_t PutRepeat(TranslatorEnv& env, TranslationState& st) override;
  int32_t GetRepeat(TranslatorEnv& env, TranslationState& st) override;
  int32_t ReadRecordId(TranslatorEnv& env, TranslationState& st, CCVField& field) override;
  int32_t ReadUniqueId(TranslatorEnv& env, TranslationState& st, CCVField& field) override;
  int32_t ReadDelta(TranslatorEnv& env, TranslationState& st, CCVField& field) override;
  int32_t MarkRecord(TranslatorEnv&, TranslationState&) override { return 0; }
  const char* ReadPhone(const char* text, std::vector<char>& third) override;
  const char* WritePhone(const char* text, std::vector<char>& third) override;
  const char* WriteKind10(const char* text, std::vector<char>& third) override;
  int32_t CleanseField(TranslatorEnv& env, TranslationState& st, CCVField& field, char* value, int32_t& length,
                       int32_t size) override;

  const ActSettings& settings() const { return settings_; }
  CAct3Api& api() { return *api_; }

 private:
  int32_t Log(int line, int32_t value, int32_t code) const;
  int32_t Login(TranslatorEnv& env);
  int32_t PutValue(TranslationState& st, const std::string& value);
  std::string ResourceText(uint32_t id) const;

  platform::module::Handle resources_ = nullptr;
  std::string settingsPath_;
  ActSettings settings_;
  std::unique_ptr<CAct3Api> api_;
  std::unique_ptr<AddJournal> adds_;  // the journal of the records the pass adds
  int32_t changeCode_ = 0;
  int32_t recordCount_ = 0;
  int32_t nextRecord_ = 1;
  bool fieldRead_ = false;
  bool updating_ = false;
  int32_t recordKind_ = 0;
};

}  // namespace translator::act
