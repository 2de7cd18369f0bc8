#include "outside/nimbo/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "outside/common/text.h"
#include "outside/nimbo/codec.h"
#include "outside/nimbo/fixture.h"
#include "outside/nimbo/handler.h"
#include "outside/nimbo/http_request.h"
#include "platform/base/text.h"

namespace outside::nimbo {

using platform::Error;
using platform::Result;
namespace errc = platform::errc;

namespace {

constexpr size_t kMaxConnections = 512;
constexpr int64_t kDefaultBodyLimit = 32 * 1024 * 1024;
constexpr int64_t kDefaultReadMs = 10000;
constexpr int64_t kDefaultIdleMs = 30000;
// A connection closed after an error reply first reads and drops what the client still sends (up to this many
// bytes, within the read time-out), so that the client reads the reply instead of a reset.
constexpr int64_t kMaxDrain = 64 * 1024 * 1024;
constexpr size_t kChunk = 4000;
constexpr size_t kReadPiece = 64 * 1024;
constexpr std::string_view kCapVersionLine = "Accept-Language: CAP/";

// Deadlines use the steady clock, not the platform's (possibly manual) test clock: they bound real socket
// waits of this thread.
using Clock = std::chrono::steady_clock;

std::string lowered(std::string_view s) { return platform::text::toLowerAscii(s); }
std::string trimmed(std::string_view s) { return std::string(platform::text::trim(s)); }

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

}  // namespace

// One client connection of the event loop. It reads a request (kReading), sends its reply (kReplying), then
// reads the next one; a connection closed after a reply first drops what the client still sends (kDraining).
// Server::Impl holds them, so the type has the library's linkage, not the file's.
struct ServerConnection {
  enum class Phase { kReading, kReplying, kDraining };
  int fd = -1;
  Phase phase = Phase::kReading;
  std::string in;  // received, not yet taken by the reader
  http::RequestReader reader;
  bool requestStarted = false;  // some byte of the current request arrived
  std::string out;              // to send
  std::vector<SharedBytes> shared;  // sent in their places within out (a kept section's records)
  size_t sent = 0;                  // bytes of out and shared already sent
  bool closeAfterReply = false;
  int64_t drainLeft = 0;
  Clock::time_point lastActive = Clock::now();
  // The phase's deadline: idle (no request begun), the request's read time-out, a stalled send, the drain.
  Clock::time_point deadline;
  bool dead = false;  // closed; removed at the end of the loop's turn

  bool idle() const { return phase == Phase::kReading && !requestStarted && in.empty(); }
  size_t toSend() const {
    size_t n = out.size();
    for (const SharedBytes& s : shared) n += s.bytes->size();
    return n;
  }
};

struct Server::Impl {
  platform::Home home;
  int listenFd = -1;
  int wake[2] = {-1, -1};
  uint16_t port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::list<ServerConnection> connections;
  int64_t readMs = kDefaultReadMs;
  int64_t idleMs = kDefaultIdleMs;
  // A fault rule was applied to the current request (its body and reply are then journalled).
  bool faulted = false;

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

  // Sleeps for ms unless stop() comes first; false when stopped. Only a delay fault pauses, and it holds
  // every connection while it lasts, as a slow server would.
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

  // The reply of the current request, handed to the connection once the request is journalled (so a server
  // killed right after answering has still recorded what it answered).
  std::string pending;
  std::vector<SharedBytes> pendingShared;  // sent in their places within pending
  bool queue(std::string data, std::vector<SharedBytes> shared = {}) {
    // A reply is moved, never copied: a section's reply may be most of the process's memory.
    for (SharedBytes& b : shared) {
      b.at += pending.size();
      pendingShared.push_back(std::move(b));
    }
    if (pending.empty()) {
      pending = std::move(data);
    } else {
      pending += data;
    }
    return true;
  }

  static std::string head(int status, std::string_view statusLine = "HTTP/1.1") {
    return std::string(statusLine) + " " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  }

  // A plain reply with Content-Length.
  bool reply(ServerConnection&, RequestRecord& rec, int status, std::string body, bool close,
             std::string_view contentType = "text/plain") {
    std::string out = head(status);
    out += "Content-Type: " + std::string(contentType) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    rec.status = status;
    rec.reply = std::move(body);
    return queue(std::move(out));
  }

