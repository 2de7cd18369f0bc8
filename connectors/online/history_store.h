// File: connectors/online/history_store.h
// The sync history of one online section, kept in the engine's profile storage: the pairs of local (engine) and
// server identifiers and the two change numbers of the last exchange, so the next synchronisation asks the
// service only for its changes and maps them onto the engine's records. For the calendar it also tracks repeating
// series and their exception instances (one server record for the series, one engine record per exception,
// keyed by the series' server identifier and the instance's date).
//
// Stored form, in the storage section "NimboContact", "NimboToDo", "NimboAppt" or "NimboNotePad": integers
// "LAST_CACN" (client change number), "LAST_SACN" (server change number), "ID_PAIRS" (count), and texts
// "HistoryInfo0"… = "kind,status,local,server,date" (the date is the rest after the fourth comma). Identifiers
// with a comma or a control character cannot be stored in that form and are refused.
//
// The server change number is where the next fetch starts: the service's own change number as of the last
// fetch (or the highest number that fetch saw, when the service reported none), never a number the service gave
// this client's own changes. Another client's change made between this client's fetch and its send has a lower
// number than the send's, and starting above it would never fetch it. The next fetch therefore brings this
// client's own changes back too; "SENT_CHANGES" names them (one line per change sent since that fetch:
// "<change number>,<server id>" for an add or a change the service numbered, "-,<server id>" for a deletion),
// and the fetch drops each record the service still holds exactly as this client left it, and takes a sent
// record it does not list at all for one the service no longer has. A history without that text (written
// before it existed) reads as having sent nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cap/model/cap_item.h"
#include "connectors/common/interfaces.h"
#include "platform/base/result.h"
#include "platform/com/com.h"

namespace online {

class FetchPass;

enum PairKind : int32_t { kPlainPair = 1, kSeriesPair = 2, kInstancePair = 3 };
// Server and client statuses of a pair: what the last fetch or this import did to it.
enum PairStatus : int32_t { kAdded = 0, kModified = 1, kDeleted = 2, kUntouched = 3, kNoPair = 4 };

// A pair as a value: what recordApplied() takes and pairs() gives.
struct HistoryPair {
  int32_t kind = kPlainPair;
  int32_t serverStatus = kUntouched;  // stored
  int32_t clientStatus = kUntouched;  // this import only
  std::string local;
  std::string server;  // for an instance: the series' server identifier
  std::string date;    // for an instance: "YYYYMMDD"
};

// A pair as the history holds it: its statuses change in place; its identifiers and date are kept one after
// another in the history's text blocks (a few dozen bytes a pair, not three strings), and the views of them
// stay valid as long as the history.
struct StoredPair {
  int32_t kind = kPlainPair;
  int32_t serverStatus = kUntouched;  // stored
  int32_t clientStatus = kUntouched;  // this import only
  std::string_view local() const { return {text, localSize}; }
  // For an instance: the series' server identifier.
  std::string_view server() const { return {text + localSize, serverSize}; }
  // For an instance: "YYYYMMDD".
  std::string_view date() const { return {text + localSize + serverSize, dateSize}; }
  HistoryPair value() const;

  const char* text = nullptr;
  uint8_t localSize = 0;
  uint8_t serverSize = 0;
  uint8_t dateSize = 0;
  // The text that holds this pair as it now is in the storage: 1 + its number ("HistoryInfo<n>"), 0 when none
  // (a new pair, or one whose server status changed since it was read or saved). A save writes no text that
  // holds the pair already.
  int8_t storedStatus = -1;
  uint32_t storedAt = 0;
};

// Whether an identifier can be kept in a pair text: 1 to 63 bytes, no comma, no control character.
bool isStorableId(std::string_view id);

// The most pairs read from a stored section; a larger stored count is read up to this.
inline constexpr int32_t kMaxStoredPairs = 1000000;

class HistoryStore {
 public:
  // Loads the section of onlineSection (1-4) from storage (kept with a reference; null: an empty history that
  // is never saved). Values that cannot be read count as 0; pair texts that cannot be read are skipped, and the
  // first missing one ends the pairs (a count beyond the texts written is damage).
  HistoryStore(int32_t onlineSection, IProfileValues* storage);
  // Saves.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // The storage section name of an online section; "" for another number.
  static std::string_view sectionName(int32_t onlineSection);
  // The section of the pairs the service applied after the last saved history ("NimboContact/Applied"…): the
  // engine keeps it whatever becomes of the run that wrote it ("PAIRS" count, texts "Pair0"… as above), and
  // the commit of the next run that read it clears it. load() merges them, and reset() keeps them.
  static std::string appliedSectionName(int32_t onlineSection);
  // Records pairs of records the service has just applied (adds it answered with its identifiers).
  void recordApplied(const std::vector<HistoryPair>& added);

