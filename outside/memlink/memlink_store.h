// File: outside/memlink/memlink_store.h
// The record store behind MemLink.dll, the engine's test connector: one text file per store, shared by the
// connector (which exports and imports through it) and by tests and tools (which seed and change it).
//
// The file is an append-only log of lines, replayed on open:
//   memlink 1 <length>                 first line; length: the file's size in bytes as the store last left it
//                                      (20 digits, rewritten in place after each append, or once at the end
//                                      of a batch of appends; absent in files written by hand)
//   option <name> <value>              mode (snapshot | delta), fail-call N, abort-write N (0 = off),
//                                      repeats (on | off)
//   rec <uid> <created> <seq> <label>=<value> …   a record as it now is (values %-escaped)
//   del <uid> <seq>                    a deletion (the uid stays as a tombstone for delta exports)
// Every change is appended and written through at once (no user-space buffer), so a process that dies right
// after a write keeps it, and one that dies during it leaves at most a torn last line, which open() ignores.
// The store knows its own length: a file that holds fewer bytes than its first line records was cut short
// (its last lines lost, which would read as deletions), and open() refuses it as damage. In a batch
// (beginBatch() … endBatch(), the connector's import) the length is rewritten once at the batch's end instead
// of after every line: each line is still written through at once, so a process that ends inside a batch
// leaves a file longer than recorded, which open() reads whole (as after any write whose length did not
// follow); only a cut inside the batch's own lines goes unseen until the batch ends.
// compact() rewrites the file as one line per record into a new file renamed into place.
//
// Beside the file, "<path>.snap" keeps the store as a prefix of the file left it (written by compact() and
// keepSnapshot(); a private binary file replaced by rename): the records as they are held in memory, the
// prefix's length and a hash of its bytes. open() takes the records from it and replays only the lines after
// that prefix, when the file's bytes still hash to it; any difference (a file edited, cut, replaced or damaged,
// a snapshot damaged, of another layout or past the file's end) makes open() ignore it and replay the whole
// file, so a snapshot never changes what open() reads or refuses, only how fast. The snapshot is mapped, not
// copied: it is replaced by rename only, never cut in place while a store may hold it.
//
// Hashing the covered prefix of the file, and the snapshot itself, at every open would cost a read of both
// whole. A store closed cleanly leaves "<path>.seal" instead: the identity and times (device, inode, size,
// modification and change times) of the file and of the snapshot as it left them, with the length and hash of
// the prefix the snapshot covers and the snapshot's own hash. open() takes the snapshot as sound and the prefix
// as matching without reading either when both files' identities and times are still those and the snapshot
// names the same prefix and hash; the seal counts only when written after both files' last change by the file
// system's own clock (a change in the same clock tick as the seal cannot be told apart, so it sends open() to
// the full check). A process that ends without closing the store leaves the seal of the previous close, which no
// longer matches a file it changed since. Without a seal that vouches, the snapshot's own hash and every
// record's packed fields are checked at open; with one, only its tables are read, and a record's fields are
// checked as they are read (a damaged one fails the read, as a spill file that cannot be read back does).
//
// seq numbers the changes of the store (1, 2, …): a record carries the seq of its creation and of its last
// change, so a delta export lists exactly what changed after a given seq. uids are "<n>" with n counting up
// from 1 and never reused (written without a leading zero; a file holding another form is refused).
//
// A Store is used by one thread at a time; two processes must not write one file at the same time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/result.h"