  // ---- The event loop's side of a connection.

  // The time-outs of the settings at this moment.
  void loadTimeouts(Fixture& fx) {
    if (!fx.status()) return;
    if (auto ms = fx.settings().getInt("limit.read-ms", kDefaultReadMs); ms && *ms > 0) readMs = *ms;
    if (auto ms = fx.settings().getInt("limit.idle-ms", kDefaultIdleMs); ms && *ms > 0) idleMs = *ms;
  }

  void closeNow(ServerConnection& c) {
    if (c.dead) return;
    ::close(c.fd);
    c.dead = true;
  }

  // Starts reading a request whose first bytes arrived: the limits of the settings at this moment, and the
  // read time-out counted from now.
  void beginRequest(Fixture& fx, ServerConnection& c) {
    http::Limits limits;
    loadTimeouts(fx);
    if (fx.status()) {
      if (auto lim = fx.settings().getInt("limit.body", kDefaultBodyLimit); lim) limits.maxBody = *lim;
    }
    c.reader.reset(limits);
    c.requestStarted = true;
    c.deadline = Clock::now() + std::chrono::milliseconds(readMs);
  }

  // Sends what the socket takes now; true when everything queued went out.
  bool sendQueued(ServerConnection& c) {
    const size_t total = c.toSend();
    while (c.sent < total) {
      // The pieces not yet sent, in order: out up to each shared part, the part, then the rest of out.
      constexpr size_t kMaxPieces = 64;
      iovec pieces[kMaxPieces];
      size_t count = 0;
      size_t at = 0;
      auto add = [&](const char* data, size_t size) {
        if (count < kMaxPieces && at + size > c.sent) {
          const size_t skip = c.sent > at ? c.sent - at : 0;
          pieces[count++] = iovec{const_cast<char*>(data + skip), size - skip};
        }
        at += size;
      };
      size_t from = 0;
      for (const SharedBytes& s : c.shared) {
        add(c.out.data() + from, s.at - from);
        add(s.bytes->data(), s.bytes->size());
        from = s.at;
      }
      add(c.out.data() + from, c.out.size() - from);
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      ssize_t n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) {
        closeNow(c);
        return false;
      }
      c.sent += static_cast<size_t>(n);
      if (c.phase == ServerConnection::Phase::kReplying) c.deadline = Clock::now() + std::chrono::milliseconds(readMs);
    }
    // Its memory goes too: a large reply is not kept for the connection's life.
    std::string().swap(c.out);
    c.shared.clear();
    c.sent = 0;
    return true;
  }

  // The reply went out whole: the connection closes (reading and dropping what the client still sends, so the
  // client sees the end of the reply rather than a reset) or waits for the next request.
  void replied(ServerConnection& c) {
    if (c.closeAfterReply) {
      ::shutdown(c.fd, SHUT_WR);
      c.phase = ServerConnection::Phase::kDraining;
      c.drainLeft = kMaxDrain;
      c.in.clear();
      c.deadline = Clock::now() + std::chrono::milliseconds(readMs);
      return;
    }
    c.phase = ServerConnection::Phase::kReading;
    c.lastActive = Clock::now();
    c.deadline = c.lastActive + std::chrono::milliseconds(idleMs);
  }

