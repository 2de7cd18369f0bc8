// File: translator/runtime/cipher.h
// The stored form of the contact-manager login password: the block cipher TEA (64-bit blocks, 128-bit key,
// 32 cycles, constant 0x9E3779B9) in electronic code book mode under a fixed key of the program, written as
// lowercase hexadecimal, "%08x%08x" per block. Words are little-endian in the 8-byte blocks; the last block
// is padded with zero bytes, so a password ends at its first zero byte. This is a disguise against casual
// reading of a settings file, not protection against anyone who has the program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace translator {

inline constexpr int32_t kBadStoredForm = 7013;  // not whole blocks of hex digits, or too long
inline constexpr int32_t kOutputTooSmall = 7014;
// The longest stored form read: 4096 words (32,768 hex digits). A longer one is refused with 7013.
inline constexpr size_t kMaxStoredDigits = 32768;

void TeaEncryptBlock(uint32_t block[2], const uint32_t key[4]);
void TeaDecryptBlock(uint32_t block[2], const uint32_t key[4]);

// 0, or 7014 (output untouched) when out cannot hold 16 digits per started 8 bytes and a terminator.
int32_t EncryptPasswordText(const char* plain, char* out, size_t outSize);
// 0; 7013 (output untouched) when the form is not a multiple of 16 hex digits (upper or lower case), holds
// another character, or is longer than kMaxStoredDigits; 7014 (output untouched) when out cannot hold
// length / 2 bytes and a terminator.
int32_t DecryptPasswordText(const char* hex, char* out, size_t outSize);

}  // namespace translator
