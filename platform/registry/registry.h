// File: platform/registry/registry.h
// The registry: a persistent tree of keys and typed values, shared by every process of one home.
//
// Four independent hives (HKEY_CLASSES_ROOT is not a merged view; HKEY_USERS does not alias HKEY_CURRENT_USER)
// live in <home>/registry.db. Every call is one SQLite transaction of its own, unless a reg::Transaction (or, for
// reads, a reg::ReadSnapshot) is open in this process, so what one process writes another sees at once.
//
// Names: key and value names ignore ASCII case and keep the spelling they were created with. A key path is
// a sequence of components separated by '\\' ("Software\\Nimbo Platform"); each component is 1-255 bytes, with
// no byte below 0x20 and no 0x7F; a path has at most 512 components, and one trailing '\\' is ignored; the
// empty path is the hive itself. The default value of a key has the empty name. Values keep exactly the bytes
// and size written: nothing adds or strips a terminator except setString (which stores one) and getString
// (which cuts at the first NUL).
//
// Each process keeps one connection to the database, opened on first use (and again when $NIMBO_HOME points
// elsewhere). A child made by fork leaves the inherited connection alone and opens its own on its first call.
//
// Statuses are the errc numbers: 2 not found, 5 access denied (a write through a read handle, a denied path,
// deleting a key that has sub-keys), 6 bad handle (a default-constructed or moved-from Key), 87 bad name,
// 234 buffer too small, 259 no more items, 1018 the key was deleted (by this or another process) after it was
// opened. Failures of the database itself carry the Db's code and text.
//
// Crash tests: with NIMBO_FAULT holding "registry:write=<n>:kill-before" (or "kill-after"), the process ends
// with SIGKILL just before (after) its n-th write (a key created or opened in the create form, a value set or
// deleted, a key or tree deleted) commits.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/export.h"
#include "platform/base/result.h"

namespace platform::reg {

enum class Root : uint8_t { ClassesRoot, CurrentUser, LocalMachine, Users };

// Value types, with the numbers stored and written in the text format ("hex(N):"). Other numbers are kept as
// they are: a value's type is any 32-bit number.
enum class Type : uint32_t { None = 0, String = 1, ExpandString = 2, Binary = 3, Dword = 4, MultiString = 7 };

enum class Access : uint8_t { Read, Full };

// "HKEY_CURRENT_USER"… for a root.
NIMBO_EXPORT const char* rootName(Root root);
// The root named by the first component of a full key path: the long names (HKEY_CLASSES_ROOT,
// HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS) or the short ones (HKCR, HKCU, HKLM, HKU), any case.
// Sets rest to the path below the root (empty for the root itself). errc::kBadParameter for anything else.
NIMBO_EXPORT Result<Root> parseRootPath(std::string_view fullPath, std::string_view& rest);

// Checks a key path below a root by the rules above (components of 1-255 bytes without control bytes, at most
// 512 of them). The empty path (the root itself) is valid. errc::kBadParameter naming the problem.
NIMBO_EXPORT Result<void> checkKeyPath(std::string_view path);

// The outcome of a buffer-shaped read.
struct QueryResult {
  uint32_t status = 0;     // 0, or an errc code (2, 5, 6, 234, 259, 1018…)
  Type type = Type::None;  // the value's type, set with status 0 and 234
  uint32_t size = 0;       // bytes stored (status 0) or needed (234)
};

// The outcome of enumValue.
struct ValueRead {
  Type type = Type::None;
  uint32_t nameLength = 0;  // status 0: bytes written, without the NUL; 234: bytes needed, with the NUL
  uint32_t size = 0;        // status 0: bytes of data written; 234: bytes of data stored
};

// Counts and sizes of a key, as seen at the moment of the call.
struct KeyInfo {
  uint32_t subkeys = 0;
  uint32_t values = 0;
  uint32_t maxSubkeyLength = 0;     // longest sub-key name, bytes, without NUL
  uint32_t maxValueNameLength = 0;  // longest value name, bytes, without NUL
  uint32_t maxValueSize = 0;        // largest value data, bytes
};

// An open key. Movable, not copyable; closes itself. A Key opened with Access::Read refuses writes with 5.
// A Key is not tied to a thread, but one Key must not be used by two threads at once.
class NIMBO_EXPORT Key {
 public:
  // An empty handle: every operation gives errc::kBadHandle.
  Key();
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  // Opens an existing key; never creates one. 2 when a component is missing, 87 for a bad path, 5 when the
  // key or one above it is denied for opening.
  static Result<Key> open(Root root, std::string_view path, Access access = Access::Full);
  // Opens the key, creating it and any missing keys above it (Full access). Keys created before a failure
  // stay. 87 for a bad path, 5 when denied.
  static Result<Key> create(Root root, std::string_view path);

  // Opens or creates a sub-key of this key (path relative to it).
  Result<Key> openSubkey(std::string_view path, Access access = Access::Full) const;
  Result<Key> createSubkey(std::string_view path) const;

