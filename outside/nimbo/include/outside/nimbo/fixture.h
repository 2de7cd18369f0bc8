// File: outside/nimbo/include/outside/nimbo/fixture.h
// The Nimbo CAP server's state, for tests, the server and `outsidectl nimbo`. Everything lives in
// <platform home>/outside/nimbo/control.db, so the server thread or process and the test see one state, and a
// second run over the same home sees the first one's.
//
// Tables beside the common ones: accounts(user, password, seen), class_counters(user, class, next, step),
// items(user, class, server_id, created_cn, cn, deleted, pairs, instance), client_log (versions and client
// changes received) and requests (every request answered).
//
// Repeating appointments: a series is one row; each of its exceptions (an occurrence changed on its own) is a
// row under the series' server id with the occurrence's date as its instance, and is fetched under that id
// with N-EXCEPTFLAG carrying the date. Every change to a series gives its live exceptions the series' new
// change number, since a client that sees a series change drops the exceptions the same fetch did not report.
// Deleting a series deletes its exceptions; an edit of a series that names RDATE keeps only the exceptions
// whose dates it lists (EXDATE concerns the occurrences of the rule only).
//
// Change numbers: each user and class has a counter starting at the setting counter.start (100) and moving by
// counter.step (10) on every change: seeding, edits "as another client" and the client's own changes. The step
// must exceed 5, since clients drop change numbers up to since + 5; a smaller setting is refused.
//
// Text form (load/dump), sorted and stable:
//   account <user> password=<p> seen=<n>
//   counter <user> <class> next=<n> step=<n>
//   item <user> <class> <server id> [instance=<YYYYMMDD>] created=<n> cn=<n> [deleted]
//     pair <name> <value>
// Words use outside::text's quoting, so any byte survives.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outside/common/control.h"
#include "outside/nimbo/api.h"
#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::nimbo {

// Settings the server reads (outsidectl nimbo set K V).
inline constexpr const char* kSettingUri = "http.uri";  // path served, default "/cap"
inline constexpr const char* kSettingNewOnFirstContact = "instance.new-on-first-contact";  // 39 on first contact
inline constexpr const char* kSettingCounterStart = "counter.start";  // default 100
inline constexpr const char* kSettingCounterStep = "counter.step";    // default 10, must exceed 5
// Where a fetch places a series among its exceptions of the same change number: "first" (default) or "last".
inline constexpr const char* kSettingFetchSeries = "fetch.series";
// The request journal: bodies and replies are kept only when this flag is on (or a fault rule applied to the
// request); otherwise a request's record holds its summary (method, target, headers, messages, status, note).
inline constexpr const char* kSettingJournalBodies = "journal.bodies";
// How many requests the journal keeps (default 1000); the oldest are dropped.
inline constexpr const char* kSettingJournalLimit = "journal.limit";

class Fixture {
 public:
  // Opens the store of the home; a failure to open (unwritable home, corrupt file) is reported by the first
  // call, which then returns that error.
  explicit Fixture(const platform::Home& home = platform::Home::current());

  // The open error, or success.
  platform::Result<void> status() const;

  // The control store's parts; only while status() is ok.
  Faults& faults() { return control_->faults(); }
  Journal& journal() { return control_->journal(); }
  Settings& settings() { return control_->settings(); }
  Control& control() { return *control_; }

  // Adds an account or changes its password.
  platform::Result<void> addAccount(std::string_view user, std::string_view password);
  // The account's password, or nullopt when there is no such account.
  platform::Result<std::optional<std::string>> password(std::string_view user);
  // Counts one client-instance request of the user and returns how many there were before it.
  platform::Result<int64_t> noteContact(const Version& version);

