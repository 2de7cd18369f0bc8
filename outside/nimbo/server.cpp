#include "outside/nimbo/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "outside/common/text.h"
#include "outside/nimbo/codec.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/handler.h"
#include "platform/base/text.h"

namespace outside::nimbo {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxConnections = 16;
constexpr int64_t kDefaultBodyLimit = 32 * 1024 * 1024;
constexpr int64_t kDefaultReadMs = 10000;
constexpr size_t kChunk = 4000;
constexpr std::string_view kCapVersionLine = "Accept-Language: CAP/";

// Deadlines use the steady clock, not the platform's (possibly manual) test clock: they bound real socket
// waits of this thread.
using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) { return platform::text::toLowerAscii(s); }
std::string trim(std::string_view s) { return std::string(platform::text::trim(s)); }

std::string reasonOf(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A kept-alive connection that sends nothing for this long is closed, so idle clients cannot use up the
// connection slots.
constexpr auto kIdleLimit = std::chrono::seconds(30);

struct Connection {
  int fd = -1;
  std::string buf;  // received, not yet used
  Clock::time_point lastActive = Clock::now();
};

enum class Io { Ok, Eof, Timeout, Stopped, Failed };

// A request as read from the wire, or the HTTP error that reading it ended with.
struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;
  int error = 0;  // 400, 408, 413, 431: the request could not be read
  std::string reason;

  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(name)) return v;
    }
    return {};
  }
};

}  // namespace

struct Server::Impl {
  platform::Home home;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::vector<Connection> connections;
  int64_t bodyLimit = kDefaultBodyLimit;
  int64_t readMs = kDefaultReadMs;

  explicit Impl(platform::Home h) : home(std::move(h)) {}

  // The test hook and the count of CAP requests served (the hook is set from another thread).
  std::mutex hookMutex;
  std::function<bool(Stage, int)> stageHook;
  int capRequests = 0;
  // False when the hook asks to drop the connection at this stage of CAP request `request`.
  bool stageAllows(Stage stage, int request) {
    std::function<bool(Stage, int)> hook;
    {
      std::lock_guard<std::mutex> lock(hookMutex);
      hook = stageHook;
    }
    return !hook || hook(stage, request);
  }

