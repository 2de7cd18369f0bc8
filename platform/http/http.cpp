#include "platform/http/http.h"

// The client library is called through pointers taken from it when first needed (below), so its own checking
// macros around curl_easy_setopt are left out.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <variant>

#include "platform/base/env.h"
#include "platform/base/reset.h"
#include "platform/base/text.h"
#include "platform/registry/settings.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;

// ---- process-wide state -------------------------------------------------------------------------------------

// The client library (libcurl) and the libraries it needs (TLS, name look-up, Kerberos, LDAP…) are loaded when
// the first connection is made, not when a program that may never go online starts: they are a large share of
// a program's start-up. preload() starts the loading on a thread of its own, so a program that knows it is about
// to go online (NimboDesk while its start timer runs) does not wait for it then.
struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM*) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multi_perform)(CURLM*, int*) = nullptr;
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM*, int*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool started = false;
  std::string problem;  // why it did not start
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

void loadCurl(Curl& c) {
  // Never unloaded: the library keeps threads and handlers of its own (and its TLS library's) while the process
  // lives.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    c.problem = std::string("cannot load ") + kCurlLibrary + ": " + (why ? why : "unknown reason");
    return;
  }
  bool missing = false;
  auto take = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (!fn && !missing) {
      missing = true;
      c.problem = std::string(kCurlLibrary) + " has no " + name;
    }
  };
  take(c.global_init, "curl_global_init");
  take(c.easy_init, "curl_easy_init");
  take(c.easy_cleanup, "curl_easy_cleanup");
  take(c.easy_setopt, "curl_easy_setopt");
  take(c.easy_getinfo, "curl_easy_getinfo");
  take(c.easy_strerror, "curl_easy_strerror");
  take(c.multi_init, "curl_multi_init");
  take(c.multi_cleanup, "curl_multi_cleanup");
  take(c.multi_add_handle, "curl_multi_add_handle");
  take(c.multi_remove_handle, "curl_multi_remove_handle");
  take(c.multi_perform, "curl_multi_perform");
  take(c.multi_poll, "curl_multi_poll");
  take(c.multi_info_read, "curl_multi_info_read");
  take(c.slist_append, "curl_slist_append");
  take(c.slist_free_all, "curl_slist_free_all");
  if (missing) return;
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    c.problem = std::string(kCurlLibrary) + " did not initialise";
    return;
  }
  c.started = true;
}

std::once_flag curlOnce;
Curl& curlState() {
  static Curl c;
  return c;
}
// The loaded library; its `started` says whether it can be used. Waits for a preload under way.
const Curl& curl() {
  std::call_once(curlOnce, [] { loadCurl(curlState()); });
  return curlState();
}

bool libraryStarted() { return curl().started; }

// The preload's thread, joined when the process ends (a load under way finishes first).
struct Preloader {
  std::mutex mutex;
  std::thread thread;
  ~Preloader() {
    std::lock_guard lock(mutex);
    if (thread.joinable()) thread.join();
  }
};
Preloader& preloader() {
  static Preloader p;
  return p;
}