  // Writes the change numbers and the pairs, numbered from 0 (a text that already holds its pair as it is, read
  // or saved by this history, is not written again). While tracking is set (an import close), pairs
  // the connector deleted (client status 2) and pairs the server deleted and nobody touched since are left
  // out; tracking is then cleared.
  void save();
  // Both change numbers 0 and every pair dropped.
  void reset();
  // Server and client status 3 for every pair (at the start of each fetch).
  void markUntouched();
  void setTracking(bool on) { tracking_ = on; }

  int32_t clientNumber() const { return clientNumber_; }
  void setClientNumber(int32_t n) { clientNumber_ = n; }
  int32_t serverNumber() const { return serverNumber_; }
  void setServerNumber(int32_t n) { serverNumber_ = n; }

  // A change this client sent and the service applied: a deletion, or an add or change the service gave
  // number. Kept (and saved) until the next fetch has passed it.
  void noteSentChange(bool deleted, int32_t number, std::string_view server);
  // Marks kind 3 (no change) each fetched record that is one of the sent changes as the service still holds it:
  // the same server id with the number the service gave the change, or a deletion of an id this client
  // deleted. Returns how many.
  size_t dropSentChanges(cap::model::CCAPItemList& fetched) const;
  // The records this client added or changed that a fetch from since does not list at all, although their last
  // change (this client's, numbered above since + 5) would be: the service no longer has them (a record
  // created after since and deleted since is one the service need not list as a deletion). Each gets a deletion
  // of the record paired with it, as a fetched Delete would (its pair's server status 2; for the calendar the
  // series' instances too), appended to deletions. Returns 0, or 0x80040FA3 when one could not be queued.
  HRESULT queueVanishedSentRecords(const cap::model::CCAPItemList& fetched, int32_t since,
                                   cap::model::CCAPItemList& deletions);
  // After a fetch has passed them: the sent changes are forgotten.
  void clearSentChanges();
  size_t sentChanges() const { return sent_.size(); }

  // The server identifier of the first pair of local with a non-empty one; local itself when none.
  std::string serverIdOf(std::string_view local, bool includeInstances) const;
  // The local identifier of the first pair of server; server itself when none.
  std::string localIdOf(std::string_view server, bool includeInstances) const;
  // The local identifier of the series pair of server; server itself when none.
  std::string seriesLocalIdOf(std::string_view server) const;

  // Adds a plain pair (server status 0). errc::kBadFormat, nothing added, for an identifier that cannot be
  // stored.
  platform::Result<void> addPlain(std::string_view local, std::string_view server);
  // Marks the series pair of server modified, or adds one (server status 0). Errors as addPlain.
  platform::Result<void> addSeries(std::string_view local, std::string_view server);
  // Adds an instance pair (both statuses 3) with the date's first 8 characters and returns it. Errors as
  // addPlain.
  platform::Result<StoredPair*> addInstance(std::string_view local, std::string_view server, std::string_view date);
  void remove(std::string_view local);

  // The pair of a local identifier; nullptr when none.
  StoredPair* byLocal(std::string_view local);
  // The first pair of server that is not an instance; nullptr when none.
  StoredPair* seriesOrPlainByServer(std::string_view server);
  // The instance pairs of the series server (only untouched ones when untouchedOnly).
  std::vector<StoredPair*> instancesOf(std::string_view server, bool untouchedOnly);
  bool isSeries(std::string_view local);
  bool isInstance(std::string_view local);
  // The series' client or server status for an instance's local identifier; kNoPair when there is none.
  int32_t seriesStatusOf(std::string_view instanceLocal, bool client);
  // The dates of the series' instances not deleted by the connector, joined with ","; "" when none.
  std::string instanceDates(std::string_view server) const;

  // Every pair, copied (for tests and tools).
  std::vector<HistoryPair> pairs() const;
  size_t size() const { return pairs_.size(); }

 private:
  friend class FetchPass;
  // queueVanishedSentRecords with listed telling whether the fetch lists a server id.
  HRESULT queueVanished(const std::function<bool(std::string_view)>& listed, int32_t since,
                        cap::model::CCAPItemList& deletions);
  void load();
  // Reads the pair texts key0, key1 … of section (up to its count) into pairs_; with skipHeld, a pair whose
  // local identifier a pair already holds is left out.
  // The pairs of the history's own section remember the text they came from (storedAt).
  void readPairs(const std::string& section, const char* countKey, const char* key, bool skipHeld);
  StoredPair* push(int32_t kind, int32_t serverStatus, int32_t clientStatus, std::string_view local,
                   std::string_view server, std::string_view date);

