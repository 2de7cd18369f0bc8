// File: cap/gate/sections.h
// The four sections of a user's data (contacts, tasks, appointments, notes): each opens and closes itself as
// the session's current section, runs the fetch and send exchanges, creates an item for each server record and
// turns its named values into typed properties through the section's field table (cap/model/cap_fields.h).
//
// Fetch (Get) steps and their codes: prepare the request 0x8004100B, GetServerDeltas 0x8004100B, exchange
// 0x80040FB2, process the reply 0x80040FB2. Send (Put): prepare 0x8004100B,
// OfferClientDeltas 0x8004100B, one message per item 0x8004100B, exchange 0x80040FB2, process the reply
// 0x80040FB3. The steps stop at the first failure; items read before it stay in the list, and the caller's put
// list keeps what it had (plus the server ids already filled).
//
// A send goes in batches, one exchange each, every batch answered and checked before the next is written: at
// most the settings' "Changes Per Request" changes (1000) and about kBatchBytes of messages (a change larger
// than that goes alone), so a first upload of any size is several requests the service takes (it refuses a
// body over 32 MiB) and CapGate holds one batch's request and reply at a time. A failing batch stops the send;
// the batches before it keep the server ids they were given.
//
// A fetch processes the whole reply first (every message read and checked, the statuses taken) and notes where
// each record it takes starts in the reply, which stays spooled; a record becomes an item only when it is
// decoded: all of them into the item list by Get, or one at a time by ReadFetched after Fetch, so a section of
// any size is never held decoded whole.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cap/gate/cap_gate.h"
#include "cap/gate/message_buffer.h"
#include "cap/model/cap_fields.h"
#include "cap/model/cap_item.h"
#include "cap/model/cap_record.h"

namespace cap::gate {

class CRVNCAPManager;

// "the contacts section", "the tasks section"… for section types 1-4, as error texts name them; "the
// sign-in" for 0 (an exchange without a section) and any other type.
std::string SectionSubject(int32_t sectionType);

class CCAPSection {
 public:
  // The messages of one batch stop growing once they pass this size.
  static constexpr size_t kBatchBytes = size_t{4} << 20;

  CCAPSection(CRVNCAPManager& manager, int32_t sectionType, const cap::model::CAPFieldRow* table)
      : manager_(manager), type_(sectionType), table_(table) {}
  virtual ~CCAPSection() = default;
  CCAPSection(const CCAPSection&) = delete;
  CCAPSection& operator=(const CCAPSection&) = delete;

  int32_t Type() const { return type_; }
  bool IsOpen() const { return open_; }
  const cap::model::CAPFieldRow* FieldTable() const { return table_; }

  // Becomes the manager's current section with an empty item list (an open section's items are dropped). 0, or
  // 0x80040FA3 when the list cannot be made.
  virtual HResult Open();
  // No longer current; the item list is deleted. 0.
  virtual HResult Close();
  // *out := the section's item list, emptied, then filled by the fetch of the changes after since (on a
  // failure, with the records taken before it).
  virtual HResult Get(cap::model::CCAPItemList** out, int32_t since);
  // Fetches the changes after since as Get does, the item list emptied, but decodes none: the reply stays
  // spooled and *count := the records taken, which ReadFetched decodes one at a time. On a failure nothing is
  // kept (*count 0). Codes as Get.
  HResult Fetch(int32_t since, size_t* count);
  // *out := fetched record index (0 to count - 1, in the reply's order) decoded into an item of the section's,
  // valid until the next ReadFetched, Fetch, Get or Close: kind, server id and change number, and with whole
  // every value; without whole only the values that place an item (an appointment's start, repeat and
  // exception values). 0; 0x80040FBF (out null) for an index out of range, no fetched reply, or a record that
  // no longer decodes; 0x80040FA3 when no item can be made.
  HResult ReadFetched(size_t index, bool whole, cap::model::CCAPItem** out);
  // For the reply being processed: a record is taken, its message starting at offset. 0 or 0x80040FA3.
  HResult NoteFetched(uint64_t offset);
  // The service's change number of the section's class as the last successful Get's reply reported it (the
  // first number of its GetServerDeltasStatus, 0 to 2^31 - 1); -1 without one: no successful Get since the
  // section opened, a reply without that status, or a number past what a since-number can carry.
  int64_t ReportedNumber() const { return reportedNumber_; }
  // Sends the list's changes; an empty or null list: nothing sent, 0. The list is not referenced afterwards.
  virtual HResult Put(cap::model::CCAPItemList* list);

  // The typed property for a server value of item (the item being filled): the first field-table row of that
  // exact name gives the kind. 0 and *out set; 0x80040FBF for an unknown name or a bad row; 0x80040FA3 when no
  // property can be made.
  virtual HResult ConvertProperty(cap::model::CCAPItem& item, std::string_view name, std::string_view value,
                                  std::unique_ptr<cap::model::CCAPProperty>& out);
  // A new item of kind 0, 1 or 2 appended to the item list. 0x80040FA3 (out null) without a list.
  HResult NewAddedItem(cap::model::CCAPItem*& out) { return NewItem(cap::model::CCAPItem::kAdded, out); }
  HResult NewModifiedItem(cap::model::CCAPItem*& out) { return NewItem(cap::model::CCAPItem::kModified, out); }
  HResult NewDeletedItem(cap::model::CCAPItem*& out) { return NewItem(cap::model::CCAPItem::kDeleted, out); }
  // The first item of the batch being sent whose client id (which 0) or server id (which 1) equals id exactly;
  // 0x80040FBF (out null) for a null id, no batch or no match. Hashed: one look-up per status.
  HResult FindItem(int which, const char* id, cap::model::CCAPItem*& out) const;
  // Records that a sent Add was answered with its server id, so a later status naming that id finds it.
  void NoteServerId(cap::model::CCAPItem* item);
  // The Modify of the batch being sent that a ModifyStatus naming server id answers: the first Modify of that id
  // not answered yet, in the list's order (the server answers in the order it received them, and a status names
  // only the id, which an exception shares with its series). Each call answers one; 0x80040FBF (out null) for a
  // null id, no batch, or no Modify of that id left.
  HResult TakeModified(const char* id, cap::model::CCAPItem*& out);
  // A DeleteStatus naming server id answers one Delete of that id in the batch being sent (its server change
  // number becomes 0); 0x80040FBF for no batch or no Delete of that id left.
  HResult TakeDeleted(const char* id);
  // The changes of the batch just sent that the reply left without a status (an Add without its server id, a
  // Modify or Delete without its status), in the order sent: the service never said it applied them.
  std::vector<const cap::model::CCAPItem*> UnansweredChanges() const;
  cap::model::CCAPItemList* Items() const { return items_.get(); }

