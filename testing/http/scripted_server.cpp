/*
 * A loopback HTTP server that answers from a queue of scripted replies, for tests of HTTP clients.
 * The constructor binds a kernel-chosen port, opens a wake pipe and starts run() on a thread. run
 * accepts connections and serves each one on its own thread. Each connection may first get a reply
 * marked beforeRequest, then reads whole requests (head plus Content-Length body), logs them and
 * answers each with the next queued reply. The script, the request log and the connection count
 * share one mutex with the test's calls, and destruction signals the pipe and joins every thread.
 */
#include "testing/http/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace testing::http {
namespace {

// The largest request head or body the server reads; a test client never comes near it.
constexpr size_t kMaxRequestBytes = 1u << 20;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  // Set-up failures print errno's text and abort the test program, since a server without its
  // socket cannot serve any test.
  std::abort();
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // ASCII-only folding: 'A' to 'Z' get 32 added, which is enough for header names.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The Content-Length announced in a request head, 0 when none.
size_t contentLength(std::string_view head) {
  // Skips the request line, up to the first CRLF, then scans header lines. The first
  // Content-Length wins, and a value strtoul cannot read counts as 0.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalNoCase(line.substr(0, colon), "Content-Length")) {
      return std::strtoul(std::string(line.substr(colon + 1)).c_str(), nullptr, 10);
    }
    pos = end;
  }
  return 0;
}

}  // namespace

