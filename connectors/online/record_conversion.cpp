// Field conversion between the engine and the online service's items, and the cleansing rules.
#include "connectors/online/record_conversion.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/text.h"

namespace online {

namespace model = cap::model;

namespace {

// Translator field numbers (the field tables' third column) the conversion treats specially.
enum FieldNumber : int32_t {
  // To-do list.
  kTaskSummary = 0, kTaskDescription = 1, kTaskDue = 2, kTaskPriority = 4,
  // Notes.
  kNoteCategory = 6, kNoteModifiedDate = 7, kNoteModifiedTime = 8, kNoteBody = 9,
  // Contacts.
  kContactNickname = 13, kContactCategory = 18,
  // Calendar.
  kApptSummary = 47, kApptType = 48, kApptStartDate = 49, kApptStartTime = 50, kApptEndDate = 51,
  kApptEndTime = 52, kApptAllDay = 53, kApptDescription = 55, kApptAlarmDate = 57, kApptAlarmTime = 58,
  kApptAlarm2Date = 59, kApptAlarm2Time = 60,
};

// The longest value the service keeps in a field, by section and a range of field numbers: a longer value is
// cut to it when cleansed. Fields with a rule of their own (below, Cleanser::cleanse) are not listed.
struct LengthLimit {
  int32_t section;
  int32_t first, last;  // field numbers
  size_t most;          // bytes
};
constexpr LengthLimit kLengthLimits[] = {
    {model::kSectionAppointments, kApptSummary, kApptSummary, 80},
    {model::kSectionAppointments, kApptDescription, kApptDescription, 2048},
    {model::kSectionContacts, 10, 12, 512},  // given, family and additional names
    {model::kSectionContacts, 14, 16, 512},  // company, title, e-mail
    {model::kSectionContacts, 19, 24, 512},  // phones
    {model::kSectionContacts, 26, 39, 512},  // addresses, other e-mail addresses, web pages
    {model::kSectionContacts, 40, 41, 8},    // birthday and anniversary dates
    {model::kSectionContacts, 42, 45, 512},  // custom fields
    {model::kSectionContacts, 46, 46, 8192}, // the note
    {model::kSectionTasks, kTaskSummary, kTaskSummary, 35},
    {model::kSectionTasks, kTaskDescription, kTaskDescription, 2048},
    {model::kSectionNotes, kNoteBody, kNoteBody, 5120},
};

// The length limit of a field, nullopt when it has none.
std::optional<size_t> lengthLimitOf(int32_t section, int32_t id) {
  for (const LengthLimit& l : kLengthLimits) {
    if (l.section == section && id >= l.first && id <= l.last) return l.most;
  }
  return std::nullopt;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int32_t toInt(std::string_view s, int32_t fallback) {
  int32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return fallback;
  return v;
}

std::string cut(std::string_view value, size_t most) {
  return std::string(value.substr(0, platform::text::cutLength(value, most)));
}

// The cut value when value is longer than most, else nullopt.
std::optional<std::string> atMost(std::string_view value, size_t most) {
  if (value.size() <= most) return std::nullopt;
  return cut(value, most);
}

std::optional<std::string> changedTo(std::string_view value, std::string wanted) {
  if (wanted == value) return std::nullopt;
  return wanted;
}

std::string_view beforeComma(std::string_view value) { return value.substr(0, value.find(',')); }

bool isCalendarDateId(int32_t id) {
  return id == kApptStartDate || id == kApptEndDate || id == kApptAlarmDate || id == kApptAlarm2Date;
}
bool isCalendarTimeId(int32_t id) {
  return id == kApptStartTime || id == kApptEndTime || id == kApptAlarmTime || id == kApptAlarm2Time;
}

// Minutes of a "HHMM…" time; nullopt when not four digits.
std::optional<int> minutesOf(std::string_view time) {
  if (time.size() < 4 || !isDigits(time.substr(0, 4))) return std::nullopt;
  return toInt(time.substr(0, 2), 0) * 60 + toInt(time.substr(2, 2), 0);
}

std::unique_ptr<model::CCAPProperty> propertyOfKind(int32_t kind) {
  switch (kind) {
    case model::CCAPProperty::kText: return std::make_unique<model::CCAPTextProperty>();
    case model::CCAPProperty::kDateTime: return std::make_unique<model::CCAPDateTimeProperty>();
    case model::CCAPProperty::kNumber: return std::make_unique<model::CCAPNumberProperty>();
    case model::CCAPProperty::kFlag: return std::make_unique<model::CCAPFlagProperty>();
    default: return nullptr;
  }
}

// Days from the civil date (proleptic Gregorian) to 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr int64_t kDay1900 = -25567;  // daysFromCivil(1900, 1, 1)

}  // namespace

int32_t onlineSectionOf(int32_t engineSectionType) {
  switch (engineSectionType) {
    case 0: return model::kSectionAppointments;
    case 3: return model::kSectionContacts;
    case 4: return model::kSectionTasks;
    case 6: return model::kSectionNotes;
    default: return 0;
  }
}

int32_t fieldNumberOf(std::string_view label) {
  // One to nine digits, then a point: asked for every field of every record, so read in one pass.
  int32_t number = 0;
  size_t i = 0;
  for (; i < label.size() && i < 10; ++i) {
    const char c = label[i];
    if (c == '.') break;
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  if (i == 0 || i > 9 || i >= label.size() || label[i] != '.') return -1;
  return number;
}

namespace {
const model::CAPFieldRow* rowIn(std::span<const model::CAPFieldRow> rows, std::string_view label) {
  int32_t number = fieldNumberOf(label);
  if (number < 0) return nullptr;
  // Rows are numbered from 1 in table order: row n is the nth, unless a table is written otherwise.
  if (number >= 1 && static_cast<size_t>(number) <= rows.size() && rows[number - 1].id == number) {
    return &rows[number - 1];
  }
  for (const model::CAPFieldRow& row : rows) {
    if (row.id == number) return &row;
  }
  return nullptr;
}
}  // namespace

const model::CAPFieldRow* rowOf(int32_t onlineSection, std::string_view label) {
  return rowIn(model::FieldRows(model::FieldTableFor(onlineSection)), label);
}

const model::CAPFieldRow* ItemProperties::rowOf(int32_t onlineSection, std::string_view label) const {
  // The table is the one reset() found for the section: its rows need not be found again for every field.
  if (onlineSection != section_ || rows_ == nullptr) return online::rowOf(onlineSection, label);
  return rowIn(rowSpan_, label);
}

std::string CalendarTypes::nameOf(std::string_view idText) const {
  if (!isDigits(idText) || idText.size() > 4) return "";
  int32_t id = toInt(idText, -1);
  if (id < 10 || id > 37) return "";
  return names[id - 10];
}

int32_t CalendarTypes::idOf(std::string_view name) const {
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && platform::text::equalNoCase(names[i], name)) return static_cast<int32_t>(10 + i);
  }
  return -1;
}

std::optional<int32_t> dayNumberOf(std::string_view text) {
  if (text.size() < 8 || !isDigits(text.substr(0, 8))) return std::nullopt;
  int y = toInt(text.substr(0, 4), 0), m = toInt(text.substr(4, 2), 0), d = toInt(text.substr(6, 2), 0);
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return std::nullopt;
  int64_t n = daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) - kDay1900;
  if (n < 0 || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

std::string dateOfDayNumber(int32_t day) {
  if (day < 0) return "";
  int64_t z = day + kDay1900 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[32];  // room for any int and unsigned, though a date needs 8
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(y), m, d);
  return buf;
}

namespace {

// The value for the engine of a row's property into out (nothing: the item has none); its error, 0 for none. out
// is assigned rather than made, so a reader that keeps one string for every field reuses its room.
int32_t valueInto(int32_t section, const model::CAPFieldRow* row, const model::CCAPProperty* property, bool allDay,
                  const CalendarTypes& types, std::string& out) {
  out.clear();
  if (!property || property->GetValue().empty()) return 0;
  const std::string& value = property->GetValue();
  const bool calendar = section == model::kSectionAppointments;
  const int32_t id = row->fieldNumber;
  switch (row->type) {
    case model::CCAPProperty::kText:
      if (calendar && id == kApptType) {
        out = types.nameOf(value);
        return 0;
      }
      out.assign(value);
      return 0;
    case model::CCAPProperty::kDateTime: {
      bool isDate = calendar ? isCalendarDateId(id) : (id == kTaskDue || id == kNoteModifiedDate);
      bool isTime = calendar ? isCalendarTimeId(id) : id == kNoteModifiedTime;
      if (isDate) {
        if (calendar && id == kApptEndDate && allDay) return 0;
        std::string_view date = std::string_view(value).substr(0, value.find('T'));
        if (date == "00000000") return 0;
        out.assign(date);
        return 0;
      }
      if (isTime) {
        if (calendar && allDay && (id == kApptStartTime || id == kApptEndTime)) return 0;
        size_t t = value.find('T');
        if (t == std::string::npos) return 0;
        std::string_view time = std::string_view(value).substr(t + 1, 4);
        if (!time.empty() && time[0] == 'Z') return 0;
        out.assign(time);
        return 0;
      }
      return kErrUnknownKind;
    }
    case model::CCAPProperty::kNumber:
      if (calendar) return 0;
      out.assign(value);
      return 0;
    case model::CCAPProperty::kFlag:
      out.assign(value);
      return 0;
    default:
      return kErrUnknownKind;
  }
}

ReadResult valueOf(int32_t section, const model::CAPFieldRow* row, const model::CCAPProperty* property, bool allDay,
                   const CalendarTypes& types) {
  ReadResult r;
  r.error = valueInto(section, row, property, allDay, types, r.value);
  if (r.error) r.value.clear();
  return r;
}

// The rows of a table by case-folded name (rows sharing a name in table order), built once per table.
struct FoldedRows {
  using Entry = std::pair<std::string, size_t>;
  struct ByName {
    bool operator()(const Entry& a, std::string_view b) const { return a.first < b; }
    bool operator()(std::string_view a, const Entry& b) const { return a < b.first; }
  };
  std::vector<Entry> byName;
  explicit FoldedRows(const model::CAPFieldRow* table) {
    const auto rows = model::FieldRows(table);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].name) byName.emplace_back(platform::text::toLowerAscii(rows[i].name), i);
    }
    std::stable_sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
};

