// WabStore: the personal address book through WAB32.DLL.
#include "connectors/addressbook/wab_store.h"

#include <cstdlib>
#include <utility>

#include "platform/base/text.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"

namespace addressbook {

using namespace outside::wab32;
using platform::Error;
using platform::Result;

namespace {

// Turns a library result into text for the error messages below.
std::string hr(HRESULT h) { return platform::com::hresultText(h); }

// The Error's code is the library's HRESULT itself, so a caller can tell MAPI failures apart; the
// text names the failing step.
Error failure(HRESULT h, const std::string& what) {
  return Error(static_cast<uint32_t>(h), "address book: " + what + " failed (" + hr(h) + ")");
}

// Releases a library object when it goes out of scope.
template <typename T>
struct Held {
  // Filled through &p by the library's out-parameter calls. Null means there is nothing to
  // release, so a step that returns early before the call still leaves cleanly.
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
};

}  // namespace

// The library path is the default value of the HKLM key. The entry point is looked up by name and
// called once with the profile flag; its two out-pointers become book_ and wab_.
Result<std::unique_ptr<WabStore>> WabStore::open(bool profiles) {
  namespace reg = platform::reg;
  auto key = reg::Key::open(reg::Root::LocalMachine, kDllPathKey, reg::Access::Read);
  if (!key) {
    return Error(platform::errc::kNotFound, std::string("address book: the key HKLM\\") + kDllPathKey +
                                                " that names the address-book library is missing");
  }
  // A missing or unreadable default value reads as empty, and so falls back to the default library
  // name below.
  std::string path = key->getString("").valueOr("");
  // A path of 260 or more characters is cut to its first 259; for example, a 300-character value
  // loads only its first 259 characters.
  if (path.size() >= 260) path.resize(259);
  if (path.empty()) path = "WAB32.DLL";
  auto module = platform::module::load(path);
  if (!module) return Error(module.error().code, "address book: cannot load the library: " + module.error().context);
  // The store owns the module from here on. Any Error returned below destroys the store, and its
  // destructor frees the library and releases whatever WABOpen managed to set.
  std::unique_ptr<WabStore> store(new WabStore);
  store->module_ = *module;
  auto entry = platform::module::symbol(*module, kWabOpenName);
  if (!entry) return Error(entry.error().code, "address book: " + entry.error().context);
  // The first member is the structure's own size. With profiles the flags are WAB_ENABLE_PROFILES,
  // otherwise 0.
  WabParam param{sizeof(WabParam), 0, nullptr, profiles ? WAB_ENABLE_PROFILES : 0};
  HRESULT h = reinterpret_cast<WABOpenFn>(*entry)(&store->book_, &store->wab_, &param, 0);
  // A success result that leaves either out-pointer null also counts as a failure, reported as
  // E_FAIL.
  if (FAILED(h) || !store->book_ || !store->wab_) return failure(FAILED(h) ? h : E_FAIL, "WABOpen of '" + path + "'");
  return store;
}

// The current contact goes first because its property buffer is freed through wab_, so wab_ must
// still be alive. The module is freed last, after every object from it has been released.
WabStore::~WabStore() {
  clearCurrent();
  if (book_) book_->Release();
  if (wab_) wab_->Release();
  if (module_) platform::module::free(module_);
}

// Property buffers come from the library and go back through its FreeBuffer. props_ is reset
// either way, so no freed pointer is left behind in it.
void WabStore::freeProperties() {
  if (props_.values && wab_) wab_->FreeBuffer(const_cast<SPropValue*>(props_.values));
  props_ = PropertyArray{};
}

// Drops everything about the current contact: its id, any unsaved new contact and the property
// array. newEntry_ also goes false.
void WabStore::clearCurrent() {
  current_.clear();
  if (pending_) {
    pending_->Release();  // a new contact never stored: nothing of it stays
    pending_ = nullptr;
  }
  freeProperties();
  newEntry_ = false;
}

// The personal address book's id comes from GetPAB and is freed right after OpenEntry, whatever
// OpenEntry returned. The container is opened for modification. An object of any other type is
// released, and its type number goes into the error.
Result<IABContainer*> WabStore::openContainer() {
  uint32_t cb = 0;
  uint8_t* id = nullptr;
  HRESULT h = book_->GetPAB(&cb, &id);
  if (FAILED(h) || !id) return failure(FAILED(h) ? h : E_FAIL, "GetPAB");
  uint32_t type = 0;
  IUnknown* object = nullptr;
  h = book_->OpenEntry(cb, id, nullptr, MAPI_MODIFY, &type, &object);
  wab_->FreeBuffer(id);
  if (FAILED(h) || !object) return failure(FAILED(h) ? h : E_FAIL, "opening the personal address book");
  if (type != MAPI_ABCONT) {
    object->Release();
    return failure(E_FAIL, "opening the personal address book (object type " + std::to_string(type) + ")");
  }
  return static_cast<IABContainer*>(object);
}

// The list and the position are reset before anything can fail, so a failure leaves an empty list.
// Rows are fetched one at a time until QueryRows returns no row set or an empty one.
Result<void> WabStore::loadEntries() {
  entries_.clear();
  position_ = 0;
  ASSIGN_OR_RETURN(IABContainer * c, openContainer());
  Held<IABContainer> container{c};
  Held<IMAPITable> table;
  HRESULT h = container.p->GetContentsTable(0, &table.p);
  if (FAILED(h) || !table.p) return failure(FAILED(h) ? h : E_FAIL, "GetContentsTable");
  // The kinds and ids only (the id where PropertyArray::entryId looks for it): each contact's properties are
  // read when the walk reaches it.
  static const uint32_t kColumns[] = {PR_OBJECT_TYPE, PR_ENTRYID};
  // The mailUser test below reads the object type at index 0, so this column order must stay.
  const SPropTagArray columns{2, kColumns};
  if (FAILED(h = table.p->SetColumns(&columns, 0))) return failure(h, "SetColumns");
  // Starting from the beginning makes a reload list every contact again.
  if (FAILED(h = table.p->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return failure(h, "SeekRow");
  std::vector<std::string> listed;
  for (;;) {
    SRowSet* rows = nullptr;
    h = table.p->QueryRows(1, 0, &rows);
    // On failure the ids gathered so far are dropped, and the number of rows reached goes into the
    // message.
    if (FAILED(h)) {
      if (rows) wab_->FreeBuffer(rows);
      return failure(h, "listing the contacts (QueryRows after " + std::to_string(listed.size()) + " rows)");
    }
    if (!rows) break;
    const bool end = rows->cRows == 0;
    for (uint32_t i = 0; i < rows->cRows && rows->aRow; ++i) {
      const SRow& row = rows->aRow[i];
      PropertyArray cols{row.lpProps, row.cValues};
      // A row is kept only if it has at least two values, the first is PR_OBJECT_TYPE equal to
      // MAPI_MAILUSER, and entryId accepts its id. Other kinds of object, and rows with missing or
      // oversized ids, are skipped.
      const bool mailUser = row.lpProps && row.cValues >= 2 && row.lpProps[0].ulPropTag == PR_OBJECT_TYPE &&
                            row.lpProps[0].Value.l == static_cast<int32_t>(MAPI_MAILUSER);
      auto id = cols.entryId();
      if (mailUser && id) listed.push_back(*id);
      // Each row's value buffer is freed first, and then the row set, both through the library.
      if (row.lpProps) wab_->FreeBuffer(row.lpProps);
    }
    wab_->FreeBuffer(rows);
    if (end) break;
  }
  // entries_ is replaced only after the whole walk has succeeded.
  entries_ = std::move(listed);
  return platform::success();
}

// At the end of the list only newEntry_ is cleared, and the current contact stays as it was.
// Otherwise the contact after the last one read becomes current, holding just its id.
bool WabStore::nextEntry() {
  newEntry_ = false;
  if (position_ >= entries_.size()) return false;
  clearCurrent();
  current_ = entries_[position_++];
  return true;
}

Result<void> WabStore::loadProperties() {
  freeProperties();
  // The old properties are freed first, so after any error props_ is empty.
  if (current_.empty() && !pending_) return Error(kNoCurrentEntry, "address book: no current contact to read");
  const std::string which = pending_ ? std::string("the new contact") : "contact " + idText(current_);
  Held<IUnknown> entry;
  IMAPIProp* object = pending_;
  // A stored contact is opened read-only (flags 0) and released by Held on return. An unsaved new
  // contact is read directly from pending_.
  if (!object) {
    uint32_t type = 0;
    HRESULT h = book_->OpenEntry(static_cast<uint32_t>(current_.size()),
                                 reinterpret_cast<const uint8_t*>(current_.data()), nullptr, 0, &type, &entry.p);
    if (FAILED(h) || !entry.p) return failure(FAILED(h) ? h : E_FAIL, "opening " + which);
    object = static_cast<IMailUser*>(entry.p);
  }
  // GetProps asks for kPropertyTags in order, and the readers check each value's tag at that index
  // before using it.
  const SPropTagArray tags{static_cast<uint32_t>(kPropertyTags.size()), kPropertyTags.data()};
  uint32_t count = 0;
  SPropValue* values = nullptr;
  HRESULT h = object->GetProps(&tags, 0, &count, &values);
  // Only a FAILED result throws the values away. A warning result keeps them, and entries with a
  // mismatched tag are then refused by the readers.
  if (FAILED(h)) {
    if (values) wab_->FreeBuffer(values);
    return failure(h, "reading " + which);
  }
  // A null buffer is stored with a count of 0, whatever count GetProps reported.
  props_ = PropertyArray{values, values ? count : 0};
  return platform::success();
}

Result<void> WabStore::selectEntry(std::string_view text) {
  // The current contact is cleared first, so every failure below leaves no contact current. The
  // error message quotes at most 64 characters of the text.
  clearCurrent();
  auto bytes = idBytes(text);
  if (!bytes) return Error(kNoCurrentEntry, "address book: '" + std::string(text.substr(0, 64)) + "' is not an entry id");
  uint32_t type = 0;
  Held<IUnknown> entry;
  HRESULT h = book_->OpenEntry(static_cast<uint32_t>(bytes->size()), reinterpret_cast<const uint8_t*>(bytes->data()),
                               nullptr, 0, &type, &entry.p);
  // This open only proves that the id names a contact. The object is released on return, and
  // loadProperties opens the contact again.
  if (FAILED(h) || !entry.p) {
    return Error(kNoCurrentEntry, "address book: no contact " + idText(*bytes) + " (" + hr(FAILED(h) ? h : E_FAIL) + ")");
  }
  current_ = *bytes;
  auto loaded = loadProperties();
  // If the properties cannot be read, the contact is dropped again, keeping the rule that a failed
  // select leaves none current.
  if (!loaded) clearCurrent();
  return loaded;
}

// The id is taken from the loaded properties, not from current_, so it is empty for a new contact
// before saveNewEntry and whenever no properties are loaded.
std::string WabStore::entryIdText() const {
  auto id = props_.entryId();
  return id ? idText(*id) : std::string();
}

// This reads from props_ as last loaded, which is why each successful write below ends by
// reloading.
std::string WabStore::readField(std::string_view label) const {
  auto n = fieldNumber(label);
  if (!n) return {};
  return addressbook::readField(props_, *n);
}

// Each tag in remove is deleted before the values are set, so a property is replaced whole. A tag
// in remove with no matching value simply clears it, as for an empty gender.
Result<void> WabStore::setOnCurrent(const std::vector<SPropValue>& values, const std::vector<uint32_t>& remove,
                                    const char* what) {
  if (current_.empty() && !pending_) {
    return Error(kNoCurrentEntry, std::string("address book: no current contact to write ") + what);
  }
  const std::string which = pending_ ? std::string("the new contact") : "contact " + idText(current_);
  Held<IUnknown> entry;
  IMAPIProp* user = pending_;
  HRESULT h = S_OK;
  // A stored contact is opened with MAPI_MODIFY for each write, and Held releases it once saved.
  if (!user) {
    uint32_t type = 0;
    h = book_->OpenEntry(static_cast<uint32_t>(current_.size()), reinterpret_cast<const uint8_t*>(current_.data()),
                         nullptr, MAPI_MODIFY, &type, &entry.p);
    if (FAILED(h) || !entry.p) return failure(FAILED(h) ? h : E_FAIL, "opening " + which + " to write " + what);
    user = static_cast<IMailUser*>(entry.p);
  }
  if (!remove.empty()) {
    const SPropTagArray tags{static_cast<uint32_t>(remove.size()), remove.data()};
    if (FAILED(h = user->DeleteProps(&tags, nullptr))) return failure(h, std::string("DeleteProps of ") + what + " of " + which);
  }
  if (!values.empty()) {
    if (FAILED(h = user->SetProps(static_cast<uint32_t>(values.size()), values.data(), nullptr))) {
      return failure(h, std::string("SetProps of ") + what + " of " + which);
    }
  }
  if (pending_) return platform::success();  // stored whole by saveNewEntry
  if (FAILED(h = user->SaveChanges(0))) return failure(h, std::string("SaveChanges of ") + what + " of " + which);
  return platform::success();
}

Result<void> WabStore::writeField(std::string_view label, std::string_view value) {
  auto n = fieldNumber(label);
  if (!n) return platform::success();  // "_UniqueID" and other labels without a number name no property
  const int field = *n;
  // The value is cut to kMaxValue bytes without splitting a double-byte character.
  const std::string text(value.substr(0, platform::text::cutLength(value, kMaxValue)));
  // E-mail fields are worked out by emailWrite from the loaded primary address and list. It may
  // change the primary address, the address list and the address-type list together.
  if (field == kFieldEmail || field == kFieldEmail2 || field == kFieldEmail3) {
    if (!hasCurrent()) return Error(kNoCurrentEntry, "address book: no current contact to write an e-mail address");
    const EmailWrite w = emailWrite(field, text, props_.primaryEmail(),
                                    props_.list(kEmailListIndex, PR_CONTACT_EMAIL_ADDRESSES), newEntry_);
    std::vector<SPropValue> values;
    std::vector<uint32_t> remove;
    // Holds the char* arrays that the list values point into. reserve(2) keeps the outer vector
    // from reallocating, since at most two lists are added. The strings themselves live in w until
    // setOnCurrent returns.
    std::vector<std::vector<char*>> pointers;
    auto addList = [&](uint32_t tag, const std::vector<std::string>& list) {
      pointers.emplace_back();
      for (const std::string& e : list) pointers.back().push_back(const_cast<char*>(e.c_str()));
      SPropValue v{tag, 0, {}};
      v.Value.MVszA = {static_cast<uint32_t>(list.size()), pointers.back().data()};
      values.push_back(v);
      remove.push_back(tag);
    };
    if (w.primary) {
      SPropValue v{PR_EMAIL_ADDRESS, 0, {}};
      v.Value.lpszA = const_cast<char*>(w.primary->c_str());
      values.push_back(v);
      remove.push_back(PR_EMAIL_ADDRESS);
    }
    pointers.reserve(2);
    if (w.list) addList(PR_CONTACT_EMAIL_ADDRESSES, *w.list);
    if (w.types) addList(PR_CONTACT_ADDRTYPES, *w.types);
    if (values.empty()) return platform::success();
    RETURN_IF_ERROR(setOnCurrent(values, remove, "an e-mail address"));
    // Reloading lets later reads, and the next e-mail write, see the new primary address and list.
    return loadProperties();
  }
  const uint32_t tag = tagOfField(field);
  // Field numbers that tagOfField maps to 0 store nothing and succeed.
  if (tag == 0) return platform::success();
  if (tag == PR_GENDER) {
    // An empty gender is no gender: storing 0 would make a contact without one read back "0".
    if (text.empty()) return setOnCurrent({}, {PR_GENDER}, "the gender");
    SPropValue v{PR_GENDER, 0, {}};
    // atoi turns text that is not a number into 0, and the result is narrowed to 16 bits; for
    // example "2" stores 2.
    v.Value.i = static_cast<int16_t>(std::atoi(text.c_str()));
    RETURN_IF_ERROR(setOnCurrent({v}, {PR_GENDER}, "the gender"));
    return loadProperties();
  }
  // A value the contact holds longer than it hands out comes back as its cut form: the whole value stays.
  for (size_t i = 0; i < kPropertyTags.size(); ++i) {
    // The write is skipped only for a stored contact, and only when that tag's value is longer
    // than kMaxValue and the text equals its cut form.
    if (kPropertyTags[i] == tag && !pending_ && props_.holdsLonger(i, tag, text)) return platform::success();
  }
  SPropValue v{tag, 0, {}};
  v.Value.lpszA = const_cast<char*>(text.c_str());
  RETURN_IF_ERROR(setOnCurrent({v}, {tag}, ("field " + std::to_string(field)).c_str()));
  return loadProperties();
}

Result<void> WabStore::createEntry() {
  clearCurrent();
  ASSIGN_OR_RETURN(IABContainer * c, openContainer());
  Held<IABContainer> container{c};
  uint32_t cb = 0;
  uint8_t* pab = nullptr;
  // The personal address book's id is fetched again here and freed right after CreateEntry.
  HRESULT h = book_->GetPAB(&cb, &pab);
  if (FAILED(h)) return failure(h, "GetPAB");
  Held<IMAPIProp> entry;
  h = container.p->CreateEntry(0, pab, 0, &entry.p);
  wab_->FreeBuffer(pab);
  if (FAILED(h) || !entry.p) return failure(FAILED(h) ? h : E_FAIL, "creating a contact");
  char placeholder[] = "m ";
  SPropValue name{PR_DISPLAY_NAME, 0, {}};
  name.Value.lpszA = placeholder;
  if (FAILED(h = entry.p->SetProps(1, &name, nullptr))) return failure(h, "naming a new contact");
  // Held unsaved: a record cut short (a failed write, a crash) then leaves no half-written contact behind.
  pending_ = std::exchange(entry.p, nullptr);
  // If the new contact cannot be read, clearCurrent releases it without saving it.
  auto loaded = loadProperties();
  if (!loaded) {
    clearCurrent();
    return loaded;
  }
  // newEntry_ is set only once everything has succeeded.
  newEntry_ = true;
  return platform::success();
}

// After the save, the entry id and object type are read back from the same object. They are
// accepted only as exactly two values in the order asked, with the type MAPI_MAILUSER and a
// non-empty id. The contact is then reopened by that id.
Result<void> WabStore::saveNewEntry() {
  if (!pending_) return platform::success();
  HRESULT h = pending_->SaveChanges(0);
  // After a failed save, clearCurrent releases the unsaved contact, so nothing of it stays.
  if (FAILED(h)) {
    clearCurrent();
    return failure(h, "saving a new contact");
  }
  static const uint32_t kTags[] = {PR_ENTRYID, PR_OBJECT_TYPE};
  const SPropTagArray tags{2, kTags};
  uint32_t count = 0;
  SPropValue* values = nullptr;
  h = pending_->GetProps(&tags, 0, &count, &values);
  std::optional<std::string> id;
  if (SUCCEEDED(h) && values && count == 2 && values[0].ulPropTag == PR_ENTRYID && values[1].ulPropTag == PR_OBJECT_TYPE &&
      values[1].Value.l == static_cast<int32_t>(MAPI_MAILUSER) && values[0].Value.bin.cb > 0 && values[0].Value.bin.lpb) {
    id = std::string(reinterpret_cast<const char*>(values[0].Value.bin.lpb), values[0].Value.bin.cb);
  }
  if (values) wab_->FreeBuffer(values);
  // Kept before clearCurrent resets it. The saved contact stays "new", so a primary e-mail write
  // still rebuilds its three-place list until clearNewEntry.
  const bool wasNew = newEntry_;
  clearCurrent();
  if (!id) return failure(FAILED(h) ? h : E_FAIL, "reading the new contact's entry id");
  current_ = *id;  // the whole id: a cut one would name no contact
  auto loaded = loadProperties();
  if (!loaded) {
    clearCurrent();
    return loaded;
  }
  newEntry_ = wasNew;
  return platform::success();
}

Result<void> WabStore::deleteCurrentEntry() {
  // Only a stored contact has an id, so while a new contact is unsaved this returns the
  // no-current-contact error.
  if (current_.empty()) return Error(kNoCurrentEntry, "address book: no current contact to delete");
  ASSIGN_OR_RETURN(IABContainer * c, openContainer());
  Held<IABContainer> container{c};
  SBinary one{static_cast<uint32_t>(current_.size()), reinterpret_cast<uint8_t*>(current_.data())};
  const SBinaryArray list{1, &one};
  HRESULT h = container.p->DeleteEntries(&list, 0);
  // The id text is taken before clearCurrent empties current_. The contact stops being current
  // whether or not the delete succeeded.
  const std::string id = idText(current_);
  clearCurrent();
  if (FAILED(h)) return failure(h, "deleting contact " + id);
  return platform::success();
}

}  // namespace addressbook
