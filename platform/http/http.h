// File: platform/http/http.h
// An HTTP/1.1 client in the shape of the system's internet calls: a session (agent and proxy choice), a
// connection to one server, requests on it, each sent once and read back in pieces.
//
//   ASSIGN_OR_RETURN(Handle session, http::open("Agent", http::Access::Preconfig));
//   ASSIGN_OR_RETURN(Handle connection, http::connect(session, "cap.example.com", 0));
//   ASSIGN_OR_RETURN(Handle request, http::openRequest(connection, "POST", "/cap", true));
//   RETURN_IF_ERROR(http::addHeaders(request, "User-Agent: X\r\nAccept: */*", true));
//   RETURN_IF_ERROR(http::send(request, body));
//   ASSIGN_OR_RETURN(uint32_t code, http::status(request));
//   while (http::read(request, piece, got) == http::ReadStatus::Data) …
//   http::close(request); http::close(connection); http::close(session);
//
// What goes on the wire: the request line with the verb and object exactly as given, Host, the session's
// User-Agent (when its agent is not empty), Content-Length (also 0 for an empty body; not for HEAD), and the
// added headers, an added header replacing a default of the same name. Nothing else: no Expect, no
// Content-Type, no Accept, no Accept-Encoding; a cookie the server set earlier on the same connection comes
// back in a Cookie header. Redirects are not followed (a 3xx is a status like any other). HTTPS verifies the
// server's certificate and host name against the system's store, or the settings' CaFile. Through a proxy, a
// plain request goes to it with the absolute URL as its object, a secure one through a tunnel it opens
// (CONNECT host:port); a user named with the proxy ("user:password@host:port", percent-encoded) is sent to it
// in a Proxy-Authorization header of the Basic scheme. A proxy named without a port is reached on port 1080.
//
// Each connection keeps one socket with its own in-memory cookies (name=value; the attributes are not kept) and
// keep-alive; requests on it run one at a time. A kept-alive socket that the server closed while it was idle is
// replaced before the request goes out; once any of a request may have reached the server, it is never sent
// again. Time-outs come from the platform settings: ConnectTimeoutMs (default 30 s) to set up the connection
// (the name lookup and TLS included), ReceiveTimeoutMs (default 60 s) for any silence once the request is under
// way, and ExchangeTimeoutMs (default 5 min) for the whole exchange, so a server that sends a byte now and then
// cannot hold the caller for ever.
//
// Thread-safe: handles may be used from any thread; calls on one connection are serialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/export.h"
#include "platform/base/result.h"

struct addrinfo;

