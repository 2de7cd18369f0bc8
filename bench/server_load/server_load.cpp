// The CAP server stand-in under load, on loopback: 200 clients at once, each on its own kept-alive connection
// signing in, fetching its 100 contacts and putting 100 new ones (three gate requests), while 16 idle
// connections and 16 slow ones (a head one byte every 100 ms) are held open. Prints requests per second, the
// median and 99th percentile request latency, the clients served and the server's peak resident set.
//
// The server runs in a child process (forked before any thread starts), so its peak resident set is its own.
// Bounded in count and time: a fixed number of clients and requests, and every socket read gives up after 10 s.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/nimbo/fixture.h"
#include "outside/nimbo/server.h"
#include "platform/base/db.h"
#include "platform/base/db_cache.h"
#include "platform/base/home.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each client is one thread with one connection, and it signs in as "user<c>". The seeding loop
// creates accounts for this same range, so every client has an account with kContacts contacts.
constexpr int kClients = 200;
constexpr int kContacts = 100;
constexpr int kIdle = 16;
constexpr int kSlow = 16;
// The class byte that fetch and put send. It matches the class the fixture seeds, so a fetch
// returns the seeded contacts.
constexpr int kContactClass = 3;
// The name is sent through s8, so its length must fit in the one-byte prefix.
const std::string kClient = "Nimbo Desktop Client";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "server_load_bench: %s\n", what.c_str());
  std::exit(2);
}

// ---- Request messages: an operation byte, a big-endian length, the payload.

void u8(std::string& out, unsigned v) { out += static_cast<char>(v & 0xff); }
// Writes the high byte first. For example, 0x1234 becomes 0x12 then 0x34; u8 keeps only the low 8
// bits of each.
void u16(std::string& out, unsigned v) { u8(out, v >> 8), u8(out, v); }
void u32(std::string& out, uint32_t v) { u16(out, v >> 16), u16(out, v); }
// The length prefix is a single byte, so callers keep these strings under 256 bytes. s16 allows up
// to 65535.
void s8(std::string& out, std::string_view s) { u8(out, static_cast<unsigned>(s.size())), out += s; }
void s16(std::string& out, std::string_view s) { u16(out, static_cast<unsigned>(s.size())), out += s; }

// Adds a 5-byte header in front of the payload. For example, op 48 with a 10-byte payload gives
// 48, 00 00 00 0A, then the payload.
std::string message(unsigned op, const std::string& payload) {
  std::string out;
  u8(out, op);
  u32(out, static_cast<uint32_t>(payload.size()));
  return out + payload;
}

// The password "pw" is the one the fixture gives every seeded account. readReply checks the first
// byte of this message's reply payload.
std::string signIn(const std::string& user) {
  std::string p;
  u8(p, 0);  // assign
  s8(p, user);
  s16(p, "pw");
  u16(p, 4), u16(p, 0), u16(p, 1);
  s16(p, "");
  return message(52, p);
}

std::string fetch() {
  std::string p;
  s8(p, kClient);
  s8(p, std::string(1, static_cast<char>(kContactClass)));
  u32(p, 0);
  return message(48, p);
}

// Builds one op-49 message followed by kContacts op-1 messages, all concatenated into one request
// body. Each id includes the client and the index (client 7, contact 3 gives "{L-7-3}"), so no two
// clients put the same id.
std::string put(int client) {
  std::string p;
  s8(p, kClient);
  s8(p, std::string(1, static_cast<char>(kContactClass)));
  std::string out = message(49, p);
  for (int i = 0; i < kContacts; ++i) {
    std::string add;
    u32(add, 0);
    s8(add, "{L-" + std::to_string(client) + "-" + std::to_string(i) + "}");
    add += "\"Family-Name\":\"Put " + std::to_string(i) + "\";\"Given-Name\":\"Client " + std::to_string(client) +
           "\";\"E-Mail-Work\":\"put." + std::to_string(i) + "@example.com\";";
    out += message(1, add);
  }
  return out;
}

