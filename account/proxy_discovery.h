// File: account/proxy_discovery.h
// Proposing a proxy when the account has none: the system's proxy setting first, then the browser's manual
// HTTP proxy in the current user's registry. Every function answers only true or false; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace account {

// The host buffer the connection dialog gives GetSystemProxy.
inline constexpr size_t kProxyHostSize = 260;

// host := the text before the first ':' of text, port := the decimal number after it (0 when there is none,
// or when it is above 65535 or not a number). Without ':' the host is the whole text and the port 0. host
// empty and port 0 when text is null or has hostSize characters or more. Reads nothing past the text's NUL.
void SplitHostPort(const char* text, std::string& host, size_t hostSize, uint16_t& port);

// The system's proxy setting (platform::http::queryProxySetting). false when it cannot be read. When no
// proxy list is set: true with host empty and port 0. Otherwise, unless a bypass list equal to the proxy list
// (ignoring ASCII case) is set, the entry after "http=" (any case) is used when there is one, else the whole
// list; an entry ends at the first blank or ';'. host and port are then SplitHostPort's.
bool GetSystemProxy(std::string& host, uint16_t& port);

// The browser's manual HTTP proxy of the current user (HKEY_CURRENT_USER\Software\Netscape\Netscape
// Navigator): true when "Proxy Information" exists, the install directory names the browser, "Proxy Type" is
// 1, "HTTP_Proxy" is not empty and "http_ProxyPort" is 1-65535; host and port are then set (else untouched).
// hostSize bounds the host (a longer one is refused).
bool GetBrowserProxy(std::string& host, size_t hostSize, uint16_t& port);

// The browser's "Main\Install Directory" of the current user (at most 259 bytes): true when present, not
// empty and containing "NETSCAPE" when upper-cased.
bool GetBrowserInstallDir(std::string& folder);

}  // namespace account