 protected:
  CRVNCAPManager& manager_;
  // Whether a value of that name places an item (decoded without whole). None by default.
  virtual bool PlacesItem(std::string_view /*name*/) const { return false; }
  // Whether any name places an item: a section without such values decodes an item without whole from its
  // message alone, without walking its record text.
  virtual bool PlacesByValues() const { return false; }
  // Runs on each item decoded from a fetch, once its values are in.
  virtual void AfterDecode(cap::model::CCAPItem& /*item*/) {}

 private:
  // The exchange and processing of a fetch: fetched_ notes the records taken (also those before a failure).
  HResult FetchReply(int32_t since);
  // Fetched record index decoded into item (new, of no kind).
  HResult Decode(size_t index, bool whole, cap::model::CCAPItem& item);
  void DropFetched();
  HResult NewItem(int32_t kind, cap::model::CCAPItem*& out);
  // The batch whose statuses the next reply carries (empty: none; statuses then find nothing).
  void SetPutBatch(std::span<cap::model::CCAPItem* const> batch);
  // One exchange of a batch whose messages are in the outgoing buffer.
  HResult SendBatch(std::span<cap::model::CCAPItem* const> batch);

  int32_t type_;
  const cap::model::CAPFieldRow* table_;
  bool open_ = false;
  int64_t reportedNumber_ = -1;
  std::unique_ptr<cap::model::CCAPItemList> items_;
  // The last fetch's reply and where each record it took starts there.
  std::unique_ptr<CCAPMessageBuffer> reply_;
  std::vector<uint64_t> fetched_;
  std::unique_ptr<cap::model::CCAPItem> decoded_;  // handed out by ReadFetched
  // The properties of the item ReadFetched handed out before, by type (1 to 4), made over for the next one:
  // a fetched section read one record at a time makes and deletes no property per value.
  static constexpr size_t kSpareProperties = 256;
  cap::model::CCAPItem::PropertyList spare_[5];
  size_t lastPropertyCount_ = 0;
  CCAPMessageReader reader_;
  cap::model::CCAPRecordPairs pairs_;  // a record's pairs, read in place (its scratch reused)
  // Per position in a record, the name the pair there had last and its row and kept name: a reply's records
  // list their pairs in the same order, so a name is mostly found by one comparison.
  struct KnownName {
    std::string text;
    const cap::model::CAPFieldRow* row = nullptr;
    cap::model::CCAPName name;
  };
  static constexpr size_t kKnownNames = 128;
  std::vector<KnownName> known_;
  size_t pairIndex_ = kKnownNames;  // the position of the pair being converted (past the last: none)
  std::vector<cap::model::CCAPItem*> batch_;
  std::unordered_map<std::string, cap::model::CCAPItem*> byClientId_;
  std::unordered_map<std::string, cap::model::CCAPItem*> byServerId_;
  // Per server id, the Modifies and the Deletes of the batch not answered yet, the next one last.
  std::unordered_map<std::string, std::vector<cap::model::CCAPItem*>> unansweredModifies_;
  std::unordered_map<std::string, std::vector<cap::model::CCAPItem*>> unansweredDeletes_;
  // The changes of the batch a status answered.
  std::unordered_set<const cap::model::CCAPItem*> answered_;
};

class CCAPContactSection : public CCAPSection {
 public:
  explicit CCAPContactSection(CRVNCAPManager& m)
      : CCAPSection(m, cap::model::kSectionContacts, cap::model::kContactFields) {}
};

class CCAPTaskSection : public CCAPSection {
 public:
  explicit CCAPTaskSection(CRVNCAPManager& m) : CCAPSection(m, cap::model::kSectionTasks, cap::model::kTaskFields) {}
};

class CCAPNoteSection : public CCAPSection {
 public:
  explicit CCAPNoteSection(CRVNCAPManager& m) : CCAPSection(m, cap::model::kSectionNotes, cap::model::kNoteFields) {}
};

// Appointments also read "RRULE", "EXDATE", "RDATE" and "N-EXCEPTFLAG" onto the item being filled, and an
// exception instance decoded from a fetch loses its client id. Their start and those values place an item.
class CCAPAppointmentSection : public CCAPSection {
 public:
  explicit CCAPAppointmentSection(CRVNCAPManager& m)
      : CCAPSection(m, cap::model::kSectionAppointments, cap::model::kAppointmentFields) {}
  HResult ConvertProperty(cap::model::CCAPItem& item, std::string_view name, std::string_view value,
                          std::unique_ptr<cap::model::CCAPProperty>& out) override;

 protected:
  bool PlacesItem(std::string_view name) const override;
  bool PlacesByValues() const override { return true; }
  void AfterDecode(cap::model::CCAPItem& item) override;
};

}  // namespace cap::gate
