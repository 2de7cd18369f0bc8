// File: outside/userdata/userdata.cpp
// UserData.dll: the HotSync users and their per-conduit settings, answered from the stand-in's store in the
// current home. Each entry first asks the fault rules ("userdata.<ordinal>", subject the user id or index);
// a matching rule makes it return its "result=<n>" value, or -1 for any other action. The settings' writes
// (113, 114, 117) count for the stand-in's fault switch ("userdata:write=<n>:kill-before" in NIMBO_FAULT).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "outside/common/fault_switch.h"
#include "outside/userdata/api.h"
#include "outside/userdata/fixture.h"
#include "platform/module/module.h"

namespace {

using outside::userdata::Setting;
using outside::userdata::Store;

// The same negative codes api.h documents: -1 unknown, -2 buffer too small, -3 bad argument. -4
// means the store could not be opened, read or written.
constexpr int32_t kUnknown = -1;
constexpr int32_t kTooSmall = -2;
constexpr int32_t kBadArgument = -3;
constexpr int32_t kStoreFailed = -4;

// One lock for every entry point. It also guards store()'s statics and keeps each read, change and
// write of a setting together.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// The store of the current home, opened again when the home changes.
Store* store() {
  static std::unique_ptr<Store> current;
  static std::string home;
  platform::Home h = platform::Home::current();
  if (!current || home != h.path()) {
    current.reset();
    auto opened = Store::open(h);
    if (!opened) {
      std::fprintf(stderr, "UserData.dll: cannot open its store: %s\n", opened.error().text().c_str());
      return nullptr;
    }
    current = std::make_unique<Store>(std::move(*opened));
    home = h.path();
  }
  return current.get();
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08" PRIx32, v);
  return buf;
}

// The injected result of a fault rule for call and subject, if any.
std::optional<int32_t> injected(Store& s, const std::string& call, const std::string& subject) {
  auto action = s.faults().take(call, subject);
  if (!action || !*action) return std::nullopt;
  if ((*action)->name == "result") {
    auto n = (*action)->number();
    if (n) return static_cast<int32_t>(*n);
  }
  return kUnknown;
}

// Every answer given with a store is journalled here with the result in decimal. A journal error
// is ignored so that it cannot change the result.
int32_t done(Store& s, const std::string& call, const std::string& subject, const std::string& args,
             int32_t result) {
  (void)s.journal().add(call, subject, args, std::to_string(result));
  return result;
}

// Copies text into buffer for 103 and 104.
int32_t copyText(const std::string& text, char* buffer, int16_t* length) {
  // Precondition: buffer and length non-null and *length not negative, otherwise -3 with nothing
  // written. need counts the NUL: "Ann" needs 4. With *length 3, *length becomes 4 and the call
  // returns -2. With *length 64, 4 bytes are copied and both *length and the result become 4.
  if (buffer == nullptr || length == nullptr || *length < 0) return kBadArgument;
  size_t need = text.size() + 1;
  // A text needing more than 0x7FFF bytes cannot be reported in an int16, so it gives -2 without
  // touching *length.
  if (need > 0x7FFF) return kTooSmall;
  if (static_cast<size_t>(*length) < need) {
    *length = static_cast<int16_t>(need);
    return kTooSmall;
  }
  std::memcpy(buffer, text.c_str(), need);
  *length = static_cast<int16_t>(need);
  return static_cast<int32_t>(need);
}

// The order is fixed: fault rule, then the user lookup, then the buffer checks in copyText. An
// unknown user therefore gives -1 even when buffer is null.
int32_t userText(const char* call, uint32_t userId, char* buffer, int16_t* length, bool folder) {
  std::lock_guard<std::mutex> guard(lock());
  Store* s = store();
  if (s == nullptr) return kStoreFailed;
  std::string subject = std::to_string(userId);
  if (auto r = injected(*s, call, subject)) return done(*s, call, subject, "", *r);
  auto u = s->user(userId);
  if (!u) return done(*s, call, subject, "", kStoreFailed);
  if (!*u) return done(*s, call, subject, "", kUnknown);
  return done(*s, call, subject, "", copyText(folder ? (*u)->folder : (*u)->name, buffer, length));
}

// The fault switch of the stand-in (outside/common/fault_switch.h): a setting's write may fail, or end the
// process before or after it reaches the store.
outside::FaultSwitch& faultSwitch() {
  // Made once under lock() and never deleted, so its state lasts for the life of the process. It
  // counts the writes of 113, 114 and 117.
  static outside::FaultSwitch* sw = new outside::FaultSwitch("userdata");
  return *sw;
}

// A user's conduit setting read, changed by change and written back, for the call named call (journalled
// with args).
int32_t changeSetting(const char* call, uint32_t userId, uint32_t creator, const std::string& args,
                      const std::function<void(Setting&)>& change) {
  // A setting never written starts from Setting{}: 0, 0, unsaved. beforeWrite may end the process,
  // or return true to fail the write, before anything is stored. afterWrite runs only once
  // putSetting succeeds, so a kill there leaves the new value stored.
  std::lock_guard<std::mutex> guard(lock());
  Store* s = store();
  if (s == nullptr) return kStoreFailed;
  std::string subject = std::to_string(userId);
  if (auto r = injected(*s, call, subject)) return done(*s, call, subject, args, *r);
  auto u = s->user(userId);
  if (!u) return done(*s, call, subject, args, kStoreFailed);
  if (!*u) return done(*s, call, subject, args, kUnknown);
  auto old = s->setting(userId, creator);
  if (!old) return done(*s, call, subject, args, kStoreFailed);
  Setting next = old->value_or(Setting{});
  change(next);
  if (faultSwitch().beforeWrite(&s->control(), call)) return done(*s, call, subject, args, kStoreFailed);
  if (!s->putSetting(userId, creator, next)) return done(*s, call, subject, args, kStoreFailed);
  faultSwitch().afterWrite();
  return done(*s, call, subject, args, 0);
}

// The journal args carry the creator in hex and the value: "creator=746f646f value=7".
int32_t setSetting(const char* call, uint32_t userId, uint32_t creator, int32_t value, bool b) {
  return changeSetting(call, userId, creator, "creator=" + hex(creator) + " value=" + std::to_string(value),
                       [&](Setting& next) {
                         (b ? next.b : next.a) = value;
                         // Writing A clears saved, but writing B leaves it alone. With A saved, a
                         // 114 call keeps it saved; a later 113 call makes it unsaved until 117
                         // runs again.
                         if (!b) next.saved = false;
                       });
}

}  // namespace

