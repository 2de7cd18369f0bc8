// OE5Source: the address-book connector's record source.
#include "connectors/addressbook/oe5_source.h"

#include "connectors/addressbook/codes.h"
#include "platform/registry/registry.h"

namespace addressbook {

namespace reg = platform::reg;
using platform::Result;

namespace {

// A 32-bit value of HKCU key, nullopt when the key or value is missing.
std::optional<uint32_t> userDword(const char* key, const char* name) {
  // Both a missing key and a missing value give nullopt, so each caller picks its own default with
  // value_or.
  auto k = reg::Key::open(reg::Root::CurrentUser, key, reg::Access::Read);
  if (!k) return std::nullopt;
  auto v = k->getDword(name);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// Keeps the error's text for the connector's report and returns the connector code unchanged, so
// callers can write return fail(error, code).
HRESULT OE5Source::fail(const platform::Error& e, HRESULT code) {
  lastError_ = e.text();
  return code;
}

HRESULT OE5Source::notOpen() {
  lastError_ = "address book: the address book is not open";
  return kHrOpenFailed;
}

Result<void> OE5Source::open() {
  // Only an explicit Profile of 0 turns profiles off; an absent key or value counts as 1. The old
  // store is released before opening, so a failed open leaves no store and later calls answer
  // notOpen().
  profiles_ = userDword("Software\\Fero Technology\\OE5Area", "Profile").value_or(1) != 0;
  store_.reset();
  auto opened = WabStore::open(profiles_);
  if (!opened) {
    lastError_ = opened.error().text();
    return std::move(opened).error();
  }
  store_ = std::move(*opened);
  return platform::success();
}

HRESULT OE5Source::close(int32_t) {
  store_.reset();
  total_ = index_ = 0;
  return S_OK;
}

Result<void> OE5Source::beginSection(int32_t type, bool) {
  total_ = index_ = 0;
  // The counters are reset before any check, so a refused or failed pass reports a record count of
  // 0.
  if (type != 3) return platform::Error(static_cast<uint32_t>(kHrWrongSection), "address book: section type " + std::to_string(type) + " is not the address book");
  // Checked before the store is opened, so an address book owned by the other client is never
  // opened here.
  if (userDword("Software\\Microsoft\\WAB\\WAB4", "UseOutlook").value_or(0) == 1) {
    return platform::Error(static_cast<uint32_t>(kHrOtherClient),
                           "address book: the address book belongs to the other mail client (UseOutlook = 1)");
  }
  // Reopens a store released by close(), e.g. for an import that follows an export.
  if (!store_) RETURN_IF_ERROR(open());
  RETURN_IF_ERROR(store_->loadEntries());
  total_ = static_cast<int32_t>(store_->entryCount());
  return platform::success();
}

HRESULT OE5Source::getSyncMode(int32_t stamp, int32_t* mode) {
  stamp_ = stamp;
  // Example: stamp 1234 gives mode 2, stamp 0 gives mode 0; the stamp is kept either way.
  if (mode) *mode = stamp != 0 ? 2 : 0;
  return S_OK;
}

HRESULT OE5Source::getRecordCount(int32_t* count) {
  if (count) *count = total_;
  return S_OK;
}

HRESULT OE5Source::nextRecord(int32_t* status) {
  if (status) *status = 0;
  if (!store_) return notOpen();
  // index_ caps the walk at the count listed by beginSection(), even if the store still has
  // entries.
  if (index_ >= total_ || !store_->nextEntry()) return kHrNoMoreRecords;
  ++index_;
  auto loaded = store_->loadProperties();
  if (!loaded) return fail(loaded.error(), kHrReadFailed);
  return S_OK;
}

HRESULT OE5Source::getEntryIdText(char** text) {
  // The caller gets a pointer to an empty text before the open check, so it is valid on failure
  // too; the next call that hands out a text overwrites it.
  text_.clear();
  if (text) *text = text_.data();
  if (!store_) return notOpen();
  text_ = store_->entryIdText();
  if (text) *text = text_.data();
  return S_OK;
}

void OE5Source::beginRecord() {
  if (store_) store_->clearNewEntry();
}

HRESULT OE5Source::selectEntry(const char* id) {
  if (!store_) return notOpen();
  auto selected = store_->selectEntry(id ? id : "");
  if (!selected) return fail(selected.error(), static_cast<HRESULT>(kNoCurrentEntry));
  return S_OK;
}

HRESULT OE5Source::deleteEntry(const char* id) {
  if (!store_) return notOpen();
  if (!store_->selectEntry(id ? id : "")) return S_OK;  // already gone: nothing to delete, never another contact
  auto deleted = store_->deleteCurrentEntry();
  if (!deleted) return fail(deleted.error(), kHrWriteFailed);
  return S_OK;
}

HRESULT OE5Source::newEntry() {
  if (!store_) return notOpen();
  auto made = store_->createEntry();
  if (!made) return fail(made.error(), kHrWriteFailed);
  return S_OK;
}

HRESULT OE5Source::commit() {
  // A closed store has nothing pending, so this succeeds without saving.
  if (!store_) return S_OK;
  auto saved = store_->saveNewEntry();
  if (!saved) return fail(saved.error(), kHrWriteFailed);
  return S_OK;
}

HRESULT OE5Source::readField(std::string_view label, char** value) {
  // As in getEntryIdText(), the empty text is handed out first and stays valid when the store is
  // not open.
  text_.clear();
  if (value) *value = text_.data();
  if (!store_) return notOpen();
  text_ = store_->readField(label);
  if (value) *value = text_.data();
  return S_OK;
}

HRESULT OE5Source::writeField(std::string_view label, std::string_view value) {
  if (!store_) return notOpen();
  auto written = store_->writeField(label, value);
  if (!written) return fail(written.error(), kHrFieldNotStored);
  return S_OK;
}

}  // namespace addressbook