  // Waits until fd is ready for events, the deadline passes or stop() is called.
  Io waitFor(int fd, short events, Clock::time_point deadline) {
    while (true) {
      if (stopping) return Io::Stopped;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Io::Timeout;
      pollfd fds[2] = {{fd, events, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Io::Failed;
      if (fds[1].revents) return Io::Stopped;
      if (fds[0].revents) return Io::Ok;
    }
  }

  // Sleeps for ms unless stop() comes first; false when stopped.
  bool pause(int64_t ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return true;
      pollfd fd{wake[0], POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    }
    return false;
  }

  // Reads more bytes into c.buf.
  Io fill(Connection& c, Clock::time_point deadline) {
    char tmp[65536];
    ssize_t n;
    while (true) {
      Io w = waitFor(c.fd, POLLIN, deadline);
      if (w != Io::Ok) return w;
      n = ::recv(c.fd, tmp, sizeof tmp, 0);
      if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (n < 0) return Io::Failed;
    if (n == 0) return Io::Eof;
    c.buf.append(tmp, static_cast<size_t>(n));
    return Io::Ok;
  }

  bool sendAll(int fd, std::string_view data) {
    auto deadline = Clock::now() + std::chrono::milliseconds(readMs);
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitFor(fd, POLLOUT, deadline) != Io::Ok) return false;
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Takes one line (without CR LF) from c.buf, reading as needed; nullopt on error (set in req).
  std::optional<std::string> readLine(Connection& c, Clock::time_point deadline, HttpRequest& req, Io& io) {
    while (true) {
      size_t eol = c.buf.find("\r\n");
      if (eol != std::string::npos) {
        std::string line = c.buf.substr(0, eol);
        c.buf.erase(0, eol + 2);
        return line;
      }
      if (c.buf.size() > kMaxHead) {
        req.error = 431;
        req.reason = "a line longer than " + std::to_string(kMaxHead) + " bytes";
        return std::nullopt;
      }
      io = fill(c, deadline);
      if (io != Io::Ok) return std::nullopt;
    }
  }

  Io readBytes(Connection& c, size_t n, Clock::time_point deadline) {
    while (c.buf.size() < n) {
      Io io = fill(c, deadline);
      if (io != Io::Ok) return io;
    }
    return Io::Ok;
  }

  // Reads one request. Returns Eof when the peer closed before sending anything, Stopped on stop(), Ok with
  // req filled (req.error set when the request was malformed or too slow).
  Io readRequest(Connection& c, HttpRequest& req) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(readMs);
    Io io = Io::Ok;
    auto ended = [&](Io why) {
      if (why == Io::Timeout) {
        req.error = 408;
        req.reason = "no complete request within " + std::to_string(readMs) + " ms";
        return Io::Ok;
      }
      if (why == Io::Eof || why == Io::Failed) {
        req.error = 400;
        req.reason = "the connection closed inside the request";
        req.close = true;
        return Io::Ok;
      }
      return why;
    };
    // The head: up to the empty line.
    while (c.buf.find("\r\n\r\n") == std::string::npos) {
      if (c.buf.size() > kMaxHead) {
        req.error = 431;
        req.reason = "request head longer than " + std::to_string(kMaxHead) + " bytes";
        return Io::Ok;
      }
      const bool empty = c.buf.empty();
      io = fill(c, deadline);
      if (io == Io::Eof && empty) return Io::Eof;
      if (io != Io::Ok) return ended(io);
    }
    size_t headEnd = c.buf.find("\r\n\r\n");
    std::string head = c.buf.substr(0, headEnd);
    c.buf.erase(0, headEnd + 4);
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos <= head.size();) {
      size_t eol = head.find("\r\n", pos);
      if (eol == std::string::npos) eol = head.size();
      lines.emplace_back(std::string_view(head).substr(pos, eol - pos));
      pos = eol + 2;
    }
    // Request line: METHOD SP target SP HTTP/1.x
    std::string_view first = lines[0];
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1 || sp1 == 0) {
      req.error = 400;
      req.reason = "request line '" + std::string(first.substr(0, 200)) + "' is not 'METHOD target HTTP/1.x'";
      return Io::Ok;
    }
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version = std::string(first.substr(sp2 + 1));
    if (req.version.rfind("HTTP/1.", 0) != 0 || req.target.empty()) {
      req.error = 400;
      req.reason = "request line '" + std::string(first.substr(0, 200)) + "' is not 'METHOD target HTTP/1.x'";
      return Io::Ok;
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      if (colon == std::string_view::npos || colon == 0 || req.headers.size() >= kMaxHeaders) {
        req.error = colon == std::string_view::npos || colon == 0 ? 400 : 431;
        req.reason = req.error == 400 ? "header line " + std::to_string(i) + " has no name and ':'"
                                      : "more than " + std::to_string(kMaxHeaders) + " headers";
        return Io::Ok;
      }
      req.headers.emplace_back(std::string(lines[i].substr(0, colon)), trim(lines[i].substr(colon + 1)));
    }
    const std::string connection = lower(req.header("Connection"));
    req.close = connection.find("close") != std::string::npos ||
                (req.version == "HTTP/1.0" && connection.find("keep-alive") == std::string::npos);
    const std::string length = req.header("Content-Length");
    if (lower(req.header("Expect")) == "100-continue") {
      // Not for a body that will be refused anyway.
      auto n = text::number(length, "Content-Length");
      if ((length.empty() || (n && *n <= bodyLimit)) && !sendAll(c.fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return ended(Io::Failed);
      }
    }
    // The body: chunked or by Content-Length.
    if (lower(req.header("Transfer-Encoding")).find("chunked") != std::string::npos) {
      while (true) {
        auto line = readLine(c, deadline, req, io);
        if (!line) return req.error ? Io::Ok : ended(io);
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line->size() && std::isxdigit(static_cast<unsigned char>((*line)[digits])) && digits < 9) {
          char ch = (*line)[digits++];
          size = size * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (ch | 32) - 'a' + 10);
        }
        if (digits == 0 || (digits < line->size() && (*line)[digits] != ';' && (*line)[digits] != ' ')) {
          req.error = 400;
          req.reason = "bad chunk-size line '" + line->substr(0, 40) + "'";
          req.close = true;
          return Io::Ok;
        }
        if (req.body.size() + size > static_cast<uint64_t>(bodyLimit)) {
          req.error = 413;
          req.reason = "chunked body larger than " + std::to_string(bodyLimit) + " bytes";
          return Io::Ok;
        }
        if (size == 0) {
          // Trailer lines up to the empty line.
          while (true) {
            auto trailer = readLine(c, deadline, req, io);
            if (!trailer) return req.error ? Io::Ok : ended(io);
            if (trailer->empty()) break;
          }
          break;
        }
        io = readBytes(c, size + 2, deadline);
        if (io != Io::Ok) return ended(io);
        if (c.buf.compare(size, 2, "\r\n") != 0) {
          req.error = 400;
          req.reason = "chunk data not followed by CR LF";
          req.close = true;
          return Io::Ok;
        }
        req.body.append(c.buf, 0, size);
        c.buf.erase(0, size + 2);
      }
      return Io::Ok;
    }
    if (length.empty()) return Io::Ok;
    auto n = text::number(length, "Content-Length");
    if (!n || *n < 0) {
      req.error = 400;
      req.reason = "Content-Length '" + length.substr(0, 40) + "' is not a number";
      req.close = true;
      return Io::Ok;
    }
    if (*n > bodyLimit) {
      req.error = 413;
      req.reason = "body of " + std::to_string(*n) + " bytes is larger than " + std::to_string(bodyLimit);
      return Io::Ok;
    }
    io = readBytes(c, static_cast<size_t>(*n), deadline);
    if (io != Io::Ok) return ended(io);
    req.body = c.buf.substr(0, static_cast<size_t>(*n));
    c.buf.erase(0, static_cast<size_t>(*n));
    return Io::Ok;
  }

  // The reply of the current request, sent once the request is journalled (so a server killed right after
  // answering has still recorded what it answered).
  std::string pending;
  bool queue(std::string_view data) {
    pending += data;
    return true;
  }

  static std::string head(int status, std::string_view statusLine = "HTTP/1.1") {
    return std::string(statusLine) + " " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  }

  // A plain reply with Content-Length.
  bool reply(Connection& c, RequestRecord& rec, int status, std::string body, bool close,
             std::string_view contentType = "text/plain") {
    std::string out = head(status);
    out += "Content-Type: " + std::string(contentType) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    rec.status = status;
    rec.reply = std::move(body);
    return queue(out);
  }

  // Serves one request of c; false when the connection must close.
  bool serveOne(Fixture& fx, Connection& c) {
    if (fx.status()) {
      if (auto lim = fx.settings().getInt("limit.body", kDefaultBodyLimit); lim) bodyLimit = *lim;
      if (auto ms = fx.settings().getInt("limit.read-ms", kDefaultReadMs); ms && *ms > 0) readMs = *ms;
    }
    HttpRequest req;
    Io io = readRequest(c, req);
    if (io != Io::Ok) return false;
    RequestRecord rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.headers = req.headers;
    rec.body = req.body;
    pending.clear();
    if (!req.error && !fx.status()) {
      req.error = 500;
      req.reason = "the store cannot be opened: " + fx.status().error().text();
    }
    if (req.error) {
      rec.note = req.reason;
      reply(c, rec, req.error, "nimbo-server: " + req.reason + "\n", true);
      record(fx, rec);
      sendAll(c.fd, pending);
      return false;
    }
    bool keep = serveRouted(fx, c, req, rec);
    record(fx, rec);
    const bool sent = pending.empty() || sendAll(c.fd, pending);
    return keep && sent && !req.close;
  }

  static void record(Fixture& fx, const RequestRecord& rec) {
    // A store that cannot be written loses only the record, not the answer.
    (void)fx.addRequest(rec);
  }

  static bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      if (n == name) return true;
    }
    return false;
  }

  // A rule whose action this server does not know is a mistake in the test: answer 500 naming it rather than
  // serve as if no rule were set.
  bool unknownAction(Connection& c, RequestRecord& rec, std::string_view call, const Action& a, bool close) {
    rec.note = "fault " + std::string(call) + ": unknown or malformed action '" + a.text() + "'";
    reply(c, rec, 500, "nimbo-server: " + rec.note + "\n", close);
    return !close;
  }

  bool serveRouted(Fixture& fx, Connection& c, HttpRequest& req, RequestRecord& rec) {
    std::string path = req.target;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (lower(path).rfind(scheme, 0) == 0) {
        rec.absoluteForm = true;
        size_t slash = path.find('/', scheme.size());
        path = slash == std::string::npos ? "/" : path.substr(slash);
      }
    }
    if (size_t q = path.find('?'); q != std::string::npos) path.erase(q);
    auto uri = fx.settings().get(kSettingUri, "/cap");
    if (!uri) {
      rec.note = uri.error().text();
      reply(c, rec, 500, "nimbo-server: " + rec.note + "\n", true);
      return false;
    }
    const bool socket = lower(req.header("Accept-Language")).rfind("cap/", 0) == 0;
    // A client of the socket envelope ignores Content-Length and frames a body that is not chunked by the end of
    // the connection: there every reply with a plain body closes the connection after it, or that client would
    // wait for the rest of a body that never comes.
    auto plain = [&](int status, std::string body, std::string_view type = "text/plain") {
      reply(c, rec, status, std::move(body), socket, type);
      return !socket;
    };
    if (path != *uri) {
      rec.note = "no service at '" + path + "'";
      return plain(404, "nimbo-server: " + rec.note + "\n");
    }
    rec.envelope = socket ? "socket" : "gate";

    auto httpFault = fx.faults().take("http", path);
    if (!httpFault) {
      rec.note = httpFault.error().text();
      reply(c, rec, 500, "nimbo-server: " + rec.note + "\n", true);
      return false;
    }
    std::optional<Action> fault = *httpFault;
    if (fault) rec.note = "http:" + fault->text();
    if (fault && !isOneOf(fault->name, {"status", "empty", "truncate", "delay", "close", "chunked"})) {
      return unknownAction(c, rec, "http", *fault, socket);
    }
    if (fault && fault->name == "close") return false;
    if (fault && fault->name == "delay") {
      auto ms = fault->number();
      if (ms && !pause(*ms)) return false;
    }
    if (fault && fault->name == "status") {
      auto n = fault->number();
      int status = n && *n >= 100 && *n <= 999 ? static_cast<int>(*n) : 500;
      return plain(status, "nimbo-server: fault status " + std::to_string(status) + "\n");
    }
    if (fault && fault->name == "empty") return plain(200, "", "application/octet-stream");

    // The messages.
    std::string capBytes;
    std::string user;
    std::optional<Action> qpFault;
    if (socket) {
      auto taken = fx.faults().take("qp", path);
      if (taken && *taken) {
        qpFault = *taken;
        rec.note += (rec.note.empty() ? "" : " ") + std::string("qp:") + qpFault->text();
      }
      if (qpFault && !isOneOf(qpFault->name, {"statusline", "version", "rawcrlf", "badchunk", "status", "framing"})) {
        return unknownAction(c, rec, "qp", *qpFault, socket);
      }
      if (qpFault && qpFault->name == "status") {
        // Refused before reading the messages; the client reads an error reply until the connection closes.
        auto n = qpFault->number();
        int status = n && *n >= 100 && *n <= 999 ? static_cast<int>(*n) : 500;
        rec.status = status;
        queue(head(status) + "Connection: close\r\n\r\n");
        return false;
      }
      std::string encoding = lower(req.header("Content-Encoding"));
      auto decoded = encoding == "quoted-printable" ? wire::qpDecode(req.body) : Result<std::string>(req.body);
      if (!decoded) {
        rec.note = decoded.error().text();
        return plain(400, "nimbo-server: " + rec.note + "\n");
      }
      capBytes = std::move(decoded).value();
      if (capBytes.size() < 5 || capBytes.compare(capBytes.size() - 5, 5, wire::kEndMarker) != 0) {
        rec.note = "socket request body does not end with the end marker";
        return plain(400, "nimbo-server: " + rec.note + "\n");
      }
      std::string agent = req.header("User-Agent");
      for (std::string_view prefix : {"User ", "Client "}) {
        if (agent.rfind(prefix, 0) == 0) user = trim(agent.substr(prefix.size()));
      }
    } else {
      if (req.body.rfind("CAP:", 0) != 0) {
        rec.note = "request body does not begin with \"CAP:\"";
        return plain(400, "nimbo-server: " + rec.note + "\n");
      }
      capBytes = req.body.substr(4);
    }
    auto messages = wire::decode(capBytes);
    if (!messages) {
      rec.note = messages.error().text();
      return plain(400, "nimbo-server: " + rec.note + "\n");
    }
    for (const auto& m : *messages) rec.messages.push_back(m.describe());
    int request = 0;
    {
      std::lock_guard<std::mutex> lock(hookMutex);
      request = ++capRequests;
    }
    if (!stageAllows(Stage::kReceived, request)) {
      rec.note = "dropped by the test hook before answering";
      return false;
    }
    auto answer = answerMessages(fx, *messages, user);
    if (!answer) {
      rec.note = answer.error().text();
      reply(c, rec, 500, "nimbo-server: " + rec.note + "\n", true);
      return false;
    }
    if (!stageAllows(Stage::kApplied, request)) {
      rec.note = "dropped by the test hook after applying";
      return false;
    }
    if (!answer->note.empty()) rec.note += (rec.note.empty() ? "" : " ") + answer->note;
    std::string replyMessages = std::move(answer->messages);
    std::optional<std::string> wholeBody;
    if (auto capFault = fx.faults().take("cap.reply", user); capFault && *capFault) {
      const Action& a = **capFault;
      rec.note += (rec.note.empty() ? "" : " ") + std::string("cap.reply:") + a.name;
      auto bytes = text::unhex(a.value);
      if (!bytes || !isOneOf(a.name, {"raw", "body"})) return unknownAction(c, rec, "cap.reply", a, socket);
      if (a.name == "raw") replyMessages = *bytes;
      if (a.name == "body") wholeBody = *bytes;
    }
    if (socket) return replySocket(c, rec, replyMessages, wholeBody, qpFault);

    std::string body = wholeBody ? *wholeBody : "CAP:" + replyMessages;
    if (fault && fault->name == "truncate") {
      auto n = fault->number();
      size_t keep = n && *n >= 0 ? std::min<size_t>(static_cast<size_t>(*n), body.size()) : 0;
      std::string out = head(200) + "Content-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, keep);
      rec.status = 200;
      rec.reply = body.substr(0, keep);
      queue(out);
      return false;
    }
    if (fault && fault->name == "chunked") {
      std::string out = head(200) + "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      appendChunks(out, body, "");
      rec.status = 200;
      rec.reply = body;
      return queue(out);
    }
    return reply(c, rec, 200, std::move(body), false, "application/octet-stream");
  }

  static void appendChunks(std::string& out, std::string_view body, std::string_view extension) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t pos = 0; pos < body.size(); pos += kChunk) {
      size_t n = std::min(kChunk, body.size() - pos);
      std::string size;
      for (size_t v = n; v; v >>= 4) size.insert(size.begin(), kDigits[v & 15]);
      out += size + std::string(extension) + "\r\n";
      out += body.substr(pos, n);
      out += "\r\n";
    }
    out += "0\r\n\r\n";
  }

  bool replySocket(Connection& c, RequestRecord& rec, const std::string& messages,
                   const std::optional<std::string>& wholeBody, const std::optional<Action>& fault) {
    std::string statusLine = "HTTP/1.1";
    std::string version = "1.0";
    if (fault && fault->name == "statusline") statusLine = fault->value;
    if (fault && fault->name == "version") version = fault->value;
    std::string encoded = wire::qpEncode(messages + std::string(wire::kEndMarker));
    if (fault && fault->name == "rawcrlf") encoded.insert(std::min<size_t>(encoded.size(), 10), "\r\n");
    std::string body = wholeBody ? *wholeBody : std::string(kCapVersionLine) + version + "\r\n" + encoded;
    rec.status = 200;
    rec.reply = body;
    if (fault && fault->name == "framing" && fault->value == "close") {
      std::string out = head(200, statusLine) + "Connection: close\r\n\r\n" + body;
      queue(out);
      return false;
    }
    std::string out = head(200, statusLine) + "Transfer-Encoding: chunked\r\n\r\n";
    if (fault && fault->name == "badchunk") {
      // The first chunk's data is not followed by CR LF.
      size_t n = std::min(kChunk, body.size());
      char size[16];
      std::snprintf(size, sizeof size, "%zx", n);
      out += std::string(size) + "\r\n" + body.substr(0, n) + "XX";
      queue(out);
      return false;
    }
    appendChunks(out, body, fault && fault->name == "framing" && fault->value == "chunk-ext" ? ";ext=1" : "");
    return queue(out);
  }

  void closeConnection(size_t i) {
    ::close(connections[i].fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
  }

  void run() {
    Fixture fx(home);
    while (!stopping) {
      std::vector<pollfd> fds;
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listenFd, static_cast<short>(connections.size() < kMaxConnections ? POLLIN : 0), 0});
      for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), 1000);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents) break;
      // Connections first, in order; each ready one gets one whole request.
      for (size_t i = fds.size(); i-- > 2;) {
        if (!fds[i].revents) continue;
        const size_t ci = i - 2;
        connections[ci].lastActive = Clock::now();
        // Pipelined requests already received are served before waiting for more bytes.
        bool keep = serveOne(fx, connections[ci]);
        while (keep && !stopping && !connections[ci].buf.empty()) keep = serveOne(fx, connections[ci]);
        if (!keep) closeConnection(ci);
        if (stopping) break;
      }
      for (size_t i = connections.size(); i-- > 0;) {
        if (Clock::now() - connections[i].lastActive > kIdleLimit) closeConnection(i);
      }
      if (fds[1].revents & POLLIN) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
            ::close(fd);
          } else {
            connections.push_back(Connection{fd, {}});
          }
        }
      }
    }
    for (auto& c : connections) ::close(c.fd);
    connections.clear();
  }
};

