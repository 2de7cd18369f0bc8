#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/env.h"
#include "platform/registry/settings.h"
#include "testing/http/scripted_server.h"
#include "testing/matchers.h"

namespace {

namespace http = platform::http;
namespace errc = platform::errc;
using Server = ::testing::http::ScriptedServer;
using ::testing::http::Reply;
using ::testing::http::response;
using Then = Reply::Then;

// A receive time-out short enough for the silent-server cases.
void shortReceiveTimeout() {
  platform::Settings s = platform::settings();
  s.receiveTimeoutMs = 500;
  platform::testing::setSettings(s);
}

struct Reading {
  std::string body;
  http::ReadStatus last = http::ReadStatus::Data;
  platform::Error error;
};

// Reads the whole reply in small pieces, as callers do.
Reading readAll(http::Handle request) {
  Reading out;
  char piece[7];
  size_t got = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    out.last = http::read(request, piece, got, &out.error);
    if (out.last != http::ReadStatus::Data) break;
    out.body.append(piece, got);
  }
  return out;
}

// A session, a connection and one request on it.
struct Client {
  http::Handle session{}, connection{}, request{};
  Client(http::Access access, const std::string& server, uint16_t port, const std::string& verb = "GET",
         const std::string& object = "/", bool secure = false, const std::string& proxy = {},
         const std::string& bypass = {}) {
    session = *http::open("WrenfieldApp", access, proxy, bypass);
    connection = *http::connect(session, server, port);
    request = *http::openRequest(connection, verb, object, secure);
  }
  ~Client() {
    http::close(request);
    http::close(connection);
    http::close(session);
  }
};

