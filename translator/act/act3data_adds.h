// File: translator/act/act3data_adds.h
// The contacts and activities this translator adds, journalled so that an interrupted run cannot leave a
// duplicate behind.
//
// Adding a record takes several changes of the contact manager's database (a contact, then its notes and its
// e-mail address; an activity, then its contact, its recurrence and its flags), and the engine learns the new
// record's unique id only once all of them are done and it has committed its own history. A run ended in
// between leaves a record the engine does not know: the next run would read it as new (and send it on) and add
// the same record once more. Each add is therefore written here first: the engine's stamp of the import, what
// names the record (a contact's name and company; an activity's subject and its start, "date time"), and once
// the record exists its unique id. The next export reads the entries of an import whose history the engine did
// not keep (its stamp lies past the stamp the engine hands the export) and leaves those records out; the import
// after it takes such a record up again, completed in place, when the engine adds the same record once more.
// An entry of an import the engine did keep is dropped.
//
// One text file beside the engine's state, "cvxact3.adds" (mode 0600), entries of several journals (a database
// file, a record kind and the engine's pair; contacts of a pair the engine does not name by the file alone):
//   a <TAB> stamp <TAB> flag <TAB> journal <TAB> unique id <TAB> name <TAB> company
//   u <TAB> journal <TAB> unique id          (the id of that journal's latest entry without one)
// Fields escape backslash, tab, CR and LF. flag "h" marks a record the last export left out. A line that
// cannot be read is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace translator::act {

struct AddEntry {
  uint32_t stamp = 0;  // the engine's stamp of the import that made the add
  bool held = false;   // left out of the last export, for the import after it to take up
  std::string uid;     // empty while the record's own commit was not seen to finish
  std::string name;    // full name and company as written (an activity: its subject and its start)
  std::string company;
  bool operator==(const AddEntry&) const = default;
};

// When each export of a database's records began, so that an export reads in full only the records changed
// since the last run the engine kept. The engine hands an export the stamp of its last committed run: the time
// that run's writes began, in seconds since 2000 (UTC). The export of that run began before it, and a record
// edited since that export began may have changed unseen; one edited before it was read by it. The latest
// export begun no later than the stamp's time is that run's own (an export of the same pair never runs beside
// it). Lines of "cvxact3.reads" beside the engine's state: database, record kind, the start in seconds since
// 1970 (UTC) and as the contact manager's change stamp, and the engine's pair when it names one; the last
// kKept of each database, kind and pair are kept. Two pairs over one database keep their starts apart: one
// pair's export says nothing of what the other has read.
class ExportLog {
 public:
  static constexpr const char* kFileName = "cvxact3.reads";
  static constexpr size_t kKept = 8;
  ExportLog(const std::string& folder, std::string database, int32_t kind, const std::string& pair = {});

  // The change stamp records are compared with for an export handed engineStamp: 0 (every record counts as
  // changed) for a stamp of 0 or when no export began before the stamp's time; nullopt when no export of the
  // database is known at all (a caller that hands over the contact manager's own stamp, which is then used).
  std::optional<uint32_t> SinceOf(int32_t engineStamp) const;
  // Notes an export beginning at utc (seconds since 1970), changeStamp the same moment as the contact
  // manager's change stamp.
  platform::Result<void> Began(int64_t utc, uint32_t changeStamp);

 private:
  struct Start {
    int64_t utc = 0;
    uint32_t stamp = 0;
  };
  std::vector<Start> Mine(std::string* others) const;
  std::string path_;
  std::string key_;
  std::string pair_;
};

class AddJournal {
 public:
  static constexpr const char* kFileName = "cvxact3.adds";
  // The journal of the records of kind (3 contacts, else activities) in database that the engine's pair adds,
  // in folder (the engine's session folder); an empty folder keeps no journal.
  AddJournal(const std::string& folder, const std::string& database, int32_t kind = 3, const std::string& pair = {});

  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // This journal's entries in the order written.
  platform::Result<std::vector<AddEntry>> Read() const;
  // Replaces this journal's entries (the other journals' stay as they are).
  platform::Result<void> Rewrite(const std::vector<AddEntry>& entries);
  // Appends an entry before the record is committed (uid empty for a new record, the record's id when one is
  // completed in place); Made appends the id the commit gave.
  platform::Result<void> Intent(const AddEntry& entry);
  platform::Result<void> Made(const std::string& uid);

 private:
  platform::Result<void> Append(const std::string& line);
  std::string path_;
  std::string key_;
};

}  // namespace translator::act