Server::Server(platform::Home home) : impl_(std::make_unique<Impl>(std::move(home))) {}

Server::~Server() { stop(); }

uint16_t Server::port() const { return impl_->port; }

Result<uint16_t> Server::start(std::string_view listen) {
  Impl& s = *impl_;
  if (s.thread.joinable()) return Error(errc::kAlreadyExists, "nimbo server: already started on port " + std::to_string(s.port));
  size_t colon = listen.rfind(':');
  auto bad = [&](std::string why) {
    return Error(errc::kBadParameter, "nimbo server: listen address '" + std::string(listen) + "': " + why);
  };
  if (colon == std::string_view::npos) return bad("needs host:port");
  std::string host(listen.substr(0, colon));
  auto port = text::number(listen.substr(colon + 1), "port");
  if (!port || *port < 0 || *port > 65535) return bad("port is not 0-65535");
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return bad("host is not an IPv4 address");
  if ((ntohl(addr.s_addr) >> 24) != 127) return bad("only loopback addresses are served");
  {
    Fixture fx(s.home);
    RETURN_IF_ERROR(fx.status());
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::fromErrno(errno, "nimbo server: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<uint16_t>(*port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) return Error(errc::kAlreadyExists, "nimbo server: " + std::string(listen) + " is in use");
    return Error::fromErrno(err, "nimbo server: bind " + std::string(listen));
  }
  if (::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return Error::fromErrno(err, "nimbo server: listen");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return Error::fromErrno(err, "nimbo server: pipe");
  }
  s.listenFd = fd;
  s.port = ntohs(sa.sin_port);
  s.stopping = false;
  s.thread = std::thread([&s] { s.run(); });
  return s.port;
}

void Server::setStageHook(std::function<bool(Stage stage, int request)> hook) {
  std::lock_guard<std::mutex> lock(impl_->hookMutex);
  impl_->stageHook = std::move(hook);
}

void Server::stop() {
  Impl& s = *impl_;
  if (!s.thread.joinable()) return;
  s.stopping = true;
  char b = 1;
  (void)::write(s.wake[1], &b, 1);
  s.thread.join();
  ::close(s.listenFd);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  s.listenFd = s.wake[0] = s.wake[1] = -1;
}

}  // namespace outside::nimbo
