#include "platform/http/http.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/base/env.h"
#include "platform/base/path.h"
#include "platform/base/reset.h"
#include "platform/base/text.h"
#include "platform/http/reply_parser.h"
#include "platform/http/tls_module.h"
#include "platform/registry/settings.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// ---- process-wide state -------------------------------------------------------------------------------------

// The TLS module (OpenSSL, with libcrypto a large share of a program's start-up) is loaded on the first secure
// connection, from beside this library; plain exchanges never map it. Never unloaded: OpenSSL keeps state and
// exit handlers of its own while the process lives.
struct TlsModule {
  const NimboTls* api = nullptr;
  std::string problem;  // why it could not be loaded
  std::mutex mutex;     // guards the context below
  void* context = nullptr;
  std::string contextCaFile;  // the trusted certificates the context was made with
};

std::string ownFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || !info.dli_fname) return ".";
  return path::folderOf(info.dli_fname);
}

void loadTls(TlsModule& m) {
  const std::string file = path::join(ownFolder(), kNimboTlsLibrary);
  void* lib = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    m.problem = "cannot load the TLS module " + file + ": " + (why ? why : "unknown reason");
    return;
  }
  auto entry = reinterpret_cast<NimboTlsEntry>(::dlsym(lib, kNimboTlsEntry));
  const NimboTls* api = entry ? entry() : nullptr;
  if (!api || api->version != kNimboTlsVersion) {
    m.problem = "the TLS module " + file + " has no entry " + kNimboTlsEntry + " of version " +
                std::to_string(kNimboTlsVersion);
    return;
  }
  m.api = api;
}

std::once_flag tlsOnce;
TlsModule& tlsModule() {
  static TlsModule m;
  std::call_once(tlsOnce, [] { loadTls(m); });
  return m;
}

struct TestHooks {
  std::mutex mutex;
  std::function<void(const testing::ObservedRequest&)> observer;
  testing::Resolver resolver;  // in place of getaddrinfo when set
  std::atomic<bool> plainForSecure{false};
  std::atomic<bool> failProxyQuery{false};
  std::atomic<uint64_t> spoolLimit{0};
};
TestHooks& hooks() {
  static TestHooks h;
  return h;
}

struct Session {
  std::string agent;
  Access access = Access::Direct;
  std::string proxy;
  std::string bypass;
};

// The socket a connection keeps between its requests, with its TLS session when it has one.
struct Link {
  int fd = -1;
  void* tls = nullptr;
  std::string route;  // where it leads ("tls|proxy|host:port"): a request for another route opens its own
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { reset(); }
  void reset() {
    if (tls) tlsModule().api->freeSession(tls);
    tls = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
    route.clear();
  }
};

struct Connection {
  std::shared_ptr<const Session> session;
  std::string server;
  uint16_t port = 0;
  std::mutex mutex;                                          // one exchange at a time on the link below
  Link link;                                                 // kept alive between requests
  std::vector<std::pair<std::string, std::string>> cookies;  // set by the server, sent back on this connection
  std::unique_ptr<char[]> buffer;                            // receiving buffer, made on the first send
  size_t bufferSize = 0;                                     // its bytes
};

struct Request {
  std::shared_ptr<Connection> connection;
  std::string verb;
  std::string object;
  bool secure = false;
  std::vector<std::pair<std::string, std::string>> headers;  // added ones, in order
  size_t maxReply = kMaxReplyBytes;  // the reply bytes kept
  int spoolFd = -1;                  // the reply goes into this file instead, when not -1
  // spoolRepliesOver: a reply longer than spoolOver bytes goes into the file makeSpool() makes (madeSpool, the
  // request's until takeSpooledReply), a shorter one stays in body.
  std::function<int()> makeSpool;
  size_t spoolOver = 0;
  int madeSpool = -1;
  std::mutex mutex;
  // The reply of the last send.
  bool sent = false;
  uint32_t status = 0;
  std::string body;
  size_t position = 0;
  std::optional<Error> cut;  // why the reply ended early, when it did

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { dropMadeSpool(); }
  void dropMadeSpool() {
    if (madeSpool >= 0) ::close(madeSpool);
    madeSpool = -1;
  }
};

using Item = std::variant<std::shared_ptr<Session>, std::shared_ptr<Connection>, std::shared_ptr<Request>>;

struct Table {
  std::mutex mutex;
  uint32_t next = 1;
  std::unordered_map<uint32_t, Item> items;
};
Table& table() {
  static Table t;
  return t;
}

Handle add(Item item) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  uint32_t id = t.next++;
  t.items.emplace(id, std::move(item));
  return static_cast<Handle>(id);
}

template <typename T>
std::shared_ptr<T> find(Handle h) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.items.find(static_cast<uint32_t>(h));
  if (it == t.items.end()) return nullptr;
  if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
  return nullptr;
}

Error badHandle(Handle h, const char* kind, const char* operation) {
  return Error(errc::kBadHandle, std::string("cannot ") + operation + ": handle " +
                                     std::to_string(static_cast<uint32_t>(h)) + " is not an open " + kind);
}

void resetForTests() {
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.items.clear();
  }
  TestHooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.observer = nullptr;
  h.plainForSecure = false;
  h.failProxyQuery = false;
  h.spoolLimit = 0;
  h.resolver = nullptr;
}
const platform::testing::ResetHook kRegistered(&resetForTests);

// ---- text helpers -----------------------------------------------------------------------------------------

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
using text::trim;

std::vector<std::string_view> splitList(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find_first_of(separators, i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// ---- proxies ------------------------------------------------------------------------------------------------

// "http://user@host:3128/" -> "user@host:3128".
std::string hostPortOf(std::string_view url) {
  url = trim(url);
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find('/')));
}