  // Feeds the received bytes to the request reader and serves each request once it is whole; pipelined
  // requests already received are served one after the other, each once the previous reply went out.
  void advance(Fixture& fx, ServerConnection& c) {
    while (!c.dead && c.phase == ServerConnection::Phase::kReading && !stopping) {
      if (!c.requestStarted) {
        if (c.in.empty()) return;
        beginRequest(fx, c);
      }
      const http::RequestReader::Step step = c.reader.read(c.in);
      if (step == http::RequestReader::Step::kMore) return;
      if (step == http::RequestReader::Step::kContinue) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        (void)sendQueued(c);
        continue;
      }
      c.requestStarted = false;
      serve(fx, c);
      if (c.dead || !sendQueued(c)) return;  // the rest of the reply goes out when the socket takes it
      replied(c);
    }
  }

  // A request that ended before it was whole: the time-out or the client's end of the connection.
  void endRequest(Fixture& fx, ServerConnection& c, int status, std::string reason) {
    http::Request& req = c.reader.request();
    req.error = status;
    req.reason = std::move(reason);
    req.close = true;
    c.requestStarted = false;
    serve(fx, c);
    if (!c.dead && sendQueued(c)) replied(c);
  }

  // Answers the request the reader holds and queues the reply on the connection.
  void serve(Fixture& fx, ServerConnection& c) {
    http::Request& req = c.reader.request();
    RequestRecord rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.headers = req.headers;
    pending.clear();
    pendingShared.clear();
    faulted = false;
    if (!req.error && !fx.status()) {
      req.error = 500;
      req.reason = "the store cannot be opened: " + fx.status().error().text();
    }
    bool keep = false;
    if (req.error) {
      rec.note = req.reason;
      reply(c, rec, req.error, "nimbo-server: " + req.reason + "\n", true);
    } else {
      keep = serveRouted(fx, c, req, rec);
    }
    rec.body = std::move(req.body);
    record(fx, rec);
    keep = keep && !req.close;
    if (pending.empty() && !keep) return closeNow(c);  // dropped without a reply
    for (SharedBytes& b : pendingShared) {
      b.at += c.out.size();
      c.shared.push_back(std::move(b));
    }
    pendingShared.clear();
    if (c.out.empty()) {
      c.out = std::move(pending);
    } else {
      c.out += pending;
    }
    std::string().swap(pending);
    c.phase = ServerConnection::Phase::kReplying;
    c.closeAfterReply = !keep;
    c.deadline = Clock::now() + std::chrono::milliseconds(readMs);
  }

  // Journals the request: its summary always, its body and reply only when a fault rule applied or the setting
  // journal.bodies asks for them.
  bool journalsBodies(Fixture& fx) {
    return faulted || fx.settings().getFlag(kSettingJournalBodies, false).valueOr(false);
  }
  void record(Fixture& fx, RequestRecord& rec) {
    if (!fx.status()) return;
    const bool bodies = journalsBodies(fx);
    if (!bodies) {
      rec.body.clear();
      rec.reply.clear();
    }
    // A store that cannot be written loses only the record, not the answer.
    (void)fx.addRequest(rec);
  }

  // Reads what arrived on c.
  void receive(Fixture& fx, ServerConnection& c) {
    char tmp[kReadPiece];
    ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (c.phase == ServerConnection::Phase::kDraining) {
      c.drainLeft -= n > 0 ? n : 0;
      if (n <= 0 || c.drainLeft <= 0) closeNow(c);
      return;
    }
    if (n <= 0) {
      // The client left: quietly between requests, with a journalled 400 inside one.
      if (c.phase == ServerConnection::Phase::kReading && (c.requestStarted || !c.in.empty())) {
        if (!c.requestStarted) beginRequest(fx, c);
        endRequest(fx, c, 400, "the connection closed inside the request");
      }
      return closeNow(c);
    }
    c.lastActive = Clock::now();
    c.in.append(tmp, static_cast<size_t>(n));
    if (c.phase == ServerConnection::Phase::kReading) advance(fx, c);
  }

  // The connection's deadline passed.
  void expire(Fixture& fx, ServerConnection& c) {
    if (c.phase == ServerConnection::Phase::kReading && (c.requestStarted || !c.in.empty())) {
      if (!c.requestStarted) beginRequest(fx, c);
      return endRequest(fx, c, 408, "no complete request within " + std::to_string(readMs) + " ms");
    }
    closeNow(c);  // idle between requests, a client that takes no reply, or the end of a drain
  }

  static bool isOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      if (n == name) return true;
    }
    return false;
  }

  // A rule whose action this server does not know is a mistake in the test: answer 500 naming it rather than
  // serve as if no rule were set.
  bool unknownAction(ServerConnection& c, RequestRecord& rec, std::string_view call, const Action& a, bool close) {
    rec.note = "fault " + std::string(call) + ": unknown or malformed action '" + a.text() + "'";
    reply(c, rec, 500, "nimbo-server: " + rec.note + "\n", close);
    return !close;
  }

  bool serveRouted(Fixture& fx, ServerConnection& c, http::Request& req, RequestRecord& rec) {
    std::string path = req.target;
    for (std::string_view scheme : {"http://", "https://"}) {
      if (lowered(path).rfind(scheme, 0) == 0) {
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
    const bool socket = lowered(req.header("Accept-Language")).rfind("cap/", 0) == 0;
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
    faulted = faulted || fault.has_value();
    if (fault && !isOneOf(fault->name, {"status", "empty", "truncate", "delay", "close", "chunked", "drip"})) {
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
        faulted = true;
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
      std::string encoding = lowered(req.header("Content-Encoding"));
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
        if (agent.rfind(prefix, 0) == 0) user = trimmed(agent.substr(prefix.size()));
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
    const int64_t budget = fx.settings().getInt("limit.reply", kDefaultReplyBudget).valueOr(kDefaultReplyBudget);
    auto answer = answerMessages(fx, *messages, user, static_cast<size_t>(std::max<int64_t>(budget, 0)));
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
    faulted = faulted || answer->faulted;
    std::string replyMessages = std::move(answer->messages);
    std::vector<SharedBytes> shared = std::move(answer->shared);
    // The reply as one text, for the envelopes and faults that rework it.
    auto flatten = [&] {
      if (shared.empty()) return;
      replyMessages = withShared(replyMessages, shared);
      shared.clear();
    };
    std::optional<std::string> wholeBody;
    if (auto capFault = fx.faults().take("cap.reply", user); capFault && *capFault) {
      const Action& a = **capFault;
      faulted = true;
      rec.note += (rec.note.empty() ? "" : " ") + std::string("cap.reply:") + a.name;
      auto bytes = text::unhex(a.value);
      if (!bytes || !isOneOf(a.name, {"raw", "body"})) return unknownAction(c, rec, "cap.reply", a, socket);
      flatten();
      if (a.name == "raw") replyMessages = *bytes;
      if (a.name == "body") wholeBody = *bytes;
    }
    if (socket) {
      flatten();
      return replySocket(c, rec, replyMessages, wholeBody, qpFault);
    }
    if (fault || wholeBody) flatten();

    std::string body;
    if (wholeBody) {
      body = std::move(*wholeBody);
    } else {
      body = std::move(replyMessages);
      body.insert(0, "CAP:");
      for (SharedBytes& b : shared) b.at += 4;
    }
    if (fault && fault->name == "truncate") {
      auto n = fault->number();
      size_t keep = n && *n >= 0 ? std::min<size_t>(static_cast<size_t>(*n), body.size()) : 0;
      std::string out = head(200) + "Content-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, keep);
      rec.status = 200;
      rec.reply = body.substr(0, keep);
      queue(std::move(out));
      return false;
    }
    if (fault && fault->name == "chunked") {
      std::string out = head(200) + "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
      appendChunks(out, body, "");
      rec.status = 200;
      rec.reply = body;
      return queue(std::move(out));
    }
    if (fault && fault->name == "drip") {
      auto ms = fault->number();
      rec.status = 200;
      rec.reply = body;
      drip(c, head(200) + "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body,
           ms ? *ms : 1000);
      return false;
    }
    // The section's reply: its head goes in front of the body, the records a section keeps are sent from where
    // they are kept, and the body is copied whole only when the journal takes it.
    rec.status = 200;
    if (journalsBodies(fx)) rec.reply = withShared(body, shared);
    size_t length = body.size();
    for (const SharedBytes& b : shared) length += b.bytes->size();
    const std::string top =
        head(200) + "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    body.insert(0, top);
    for (SharedBytes& b : shared) b.at += top.size();
    return queue(std::move(body), std::move(shared));
  }

  // A hostile or broken server that never goes silent for long: the reply one byte every ms, each sent as the
  // socket takes it, until all went, the client went away, or the server stops. It holds the serving thread
  // meanwhile, as the delay fault does; the connection then closes.
  void drip(ServerConnection& c, const std::string& out, int64_t ms) {
    for (size_t i = 0; i < out.size() && !stopping; ++i) {
      pollfd p{c.fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0 || (p.revents & (POLLERR | POLLHUP))) return;
      if (::send(c.fd, out.data() + i, 1, MSG_NOSIGNAL) != 1) return;
      if (!pause(std::max<int64_t>(ms, 1))) return;
    }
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

  bool replySocket(ServerConnection& c, RequestRecord& rec, const std::string& messages,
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
      queue(std::move(out));
      return false;
    }
    std::string out = head(200, statusLine) + "Transfer-Encoding: chunked\r\n\r\n";
    if (fault && fault->name == "badchunk") {
      // The first chunk's data is not followed by CR LF.
      size_t n = std::min(kChunk, body.size());
      char size[16];
      std::snprintf(size, sizeof size, "%zx", n);
      out += std::string(size) + "\r\n" + body.substr(0, n) + "XX";
      queue(std::move(out));
      return false;
    }
    appendChunks(out, body, fault && fault->name == "framing" && fault->value == "chunk-ext" ? ";ext=1" : "");
    return queue(std::move(out));
  }

  // Accepts waiting connections. At the connection limit, the longest idle connection makes room; when none is
  // idle, new clients wait in the listen queue.
  void acceptAll(Fixture& fx) {
    loadTimeouts(fx);
    while (true) {
      if (connections.size() >= kMaxConnections) {
        ServerConnection* oldest = nullptr;
        for (auto& c : connections) {
          if (!c.dead && c.idle() && (!oldest || c.lastActive < oldest->lastActive)) oldest = &c;
        }
        if (!oldest) return;
        closeNow(*oldest);
        connections.remove_if([](const ServerConnection& c) { return c.dead; });
      }
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (peer.sin_family != AF_INET || (ntohl(peer.sin_addr.s_addr) >> 24) != 127) {
        ::close(fd);
        continue;
      }
      ServerConnection& c = connections.emplace_back();
      c.fd = fd;
      c.lastActive = Clock::now();
      c.deadline = c.lastActive + std::chrono::milliseconds(idleMs);
    }
  }

  // One thread, one poll() over every connection: reads and sends never block, so a slow or idle client holds
  // only its own connection. Requests are answered one at a time on this thread, as the store is one database.
  void run(std::promise<void>& ready) {
    Fixture fx(home);
    // A resident server holds its live sections in memory from the start, as a service keeps what it serves
    // at hand: a first fetch is then sent from there. A store that cannot be read is reported by the requests.
    (void)keepSections(fx);
    ready.set_value();
    std::vector<pollfd> fds;
    std::vector<ServerConnection*> polled;
    while (!stopping) {
      fds.clear();
      polled.clear();
      fds.push_back({wake[0], POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(1);
      for (auto& c : connections) {
        short events = 0;
        if (c.phase != ServerConnection::Phase::kReplying) events |= POLLIN;
        if (c.sent < c.toSend()) events |= POLLOUT;
        fds.push_back({c.fd, events, 0});
        polled.push_back(&c);
        next = std::min(next, c.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 1000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents) break;
      for (size_t i = 2; i < fds.size() && !stopping; ++i) {
        ServerConnection& c = *polled[i - 2];
        if (c.dead || !fds[i].revents) continue;
        if ((fds[i].revents & POLLOUT) && sendQueued(c) && c.phase == ServerConnection::Phase::kReplying) {
          replied(c);
          advance(fx, c);
        }
        if (!c.dead && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
            c.phase != ServerConnection::Phase::kReplying) {
          receive(fx, c);
        } else if (!c.dead && (fds[i].revents & (POLLHUP | POLLERR)) && !(fds[i].revents & POLLOUT)) {
          closeNow(c);
        }
      }
      const auto now = Clock::now();
      for (auto& c : connections) {
        if (!c.dead && !stopping && now >= c.deadline) expire(fx, c);
      }
      connections.remove_if([](const ServerConnection& c) { return c.dead; });
      if (!stopping && (fds[1].revents & POLLIN)) acceptAll(fx);
    }
    for (auto& c : connections) closeNow(c);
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
  if (::listen(fd, SOMAXCONN) != 0) {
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
  // Returns once the serving thread holds its sections: a harness that starts a client as soon as the port is
  // known then never has it share the processor with the server's reading of its store.
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  s.thread = std::thread([&s, ready = std::move(ready)]() mutable { s.run(ready); });
  started.wait();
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