std::string host(const Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// First in the file: a preload before the first connection (nothing to load for a plain one) changes nothing of
// what it gets.
TEST(Http, TheFirstConnectionWaitsForALoadUnderWay) {
  Server s;
  s.script({response(200, "OK", {}, "loaded")});
  http::preload();
  http::preload();  // again: nothing more
  Client c(http::Access::Direct, "127.0.0.1", s.port());
  ASSERT_TRUE(http::send(c.request, ""));
  EXPECT_EQ(*http::status(c.request), 200u);
  EXPECT_EQ(readAll(c.request).body, "loaded");
}

// A program that ends right after preloading ends cleanly. Run in a fresh process, where nothing is loaded yet.
TEST(Http, AProgramEndingWhileTheLoadIsUnderWayWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        http::preload();
        http::finishPreload();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A plain exchange maps no TLS library: the TLS module (with libssl and libcrypto) is loaded by the first secure
// connection only. Run in a fresh process.
TEST(Http, APlainExchangeMapsNoTlsLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          Server s;
          s.script({response(200, "OK", {}, "plain")});
          Client c(http::Access::Direct, "127.0.0.1", s.port());
          if (!http::send(c.request, "") || readAll(c.request).body != "plain") std::exit(2);
        }
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
          if (line.find("libssl") != std::string::npos || line.find("libcrypto") != std::string::npos ||
              line.find("libplatform_http_tls") != std::string::npos) {
            std::exit(1);
          }
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Http, SendsExactlyTheVerbObjectAndHeadersGiven) {
  struct Row {
    const char* name;
    std::string verb, object, headers, body;
    bool replace;
    std::string expected;  // after "<verb> <object> HTTP/1.1\r\nHost: <host>\r\n"
  };
  const std::vector<Row> rows = {
      {"added agent replaces the session's", "POST", "/cap/x?y=1", "User-Agent: VoVoriro\r\nAccept: */*", "body", true,
       "User-Agent: VoVoriro\r\nAccept: */*\r\nContent-Length: 4\r\n\r\nbody"},
      {"empty body still has a length", "GET", "/", "", "", true,
       "User-Agent: WrenfieldApp\r\nContent-Length: 0\r\n\r\n"},
      {"verb taken as given", "PROPFIND", "/a", "", "", true, "User-Agent: WrenfieldApp\r\nContent-Length: 0\r\n\r\n"},
      {"added without replace keeps both", "POST", "/", "X-A: 1\nX-A: 2", "", false,
       "User-Agent: WrenfieldApp\r\nX-A: 1\r\nX-A: 2\r\nContent-Length: 0\r\n\r\n"},
      {"added with replace keeps the last", "POST", "/", "X-A: 1\r\nx-a: 2\r\n", "", true,
       "User-Agent: WrenfieldApp\r\nx-a: 2\r\nContent-Length: 0\r\n\r\n"},
      {"empty value is sent", "POST", "/", "X-Empty:", "", true,
       "User-Agent: WrenfieldApp\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n"},
      {"a chosen content type is kept", "POST", "/", "Content-Type: text/plain", "hi", true,
       "User-Agent: WrenfieldApp\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server s;
    s.script({response(200, "OK", {}, "reply")});
    std::vector<http::testing::ObservedRequest> seen;
    http::testing::observeRequests([&](const http::testing::ObservedRequest& r) { seen.push_back(r); });
    Client c(http::Access::Direct, "127.0.0.1", s.port(), row.verb, row.object);
    ASSERT_TRUE(http::addHeaders(c.request, row.headers, row.replace));
    ASSERT_TRUE(http::send(c.request, row.body));
    ASSERT_EQ(s.requests().size(), 1u);
    std::string wire = s.requests()[0];
    std::string start = row.verb + " " + row.object + " HTTP/1.1\r\nHost: " + host(s) + "\r\n";
    EXPECT_EQ(wire, start + row.expected);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, row.verb);
    EXPECT_EQ(seen[0].url, "http://" + host(s) + row.object);
    std::string observed = start;
    for (size_t i = 1; i < seen[0].headers.size(); ++i) {
      const auto& [name, value] = seen[0].headers[i];
      observed += name + (value.empty() ? ":" : ": " + value) + "\r\n";
    }
    EXPECT_EQ(observed + "\r\n" + row.body, wire) << "observed headers differ from the wire";
    EXPECT_EQ(*http::status(c.request), 200u);
    Reading r = readAll(c.request);
    EXPECT_EQ(r.body, "reply");
    EXPECT_EQ(r.last, http::ReadStatus::End);
  }
}

TEST(Http, ReadTellsTheEndOfAReplyFromACut) {
  shortReceiveTimeout();
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  struct Row {
    const char* name;
    Reply reply;
    uint32_t status;
    std::string body;
    http::ReadStatus last;
    uint32_t code;  // of the read error
  };
  const std::vector<Row> rows = {
      {"500 with a body", {response(500, "Server Error", {}, "oops")}, 500, "oops", http::ReadStatus::End, 0},
      {"chunked with extensions",
       {chunked + "4;x=y\r\nCAP:\r\n6\r\n hello\r\n0\r\n\r\n"},
       200,
       "CAP: hello",
       http::ReadStatus::End,
       0},
      {"unframed until close",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", Then::Close},
       200,
       "all of it",
       http::ReadStatus::End,
       0},
      {"empty 200", {response(200, "OK", {}, "")}, 200, "", http::ReadStatus::End, 0},
      {"redirect not followed",
       {response(302, "Found", {"Location: /elsewhere"}, "moved")},
       302,
       "moved",
       http::ReadStatus::End,
       0},
      {"reset mid-body", {long100, Then::Reset}, 200, "partial", http::ReadStatus::Error, http::kConnectionAborted},
      {"closed before the announced length",
       {long100, Then::Close},
       200,
       "partial",
       http::ReadStatus::Error,
       http::kConnectionAborted},
      {"chunked cut before its last chunk",
       {chunked + "5\r\nhello\r\n", Then::Close},
       200,
       "hello",
       http::ReadStatus::Error,
       http::kConnectionAborted},
      {"silent mid-body", {long100, Then::Stall}, 200, "partial", http::ReadStatus::Error, errc::kTimeout},
      {"a bad chunk size after a good chunk",
       {chunked + "5\r\nhello\r\nzz\r\n", Then::Close},
       200,
       "hello",
       http::ReadStatus::Error,
       http::kTransferFailed},
      {"a chunk longer than its size",
       {chunked + "2\r\nhello\r\n0\r\n\r\n", Then::Close},
       200,
       "he",
       http::ReadStatus::Error,
       http::kTransferFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server s;
    s.script(row.reply);
    Client c(http::Access::Direct, "127.0.0.1", s.port());
    ASSERT_TRUE(http::send(c.request, ""));
    EXPECT_EQ(*http::status(c.request), row.status);
    Reading r = readAll(c.request);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.last, row.last);
    if (row.last == http::ReadStatus::Error) {
      EXPECT_EQ(r.error.code, row.code) << r.error.text();
      // The failure stays: every later read reports it again.
      size_t got = 1;
      char piece[4];
      EXPECT_EQ(http::read(c.request, piece, got), http::ReadStatus::Error);
      EXPECT_EQ(got, 0u);
    }
    EXPECT_EQ(s.requests().size(), 1u);
  }
}

TEST(Http, AReplyOverTheCapIsCutNotKept) {
  const size_t size = http::kMaxReplyBytes + 10;
  Server s;
  s.script({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'r')});
  Client c(http::Access::Direct, "127.0.0.1", s.port());
  ASSERT_TRUE(http::send(c.request, ""));
  std::vector<char> buffer(1 << 20);
  size_t total = 0;
  size_t got = 0;
  platform::Error error;
  http::ReadStatus last;
  while ((last = http::read(c.request, buffer, got, &error)) == http::ReadStatus::Data) total += got;
  EXPECT_EQ(total, http::kMaxReplyBytes);
  EXPECT_EQ(last, http::ReadStatus::Error);
  EXPECT_EQ(error.code, errc::kNotEnoughMemory) << error.text();
}