  bool valid() const;
  Root root() const;
  // "HKEY_CURRENT_USER\\Software\\X" as the key was named when opened.
  std::string fullPath() const;

  // Stores the value with exactly these bytes and this type, replacing an existing value of that name (which
  // keeps its place in the enumeration order). Value names are at most 16,383 bytes, without NUL (87).
  Result<void> setValue(std::string_view name, Type type, std::span<const uint8_t> data);
  // Stores text plus one NUL as Type::String.
  Result<void> setString(std::string_view name, std::string_view text);
  // Stores 4 bytes, little-endian, as Type::Dword.
  Result<void> setDword(std::string_view name, uint32_t value);

  // Reads a value into the caller's buffer, adding nothing. With a buffer of buffer.size() >= the stored
  // size: status 0, the bytes copied, size = stored size. A buffer too small: status 234, size = stored size,
  // the buffer untouched. A buffer whose data() is null asks only for type and size: status 0, nothing
  // written. Missing value or key component: 2.
  QueryResult queryValue(std::string_view name, std::span<uint8_t> buffer) const;
  // The text of a String or ExpandString value, up to its first NUL (or all of it when it has none).
  // 2 when missing, errc::kBadFormat for another type.
  Result<std::string> getString(std::string_view name) const;
  // A Dword value of exactly 4 bytes. 2 when missing, errc::kBadFormat for another type or size.
  Result<uint32_t> getDword(std::string_view name) const;
  // Removes a value. 2 when missing.
  Result<void> deleteValue(std::string_view name);

  // Removes the sub-key at path (relative, non-empty) with its values. 2 when missing, 5 when it has sub-keys.
  Result<void> deleteSubkey(std::string_view path);
  // Removes the sub-key at path with everything below it. An empty path removes everything below this key and
  // its values, keeping the key. 2 when missing.
  Result<void> deleteTree(std::string_view path);

  // The index-th sub-key name, in case-insensitive name order, written with a NUL. Returns 0 and sets length
  // to the bytes written without the NUL; 234 when name cannot hold it and the NUL (length = bytes needed
  // with the NUL, name untouched); 259 past the end.
  uint32_t enumSubkey(uint32_t index, std::span<char> name, uint32_t& length) const;
  // The index-th value, in creation order: its name (with a NUL) into name and its data (exact bytes) into
  // data; a data span whose data() is null asks for the size only. Returns 0; 234 when either buffer is too
  // small (both untouched, read holds the sizes needed); 259 past the end.
  uint32_t enumValue(uint32_t index, std::span<char> name, std::span<uint8_t> data, ValueRead& read) const;
  Result<KeyInfo> queryInfo() const;

  struct Impl;  // the handle's state; defined in registry.cpp only

 private:
  explicit Key(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Groups the registry calls of this thread into one SQLite transaction: other processes see all of them or none.
// Rolls back unless committed. While one is open, the registry calls of this process (from any thread) wait
// for it, so it must be committed or destroyed by the thread that began it. Nested ones are savepoints.
class NIMBO_EXPORT Transaction {
 public:
  static Result<Transaction> begin();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  struct Impl;
  explicit Transaction(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Groups the registry reads of this thread into one read transaction: they see one snapshot of the registry, and
// the log's read lock is taken once for all of them instead of once a call. It begins with the first read. A write
// made meanwhile (by any call of this process, or a Transaction begun) ends it first, so the write is made on the
// registry as it now is, and the reads after it begin a new snapshot that sees it. While one is open, the registry
// calls of this process's other threads wait for it, as for a Transaction: it must end on the thread that began
// it, and be held only over a few reads. Nested ones share the outermost one's snapshot.
class NIMBO_EXPORT ReadSnapshot {
 public:
  ReadSnapshot();
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses ahead, on this process's connection when it is open already, the statements that a program's later calls
// run for the first time (a ReadSnapshot's begin and end, enumSubkey's look-up): those calls then find them
// parsed (the enumeration's parse is some 0.13 million instructions). Opens, reads and writes nothing. A program
// calls it from a thread of its own after its first registry call; each statement is parsed under the
// connection's lock, so a call of another thread meanwhile waits for one parse at most.
NIMBO_EXPORT void prepareAhead();

namespace testing {

// What a denial refuses.
enum class Operation : uint8_t {
  Open,   // open and create of the key (and of keys below it)
  Read,   // queryValue, getString/getDword, enumerations and queryInfo
  Write,  // setValue…, deleteValue, creating sub-keys, deleteSubkey/deleteTree at or below it
};

// Makes operation on the key at path (and every key below it) fail with errc::kAccessDenied, in every process
// of this home, as an access-control entry would. The key need not exist. Stored in the home's registry, so a
// fresh home has none.
NIMBO_EXPORT Result<void> deny(Root root, std::string_view path, Operation operation);

// Closes this process's connection to the registry; the next call opens <home>/registry.db again.
NIMBO_EXPORT void closeRegistry();

}  // namespace testing

}  // namespace platform::reg