ProxySetting preconfigured() {
  const Settings& s = settings();
  if (!s.proxyServer.empty()) return {Access::Proxy, s.proxyServer, s.proxyBypass};
  ProxySetting p;
  std::string httpProxy = hostPortOf(env::get("http_proxy").value_or(""));
  std::string httpsProxy = hostPortOf(env::get("https_proxy").value_or(""));
  if (!httpProxy.empty()) p.proxy = "http=" + httpProxy;
  if (!httpsProxy.empty()) p.proxy += (p.proxy.empty() ? "https=" : " https=") + httpsProxy;
  const std::string noProxy = env::get("no_proxy").value_or("");
  for (std::string_view name : splitList(noProxy, ", \t")) {
    if (!p.bypass.empty()) p.bypass += ';';
    p.bypass += name;
  }
  p.access = p.proxy.empty() ? Access::Direct : Access::Proxy;
  return p;
}

// The proxy URL for one request from a proxy list; empty for none.
std::string pickProxy(std::string_view list, bool secure) {
  std::string_view generic;
  for (std::string_view entry : splitList(list, " \t;")) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (generic.empty()) generic = entry;
      continue;
    }
    if (text::equalNoCase(entry.substr(0, eq), secure ? "https" : "http")) {
      generic = entry.substr(eq + 1);
      break;
    }
  }
  if (generic.empty()) return {};
  if (generic.find("://") != std::string_view::npos) return std::string(generic);
  return "http://" + std::string(generic);
}

// A bypass list as bypassed() reads it: names separated by ',', "<local>" spelled out, a leading "*." dropped.
std::string noProxyList(std::string_view bypass) {
  std::string out;
  for (std::string_view name : splitList(bypass, " \t;,")) {
    std::string item;
    if (text::equalNoCase(name, "<local>")) {
      item = "localhost,127.0.0.1,::1";
    } else {
      if (name.substr(0, 2) == "*.") name.remove_prefix(2);
      item = std::string(name);
    }
    if (item.empty()) continue;
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// Whether host is reached directly under a bypass list in noProxyList()'s form: a name matches itself and its
// sub-domains, "*" everything.
bool bypassed(std::string_view host, std::string_view noProxy) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (std::string_view item : splitList(noProxy, ",")) {
    if (item == "*") return true;
    if (item.front() == '.') item.remove_prefix(1);
    if (item.empty()) continue;
    if (text::equalNoCase(host, item)) return true;
    if (host.size() > item.size() && host[host.size() - item.size() - 1] == '.' &&
        text::equalNoCase(host.substr(host.size() - item.size()), item)) {
      return true;
    }
  }
  return false;
}

// A proxy of pickProxy()'s form ("http://[user@]host[:port][/]") taken apart. A proxy named without a port is
// reached on 1080, as the stored proxy settings have always meant.
inline constexpr uint16_t kDefaultProxyPort = 1080;
struct ProxyAddress {
  std::string host;
  uint16_t port = kDefaultProxyPort;
  std::string credentials;  // "Basic <user:password in base64>" when the proxy names a user, else empty
};

// "%41" -> "A"; a '%' without two hex digits stays as it is.
std::string percentDecoded(std::string_view s) {
  using text::hexValue;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 2]));
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}
Result<ProxyAddress> parseProxy(std::string_view url) {
  const std::string shown(url);
  std::string_view rest = url;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (!text::equalNoCase(rest.substr(0, scheme), "http")) {
      return Error(kCannotConnect, "the proxy " + shown + " is not an HTTP proxy");
    }
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyAddress p;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    // A user (and password) of the proxy: sent to it in the Basic scheme.
    const std::string user = percentDecoded(rest.substr(0, at));
    if (!user.empty() && !hasControl(user)) p.credentials = "Basic " + base64(user);
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Error(kNameNotResolved, "the proxy " + shown + " has a bad address");
    p.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else {
    const size_t colon = rest.rfind(':');
    p.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (p.host.empty()) return Error(kNameNotResolved, "the proxy " + shown + " names no host");
  if (!port.empty()) {
    uint32_t n = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9' || (n = n * 10 + static_cast<uint32_t>(ch - '0')) > 65535) {
        return Error(kCannotConnect, "the proxy " + shown + " has a bad port");
      }
    }
    if (n == 0) return Error(kCannotConnect, "the proxy " + shown + " has a bad port");
    p.port = static_cast<uint16_t>(n);
  }
  return p;
}

// ---- one exchange -----------------------------------------------------------------------------------------

// The limits of one exchange: while the connection is being set up, ConnectTimeoutMs; then ReceiveTimeoutMs of
// silence; and ExchangeTimeoutMs over all.
struct Limits {
  uint32_t connectMs = 0, silenceMs = 0, exchangeMs = 0;
  Clock::time_point connectEnd, exchangeEnd, lastActivity;
  bool connecting = true;

  Clock::time_point until() const {
    return connecting ? std::min(connectEnd, exchangeEnd)
                      : std::min(exchangeEnd, lastActivity + std::chrono::milliseconds(silenceMs));
  }
  void activity() { lastActivity = Clock::now(); }
  void connected() {
    connecting = false;
    activity();
  }
  Error expired() const {
    if (Clock::now() >= exchangeEnd) {
      return Error(errc::kTimeout, "the exchange did not complete within " + std::to_string(exchangeMs) + " ms");
    }
    if (connecting) return Error(errc::kTimeout, "no connection within " + std::to_string(connectMs) + " ms");
    return Error(errc::kTimeout, "no data for " + std::to_string(silenceMs) + " ms");
  }
};

// Waits until fd is ready for events or the limits expire (false).
bool waitFor(int fd, short events, const Limits& limits) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.until() - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;  // ready, or an error the next call reports
    if (n < 0 && errno != EINTR) return true;
  }
}

std::string errnoText(int e) { return std::strerror(e); }

// ---- name lookup ----------------------------------------------------------------------------------------------

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The name lookups running on threads of their own, their callers gone or not. Never destroyed: a lookup that
// the resolver holds may still end while the process exits.
struct LookupThreads {
  std::mutex mutex;
  std::condition_variable ended;
  size_t running = 0;
};
LookupThreads& lookupThreads() {
  static auto* threads = new LookupThreads;
  return *threads;
}

