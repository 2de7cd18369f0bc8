// File: outside/memlink/memlink_store.h
// The record store behind MemLink.dll, the engine's test connector: one text file per store, shared by the
// connector (which exports and imports through it) and by tests and tools (which seed and change it).
//
// The file is an append-only log of lines, replayed on open:
//   memlink 1                          first line
//   option <name> <value>              mode (snapshot | delta), fail-call N, abort-write N (0 = off),
//                                      repeats (on | off)
//   rec <uid> <created> <seq> <label>=<value> …   a record as it now is (values %-escaped)
//   del <uid> <seq>                    a deletion (the uid stays as a tombstone for delta exports)
// Every change is appended and written through at once (no user-space buffer), so a process that dies right
// after a write keeps it, and one that dies during it leaves at most a torn last line, which open() ignores.
// compact() rewrites the file as one line per record into a new file renamed into place.
//
// seq numbers the changes of the store (1, 2, …): a record carries the seq of its creation and of its last
// change, so a delta export lists exactly what changed after a given seq. uids are "<n>" with n counting up
// from 1 and never reused (written without a leading zero; a file holding another form is refused).
//
// A Store is used by one thread at a time; two processes must not write one file at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"

namespace memlink {

// The largest store file read (a bound on untrusted input).
inline constexpr size_t kMaxStoreBytes = size_t{1} << 30;

// A record's fields by label. The records a Store holds keep their fields in the store's own memory, released
// all at once when the store closes (fields replaced while it is open are reclaimed only then); a copy made
// outside (Fields f = record.fields) uses the ordinary heap and outlives the store.
using Fields = std::pmr::map<std::string, std::string, std::less<>>;

struct Record {
  std::string uid;
  int64_t created = 0;  // seq of the add
  int64_t seq = 0;      // seq of the last change (add, modify or delete)
  bool deleted = false;
  Fields fields;
};

struct Options {
  bool delta = false;        // "mode delta": exports report changes since the last synchronised seq
  int64_t failAtCall = 0;    // the connector fails its Nth method call (E_FAIL), 0 = never
  int64_t abortAtWrite = 0;  // the connector aborts the process at its Nth write, before it takes effect
  bool noRepeats = false;    // "repeats off": the connector refuses repeats (CanPutRepeat answers 0)
  bool operator==(const Options&) const = default;
};

class Store {
 public:
  // Opens the store file at path, creating it (and nothing else) when missing. A file that is not a store
  // gives errc::kBadFormat naming the path and line; one larger than kMaxStoreBytes kBadFormat too. A last line
  // without its newline (a write cut short by a crash: it never took effect) is cut from the file, so the next
  // append starts a line of its own; tornBytes() says how much was cut.
  static platform::Result<Store> open(const std::string& path);
  // Bytes of a torn last line that open() cut, 0 when none.
  size_t tornBytes() const { return tornBytes_; }

  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  const std::string& path() const { return path_; }
  const Options& options() const { return options_; }
  // Writes the options that differ from the current ones.
  platform::Result<void> setOptions(const Options& options);

  // Every record, tombstones included, in creation order.
  const std::vector<Record>& all() const { return records_; }
  // The live record with uid, nullptr when none (or deleted).
  const Record* find(std::string_view uid) const;
  size_t liveCount() const { return live_; }
  int64_t seq() const { return seq_; }

  // Adds a record and returns its uid. Labels must be non-empty and hold no blank, '=' or control character.
  platform::Result<std::string> add(const Fields& fields);
  // Replaces the fields of a live record; errc::kNotFound when uid names none.
  platform::Result<void> put(std::string_view uid, const Fields& fields);
  // Deletes a live record; errc::kNotFound when uid names none.
  platform::Result<void> remove(std::string_view uid);
  // Rewrites the file with one line per record (tombstones kept).
  platform::Result<void> compact();
  // Lines in the file beyond one per record: compact() is worth it when this exceeds the record count.
  size_t slack() const { return lines_ > records_.size() + 8 ? lines_ - records_.size() : 0; }

 private:
  Store() = default;
  platform::Result<void> append(const std::string& line);
  platform::Result<void> replay(std::string_view text);
  static std::string recordLine(const Record& r);
  // The live record with uid, nullptr when none.
  Record* live(std::string_view uid);

  std::string path_;
  int fd_ = -1;
  Options options_;
  // The fields of records_ live here: declared before records_, so it outlives them.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  std::vector<Record> records_;
  std::unordered_map<int64_t, size_t> index_;  // uid number -> position in records_
  size_t live_ = 0;
  size_t lines_ = 0;
  size_t tornBytes_ = 0;
  int64_t seq_ = 0;
  int64_t nextUid_ = 1;
};

// %-escapes '%', blanks, '=' and control characters; unescape reverses it (a malformed escape stays as is).
std::string escape(std::string_view text);
std::string unescape(std::string_view text);

// For tests and tools: adds one contact per last name (first name "Pat") to the store at path, and lists the
// last names of its live records, sorted ("?" for a record without one).
platform::Result<void> addContacts(const std::string& path, const std::vector<std::string>& lastNames);
platform::Result<std::vector<std::string>> liveLastNames(const std::string& path);

}  // namespace memlink
