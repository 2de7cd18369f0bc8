/*
 * Runs ReplyParser over a table of replies and checks that the outcome does not depend on how the
 * bytes are split into pieces. Collect is the sink: it keeps each head and copies the body.
 * parse() feeds the pieces until the reply is done or fails, or until feed uses fewer bytes than
 * it was given. It then calls finish() if the row closes the connection, and gathers what it sees
 * into an Outcome. The rows cover body framing, keep-alive, bytes left after the reply, and the
 * reason given for each failure.
 */
#include "platform/http/reply_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reply_parser_test {

using platform::http::ReplyHead;
using platform::http::ReplyParser;
using platform::http::ReplySink;

// The parser hands over body bytes as views into the piece being fed, so body() appends them to
// text before that piece goes out of scope. Both methods return true, so this sink never stops the
// parser.
struct Collect final : ReplySink {
  std::vector<ReplyHead> heads;
  std::string text;
  bool head(const ReplyHead& h) override {
    heads.push_back(h);
    return true;
  }
  bool body(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
};

// status and keepAlive are filled only once the head is done; otherwise they keep these defaults.
struct Outcome {
  bool done = false, failed = false, cut = false;
  uint32_t status = 0;
  std::string body;
  bool keepAlive = false;
  size_t left = 0;  // bytes after the reply
  std::string problem;
};

// Feeds reply in pieces of `step` bytes (0: whole), then the close when closed.
Outcome parse(const std::string& reply, size_t step, bool closed, bool noBody = false) {
  ReplyParser p(noBody);
  Collect c;
  Outcome o;
  size_t i = 0;
  // With step 0 the whole reply goes into a single feed call.
  while (i < reply.size() && !p.done() && !p.failed()) {
    // For example, a 20-byte reply fed with step 7 arrives as pieces of 7, 7 and 6 bytes.
    const size_t n = step ? std::min(step, reply.size() - i) : reply.size() - i;
    const size_t used = p.feed(std::string_view(reply).substr(i, n), c);
    i += used;
    // feed uses fewer bytes than it was given only when the reply ended or the parser failed or
    // stopped. For example, in the "hiXX" row Content-Length is 2, so feed takes "hi" and left
    // ends up as 2.
    if (used < n) break;
  }
  o.left = reply.size() - i;
  // finish() ends a reply framed by the close. Any other reply still open at this point fails with
  // cutByClose() true.
  if (closed) p.finish();
  o.done = p.done();
  o.failed = p.failed();
  o.cut = p.cutByClose();
  o.problem = p.problem();
  o.body = c.text;
  // head() means nothing until headDone(), so status and keepAlive are read only after it.
  if (p.headDone()) {
    o.status = p.head().status;
    o.keepAlive = p.head().keepAlive;
  }
  return o;
}

TEST(ReplyParser, FramesTheBodyAndFailsOnBadFraming) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* name;
    std::string reply;
    bool closed;  // the connection closes after the bytes
    bool noBody;
    bool done, failed, cut;
    uint32_t status;
    std::string body;
    bool keepAlive;
    size_t left;
    const char* problem;  // part of the reason when failed
  };
  const std::string big(70000, 'z');
  // In the extensions row, ";a=b" after the size 4 is ignored and the space after 6 is accepted.
  // The chunks "CAP:" and " hello" then join into "CAP: hello".
  const std::vector<Row> rows = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, true, false, false, 200, "hello",
       true, 0, ""},
      {"bytes after the reply are left", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiXX", false, false, true, false,
       false, 200, "hi", true, 2, ""},
      {"interim 100 passed over, bare line ends", "HTTP/1.1 100 Continue\n\nHTTP/1.1 201 Made\nContent-Length: 1\n\nx",
       false, false, true, false, false, 201, "x", true, 0, ""},
      {"chunked with extensions and trailers", chunked + "4;a=b\r\nCAP:\r\n6 \r\n hello\r\n0\r\nX-T: 1\r\n\r\n", false,
       false, true, false, false, 200, "CAP: hello", true, 0, ""},
      {"chunked, large", chunked + "11170\r\n" + big + "\r\n0\r\n\r\n", false, false, true, false, false, 200, big,
       true, 0, ""},
      {"HEAD announces a length it does not carry", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", false, true, true,
       false, false, 200, "", true, 0, ""},
      {"204 and 304 carry no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, false, true, false,
       false, 304, "", true, 0, ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", true, false, true, false, false, 200, "all of it", false, 0,
       ""},
      {"HTTP/1.0 closes unless asked", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, false, true, false, false,
       200, "", false, 0, ""},
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n", false, false, true,
       false, false, 200, "", false, 0, ""},
      {"cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\npart", true, false, false, true, true, 200, "part",
       true, 0, "after 4 of the 10 bytes"},
      {"cut before the last chunk", chunked + "5\r\nhello\r\n", true, false, false, true, true, 200, "hello", true, 0,
       "before the last chunk"},
      {"closed without a reply", "", true, false, false, true, true, 0, "", false, 0, "without a reply"},
      {"chunk size not hex", chunked + "zz\r\n", false, false, false, true, false, 200, "", true, 0, "bad chunk size"},
      {"chunk size empty", chunked + "\r\n", false, false, false, true, false, 200, "", true, 0, "bad chunk size"},
      {"chunk size overflows", chunked + "10000000000000000\r\n", false, false, false, true, false, 200, "", true, 0,
       "out of range"},
      {"chunk size line unbounded", chunked + "1" + std::string(2000, ' '), false, false, false, true, false, 200, "",
       true, 0, "longer than"},
      {"chunk not followed by its line end", chunked + "2\r\nabc\r\n", false, false, false, true, false, 200, "ab",
       true, 0, "line end"},
      {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, false,
       false, true, false, 0, "", false, 0, "Content-Length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, false, false, true, false, 0, "",
       false, 0, "Content-Length"},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, false, false, true, false, 0, "",
       false, 0, "transfer coding"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", false, false, false, true, false, 0, "", false, 0, "status line"},
      {"header line without a colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", false, false, false, true, false, 0, "",
       false, 0, "malformed header"},
      {"head unbounded", "HTTP/1.1 200 OK\r\nX: " + std::string(ReplyParser::kMaxHeadBytes, 'h'), false, false, false,
       true, false, 0, "", false, 0, "longer than"},
  };
  for (const Row& row : rows) {
    // Step 1 splits every line and line end across calls. Step 7 makes pieces straddle line ends
    // at varying points.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(step));
      const Outcome o = parse(row.reply, step, row.closed, row.noBody);
      EXPECT_EQ(o.done, row.done) << o.problem;
      EXPECT_EQ(o.failed, row.failed);
      EXPECT_EQ(o.cut, row.cut);
      EXPECT_EQ(o.body, row.body);
      // A row status of 0 skips this check; those rows fail before the head is taken.
      if (row.status) {
        EXPECT_EQ(o.status, row.status);
      }
      // keepAlive and left are compared only for rows that expect the reply to end.
      if (row.done) {
        EXPECT_EQ(o.keepAlive, row.keepAlive);
        EXPECT_EQ(o.left, row.left);
      }
      // When a row's problem is empty, find returns 0, so the check passes whatever problem()
      // holds; this covers every row that succeeds.
      EXPECT_NE(o.problem.find(row.problem), std::string::npos) << o.problem;
    }
  }
}

}  // namespace reply_parser_test
