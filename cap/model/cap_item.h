// File: cap/model/cap_item.h
// The CAP item model shared by CapGate and the online connector: named properties in four kinds, the item that
// holds one record while a section is open, and the owning item list.
//
// Texts are passed with explicit lengths. Where a text may be absent ("null") the parameter is a
// const char* and nullptr means absent; getters that may answer "none" return nullptr.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cap/model/cap_recurrence.h"

namespace cap::model {

class CCAPItem;

// A property name as SetName keeps it (its one stored copy for the process), looked up once: a reader naming the
// properties of many items by the same few names names each without looking its text up again.
class CCAPName {
 public:
  CCAPName() = default;
  explicit CCAPName(std::string_view text);
  const char* get() const { return text_; }
  uint32_t size() const { return size_; }

 private:
  const char* text_ = nullptr;
  uint32_t size_ = 0;
};

// A named CAP value. Number and flag properties keep their value as text like a text property; the kind only
// tells the section tables and the connector how to read it. Deleted through the virtual destructor.
class CCAPProperty {
 public:
  enum Type : int32_t { kText = 1, kDateTime = 2, kNumber = 3, kFlag = 4 };

  virtual ~CCAPProperty() = default;
  // Properties, like items, come from pages of their own (see CCAPItem): the values of a fetched section's
  // items a reader has emptied give their pages back as they go.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  CCAPProperty(const CCAPProperty&) = delete;
  CCAPProperty& operator=(const CCAPProperty&) = delete;

  int32_t GetType() const { return type_; }
  // The value; the empty text when empty (never null). local is ignored except by the date-time kind.
  virtual const std::string& GetValue(bool local = true) const;
  // value := text; nullptr gives the empty text.
  virtual void SetValue(const char* text);
  void SetValue(std::string_view text) { SetValueText(text); }

  // The name ("SUMMARY", "DTSTART"…), or nullptr when empty: the one stored copy of its text, kept for the life
  // of the process, so equal addresses are equal names. Renaming a property an item holds keeps the item's
  // look-up by name current.
  const char* GetName() const { return name_; }
  void SetName(const char* name) { SetName(name ? std::string_view(name) : std::string_view()); }
  void SetName(std::string_view name);
  void SetName(const CCAPName& name);
  // The translator field identifier, or nullptr when empty.
  const char* GetFieldId() const { return fieldId_; }
  void SetFieldId(const char* id) { SetFieldId(id ? std::string_view(id) : std::string_view()); }
  void SetFieldId(std::string_view id);

 protected:
  explicit CCAPProperty(Type type) : type_(type) {}
  virtual void SetValueText(std::string_view text) { value_ = text; }
  std::string value_;

 private:
  friend class CCAPItem;
  std::string_view Name() const { return name_ ? std::string_view(name_, nameSize_) : std::string_view(); }
  std::string_view FieldId() const { return fieldId_ ? std::string_view(fieldId_) : std::string_view(); }

  // Names and field ids are few distinct texts shared by every item of a section: each is kept once for the
  // process and a property points at it (zero-terminated; null when empty), so a fetched section of tens of
  // thousands of items holds no copy of them per property.
  int32_t type_;
  uint32_t nameSize_ = 0;
  const char* name_ = nullptr;
  const char* fieldId_ = nullptr;
  CCAPItem* owner_ = nullptr;  // the item holding the property, told when the name changes
};

class CCAPTextProperty : public CCAPProperty {
 public:
  CCAPTextProperty() : CCAPProperty(kText) {}
};

class CCAPNumberProperty : public CCAPProperty {
 public:
  CCAPNumberProperty() : CCAPProperty(kNumber) {}
};

class CCAPFlagProperty : public CCAPProperty {
 public:
  CCAPFlagProperty() : CCAPProperty(kFlag) {}
};

// A date-time value kept both as the user's local time ("YYYYMMDDTHHMMSS", the base's value) and as universal
// time ("YYYYMMDDTHHMMSSZ"). Conversions use the process time zone, with daylight saving by the zone's rules at
// the instant converted, and are exact for the years 1 to 9999.
//
// SetValue(text):
//   - nullptr: local "19700101T000000", universal "19700101T000000Z";
//   - date and time ("T" at position 8 followed by at least 6 more characters) ending in "Z" at position 15:
//     universal := the text, local := that instant in local time;
//   - date and time without "Z": local := the text, universal := that local time as universal time + "Z";
//   - date only (no "T" and at least 8 characters, or "T" at 8 without a full time): both := the first 8;
//   - time only ("T" elsewhere with at least 6 characters after it): both := "00000000" + "T" + 6 characters;
//   - anything else: both empty.
// When the date or time fields are not digits of a real calendar time (month 13, "2001AB31"), the form that
// would have to be computed is left empty and the given form is kept.
class CCAPDateTimeProperty : public CCAPProperty {
 public:
  CCAPDateTimeProperty() : CCAPProperty(kDateTime) {}

