// The TLS module: OpenSSL behind the plain table of tls_module.h. Loaded by the HTTP client on its first secure
// connection (never linked), so only processes that go online securely map libssl and libcrypto.
#include "platform/http/tls_module.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/export.h"

namespace {

void say(char* error, size_t size, const std::string& text) {
  if (error && size) std::snprintf(error, size, "%s", text.c_str());
}

// The reasons OpenSSL queued, oldest first, and the queue emptied.
std::string queuedErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out;
}

// A socket BIO that never raises SIGPIPE (the process may not ignore it) and leaves the socket open when the
// session ends: the caller owns it.
int bioWrite(BIO* b, const char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* buffer, int size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int bioPuts(BIO* b, const char* text) { return bioWrite(b, text, static_cast<int>(std::strlen(text))); }

long bioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nimbo socket");
    if (m) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_puts(m, bioPuts);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

void* newContext(const char* caFile, char* error, size_t errorSize) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    say(error, errorSize, "cannot make a TLS context: " + queuedErrors());
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A server that ends its stream without the TLS closing message: the stream ends there (a reply framed by the
  // close still ends; one with a length still shows it was cut).
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write that would block is called again with the same bytes, from wherever the caller keeps them.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool loaded = caFile && *caFile ? SSL_CTX_load_verify_locations(ctx, caFile, nullptr) == 1
                                        : SSL_CTX_set_default_verify_paths(ctx) == 1;
  if (!loaded) {
    say(error, errorSize,
        std::string("cannot load the trusted certificates") + (caFile && *caFile ? " of " + std::string(caFile) : "") +
            ": " + queuedErrors());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void freeContext(void* context) { SSL_CTX_free(static_cast<SSL_CTX*>(context)); }

void* newSession(void* context, int fd, const char* host, char* error, size_t errorSize) {
  ERR_clear_error();
  BIO_METHOD* method = socketMethod();
  SSL* ssl = method ? SSL_new(static_cast<SSL_CTX*>(context)) : nullptr;
  if (!ssl) {
    say(error, errorSize, "cannot start a TLS session: " + queuedErrors());
    return nullptr;
  }
  BIO* bio = BIO_new(method);
  if (!bio) {
    say(error, errorSize, "cannot start a TLS session: " + queuedErrors());
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl, bio, bio);
  // The server's certificate must name the host asked for: an address is matched against its addresses, a name
  // against its names (no partial wildcards) and sent for the server to pick its certificate.
  unsigned char address[16];
  const bool isAddress = ::inet_pton(AF_INET, host, address) == 1 || ::inet_pton(AF_INET6, host, address) == 1;
  bool set;
  if (isAddress) {
    set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = SSL_set1_host(ssl, host) == 1 && SSL_set_tlsext_host_name(ssl, host) == 1;
  }
  if (!set) {
    say(error, errorSize, std::string("cannot check the server's certificate for '") + host + "': " + queuedErrors());
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  return ssl;
}

void freeSession(void* session) { SSL_free(static_cast<SSL*>(session)); }

// The outcome of a call that returned ret <= 0: kTlsWant with *want, 0 for the end of the stream, or kTlsFailed.
long outcome(SSL* ssl, int ret, int* want, char* error, size_t errorSize, const char* step) {
  const int savedErrno = errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      *want = kTlsWantRead;
      return kTlsWant;
    case SSL_ERROR_WANT_WRITE:
      *want = kTlsWantWrite;
      return kTlsWant;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL: {
      std::string why = queuedErrors();
      if (why.empty()) why = savedErrno ? std::strerror(savedErrno) : "the connection closed";
      say(error, errorSize, std::string(step) + ": " + why);
      return kTlsFailed;
    }
    default: {
      std::string why = queuedErrors();
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        why = std::string("the server's certificate was refused: ") + X509_verify_cert_error_string(verify);
      }
      say(error, errorSize, std::string(step) + ": " + (why.empty() ? "failed" : why));
      return kTlsFailed;
    }
  }
}

long handshake(void* session, int* want, char* error, size_t errorSize) {
  auto* ssl = static_cast<SSL*>(session);
  ERR_clear_error();
  errno = 0;
  const int ret = SSL_do_handshake(ssl);
  if (ret == 1) return 1;
  const long r = outcome(ssl, ret, want, error, errorSize, "the TLS handshake failed");
  if (r == 0) {
    say(error, errorSize, "the TLS handshake failed: the server closed the connection");
    return kTlsFailed;
  }
  return r;
}

long readTls(void* session, char* buffer, size_t size, int* want, char* error, size_t errorSize) {
  auto* ssl = static_cast<SSL*>(session);
  ERR_clear_error();
  errno = 0;
  size_t got = 0;
  const int ret = SSL_read_ex(ssl, buffer, size, &got);
  if (ret == 1) return static_cast<long>(got);
  return outcome(ssl, ret, want, error, errorSize, "receiving failed");
}

long writeTls(void* session, const char* data, size_t size, int* want, char* error, size_t errorSize) {
  auto* ssl = static_cast<SSL*>(session);
  ERR_clear_error();
  errno = 0;
  size_t done = 0;
  const int ret = SSL_write_ex(ssl, data, size, &done);
  if (ret == 1) return static_cast<long>(done);
  const long r = outcome(ssl, ret, want, error, errorSize, "sending failed");
  if (r == 0) {
    say(error, errorSize, "sending failed: the server closed the connection");
    return kTlsFailed;
  }
  return r;
}

const NimboTls kTable = {kNimboTlsVersion, newContext, freeContext, newSession,
                         freeSession,      handshake,  readTls,     writeTls};

}  // namespace

extern "C" NIMBO_EXPORT const NimboTls* nimboHttpTls() { return &kTable; }