// A request's own bound: the reply is cut there (not at the process-wide cap) and its last read says why.
TEST(Http, AReplyOverTheRequestsBoundIsCut) {
  Server s;
  s.script({"HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'r')});
  Client c(http::Access::Direct, "127.0.0.1", s.port());
  ASSERT_TRUE(http::setMaxReplyBytes(c.request, 1000));
  ASSERT_TRUE(http::send(c.request, ""));
  std::vector<char> buffer(4096);
  size_t total = 0;
  size_t got = 0;
  platform::Error error;
  http::ReadStatus last;
  while ((last = http::read(c.request, buffer, got, &error)) == http::ReadStatus::Data) total += got;
  EXPECT_EQ(total, 1000u);
  EXPECT_EQ(last, http::ReadStatus::Error);
  EXPECT_EQ(error.code, errc::kNotEnoughMemory) << error.text();
  EXPECT_NE(error.text().find("larger than 1000 bytes"), std::string::npos) << error.text();
  EXPECT_FALSE(http::setMaxReplyBytes(http::Handle{}, 10));
}

// readAll hands the reply over in one piece, framed by Content-Length or not, and keeps the request's bound:
// a reply of exactly the bound is whole, one byte more is cut there and reported.
TEST(Http, ReadAllHandsTheWholeReplyOverWithinItsBound) {
  const std::string body(1000, 'b');
  struct Row {
    const char* name;
    std::string reply;
    size_t bound;
    size_t readFirst;  // bytes read with read() before readAll
    std::string got;
    http::ReadStatus last;
  } rows[] = {
      {"Content-Length", response(200, "OK", {}, "CAP:hello"), 0, 0, "CAP:hello", http::ReadStatus::End},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nCAP:\r\n5\r\nhello\r\n0\r\n\r\n", 0, 0,
       "CAP:hello", http::ReadStatus::End},
      {"after a partial read", response(200, "OK", {}, "CAP:hello"), 0, 3, ":hello", http::ReadStatus::End},
      {"at the bound", response(200, "OK", {}, body), 1000, 0, body, http::ReadStatus::End},
      {"chunked at the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body + "\r\n0\r\n\r\n",
       1000, 0, body, http::ReadStatus::End},
      {"one byte over", response(200, "OK", {}, body + "x"), 1000, 0, body, http::ReadStatus::Error},
      {"chunked one byte over",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + body + "x\r\n0\r\n\r\n", 1000, 0, body,
       http::ReadStatus::Error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server s;
    s.script({row.reply});
    Client c(http::Access::Direct, "127.0.0.1", s.port());
    if (row.bound) {
      ASSERT_TRUE(http::setMaxReplyBytes(c.request, row.bound));
    }
    ASSERT_TRUE(http::send(c.request, ""));
    std::vector<char> first(row.readFirst + 1);
    size_t got = 0;
    if (row.readFirst) {
      ASSERT_EQ(http::read(c.request, std::span(first.data(), row.readFirst), got), http::ReadStatus::Data);
    }
    std::string out = "old text";
    platform::Error error;
    EXPECT_EQ(http::readAll(c.request, out, &error), row.last);
    EXPECT_EQ(out, row.got);
    if (row.last == http::ReadStatus::Error) {
      EXPECT_EQ(error.code, errc::kNotEnoughMemory) << error.text();
      EXPECT_NE(error.text().find("larger than 1000 bytes"), std::string::npos) << error.text();
    }
    // Nothing is left to read, and a cut stays reported.
    EXPECT_EQ(http::read(c.request, first, got), row.last);
    EXPECT_EQ(got, 0u);
  }
  std::string out;
  EXPECT_EQ(http::readAll(http::Handle{}, out), http::ReadStatus::Error);
}

// A kept-alive connection that the server closes without answering the next request: the request is not sent
// again on a new connection (the server may have applied it), the exchange fails.
// A spooled reply goes whole into the caller's file, however it is framed, and costs no bound; a reply the
// free space cannot hold is refused before its first byte when its length is announced, and cut where the
// space ends when it is not; a reply cut by the server leaves the bytes before the cut. Reads give no bytes.
TEST(Http, ASpooledReplyGoesIntoTheFileOrFailsNamingTheSpace) {
  const std::string body(3000, 's');
  struct Row {
    const char* name;
    std::string reply;
    uint64_t space;  // 0: the disk's own
    std::string inFile;
    uint32_t code;       // 0: the reply ends whole
    const char* reason;  // in the error text
  } rows[] = {
      {"announced", response(200, "OK", {}, body), 0, body, 0, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + body + "\r\n0\r\n\r\n", 0, body, 0,
       ""},
      {"announced, exactly the space", response(200, "OK", {}, body), 3000, body, 0, ""},
      {"announced past the space", response(200, "OK", {}, body), 2999, "", errc::kDiskFull,
       "reply of 3000 bytes does not fit the 2999 bytes free"},
      {"chunked past the space",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body.substr(0, 1000) + "\r\n7d0\r\n" +
           body.substr(1000) + "\r\n0\r\n\r\n",
       2000, body.substr(0, 1000), errc::kDiskFull, "reply of more than 1000 bytes does not fit the 2000 bytes free"},
      {"cut by the server", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body.substr(0, 1200), 0,
       body.substr(0, 1200), http::kConnectionAborted, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server s;
    s.script({row.reply, Then::Close});
    http::testing::limitSpoolSpace(row.space);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(file);
    Client c(http::Access::Direct, "127.0.0.1", s.port());
    // A bound on the memory kept does not bound a spooled reply.
    ASSERT_TRUE(http::setMaxReplyBytes(c.request, 100));
    ASSERT_TRUE(http::spoolReplyTo(c.request, fileno(file.get())));
    ASSERT_TRUE(http::send(c.request, ""));
    std::string out = "old";
    platform::Error error;
    EXPECT_EQ(http::readAll(c.request, out, &error), row.code ? http::ReadStatus::Error : http::ReadStatus::End);
    EXPECT_EQ(out, "");
    EXPECT_EQ(error.code, row.code) << error.text();
    EXPECT_NE(error.text().find(row.reason), std::string::npos) << error.text();
    std::string inFile(row.inFile.size() + 10, '\0');
    inFile.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fileno(file.get()), inFile.data(), inFile.size(), 0))));
    EXPECT_TRUE(inFile == row.inFile) << inFile.size() << " bytes in the file";
  }
  http::testing::limitSpoolSpace(0);
  EXPECT_FALSE(http::spoolReplyTo(http::Handle{}, 1));
}

