// The HTTP/1.1 envelope of a connection: the request head, the wire's Quoted-Printable variant in both
// directions, and the reply parser (status line, headers, chunked or unframed body, the CAP version line).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cap/wire/internal/cap_connection.h"
#include "cap/wire/internal/cap_internal.h"

namespace cap {
namespace {

constexpr size_t kEncodePiece = 4096;  // input bytes per piece; a full raw buffer is queued between pieces
constexpr std::string_view kCapLine = "Accept-Language: CAP/";
constexpr std::string_view kCapVersion = "1.0";

bool plain(uint8_t b) { return (b >= 32 && b <= 60) || (b >= 62 && b <= 126); }

int hexValue(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

std::string_view rawView(const CAPConnection* c) {
  return std::string_view(reinterpret_cast<const char*>(c->raw.data), c->raw.size);
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// A decoding failure closes the socket: the rest of the reply cannot be trusted.
int32_t badEncoding(CAPConnection* c) {
  closeSocket(c);
  c->raw.release();
  c->state = kIdle;
  return kCapBadEncoding;
}

// A reply that is refused as a whole: its bytes are dropped and the socket closed, so the next request starts on
// a fresh connection.
int32_t refuseReply(CAPConnection* c, int32_t code) {
  closeSocket(c);
  c->raw.release();
  c->decoded.release();
  c->state = kIdle;
  return code;
}

int32_t decodeBody(CAPConnection* c, size_t n) {
  const uint8_t* p = c->raw.data;
  if (int32_t rc = c->decoded.reserve(c->decoded.size + n); rc != kCapOk) return rc;
  uint8_t* out = c->decoded.data + c->decoded.size;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    switch (c->qpState) {
      case kQpOff: *out++ = b; break;
      case kQpPlain:
        if (b == '=') {
          c->qpState = kQpAfterEquals;
        } else if (plain(b)) {
          *out++ = b;
        } else {
          return badEncoding(c);
        }
        break;
      case kQpAfterEquals:
        if (hexValue(b) < 0) return badEncoding(c);
        c->qpHigh = static_cast<uint8_t>(hexValue(b));
        c->qpState = kQpAfterHigh;
        break;
      case kQpAfterHigh:
        if (hexValue(b) < 0) return badEncoding(c);
        *out++ = static_cast<uint8_t>(c->qpHigh * 16 + hexValue(b));
        c->qpState = kQpPlain;
        break;
    }
  }
  c->decoded.size = static_cast<size_t>(out - c->decoded.data);
  (void)c->raw.drop(n);
  if (c->remaining > 0) c->remaining -= static_cast<int64_t>(n);
  return kCapOk;
}

// After the bytes of a chunk: CR LF, then the next chunk-size line.
int32_t endOfChunk(CAPConnection* c) {
  if (c->raw.size < 2) return kCapMoreData;
  if (c->raw.data[0] != '\r' || c->raw.data[1] != '\n') return badEncoding(c);
  (void)c->raw.drop(2);
  c->remaining = -1;
  c->state = kChunkSize;
  return kCapOk;
}

// One step of the parser: 0 when it moved on, 3048 when it needs more bytes, or a failure.
int32_t step(CAPConnection* c) {
  std::string_view raw = rawView(c);
  switch (c->state) {
    case kIdle:
      if (raw.empty()) return kCapMoreData;
      c->transfer = kTransferUnknown;
      c->capBody = 0;
      c->replyDone = 0;
      c->closeAfterReply = 0;
      c->remaining = -1;
      c->state = kReplyHeaders;
      return kCapOk;

    case kReplyHeaders: {
      size_t end = raw.find("\r\n\r\n");
      if (end == std::string_view::npos) return c->peerClosed ? refuseReply(c, kCapPeerClosed) : kCapMoreData;
      std::string_view head = raw.substr(0, end + 2);
      size_t eol = head.find("\r\n");
      std::string_view status = head.substr(0, eol);
      if (!status.starts_with("HTTP/1.1")) return refuseReply(c, kCapNotHttp11);
      int code = 0;
      for (size_t i = 9; i < status.size() && status[i] >= '0' && status[i] <= '9' && code < 1000; ++i)
        code = code * 10 + (status[i] - '0');
      c->httpStatus = code;
      if (code == 401) {
        if (!c->authenticated) return refuseReply(c, kCapNotAuthenticated);
        // Authenticated again from the stored identity; the caller sends the request again, on a new socket.
        (void)refuseReply(c, kCapReauthenticated);
        if (int32_t rc = buildIdentityLine(c); rc != kCapOk) return rc;
        return kCapReauthenticated;
      }
      if (code != 200) return refuseReply(c, kCapHttpStatus);
      c->transfer = kTransferUnframed;
      for (size_t at = eol + 2; at < head.size();) {
        size_t next = head.find("\r\n", at);
        std::string_view line = head.substr(at, next - at);
        if (startsWithNoCase(line, "Transfer-Encoding: ") && line.substr(19).starts_with("chunked"))
          c->transfer = kTransferChunked;
        if (startsWithNoCase(line, "Connection: ") && startsWithNoCase(line.substr(12), "close"))
          c->closeAfterReply = 1;
        at = next + 2;
      }
      (void)c->raw.drop(end + 4);
      c->qpState = c->quotedPrintable ? kQpPlain : kQpOff;
      c->remaining = -1;
      c->state = c->transfer == kTransferChunked ? kChunkSize : kBeforeCapLine;
      return kCapOk;
    }

    case kChunkSize: {
      size_t eol = raw.find("\r\n");
      if (eol == std::string_view::npos) return c->peerClosed ? badEncoding(c) : kCapMoreData;
      if (eol + 2 < 3) return badEncoding(c);
      uint64_t size = 0;
      size_t i = 0;
      for (; i < eol && hexValue(static_cast<uint8_t>(raw[i])) >= 0; ++i) {
        size = size * 16 + static_cast<uint64_t>(hexValue(static_cast<uint8_t>(raw[i])));
        if (size > UINT32_MAX) return badEncoding(c);
      }
      if (i == 0) return badEncoding(c);  // no digits at all: not a chunk-size line
      if (size != 0) {
        (void)c->raw.drop(eol + 2);
        c->remaining = static_cast<int64_t>(size);
        c->state = c->capBody ? kCapBody : kBeforeCapLine;
        return kCapOk;
      }
      if (raw.size() < eol + 4) return kCapMoreData;
      if (raw.substr(eol + 2, 2) != "\r\n") return badEncoding(c);
      (void)c->raw.drop(eol + 4);
      c->state = kIdle;
      c->replyDone = 1;
      return kCapOk;
    }

    case kBeforeCapLine: {
      size_t avail = c->remaining >= 0 ? std::min<size_t>(raw.size(), static_cast<size_t>(c->remaining)) : raw.size();
      std::string_view body = raw.substr(0, avail);
      size_t eol = body.find("\r\n");
      if (eol == std::string_view::npos) {
        if (c->transfer == kTransferUnframed && c->peerClosed) return refuseReply(c, kCapBadVersion);
        // A body line that runs past its chunk is not one this parser joins: refuse rather than wait for ever.
        if (c->remaining >= 0 && raw.size() >= static_cast<size_t>(c->remaining)) return badEncoding(c);
        return kCapMoreData;
      }
      std::string_view line = body.substr(0, eol);
      if (line.starts_with(kCapLine)) {
        if (line.substr(kCapLine.size(), kCapVersion.size()) != kCapVersion) return refuseReply(c, kCapBadVersion);
        c->capBody = 1;
      }
      (void)c->raw.drop(eol + 2);
      if (c->remaining >= 0) c->remaining -= static_cast<int64_t>(eol + 2);
      if (c->transfer == kTransferChunked && c->remaining == 0) return endOfChunk(c);
      if (c->capBody) c->state = kCapBody;
      return kCapOk;
    }

    case kCapBody: {
      size_t n = c->remaining >= 0 ? std::min<size_t>(raw.size(), static_cast<size_t>(c->remaining)) : raw.size();
      if (n > 0) {
        if (int32_t rc = decodeBody(c, n); rc != kCapOk) return rc;
      }
      if (c->transfer == kTransferChunked) {
        if (c->remaining == 0) return endOfChunk(c);
        return kCapMoreData;
      }
      if (c->peerClosed && c->raw.size == 0) {
        if (c->qpState == kQpAfterEquals || c->qpState == kQpAfterHigh) return badEncoding(c);
        c->state = kIdle;
        c->replyDone = 1;
        return kCapOk;
      }
      return kCapMoreData;
    }

    default: return kCapBadState;
  }
}

}  // namespace

int32_t qpEncode(const uint8_t* bytes, size_t n, CAPConnection* c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  while (n > 0) {
    size_t piece = std::min(n, kEncodePiece);
    if (int32_t rc = c->raw.reserve(c->raw.size + piece * 3); rc != kCapOk) return rc;
    uint8_t* out = c->raw.data + c->raw.size;
    for (size_t i = 0; i < piece;) {
      // Runs of plain bytes are copied in one piece.
      size_t run = i;
      while (run < piece && plain(bytes[run])) ++run;
      if (run > i) {
        std::memcpy(out, bytes + i, run - i);
        out += run - i;
        i = run;
        continue;
      }
      *out++ = '=';
      *out++ = static_cast<uint8_t>(kHex[bytes[i] >> 4]);
      *out++ = static_cast<uint8_t>(kHex[bytes[i] & 15]);
      ++i;
    }
    c->raw.size = static_cast<size_t>(out - c->raw.data);
    bytes += piece;
    n -= piece;
    if (c->raw.size > kFlushThreshold) {
      if (int32_t rc = flushRaw(c); rc != kCapOk) return rc;
    }
  }
  return kCapOk;
}

int32_t httpWriteRequest(CAPConnection* c, uint64_t contentLength) {
  UrlParts parts;
  if (int32_t rc = parseServerUrl(c->url, parts); rc != kCapOk) return rc;
  const char* identity = c->identityLine != nullptr ? c->identityLine : "\r\n";
  char length[24];
  std::snprintf(length, sizeof length, "%llu", static_cast<unsigned long long>(contentLength));
  const std::string_view pieces[] = {
      "POST ", c->url, " HTTP/1.1\r\n",
      "Host: ", parts.host, "\r\n",
      "User-Agent: ", identity,
      "Content-Length: ", length, "\r\n",
      c->quotedPrintable ? "Content-Encoding: Quoted-Printable\r\n" : "",
      kCapLine, kCapVersion, "\r\n",
      "\r\n",
  };
  // The head is built to its exact size, whatever the lengths of the URL and the identity.
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  void* block = nullptr;
  if (int32_t rc = allocBlock(static_cast<uint32_t>(total), &block); rc != kCapOk) return rc;
  uint8_t* w = static_cast<uint8_t*>(block);
  for (std::string_view p : pieces) {
    std::memcpy(w, p.data(), p.size());
    w += p.size();
  }
  // The head goes at once; what a blocked send leaves of it goes first when the socket has room again.
  int32_t rc = sendOrKeep(c, static_cast<uint8_t*>(block), total);
  releaseBlock(block);
  return rc;
}

int32_t httpReadResponse(CAPConnection* c) {
  if (c->state > kCapBody) return kCapBadState;
  for (;;) {
    if (c->replyDone && c->state == kIdle) return kCapOk;
    int32_t rc = step(c);
    if (rc != kCapOk) return rc;
  }
}

}  // namespace cap