const FoldedRows* foldedRowsOf(const model::CAPFieldRow* table) {
  static const FoldedRows kTables[] = {FoldedRows(model::kContactFields), FoldedRows(model::kTaskFields),
                                       FoldedRows(model::kAppointmentFields), FoldedRows(model::kNoteFields)};
  static const model::CAPFieldRow* const kKeys[] = {model::kContactFields, model::kTaskFields,
                                                    model::kAppointmentFields, model::kNoteFields};
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    if (kKeys[i] == table) return &kTables[i];
  }
  return nullptr;
}

}  // namespace

ReadResult readField(int32_t section, const model::CCAPItem& item, std::string_view label, bool allDay,
                     const CalendarTypes& types) {
  const model::CAPFieldRow* row = rowOf(section, label);
  if (!row) return {"", kErrUnknownField};
  return valueOf(section, row, item.FindProperty(row->name), allDay, types);
}

void ItemProperties::reset(int32_t section, const model::CCAPItem* item) {
  item_ = item;
  section_ = section;
  rows_ = model::FieldTableFor(section);
  rowSpan_ = model::FieldRows(rows_);
  byRow_.assign(rowSpan_.size(), nullptr);
  const FoldedRows* folded = foldedRowsOf(rows_);
  if (!item || !folded) return;
  // The names met are kept per table, and only so many (an item's names are its table's, but a list could
  // bring others).
  if (seenFor_ != rows_ || seen_.size() > kSeenNames) {
    seen_.clear();
    seenFor_ = rows_;
  }
  for (const auto& p : *item) {
    const char* name = p->GetName();
    if (!name) continue;
    // A property's name is the one stored copy of its text, kept for the life of the process (CCAPProperty's
    // SetName): the rows a name matches are looked up once per text and then found by its address.
    auto seen = std::lower_bound(seen_.begin(), seen_.end(), name,
                                 [](const SeenName& k, const char* n) { return std::less<const char*>()(k.name, n); });
    if (seen == seen_.end() || seen->name != name) {
      // Names are compared with ASCII letter case folded: a byte past ASCII matches only itself, as in
      // FindProperty (the table's names are ASCII).
      folded_.assign(name);
      platform::text::toLowerAsciiInPlace(folded_.data(), folded_.size());
      auto [first, last] = std::equal_range(folded->byName.begin(), folded->byName.end(), std::string_view(folded_),
                                            FoldedRows::ByName{});
      seen = seen_.insert(seen, SeenName{name, static_cast<uint32_t>(first - folded->byName.begin()),
                                         static_cast<uint32_t>(last - folded->byName.begin())});
    }
    const auto from = folded->byName.begin() + seen->from, to = folded->byName.begin() + seen->to;
    for (auto it = from; it != to; ++it) {
      if (!byRow_[it->second]) byRow_[it->second] = p.get();
    }
  }
}