// Spooled from a size on: a reply no longer than the size stays in memory and makes no file; one announced
// longer goes into the file from its first byte, and one that grows past the size (no length announced) takes
// what came before along; the free space is checked as for any spooled reply, and a file that cannot be made
// cuts the reply naming the reason (the bytes kept before the cut are read as with any cut reply).
TEST(Http, RepliesOverASizeAreSpooledTheRestStayInMemory) {
  const std::string body(3000, 'm');
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + body.substr(0, 1000) +
                              "\r\n7d0\r\n" + body.substr(1000) + "\r\n0\r\n\r\n";
  struct Row {
    const char* name;
    std::string reply;
    size_t inMemory;
    uint64_t space;      // 0: the disk's own
    bool canMake;        // whether the file can be made
    std::string kept;    // what readAll gives
    std::string inFile;  // what the file holds ("" and no file when none was made)
    bool spooled;
    uint32_t code;       // 0: the reply ends whole
    const char* reason;  // in the error text
  } rows[] = {
      {"small, announced", response(200, "OK", {}, body), 3000, 0, true, body, "", false, 0, ""},
      {"small, chunked", chunked, 3000, 0, true, body, "", false, 0, ""},
      {"announced longer", response(200, "OK", {}, body), 2999, 0, true, "", body, true, 0, ""},
      {"chunked, growing past", chunked, 1500, 0, true, "", body, true, 0, ""},
      {"announced past the space", response(200, "OK", {}, body), 100, 2999, true, "", "", true, errc::kDiskFull,
       "reply of 3000 bytes does not fit the 2999 bytes free"},
      {"chunked past the space", chunked, 100, 2000, true, "", body.substr(0, 1000), true, errc::kDiskFull,
       "does not fit the 2000 bytes free"},
      {"no file to be made", response(200, "OK", {}, body), 100, 0, false, "", "", false, errc::kWriteFault,
       "no file could be made for the reply of 3000 bytes: Too many open files"},
      {"no file to be made, chunked", chunked, 1500, 0, false, body.substr(0, 1000), "", false, errc::kWriteFault,
       "no file could be made for the reply of more than 1500 bytes: Too many open files"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server s;
    s.script({row.reply, Then::Close});
    http::testing::limitSpoolSpace(row.space);
    Client c(http::Access::Direct, "127.0.0.1", s.port());
    int made = 0;
    ASSERT_TRUE(http::spoolRepliesOver(c.request, row.inMemory, [&] {
      ++made;
      if (!row.canMake) {
        errno = EMFILE;
        return -1;
      }
      std::FILE* f = std::tmpfile();
      const int fd = f ? ::dup(fileno(f)) : -1;
      if (f) std::fclose(f);
      return fd;
    }));
    ASSERT_TRUE(http::send(c.request, ""));
    std::string out = "old";
    platform::Error error;
    EXPECT_EQ(http::readAll(c.request, out, &error), row.code ? http::ReadStatus::Error : http::ReadStatus::End);
    EXPECT_TRUE(out == row.kept) << out.size() << " bytes kept";
    EXPECT_EQ(error.code, row.code) << error.text();
    EXPECT_NE(error.text().find(row.reason), std::string::npos) << error.text();
    EXPECT_EQ(made, row.spooled || !row.canMake ? 1 : 0);
    const int fd = http::takeSpooledReply(c.request);
    EXPECT_EQ(fd >= 0, row.spooled);
    if (fd >= 0) {
      std::string inFile(row.inFile.size() + 10, '\0');
      inFile.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fd, inFile.data(), inFile.size(), 0))));
      EXPECT_TRUE(inFile == row.inFile) << inFile.size() << " bytes in the file";
      ::close(fd);
    }
    EXPECT_EQ(http::takeSpooledReply(c.request), -1);  // handed over once
  }
  http::testing::limitSpoolSpace(0);
  EXPECT_FALSE(http::spoolRepliesOver(http::Handle{}, 1, nullptr));
  EXPECT_EQ(http::takeSpooledReply(http::Handle{}), -1);
}

