// File: platform/http/tls_module.h
// What the TLS module (libplatform_http_tls.so, which links OpenSSL) offers the HTTP client. The client loads it
// with dlopen on its first secure connection, so a process that only speaks plain HTTP never maps the TLS
// libraries. A plain C table, so the two sides share no C++ types across the boundary.
#pragma once

#include <cstddef>

extern "C" {

// Results of handshake, read and write.
enum : long {
  kTlsWant = -1,    // would block: wait for *want (kTlsWantRead or kTlsWantWrite) and call again
  kTlsFailed = -2,  // failed: the text says why
};
enum : int { kTlsWantRead = 1, kTlsWantWrite = 2 };

struct NimboTls {
  int version;  // kNimboTlsVersion
  // A client context that verifies servers against caFile (empty: the system's store). nullptr on failure.
  void* (*newContext)(const char* caFile, char* error, size_t errorSize);
  void (*freeContext)(void* context);
  // A session over the connected socket fd, to be checked against host (a name or an address; a name is also
  // sent in the handshake). The socket stays the caller's. nullptr on failure.
  void* (*newSession)(void* context, int fd, const char* host, char* error, size_t errorSize);
  void (*freeSession)(void* session);
  // 1 when done, else kTlsWant or kTlsFailed.
  long (*handshake)(void* session, int* want, char* error, size_t errorSize);
  // Bytes read (> 0), 0 at the end of the stream, or kTlsWant / kTlsFailed.
  long (*read)(void* session, char* buffer, size_t size, int* want, char* error, size_t errorSize);
  // Bytes written (> 0), or kTlsWant / kTlsFailed.
  long (*write)(void* session, const char* data, size_t size, int* want, char* error, size_t errorSize);
};

inline constexpr int kNimboTlsVersion = 1;
inline constexpr const char* kNimboTlsLibrary = "libplatform_http_tls.so";
inline constexpr const char* kNimboTlsEntry = "nimboHttpTls";

// The module's one entry.
using NimboTlsEntry = const NimboTls* (*)();
}
