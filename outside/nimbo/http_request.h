// File: outside/nimbo/http_request.h
// The server's HTTP/1.1 request reader: takes a request from bytes as they arrive (in pieces of any size) and
// never holds more than the limits allow. Without sockets or clocks, so the server's event loop and the fuzz
// target drive the same code.
//
// Limits: a head line (request line, header or chunk-size and trailer line) longer than maxLine, or a head
// longer than maxHead, gives 431; more than maxHeaders headers 431; a body over maxBody 413. Framing that two
// parties could read differently is refused with 400: Content-Length repeated (even with one value) or not a
// decimal number, Content-Length beside Transfer-Encoding, a transfer coding that does not end in "chunked", a
// chunk-size that is not hex or a chunk not followed by CR LF. Any error ends the request: the caller answers it
// and closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace outside::nimbo::http {

struct Limits {
  size_t maxLine = 8 * 1024;
  size_t maxHead = 64 * 1024;
  size_t maxHeaders = 100;
  int64_t maxBody = 32 * 1024 * 1024;
};

struct Request {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent, values trimmed
  std::string body;                                          // after chunked decoding
  bool close = false;  // the client asked to close after the reply (or HTTP/1.0 without keep-alive)
  int error = 0;       // 400, 413 or 431 when the request could not be read
  std::string reason;  // why, for the error reply
  // A body refused by its Content-Length is still on its way: bytes the caller may read and drop before
  // closing, so the client gets to read the refusal.
  int64_t unreadBody = 0;

  // The first header of that name (ignoring case), or "" when absent.
  std::string header(std::string_view name) const;
};

class RequestReader {
 public:
  explicit RequestReader(Limits limits = {}) : limits_(limits) {}

  enum class Step {
    kMore,      // every byte of `in` was taken; the request needs more
    kContinue,  // the head asked "Expect: 100-continue" for a body that will be read: send 100 Continue, go on
    kDone,      // the request is complete (or request().error is set); `in` holds what follows it
  };
  // Takes bytes from the front of `in` (erasing what it used). After kDone, call reset() before the next request.
  Step read(std::string& in);

  // Some byte of the current request has been taken (the connection is not idle).
  bool started() const { return state_ != State::kHead || scanned_ > 0; }
  const Request& request() const { return req_; }
  Request& request() { return req_; }
  // Starts a new request, possibly with other limits.
  void reset(Limits limits);

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone };
  Step fail(int status, std::string reason);
  Step parseHead(std::string_view head);
  // A line of `in` (without CR LF), taken from it; false when it is not complete yet (or too long: error set).
  bool takeLine(std::string& in, std::string& line, const char* what);

  Limits limits_;
  Request req_;
  State state_ = State::kHead;
  size_t scanned_ = 0;       // head bytes already searched for the empty line
  uint64_t left_ = 0;        // body or chunk bytes still to come
  size_t trailerBytes_ = 0;  // trailer bytes taken so far
  bool expectContinue_ = false;
};

}  // namespace outside::nimbo::http