TEST(Http, ARequestIsNeverSentTwice) {
  shortReceiveTimeout();
  for (Then then : {Then::Close, Then::Reset}) {
    SCOPED_TRACE(then == Then::Close ? "closed" : "reset");
    Server s;
    s.script({response(200, "OK", {}, "first"), Then::KeepOpen});
    s.script({"", then});
    s.script({response(200, "OK", {}, "sent twice"), Then::KeepOpen});
    Client c(http::Access::Direct, "127.0.0.1", s.port(), "POST", "/cap");
    ASSERT_TRUE(http::send(c.request, "one"));
    platform::Result<void> again = http::send(c.request, "two");
    EXPECT_EQ(again.code(), http::kConnectionAborted) << (again ? "" : again.error().text());
    EXPECT_EQ(s.requests().size(), 2u) << "the second request went out twice";
  }
}

TEST(Http, SendFailsWhenNoStatusComesBack) {
  shortReceiveTimeout();
  struct Row {
    const char* name;
    Reply reply;
    bool secure;
    uint32_t code;
  };
  const std::vector<Row> rows = {
      {"silent server", {"", Then::Stall}, false, errc::kTimeout},
      {"closed without a reply", {"", Then::Close}, false, http::kConnectionAborted},
      {"reset without a reply", {"", Then::Reset}, false, http::kConnectionAborted},
      {"not TLS where TLS is due", {"HTTP/1.1 200 OK\r\n\r\n", Then::Close, true}, true, http::kSecureFailure},
      {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n", Then::Close}, false, http::kTransferFailed},
      {"a head without end",
       {"HTTP/1.1 200 OK\r\nX: " + std::string(300 << 10, 'h'), Then::Close},
       false,
       http::kTransferFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server s;
    s.script(row.reply);
    Client c(http::Access::Direct, "127.0.0.1", s.port(), "POST", "/cap", row.secure);
    platform::Result<void> sent = http::send(c.request, "x");
    EXPECT_EQ(sent.code(), row.code);
    if (!sent) {
      EXPECT_THAT(sent, ::testing::FailsWith(row.code, "127.0.0.1:" + std::to_string(s.port()) + "/cap"));
    }
    EXPECT_EQ(http::status(c.request).code(), errc::kBadParameter);
  }

  uint16_t closedPort;
  {
    Server gone;
    closedPort = gone.port();
  }
  Client refused(http::Access::Direct, "127.0.0.1", closedPort);
  EXPECT_EQ(http::send(refused.request, "").code(), http::kCannotConnect);
}

// Whether this process holds a socket to 127.0.0.1:port whose server end has closed it (CLOSE_WAIT).
bool closedByServer(uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "08") return true;
  }
  return false;
}

// A kept-alive socket that the server closed while the connection was idle carries no request: the next one
// goes out once, on a new socket.
TEST(Http, AKeptAliveSocketTheServerClosedIsReopened) {
  Server s;
  s.script({response(200, "OK", {}, "first"), Then::Close});
  s.script({response(200, "OK", {}, "second")});
  Client c(http::Access::Direct, "127.0.0.1", s.port(), "POST", "/cap");
  ASSERT_TRUE(http::send(c.request, "one"));
  EXPECT_EQ(readAll(c.request).body, "first");
  ASSERT_TRUE(platform::clock::waitUntil(30000, [&] { return closedByServer(s.port()); }));
  ASSERT_TRUE(http::send(c.request, "two"));
  EXPECT_EQ(*http::status(c.request), 200u);
  EXPECT_EQ(readAll(c.request).body, "second");
  EXPECT_EQ(s.requests().size(), 2u);
  EXPECT_EQ(s.connections(), 2u);
}

// A secure request through a proxy asks it for a tunnel to the server (the "https" entry of the list); a
// proxy that refuses fails the exchange as a connection that could not be made. A user named with the proxy is
// sent to it in the Basic scheme.
TEST(Http, ASecureRequestThroughAProxyAsksForATunnel) {
  Server proxy;
  proxy.script({response(403, "Forbidden", {}, "not here"), Then::Close});
  Client c(http::Access::Proxy, "origin.invalid", 0, "POST", "/cap", true,
           "http=127.0.0.1:1 https=me:pw@127.0.0.1:" + std::to_string(proxy.port()));
  platform::Result<void> sent = http::send(c.request, "x");
  EXPECT_THAT(sent, ::testing::FailsWith(http::kCannotConnect, "403"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0],
            "CONNECT origin.invalid:443 HTTP/1.1\r\nHost: origin.invalid:443\r\nUser-Agent: WrenfieldApp\r\n"
            "Proxy-Authorization: Basic bWU6cHc=\r\n\r\n");
}

