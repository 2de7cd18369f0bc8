// File: outside/common/include/outside/common/control.h
// The control store of one stand-in: <platform home>/outside/<name>/control.db, shared by every process that
// opens it (the stand-in's own process and the test's). It holds
//   settings(key, value)                 named switches of the stand-in
//   faults(id, call, nth, match, action, seen)   the fault rules, in the order they were added
//   counters(call, n)                    how often each call has asked for a fault since the rules were set
//   journal(seq, call, subject, args, result)    one row per call the stand-in answered
// A stand-in may add its own tables to the same file (control.db() gives the connection).
//
// Fault rules: `fault <call> <nth|*> [match=<subject>] <action>`. call is a stand-in-local key
// ("cap.deltas.status"); nth is the 1-based occurrence among the calls this rule matches, counted since the
// rule was added, or * for every one; match filters on the subject the call names (user, kind, path); action
// is a bare word ("empty", "close") or key=value ("status=500", "delay=8000", "raw=0001…").
//
// Objects of one Control are used by one thread at a time; other threads and processes open their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/file_watch.h"
#include "platform/base/db.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside {

// A fault action: "status=500" is {name "status", value "500"}; a bare "close" has an empty value.
struct Action {
  std::string name;
  std::string value;

  // The value as a decimal (or 0x-prefixed hex) number; a missing or bad value gives errc::kBadParameter
  // naming the action.
  platform::Result<int64_t> number() const;
  std::string text() const { return value.empty() ? name : name + "=" + value; }
  bool operator==(const Action&) const = default;
};

struct Rule {
  std::string call;
  int64_t nth = 0;  // 0 = every occurrence ("*")
  std::string match;  // empty = any subject
  Action action;

  // The rule as a text line: "fault <call> <nth|*> [match=<v>] <action>".
  std::string text() const;
  // Parses a text line as text() writes it (the leading word "fault" is optional). A missing part, an nth
  // that is neither * nor a positive number, or an empty call gives errc::kBadParameter naming the line.
  static platform::Result<Rule> parse(std::string_view line);
};

class Settings {
 public:
  explicit Settings(platform::Db& db) : db_(&db) {}
  // The value, or nullopt when the key was never set.
  platform::Result<std::optional<std::string>> get(std::string_view key) const;
  // The value, or fallback when unset.
  platform::Result<std::string> get(std::string_view key, std::string_view fallback) const;
  // A number; fallback when unset; a set value that is not a number gives errc::kBadParameter naming the key.
  platform::Result<int64_t> getInt(std::string_view key, int64_t fallback) const;
  // On/off: "1", "on", "true", "yes" are on; fallback when unset.
  platform::Result<bool> getFlag(std::string_view key, bool fallback) const;
  platform::Result<void> set(std::string_view key, std::string_view value);
  // Every setting, sorted by key.
  platform::Result<std::vector<std::pair<std::string, std::string>>> all() const;

 private:
  platform::Db* db_;
};

class Faults {
 public:
  explicit Faults(platform::Db& db) : db_(&db) {}
  platform::Result<void> add(const Rule& rule);
  // Parses and adds one rule line (see Rule::parse).
  platform::Result<void> add(std::string_view line);
  // Removes every rule and resets the occurrence counters.
  platform::Result<void> clear();
  platform::Result<std::vector<Rule>> rules() const;
  // Called by each entry of a stand-in before its normal behaviour: counts the call, and returns the action
  // of the first rule (in the order added) for this call whose match fits the subject and whose nth is due;
  // nullopt when none applies. Counting and matching happen in one transaction, so two processes asking at
  // once never both get an nth-once rule.
  platform::Result<std::optional<Action>> take(std::string_view call, std::string_view subject = {});
  // How often call has asked since the rules were last cleared.
  platform::Result<int64_t> count(std::string_view call) const;

 private:
  friend class FaultBatch;
  platform::Db* db_;
};

// Many takes inside one transaction of the caller (a put of many items): the rules of a call are read once,
// each take is answered in memory, and flush() writes the counters and the rules' counts back in one go.
// While the caller's transaction holds the write lock no other process changes the rules, so every answer is
// the one Faults::take would give at that point. Call flush() before committing; without it the takes leave
// no trace.
class FaultBatch {
 public:
  explicit FaultBatch(Faults& faults) : faults_(&faults) {}
  platform::Result<std::optional<Action>> take(std::string_view call, std::string_view subject = {});
  platform::Result<void> flush();

 private:
  struct RuleState {
    int64_t id = 0;
    int64_t nth = 0;
    int64_t seen = 0;     // as counted so far, the takes of this batch included
    int64_t taken = 0;    // takes of this batch that matched the rule
    std::string match;
    std::string action;
  };
  struct CallState {
    std::string call;
    int64_t asked = 0;
    std::vector<RuleState> rules;
  };
  Faults* faults_;
  std::vector<CallState> calls_;  // a handful of calls per batch: a list is the quickest look-up
};

struct JournalEntry {
  int64_t seq = 0;
  std::string call;
  std::string subject;
  std::string args;
  std::string result;
};

class Journal {
 public:
  explicit Journal(platform::Db& db) : db_(&db) {}
  platform::Result<int64_t> add(std::string_view call, std::string_view subject, std::string_view args,
                                std::string_view result);
  // Entries in order; only those of call when it is not empty.
  platform::Result<std::vector<JournalEntry>> entries(std::string_view call = {}) const;
  platform::Result<void> clear();

 private:
  platform::Db* db_;
};

class Control {
 public:
  // Opens (creating folder, file and tables when missing) <home>/outside/<name>/control.db. Errors name the
  // file and the failing statement.
  static platform::Result<Control> open(const platform::Home& home, std::string_view name);

  // For a stand-in loaded into its caller's process: the control store <name> of the current home, opened
  // again when the home changes (each test has its own). Null when it cannot be opened, told on stderr as
  // `module`. Callers serialise their calls.
  static Control* ofCurrentHome(std::string_view name, std::string_view module);

  // The stand-in's folder <home>/outside/<name>, without a trailing '/'.
  const std::string& folder() const { return folder_; }
  platform::Db& db() { return *db_; }
  Settings& settings() { return *settings_; }
  Faults& faults() { return *faults_; }
  Journal& journal() { return *journal_; }

 private:
  Control() = default;
  std::string folder_;
  std::unique_ptr<platform::Db> db_;
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<Faults> faults_;
  std::unique_ptr<Journal> journal_;
};

// The calls the fault rules of a store name, read at the first look and again only when another connection
// changed the store (a test adding a rule, say): a stand-in asking at every call then looks at the store (a
// transaction of its own, and one more for the counters) only for a call some rule names. Lives no longer
// than the connection it watches (reset() with it).
class RuleWatch {
 public:
  // Reads the rules of control again when the store changed since the last look; a store that cannot be read
  // is read again at the next look.
  void refresh(Control& control);
  bool names(std::string_view call) const { return calls_.count(call) != 0; }
  // The setting "journal-calls" as read then: a stand-in journals every call it answers while it is on, else
  // only what tests look for (failures, sessions, files and sections opened and closed).
  bool journalCalls() const { return journalCalls_; }
  void reset();

 private:
  std::unique_ptr<FileWatch> watch_;
  FileStamp files_;       // the store's files at the last look
  int64_t version_ = -1;  // its data_version when the rules were read; -1 before (or when they could not be)
  std::set<std::string, std::less<>> calls_;
  bool journalCalls_ = false;
};

}  // namespace outside