ReadResult readField(int32_t section, const ItemProperties& item, std::string_view label, bool allDay,
                     const CalendarTypes& types) {
  const model::CAPFieldRow* row = rowOf(section, label);
  if (!row) return {"", kErrUnknownField};
  return valueOf(section, row, item.of(*row), allDay, types);
}

int32_t readFieldInto(int32_t section, const ItemProperties& item, std::string_view label, bool allDay,
                      const CalendarTypes& types, std::string& out) {
  const model::CAPFieldRow* row = item.rowOf(section, label);
  if (!row) {
    out.clear();
    return kErrUnknownField;
  }
  const int32_t error = valueInto(section, row, item.of(*row), allDay, types, out);
  if (error) out.clear();
  return error;
}

void FieldWriter::reset() {
  pendingDate_.clear();
  hasPendingDate_ = false;
  allDay_ = false;
  rejected_ = false;
}

int32_t FieldWriter::write(int32_t section, model::CCAPItem& item, std::string_view label, std::string_view value,
                           const CalendarTypes& types) {
  const model::CAPFieldRow* row = rowOf(section, label);
  if (!row) return kErrUnknownField;
  const int32_t id = row->fieldNumber;
  const bool calendar = section == model::kSectionAppointments;
  std::string text(value);

  if (calendar) {
    if (isCalendarDateId(id)) {
      // An all-day event ends on the day it starts: its end date is not taken.
      if (!(id == kApptEndDate && allDay_)) {
        pendingDate_ = text;
        hasPendingDate_ = true;
      }
      return 0;
    }
    if (isCalendarTimeId(id)) {
      if (id == kApptEndTime && value == "2401") {
        rejected_ = true;
        return 0;
      }
      std::string date = hasPendingDate_ && !pendingDate_.empty() ? pendingDate_ : "00000000";
      if (!value.empty()) {
        text = date + "T" + std::string(value) + "00";
      } else if (id == kApptStartTime) {
        allDay_ = true;
        text = date + "T000000";
      } else if (id == kApptEndTime && allDay_) {
        text = date + "T235959";
      } else {
        text = date + "T00";
      }
    } else if (id == kApptType) {
      int32_t type = types.idOf(value);
      text = type < 0 ? "" : std::to_string(type);
    } else if (row->type == model::CCAPProperty::kFlag && value.empty()) {
      text = id == kApptAllDay && allDay_ ? "1" : "0";
    }
  } else if (section == model::kSectionTasks) {
    if (id == kTaskDue) text = (value.empty() ? std::string("00000000") : text) + "T000000";
    if (row->type == model::CCAPProperty::kFlag && value.empty()) text = "0";
  } else if (section == model::kSectionNotes) {
    if (id == kNoteModifiedDate) {
      pendingDate_ = text;
      hasPendingDate_ = true;
      return 0;
    }
    if (id == kNoteModifiedTime) {
      // A note whose modification date is unknown (the other side keeps none) sends no date: "00000000" would
      // reach the service as a real value and the service's own date would be lost.
      if (!hasPendingDate_ || pendingDate_.empty()) return 0;
      text = pendingDate_ + "T" + std::string(value) + "00";
    }
  }

  // The parts of a split field ("4.Note": the whole note, then its title and body) repeat the whole field's
  // label and come after it: the item keeps one property per name, the whole value written first.
  if (item.FindProperty(row->name)) return 0;

  std::unique_ptr<model::CCAPProperty> property = propertyOfKind(row->type);
  if (!property) return kErrUnknownKind;
  property->SetName(row->name);
  property->SetFieldId(label);
  property->SetValue(std::string_view(text));
  if (!item.AddProperty(std::move(property))) return kErrNoMemory;
  return 0;
}