namespace memlink {

// The largest store file read (a bound on untrusted input).
inline constexpr size_t kMaxStoreBytes = size_t{1} << 30;

// A record's fields by label: the form fields are given to add() and put(), and the form of the full view
// (all(), find()).
using Fields = std::pmr::map<std::string, std::string, std::less<>>;

// A record as a whole, with its fields: the full view of tests and tools (Store::all(), Store::find()).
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

// A field as the connector hands it to add() and put(): the label's number in the store (Store::labelNumberOf)
// and the value (viewed, not copied: it need only outlive the call).
struct FieldRef {
  uint32_t label = 0;
  std::string_view value;
};

class Store;
class Hasher;

// One record as the store keeps it, read in place (no copy of its fields): valid until the store changes or
// closes; the views it gives are valid as long, or for a record whose fields the store keeps on the disk (a
// large store), until the fields of another such record are read.
class RecordView {
 public:
  std::string uid() const;
  int64_t uidNumber() const;
  int64_t created() const;
  int64_t seq() const;
  bool deleted() const;
  // The value of label, nullopt when the record has no such field. The view is good until the store's next read
  // (a spilled record's fields are read back through one window).
  std::optional<std::string_view> value(std::string_view label) const;
  // Every field, copied (ordinary heap).
  Fields fields() const;
  // Calls f(label number, value) for each field in label order, the values read in place (valid as value()'s);
  // stops when f returns false.
  void forEachField(const std::function<bool(uint32_t, std::string_view)>& f) const;

 private:
  friend class Store;
  RecordView(const Store* store, size_t index) : store_(store), index_(index) {}
  const Store* store_;
  size_t index_;
};

class Store {
 public:
  // Opens the store file at path, creating it (and nothing else) when missing. A file that is not a store
  // gives errc::kBadFormat naming the path and line; one larger than kMaxStoreBytes kBadFormat too, and so does
  // one cut short (fewer bytes than it records: the text names the file and both sizes; the file is left as it
  // is). A last line
  // without its newline (a write cut short by a crash: it never took effect) is cut from the file, so the next
  // append starts a line of its own; tornBytes() says how much was cut. The file is read a block at a time.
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

  // Every record, tombstones included, in creation order: size() of them, read in place through at(i).
  size_t size() const { return slots_.size(); }
  RecordView at(size_t index) const { return RecordView(this, index); }
  // The position of the live record with uid, nullopt when none (or deleted).
  std::optional<size_t> indexOf(std::string_view uid) const;

  // The full view, for tests and tools: every record with its fields, built on first use and kept in step with
  // the store's changes from then on (a record's address stays put across put() and remove(), as a vector's
  // does across add() only while it has room). It holds every field twice over: the connector reads through
  // at() and indexOf() instead.
  const std::vector<Record>& all() const;
  // The live record with uid in the full view, nullptr when none (or deleted).
  const Record* find(std::string_view uid) const;
  size_t liveCount() const { return live_; }
  int64_t seq() const { return seq_; }

  // Adds a record and returns its uid. Labels must be non-empty and hold no blank, '=' or control character.
  platform::Result<std::string> add(const Fields& fields);
  // Replaces the fields of a live record; errc::kNotFound when uid names none.
  platform::Result<void> put(std::string_view uid, const Fields& fields);
  // The same, for fields by label number, in any order (fields is sorted in place by label); a label given
  // twice, or a number the store has not given, is refused (errc::kBadParameter). This is the connector's
  // road: the line is built and the fields packed in one pass, without a map of copies.
  platform::Result<std::string> addByNumber(std::span<FieldRef> fields);
  platform::Result<void> putByNumber(std::string_view uid, std::span<FieldRef> fields);
  // The number of a label, interned on first use; errc::kBadParameter (naming the file and label) for a label
  // add() refuses.
  platform::Result<uint32_t> labelNumberOf(std::string_view label);
  // The number of a label the store knows already, nullopt when none.
  std::optional<uint32_t> knownLabel(std::string_view label) const;
  const std::string& labelText(uint32_t number) const { return labels_[number]; }
  // The labels the store has numbered (only ever more while it is open).
  size_t labelCount() const { return labels_.size(); }
  // Deletes a live record; errc::kNotFound when uid names none.
  platform::Result<void> remove(std::string_view uid);
  // Appends until endBatch() rewrite the recorded length once, at endBatch() (or when the store closes, takes a
  // snapshot or compacts), instead of after every line. Batches do not nest.
  void beginBatch() { batching_ = true; }
  // Ends the batch and writes the length it left behind, if any.
  platform::Result<void> endBatch();
  // Rewrites the file with one line per record (tombstones kept).
  platform::Result<void> compact();
  // Lines in the file beyond one per record: compact() is worth it when this exceeds the record count.
  size_t slack() const { return lines_ > slots_.size() + 8 ? lines_ - slots_.size() : 0; }
  // Writes the snapshot of the store as it now is (a file that records its length only), so the next open
  // reads it and replays only what is appended after. A failure leaves the previous snapshot, which the next
  // open ignores when it no longer matches the file.
  platform::Result<void> keepSnapshot();
  // True when enough lines were appended since the snapshot this store read or wrote (or there is none) that
  // writing a new one saves the next open more than it costs.
  bool snapshotDue() const;
  // True once a record's fields could not be read back from the store's spill file (a disk fault), or were
  // found damaged in the snapshot: values and fields read since are not to be trusted, and the connector fails
  // the read.
  bool readFailed() const { return readFailed_; }
  // True when open() took the records from the snapshot (and replayed only the lines after it).
  bool openedFromSnapshot() const { return fromSnapshot_; }
  // True when open() took the file's covered prefix as matching the snapshot, and the snapshot as sound, from
  // the seal of the last clean close, without reading either.
  bool openedBySeal() const { return bySeal_; }