  // local true: the local form; false: the universal form. Empty when unset.
  const std::string& GetValue(bool local = true) const override;
  void SetValue(const char* text) override;
  using CCAPProperty::SetValue;

 protected:
  void SetValueText(std::string_view text) override;

 private:
  std::string universal_;
};

// The record of one change while a section is open. The item owns its properties and its recurrence.
class CCAPItem {
 public:
  enum Kind : int32_t { kAdded = 0, kModified = 1, kDeleted = 2, kNone = 3 };
  // Client and server ids hold up to 63 characters; the base-id slot up to 511.
  static constexpr size_t kMaxIdLength = 63;
  static constexpr size_t kMaxBaseIdLength = 511;

  using PropertyList = std::vector<std::unique_ptr<CCAPProperty>>;

  CCAPItem() = default;
  explicit CCAPItem(int32_t kind) : kind_(kind) {}
  virtual ~CCAPItem();
  // Items come from pages of their own, apart from their properties: once a reader has emptied the items of a
  // fetched section, the memory their values took is free in whole runs the rest of the program can use,
  // not in holes between the items still held. Pages are mapped a few at a time, and such a run goes back to
  // the system once none of its pages holds an item.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  CCAPItem(const CCAPItem&) = delete;
  CCAPItem& operator=(const CCAPItem&) = delete;

  // Appends the property (taken over; nullptr is refused with false).
  bool AddProperty(std::unique_ptr<CCAPProperty> property);
  // Gives back the room the property list and its index hold beyond their properties, once the item is
  // complete (a fetched section keeps thousands of items).
  void ShrinkToFit();
  // Deletes every property and gives back the list's memory; true.
  bool ClearProperties();
  // Moves every property to the end of into (no longer this item's: its field id emptied, its name and value
  // as they were, for a new SetValue and SetName), leaving the item without properties.
  void TakeProperties(PropertyList& into);
  // Makes room for n properties.
  void ReserveProperties(size_t n) { properties_.reserve(n); }
  // The first property, in list order, whose name (or, with byFieldId, whose field id) equals text ignoring
  // ASCII case; properties whose compared text is empty never match. nullptr when none. A look-up by name in
  // an item of more than a few properties goes through the item's index (a few probes, whatever the number of
  // properties); by field id it walks the list.
  CCAPProperty* FindProperty(std::string_view text, bool byFieldId = false) const;
  PropertyList::const_iterator begin() const { return properties_.begin(); }
  PropertyList::const_iterator end() const { return properties_.end(); }
  size_t PropertyCount() const { return properties_.size(); }

  int32_t GetKind() const { return kind_; }
  void SetKind(int32_t kind) { kind_ = kind; }

