// Proxy discovery: the system's proxy setting in its list forms, the browser's proxy of the current user, and
// the host/port split.
#include "account/proxy_discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/http.h"
#include "platform/registry/registry.h"
#include "platform/registry/settings.h"
#include "testing/home.h"

namespace account {
namespace {

namespace reg = platform::reg;

// Replaces only the proxy server and bypass list of the current platform settings and keeps the
// rest, so the rows differ in these two alone.
void setSystemProxy(const std::string& proxy, const std::string& bypass) {
  platform::Settings s = platform::settings();
  s.proxyServer = proxy;
  s.proxyBypass = bypass;
  platform::testing::setSettings(s);
}

TEST(ProxyDiscovery, SystemProxy) {
  // In "https=s:443" no "http=" occurs, because "https" is followed by 's', so the whole list is
  // split and the host is "https=s". In "http=h ftp=f:21" the entry ends at the blank before any
  // ':', giving "h" and port 0.
  struct Row {
    const char* name;
    const char* proxy;
    const char* bypass;
    const char* host;
    uint16_t port;
  } rows[] = {
      {"http entry of a list", "http=h:8080 ftp=f:21", "", "h", 8080},
      {"upper-case HTTP entry", "ftp=f:21;HTTP=web:81", "", "web", 81},
      {"one proxy for all", "h:3128", "", "h", 3128},
      {"https is not http", "https=s:443", "", "https=s", 443},
      {"bypass equal to the list: the whole list", "http=h:8080", "HTTP=H:8080", "http=h", 8080},
      {"bypass different", "http=h:8080", "localhost", "h", 8080},
      {"entry without a port", "http=h ftp=f:21", "", "h", 0},
      {"port out of range", "h:70000", "", "h", 0},
      {"no proxy list", "", "", "", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The environment is the fallback of an empty setting; the test home clears it.
    setSystemProxy(r.proxy, r.bypass);
    // host and port start with other values, so each row shows that both are overwritten, down to
    // "" and 0 for the empty list.
    std::string host = "old";
    uint16_t port = 1;
    EXPECT_TRUE(GetSystemProxy(host, port));
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(port, r.port);
  }
  // With the query made to fail, GetSystemProxy must answer false. The switch is turned back off
  // afterwards so later tests read the setting normally.
  platform::http::testing::failProxyQuery(true);
  std::string host;
  uint16_t port = 0;
  EXPECT_FALSE(GetSystemProxy(host, port));
  platform::http::testing::failProxyQuery(false);
}

TEST(ProxyDiscovery, SplitHostPort) {
  // "proxy:80x" keeps the leading digits 80. With size 4, "abcd" is refused because its length
  // reaches the buffer size, while "abc" fits.
  struct Row {
    const char* name;
    const char* text;
    size_t size;
    const char* host;
    uint16_t port;
  } rows[] = {
      {"host and port", "proxy:8080", 260, "proxy", 8080},
      {"no colon: all host", "proxy", 260, "proxy", 0},
      {"empty port", "proxy:", 260, "proxy", 0},
      {"digits then text", "proxy:80x", 260, "proxy", 80},
      {"port above 16 bits", "proxy:65536", 260, "proxy", 0},
      {"largest port", "proxy:65535", 260, "proxy", 65535},
      {"null text", nullptr, 260, "", 0},
      {"text as long as the host buffer", "abcd", 4, "", 0},
      {"one shorter fits", "abc", 4, "abc", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Starting from "old" and 7 shows that every row overwrites both outputs, even when they end
    // empty and 0.
    std::string host = "old";
    uint16_t port = 7;
    SplitHostPort(r.text, host, r.size, port);
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(port, r.port);
  }
  // A text without a NUL within the buffer size is not read past that size.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  std::string host;
  uint16_t port = 0;
  // The four characters fill the whole given size with no NUL, so the host comes back empty.
  SplitHostPort(unterminated, host, sizeof unterminated, port);
  EXPECT_EQ(host, "");
}

class BrowserProxy : public ::testing::PlatformHomeTest {
 protected:
  // A null text writes n as a Dword under name, otherwise text is written as a String, always
  // below the browser's key under root.
  static void put(reg::Root root, const std::string& sub, const std::string& name, const std::string* text,
                  uint32_t n = 0) {
    auto key = reg::Key::create(root, "Software\\Netscape\\Netscape Navigator\\" + sub);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((text ? key->setString(name, *text) : key->setDword(name, n)).ok());
  }
  // All four values are written each time, so within the loop a row fully replaces the setup of
  // the row before it.
  static void browser(reg::Root root, const std::string& dir, uint32_t type, const std::string& host, uint32_t port) {
    put(root, "Main", "Install Directory", &dir);
    put(root, "Proxy Information", "Proxy Type", nullptr, type);
    put(root, "Proxy Information", "HTTP_Proxy", &host);
    put(root, "Proxy Information", "http_ProxyPort", nullptr, port);
  }
};

TEST_F(BrowserProxy, ManualProxyOfTheCurrentUser) {
  // "C:\\Program Files\\Other" fails because its upper-cased form lacks the name checked by
  // GetBrowserInstallDir. The "C:\\Netscape" rows pass that check, so each of them fails on type,
  // host or port alone.
  struct Row {
    const char* name;
    const char* dir;
    uint32_t type;
    const char* host;
    uint32_t port;
    bool found;
  } rows[] = {
      {"manual proxy", "C:\\Program Files\\Netscape\\Communicator", 1, "nsproxy", 8000, true},
      {"another browser's folder", "C:\\Program Files\\Other", 1, "nsproxy", 8000, false},
      {"automatic proxy", "C:\\Netscape", 2, "nsproxy", 8000, false},
      {"empty host", "C:\\Netscape", 1, "", 8000, false},
      {"port 0", "C:\\Netscape", 1, "nsproxy", 0, false},
      {"port above 16 bits", "C:\\Netscape", 1, "nsproxy", 70000, false},
      {"empty folder", "", 1, "nsproxy", 8000, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    browser(reg::Root::CurrentUser, r.dir, r.type, r.host, r.port);
    std::string host = "old";
    uint16_t port = 1;
    EXPECT_EQ(GetBrowserProxy(host, kProxyHostSize, port), r.found);
    // On false, host and port must still be "old" and 1, because GetBrowserProxy writes them only
    // on success.
    EXPECT_EQ(host, r.found ? r.host : "old");
    EXPECT_EQ(port, r.found ? r.port : 1u);
  }
}

TEST_F(BrowserProxy, AnotherUsersProfileIsNeverUsed) {
  // The other profile gets a complete, valid setup under the users root, while the current user's
  // root gets none.
  auto other = reg::Key::create(reg::Root::Users, "S-1-5-21-other\\Software\\Netscape\\Netscape Navigator\\Main");
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->setString("Install Directory", "C:\\Netscape").ok());
  auto info = reg::Key::create(reg::Root::Users,
                               "S-1-5-21-other\\Software\\Netscape\\Netscape Navigator\\Proxy Information");
  ASSERT_TRUE(info.ok());
  ASSERT_TRUE(info->setDword("Proxy Type", 1).ok());
  ASSERT_TRUE(info->setString("HTTP_Proxy", "theirs").ok());
  ASSERT_TRUE(info->setDword("http_ProxyPort", 8080).ok());
  std::string host;
  uint16_t port = 0;
  // Both functions read only the current user's root, so the other profile's values are never
  // found.
  EXPECT_FALSE(GetBrowserProxy(host, kProxyHostSize, port));
  std::string folder;
  EXPECT_FALSE(GetBrowserInstallDir(folder));
}

}  // namespace
}  // namespace account