TEST(Http, ExplicitProxyGetsTheAbsoluteUrlUnlessBypassed) {
  Server proxy, origin;
  proxy.script({response(200, "OK", {}, "via proxy")});
  {
    Client c(http::Access::Proxy, "origin.invalid", 8080, "GET", "/x?1", false,
             "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(http::send(c.request, ""));
    EXPECT_EQ(readAll(c.request).body, "via proxy");
  }
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(
      proxy.requests()[0].rfind("GET http://origin.invalid:8080/x?1 HTTP/1.1\r\nHost: origin.invalid:8080\r\n", 0), 0u)
      << proxy.requests()[0];

  // A scheme list: the "http" entry serves plain requests.
  proxy.script({response(200, "OK", {}, "")});
  {
    Client c(http::Access::Proxy, "origin.invalid", 0, "GET", "/", false,
             "https=127.0.0.1:1 http=127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(http::send(c.request, ""));
  }
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[1].rfind("GET http://origin.invalid/ HTTP/1.1\r\nHost: origin.invalid\r\n", 0), 0u);

  // A user (percent-encoded) named with the proxy goes to it in the Basic scheme.
  proxy.script({response(200, "OK", {}, "")});
  {
    Client c(http::Access::Proxy, "origin.invalid", 0, "GET", "/", false,
             "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(http::send(c.request, ""));
  }
  ASSERT_EQ(proxy.requests().size(), 3u);
  EXPECT_NE(proxy.requests()[2].find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos)
      << proxy.requests()[2];

  origin.script({response(200, "OK", {}, "direct")});
  {
    Client c(http::Access::Proxy, "127.0.0.1", origin.port(), "GET", "/x", false,
             "127.0.0.1:" + std::to_string(proxy.port()), "example.com;<local>");
    ASSERT_TRUE(http::send(c.request, ""));
    EXPECT_EQ(readAll(c.request).body, "direct");
  }
  EXPECT_EQ(proxy.requests().size(), 3u) << "a bypassed host went through the proxy";
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].rfind("GET /x HTTP/1.1\r\n", 0), 0u);
}

// A resolver that sends every name to the loopback address on port, and remembers what it was asked.
struct LoopbackResolver {
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::string> asked;  // "host:service"
  void install() {
    http::testing::useResolver(
        [this](const std::string& host, const std::string& service, const addrinfo& hints, addrinfo** found) {
          {
            std::lock_guard lock(mutex);
            asked.push_back(host + ":" + service);
          }
          return ::getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, found);
        });
  }
  ~LoopbackResolver() {
    http::testing::useResolver(nullptr);
    http::testing::finishLookups();
  }
};

// A proxy named without a port is reached on 1080, wherever it is named; a port given is kept.
TEST(Http, AProxyWithoutAPortIsReachedOn1080) {
  struct Row {
    const char* name;
    http::Access access;
    std::string proxy;     // open()'s list (Access::Proxy), the ProxyServer setting (Preconfig)
    std::string variable;  // http_proxy, for Preconfig without a setting
    std::string asked;     // of the resolver
  } rows[] = {
      {"a name alone", http::Access::Proxy, "proxy.test", "", "proxy.test:1080"},
      {"a name and port", http::Access::Proxy, "proxy.test:3128", "", "proxy.test:3128"},
      {"a URL with a user", http::Access::Proxy, "http://me:pw@proxy.test/", "", "proxy.test:1080"},
      {"the plain entry of a scheme list", http::Access::Proxy, "https=other.test:1 http=proxy.test", "",
       "proxy.test:1080"},
      {"the stored setting", http::Access::Preconfig, "proxy.test", "", "proxy.test:1080"},
      {"the environment", http::Access::Preconfig, "", "http://proxy.test/", "proxy.test:1080"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Server proxy;
    proxy.script({response(200, "OK", {}, "via proxy")});
    LoopbackResolver resolver;
    resolver.port = proxy.port();
    resolver.install();
    platform::Settings s = platform::settings();
    s.proxyServer = row.access == http::Access::Preconfig ? row.proxy : "";
    platform::testing::setSettings(s);
    platform::env::set("http_proxy", row.variable.empty() ? std::nullopt : std::optional<std::string>(row.variable));
    {
      Client c(row.access, "origin.invalid", 0, "GET", "/x", false, row.access == http::Access::Proxy ? row.proxy : "");
      ASSERT_TRUE(http::send(c.request, ""));
      EXPECT_EQ(readAll(c.request).body, "via proxy");
    }
    EXPECT_EQ(resolver.asked, std::vector<std::string>{row.asked});
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0].rfind("GET http://origin.invalid/x HTTP/1.1\r\n", 0), 0u) << proxy.requests()[0];
  }
  platform::env::set("http_proxy", std::nullopt);
}