Result<AddressList> lookedUp(int e, int savedErrno, addrinfo* found) {
  if (e != 0) {
    const std::string why = e == EAI_SYSTEM ? errnoText(savedErrno) : ::gai_strerror(e);
    return Error(kNameNotResolved, "the name lookup failed: " + why);
  }
  if (!found) return Error(kNameNotResolved, "the name lookup found no address");
  return AddressList(found, ::freeaddrinfo);
}

// A lookup on the calling thread: for an address, which needs no resolver and never waits.
template <typename Resolve>
Result<AddressList> lookUpNow(const std::string& host, const std::string& service, const addrinfo& hints,
                              Resolve&& resolve) {
  addrinfo* found = nullptr;
  const int e = resolve(host.c_str(), service.c_str(), &hints, &found);
  return lookedUp(e, errno, found);
}

// One lookup, shared by its caller and the thread that runs it; the last to let go frees it, with the
// addresses found when the caller had given up on them.
struct Lookup {
  std::string host, service;
  addrinfo hints{};
  testing::Resolver resolver;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
  int savedErrno = 0;
  addrinfo* found = nullptr;
  ~Lookup() {
    if (found) ::freeaddrinfo(found);
  }
};

void runLookup(const std::shared_ptr<Lookup>& lookup) {
  addrinfo* found = nullptr;
  const int e = lookup->resolver ? lookup->resolver(lookup->host, lookup->service, lookup->hints, &found)
                                 : ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &lookup->hints, &found);
  const int savedErrno = errno;
  std::lock_guard lock(lookup->mutex);
  lookup->error = e;
  lookup->savedErrno = savedErrno;
  lookup->found = found;
  lookup->finished = true;
  lookup->done.notify_all();
}

// Looks a name up on a thread of its own and waits for it within the limits (the connection's time-out): a
// resolver that does not answer (a dead name server) holds the caller no longer than a connection that does
// not open. The thread given up on ends when the resolver answers, and frees what it found.
Result<AddressList> lookUpWithin(const std::string& host, const std::string& service, const addrinfo& hints,
                                 const Limits& limits) {
  auto lookup = std::make_shared<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints = hints;
  {
    TestHooks& h = hooks();
    std::lock_guard lock(h.mutex);
    lookup->resolver = h.resolver;
  }
  LookupThreads& threads = lookupThreads();
  {
    std::lock_guard lock(threads.mutex);
    ++threads.running;
  }
  try {
    std::thread([lookup]() mutable {
      runLookup(lookup);
      lookup.reset();  // the last holder frees the lookup here, before it counts as ended
      LookupThreads& t = lookupThreads();
      std::lock_guard lock(t.mutex);
      --t.running;
      t.ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(threads.mutex);
      --threads.running;
      threads.ended.notify_all();
    }
    // No thread to be had: the lookup runs here, bounded only by the resolver's own time-outs.
    runLookup(lookup);
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_until(lock, limits.until(), [&] { return lookup->finished; })) {
    const uint32_t ms = limits.until() == limits.exchangeEnd ? limits.exchangeMs : limits.connectMs;
    return Error(kCannotConnect, "no answer to the name lookup within " + std::to_string(ms) + " ms");
  }
  addrinfo* found = std::exchange(lookup->found, nullptr);
  return lookedUp(lookup->error, lookup->savedErrno, found);
}

// A connected non-blocking socket to host:port (the role, "server" or "proxy", names it in errors): an address is
// used as it is, a name looked up first; each address found is tried in turn within the limits.
Result<int> openSocket(const std::string& host, uint16_t port, const char* role, Limits& limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  unsigned char probe[16];
  const bool numeric =
      ::inet_pton(AF_INET, host.c_str(), probe) == 1 || ::inet_pton(AF_INET6, host.c_str(), probe) == 1;
  hints.ai_flags = numeric ? AI_NUMERICHOST | AI_NUMERICSERV : AI_NUMERICSERV | AI_ADDRCONFIG;
  const std::string service = std::to_string(port);
  auto looked = numeric ? lookUpNow(host, service, hints, ::getaddrinfo) : lookUpWithin(host, service, hints, limits);
  if (!looked) {
    return Error(looked.error().code,
                 std::string("cannot reach the ") + role + " '" + host + "': " + looked.error().text());
  }
  AddressList list = std::move(*looked);
  addrinfo* const found = list.get();
  int lastErrno = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!waitFor(fd, POLLOUT, limits)) {
        ::close(fd);
        Error e = limits.expired();
        return Error(e.code,
                     "cannot connect to the " + std::string(role) + " " + host + ":" + service + ": " + e.text());
      }
      int soError = 0;
      socklen_t len = sizeof soError;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      r = soError == 0 ? 0 : -1;
      errno = soError;
    }
    if (r == 0) return fd;
    lastErrno = errno;
    ::close(fd);
  }
  return Error(kCannotConnect,
               "cannot connect to the " + std::string(role) + " " + host + ":" + service + ": " + errnoText(lastErrno));
}

// A TLS session over fd for host, from the context of the settings' trusted certificates (made once per CaFile).
// Made under the module's lock: a session holds on to its context, so a context replaced here is freed once
// its last session ends, never while another thread is making a session from it.
Result<void*> newTlsSession(const std::string& caFile, int fd, const std::string& host) {
  TlsModule& m = tlsModule();
  if (!m.api) return Error(errc::kInitFailed, m.problem);
  std::lock_guard lock(m.mutex);
  char text[512] = {};
  if (!m.context || m.contextCaFile != caFile) {
    void* context = m.api->newContext(caFile.c_str(), text, sizeof text);
    if (!context) return Error(kSecureFailure, text);
    if (m.context) m.api->freeContext(m.context);
    m.context = context;
    m.contextCaFile = caFile;
  }
  void* session = m.api->newSession(m.context, fd, host.c_str(), text, sizeof text);
  if (!session) return Error(kSecureFailure, text);
  return session;
}

