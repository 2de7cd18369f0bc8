// HTTPS against a real TLS server on the loopback (openssl s_server with a certificate made when the test runs):
// the client checks both the certificate's issuer and the host name it was made for, and a refused certificate
// is a failed exchange (kSecureFailure, naming the URL) with no status, never a reply.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>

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