// A name lookup runs within the connect time-out: a resolver that does not answer (a dead name server) fails
// the send as a server that cannot be reached, naming the host and the lookup, and the lookup left behind frees
// what it finds when the resolver answers at last. A name that does not exist is told as such.
TEST(Http, ANameLookupEndsWithinTheConnectTimeOut) {
  platform::Settings s = platform::settings();
  s.connectTimeoutMs = 100;
  platform::testing::setSettings(s);
  struct Row {
    const char* name;
    int answer;  // getaddrinfo's result once released: 0 for the loopback address
    bool held;   // the resolver answers only when the test releases it, after the send ended
    uint32_t code;
    std::string text;
  } rows[] = {
      {"no answer", 0, true, http::kCannotConnect,
       "cannot reach the server 'sync.example.test': no answer to the name lookup within 100 ms"},
      {"no such name", EAI_NONAME, false, http::kNameNotResolved,
       "cannot reach the server 'sync.example.test': the name lookup failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::condition_variable changed;
    bool released = !row.held;
    int calls = 0;
    http::testing::useResolver(
        [&](const std::string&, const std::string& service, const addrinfo& hints, addrinfo** found) {
          std::unique_lock lock(mutex);
          ++calls;
          changed.wait(lock, [&] { return released; });
          return row.answer == 0 ? ::getaddrinfo("127.0.0.1", service.c_str(), &hints, found) : row.answer;
        });
    {
      Client c(http::Access::Direct, "sync.example.test", 8080, "POST", "/cap");
      EXPECT_THAT(http::send(c.request, "x"), ::testing::FailsWith(row.code, row.text));
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    http::testing::finishLookups();
    EXPECT_EQ(calls, 1);
    http::testing::useResolver(nullptr);
  }
}

TEST(Http, PreconfiguredProxyTakesTheSettingsBeforeTheEnvironment) {
  Server fromSettings, fromEnvironment, origin;
  platform::env::set("http_proxy", "http://127.0.0.1:" + std::to_string(fromEnvironment.port()) + "/");
  platform::env::set("no_proxy", "localhost, 127.0.0.1");
  platform::Settings s = platform::settings();
  s.proxyServer = "127.0.0.1:" + std::to_string(fromSettings.port());
  s.proxyBypass = "example.com";
  platform::testing::setSettings(s);

  auto proxy = http::queryProxySetting();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->access, http::Access::Proxy);
  EXPECT_EQ(proxy->proxy, s.proxyServer);
  EXPECT_EQ(proxy->bypass, "example.com");

  fromSettings.script({response(200, "OK", {}, "")});
  {
    Client c(http::Access::Preconfig, "origin.invalid", 0);
    ASSERT_TRUE(http::send(c.request, ""));
  }
  EXPECT_EQ(fromSettings.requests().size(), 1u);
  EXPECT_EQ(fromEnvironment.requests().size(), 0u);

  s.proxyServer.clear();
  s.proxyBypass.clear();
  platform::testing::setSettings(s);
  proxy = http::queryProxySetting();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->access, http::Access::Proxy);
  EXPECT_EQ(proxy->proxy, "http=127.0.0.1:" + std::to_string(fromEnvironment.port()));
  EXPECT_EQ(proxy->bypass, "localhost;127.0.0.1");

  fromEnvironment.script({response(200, "OK", {}, "")});
  origin.script({response(200, "OK", {}, "")});
  {
    Client viaEnvironment(http::Access::Preconfig, "origin.invalid", 0);
    ASSERT_TRUE(http::send(viaEnvironment.request, ""));
    Client bypassed(http::Access::Preconfig, "127.0.0.1", origin.port());
    ASSERT_TRUE(http::send(bypassed.request, ""));
    Client direct(http::Access::Direct, "127.0.0.1", origin.port());  // never asks the environment
    origin.script({response(200, "OK", {}, "")});
    ASSERT_TRUE(http::send(direct.request, ""));
  }
  EXPECT_EQ(fromEnvironment.requests().size(), 1u);
  EXPECT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(fromSettings.requests().size(), 1u);

  platform::env::set("http_proxy", std::nullopt);
  platform::env::set("no_proxy", std::nullopt);
  proxy = http::queryProxySetting();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->access, http::Access::Direct);
  EXPECT_EQ(proxy->proxy, "");

  http::testing::failProxyQuery();
  EXPECT_EQ(http::queryProxySetting().code(), errc::kReadFault);
}

TEST(Http, ConnectionKeepsCookiesAndItsSocket) {
  Server s;
  s.script({response(200, "OK", {"Set-Cookie: sid=abc; Path=/"}, "first")});
  s.script({response(200, "OK", {}, "second")});
  s.script({response(200, "OK", {}, "other")});
  http::Handle session = *http::open("WrenfieldApp", http::Access::Direct);
  http::Handle connection = *http::connect(session, "127.0.0.1", s.port());
  for (const char* object : {"/login", "/data"}) {
    http::Handle request = *http::openRequest(connection, "POST", object, false);
    ASSERT_TRUE(http::send(request, "x"));
    http::close(request);
  }
  http::Handle other = *http::connect(session, "127.0.0.1", s.port());
  http::Handle request = *http::openRequest(other, "POST", "/data", false);
  ASSERT_TRUE(http::send(request, "x"));
  http::close(request);
  http::close(other);
  http::close(connection);
  http::close(session);

  auto requests = s.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].find("Cookie:"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nCookie: sid=abc\r\n"), std::string::npos) << requests[1];
  EXPECT_EQ(requests[2].find("Cookie:"), std::string::npos) << "cookies leaked to another connection";
  EXPECT_EQ(s.connections(), 2u) << "the first connection's socket was not kept alive";
}