namespace platform::http {

// Error codes of the transfer itself, with the numbers the system's internet calls use. Other failures use
// platform::errc (kBadParameter, kBadHandle, kTimeout for a time-out, kInitFailed for a TLS module that could not
// be loaded, kNotEnoughMemory for a reply over kMaxReplyBytes).
inline constexpr uint32_t kNameNotResolved = 12007;    // the server's (or proxy's) name has no address
inline constexpr uint32_t kCannotConnect = 12029;      // refused or unreachable
inline constexpr uint32_t kConnectionAborted = 12030;  // closed or reset before the reply was complete
inline constexpr uint32_t kSecureFailure = 12157;      // TLS handshake or certificate check failed
inline constexpr uint32_t kTransferFailed = 12152;     // any other failure of the exchange (a malformed reply…)

// The largest reply body kept; a longer reply is cut there and its last read reports an error.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// A session, connection or request. 0 is never a valid handle; a closed handle is never reused.
enum class Handle : uint32_t {};

enum class Access {
  Preconfig,  // the proxy of the platform settings (ProxyServer, ProxyBypass), else the environment's
              // http_proxy / https_proxy / no_proxy
  Direct,     // no proxy
  Proxy,      // the proxy and bypass lists given to open()
};

// Opens a session. agent is the default User-Agent of its requests. For Access::Proxy, proxy is a proxy list:
// "host:port", or entries "scheme=host:port" separated by blanks or ';' ("http=h:8080 https=h:8443"; the
// "https" entry serves secure requests, "http" the others, an entry without "scheme=" both); bypass lists
// host names or addresses that are reached directly, separated by blanks, ';' or ',' (a name also matches
// its sub-domains, a leading "*." is dropped; "<local>" stands for localhost and the loopback addresses).
// Access::Proxy with an empty proxy list gives errc::kBadParameter; proxy and bypass are ignored for the other
// kinds.
NIMBO_EXPORT Result<Handle> open(std::string_view agent, Access access, std::string_view proxy = {},
                                 std::string_view bypass = {});

// Starts loading what a first connection needs and returns at once; a program about to go online calls it early
// so that its first connection does not wait for a load. Calling it again does nothing. Today there is nothing
// worth loading ahead: a plain exchange needs no library beyond this one, and the TLS module (OpenSSL) is loaded
// by the first secure connection, which only a process that goes online securely pays for.
NIMBO_EXPORT void preload();

// Waits for a load that preload() started to finish; returns at once when none was started. A program calls it
// before it ends, so that no loading thread is left running beside the exit handlers.
NIMBO_EXPORT void finishPreload();

// Opens a connection to server (a host name or an address) on port; port 0 means 80, or 443 for a secure
// request. Never touches the network: it fails only for an empty server name (errc::kBadParameter) or a
// session handle that is not open (errc::kBadHandle). A name that cannot be a host ("http://x", "a b") fails
// in send() with kNameNotResolved.
NIMBO_EXPORT Result<Handle> connect(Handle session, std::string_view server, uint16_t port);

// Prepares a request on connection: verb ("GET", "POST"…: letters, digits and "!#$%&'*+-.^_`|~") and object
// (the request target, "/path?query"; "/" when empty; no blanks or control characters), sent over TLS when
// secure. Bad text gives errc::kBadParameter.
NIMBO_EXPORT Result<Handle> openRequest(Handle connection, std::string_view verb, std::string_view object, bool secure);

// Adds header lines ("Name: value", separated by CR LF or LF; empty lines skipped) to a request not yet sent.
// With replace, an added header replaces the headers of that name added before; without it, it is added
// beside them. Either way it replaces a default of the same name (User-Agent, Host). Names compare ignoring
// case. A line without ':', with an empty or malformed name or a control character, or naming Content-Length
// or Transfer-Encoding (the client frames the body itself), gives errc::kBadParameter and adds nothing.
NIMBO_EXPORT Result<void> addHeaders(Handle request, std::string_view text, bool replace);

// Bounds the reply a request keeps to maxBytes (kMaxReplyBytes at most, the default): a longer reply is cut
// there and its last read reports errc::kNotEnoughMemory. Bad handle: errc::kBadHandle.
NIMBO_EXPORT Result<void> setMaxReplyBytes(Handle request, size_t maxBytes);

// Writes the reply body of the next sends into the file open as fd (for writing; the caller owns it and reads
// it afterwards) instead of keeping it in memory, so a reply of any length the disk holds costs no memory; the
// bound of setMaxReplyBytes does not apply. A reply whose Content-Length exceeds the free space of the file's
// file system is refused before its first byte is written, and a write that fails (disk full…) cuts it: the
// last read then reports errc::kDiskFull (or errc::kWriteFault) with the reply's size and the space free. The
// file holds exactly the bytes received (the bytes before a cut included); read() and readAll() give no bytes,
// only End or the cut. fd -1 goes back to keeping replies in memory. Bad handle: errc::kBadHandle.
NIMBO_EXPORT Result<void> spoolReplyTo(Handle request, int fd);

// For replies that are mostly small: the reply of the next sends stays in memory (read() and readAll() give it)
// while it is no longer than inMemory bytes (kMaxReplyBytes at most), so a small reply costs no file. One whose
// Content-Length is longer, or that grows past inMemory, goes into a file makeFile() makes then (a new, empty
// file open for writing; -1 with errno set when none can be made, which cuts the reply with errc::kWriteFault
// naming the reason), what came before included, and from there on is spooled as spoolReplyTo spools (the disk's
// free space checked, read() and readAll() giving no bytes). The file is the request's until takeSpooledReply()
// hands it over; a file not taken is closed at the next send or when the request is closed. A null makeFile
// goes back to keeping replies in memory. Bad handle: errc::kBadHandle.
NIMBO_EXPORT Result<void> spoolRepliesOver(Handle request, size_t inMemory, std::function<int()> makeFile);

// The file the last reply went into under spoolRepliesOver, now the caller's (to read and close), or -1 when that
// reply stayed in memory (or the handle is bad).
NIMBO_EXPORT int takeSpooledReply(Handle request);

// Sends the request with body (which may be empty) and keeps the whole reply in memory (up to its bound).
// Fails when no status line came back: errc::kTimeout, kNameNotResolved, kCannotConnect, kConnectionAborted,
// kSecureFailure, kTransferFailed, with a text naming the URL and the reason (errc::kInitFailed, naming the
// module, for a secure request when the TLS module cannot be loaded). A name lookup counts in ConnectTimeoutMs:
// one without an answer in that time is kCannotConnect, "cannot reach the server '<name>': no answer to the
// name lookup…" (the lookup is left to end on its own thread). A reply cut after its status line
// (reset, closed early, silent too long, over its bound, past ExchangeTimeoutMs) still succeeds here; the
// failure shows at the end of read(). Sending a request again replaces its reply.
NIMBO_EXPORT Result<void> send(Handle request, std::string_view body);

// The status code of the reply (200, 500…). Before a successful send: errc::kBadParameter.
NIMBO_EXPORT Result<uint32_t> status(Handle request);

enum class ReadStatus {
  Data,   // got bytes (1 to buffer.size()) were copied
  End,    // the whole reply has been read; got is 0
  Error,  // got is 0: the reply was cut (the bytes before the cut were all delivered first), the request was
          // not sent, the handle is bad, or buffer is empty; *error says which when given
};

// Copies the next bytes of the reply body into buffer.
NIMBO_EXPORT ReadStatus read(Handle request, std::span<char> buffer, size_t& got, Error* error = nullptr);

// Hands what is left of the reply body over into out (its old text replaced), without copying it when nothing
// was read yet: End when that is the whole reply, Error as read() would report it after the last bytes (out
// then holds the bytes before the cut). The request keeps no copy; later reads give End or the same Error.
// The reply was kept in one block reserved from its Content-Length (up to the request's bound) when it had
// one, else grown geometrically.
NIMBO_EXPORT ReadStatus readAll(Handle request, std::string& out, Error* error = nullptr);

// Closes a handle. Closing a session or connection leaves its requests usable until they are closed (they keep
// what they need). Unknown or closed handles are ignored.
NIMBO_EXPORT void close(Handle handle);

// The proxy that Access::Preconfig uses for plain requests, in the proxy-list form open() takes.
struct ProxySetting {
  Access access = Access::Direct;  // Proxy when a proxy list is set, else Direct
  std::string proxy;               // "host:port" (settings) or "http=host:port https=host:port" (environment);
                                   // empty when none
  std::string bypass;              // ';'-separated; empty when none
};
NIMBO_EXPORT Result<ProxySetting> queryProxySetting();

namespace testing {

// What a request looked like when it was sent: the verb, the full URL (with "https://" for a secure request,
// also under plainForSecure) and the header lines in the order sent, Host and Content-Length included.
struct ObservedRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};
// Calls fn with every request before it is sent (fn runs on the sending thread); an empty fn stops observing.
NIMBO_EXPORT void observeRequests(std::function<void(const ObservedRequest&)> fn);
// While on, secure requests go out as plain HTTP (for loopback test servers without TLS).
NIMBO_EXPORT void plainForSecure(bool on);
// While on, queryProxySetting() fails with errc::kReadFault.
NIMBO_EXPORT void failProxyQuery(bool on = true);
// While bytes is not 0, a spooled reply finds only that many bytes free on its disk: a longer announced length
// is refused and a write past it fails as on a full disk.
NIMBO_EXPORT void limitSpoolSpace(uint64_t bytes);
// A name lookup in getaddrinfo's form (host, service, hints, *found), its list freed with freeaddrinfo; it runs
// on the lookup's own thread and may block.
using Resolver =
    std::function<int(const std::string& host, const std::string& service, const addrinfo& hints, addrinfo** found)>;
// Puts resolver in place of getaddrinfo for the names looked up from now on (addresses never ask it); an empty
// one goes back to the system's.
NIMBO_EXPORT void useResolver(Resolver resolver);
// Waits until every name lookup running on a thread of its own has ended, those whose caller gave up on them
// included.
NIMBO_EXPORT void finishLookups();

}  // namespace testing
}  // namespace platform::http
