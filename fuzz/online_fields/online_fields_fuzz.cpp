// Feeds arbitrary bytes to the online connector's conversion of service fields, as a fetch hands them over:
// byte 0 picks the section (1-4) and the all-day flag, the rest is a record text whose pairs become the item's
// properties as the session makes them (an appointment's "RRULE", "EXDATE" and "RDATE" its recurrence). Every
// field of the section is read for the engine; the item's recurrence becomes the engine's repeat and back; and
// every value is cleansed and written into a new item under every field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cap/model/cap_fields.h"
#include "cap/model/cap_item.h"
#include "cap/model/cap_record.h"
#include "cap/model/cap_recurrence.h"
#include "connectors/online/record_conversion.h"
#include "connectors/online/repeat_conversion.h"
#include "engine/services.h"

namespace model = cap::model;

namespace {

const online::CalendarTypes& calendarTypes() {
  static const online::CalendarTypes types = [] {
    online::CalendarTypes t;
    for (size_t i = 0; i < t.names.size(); ++i) t.names[i] = "Type " + std::to_string(10 + i);
    return t;
  }();
  return types;
}

// The property the session makes of a name and value; false when the section has no such field.
bool addProperty(model::CCAPItem& item, const model::CAPFieldRow* table, std::string_view name,
                 std::string_view value) {
  if (name == "RRULE" || name == "EXDATE" || name == "RDATE") {
    if (item.GetKind() != model::kSectionAppointments) return false;
    std::unique_ptr<model::CCAPRecurrence> created;
    model::CCAPRecurrence* r = item.GetRecurrence();
    if (r == nullptr) {
      created = std::make_unique<model::CCAPRecurrence>();
      r = created.get();
    }
    if (name == "RRULE") {
      if (!model::CCAPRecurrence::ParseRRule(r, value)) return false;
    } else {
      model::CCAPRecurrence::ParseDateList(r, value, name == "EXDATE");
    }
    if (created) item.SetRecurrence(std::move(created));
    item.SetHasRecurrence(true);
    return true;
  }
  const model::CAPFieldRow* row = model::FindFieldRow(table, name);
  if (row == nullptr) return false;
  std::unique_ptr<model::CCAPProperty> p;
  switch (row->type) {
    case model::CCAPProperty::kText: p = std::make_unique<model::CCAPTextProperty>(); break;
    case model::CCAPProperty::kDateTime: p = std::make_unique<model::CCAPDateTimeProperty>(); break;
    case model::CCAPProperty::kNumber: p = std::make_unique<model::CCAPNumberProperty>(); break;
    case model::CCAPProperty::kFlag: p = std::make_unique<model::CCAPFlagProperty>(); break;
    default: return false;
  }
  p->SetValue(value);
  p->SetName(std::string_view(row->name));
  return item.AddProperty(std::move(p));
}

std::string labelOf(const model::CAPFieldRow& row) {
  return std::to_string(row.fieldNumber) + "." + (row.name ? row.name : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t section = 1 + (data[0] & 3);
  const bool allDay = data[0] & 4;
  const model::CAPFieldRow* table = model::FieldTableFor(section);
  if (table == nullptr) std::abort();
  model::CCAPRecordWriter record;
  if (record.parse(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)) != model::kCapSuccess)
    return 0;

  model::CCAPItem item(section);
  for (size_t i = 0; i < record.pairCount(); ++i) (void)addProperty(item, table, record.nameAt(i), record.valueAt(i));

  // Reading through the item's index of properties gives what reading by name gives.
  const online::CalendarTypes& types = calendarTypes();
  online::ItemProperties indexed;
  indexed.reset(section, &item);
  for (const model::CAPFieldRow& row : model::FieldRows(table)) {
    const online::ReadResult byName = online::readField(section, item, labelOf(row), allDay, types);
    const online::ReadResult byIndex = online::readField(section, indexed, labelOf(row), allDay, types);
    if (byName.value != byIndex.value || byName.error != byIndex.error) std::abort();
  }

  // The engine's section type of the online section, for the repeat checks.
  const int32_t engineSection = section == 3 ? 0 : section == 1 ? 3 : section == 2 ? 4 : 6;
  auto repeat = cvengine::makeRepeat();
  if (online::getRepeat(item, repeat.get()) == S_OK && online::canPutRepeat(engineSection, repeat.get())) {
    model::CCAPItem back(section);
    (void)online::putRepeat(repeat.get(), back);
    auto again = cvengine::makeRepeat();
    if (online::getRepeat(back, again.get()) != S_OK) std::abort();
  }

  // The values as the engine would write them: cleansed, then written under each field.
  online::Cleanser cleanser(&types, "Unfiled");
  online::FieldWriter writer;
  model::CCAPItem out(section);
  cleanser.beginRecord();
  writer.reset();
  writer.setAllDay(allDay);
  size_t i = 0;
  for (const model::CAPFieldRow& row : model::FieldRows(table)) {
    if (record.pairCount() == 0) break;
    const std::string label = labelOf(row);
    const std::string_view raw = record.valueAt(i++ % record.pairCount());
    std::optional<std::string> cleansed = cleanser.cleanse(section, label, raw);
    (void)writer.write(section, out, label, cleansed ? std::string_view(*cleansed) : raw, types);
  }
  return 0;
}
