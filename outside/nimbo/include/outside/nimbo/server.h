// File: outside/nimbo/include/outside/nimbo/server.h
// The Nimbo CAP server stand-in: an HTTP/1.1 server on loopback that answers CAP requests from the state in
// the home's store (fixture.h). One thread runs an event loop over every connection (reads and sends never
// block, so an idle or slow client holds only its own connection) and answers whole requests one at a time, over
// kept-alive or new connections. Any method is accepted and journalled; the path must equal the setting
// http.uri (default "/cap"), otherwise 404. Absolute-form targets ("http://127.0.0.1:p/cap") are accepted and
// flagged, so the server doubles as a proxy.
//
// Envelopes: a request with the header "Accept-Language: CAP/…" uses the socket envelope (quoted-printable body
// ending in the end marker; reply chunked or unframed-and-close, its body opening with the CAP version line);
// any other request the gate envelope (body "CAP:" + messages; reply 200, Content-Length, "CAP:" + messages).
// A socket client frames a reply body only by chunks or by the end of the connection, so on the socket envelope
// every reply that is not chunked (errors, the http faults) says "Connection: close" and the connection closes.
//
// Bounds (settings): bodies up to limit.body bytes (32 MiB; larger gets 413, and the connection reads and drops
// what the client still sends before closing, so the client reads the 413); a head line up to 8 KiB and a head
// up to 64 KiB (431); a repeated Content-Length, or one beside Transfer-Encoding, 400; a whole request within
// limit.read-ms of its first byte (10 s; then 408); a connection with no request begun is closed after
// limit.idle-ms (30 s); a reply's messages up to limit.reply bytes (8 MiB; a fetch past it is refused with
// status 1). A malformed request gets 400 naming the reason and the server goes on serving. Only loopback peers
// are served, at most 512 at once (the longest idle one makes room for a new one).
//
// Journal: every request's summary; its body and reply only when a fault rule applied to it or the setting
// journal.bodies is on; the last journal.limit requests (1000).
//
// Faults (fault rules of the store, see outside/common/control.h), taken once per request; the subject that
// match= compares is given in brackets:
//   http [path]  status=<n> (that status, messages not read) | empty (200 without body) | truncate=<n> (a
//                Content-Length for the whole body, n bytes of it, then close) | delay=<ms> (then the normal
//                reply; the whole server pauses) | close (no reply) | chunked (the gate reply chunked) |
//                drip=<ms> (the gate reply one byte every ms, then close; the whole server serves only that reply
//                meanwhile, and stops when the client goes away)
//   cap.reply [user]  raw=<hex> (the bytes after "CAP:") | body=<hex> (the whole reply body); the request's
//                changes are applied as usual
//   qp [path] (socket envelope)  statusline=<text> | version=<v> | rawcrlf | badchunk | status=<n> (messages
//                not read; fault qp 1 status=401 asks for authentication once) | framing=close|chunk-ext
// and, per message, cap.instance, cap.deltas.status, cap.offer.status, cap.item.status [add|modify|delete]
// (status=<n>, or drop: applied but its status left out of the reply), cap.addstatus (handler).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/home.h"
#include "platform/base/result.h"

namespace outside::nimbo {

class Server {
 public:
  explicit Server(platform::Home home = platform::Home::current());
  ~Server();  // stops the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds listen ("127.0.0.1:0" for an ephemeral port), starts the serving thread and returns the port. An
  // address that is not loopback or not "a.b.c.d:port" gives errc::kBadParameter; a port in use
  // errc::kAlreadyExists; a second start errc::kAlreadyExists.
  platform::Result<uint16_t> start(std::string_view listen = "127.0.0.1:0");
  // Stops serving (also during a delay fault or a slow read) and joins the thread. Idempotent.
  void stop();
  // The bound port, 0 before start.
  uint16_t port() const;

  // For tests of interrupted exchanges: the hook is called on the serving thread for each CAP request (counted
  // from 1), once when its messages were read (kReceived) and once when they were answered and applied to the
  // store, before the reply is sent (kApplied). Answering false closes the connection there without a reply
  // (at kReceived, without applying anything). A null hook removes it.
  enum class Stage { kReceived, kApplied };
  void setStageHook(std::function<bool(Stage stage, int request)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace outside::nimbo
