// File: cap/gate/cap_gate.h
// The exports of CapGate.dll: one CAP session with the Nimbo service for the whole process, over HTTP.
//
//   RVN_CAP_InitializeEx("ann", "secret", 0, "", 0);     // account, proxy; opens the transport
//   RVN_CAP_Authenticate(&resync);                        // one exchange until RVN_CAP_EndSession(_, 1)
//   RVN_CAP_OpenSection(1, 0);                            // 1 contacts, 2 tasks, 3 appointments, 4 notes
//   RVN_CAP_GetSection(&items, since);                    // the server's changes after since
//   RVN_CAP_FetchSection(since, &count);                  // or: the same changes, decoded one at a time by
//   RVN_CAP_ReadFetchedItem(i, 1, &item);                 //     their place 0 to count - 1
//   RVN_CAP_GetServerNumber(&number);                     // the service's change number as of that fetch
//   RVN_CAP_PutSectionEx(&changes);                       // the client's Adds, Modifies and Deletes
//   RVN_CAP_CloseSection();  RVN_CAP_EndSession(0, 1);  RVN_CAP_Shutdown();
//
// Every export returns an HRESULT (0 on success; the codes below) and never throws. The session keeps
// process-wide state and takes one caller at a time (calls are serialised). Server, path, port, verb and secure
// mode come from [Connection] of "NimboSettings.cfg" beside the module, with overrides under
// HKEY_CURRENT_USER\Software\<Company Name>\<Product Name>\Connection; no exchange can hang longer than the
// platform's HTTP time-outs (ConnectTimeoutMs, ReceiveTimeoutMs).
#pragma once

#include <stdint.h>

#include "platform/base/export.h"

namespace cap::model {
class CCAPItem;
class CCAPItemList;
}

namespace cap::gate {

using HResult = int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kNewClientInstance = 0x40001;                         // Authenticate: a new instance
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);            // not initialised, no transport…
inline constexpr HResult kNoMemory = static_cast<HResult>(0x80040FA3u);        // an object could not be made
inline constexpr HResult kAuthFailed = static_cast<HResult>(0x80040FE9u);      // the service refused the account
// Authenticate: no answer of the service came back (it cannot be reached, the certificate was refused, an HTTP
// status other than 200, a reply cut short or one that is no CAP reply): nothing says the account is wrong.
inline constexpr HResult kNoAnswer = static_cast<HResult>(0x80040FEAu);
inline constexpr HResult kGetFailed = static_cast<HResult>(0x80040FB2u);       // a fetch exchange failed
inline constexpr HResult kPutFailed = static_cast<HResult>(0x80040FB3u);       // a send or a change refused
inline constexpr HResult kSectionFailed = static_cast<HResult>(0x80040FBFu);   // bad property, unknown id…
inline constexpr HResult kRequestFailed = static_cast<HResult>(0x8004100Bu);   // a request could not be built

}  // namespace cap::gate

