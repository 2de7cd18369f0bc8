// The field-definition tables of MemLink's two classes, written by the connectors' table writer.
#include "connectors/common/field_table.h"
#include "outside/memlink/memlink.h"

namespace memlink {

namespace {

using connectors::table::Field;
using connectors::table::FieldList;
using connectors::table::Section;

// A field row (its index is its place in the list): label, display name, part, type letter, separator,
// attributes, map code.
struct Row {
  // One row holds the values copied into a single Field; list() gives each row its place number,
  // so rows carry no index of their own.
  const char* label;
  const char* name;
  // Rows that share a label are split by part: the three Street rows of the contacts list carry
  // parts 1, 2 and 3.
  int32_t part;
  char type;
  // In the shown rows, only the first two Street parts carry 31 here; every other row, the last
  // Street part included, carries 0.
  int32_t separator;
  uint32_t attributes;
  int32_t mapCode;
};

// Builds one FieldList from its rows in the order given; the list's id also serves as its section
// id, and the table's system id is stamped on the list.
FieldList list(int32_t id, int32_t system, int32_t sectionType, const std::string& name,
               std::initializer_list<Row> rows) {
  FieldList l;
  l.listId = id;
  l.systemId = system;
  // Keeps the rule stated at the sections: each list's section id equals its list id, so list 3
  // points at section 3 ("Calendar").
  l.sectionId = id;
  l.sectionType = sectionType;
  l.name = name;
  for (const Row& r : rows) {
    Field f;
    // The index is read before push_back, so numbering starts at 1: the first row gets 1 and the
    // sixteenth contacts row gets 16.
    f.index = static_cast<int32_t>(l.fields.size()) + 1;
    f.label = r.label;
    f.name = r.name;
    f.part = r.part;
    f.type = r.type;
    f.separator = r.separator;
    f.attributes = r.attributes;
    f.mapCode = r.mapCode;
    l.fields.push_back(std::move(f));
  }
  return l;
}

}  // namespace

// Builds one class's table in memory and returns it as text through the table writer; the result
// depends only on side, so repeated calls give the same bytes.
std::string tableText(int side) {
  connectors::table::Table t;
  // Side 0 selects class A; any other value selects class B's id, name and clsid.
  t.systemId = side == 0 ? kSystemA : kSystemB;
  t.systemName = side == 0 ? "MemLink A" : "MemLink B";
  t.tag = "cvsdk";
  t.flagDigits = "0000000000";
  t.enabledProducts = {0x80};  // category 7
  t.clsid = side == 0 ? kClsidA : kClsidB;
  t.hasClsid = true;
  // Section ids equal list ids.
  t.sections = {Section{1, 3, "Contacts", 0, "", ""}, Section{2, 6, "Notes", 0, "", ""},
                Section{3, 0, "Calendar", 0, "", ""}, Section{4, 4, "To Do", 0, "", ""}};
  // Class B also has the handheld's mail and expense sections (with its map codes), which A lacks, so the
  // pairs of A and B stay the four they share.
  if (side == 1) {
    // Section 5's type 7 matches the section type of the Mail list added below, just as Expense's
    // 9 matches list 6.
    t.sections.push_back(Section{5, 7, "Mail", 0, "", ""});
    t.sections.push_back(Section{6, 9, "Expense", 0, "", ""});
  }
  // Every list is named after the system, for example "MemLink A Contacts"; name refers into t,
  // which outlives each use.
  const int32_t id = t.systemId;
  const std::string& name = t.systemName;
  // Section type 3 holds the contacts; its rows end with _UniqueID and _RecordID, which share the
  // same attribute bits.
  t.lists.push_back(list(1, id, 3, name + " Contacts",
                         {{"Last", "Last Name", 1, 'A', 0, 0x40020, 21020},
                          {"First", "First Name", 1, 'A', 0, 0x40000, 21035},
                          {"Company", "Company", 1, 'A', 0, 0, 21000},
                          {"Email", "E-mail", 1, 'A', 0, 0, 21720},
                          {"WorkPhone", "Work Phone", 1, 'P', 0, 0, 21500},
                          {"Mobile", "Mobile Phone", 1, 'P', 0, 0, 21540},
                          {"Street", "Street", 1, 'A', 31, 0x2080, 22000},
                          {"Street", "Street - line 1", 2, 'A', 31, 0, 22010},
                          {"Street", "Street - line 2", 3, 'A', 0, 0, 22020},
                          {"City", "City", 1, 'A', 0, 0, 22080},
                          {"Birthday", "Birthday", 1, 'D', 0, 0, 21460},
                          {"Private", "Private", 1, 'B', 0, 0, 21270},
                          {"Notes", "Notes", 1, 'A', 0, 0, 21250},
                          {"Custom", "Custom", 1, 'A', 0, 0, 17000},
                          {"_UniqueID", "_UniqueID", 1, 'A', 0, 0x1200000, 21100},
                          {"_RecordID", "_RecordID", 1, 'A', 0, 0x1200000, 21110}}));
  t.lists.push_back(list(2, id, 6, name + " Notes",
                         {{"Title", "Title", 1, 'A', 0, 0, 24040},
                          {"Body", "Note", 1, 'A', 0, 0x20420A0, 24030},
                          {"_UniqueID", "_UniqueID", 1, 'A', 0, 0x1200000, 24000}}));
  t.lists.push_back(list(3, id, 0, name + " Calendar",
                         {{"StartDate", "Start Date", 1, 'D', 0, 0, 17020},
                          {"StartTime", "Start Time", 1, 'T', 0, 0, 17030},
                          {"EndDate", "End Date", 1, 'D', 0, 0, 17040},
                          {"EndTime", "End Time", 1, 'T', 0, 0, 17050},
                          {"Subject", "Subject", 1, 'A', 0, 0, 17230},
                          {"Notes", "Notes", 1, 'A', 0, 0, 17260},
                          {"_UniqueID", "_UniqueID", 1, 'A', 0, 0x1200000, 17100}}));
  t.lists.push_back(list(4, id, 4, name + " To Do",
                         {{"Title", "Title", 1, 'A', 0, 0, 19200},
                          {"Notes", "Notes", 1, 'A', 0, 0, 19230},
                          {"DueDate", "Due Date", 1, 'D', 0, 0, 19020},
                          {"Completed", "Completed", 1, 'B', 0, 0, 19070},
                          {"Priority", "Priority", 1, 'N', 0, 0, 19240},
                          {"Private", "Private", 1, 'B', 0, 0, 19340},
                          {"_UniqueID", "_UniqueID", 1, 'A', 0, 0x1200000, 19120}}));
  // Class A stops after the four shared lists, so its text holds neither Mail nor Expense; class B
  // goes on to add both.
  if (side == 0) return connectors::table::format(t);
  t.lists.push_back(list(5, id, 7, name + " Mail",
                         {{"Date", "Date", 1, 'D', 0, 0, 25020},
                          {"Time", "Time", 1, 'T', 0, 0, 25030},
                          {"Subject", "Subject", 1, 'A', 0, 0, 25230},
                          {"From", "From", 1, 'A', 0, 0, 25100},
                          {"To", "To", 1, 'A', 0, 0, 25110},
                          {"Body", "Body", 1, 'A', 0, 0, 25260},
                          {"Folder", "Folder", 1, 'A', 0, 0, 25280},
                          {"_UniqueID", "_UniqueID", 1, 'A', 0, 0x1200000, 25000}}));
  t.lists.push_back(list(6, id, 9, name + " Expense",
                         {{"Date", "Date", 1, 'D', 0, 0, 26020},
                          {"Type", "Type", 1, 'A', 0, 0, 26100},
                          {"Amount", "Amount", 1, 'A', 0, 0, 26130},
                          {"Mileage", "Mileage", 1, 'A', 0, 0, 26140},
                          {"Vendor", "Vendor", 1, 'A', 0, 0, 26150},
                          {"Notes", "Notes", 1, 'A', 0, 0, 26260},
                          {"_UniqueID", "_UniqueID", 1, 'A', 0, 0x1200000, 26000}}));
  // Class B's text holds six sections and six lists, the last two numbered 5 and 6 like their
  // sections.
  return connectors::table::format(t);
}

}  // namespace memlink