NIMBO_MODULE_INFO("UserData.dll")

extern "C" {

// No store gives 0 with no journal row. The fault rule's subject is empty, because the call takes
// no id or index. An injected result is cut to int16.
NIMBO_EXPORT int16_t UserCount() {
  std::lock_guard<std::mutex> guard(lock());
  Store* s = store();
  if (s == nullptr) return 0;
  if (auto r = injected(*s, "userdata.101", "")) return static_cast<int16_t>(done(*s, "userdata.101", "", "", *r));
  auto all = s->users();
  // A failed read answers 0, like an empty store. Counts above 0x7FFF are capped so they fit the
  // int16 result.
  int32_t n = all ? static_cast<int32_t>(std::min<size_t>(all->size(), 0x7FFF)) : 0;
  return static_cast<int16_t>(done(*s, "userdata.101", "", "", n));
}

NIMBO_EXPORT int32_t UserIdByIndex(int16_t index, uint32_t* userId) {
  std::lock_guard<std::mutex> guard(lock());
  Store* s = store();
  if (s == nullptr) return kStoreFailed;
  std::string subject = std::to_string(index);
  // The fault rule is checked before the null check, so a matching rule answers even when userId
  // is null.
  if (auto r = injected(*s, "userdata.102", subject)) return done(*s, "userdata.102", subject, "", *r);
  if (userId == nullptr) return done(*s, "userdata.102", subject, "", kBadArgument);
  auto all = s->users();
  if (!all) return done(*s, "userdata.102", subject, "", kStoreFailed);
  // The index counts users in the order they were added, from 0. A negative index or one past the
  // end gives -1.
  if (index < 0 || static_cast<size_t>(index) >= all->size()) return done(*s, "userdata.102", subject, "", kUnknown);
  *userId = (*all)[static_cast<size_t>(index)].id;
  // On success the journal row also records the id that was returned.
  return done(*s, "userdata.102", subject, "id=" + std::to_string(*userId), 0);
}

NIMBO_EXPORT int32_t UserNameById(uint32_t userId, char* buffer, int16_t* length) {
  return userText("userdata.103", userId, buffer, length, false);
}

NIMBO_EXPORT int32_t UserDirectoryById(uint32_t userId, char* buffer, int16_t* length) {
  return userText("userdata.104", userId, buffer, length, true);
}

NIMBO_EXPORT int32_t UserSetConduitSetting(uint32_t userId, uint32_t creator, int32_t value) {
  return setSetting("userdata.113", userId, creator, value, false);
}

NIMBO_EXPORT int32_t UserSetConduitSettingB(uint32_t userId, uint32_t creator, int32_t value) {
  return setSetting("userdata.114", userId, creator, value, true);
}

NIMBO_EXPORT int32_t UserGetConduitSetting(uint32_t userId, uint32_t creator, int32_t* value) {
  std::lock_guard<std::mutex> guard(lock());
  Store* s = store();
  if (s == nullptr) return kStoreFailed;
  const char* call = "userdata.115";
  std::string subject = std::to_string(userId);
  std::string args = "creator=" + hex(creator);
  if (auto r = injected(*s, call, subject)) return done(*s, call, subject, args, *r);
  // As in 102, the rule comes before the null check on value.
  if (value == nullptr) return done(*s, call, subject, args, kBadArgument);
  auto u = s->user(userId);
  if (!u) return done(*s, call, subject, args, kStoreFailed);
  if (!*u) return done(*s, call, subject, args, kUnknown);
  auto old = s->setting(userId, creator);
  if (!old) return done(*s, call, subject, args, kStoreFailed);
  *value = old->value_or(Setting{}).a;
  return done(*s, call, subject, args + " value=" + std::to_string(*value), 0);
}

NIMBO_EXPORT int32_t UserSaveConduitSetting(uint32_t userId, uint32_t creator) {
  return changeSetting("userdata.117", userId, creator, "creator=" + hex(creator),
                       [](Setting& next) { next.saved = true; });
}

}  // extern "C"