extern "C" {

// Stores the account and the proxy (replacing earlier ones) and opens the HTTP transport when it is not open.
// 0; 0x80004005 when the CAP library did not start, the settings could not be read or the transport did not
// open; 0x80040FA3 when the session objects could not be made. Texts may be null (empty).
NIMBO_EXPORT int32_t RVN_CAP_InitializeEx(const char* userName, const char* password, uint8_t useProxy,
                                          const char* proxyHost, uint16_t proxyPort);

// Sends the client-instance request once per session. *resync := 0 first. 0, or 0x40001 when the server
// reported a new client instance (status 39); *resync := 1 when it asked for a full resynchronisation (28).
// Already authenticated: 0 and nothing is sent. 0x80040FE9 only when the service refused the account (a
// client-instance status other than 0, 28 or 39) or the request could not be built from it; 0x80040FEA when
// no answer came back (the exchange failed: unreachable, refused certificate, HTTP status, time-out; or the
// reply holds no "CAP:", no client-instance status, or bytes that are no whole message); 0x80004005 when not
// initialised. RVN_CAP_GetErrorText says which. resync may be null.
NIMBO_EXPORT int32_t RVN_CAP_Authenticate(uint8_t* resync);

// Makes section type 1-4 (contacts, tasks, appointments, notes) current and opens it with an empty item list.
// A type outside 1-4 is refused with 0x80004005 and changes nothing (an open section stays open with its
// items). value is kept.
NIMBO_EXPORT int32_t RVN_CAP_OpenSection(int32_t sectionType, int32_t value);

// Fetches the server's changes after since into the current section's item list (emptied first) and hands it
// out in *items; the list stays the section's until RVN_CAP_CloseSection (the pointer stays valid across
// later fetches). Items of kind 0 (added), 1 (modified) or 2 (deleted) carry the server id and change number.
// 0x80040FB2 when the exchange or the reply failed (items read before the failure stay in the list);
// 0x8004100B when the request could not be built; 0x80040FBF when the reply could not be finished; 0x80004005
// without a current section or items pointer.
NIMBO_EXPORT int32_t RVN_CAP_GetSection(cap::model::CCAPItemList** items, int32_t since);

// Fetches the server's changes after since as RVN_CAP_GetSection does, but decodes none of them: the reply stays
// spooled (on the disk, not in memory) until the next fetch or RVN_CAP_CloseSection, and *count := the records
// taken (kinds, window and order as RVN_CAP_GetSection's items), each decoded when RVN_CAP_ReadFetchedItem asks
// for it. The whole reply has been read and checked before this returns: on a failure (codes as
// RVN_CAP_GetSection) nothing is kept and *count is 0. The current section's item list is emptied.
// 0x80004005 without a current section or count pointer.
NIMBO_EXPORT int32_t RVN_CAP_FetchSection(int32_t since, int32_t* count);

// *item := record index (0 to count - 1) of the last RVN_CAP_FetchSection decoded into an item CapGate owns,
// valid until the next RVN_CAP_ReadFetchedItem, fetch or RVN_CAP_CloseSection: its kind (0 added, 1 modified,
// 2 deleted), server id (also the client id, except for an appointment's exception instance) and change number,
// and with whole not 0 every value as RVN_CAP_GetSection gives them; with whole 0 only the values that place an
// item (an appointment's DTSTART, RRULE, EXDATE, RDATE, N-EXCEPTFLAG). Reading goes forward best: the reply's
// pages already read go back to the system. 0; 0x80040FBF for an index outside the fetch (none kept included);
// 0x80040FA3 when no item can be made; 0x80004005 without a current section or item pointer.
NIMBO_EXPORT int32_t RVN_CAP_ReadFetchedItem(int32_t index, uint8_t whole, cap::model::CCAPItem** item);

// *number := the service's current change number of the current section's class as the reply of the last
// successful RVN_CAP_GetSection or RVN_CAP_FetchSection reported it (the first number of its
// GetServerDeltasStatus): every change up to it was in that reply or before since, so a next fetch may start
// from it. 0, or 0x80004005 (*number 0) without a current section, before a successful fetch of it, when the
// reply carried no such status for the class, or when the number does not fit a since-number (above 2^31 - 1).
// number may not be null.
NIMBO_EXPORT int32_t RVN_CAP_GetServerNumber(int32_t* number);

// Sends the caller's changes (kind 0 Add, 1 Modify, 2 Delete; other kinds are skipped) and fills each sent
// item's server id and server change number from the server's answers (an answered Delete gets number 0; an
// item left unanswered keeps what it had). An empty or null list sends nothing:
// 0. The list stays the caller's and is not referenced after the call. The changes go in batches of at most
// RVN_CAP_GetChangesPerRequest() changes and about 4 MiB of messages, one exchange each, each answered before
// the next is sent; a failing batch stops the send, and the items of the batches before it keep their server
// ids. 0x80040FB3 when a reply refused a change, answered an unknown id, or left a sent change without its
// status (an Add without a server id, a Modify or Delete without a status; RVN_CAP_GetErrorText names them);
// 0x80040FB2 when an exchange itself failed; 0x8004100B when a change could not be written; 0x80004005
// without a current section.
NIMBO_EXPORT int32_t RVN_CAP_PutSectionEx(cap::model::CCAPItemList* items);

// Closes the current section (its item list is deleted). 0.
NIMBO_EXPORT int32_t RVN_CAP_CloseSection(void);

// With clear not 0, forgets the authentication, so the next RVN_CAP_Authenticate exchanges again. 0. The
// connection utility always passes clear 1, so a failed run also authenticates afresh.
NIMBO_EXPORT int32_t RVN_CAP_EndSession(int32_t unused, uint8_t clear);

// 0, nothing else.
NIMBO_EXPORT int32_t RVN_CAP_QueryFolders(void);

// Why the last RVN_CAP_Authenticate, RVN_CAP_GetSection or RVN_CAP_PutSectionEx failed, in words ("" after a
// success): the exchange's reason (the URL and what went wrong) or what the reply refused or left unanswered,
// naming the changes. Copied into buffer, cut to size - 1 bytes and NUL-terminated (nothing when buffer is null
// or size is 0); returns the length of the whole text.
NIMBO_EXPORT int32_t RVN_CAP_GetErrorText(char* buffer, int32_t size);

// The most changes one send request of RVN_CAP_PutSectionEx carries: "Changes Per Request" of [Connection]
// (settings file, then the registry profile) as read by RVN_CAP_InitializeEx, 1000 when absent or not
// positive. A caller that records each request's answers before the next sends lists of at most this many.
NIMBO_EXPORT int32_t RVN_CAP_GetChangesPerRequest(void);

// Closes the current section and drops the message buffers (the next exchange makes new ones). 0.
NIMBO_EXPORT int32_t RVN_CAP_Shutdown(void);

}  // extern "C"
