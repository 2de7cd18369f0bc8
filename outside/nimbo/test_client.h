// File: outside/nimbo/test_client.h
// A minimal HTTP client for the server's tests: sends raw request bytes on a new loopback connection and
// reads the whole reply until the server closes or the time-out passes. Independent of any client library, so
// the tests see exactly the bytes on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace outside::nimbo::testing {

struct RawReply {
  std::string bytes;       // everything received
  bool timedOut = false;   // the time-out passed before the server closed
  bool connected = false;
};

// The bytes listed, as a string: a request or a reply written out byte by byte.
inline std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// The client name the tests' requests carry (20 bytes).
inline const std::string kClient = "Nimbo Desktop Client";

// A socket connected to the loopback port, or -1.
inline int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of data; false when the peer stopped taking it.
inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends request and reads until the peer closes, at most maxBytes, or timeoutMs passes.
inline RawReply sendRaw(uint16_t port, std::string_view request, int timeoutMs = 5000,
                         size_t maxBytes = 64 * 1024 * 1024) {
  RawReply out;
  int fd = connectTo(port);
  if (fd < 0) return out;
  out.connected = true;
  (void)sendAll(fd, request);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (out.bytes.size() < maxBytes) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timedOut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct Reply {
  int status = 0;
  std::string statusLine;
  std::string head;  // the header lines, CR LF separated
  std::string body;  // decoded from chunks when chunked
  bool complete = false;  // the body arrived whole (by its length or its last chunk)
};

// Splits a raw reply; a reply with no complete head has status 0.
inline Reply parse(const std::string& raw) {
  Reply r;
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  r.head = raw.substr(0, headEnd);
  size_t eol = r.head.find("\r\n");
  r.statusLine = r.head.substr(0, eol);
  if (r.statusLine.size() > 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  std::string lowerHead;
  for (char c : r.head) lowerHead += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  std::string rest = raw.substr(headEnd + 4);
  if (lowerHead.find("transfer-encoding: chunked") != std::string::npos) {
    size_t pos = 0;
    while (true) {
      size_t le = rest.find("\r\n", pos);
      if (le == std::string::npos) return r;
      size_t size = std::strtoul(rest.substr(pos, le - pos).c_str(), nullptr, 16);
      pos = le + 2;
      if (size == 0) {
        r.complete = rest.compare(pos, 2, "\r\n") == 0;
        return r;
      }
      if (pos + size + 2 > rest.size() || rest.compare(pos + size, 2, "\r\n") != 0) return r;
      r.body += rest.substr(pos, size);
      pos += size + 2;
    }
  }
  size_t cl = lowerHead.find("content-length: ");
  if (cl != std::string::npos) {
    size_t n = std::strtoul(lowerHead.c_str() + cl + 16, nullptr, 10);
    r.body = rest.substr(0, n);
    r.complete = rest.size() >= n;
    return r;
  }
  r.body = rest;
  r.complete = true;
  return r;
}

// A POST of the gate envelope: body "CAP:" + messages, as the desktop's HTTP client sends it.
inline std::string gatePost(std::string_view messages, std::string_view path = "/cap") {
  std::string body = "CAP:" + std::string(messages);
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: VoVoriro\r\nAccept: */*\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace outside::nimbo::testing
