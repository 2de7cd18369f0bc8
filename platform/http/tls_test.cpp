// HTTPS against a real TLS server on the loopback (openssl s_server with a certificate made when the test runs):
// the client checks both the certificate's issuer and the host name it was made for, and a refused certificate
// is a failed exchange (kSecureFailure, naming the URL) with no status, never a reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/fs.h"
#include "platform/base/process.h"
#include "platform/http/http.h"
#include "platform/registry/settings.h"
#include "testing/home.h"

namespace {

namespace http = platform::http;
using ::testing::PlatformHomeTest;
using ::testing::runShell;

// A certificate for `names` (the subjectAltName list, e.g. "IP:127.0.0.1"), signed by itself, and the TLS
// server presenting it on an ephemeral port of 127.0.0.1; the server answers any GET with its status page.
class TlsServer {
 public:
  TlsServer(const std::string& folder, const std::string& names) : cert_(folder + "/cert.pem") {
    const std::string key = folder + "/key.pem";
    const auto made = runShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-subj /CN=nimbo-test -addext 'subjectAltName=" + names + "' -keyout '" + key +
                               "' -out '" + cert_ + "'");
    EXPECT_EQ(made.status, 0) << made.out;
    const std::string log = folder + "/s_server.out";
    auto started = platform::process::start(
        "/bin/sh", "sh -c \"exec openssl s_server -accept 127.0.0.1:0 -www -cert '" + cert_ + "' -key '" + key +
                       "' > '" + log + "' 2>&1\"",
        platform::process::kShowDefault, false);
    EXPECT_TRUE(started.ok()) << started.error().text();
    if (!started) return;
    server_ = *started;
    // s_server says where it listens ("ACCEPT 127.0.0.1:<port>") once it does.
    EXPECT_TRUE(platform::clock::waitUntil(30000, [&] {
      const std::string text = platform::fs::readFile(log, 1 << 16).valueOr("");
      const size_t at = text.find("ACCEPT 127.0.0.1:");
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      port_ = static_cast<uint16_t>(std::stoul(text.substr(at + 17)));
      return true;
    })) << platform::fs::readFile(log, 1 << 16).valueOr("no output");
  }
  ~TlsServer() {
    if (server_) {
      ::kill(server_->pid(), SIGKILL);
      (void)server_->wait(10000);
    }
  }
  uint16_t port() const { return port_; }
  const std::string& cert() const { return cert_; }

 private:
  std::string cert_;
  std::optional<platform::process::Process> server_;
  uint16_t port_ = 0;
};

// One GET over HTTPS with caFile trusted (empty: the system's store only): the status, or the failure.
struct Outcome {
  bool sent = false;
  uint32_t status = 0;
  platform::Error error;
};
Outcome get(const std::string& host, uint16_t port, const std::string& caFile) {
  platform::Settings s = platform::settings();
  s.caFile = caFile;
  platform::testing::setSettings(s);
  Outcome out;
  auto session = http::open("WrenfieldApp", http::Access::Direct);
  EXPECT_TRUE(session.ok());
  auto connection = http::connect(*session, host, port);
  EXPECT_TRUE(connection.ok());
  auto request = http::openRequest(*connection, "GET", "/", true);
  EXPECT_TRUE(request.ok());
  if (auto sent = http::send(*request, ""); sent) {
    out.sent = true;
    out.status = http::status(*request).valueOr(0);
  } else {
    out.error = sent.error();
  }
  http::close(*request);
  http::close(*connection);
  http::close(*session);
  return out;
}

// A proxy that opens one tunnel: it reads the CONNECT request, connects to the port it names on 127.0.0.1,
// agrees, then relays bytes both ways until either side closes.
class TunnelProxy {
 public:
  TunnelProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    {
      std::lock_guard lock(mutex_);
      for (int fd : {listener_, client_, server_}) {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }
    }
    thread_.join();
    for (int fd : {listener_, client_, server_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  uint16_t port() const { return port_; }
  std::string asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
      std::lock_guard lock(mutex_);
      asked_ = head;
      client_ = client;
      server_ = server;
    }
    const size_t colon = head.find(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(colon == std::string::npos ? 0 : std::stoul(head.substr(colon + 1))));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string agreed = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::send(client, agreed.data(), agreed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(agreed.size())) return;
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
      if (::poll(ends, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!ends[i].revents) continue;
        const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(ends[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int listener_ = -1, client_ = -1, server_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::string asked_;
  std::thread thread_;
};

class HttpTls : public PlatformHomeTest {};

TEST_F(HttpTls, TheCertificatesIssuerAndHostAreBothChecked) {
  struct Row {
    const char* name;
    const char* certifiedFor;  // the names the server's certificate was made for
    const char* host;          // the host the client asks for
    bool trusted;              // the certificate is the client's CaFile
    bool answers;
  };
  const Row rows[] = {
      {"trusted, made for the address asked", "IP:127.0.0.1", "127.0.0.1", true, true},
      {"trusted, made for the name asked", "DNS:localhost", "localhost", true, true},
      {"issuer unknown to the client", "IP:127.0.0.1", "127.0.0.1", false, false},
      {"trusted but made for another host", "DNS:nimbo.example", "127.0.0.1", true, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = root() + "/tls-" + std::to_string(n++);
    std::filesystem::create_directories(folder);
    TlsServer server(folder, row.certifiedFor);
    ASSERT_NE(server.port(), 0);
    const Outcome out = get(row.host, server.port(), row.trusted ? server.cert() : "");
    if (row.answers) {
      EXPECT_TRUE(out.sent) << out.error.text();
      EXPECT_EQ(out.status, 200u);
      continue;
    }
    // A refused certificate: no status came back, so nothing a caller could take for the server's answer.
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(out.error.code, http::kSecureFailure) << out.error.text();
    EXPECT_NE(out.error.text().find("https://" + std::string(row.host) + ":" + std::to_string(server.port())),
              std::string::npos)
        << out.error.text();
  }
}

}  // namespace

namespace {

// Through a proxy, a secure request goes through the tunnel the proxy opens, and the certificate is still
// checked against the server asked for.
TEST_F(HttpTls, ASecureRequestGoesThroughTheProxysTunnel) {
  const std::string folder = root() + "/tunnel";
  std::filesystem::create_directories(folder);
  TlsServer server(folder, "IP:127.0.0.1");
  ASSERT_NE(server.port(), 0);
  TunnelProxy proxy;
  platform::Settings s = platform::settings();
  s.caFile = server.cert();
  platform::testing::setSettings(s);
  auto session = http::open("WrenfieldApp", http::Access::Proxy, "127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(session.ok());
  auto connection = http::connect(*session, "127.0.0.1", server.port());
  ASSERT_TRUE(connection.ok());
  auto request = http::openRequest(*connection, "GET", "/", true);
  ASSERT_TRUE(request.ok());
  auto sent = http::send(*request, "");
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(http::status(*request).valueOr(0), 200u);
  http::close(*request);
  http::close(*connection);
  http::close(*session);
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(proxy.asked(),
            "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: WrenfieldApp\r\n\r\n");
}

}  // namespace
