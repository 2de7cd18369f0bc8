// File: connectors/addressbook/oe5_source.h
// OE5Source: the record source of the address-book connector. It turns the connector's record-at-a-time
// operations into WabStore calls and answers with connector codes (codes.h of this folder).
//
// The store is opened by open() and released by close(); beginSection() opens it again when a pass of the same
// connector follows a close (an export, then an import). Every operation checks that a store is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "connectors/addressbook/wab_store.h"
#include "platform/base/result.h"
#include "platform/com/types.h"

namespace addressbook {

class OE5Source {
 public:
  OE5Source() = default;

  // Reads "Profile" (HKCU "Software\Fero Technology\OE5Area"; absent: 1) and opens the address book. The
  // failure names the step (no library, WABOpen refused).
  platform::Result<void> open();
  // Releases the address book. S_OK.
  HRESULT close(int32_t stamp);
  bool isOpen() const { return store_ != nullptr; }

  // Starts a pass: type other than 3 gives kHrWrongSection, "UseOutlook" = 1 (HKCU
  // "Software\Microsoft\WAB\WAB4") kHrOtherClient; a closed store is opened again; the contacts are listed. A
  // store that does not open or a listing that fails gives the error (never an empty list as success).
  platform::Result<void> beginSection(int32_t type, bool import);
  // *mode = 2 when stamp is nonzero, else 0.
  HRESULT getSyncMode(int32_t stamp, int32_t* mode);
  HRESULT getRecordCount(int32_t* count);
  // The next contact becomes current: S_OK, 0x00040FA6 after the last one, or the failure reading it.
  HRESULT nextRecord(int32_t* status);
  // The current contact's entry id as upper-case hex (empty when there is none); the text stays valid until
  // the next call that hands out a text.
  HRESULT getEntryIdText(char** text);
  HRESULT getCurrentEntryId(char** text) { return getEntryIdText(text); }

  // A record write begins: the contact made by the previous record stops being new.
  void beginRecord();
  // Makes the contact of an id text current. An id that names no contact is a failure, and nothing is current.
  HRESULT selectEntry(const char* id);
  // Deletes the contact of an id text; an id that names no contact deletes nothing and succeeds.
  HRESULT deleteEntry(const char* id);
  // Makes a new contact current, stored by commit(); on failure nothing is current.
  HRESULT newEntry();
  HRESULT readField(std::string_view label, char** value);
  // kHrFieldNotStored when the value could not be stored.
  HRESULT writeField(std::string_view label, std::string_view value);
  // Ends a record's writes: a new contact is stored now, whole (kHrWriteFailed when that fails, and it is not
  // stored); other writes are stored as they are made. S_OK when nothing is pending or the store is closed.
  HRESULT commit();

  // The text of the last failure (for the connector's report).
  const std::string& lastError() const { return lastError_; }
  // The text of the last failure, forgotten once taken.
  std::string takeError() { return std::exchange(lastError_, {}); }
  WabStore* store() { return store_.get(); }

 private:
  HRESULT fail(const platform::Error& e, HRESULT code);
  HRESULT notOpen();

  int32_t total_ = 0;
  int32_t index_ = 0;
  int32_t stamp_ = 0;
  bool profiles_ = true;
  std::unique_ptr<WabStore> store_;
  std::string text_;  // the last text handed out
  std::string lastError_;
};

}  // namespace addressbook