// Reading and writing a link, plain or through TLS, waiting within the limits. Failures carry the code the
// exchange reports.
class Wire {
 public:
  Wire(Link& link, Limits& limits) : link_(link), limits_(limits) {}

  // Bytes read (> 0), 0 at the end of the stream, or -1 with error set.
  long readSome(char* buffer, size_t size, std::optional<Error>& error) {
    for (;;) {
      if (Clock::now() >= limits_.exchangeEnd) return fail(limits_.expired(), error);
      short waitOn = POLLIN;
      if (link_.tls) {
        int want = 0;
        char text[256] = {};
        const long n = tlsModule().api->read(link_.tls, buffer, size, &want, text, sizeof text);
        if (n >= 0) return n;
        if (n != kTlsWant) return fail(Error(kConnectionAborted, text), error);
        waitOn = want == kTlsWantWrite ? POLLOUT : POLLIN;
      } else {
        const ssize_t n = ::recv(link_.fd, buffer, size, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(ioError(errno, "receiving failed"), error);
      }
      if (!waitFor(link_.fd, waitOn, limits_)) return fail(limits_.expired(), error);
    }
  }

  // Writes all of data; false with error set (and accepted the bytes the link took) when it cannot.
  bool writeAll(std::string_view data, std::optional<Error>& error, size_t& accepted) {
    size_t done = 0;
    while (done < data.size()) {
      if (Clock::now() >= limits_.exchangeEnd) return failWrite(limits_.expired(), error);
      short waitOn = POLLOUT;
      if (link_.tls) {
        int want = 0;
        char text[256] = {};
        const long n =
            tlsModule().api->write(link_.tls, data.data() + done, data.size() - done, &want, text, sizeof text);
        if (n > 0) {
          done += static_cast<size_t>(n);
          accepted += static_cast<size_t>(n);
          limits_.activity();
          continue;
        }
        if (n != kTlsWant) return failWrite(Error(kConnectionAborted, text), error);
        waitOn = want == kTlsWantRead ? POLLIN : POLLOUT;
      } else {
        const ssize_t n = ::send(link_.fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<size_t>(n);
          accepted += static_cast<size_t>(n);
          limits_.activity();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          return failWrite(ioError(n == 0 ? EPIPE : errno, "sending failed"), error);
        }
      }
      if (!waitFor(link_.fd, waitOn, limits_)) return failWrite(limits_.expired(), error);
    }
    return true;
  }

  // The TLS handshake over the link's socket, for host.
  bool handshake(const std::string& caFile, const std::string& host, std::optional<Error>& error) {
    auto session = newTlsSession(caFile, link_.fd, host);
    if (!session) return failWrite(session.error(), error);
    link_.tls = *session;
    const NimboTls& api = *tlsModule().api;
    char text[512] = {};
    for (;;) {
      int want = 0;
      const long r = api.handshake(link_.tls, &want, text, sizeof text);
      if (r == 1) return true;
      if (r != kTlsWant) return failWrite(Error(kSecureFailure, text), error);
      if (!waitFor(link_.fd, want == kTlsWantWrite ? POLLOUT : POLLIN, limits_)) {
        Error e = limits_.expired();
        return failWrite(Error(e.code, "the TLS handshake did not complete: " + e.text()), error);
      }
    }
  }

 private:
  static Error ioError(int e, const char* step) {
    if (e == ECONNRESET || e == EPIPE || e == ECONNABORTED) {
      return Error(kConnectionAborted, std::string(step) + ": the connection was reset");
    }
    return Error(kConnectionAborted, std::string(step) + ": " + errnoText(e));
  }
  static long fail(Error e, std::optional<Error>& error) {
    error = std::move(e);
    return -1;
  }
  static bool failWrite(Error e, std::optional<Error>& error) {
    error = std::move(e);
    return false;
  }

  Link& link_;
  Limits& limits_;
};

// Whether a kept-alive link still leads to its server: closed by the server meanwhile, or holding bytes nobody
// asked for, it cannot carry a request.
bool stillOpen(Link& link) {
  pollfd p{link.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  if (p.revents & (POLLERR | POLLNVAL)) return false;
  if (link.tls) {
    // TLS may hold messages of its own (session tickets) that a read takes without giving data.
    char byte;
    int want = 0;
    char text[64];
    return tlsModule().api->read(link.tls, &byte, 1, &want, text, sizeof text) == kTlsWant;
  }
  char byte;
  const ssize_t n = ::recv(link.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The space free for a spooled reply: the file system's room for unprivileged writers, or the test's limit.
uint64_t spoolSpace(int fd) {
  if (const uint64_t limit = hooks().spoolLimit; limit != 0) return limit;
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return UINT64_MAX;  // unknown: the writes will tell
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Where the reply goes: the request's text (up to its bound) or its file; and the cookies it sets.
class Collector final : public ReplySink {
 public:
  Collector(Request& r, Connection& c) : r_(r), c_(c) {}

  bool head(const ReplyHead& head) override {
    for (const auto& [name, value] : head.headers) {
      if (text::equalNoCase(name, "Set-Cookie")) keepCookie(value);
    }
    announced_ = head.contentLength;
    // A reply announced longer than what stays in memory goes to its file from its first byte.
    if (spoolFd() < 0 && r_.makeSpool && head.contentLength > 0 &&
        static_cast<uint64_t>(head.contentLength) > r_.spoolOver && !makeSpool()) {
      return false;
    }
    if (spoolFd() >= 0) {
      spoolFree_ = spoolSpace(spoolFd());
      announced_ = head.contentLength;
      // Refused before a byte is written: a reply the disk cannot hold would only fill it.
      if (announced_ > 0 && static_cast<uint64_t>(announced_) > spoolFree_) {
        spoolFull_ = true;
        return false;
      }
      return true;
    }
    // The announced length (up to the bound) is reserved once, so a large reply is never moved as it grows.
    // Without a length the text grows geometrically.
    if (head.contentLength > 0) r_.body.reserve(std::min(static_cast<size_t>(head.contentLength), r_.maxReply));
    return true;
  }

  bool body(std::string_view bytes) override {
    if (spoolFd() < 0 && r_.makeSpool) {
      if (r_.body.size() + bytes.size() <= r_.spoolOver) {
        r_.body.append(bytes);
        return true;
      }
      // Grown past what stays in memory: what came so far goes first into the file, then the rest follows.
      if (!makeSpool()) return false;
      spoolFree_ = spoolSpace(spoolFd());
      const std::string held = std::exchange(r_.body, std::string());
      if (!spool(held)) return false;
    }
    if (spoolFd() >= 0) return spool(bytes);
    const size_t room = r_.maxReply - std::min(r_.maxReply, r_.body.size());
    if (bytes.size() > room) {
      r_.body.append(bytes.substr(0, room));
      overCap_ = true;
      return false;
    }
    r_.body.append(bytes);
    return true;
  }

  // Why the collector stopped the reply.
  Error stopReason() const {
    if (makeErrno_ != 0) {
      return Error(errc::kWriteFault,
                   "no file could be made for the reply of " +
                       (announced_ > 0 ? std::to_string(announced_) : "more than " + std::to_string(r_.spoolOver)) +
                       " bytes: " + std::strerror(makeErrno_));
    }
    if (spoolFull_) {
      return Error(errc::kDiskFull,
                   "the reply of " +
                       (announced_ > 0 ? std::to_string(announced_) : "more than " + std::to_string(spooled_)) +
                       " bytes does not fit the " + std::to_string(spoolFree_) + " bytes free on the disk");
    }
    if (spoolErrno_ != 0) {
      return Error(errc::kWriteFault, "the reply could not be written to its file after " + std::to_string(spooled_) +
                                          " bytes: " + std::strerror(spoolErrno_));
    }
    return Error(errc::kNotEnoughMemory, "the reply is larger than " + std::to_string(r_.maxReply) + " bytes");
  }

 private:
  // "name=value; attributes": the pair is kept (replacing one of the same name), the attributes are not, except
  // that a cookie set to expire at once is dropped.
  void keepCookie(std::string_view value) {
    const size_t semi = value.find(';');
    const std::string_view pair = value.substr(0, semi);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    const std::string name(trim(pair.substr(0, eq)));
    const std::string content(trim(pair.substr(eq + 1)));
    if (name.empty() || hasControl(name) || hasControl(content)) return;
    bool expired = false;
    if (semi != std::string_view::npos) {
      for (std::string_view attribute : splitList(value.substr(semi + 1), ";")) {
        attribute = trim(attribute);
        if (attribute.size() > 8 && text::equalNoCase(attribute.substr(0, 8), "Max-Age=")) {
          const std::string_view age = trim(attribute.substr(8));
          expired = !age.empty() && (age.front() == '-' || age.find_first_not_of('0') == std::string_view::npos);
        }
      }
    }
    std::erase_if(c_.cookies, [&](const auto& c) { return c.first == name; });
    if (!expired) c_.cookies.emplace_back(name, content);
  }

  // The file the reply goes into, -1 while it stays in memory.
  int spoolFd() const { return r_.spoolFd >= 0 ? r_.spoolFd : r_.madeSpool; }

  // Makes the file of a reply that outgrew memory; false (stopping the reply, errno kept for the text) when none
  // can be made.
  bool makeSpool() {
    errno = 0;
    const int fd = r_.makeSpool();
    if (fd < 0) {
      makeErrno_ = errno != 0 ? errno : EIO;
      return false;
    }
    r_.madeSpool = fd;
    return true;
  }

  // Appends a piece of a spooled reply to its file; false (stopping the reply) when it does not fit or a write
  // fails, with the reason kept for the text.
  bool spool(std::string_view bytes) {
    if (hooks().spoolLimit != 0 && spooled_ + bytes.size() > spoolFree_) {
      spoolFull_ = true;
      return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(spoolFd(), bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) {
          spoolFull_ = true;
        } else {
          spoolErrno_ = w < 0 ? errno : EIO;
        }
        spooled_ += done;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    spooled_ += bytes.size();
    return true;
  }

  Request& r_;
  Connection& c_;
  bool overCap_ = false;
  int64_t announced_ = -1;
  uint64_t spoolFree_ = 0;
  uint64_t spooled_ = 0;
  bool spoolFull_ = false;
  int spoolErrno_ = 0;
  int makeErrno_ = 0;
};

std::string hostForUrl(const std::string& server) {
  return server.find(':') != std::string::npos ? "[" + server + "]" : server;
}

constexpr size_t kReceiveBuffer = size_t{64} << 10;
// A reply that fills the receiving buffer at one read is read on through a larger one: a reply of megabytes then
// takes a quarter of the reads (and of the writes of a spooled reply). Its pages are touched only as far as the
// reads fill it.
constexpr size_t kLargeReceiveBuffer = size_t{256} << 10;

}  // namespace

// ---- calls --------------------------------------------------------------------------------------------------

Result<Handle> open(std::string_view agent, Access access, std::string_view proxy, std::string_view bypass) {
  if (hasControl(agent))
    return Error(errc::kBadParameter, "cannot open an internet session: the agent name holds a control character");
  auto s = std::make_shared<Session>();
  s->agent = std::string(agent);
  s->access = access;
  if (access == Access::Proxy) {
    if (trim(proxy).empty()) return Error(errc::kBadParameter, "cannot open an internet session: no proxy given");
    if (hasControl(proxy) || hasControl(bypass)) {
      return Error(errc::kBadParameter, "cannot open an internet session: the proxy list holds a control character");
    }
    s->proxy = std::string(proxy);
    s->bypass = std::string(bypass);
  }
  return add(std::move(s));
}

// A plain exchange needs nothing loaded, and a secure one loads the TLS module when it first connects: there
// is nothing worth a thread of its own.
void preload() {}

void finishPreload() {}

Result<Handle> connect(Handle session, std::string_view server, uint16_t port) {
  auto s = find<Session>(session);
  if (!s) return badHandle(session, "internet session", "connect");
  std::string what = "cannot connect to '" + std::string(server) + "'";
  if (server.empty()) return Error(errc::kBadParameter, what + ": no server name");
  auto c = std::make_shared<Connection>();
  c->session = s;
  c->server = std::string(server);
  c->port = port;
  return add(std::move(c));
}

Result<Handle> openRequest(Handle connection, std::string_view verb, std::string_view object, bool secure) {
  auto c = find<Connection>(connection);
  if (!c) return badHandle(connection, "connection", "open a request");
  if (!isToken(verb)) return Error(errc::kBadParameter, "cannot open a request: bad verb '" + std::string(verb) + "'");
  if (hasControl(object) || object.find(' ') != std::string_view::npos) {
    return Error(errc::kBadParameter, "cannot open a " + std::string(verb) + " request: the object '" +
                                          std::string(object) + "' holds a blank or a control character");
  }
  auto r = std::make_shared<Request>();
  r->connection = c;
  r->verb = std::string(verb);
  r->object = object.empty() ? "/" : std::string(object);
  if (r->object.front() != '/') r->object.insert(r->object.begin(), '/');
  r->secure = secure;
  return add(std::move(r));
}

Result<void> setMaxReplyBytes(Handle request, size_t maxBytes) {
  auto r = find<Request>(request);
  if (!r) return badHandle(request, "request", "bound the reply");
  std::lock_guard<std::mutex> lock(r->mutex);
  r->maxReply = std::min(maxBytes, kMaxReplyBytes);
  return success();
}

Result<void> spoolReplyTo(Handle request, int fd) {
  auto r = find<Request>(request);
  if (!r) return badHandle(request, "request", "spool the reply");
  std::lock_guard<std::mutex> lock(r->mutex);
  r->spoolFd = fd < 0 ? -1 : fd;
  return success();
}

Result<void> spoolRepliesOver(Handle request, size_t inMemory, std::function<int()> makeFile) {
  auto r = find<Request>(request);
  if (!r) return badHandle(request, "request", "spool the reply");
  std::lock_guard<std::mutex> lock(r->mutex);
  r->spoolOver = std::min(inMemory, kMaxReplyBytes);
  r->makeSpool = std::move(makeFile);
  return success();
}

int takeSpooledReply(Handle request) {
  auto r = find<Request>(request);
  if (!r) return -1;
  std::lock_guard<std::mutex> lock(r->mutex);
  return std::exchange(r->madeSpool, -1);
}

Result<void> addHeaders(Handle request, std::string_view text, bool replace) {
  auto r = find<Request>(request);
  if (!r) return badHandle(request, "request", "add headers");
  std::vector<std::pair<std::string, std::string>> parsed;
  for (std::string_view line : splitList(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    std::string what = "cannot add the header line '" + std::string(line) + "'";
    if (colon == std::string_view::npos) return Error(errc::kBadParameter, what + ": no ':'");
    if (!isToken(name)) return Error(errc::kBadParameter, what + ": bad header name");
    std::string_view value = trim(line.substr(colon + 1));
    if (hasControl(value)) return Error(errc::kBadParameter, what + ": control character in the value");
    if (text::equalNoCase(name, "Content-Length") || text::equalNoCase(name, "Transfer-Encoding")) {
      return Error(errc::kBadParameter, what + ": the body's framing is set by the client");
    }
    parsed.emplace_back(std::string(name), std::string(value));
  }
  std::lock_guard<std::mutex> lock(r->mutex);
  for (auto& header : parsed) {
    if (replace) {
      std::erase_if(r->headers, [&](const auto& h) { return text::equalNoCase(h.first, header.first); });
    }
    r->headers.emplace_back(std::move(header.first), std::move(header.second));
  }
  return success();
}

Result<void> send(Handle request, std::string_view body) {
  auto r = find<Request>(request);
  if (!r) return badHandle(request, "request", "send");
  std::lock_guard<std::mutex> requestLock(r->mutex);
  Connection& c = *r->connection;
  std::lock_guard<std::mutex> connectionLock(c.mutex);
  const Session& session = *c.session;
  const Settings& settings = platform::settings();
  TestHooks& h = hooks();

  // A name that cannot be a host would change the meaning of the request; like any unknown name it fails
  // here, when the network would be asked, not in connect().
  if (hasControl(c.server) || c.server.find_first_of(" /?#@[]\\%") != std::string::npos) {
    return Error(kNameNotResolved, "cannot send " + r->verb + " to '" + c.server + "': not a host name or address");
  }
  const bool tls = r->secure && !h.plainForSecure;
  const uint16_t defaultPort = r->secure ? 443 : 80;
  const uint16_t port = c.port ? c.port : defaultPort;
  const std::string host = hostForUrl(c.server);
  const std::string hostField = port == defaultPort ? host : host + ":" + std::to_string(port);
  const std::string shownUrl = (r->secure ? "https://" : "http://") + host + ":" + std::to_string(port) + r->object;
  const bool head = text::equalNoCase(r->verb, "HEAD");
  const std::string what = "cannot send " + r->verb + " " + shownUrl;

  // The route: straight to the server, or through a proxy (plain requests in absolute form, secure ones
  // through a tunnel the proxy opens).
  std::string proxy;
  if (session.access != Access::Direct) {
    ProxySetting p =
        session.access == Access::Proxy ? ProxySetting{Access::Proxy, session.proxy, session.bypass} : preconfigured();
    proxy = pickProxy(p.proxy, r->secure);
    if (!proxy.empty() && bypassed(c.server, noProxyList(p.bypass))) proxy.clear();
  }
  std::optional<ProxyAddress> via;
  if (!proxy.empty()) {
    auto parsed = parseProxy(proxy);
    if (!parsed) return Error(parsed.error().code, what + ": " + parsed.error().text());
    via = *parsed;
  }
  // Header lines: Host and User-Agent unless added, the added ones, the cookies the server set on this
  // connection, and the body's length.
  auto added = [&](std::string_view name) {
    return std::any_of(r->headers.begin(), r->headers.end(),
                       [&](const auto& hd) { return text::equalNoCase(hd.first, name); });
  };
  std::vector<std::pair<std::string, std::string>> lines;
  if (!added("Host")) lines.emplace_back("Host", hostField);
  if (!added("User-Agent") && !session.agent.empty()) lines.emplace_back("User-Agent", session.agent);
  lines.insert(lines.end(), r->headers.begin(), r->headers.end());
  if (!c.cookies.empty() && !added("Cookie")) {
    std::string jar;
    for (const auto& [name, value] : c.cookies) jar += (jar.empty() ? "" : "; ") + name + "=" + value;
    lines.emplace_back("Cookie", std::move(jar));
  }
  if (via && !tls && !via->credentials.empty() && !added("Proxy-Authorization")) {
    lines.emplace_back("Proxy-Authorization", via->credentials);
  }
  if (!head) lines.emplace_back("Content-Length", std::to_string(body.size()));

  std::function<void(const testing::ObservedRequest&)> observer;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    observer = h.observer;
  }
  if (observer) observer(testing::ObservedRequest{r->verb, shownUrl, lines});

  if (tls && !tlsModule().api) return Error(errc::kInitFailed, what + ": " + tlsModule().problem);

  std::string wire = r->verb + " ";
  if (via && !tls) wire += "http://" + hostField;
  wire += r->object + " HTTP/1.1\r\n";
  for (const auto& [name, value] : lines) wire += name + (value.empty() ? ":" : ": " + value) + "\r\n";
  wire += "\r\n";
  // A small body goes out with the head, in one write.
  constexpr size_t kJoined = size_t{64} << 10;
  if (body.size() <= kJoined) wire.append(body);
  const std::string_view rest = body.size() <= kJoined ? std::string_view() : body;

  r->sent = false;
  r->status = 0;
  r->body.clear();
  r->position = 0;
  r->cut.reset();
  r->dropMadeSpool();  // the file of an earlier reply nobody took
  if (!c.buffer) {
    c.buffer = std::make_unique<char[]>(kReceiveBuffer);
    c.bufferSize = kReceiveBuffer;
  }

  Limits limits;
  limits.connectMs = std::max<uint32_t>(settings.connectTimeoutMs, 1);
  limits.silenceMs = std::max<uint32_t>(settings.receiveTimeoutMs, 1);
  limits.exchangeMs = std::max<uint32_t>(settings.exchangeTimeoutMs, 1);
  const auto start = Clock::now();
  limits.connectEnd = start + std::chrono::milliseconds(limits.connectMs);
  limits.exchangeEnd = start + std::chrono::milliseconds(limits.exchangeMs);
  limits.lastActivity = start;

  const std::string route = std::string(tls ? "tls|" : "plain|") +
                            (via ? via->host + ":" + std::to_string(via->port) : "") + "|" + host + ":" +
                            std::to_string(port);
  Link& link = c.link;
  if (link.fd >= 0 && (link.route != route || !stillOpen(link))) link.reset();
  bool reused = link.fd >= 0;
  Wire io(link, limits);
  std::optional<Error> failure;

  // Sets the link up: the socket, the proxy's tunnel, the TLS handshake.
  auto setUp = [&]() -> bool {
    limits.connecting = true;
    auto fd = via ? openSocket(via->host, via->port, "proxy", limits) : openSocket(c.server, port, "server", limits);
    if (!fd) {
      failure = fd.error();
      return false;
    }
    link.fd = *fd;
    if (via && tls) {
      // CONNECT host:port: the proxy's answer has no body when it agrees.
      const std::string authority = host + ":" + std::to_string(port);
      std::string ask = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
      if (!session.agent.empty()) ask += "User-Agent: " + session.agent + "\r\n";
      if (!via->credentials.empty()) ask += "Proxy-Authorization: " + via->credentials + "\r\n";
      ask += "\r\n";
      size_t accepted = 0;
      if (!io.writeAll(ask, failure, accepted)) return false;
      struct Ignore final : ReplySink {
        bool head(const ReplyHead&) override { return true; }
        bool body(std::string_view) override { return true; }
      } ignore;
      ReplyParser answer(true);
      bool extraBytes = false;
      while (!answer.done() && !answer.failed()) {
        const long n = io.readSome(c.buffer.get(), kReceiveBuffer, failure);
        if (n < 0) return false;
        if (n == 0) {
          answer.finish();
          break;
        }
        const std::string_view piece(c.buffer.get(), static_cast<size_t>(n));
        extraBytes = answer.feed(piece, ignore) != piece.size() && answer.done();
      }
      if (answer.failed()) {
        failure = Error(kCannotConnect, "the proxy's answer to the tunnel: " + answer.problem());
        return false;
      }
      if (answer.head().status / 100 != 2) {
        failure =
            Error(kCannotConnect, "the proxy refused the tunnel with status " + std::to_string(answer.head().status));
        return false;
      }
      if (extraBytes) {
        // The server speaks first in no TLS handshake: these bytes came from the proxy.
        failure = Error(kCannotConnect, "the proxy sent bytes after agreeing to the tunnel");
        return false;
      }
    }
    if (tls && !io.handshake(settings.caFile, c.server, failure)) return false;
    link.route = route;
    limits.connected();
    return true;
  };

  size_t accepted = 0;
  bool written = false;
  for (int attempt = 0; attempt < 2 && !written; ++attempt) {
    if (link.fd < 0 && !setUp()) {
      link.reset();
      break;
    }
    limits.connected();
    accepted = 0;
    written = io.writeAll(wire, failure, accepted) && (rest.empty() || io.writeAll(rest, failure, accepted));
    if (!written) {
      // A kept-alive link the server closed before taking a byte of the request: the request is sent once,
      // on a new connection. Once the server may have received any of it, it is never sent again.
      const bool retry = reused && accepted == 0 && failure && failure->code == kConnectionAborted;
      link.reset();
      reused = false;
      if (!retry) break;
      failure.reset();
    }
  }

  // The reply.
  ReplyParser parser(head);
  Collector collector(*r, c);
  bool extra = false;  // bytes after the reply: the link cannot carry another request
  uint64_t received = 0;
  if (written) {
    while (!parser.done() && !parser.failed() && !parser.stopped()) {
      const long n = io.readSome(c.buffer.get(), c.bufferSize, failure);
      if (n < 0) break;
      if (n == 0) {
        parser.finish();
        break;
      }
      const bool full = static_cast<size_t>(n) == c.bufferSize;
      limits.activity();
      received += static_cast<uint64_t>(n);
      const std::string_view piece(c.buffer.get(), static_cast<size_t>(n));
      if (parser.feed(piece, collector) != piece.size() && parser.done()) extra = true;
      if (full && c.bufferSize < kLargeReceiveBuffer && !parser.done()) {
        c.buffer.reset(new char[kLargeReceiveBuffer]);
        c.bufferSize = kLargeReceiveBuffer;
      }
    }
    if (!failure && parser.failed()) {
      if (!parser.cutByClose()) {
        failure = Error(kTransferFailed, "the reply is malformed: " + parser.problem());
      } else if (received == 0 && reused) {
        failure = Error(kConnectionAborted,
                        "the connection closed without a reply; the request is not sent "
                        "again, since the server may have received it");
      } else {
        failure = Error(kConnectionAborted, parser.problem());
      }
    }
    if (!failure && parser.stopped()) failure = collector.stopReason();
  }
  const bool closeAsked = std::any_of(r->headers.begin(), r->headers.end(), [](const auto& hd) {
    return text::equalNoCase(hd.first, "Connection") && text::equalNoCase(trim(hd.second), "close");
  });
  if (failure || !parser.done() || !parser.head().keepAlive || extra || closeAsked) link.reset();

  if (!parser.headDone()) {
    r->body.clear();
    if (!failure) failure = Error(kTransferFailed, "no status line in the reply");
    return Error(failure->code, what + ": " + failure->text());
  }
  r->sent = true;
  r->status = parser.head().status;
  if (failure) r->cut = Error(failure->code, what + ": " + failure->text());
  return success();
}

Result<uint32_t> status(Handle request) {
  auto r = find<Request>(request);
  if (!r) return badHandle(request, "request", "query the status");
  std::lock_guard<std::mutex> lock(r->mutex);
  if (!r->sent) return Error(errc::kBadParameter, "cannot query the status of a request that was not sent");
  return r->status;
}

namespace {

// Runs take(request, fail) on the sent request of a handle, under its lock; an unknown handle or a request not
// sent is an error (into *error when given), as is whatever take passes to fail.
template <typename Take>
ReadStatus withSentRequest(Handle request, Error* error, Take&& take) {
  auto fail = [&](Error e) {
    if (error) *error = std::move(e);
    return ReadStatus::Error;
  };
  auto r = find<Request>(request);
  if (!r) return fail(badHandle(request, "request", "read the reply"));
  std::lock_guard<std::mutex> lock(r->mutex);
  if (!r->sent) return fail(Error(errc::kBadParameter, "cannot read the reply of a request that was not sent"));
  return take(*r, fail);
}

}  // namespace

ReadStatus read(Handle request, std::span<char> buffer, size_t& got, Error* error) {
  got = 0;
  return withSentRequest(request, error, [&](Request& r, auto& fail) {
    if (buffer.empty()) return fail(Error(errc::kBadParameter, "cannot read the reply into an empty buffer"));
    if (r.position < r.body.size()) {
      got = std::min(buffer.size(), r.body.size() - r.position);
      std::copy_n(r.body.data() + r.position, got, buffer.data());
      r.position += got;
      return ReadStatus::Data;
    }
    if (r.cut) return fail(*r.cut);
    return ReadStatus::End;
  });
}

ReadStatus readAll(Handle request, std::string& out, Error* error) {
  return withSentRequest(request, error, [&](Request& r, auto& fail) {
    if (r.position == 0) {
      out = std::move(r.body);
    } else {
      out.assign(r.body, std::min(r.position, r.body.size()));
    }
    r.body = std::string();
    r.position = 0;
    if (r.cut) return fail(*r.cut);
    return ReadStatus::End;
  });
}

void close(Handle handle) {
  Table& t = table();
  Item item;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.items.find(static_cast<uint32_t>(handle));
    if (it == t.items.end()) return;
    item = std::move(it->second);
    t.items.erase(it);
  }
  // item is released here, outside the table's lock (a connection's cleanup may take a while).
}

Result<ProxySetting> queryProxySetting() {
  if (hooks().failProxyQuery) return Error(errc::kReadFault, "cannot query the proxy setting: failure set by a test");
  return preconfigured();
}

namespace testing {

void observeRequests(std::function<void(const ObservedRequest&)> fn) {
  TestHooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.observer = std::move(fn);
}

void plainForSecure(bool on) { hooks().plainForSecure = on; }

void failProxyQuery(bool on) { hooks().failProxyQuery = on; }

void limitSpoolSpace(uint64_t bytes) { hooks().spoolLimit = bytes; }

void useResolver(Resolver resolver) {
  TestHooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.resolver = std::move(resolver);
}

void finishLookups() {
  LookupThreads& t = lookupThreads();
  std::unique_lock<std::mutex> lock(t.mutex);
  t.ended.wait(lock, [&] { return t.running == 0; });
}

}  // namespace testing
}  // namespace platform::http
