// The field-name table and the value encodings.
#include "translator/act/act_fields.h"

#include <cstdio>

#include "platform/base/text.h"

namespace translator::act {

namespace {

// Ids repeat across the CF_, AF_ and NHF_ groups (UniqueID is 1 in each), and several
// pseudo-fields share 0 or 28. An id alone therefore does not identify a name.
struct FieldName {
  const char* name;
  int16_t id;
};

// In lookup order: pseudo-fields, CF_, CVF_, AF_, NHF_, NHVF_.
constexpr FieldName kFieldNames[] = {
    {"Notes", 0}, {"StartDate", 28}, {"StartTime", 28}, {"EndDate", 29}, {"EndTime", 29}, {"RelatedContact", 0},
    {"RelatedCompany", 0}, {"AlarmTime", 0}, {"AlarmDate", 0}, {"Completed", 0},
    {"CF_UniqueID", 1}, {"CF_EditTimestamp", 3}, {"CF_PublicPrivate", 5}, {"CF_Company", 25}, {"CF_Name", 26},
    {"CF_Address1", 27}, {"CF_Address2", 28}, {"CF_Address3", 29}, {"CF_City", 30}, {"CF_State", 31},
    {"CF_Zip", 32}, {"CF_Country", 33}, {"CF_IDStatus", 34}, {"CF_Phone", 35}, {"CF_Fax", 36},
    {"CF_HomePhone", 37}, {"CF_MobilePhone", 38}, {"CF_Pager", 39}, {"CF_Salutation", 40}, {"CF_LastMeet", 41},
    {"CF_LastReach", 42}, {"CF_LastAttempt", 43}, {"CF_LetterDate", 44}, {"CF_Unused1", 45}, {"CF_Title", 46},
    {"CF_Assistant", 47}, {"CF_LastResults", 48}, {"CF_ReferredBy", 49}, {"CF_User1", 50}, {"CF_User2", 51},
    {"CF_User3", 52}, {"CF_User4", 53}, {"CF_User5", 54}, {"CF_User6", 55}, {"CF_User7", 56}, {"CF_User8", 57},
    {"CF_User9", 58}, {"CF_User10", 59}, {"CF_User11", 60}, {"CF_User12", 61}, {"CF_User13", 62},
    {"CF_User14", 63}, {"CF_User15", 64}, {"CF_AltAddress1", 65}, {"CF_AltAddress2", 66}, {"CF_AltCity", 67},
    {"CF_AltState", 68}, {"CF_AltZip", 69}, {"CF_AltCountry", 70}, {"CF_AltPhone", 71}, {"CF_Name2", 72},
    {"CF_Title2", 73}, {"CF_Phone2", 74}, {"CF_Name3", 75}, {"CF_Title3", 76}, {"CF_Phone3", 77},
    {"CF_FirstName", 78}, {"CF_LastName", 79}, {"CF_Ext", 80}, {"CF_FaxExt", 81}, {"CF_AltPhoneExt", 82},
    {"CF_Phone2Ext", 83}, {"CF_Phone3Ext", 84}, {"CF_AsstTitle", 85}, {"CF_AsstPhone", 86}, {"CF_AsstExt", 87},
    {"CF_Department", 88}, {"CF_Spouse", 89}, {"CF_Creator", 90}, {"CF_UsersCompany", 91}, {"CF_Alt1Reach", 92},
    {"CF_Alt2Reach", 93}, {"CF_URL", 94}, {"CF_ContactType", 125},
    {"CVF_EmailAddress", 200}, {"CVF_Note", 201}, {"CVF_EmailLogon", 202}, {"CVF_EmailCarrier", 203},
    {"AF_UniqueID", 1}, {"AF_EditTimestamp", 3}, {"AF_PublicPrivate", 5}, {"AF_Type", 25}, {"AF_Priority", 26},
    {"AF_Regarding", 27}, {"AF_Details", 45}, {"AF_Duration", 30}, {"AF_TimelessStatus", 31}, {"AF_LeadTime", 32},
    {"AF_AlarmStatus", 33}, {"AF_BannerColor", 34}, {"AF_EmailStatus", 35}, {"AF_Recurring", 36},
    {"AF_ScheduledFor", 37}, {"AF_ScheduledBy", 38}, {"AF_GroupId", 39}, {"AF_FirstScheduledWith", 40},
    {"AF_ClearedStatus", 41}, {"AF_RecurringId", 42}, {"AF_Exceptions", 43}, {"AF_TotalInActivity", 100},
    {"AF_TotalDuration", 101},
    {"NHF_UniqueID", 1}, {"NHF_EditTimestamp", 3}, {"NHF_Type", 25}, {"NHF_Text", 26}, {"NHF_UserTime", 27},
    {"NHF_Attachment", 28}, {"NHF_ContactId", 29}, {"NHF_GroupId", 30}, {"NHF_ActivityId", 31},
    {"NHVF_RecordedDate", 200}, {"NHVF_RecordedTime", 201},
};

}  // namespace

// A linear scan with exact, case-sensitive comparison; the first match wins. For example,
// "CF_Name" gives 26, while "cf_name" gives kUnknownFieldName.
int32_t FieldIdOf(std::string_view name) {
  for (const FieldName& f : kFieldNames) {
    if (name == f.name) return f.id;
  }
  return kUnknownFieldName;
}

// Only the first character counts. "1" or "10" encode to "2", and "" or "0" encode to "1".
// Decoding maps these back, so "1" round-trips as "1" and anything else comes back as "0".
const char* EncodePublicPrivate(std::string_view value) { return !value.empty() && value[0] == '1' ? "2" : "1"; }
const char* DecodePublicPrivate(std::string_view serverValue) { return !serverValue.empty() && serverValue[0] == '2' ? "1" : "0"; }

const char* ActivityTypeOfKind(int32_t kind) {
  switch (kind) {
    case 0: return "1";
    case 4: return "2";
    case 7: return "0";
    default: return nullptr;
  }
}

// Digits accumulate until the value reaches 2, which bounds it however long the text is. "0" gives
// 0, "15" gives 15 and is capped to 2, "-1" is caught by the first check and gives 2, and "1a"
// stops at the letter and gives 1.
int32_t PriorityColorIndex(std::string_view priority) {
  if (priority.empty() || priority[0] < '0' || priority[0] > '9') return 2;
  int32_t value = 0;
  for (char c : priority) {
    if (c < '0' || c > '9' || value >= 2) break;
    value = value * 10 + (c - '0');
  }
  return value > 2 ? 2 : value;
}

// For a date whose parts are year 2024, month 3, day 5, the text is "20240305". The 16-byte buffer
// holds the eight digits and the terminating NUL.
std::string DateTextOf(DATE date) {
  auto parts = platform::automation::partsFromDate(date);
  if (!parts) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d%02d%02d", parts->year, parts->month, parts->day);
  return buf;
}

// Hour 9 and minute 5 give "0905"; seconds are dropped.
std::string TimeTextOf(DATE date) {
  auto parts = platform::automation::partsFromDate(date);
  if (!parts) return {};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d%02d", parts->hour, parts->minute);
  return buf;
}

// "EXT." is tried before "EXT" so that its period does not stay in the extension, and "X" comes
// last. For example, "555-1234 ext. 12" splits into "555-1234" and " 12": the blank after the
// marker is kept. The first occurrence of a marker anywhere in the text is used.
PhoneParts SplitPhone(std::string_view value) {
  const std::string upper = platform::text::toUpperAscii(value);
  for (std::string_view marker : {"EXT.", "EXT", "X"}) {
    const size_t at = upper.find(marker);
    if (at == std::string::npos) continue;
    std::string phone = upper.substr(0, at);
    if (!phone.empty() && phone.back() == ' ') phone.pop_back();
    return {phone, upper.substr(at + marker.size())};
  }
  return {upper, {}};
}

// Maps each phone field to its extension field by the table's ids. For example, CF_Phone 35 maps
// to CF_Ext 80, and CF_AsstPhone 86 maps to CF_AsstExt 87.
int16_t ExtensionFieldOf(int16_t phoneField) {
  switch (phoneField) {
    case 35: return 80;
    case 36: return 81;
    case 71: return 82;
    case 74: return 83;
    case 77: return 84;
    case 86: return 87;
    default: return 0;
  }
}

}  // namespace translator::act