std::string response(int status, std::string_view reason, const std::vector<std::string>& headers,
                     std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bool framed = false;
  for (const std::string& h : headers) {
    std::string_view name = std::string_view(h).substr(0, h.find(':'));
    if (equalNoCase(name, "Content-Length") || equalNoCase(name, "Transfer-Encoding")) framed = true;
    out += h + "\r\n";
  }
  // Adds a Content-Length only when no header frames the body. response(200, "OK", {}, "hi") gives
  // "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
  if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

struct ScriptedServer::State {
  int listenFd = -1;
  // Nothing ever reads the wake pipe, so after the destructor's single byte it stays readable.
  // Every poll in every thread then sees it.
  int wakeRead = -1;
  int wakeWrite = -1;
  uint16_t port = 0;
  mutable std::mutex mutex;
  std::deque<Reply> script;
  std::vector<std::string> requests;
  size_t connections = 0;
  std::thread thread;

  // Waits until fd is readable; false when the server is stopping.
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      // The wake pipe is checked first, so a stopping server wins even when data is also waiting.
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  // Reads more bytes of fd into buffer; false at the end of the stream, on an error or when stopping.
  bool readMore(int fd, std::string& buffer) {
    if (!waitReadable(fd)) return false;
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    // The call also fails once the buffer passes twice kMaxRequestBytes, which ends the
    // connection.
    return buffer.size() <= 2 * kMaxRequestBytes;
  }

  // The next whole request from fd; leftover bytes stay in buffer.
  std::optional<std::string> readRequest(int fd, std::string& buffer) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // A head that grows past kMaxRequestBytes without a blank line ends the connection.
      if (buffer.size() > kMaxRequestBytes || !readMore(fd, buffer)) return std::nullopt;
    }
    // headEnd + 2 keeps the last header's CRLF so contentLength sees every line ended, and + 4
    // skips the blank line. For example, a 100-byte head (up to headEnd) with Content-Length: 5
    // needs 109 bytes in all.
    size_t total = headEnd + 4 + contentLength(std::string_view(buffer).substr(0, headEnd + 2));
    if (total > 2 * kMaxRequestBytes) return std::nullopt;
    while (buffer.size() < total) {
      if (!readMore(fd, buffer)) return std::nullopt;
    }
    std::string request = buffer.substr(0, total);
    // Bytes beyond this request, such as a pipelined next one, stay in buffer for the next call.
    buffer.erase(0, total);
    return request;
  }

  static void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE in the test process; the send
      // error ends the loop instead.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the client went away: nothing more to say
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::optional<Reply> nextReply(bool beforeRequest) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replies come strictly in script order. Before a request, only a beforeRequest reply at the
    // front is used. After a request, an empty script or a beforeRequest reply at the front gives
    // a 500 and closes, leaving the queue untouched for the next connection.
    if (script.empty() || script.front().beforeRequest != beforeRequest) {
      if (beforeRequest) return std::nullopt;
      return Reply{response(500, "unscripted request", {}, ""), Reply::Then::Close};
    }
    Reply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  // Carries out what follows a reply; false when the connection is done.
  bool finish(int fd, Reply::Then then) {
    switch (then) {
      case Reply::Then::KeepOpen:
        return true;
      case Reply::Then::Close:
        ::shutdown(fd, SHUT_WR);
        return false;
      case Reply::Then::Reset: {
        // Linger on with a zero time makes the close in the serving thread send a reset instead of
        // an orderly end.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return false;
      }
      case Reply::Then::Stall: {
        // Stall sends nothing more and discards whatever the client sends, until the client closes
        // or the server stops.
        std::string ignored;
        while (readMore(fd, ignored)) ignored.clear();
        return false;
      }
    }
    return false;
  }

  void serve(int fd) {
    // A connection can be answered before it sends anything, and a reply ending the connection
    // means no request is ever read.
    if (std::optional<Reply> early = nextReply(true)) {
      writeAll(fd, early->bytes);
      if (!finish(fd, early->then)) return;
    }
    std::string buffer;
    for (;;) {
      std::optional<std::string> request = readRequest(fd, buffer);
      if (!request) return;
      {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(*request);
      }
      // Dereferencing is sound here, because nextReply(false) always returns a reply, the 500 when
      // none is scripted.
      Reply reply = *nextReply(false);
      writeAll(fd, reply.bytes);
      if (!finish(fd, reply.then)) return;
    }
  }

  // Accepts connections, each served on a thread of its own, until the server stops; then joins them.
  void run() {
    std::vector<std::thread> serving;
    for (;;) {
      if (!waitReadable(listenFd)) break;
      // SOCK_CLOEXEC keeps client sockets out of child processes a test starts. A failed accept
      // simply waits again.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before any request is read, so connections() includes connections that never
        // sent one.
        ++connections;
      }
      serving.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
    // Reached only after the stop byte. Each serving thread also sees that byte in its own waits,
    // returns and can be joined.
    for (std::thread& t : serving) t.join();
  }
};

ScriptedServer::ScriptedServer() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) fail("scripted server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  addr.sin_port = 0;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("scripted server: bind");
  if (::listen(s.listenFd, 16) != 0) fail("scripted server: listen");
  socklen_t len = sizeof addr;
  if (::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("scripted server: name");
  s.port = ntohs(addr.sin_port);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("scripted server: pipe");
  s.wakeRead = pipeFds[0];
  s.wakeWrite = pipeFds[1];
  // Started last, so run sees every descriptor already set.
  s.thread = std::thread([&s] { s.run(); });
}

ScriptedServer::~ScriptedServer() {
  State& s = *state_;
  // Once written, the stop byte makes every waitReadable return false, ending run and all serving
  // threads.
  char stop = 1;
  (void)!::write(s.wakeWrite, &stop, 1);
  // Descriptors are closed only after the join, so no thread is still polling them.
  s.thread.join();
  ::close(s.listenFd);
  ::close(s.wakeRead);
  ::close(s.wakeWrite);
}

uint16_t ScriptedServer::port() const { return state_->port; }

// Replies may be queued while the server runs; connections take them in order.
void ScriptedServer::script(Reply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->script.push_back(std::move(reply));
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // Returns a copy taken under the lock, so a test can read it while connections are still being
  // served.
  return state_->requests;
}

size_t ScriptedServer::connections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections;
}

}  // namespace testing::http