void Cleanser::beginRecord() {
  startDate_.clear();
  endDate_.clear();
  startTime_.clear();
  multiDay_ = false;
}

std::optional<std::string> Cleanser::cleanse(int32_t section, std::string_view label, std::string_view value) {
  const model::CAPFieldRow* row = rowOf(section, label);
  if (!row) return std::nullopt;
  const int32_t id = row->fieldNumber;
  if (section == model::kSectionAppointments) {
    switch (id) {
      case kApptType: {
        std::string_view wanted = beforeComma(value);
        int32_t type = types_ ? types_->idOf(wanted) : -1;
        if (type < 0) type = 10;
        return changedTo(value, types_ ? types_->names[type - 10] : std::string());
      }
      case kApptStartDate: startDate_ = std::string(value.substr(0, 10)); return std::nullopt;
      case kApptStartTime: startTime_ = std::string(value.substr(0, 6)); return std::nullopt;
      case kApptEndDate: {
        if (startTime_.empty()) return changedTo(value, "");
        endDate_ = std::string(value.substr(0, 10));
        if (endDate_ != startDate_) {
          auto start = dayNumberOf(startDate_);
          auto end = dayNumberOf(endDate_);
          if (start && end && *end - *start > 1) multiDay_ = true;
        }
        return std::nullopt;
      }
      case kApptEndTime: return cleanseEndTime(value);
      default: break;
    }
  } else if (section == model::kSectionContacts) {
    if (id == kContactNickname) {
      std::string out = cut(value, 512);
      for (char& c : out) {
        if (c == ' ' || c == '"' || c == '\'' || c == ',') c = '_';
      }
      return changedTo(value, out);
    }
    if (id == kContactCategory) {
      return changedTo(value, value.empty() ? defaultCategory_ : std::string(beforeComma(value)));
    }
  } else if (section == model::kSectionTasks) {
    if (id == kTaskPriority) {
      int32_t priority = value.empty() ? 99 : toInt(value, 99);
      return priority > 4 ? changedTo(value, "4") : std::nullopt;
    }
  } else if (section == model::kSectionNotes) {
    if (id == kNoteCategory) return value.empty() ? std::nullopt : changedTo(value, cut(beforeComma(value), 63));
  }
  if (auto most = lengthLimitOf(section, id)) return atMost(value, *most);
  return std::nullopt;
}

// An end time the service cannot keep: a same-day event longer than 12 h 45 min ends 12 h 45 min after its
// start (at most "2400"); an event over several days is marked "2401", which the writer refuses.
std::optional<std::string> Cleanser::cleanseEndTime(std::string_view value) {
  if (startTime_.empty()) return changedTo(value, "");
  if (!multiDay_) {
    auto start = minutesOf(startTime_);
    auto end = minutesOf(value);
    if (start && end) {
      if (endDate_ == startDate_ || endDate_.empty()) {
        if (*end - *start > 765) {
          int hour = *start / 60 + 12, minute = *start % 60 + 45;
          if (minute >= 60) {
            hour = *start / 60 + 13;
            minute = *start % 60 - 15;
          }
          char buf[24];  // room for any two ints, though a time needs 4
          if (hour > 23) {
            std::snprintf(buf, sizeof buf, "2400");
          } else {
            std::snprintf(buf, sizeof buf, "%02d%02d", hour, minute);
          }
          return changedTo(value, buf);
        }
      } else if (*end - *start + 1440 > 765) {
        multiDay_ = true;
      }
    }
  }
  if (multiDay_) return changedTo(value, "2401");
  return std::nullopt;
}

}  // namespace online