  // Adds a live item and returns its new server id. cn 0 stamps it with the next change number; a given cn is
  // used as it is (tests of the since + 5 window), and the counter moves up to it when it was lower.
  // Inside a caller's transaction no savepoint of its own is taken: a failure is the caller's to roll back.
  platform::Result<std::string> seed(std::string_view user, int cls, const std::vector<Pair>& pairs,
                                     int64_t cn = 0);
  struct Seeded {
    std::string serverId;
    int64_t cn = 0;
  };
  // seed, answering the change number it gave as well.
  platform::Result<Seeded> seedNumbered(std::string_view user, int cls, const std::vector<Pair>& pairs,
                                        int64_t cn = 0);
  // A change made by another client: each named pair replaces its value, an empty value removes the pair, new
  // names are appended. Returns the new change number; an unknown or deleted id gives errc::kNotFound. On a
  // series: RDATE named keeps only the exceptions of the dates it lists, and the remaining exceptions take the
  // new change number.
  platform::Result<int64_t> editAsOtherClient(std::string_view user, int cls, std::string_view serverId,
                                              const std::vector<Pair>& pairs);
  // Deletes an item, keeping a tombstone, and a series with its exceptions; returns the change number; unknown
  // or deleted: errc::kNotFound.
  platform::Result<int64_t> deleteAsOtherClient(std::string_view user, int cls, std::string_view serverId);

  // Exceptions of the live series serverId at the occurrence date instance ("YYYYMMDD", else
  // errc::kBadParameter; a series that is unknown or deleted gives errc::kNotFound). Each returns the new change
  // number. N-BASEID is not kept and N-EXCEPTFLAG is set to the instance date; empty values are not kept.
  // seedException: the exception's pairs become exactly these (a new exception, or in the place of a live or
  // deleted one).
  platform::Result<int64_t> seedException(std::string_view user, int cls, std::string_view serverId,
                                          std::string_view instance, const std::vector<Pair>& pairs);
  // editException: an edit as editAsOtherClient's of a live exception, or a new one when there is none.
  platform::Result<int64_t> editException(std::string_view user, int cls, std::string_view serverId,
                                          std::string_view instance, const std::vector<Pair>& pairs);
  // deleteException: deletes a live exception (else errc::kNotFound) and reports its series changed, with the
  // exceptions it keeps.
  platform::Result<int64_t> deleteException(std::string_view user, int cls, std::string_view serverId,
                                            std::string_view instance);

  // The class's current change number (the start value before any change).
  platform::Result<int64_t> currentCn(std::string_view user, int cls);
  // Items of a user and class in change-number order (exceptions included), tombstones included when asked.
  platform::Result<std::vector<Item>> items(std::string_view user, int cls, bool withDeleted = false);
  // What changed between two looks at the store, without reading a record (a series and its exceptions count as
  // one record): the highest change number the items of a user and class carry (0 when none), how many live
  // records they hold, and the change numbers of each record written after a number, tombstones included.
  struct RecordStamps {
    int64_t created = 0;  // the first number the record carried
    int64_t last = 0;     // the number of its last change (its deletion, for a tombstone)
    bool live = false;
    bool operator==(const RecordStamps&) const = default;
  };
  platform::Result<int64_t> lastChangeNumber(std::string_view user, int cls);
  platform::Result<size_t> liveRecords(std::string_view user, int cls);
  platform::Result<std::vector<RecordStamps>> changedSince(std::string_view user, int cls, int64_t cn);
  // The row of a server id: the series or plain item, or with an instance date that exception.
  platform::Result<std::optional<Item>> item(std::string_view user, int cls, std::string_view serverId,
                                             std::string_view instance = {});
  // The live exceptions of a series by instance date.
  platform::Result<std::vector<Item>> exceptionsOf(std::string_view user, int cls, std::string_view serverId);
  // Items changed after since, in ascending change number (the body of a fetch). since 0: live items only.
  // Deleted exceptions are never listed (their series is reported changed instead).
  platform::Result<std::vector<Item>> changesSince(std::string_view user, int cls, int64_t since);
  // One change of a fetch, as stored: the record is its pairs' text (writeRecordText form), valid during the
  // visit only.
  struct Change {
    std::string_view serverId;
    int64_t createdCn = 0;
    int64_t cn = 0;
    bool deleted = false;
    std::string_view record;
    std::string_view instance;  // an exception's date; empty otherwise
  };
  // changesSince without the items: visits each change in the same order and returns how many it visited. A
  // fetch answers from it without parsing and re-writing every record or holding them all at once. A visit that
  // returns false ends the walk there (a fetch past its budget reads no further).
  platform::Result<size_t> forEachChangeSince(std::string_view user, int cls, int64_t since,
                                              const std::function<bool(const Change&)>& visit);