 private:
  friend class RecordView;
  // A record in memory: its fields packed into one byte string (per field, in label order: the label's number
  // and the value's length as variable-length integers, then the value's bytes, unescaped), kept by the arena.
  struct Slot {
    int64_t uid = 0;
    int64_t created = 0;
    int64_t seq = 0;
    uint64_t place = 0;  // where the arena keeps the packed fields (Arena::keep), 0 for none
    uint32_t size = 0;
    bool deleted = false;
  };
  // Where the packed fields of every record live, released when the store closes (fields replaced while it is
  // open are reclaimed only then, as compact() is due once the file has as many lines): byte blocks that never
  // move and the mapped snapshot, and past the first kHeapBytes a private spill file, so a large store's records
  // do not all stay in memory. The spill file is unnamed and owner-only, in the store's folder: nothing of it
  // stays once the store closes or the process ends. Bytes it cannot take (no file can be made there, a write
  // refused) stay in memory.
  class Arena {
   public:
    // Packed fields kept in memory before the spill file takes them.
    static constexpr size_t kHeapBytes = size_t{1} << 20;
    // Where bytes are kept (an address, or with kSpilled set their offset in the spill file); 0 for none.
    uint64_t keep(std::string_view bytes);
    // The size bytes kept at place: for spilled ones a view into the arena's read window, valid until the next
    // read of spilled bytes elsewhere; nullopt when the spill file cannot be read back (a disk fault).
    std::optional<std::string_view> read(uint64_t place, uint32_t size) const;
    // Takes a mapped file (a snapshot), kept as the blocks until the store closes.
    void adoptMapping(void* at, size_t size);
    // The folder of the spill file (made at the first byte past kHeapBytes).
    void spillIn(std::string folder) { folder_ = std::move(folder); }
    Arena() = default;
    Arena(Arena&&) noexcept;
    Arena& operator=(Arena&&) noexcept;
    ~Arena();

    static constexpr uint64_t kSpilled = uint64_t{1} << 63;

   private:
    void unmap();
    bool flushSpill();
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::pair<void*, size_t>> mappings_;
    char* at_ = nullptr;
    size_t room_ = 0;
    size_t heap_ = 0;     // bytes in blocks_
    std::string folder_;  // of the spill file; empty: none is made
    int spillFd_ = -1;
    bool spillFailed_ = false;       // no file could be made, or a write was refused: memory only from then on
    std::string pending_;            // spilled bytes not yet written; they start at offset written_
    uint64_t written_ = 0;           // bytes in the spill file
    mutable std::string window_;     // the last window read from the spill file
    mutable uint64_t windowAt_ = 0;  // its offset
  };

