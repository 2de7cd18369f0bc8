// File: cap/model/cap_fields.h
// The constant field tables of the four CAP sections (contacts, tasks, appointments, notes): for each property
// name the server uses, its translator field number and its property kind. CapGate turns a server record's
// named values into typed properties with them; the online connector maps its fields through the same rows.
//
// Each table ends with a row whose id is -1. Names are compared exactly (letter case counts); where a name
// stands twice (a date and a time field of one date-time property) a lookup finds the first row. The wire
// spellings "E-Mail-Hone" and "X_BUSINESS_WEB_PAGE" and the crossed postal-code and country field numbers of
// the contact addresses are what the server and the connector expect and must stay as they are.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace cap::model {

struct CAPFieldRow {
  int32_t id;           // row number within the table; -1 ends the table
  int32_t flag;         // 0 or 1, carried for the connector
  int32_t fieldNumber;  // translator field number, 0-62 over all four tables
  int32_t type;         // CCAPProperty::Type: 1 text, 2 date-time, 3 number, 4 flag
  const char* name;     // the CAP property name; null in the end row
};

// Section types as the session's callers number them.
enum CAPSectionType : int32_t { kSectionContacts = 1, kSectionTasks = 2, kSectionAppointments = 3, kSectionNotes = 4 };

// The highest translator field number any table carries.
inline constexpr int32_t kMaxFieldNumber = 62;

// The tables, each ended by its id -1 row.
extern const CAPFieldRow kContactFields[];
extern const CAPFieldRow kAppointmentFields[];
extern const CAPFieldRow kTaskFields[];
extern const CAPFieldRow kNoteFields[];

// The table of a section type 1-4; nullptr for any other type.
const CAPFieldRow* FieldTableFor(int32_t sectionType);
// The rows of a table before its end row.
std::span<const CAPFieldRow> FieldRows(const CAPFieldRow* table);
// The first row (before the end row) whose name equals name exactly; nullptr when none or table is null.
const CAPFieldRow* FindFieldRow(const CAPFieldRow* table, std::string_view name);

}  // namespace cap::model