// A reply of many reads is read on through a larger buffer once a read fills the first: chunks that straddle the
// reads are framed alike, and the next reply on the same connection is read whole after it.
TEST(Http, ALongChunkedReplyAndTheNextOnTheSameConnectionAreReadWhole) {
  std::string bodies[2];
  std::string replies[2];
  for (int i = 0; i < 2; ++i) {
    for (int n = 0; bodies[i].size() < 700 * 1000; ++n) {
      bodies[i] += "record " + std::to_string(i) + "." + std::to_string(n) + ";";
    }
    replies[i] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < bodies[i].size(); at += 4000) {
      const std::string piece = bodies[i].substr(at, 4000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      replies[i] += std::string(size) + "\r\n" + piece + "\r\n";
    }
    replies[i] += "0\r\n\r\n";
  }
  Server s;
  s.script({replies[0]});
  s.script({replies[1]});
  http::Handle session = *http::open("WrenfieldApp", http::Access::Direct);
  http::Handle connection = *http::connect(session, "127.0.0.1", s.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    http::Handle request = *http::openRequest(connection, "GET", "/", false);
    ASSERT_TRUE(http::send(request, ""));
    std::string body;
    platform::Error error;
    EXPECT_EQ(http::readAll(request, body, &error), http::ReadStatus::End) << error.text();
    EXPECT_TRUE(body == bodies[i]) << body.size() << " bytes of " << bodies[i].size();
    http::close(request);
  }
  http::close(connection);
  http::close(session);
  EXPECT_EQ(s.connections(), 1u);
}

TEST(Http, SecureRequestsNameHttpsAndTheirDefaultPort) {
  Server s;
  s.script({response(200, "OK", {}, "secure")});
  std::vector<http::testing::ObservedRequest> seen;
  http::testing::observeRequests([&](const http::testing::ObservedRequest& r) { seen.push_back(r); });
  http::testing::plainForSecure(true);
  {
    Client c(http::Access::Direct, "127.0.0.1", s.port(), "POST", "/cap", true);
    ASSERT_TRUE(http::send(c.request, "q"));
    EXPECT_EQ(readAll(c.request).body, "secure");
  }
  {
    Client c(http::Access::Direct, "127.0.0.1", 0, "POST", "/cap", true);
    (void)http::send(c.request, "q");  // nothing listens on 443 here; only what was asked for matters
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].url, "https://" + host(s) + "/cap");
  EXPECT_EQ(seen[1].url, "https://127.0.0.1:443/cap");
  ASSERT_FALSE(seen[1].headers.empty());
  EXPECT_EQ(seen[1].headers[0], (std::pair<std::string, std::string>("Host", "127.0.0.1")));
}

TEST(Http, BadHandlesAndTextAreRefused) {
  http::Handle session = *http::open("WrenfieldApp", http::Access::Direct);
  EXPECT_EQ(http::open("a", http::Access::Proxy, "").code(), errc::kBadParameter);
  EXPECT_EQ(http::connect(session, "", 80).code(), errc::kBadParameter);
  {
    http::Handle url = *http::connect(session, "http://host", 80);  // connect never judges the name
    http::Handle request = *http::openRequest(url, "GET", "/", false);
    EXPECT_EQ(http::send(request, "").code(), http::kNameNotResolved);
    http::close(request);
    http::close(url);
  }
  EXPECT_EQ(http::connect(static_cast<http::Handle>(999999), "host", 80).code(), errc::kBadHandle);
  http::Handle connection = *http::connect(session, "unused.invalid", 80);
  EXPECT_EQ(http::connect(connection, "host", 80).code(), errc::kBadHandle) << "a connection is no session";
  EXPECT_EQ(http::openRequest(connection, "GE T", "/", false).code(), errc::kBadParameter);
  EXPECT_EQ(http::openRequest(connection, "GET", "/a b", false).code(), errc::kBadParameter);
  http::Handle request = *http::openRequest(connection, "GET", "/", false);
  EXPECT_EQ(http::addHeaders(request, "NoColon", true).code(), errc::kBadParameter);
  EXPECT_EQ(http::addHeaders(request, "Bad Name: x", true).code(), errc::kBadParameter);
  EXPECT_EQ(http::addHeaders(request, "Content-Length: 5", true).code(), errc::kBadParameter);
  EXPECT_EQ(http::status(request).code(), errc::kBadParameter);
  size_t got = 9;
  char piece[4];
  platform::Error error;
  EXPECT_EQ(http::read(request, piece, got, &error), http::ReadStatus::Error);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(error.code, errc::kBadParameter);
  http::close(request);
  EXPECT_EQ(http::send(request, "").code(), errc::kBadHandle);
  EXPECT_EQ(http::read(request, piece, got, &error), http::ReadStatus::Error);
  EXPECT_EQ(error.code, errc::kBadHandle);
  http::close(request);  // twice is harmless
  http::close(connection);
  http::close(session);
}

}  // namespace