  // Every record's slot, in creation order. The slots a snapshot holds are read in place from its mapped
  // table (fresh memory is dear: a large store's table is not copied at open); a slot changed since, and the
  // slots added after them, are kept here.
  class Slots {
   public:
    size_t size() const { return baseCount_ + added_.size(); }
    // Slot i without where its fields are kept (place 0): its numbers, as the exports ask for them.
    Slot head(size_t i) const;
    // Slot i whole.
    Slot operator[](size_t i) const;
    void set(size_t i, const Slot& slot);
    void push_back(const Slot& slot) { added_.push_back(slot); }
    // Takes count slots from a snapshot's table (entries of kEntry bytes) whose packed fields follow one
    // another from data on.
    void adopt(const char* table, size_t count, const char* data);
    static constexpr size_t kEntry = 3 * 8 + 2 * 4;  // uid, created, seq, size, deleted

   private:
    static constexpr size_t kGroup = 16;  // the offset of a group's first fields is kept, the rest summed
    Slot base(size_t i) const;
    const char* table_ = nullptr;
    const char* data_ = nullptr;
    size_t baseCount_ = 0;
    std::vector<uint64_t> groupOffsets_;        // of the fields of slots 0, kGroup, 2 * kGroup, …
    std::vector<bool> changedBase_;             // base slots replaced in changed_ (empty while none is)
    std::unordered_map<size_t, Slot> changed_;  // by index
    std::deque<Slot> added_;                    // grows without moving its slots (no copy at twice the size)
  };
  // Positions in the slots by uid: read in place from a snapshot's table, copied only when one is inserted
  // before its end (a file written by hand).
  class ByUid {
   public:
    size_t size() const { return owned_ ? list_.size() : baseCount_ + list_.size(); }
    bool empty() const { return size() == 0; }
    uint32_t operator[](size_t i) const;
    uint32_t back() const { return (*this)[size() - 1]; }
    void push_back(uint32_t position) { list_.push_back(position); }
    void insert(size_t at, uint32_t position);
    void adopt(const char* table, size_t count) {
      table_ = table;
      baseCount_ = count;
      list_.clear();
      owned_ = false;
    }

   private:
    const char* table_ = nullptr;
    size_t baseCount_ = 0;
    bool owned_ = false;          // list_ holds every position (the table's copied)
    std::vector<uint32_t> list_;  // the positions after the table's, or all of them once owned
  };

  Store() = default;
  platform::Result<void> append(std::string line);
  // Appends a line that ends with its newline.
  platform::Result<void> appendLine(std::string_view line);
  // Sorts fields into label order and checks every number is given and none twice.
  platform::Result<void> order(std::span<FieldRef> fields);
  // Builds a record's line (with its newline) in line_ and its packed fields in built_, in one pass: *line
  // and *packed view them until the next build.
  void build(std::string_view uid, int64_t created, int64_t seq, std::span<const FieldRef> fields,
             std::string_view* line, std::string_view* packed);
  // The descriptor that rewrites the recorded length, and the rewrite of length_ (files that record one).
  platform::Result<void> openLength();
  platform::Result<void> writeLength();
  // Writes the length when a batch left it behind the file.
  platform::Result<void> settleLength();
  platform::Result<void> replayLine(std::string_view line, size_t lineNo);
  // Takes the records from the snapshot when it matches the first bytes of the file (as fstat gave it);
  // false, with the store left empty, when there is none or it does not match.
  bool loadSnapshot(const struct stat& file);
  // True when the seal of the last clean close vouches that the file (as fstat gives it now) still holds the
  // prefix of end bytes that hashed to fileHash.
  // The snapshot (as fstat gives it, with the hash it records of itself) too: as that close left it.
  bool sealVouches(const struct stat& file, const struct stat& snapshot, uint64_t end, uint64_t fileHash,
                   uint64_t snapshotHash) const;
  // Writes the seal of the file as this store leaves it (at close, when the snapshot is known to match).
  void writeSeal() const;
  // The line of a record as the file holds it.
  std::string recordLine(const Slot& slot) const;
  // The number of a label, interned on first use.
  uint32_t labelNumber(std::string_view label);
  // Packs fields (label, value), sorted by label and without repeats, into the arena.
  void pack(const std::vector<std::pair<std::string_view, std::string_view>>& fields, Slot* slot);
  // The position in slots_ of uid's record, or of where it would go in byUid_ when absent.
  bool locate(int64_t uid, size_t* byUidPosition) const;
  // The position of the live record with uid, nullopt when none.
  std::optional<size_t> liveIndex(std::string_view uid) const;
  Record recordOf(size_t index) const;
  // A record's packed fields (empty, and readFailed_ set, when the spill file cannot be read back).
  std::string_view bodyOf(const Slot& slot) const;
  // Keeps the full view, once built, in step with slots_[index].
  void refreshView(size_t index);

