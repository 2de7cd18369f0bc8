// File: outside/nimbo/include/outside/nimbo/api.h
// The records the Nimbo CAP server stand-in keeps and reports: items with ordered name/value pairs, the
// version numbers clients announced, and the requests it answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace outside::nimbo {

// CAP class codes on the wire.
inline constexpr int kAppointments = 1;
inline constexpr int kTasks = 2;
inline constexpr int kContacts = 3;
inline constexpr int kNotes = 4;

// One property of a record, kept as opaque text in the order it arrived.
struct Pair {
  std::string name;
  std::string value;
  bool operator==(const Pair&) const = default;
};

struct Item {
  std::string user;
  int cls = 0;               // 1 … 5
  std::string serverId;      // "S3-0007": unique per user and class, at most 63 characters
  int64_t createdCn = 0;     // change number of its creation
  int64_t cn = 0;            // change number of its last change (or of its deletion)
  bool deleted = false;      // a tombstone, kept so that later fetches report the Delete
  std::vector<Pair> pairs;
  // Empty, or for an exception of a repeating appointment the date of its occurrence ("YYYYMMDD"): the row sits
  // under its series' server id, and its pairs carry N-EXCEPTFLAG with that date.
  std::string instance;
  bool operator==(const Item&) const = default;
};

// What a client announced in its client-instance request.
struct Version {
  std::string user;
  int major = 0, minor = 0, revision = 0;
  bool operator==(const Version&) const = default;
};

// What a client sent in an Add, Modify or Delete of an offer, as received.
struct ClientChange {
  std::string user;
  int cls = 0;
  std::string kind;      // "add", "modify", "delete"
  std::string id;        // client id of an Add, server id otherwise
  int64_t clientCn = 0;  // the client's change number
};

// One request as the server saw and answered it.
struct RequestRecord {
  int64_t seq = 0;
  std::string envelope;     // "gate" (CAP: bodies), "socket" (quoted-printable), or "" when never routed
  std::string method;       // as sent, any verb
  std::string target;       // as sent
  bool absoluteForm = false;  // the target was "http://host:port/path" (a proxy-style request)
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;         // raw body after transfer decoding
  std::vector<std::string> messages;  // one describe() line per decoded CAP message
  int status = 0;           // HTTP status sent; 0 when the connection was closed without a reply
  std::string reply;        // the reply body as sent (after any fault)
  std::string note;         // the fault applied or the reason of an error reply

  // The first header of that name (ignoring case), or "" when absent.
  std::string header(std::string_view name) const;
};

}  // namespace outside::nimbo