  // A number that changes whenever any connection adds, changes or removes an item: triggers of the store set it
  // to a random number at each such change. A copy made of items while it held a value is current while it
  // still holds that value.
  platform::Result<int64_t> itemsStamp();
  // A section's live items as a fetch from nothing sends them (its records, in order), kept by the connection
  // between fetches while the store's items stay as they were (their stamp) and the order setting is the same.
  struct KeptSection {
    std::string user;
    int cls = 0;
    std::string seriesPosition;  // the setting fetch.series at the time
    int64_t stamp = 0;
    size_t count = 0;
    std::shared_ptr<const std::string> records;
  };
  std::vector<KeptSection>& keptSections() { return kept_; }

  platform::Result<std::vector<Version>> versionsSeen();
  platform::Result<void> logClientChange(const ClientChange& change);
  // The changes of a put, in order, written with a few statements instead of one each.
  platform::Result<void> logClientChanges(const std::vector<ClientChange>& changes);
  platform::Result<std::vector<ClientChange>> clientChanges();

  // Points the system's CAP session at a server of this store on 127.0.0.1:port: writes, under
  // HKEY_CURRENT_USER\Software\<company>\<product>\Connection, "Server URL" = "127.0.0.1", "Port" = port in
  // decimal, "URI" = the setting http.uri (default "/cap") and "SecureSession" = 0 (the server speaks plain
  // HTTP). These override the settings file's [Connection]. An empty company or product, or port 0, gives
  // errc::kBadParameter; a registry failure its error.
  platform::Result<void> install(std::string_view company, std::string_view product, uint16_t port);

  // Records a request (as given: the caller leaves out what is not to be kept), then drops the oldest records
  // beyond the setting journal.limit, in the requests and in the common journal. At most 1000 message lines of a
  // request are kept, the last one counting the rest.
  platform::Result<int64_t> addRequest(const RequestRecord& request);
  platform::Result<std::vector<RequestRecord>> requests();
  // How many requests are recorded (requests().size() without reading them).
  platform::Result<int64_t> requestCount();
  // Forgets the requests, the client log and the common journal.
  platform::Result<void> clearRequests();

  // Replaces accounts, counters and items with the text (see the file comment); nothing changes when a line is
  // bad (errc::kBadFormat naming the line number).
  platform::Result<void> load(std::string_view text);
  std::string dump();  // "error: …" line when the store cannot be read

  // Held by a put for the length of its transaction: the counter settings and the store's data version that
  // every seed reads are read once, as nothing else can change them while the transaction holds the store.
  class PutScope {
   public:
    explicit PutScope(Fixture& fx) : fx_(fx) { ++fx_.putScopes_; }
    ~PutScope() {
      if (--fx_.putScopes_ == 0) {
        fx_.putCounterSettings_.reset();
        fx_.putVersionChecked_ = false;
      }
    }
    PutScope(const PutScope&) = delete;
    PutScope& operator=(const PutScope&) = delete;

   private:
    Fixture& fx_;
  };

 private:
  platform::Result<int64_t> stamp(std::string_view user, int cls);
  platform::Result<void> writeRow(const Item& row);
  platform::Result<void> restampExceptions(std::string_view user, int cls, std::string_view serverId, int64_t cn);
  platform::Result<int64_t> putException(std::string_view user, int cls, std::string_view serverId,
                                         std::string_view instance, const std::vector<Pair>& pairs, bool replace);
  std::optional<Control> control_;
  // Per user and class, the id number the next seed tries first (the item count + 1 when first needed), so a
  // put of many Adds costs one look-up per item instead of a count over the class. Forgotten whenever another
  // connection changed the store (SQLite's data_version moved), so ids stay the count + 1 after its loads.
  std::map<std::pair<std::string, int>, int64_t> nextIdNumber_;
  int64_t idHintVersion_ = -1;
  int putScopes_ = 0;
  std::optional<std::pair<int64_t, int64_t>> putCounterSettings_;  // start and step, within a PutScope
  bool putVersionChecked_ = false;
  std::vector<KeptSection> kept_;
  platform::Error openError_;
};

// Record text: "NAME":"VALUE"; repeated. Quotes inside a value are doubled on writing and undoubled on reading;
// a ';' or ':' inside quotes belongs to the value; a field without ':' is a name with an empty value; an empty
// name ends the record.
std::vector<Pair> parseRecord(std::string_view text);
std::string writeRecordText(const std::vector<Pair>& pairs);

}  // namespace outside::nimbo