  // Byte blocks that never move, holding the pairs' texts; a text dropped with its pair is reclaimed only when
  // the history is reset or closed.
  class Texts {
   public:
    const char* keep(std::string_view a, std::string_view b, std::string_view c);
    void clear() { blocks_.clear(); room_ = 0; }

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* at_ = nullptr;
    size_t room_ = 0;
  };

  int32_t section_;
  platform::com::ComPtr<IProfileValues> storage_;
  int32_t clientNumber_ = 0;
  int32_t serverNumber_ = 0;
  bool tracking_ = false;
  // Look-ups by identifier: hash tables of pair positions (+1; 0 is empty) by local and by server identifier,
  // made at the first look-up (a first upload never looks one up), kept up as pairs are added and dropped when
  // a pair goes (positions move). Each look-up keeps the answer a walk in order would give.
  void buildIndex() const;
  void dropIndex();
  void indexPair(uint32_t position) const;
  // Calls f(position) for each pair whose local (or server) identifier is key, in no particular order.
  template <typename F>
  void eachWith(bool byServer, std::string_view key, F&& f) const;
  // The first pair in order whose identifier is key and that pred accepts; nullptr when none.
  template <typename P>
  StoredPair* firstWith(bool byServer, std::string_view key, P&& pred) const;
  // Every such pair, in order.
  template <typename P>
  std::vector<uint32_t> allWith(bool byServer, std::string_view key, P&& pred) const;

  mutable std::vector<uint32_t> byLocal_, byServer_;
  mutable bool indexed_ = false;
  Texts texts_;
  std::deque<StoredPair> pairs_;  // grows without moving its pairs (a pointer to one stays valid until it goes)
  int32_t appliedCount_ = 0;          // texts in the applied section

  void loadSentChanges(const std::string& section);
  struct SentChange {
    bool deleted = false;
    int32_t number = 0;
    std::string server;
  };
  std::vector<SentChange> sent_;
  bool sentDirty_ = false;  // sent_ differs from the stored text
};

// The passes of a fetch over its records one at a time, in the reply's order, so that a fetch is never held
// whole: take() marks kind 3 a record that is one of this client's sent changes as the service still holds it
// (as dropSentChanges), gives the others their local identifiers and updates the pairs (as assignLocalIds), and
// notes which sent records the fetch lists; finish() then queues what needs the whole fetch seen: the
// exceptions of a changed series that it did not report, then the sent records it no longer lists (as
// queueVanishedSentRecords). What it keeps is bounded by the sent changes and the changed series, not by the
// fetch.
class FetchPass {
 public:
  // deletions: where the deletions are queued (outlives the pass); newId makes a new local identifier.
  FetchPass(HistoryStore& history, int32_t onlineSection, int32_t since, cap::model::CCAPItemList& deletions,
            std::function<std::string()> newId);
  // One fetched record (its kind, server id and number, and for the calendar the values that place it). 0, or
  // 0x80040FA3 when a deletion could not be queued.
  HRESULT take(cap::model::CCAPItem& item);
  // After the last record. 0, or 0x80040FA3 when a deletion could not be queued.
  HRESULT finish();

 private:
  HistoryStore& history_;
  int32_t section_;
  int32_t since_;
  cap::model::CCAPItemList& deletions_;
  std::function<std::string()> newId_;
  std::unordered_set<std::string> sentKeys_;     // this client's sent changes as a fetch lists them
  std::unordered_set<std::string> sentServers_;  // their server ids
  std::unordered_set<std::string> listed_;       // those of them the fetch listed
  std::vector<std::string> changedSeries_;
};

// Gives each fetched item its local identifier (the item's client id) and updates the pairs; for the calendar
// also queues on deletions the engine deletions of local instances the fetch made obsolete. newId makes a new
// local identifier. Items of kind 3 (dropped as this client's own changes) are passed over. Returns 0, or
// 0x80040FA3 when a deletion could not be queued.
HRESULT assignLocalIds(HistoryStore& history, int32_t onlineSection, cap::model::CCAPItemList& fetched,
                       cap::model::CCAPItemList& deletions, const std::function<std::string()>& newId);

// Prepares the queued items before they are sent: the pairs' client statuses, for the calendar the exception
// instances and series rewrites, and the client change numbers.
void prepareForSend(HistoryStore& history, int32_t onlineSection, cap::model::CCAPItemList& put);

// After a send, whether it succeeded or not: a pair for each add the service answered (a series pair for a
// repeating item), and each change it answered noted as sent (an answered add or change has its server id and
// number, an answered deletion server number 0). The server change number stays: it moves only with a fetch. An add
// whose server identifier cannot be stored is left without a pair and named in the error (errc::kBadFormat); the others
// are still recorded.
platform::Result<void> recordSent(HistoryStore& history, const cap::model::CCAPItemList& put);

}  // namespace online