struct TestHooks {
  std::mutex mutex;
  std::function<void(const testing::ObservedRequest&)> observer;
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

struct Connection {
  std::shared_ptr<const Session> session;
  std::string server;
  uint16_t port = 0;
  std::mutex mutex;  // one exchange at a time on the client below
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // owns the connection cache, so keep-alive spans requests
  ~Connection() {
    if (multi) curl().multi_cleanup(multi);
    if (easy) curl().easy_cleanup(easy);
  }
};

struct Request {
  std::shared_ptr<Connection> connection;
  std::string verb;
  std::string object;
  bool secure = false;
  std::vector<std::pair<std::string, std::string>> headers;  // added ones, in order
  size_t maxReply = kMaxReplyBytes;  // the reply bytes kept
  int spoolFd = -1;                  // the reply goes into this file instead, when not -1
  std::mutex mutex;
  // The reply of the last send.
  bool sent = false;
  uint32_t status = 0;
  std::string body;
  size_t position = 0;
  std::optional<Error> cut;  // why the reply ended early, when it did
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
}
[[maybe_unused]] const bool kRegistered = (platform::testing::addResetHook(&resetForTests), true);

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

// A bypass list in the client library's form: names separated by ','.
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

// ---- one exchange -----------------------------------------------------------------------------------------

// What the client library's callbacks share during one send.
struct Transfer {
  CURL* easy = nullptr;
  std::string* body = nullptr;
  bool sized = false;  // the body's block was reserved from the reply's Content-Length
  size_t cap = kMaxReplyBytes;
  bool overCap = false;
  // A reply spooled into a file: the bytes written, the announced length (-1 unknown), the space that was
  // free, and why writing stopped (full disk, or another write error's errno).
  int spoolFd = -1;
  uint64_t spooled = 0;
  int64_t announced = -1;
  uint64_t spoolFree = 0;
  bool spoolFull = false;
  int spoolErrno = 0;
  bool started = false;  // the request is about to go out (connection set up)
  bool resendRefused = false;  // the client library wanted to send the request a second time
  Clock::time_point lastActivity;
  curl_off_t lastSent = 0;
};

// The space free for a spooled reply: the file system's room for unprivileged writers, or the test's limit.
uint64_t spoolSpace(int fd) {
  if (const uint64_t limit = hooks().spoolLimit; limit != 0) return limit;
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return UINT64_MAX;  // unknown: the writes will tell
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Appends a piece of a spooled reply to its file; 0 (stopping the transfer) when it does not fit or a write
// fails, with the reason kept for the text.
size_t spoolBody(Transfer& t, const char* data, size_t n) {
  if (!t.sized) {
    t.sized = true;
    t.spoolFree = spoolSpace(t.spoolFd);
    curl_off_t length = -1;
    if (t.easy && curl().easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      t.announced = length;
    }
    // Refused before a byte is written: a reply the disk cannot hold would only fill it.
    if (t.announced > 0 && static_cast<uint64_t>(t.announced) > t.spoolFree) {
      t.spoolFull = true;
      return 0;
    }
  }
  if (hooks().spoolLimit != 0 && t.spooled + n > t.spoolFree) {
    t.spoolFull = true;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(t.spoolFd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        t.spoolFull = true;
      } else {
        t.spoolErrno = w < 0 ? errno : EIO;
      }
      t.spooled += done;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t.spooled += n;
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (!t) return 0;
  t->lastActivity = Clock::now();
  if (t->spoolFd >= 0) return spoolBody(*t, data, n);
  if (!t->sized) {
    // The first bytes of the body: its announced length (up to the bound) is reserved once, so a large reply
    // is never moved as it grows. Without a Content-Length the text grows geometrically.
    t->sized = true;
    curl_off_t length = -1;
    if (t->easy && curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      t->body->reserve(std::min(static_cast<size_t>(length), t->cap));
    }
  }
  size_t room = t->cap - std::min(t->cap, t->body->size());
  if (n > room) {
    t->body->append(data, room);
    t->overCap = true;
    return 0;  // stops the transfer
  }
  t->body->append(data, n);
  return n;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
  if (!user) return 0;
  static_cast<Transfer*>(user)->lastActivity = Clock::now();
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  if (!t) return 0;
  if (sent != t->lastSent) {
    t->lastSent = sent;
    t->lastActivity = Clock::now();
  }
  return 0;
}

int onPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t) return CURL_PREREQFUNC_OK;
  if (t->started) {
    // The client library is about to send the request again on a new connection, the kept-alive one having
    // closed without a reply. The server may have received and applied it already: a request is never sent
    // twice, the exchange fails instead.
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->started = true;
  t->lastActivity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

uint32_t codeOf(CURLcode c, const Transfer& t) {
  switch (c) {
    case CURLE_OPERATION_TIMEDOUT:
      return errc::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return kCannotConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kSecureFailure;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return kConnectionAborted;
    case CURLE_WRITE_ERROR:
      if (t.spoolFull) return errc::kDiskFull;
      if (t.spoolErrno != 0) return errc::kWriteFault;
      return t.overCap ? errc::kNotEnoughMemory : kTransferFailed;
    default:
      return kTransferFailed;
  }
}

bool prepareClient(Connection& c) {
  c.easy = curl().easy_init();
  c.multi = curl().multi_init();
  if (!c.easy || !c.multi) return false;
  CURL* e = c.easy;
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_COOKIEFILE, "");  // in-memory cookies, kept while the connection lives
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  const Settings& s = settings();
  if (!s.caFile.empty()) curl().easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl().easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl().easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrerequest);
  return true;
}

std::string hostForUrl(const std::string& server) {
  return server.find(':') != std::string::npos ? "[" + server + "]" : server;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl().slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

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

void preload() {
  (void)curlState();  // made before the preloader, so it outlives the thread that fills it
  Preloader& p = preloader();
  std::lock_guard lock(p.mutex);
  if (p.thread.joinable()) return;
  p.thread = std::thread([] { (void)curl(); });
}

void finishPreload() {
  Preloader& p = preloader();
  std::lock_guard lock(p.mutex);
  if (p.thread.joinable()) p.thread.join();
}

Result<Handle> connect(Handle session, std::string_view server, uint16_t port) {
  auto s = find<Session>(session);
  if (!s) return badHandle(session, "internet session", "connect");
  std::string what = "cannot connect to '" + std::string(server) + "'";
  if (server.empty()) return Error(errc::kBadParameter, what + ": no server name");
  if (!libraryStarted()) {
    return Error(errc::kInitFailed, what + ": the HTTP client library did not start (" + curl().problem + ")");
  }
  auto c = std::make_shared<Connection>();
  c->session = s;
  c->server = std::string(server);
  c->port = port;
  if (!prepareClient(*c)) return Error(errc::kInitFailed, what + ": the HTTP client library did not start");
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

  // A name that cannot be a host would change the meaning of the URL built below; like any unknown name it
  // fails here, when the network would be asked, not in connect().
  if (hasControl(c.server) || c.server.find_first_of(" /?#@[]\\%") != std::string::npos) {
    return Error(kNameNotResolved, "cannot send " + r->verb + " to '" + c.server + "': not a host name or address");
  }
  const bool tls = r->secure && !h.plainForSecure;
  const uint16_t defaultPort = r->secure ? 443 : 80;
  const uint16_t port = c.port ? c.port : defaultPort;
  const std::string host = hostForUrl(c.server);
  const std::string hostField = port == defaultPort ? host : host + ":" + std::to_string(port);
  const std::string suffix = "://" + host + ":" + std::to_string(port) + r->object;
  const std::string url = (tls ? "https" : "http") + suffix;
  const std::string shownUrl = (r->secure ? "https" : "http") + suffix;
  const bool head = text::equalNoCase(r->verb, "HEAD");
  const std::string what = "cannot send " + r->verb + " " + shownUrl;

  // Header lines: Host and User-Agent unless added, the added ones, and the client's own defaults removed.
  auto added = [&](std::string_view name) {
    return std::any_of(r->headers.begin(), r->headers.end(),
                       [&](const auto& hd) { return text::equalNoCase(hd.first, name); });
  };
  std::vector<std::pair<std::string, std::string>> lines;
  if (!added("Host")) lines.emplace_back("Host", hostField);
  if (!added("User-Agent") && !session.agent.empty()) lines.emplace_back("User-Agent", session.agent);
  lines.insert(lines.end(), r->headers.begin(), r->headers.end());
  Slist list;
  bool listOk = true;
  for (const auto& [name, value] : lines) {
    // "Name;" sends an empty value ("Name:" would remove the header).
    listOk = listOk && append(list, value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Content-Type", "Expect", "Proxy-Connection"}) {
    if (!added(name)) listOk = listOk && append(list, std::string(name) + ":");
  }
  if (!listOk) return Error(errc::kNotEnoughMemory, what + ": out of memory");

  std::function<void(const testing::ObservedRequest&)> observer;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    observer = h.observer;
  }
  if (observer) {
    testing::ObservedRequest seen{r->verb, shownUrl, lines};
    if (!head) seen.headers.emplace_back("Content-Length", std::to_string(body.size()));
    observer(seen);
  }

  std::string proxy;
  std::string noProxy;
  if (session.access == Access::Proxy) {
    proxy = pickProxy(session.proxy, r->secure);
    noProxy = noProxyList(session.bypass);
  } else if (session.access == Access::Preconfig) {
    ProxySetting p = preconfigured();
    proxy = pickProxy(p.proxy, r->secure);
    noProxy = noProxyList(p.bypass);
  }

  std::string requestBody(body);
  r->sent = false;
  r->status = 0;
  r->body.clear();
  r->position = 0;
  r->cut.reset();
  Transfer t;
  t.easy = c.easy;
  t.body = &r->body;
  t.cap = r->maxReply;
  t.spoolFd = r->spoolFd;
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* e = c.easy;
  curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->verb.c_str());
  if (head) {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl().easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, requestBody.c_str());
  }
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  // Always set both, so the client library never picks a proxy from the environment by itself.
  curl().easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl().easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<uint32_t>(settings.connectTimeoutMs, 1)));
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl().easy_setopt(e, CURLOPT_PREREQDATA, &t);

  // Drive the exchange ourselves so that silence and the whole exchange are measured to the millisecond.
  const auto silence = std::chrono::milliseconds(std::max<uint32_t>(settings.receiveTimeoutMs, 1));
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<uint32_t>(settings.exchangeTimeoutMs, 1));
  CURLcode result = CURLE_OK;
  bool timedOut = false;
  bool overDeadline = false;
  if (curl().multi_add_handle(c.multi, e) != CURLM_OK) {
    curl().easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    return Error(errc::kInitFailed, what + ": the HTTP client library refused the transfer");
  }
  t.lastActivity = Clock::now();
  for (;;) {
    int running = 0;
    if (curl().multi_perform(c.multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* msg = curl().multi_info_read(c.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    int waitMs = 100;
    const auto now = Clock::now();
    if (now >= deadline) {
      overDeadline = true;
      break;
    }
    waitMs = static_cast<int>(std::min<long long>(
        waitMs, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    if (t.started) {
      auto quiet = Clock::now() - t.lastActivity;
      if (quiet >= silence) {
        timedOut = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(silence - quiet).count() + 1;
      waitMs = static_cast<int>(std::min<long long>(waitMs, left));
    }
    curl().multi_poll(c.multi, nullptr, 0, waitMs, nullptr);
  }
  curl().multi_remove_handle(c.multi, e);  // a transfer still running is abandoned with its connection
  // Nothing of this exchange may be reached once it is over.
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl().easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  for (CURLoption o : {CURLOPT_WRITEDATA, CURLOPT_HEADERDATA, CURLOPT_XFERINFODATA, CURLOPT_PREREQDATA}) {
    curl().easy_setopt(e, o, nullptr);
  }

  long code = 0;
  curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  std::optional<Error> failure;
  if (overDeadline) {
    failure = Error(errc::kTimeout, what + ": the exchange did not complete within " +
                                        std::to_string(settings.exchangeTimeoutMs) + " ms");
  } else if (timedOut) {
    failure = Error(errc::kTimeout, what + ": no data for " + std::to_string(settings.receiveTimeoutMs) + " ms");
  } else if (t.resendRefused) {
    failure = Error(kConnectionAborted, what + ": the connection closed without a reply; the request is not sent "
                                               "again, since the server may have received it");
  } else if (result != CURLE_OK) {
    std::string reason = errorText[0] ? errorText : curl().easy_strerror(result);
    if (t.overCap) reason = "the reply is larger than " + std::to_string(t.cap) + " bytes";
    if (t.spoolFull) {
      reason = "the reply of " +
               (t.announced > 0 ? std::to_string(t.announced) : "more than " + std::to_string(t.spooled)) +
               " bytes does not fit the " + std::to_string(t.spoolFree) + " bytes free on the disk";
    } else if (t.spoolErrno != 0) {
      reason = "the reply could not be written to its file after " + std::to_string(t.spooled) +
               " bytes: " + std::strerror(t.spoolErrno);
    }
    failure = Error(codeOf(result, t), what + ": " + reason);
  }
  if (code <= 0) {
    r->body.clear();
    if (!failure) failure = Error(kTransferFailed, what + ": no status line in the reply");
    return std::move(*failure);
  }
  r->sent = true;
  r->status = static_cast<uint32_t>(code);
  r->cut = std::move(failure);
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

}  // namespace testing
}  // namespace platform::http
