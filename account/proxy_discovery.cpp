// File: account/proxy_discovery.cpp
// The browser's settings are read from the current user's hive, never from another profile under
// HKEY_USERS: the proxy proposed must be this user's.
#include "account/proxy_discovery.h"

#include <cstring>

#include "platform/http/http.h"
#include "platform/registry/registry.h"

namespace account {

namespace {

// Both registry reads open subkeys of this path under the current user's root: "Main" for the
// install folder and "Proxy Information" for the proxy values.
constexpr const char* kBrowserKey = "Software\\Netscape\\Netscape Navigator";
constexpr size_t kMaxInstallDir = 259;  // a 260-byte buffer with its NUL

// Only ASCII letters are upper-cased and every other byte is left as it is, so the comparisons
// below ignore case for a to z alone.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Returns the first offset where what occurs, ignoring ASCII case, or npos. In
// "ftp=f:21;HTTP=web:81" the search for "http=" finds offset 9.
size_t findNoCase(std::string_view text, std::string_view what) {
  if (what.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + what.size() <= text.size(); ++i) {
    if (equalNoCase(text.substr(i, what.size()), what)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// Both outputs are cleared first, so on every path host and port lose the caller's values.
bool GetSystemProxy(std::string& host, uint16_t& port) {
  host.clear();
  port = 0;
  auto setting = platform::http::queryProxySetting();
  if (!setting) return false;
  const std::string& list = setting->proxy;
  if (list.empty()) return true;  // no proxy set: nothing to propose, and the browser is not asked
  std::string_view entry = list;
  // When the bypass list is set and equals the proxy list ignoring case, the "http=" search is
  // skipped and the entry starts at the list's start. For "http=h:8080" that yields the host
  // "http=h".
  if (setting->bypass.empty() || !equalNoCase(setting->bypass, list)) {
    size_t at = findNoCase(list, "http=");
    // Skips the five characters of "http=", so "http=h:8080 ftp=f:21" leaves "h:8080 ftp=f:21".
    if (at != std::string_view::npos) entry = entry.substr(at + 5);
  }
  // Cutting at the first blank, tab or ';' turns "h:8080 ftp=f:21" into "h:8080". With no
  // separator the whole rest stays.
  entry = entry.substr(0, entry.find_first_of(" \t;"));
  // The copy gives SplitHostPort a NUL-terminated text, which a string_view does not promise.
  std::string text(entry);
  SplitHostPort(text.c_str(), host, kProxyHostSize, port);
  return true;
}

bool GetBrowserInstallDir(std::string& folder) {
  auto main = platform::reg::Key::open(platform::reg::Root::CurrentUser, std::string(kBrowserKey) + "\\Main",
                                       platform::reg::Access::Read);
  if (!main) return false;
  auto dir = main->getString("Install Directory");
  if (!dir || dir->empty() || dir->size() > kMaxInstallDir) return false;
  std::string upperDir = *dir;
  for (char& c : upperDir) c = upper(c);
  // The check runs on an upper-cased copy so any spelling of the name passes, while folder gets
  // the value as stored.
  if (upperDir.find("NETSCAPE") == std::string::npos) return false;
  folder = *dir;
  return true;
}

bool GetBrowserProxy(std::string& host, size_t hostSize, uint16_t& port) {
  auto info = platform::reg::Key::open(platform::reg::Root::CurrentUser,
                                       std::string(kBrowserKey) + "\\Proxy Information", platform::reg::Access::Read);
  if (!info) return false;
  std::string folder;
  if (!GetBrowserInstallDir(folder)) return false;
  auto type = info->getDword("Proxy Type");
  if (!type || *type != 1) return false;
  auto proxy = info->getString("HTTP_Proxy");
  // A host of hostSize characters or more is refused, so with kProxyHostSize (260) the longest
  // host taken is 259.
  if (!proxy || proxy->empty() || proxy->size() >= hostSize) return false;
  auto proxyPort = info->getDword("http_ProxyPort");
  // Port 0 and ports above 65535 are refused before the cast, so the narrowing to 16 bits never
  // truncates.
  if (!proxyPort || *proxyPort == 0 || *proxyPort > 0xFFFF) return false;
  // The outputs are written only after every check passed, so any false leaves the caller's host
  // and port as they were.
  host = *proxy;
  port = static_cast<uint16_t>(*proxyPort);
  return true;
}

}  // namespace account