// Content-Length counts the "CAP:" prefix as well. For example, 20 bytes of messages give a length
// of 24.
std::string gatePost(const std::string& messages) {
  const std::string body = "CAP:" + messages;
  return "POST /cap HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: VoVoriro\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- Sockets.

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // With these timeouts, a stalled recv or send fails after 10 s. readReply and sendAll then
  // return false instead of blocking the client thread forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the caller gets -1. A client treats that as not served; the idle and slow lists
  // keep it as an entry.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may write only part of the data, so this loops until all of it is out. MSG_NOSIGNAL turns a
// peer that has closed into an error instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one reply with a Content-Length; true for a 200 whose body is "CAP:" with the sign-in accepted.
bool readReply(int fd, std::string& buf) {
  size_t headEnd;
  char tmp[65536];
  // buf may still hold bytes left over from the previous reply on this connection, so the head is
  // looked for before any new read.
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  const size_t cl = buf.find("Content-Length: ");
  // The header must lie inside the head, not in a body. The match is exact and case-sensitive.
  if (cl == std::string::npos || cl > headEnd) return false;
  // 16 is the length of "Content-Length: ", so strtoul starts at the first digit.
  const size_t length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  while (buf.size() < headEnd + 4 + length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  // The body starts with "CAP:" (4 bytes), then the first message's op byte and 4-byte length (5
  // bytes). Offset 9 is therefore the first payload byte of the reply to the sign-in that opens
  // every request.
  const bool ok = buf.starts_with("HTTP/1.1 200 ") && buf.compare(headEnd + 4, 4, "CAP:") == 0 &&
                  length > 9 && buf[headEnd + 4 + 9] == 0;  // the sign-in status byte
  // Removes only this reply, so any bytes of a following reply stay in buf.
  buf.erase(0, headEnd + 4 + length);
  return ok;
}

// ---- The server's process.

struct ServerProcess {
  pid_t pid = -1;
  int control = -1;  // closed by the parent to stop the server
  int report = -1;   // the port, then the peak resident set in KiB
};

// Two pipes connect the processes. The child starts the server, writes its port as a long, and
// blocks until the parent closes the control pipe. It then stops the server and writes its peak
// resident set. The parent keeps the write end of the control pipe and the read end of the report
// pipe.
ServerProcess forkServer(const std::string& home) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    int status = 0;
    {
      platform::setStatementCaching(true);  // as nimbo-server runs
      outside::nimbo::Server server{platform::Home(home)};
      // Port 0 lets the system choose a free port, and start returns the one bound. A failure
      // exits the child before the port is written, so the parent's read gets end of file.
      auto port = server.start("127.0.0.1:0");
      if (!port) die(port.error().text());
      const long p = *port;
      if (::write(fromChild[1], &p, sizeof p) != sizeof p) status = 1;
      char b;
      // read returns 0 once the parent closes the control pipe, or -1 on an error. Either one ends
      // the wait.
      while (::read(toChild[0], &b, 1) > 0) {
      }
      server.stop();
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is the process's peak in KiB. The child is forked before any benchmark
    // thread exists, so this figure covers the server alone.
    const long peak = ru.ru_maxrss;
    if (::write(fromChild[1], &peak, sizeof peak) != sizeof peak) status = 1;
    ::_exit(status);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  return {pid, toChild[1], fromChild[0]};
}

void BM_ServerUnderLoad(benchmark::State& state) {
  char pattern[] = "/tmp/server-load-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
  const std::string home = pattern;
  {
    // Accounts and their contacts, seeded in one transaction before the server starts.
    outside::nimbo::Fixture fx{platform::Home(home)};
    if (auto s = fx.status(); !s) die(s.error().text());
    auto tx = platform::Transaction::begin(fx.control().db());
    if (!tx) die(tx.error().text());
    // 200 accounts with 100 contacts each makes 20,000 seeded contacts, all in the one transaction
    // committed below.
    for (int c = 0; c < kClients; ++c) {
      const std::string user = "user" + std::to_string(c);
      if (auto a = fx.addAccount(user, "pw"); !a) die(a.error().text());
      for (int i = 0; i < kContacts; ++i) {
        auto id = fx.seed(user, kContactClass,
                          {{"Family-Name", "Family " + std::to_string(i % 97)},
                           {"Given-Name", "Person " + std::to_string(i)},
                           {"E-Mail-Work", "person." + std::to_string(i) + "@example.com"},
                           {"NOTE", "Met at the spring fair; prefers mail."}});
        if (!id) die(id.error().text());
      }
    }
    if (auto cm = tx->commit(); !cm) die(cm.error().text());
  }
  // The fixture's scope has ended and no thread has started yet, so the fork copies a
  // single-threaded process.
  ServerProcess server = forkServer(home);
  long port = 0;
  // Blocks until the child reports its port. If the child exits first, read returns 0 and the
  // benchmark stops.
  if (::read(server.report, &port, sizeof port) != sizeof port) die("the server did not start");

  for (auto _ : state) {
    // The idle and the slow connections, held for the whole run.
    std::vector<int> idle, slow;
    for (int i = 0; i < kIdle; ++i) idle.push_back(connectTo(static_cast<uint16_t>(port)));
    for (int i = 0; i < kSlow; ++i) slow.push_back(connectTo(static_cast<uint16_t>(port)));
    std::atomic<bool> done{false};
    // Every 100 ms, sends the next single byte of a sign-in request to each slow connection. The
    // sleep is split into 10 ms steps that check done, so the thread stops soon after the clients
    // finish.
    std::thread slowSender([&] {
      const std::string head = gatePost(signIn("user0"));
      for (size_t at = 0; !done && at < head.size(); ++at) {
        // Send results are ignored, so a failed or closed connection does not end the loop.
        for (int fd : slow) (void)::send(fd, head.data() + at, 1, MSG_NOSIGNAL);
        for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });

    std::mutex mu;
    std::vector<double> latencies;  // ms
    std::vector<double> byKind[3];  // sign-in, fetch, put
    std::atomic<int> served{0};
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        const std::string user = "user" + std::to_string(c);
        // Every request begins with a sign-in, so readReply's status check applies to all three.
        // Their order matches the indexes of byKind.
        const std::string requests[] = {gatePost(signIn(user)), gatePost(signIn(user) + fetch()),
                                        gatePost(signIn(user) + put(c))};
        std::vector<double> mine;
        int fd = connectTo(static_cast<uint16_t>(port));
        bool ok = fd >= 0;
        std::string buf;
        for (const std::string& r : requests) {
          // After a failure the remaining requests are not sent. mine then holds fewer than three
          // times, and the byKind vectors can end up with different sizes.
          if (!ok) break;
          const auto t0 = Clock::now();
          ok = sendAll(fd, r) && readReply(fd, buf);
          // The time is recorded even when the request failed, so failures count in the latency
          // figures and in requests_per_s.
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        if (fd >= 0) ::close(fd);
        // Only clients whose three requests all succeeded are counted.
        if (ok) ++served;
        std::lock_guard lock(mu);
        // Each client merges its times once under the lock, which keeps contention to one lock per
        // client.
        latencies.insert(latencies.end(), mine.begin(), mine.end());
        for (size_t k = 0; k < mine.size(); ++k) byKind[k].push_back(mine[k]);
      });
    }
    for (auto& t : clients) t.join();
    // The elapsed time is taken before the slow sender is stopped, so waiting for it to end is not
    // counted.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    slowSender.join();
    for (int fd : idle) ::close(fd);
    for (int fd : slow) ::close(fd);

    auto quantile = [](std::vector<double>& v, double q) {
      std::sort(v.begin(), v.end());
      // Sorts v in place and takes index floor(q·n), clamped to the last element. With 600 times,
      // q 0.99 gives index 594 and q 0.5 gives index 300.
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    auto at = [&](double q) { return quantile(latencies, q); };
    state.counters["clients_served"] = served.load();
    state.counters["requests_per_s"] = static_cast<double>(latencies.size()) / seconds;
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    std::printf("%d of %d clients served (%d idle and %d slow connections held); %zu requests in %.2f s: "
                "%.0f requests/s, latency p50 %.1f ms, p99 %.1f ms\n",
                served.load(), kClients, kIdle, kSlow, latencies.size(), seconds,
                static_cast<double>(latencies.size()) / seconds, at(0.50), at(0.99));
    const char* kinds[] = {"sign-in", "fetch of 100", "put of 100"};
    for (int k = 0; k < 3; ++k) {
      std::printf("  %-12s p50 %.1f ms, p99 %.1f ms\n", kinds[k], quantile(byKind[k], 0.50), quantile(byKind[k], 0.99));
    }
  }

  ::close(server.control);
  long peakKb = 0;
  if (::read(server.report, &peakKb, sizeof peakKb) != sizeof peakKb) die("the server reported no peak");
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  ::close(server.report);
  // KiB divided by 1024 gives MiB.
  state.counters["server_peak_rss_mb"] = static_cast<double>(peakKb) / 1024.0;
  std::printf("server peak RSS %.1f MB\n", static_cast<double>(peakKb) / 1024.0);
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing.
  fs::remove_all(home, ec);
}

}  // namespace

// The body runs exactly once. Real time is used because the work happens in other threads and in
// the child process, not in the timing thread.
BENCHMARK(BM_ServerUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
