// File: connectors/addressbook/wab_store.h
// WabStore: the personal address book through the address-book library WAB32.DLL, bound at run time from the
// path in HKLM "Software\Microsoft\WAB\DLLPath". It lists the contacts (mail users; distribution lists are
// skipped), keeps one current contact with its property array (the 37 tags of kPropertyTags), and reads and
// writes its fields by label.
//
// Every failure is an Error naming the step and the library's result. A failed select or create leaves no
// current contact, so a later write or delete can never reach another one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/addressbook/wab_values.h"
#include "outside/wab32/api.h"
#include "platform/base/result.h"
#include "platform/module/module.h"

namespace addressbook {

// Error codes of the store's failures: the library's result where there is one (a MAPI failure), else these.
inline constexpr uint32_t kNoCurrentEntry = static_cast<uint32_t>(wab::MAPI_E_NOT_FOUND);

class WabStore {
 public:
  // Opens the address book: the library named by the registry (the default "WAB32.DLL" when the value is
  // empty), its WABOpen with the profile flag. A missing key, library or entry, or a failing WABOpen, is an
  // Error naming it.
  static platform::Result<std::unique_ptr<WabStore>> open(bool profiles);
  ~WabStore();
  WabStore(const WabStore&) = delete;
  WabStore& operator=(const WabStore&) = delete;

  // Lists the contacts of the personal address book afresh; the position goes to the first. A failing step
  // is an Error, and the list is then empty.
  platform::Result<void> loadEntries();
  size_t entryCount() const { return entries_.size(); }
  // Makes the next listed contact current; false at the end of the list.
  bool nextEntry();
  // Reloads the current contact's property array. Error when there is no current contact or it cannot be
  // opened (it was deleted since it was listed).
  platform::Result<void> loadProperties();
  // Makes the contact of an id text current and loads its properties. An id text that is not hexadecimal or
  // names no contact: errc-like kNoCurrentEntry, and no contact is current.
  platform::Result<void> selectEntry(std::string_view idText);
  // The current contact's whole entry id as upper-case hexadecimal; empty when there is none.
  std::string entryIdText() const;
  // The text of a field of the current contact (see readField in wab_values.h); empty for a label without a
  // number.
  std::string readField(std::string_view label) const;
  // Writes a field of the current contact and stores it. A label without a number, or one that names no
  // property, stores nothing and succeeds. Errors: no current contact, the contact cannot be opened, SetProps
  // or SaveChanges failed.
  platform::Result<void> writeField(std::string_view label, std::string_view value);
  // Makes a new contact (display name "m " until its fields are written) current. It is held by the library
  // unsaved: its field writes go to it alone, and saveNewEntry() stores it whole, so an interrupted record
  // leaves no contact behind. It has no entry id until then. On failure no contact is current.
  platform::Result<void> createEntry();
  // Stores the new contact made by createEntry with every field written to it, in one save; it then has its
  // whole entry id and stays current. Nothing to do when no new contact is pending. A failed save stores
  // nothing, and no contact is current.
  platform::Result<void> saveNewEntry();
  // Deletes the current contact; afterwards none is current.
  platform::Result<void> deleteCurrentEntry();
  // The contact made by createEntry stops being new (a primary e-mail write then keeps its list).
  void clearNewEntry() { newEntry_ = false; }
  bool hasCurrent() const { return !current_.empty() || pending_; }
  const PropertyArray& properties() const { return props_; }

 private:
  WabStore() = default;
  void freeProperties();
  void clearCurrent();
  platform::Result<wab::IABContainer*> openContainer();
  // Opens the current contact for changes, removes and sets the values, and saves it; on a new contact not yet
  // stored, only sets them.
  platform::Result<void> setOnCurrent(const std::vector<wab::SPropValue>& values, const std::vector<uint32_t>& remove,
                                      const char* what);

  platform::module::Handle module_ = nullptr;
  wab::IAddrBook* book_ = nullptr;
  wab::IWABObject* wab_ = nullptr;
  std::vector<std::string> entries_;
  size_t position_ = 0;
  std::string current_;  // the current contact's whole entry id; empty: none (or a new one not yet stored)
  wab::IMAPIProp* pending_ = nullptr;  // the new contact until it is stored (then current_ names it)
  PropertyArray props_;  // from GetProps, freed through the library
  bool newEntry_ = false;
};

}  // namespace addressbook