  std::string path_;
  int fd_ = -1;
  int lengthFd_ = -1;     // writes the length in place; -1 for a file without one (written by hand)
  uint64_t length_ = 0;   // the file's length as this store left it
  uint64_t recorded_ = 0; // the length the first line recorded at open, 0 when none
  bool batching_ = false;      // in a batch: the length is written at its end
  bool lengthBehind_ = false;  // lines appended since the length was last written
  // The hash of the file's bytes after its first line up to length_, kept as lines are appended, when this
  // store knows it (a file it made or compacted): the snapshot then needs no read of the file to hash it.
  std::unique_ptr<Hasher> tail_;
  Options options_;
  Arena arena_;
  Slots slots_;
  ByUid byUid_;                                                  // positions in slots_, by uid
  std::vector<std::string> labels_;                              // by number
  std::map<std::string, uint32_t, std::less<>> labelNumbers_;   // label -> number
  mutable std::unique_ptr<std::vector<Record>> view_;           // the full view, once asked for
  size_t live_ = 0;
  size_t lines_ = 0;
  size_t tornBytes_ = 0;
  size_t snapshotEnd_ = 0;    // the bytes of the file the snapshot read at open covers
  size_t snapshotLines_ = 0;  // lines_ when the snapshot read or written was made; 0 when none
  // The prefix the snapshot beside the file covers and its hash, when this store knows they match the file.
  bool snapshotKnown_ = false;
  uint64_t knownEnd_ = 0;
  uint64_t knownHash_ = 0;
  // The snapshot file this store read or wrote (its device and inode) and the hash it records of itself.
  dev_t snapshotDevice_ = 0;
  ino_t snapshotInode_ = 0;
  uint64_t snapshotHash_ = 0;
  bool opened_ = false;  // open() succeeded: the seal is written at close
  bool fromSnapshot_ = false;
  bool bySeal_ = false;
  // What the seal that vouched for the open says (its words), empty when none did: a close that finds the file
  // and the snapshot as they were leaves that seal in place instead of writing the same one again.
  std::string sealedWords_;
  mutable bool readFailed_ = false;
  std::vector<uint32_t> ranks_;  // each label number's place in label order (rebuilt as labels are added)
  // build()'s line and packed fields: scratch buffers kept from record to record (not moved with the store), of
  // which build() writes the first bytes.
  std::string line_;
  std::string built_;
  std::string packing_;  // pack()'s room, kept from record to record (a scratch buffer: not moved with the store)
  int64_t seq_ = 0;
  int64_t nextUid_ = 1;
};

// %-escapes '%', blanks, '=' and control characters; unescape reverses it (a malformed escape stays as is).
std::string escape(std::string_view text);
std::string unescape(std::string_view text);

// A record's numbers, without its fields.
struct RecordHead {
  int64_t uid = 0;
  int64_t created = 0;  // seq of the add
  int64_t seq = 0;      // seq of the last change (add, modify or delete)
  bool deleted = false;
};
// For tools that only ask what changed: the records of the store file at path as its lines leave them, by
// their numbers only (in uid order, tombstones included), without reading a field. The file is only read: a
// torn last line is left out (open() cuts it), a missing file is an empty store; a line whose head open()
// refuses is refused alike, and so is a file cut short.
platform::Result<std::vector<RecordHead>> readHeads(const std::string& path);

// For tests and tools: adds one contact per last name (first name "Pat") to the store at path, and lists the
// last names of its live records, sorted ("?" for a record without one).
platform::Result<void> addContacts(const std::string& path, const std::vector<std::string>& lastNames);
platform::Result<std::vector<std::string>> liveLastNames(const std::string& path);

}  // namespace memlink
