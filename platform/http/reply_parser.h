// File: platform/http/reply_parser.h
// The reading side of an HTTP/1.1 exchange, over bytes only (no sockets, no clock): the status line, the
// header lines and the body's framing (Content-Length, chunked, or until the connection closes). The client
// feeds it what it receives, in pieces of any size; the parser hands the reply's head and its body bytes to a
// sink as they become known, the body as views into the bytes fed (never copied).
//
//   ReplyParser parser(/*noBody=*/verb == "HEAD");
//   size_t used = parser.feed(received, sink);   // again with each piece received
//   if (parser.failed()) … parser.problem() …
//   if (connection closed) parser.finish();      // ends a reply framed by the close, else fails
//
// Every line is bounded (kMaxHeadBytes for the head, kMaxChunkLine for a chunk's size line); a malformed
// reply fails with the reason, and nothing after a failure is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/export.h"

namespace platform::http {

// The head of a reply.
struct ReplyHead {
  uint32_t status = 0;
  int minorVersion = 1;                                      // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // in order received, values trimmed
  int64_t contentLength = -1;                                // -1: none announced (or chunked)
  bool chunked = false;
  bool keepAlive = true;  // the connection may carry the next request once this reply has ended
};

// Receives what the parser finds. Returning false stops the parser (it then reports stopped(), not a failure
// of the reply; the sink keeps its own reason).
class ReplySink {
 public:
  virtual bool head(const ReplyHead& head) = 0;
  virtual bool body(std::string_view bytes) = 0;

 protected:
  ~ReplySink() = default;
};

class NIMBO_EXPORT ReplyParser {
 public:
  static constexpr size_t kMaxHeadBytes = size_t{256} << 10;  // status line, header lines and trailers
  static constexpr size_t kMaxChunkLine = 1024;               // a chunk's size line with its extensions

  // noBody: the request was a HEAD, whose reply announces a body it does not carry.
  explicit ReplyParser(bool noBody = false);

  // Takes bytes received; returns how many were used. Fewer than given only when the reply ended (done())
  // before them, or the parser failed or was stopped.
  size_t feed(std::string_view bytes, ReplySink& sink);
  // The connection closed: a reply framed by the close ends here; any other one is cut (failed(), with
  // cutByClose() true).
  void finish();

  bool headDone() const { return headDone_; }
  bool done() const { return state_ == State::Done; }
  bool failed() const { return state_ == State::Failed; }
  bool stopped() const { return state_ == State::Stopped; }
  // The connection ended before the reply did (as opposed to a malformed reply).
  bool cutByClose() const { return cutByClose_; }
  const std::string& problem() const { return problem_; }
  const ReplyHead& head() const { return head_; }
  // The bytes of the body seen so far (after the framing is taken away).
  uint64_t bodyBytes() const { return bodyBytes_; }

 private:
  enum class State { Head, Body, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers, Done, Failed, Stopped };

  bool fail(std::string why);
  // Takes one complete line (without its line end) of the head.
  bool headLine(std::string_view line, ReplySink& sink);
  bool endOfHead(ReplySink& sink);
  bool chunkSizeLine(std::string_view line);
  bool deliver(std::string_view bytes, ReplySink& sink);

  bool noBody_;
  State state_ = State::Head;
  bool headDone_ = false;
  bool cutByClose_ = false;
  std::string problem_;
  std::string line_;      // a line not yet complete
  size_t headBytes_ = 0;  // of the head (and trailers) so far
  bool statusSeen_ = false;
  ReplyHead head_;
  uint64_t left_ = 0;  // body or chunk bytes still to come
  uint64_t bodyBytes_ = 0;
};

}  // namespace platform::http