  // which 0: client id := text. which 1: server id := text, and the client id too when it is empty. Any other
  // which: nothing. A text longer than kMaxIdLength is refused with false and changes nothing (cutting an
  // identifier would make a later change hit the wrong record); nullptr counts as the empty text.
  bool SetId(int which, const char* text);
  bool SetId(int which, std::string_view text);
  // which 0: the client id, 1: the server id (possibly empty); nullptr for any other which.
  const char* GetId(int which) const;
  // which 0: client number, 1: server number; any other which: nothing.
  void SetNumber(int which, int32_t number);
  // The number; -1 for any other which.
  int32_t GetNumber(int which) const;

  bool HasRecurrence() const { return hasRecurrence_; }
  void SetHasRecurrence(bool on) { hasRecurrence_ = on; }
  // Attaches recurrence (nullptr detaches) and sets has-recurrence to (recurrence != nullptr). Returns the
  // recurrence attached before, which the caller now owns: dropping the result deletes it.
  std::unique_ptr<CCAPRecurrence> SetRecurrence(std::unique_ptr<CCAPRecurrence> recurrence);
  // The attached recurrence (still owned by the item), or nullptr.
  CCAPRecurrence* GetRecurrence() const { return recurrence_.get(); }

  bool IsException() const { return exception_; }
  void SetException(bool on) { exception_ = on; }

  // The base-id slot: an opaque text the section and the connector pass along with the item (for an exception
  // the instance date sent as N-EXCEPTFLAG, for a series its joined instance dates sent as RDATE). nullptr when
  // empty.
  const char* GetBaseId() const { return baseId_ ? baseId_->c_str() : nullptr; }
  // Replaces the slot with text (nullptr empties it). A text longer than kMaxBaseIdLength is refused with false
  // and the slot keeps its old text.
  bool SetBaseId(const char* text);
  bool SetBaseId(std::string_view text);

 private:
  friend class CCAPProperty;
  // Up to this many properties a look-up by name walks the list; past it, it goes through nameIndex_.
  static constexpr size_t kLinearLookups = 8;
  // Past kLinearLookups properties, one entry per named property: the hash of its case-folded name and its
  // position in the list, ordered by hash, then position, so the first match of a hash run is the first in
  // list order. Made by the first look-up by name after a property was added or renamed (an item is used from
  // one thread at a time), so the items of a fetched section hold none until their reader looks them up.
  struct NameKey {
    uint32_t hash;
    uint32_t position;
  };
  void RebuildNameIndex() const;

  // Laid out without padding, and the base id (set on few items) kept apart: a fetched section holds an item
  // per record.
  int32_t kind_ = kNone;
  int32_t clientNumber_ = -1;
  int32_t serverNumber_ = -1;
  bool hasRecurrence_ = false;
  bool exception_ = false;
  mutable bool indexStale_ = false;  // nameIndex_ is to be made again before its next use
  std::string clientId_;
  std::string serverId_;
  PropertyList properties_;
  mutable std::vector<NameKey> nameIndex_;
  std::unique_ptr<CCAPRecurrence> recurrence_;
  std::unique_ptr<std::string> baseId_;  // null when empty
};

// An ordered list of owned items. A section's list belongs to the section; a list handed to a put stays the
// caller's.
class CCAPItemList {
 public:
  using Items = std::vector<std::unique_ptr<CCAPItem>>;

  CCAPItemList() = default;
  virtual ~CCAPItemList() = default;
  CCAPItemList(const CCAPItemList&) = delete;
  CCAPItemList& operator=(const CCAPItemList&) = delete;

  void DeleteItems() { items_.clear(); }
  bool IsEmpty() const { return items_.empty(); }
  size_t GetCount() const { return items_.size(); }
  // Appends the item (taken over) and returns it; nullptr is ignored and returns nullptr.
  CCAPItem* Append(std::unique_ptr<CCAPItem> item);
  // The last item, or nullptr when the list is empty.
  CCAPItem* GetLast() const { return items_.empty() ? nullptr : items_.back().get(); }
  Items::const_iterator begin() const { return items_.begin(); }
  Items::const_iterator end() const { return items_.end(); }

 private:
  Items items_;
};

}  // namespace cap::model
