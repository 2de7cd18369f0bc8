// File: testing/http/scripted_server.h
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it records every request it receives,
// byte for byte, and answers each with the next reply of its script, which may also cut, reset or stall the
// connection. Each connection is served on a thread of its own; replies are taken from the one script in the
// order requests arrive. Absolute-form request targets are answered like any other, so the server can stand
// in for a proxy too.
//
//   testing::http::ScriptedServer server;
//   server.script({testing::http::response(200, "OK", {}, "body")});
//   … client sends to 127.0.0.1:server.port() …
//   EXPECT_EQ(server.requests()[0], "GET / HTTP/1.1\r\n…");
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing::http {

// One scripted answer.
struct Reply {
  enum class Then {
    KeepOpen,  // wait for the next request on the same connection
    Close,     // close the connection normally
    Reset,     // close with a TCP reset
    Stall,     // send nothing more; hold the connection until the client closes it
  };
  std::string bytes;  // written exactly as given
  Then then = Then::KeepOpen;
  bool beforeRequest = false;  // written as soon as the connection is accepted, without reading a request
};

// "HTTP/1.1 <status> <reason>" with the given header lines ("Name: value", without line ends), then a
// Content-Length header for body unless one of headers names Content-Length or Transfer-Encoding, then body.
std::string response(int status, std::string_view reason, const std::vector<std::string>& headers,
                     std::string_view body);

class ScriptedServer {
 public:
  // Starts listening on an ephemeral port of 127.0.0.1; aborts the test program when it cannot.
  ScriptedServer();
  // Stops serving at once (a stalled connection is closed) and joins the thread.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const;
  // Appends a reply to the script. A request that finds the script empty is answered with
  // "500 unscripted request" and the connection is closed.
  void script(Reply reply);
  // Every request received so far (request line, headers and the body its Content-Length announces).
  std::vector<std::string> requests() const;
  // The number of connections accepted so far.
  size_t connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testing::http
