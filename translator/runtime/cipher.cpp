// The password cipher.
#include "translator/runtime/cipher.h"

#include <cstdio>
#include <cstring>

namespace translator {

namespace {

// Added to the running sum once per cycle. The sum wraps modulo 2^32, so after 32 cycles it is
// 0xC6EF3720, the value decryption starts from.
constexpr uint32_t kDelta = 0x9E3779B9;
// The program's key: the bytes 1e625547 f6519519 2f217542 45374915, as four little-endian words.
constexpr uint32_t kKey[4] = {0x4755621E, 0x199551F6, 0x4275212F, 0x15493745};

// Reads four bytes as a little-endian word, so the bytes 01 02 03 04 give 0x04030201. storeLe
// writes the bytes back in the same order, so the two round-trip.
uint32_t loadLe(const unsigned char* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void storeLe(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each of the 32 cycles mixes v1 into v0, then mixes the new v0 into v1, both with that cycle's
// sum. The block is changed in place.
void TeaEncryptBlock(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], sum = 0;
  for (int i = 0; i < 32; ++i) {
    sum += kDelta;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
  }
  v[0] = v0, v[1] = v1;
}

void TeaDecryptBlock(uint32_t v[2], const uint32_t k[4]) {
  // Starts from the sum encryption ends with (32 × 0x9E3779B9 mod 2^32). It undoes the steps in
  // reverse order, v1 before v0, and lowers the sum after each cycle.
  uint32_t v0 = v[0], v1 = v[1], sum = 0xC6EF3720;
  for (int i = 0; i < 32; ++i) {
    v1 -= ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    v0 -= ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
    sum -= kDelta;
  }
  v[0] = v0, v[1] = v1;
}

int32_t EncryptPasswordText(const char* plain, char* out, size_t outSize) {
  size_t n = plain ? std::strlen(plain) : 0;
  // Sixteen digits per started 8-byte block. Nine characters start 2 blocks and need 32 digits; an
  // empty text needs none, only the terminator.
  size_t digits = 16 * ((n + 7) / 8);
  if (!out || outSize < digits + 1) return kOutputTooSmall;
  // Zeroing the whole output leaves a terminator after the last block and makes an empty password
  // an empty string.
  std::memset(out, 0, outSize);
  for (size_t at = 0; at < n; at += 8) {
    unsigned char bytes[8] = {};
    // A short last chunk stays zero-padded by the initialiser of bytes.
    std::memcpy(bytes, plain + at, n - at < 8 ? n - at : 8);
    uint32_t block[2] = {loadLe(bytes), loadLe(bytes + 4)};
    TeaEncryptBlock(block, kKey);
    // The block at byte offset at goes to digit offset 2 * at. The limit of 17 writes 16 digits
    // and a terminator, which the next block overwrites.
    std::snprintf(out + 2 * at, 17, "%08x%08x", block[0], block[1]);
  }
  return 0;
}

int32_t DecryptPasswordText(const char* hex, char* out, size_t outSize) {
  // Counting stops one past the limit, so an overlong form is caught without scanning all of it.
  size_t length = hex ? strnlen(hex, kMaxStoredDigits + 1) : 0;
  if (length % 16 != 0 || length > kMaxStoredDigits) return kBadStoredForm;
  for (size_t i = 0; i < length; ++i) {
    if (hexValue(hex[i]) < 0) return kBadStoredForm;
  }
  // Every check comes before the first write, so a refused call leaves out as it was.
  if (!out || outSize < length / 2 + 1) return kOutputTooSmall;
  std::memset(out, 0, outSize);
  for (size_t at = 0; at < length; at += 16) {
    uint32_t block[2] = {0, 0};
    for (int w = 0; w < 2; ++w) {
      // Digits are read most significant first within each word, as %08x wrote them; the words
      // then go out as little-endian bytes below.
      for (int d = 0; d < 8; ++d) block[w] = (block[w] << 4) | static_cast<uint32_t>(hexValue(hex[at + 8 * w + d]));
    }
    TeaDecryptBlock(block, kKey);
    // Eight bytes come from each 16 digits, at half the digit offset. The memset above supplies
    // the terminator at length / 2.
    unsigned char* dst = reinterpret_cast<unsigned char*>(out) + at / 2;
    storeLe(dst, block[0]);
    storeLe(dst + 4, block[1]);
  }
  return 0;
}

}  // namespace translator
