// File: account/cipher_engine.h
// The entry of libnimbo_cipher.so (account/cipher_engine.cpp), looked up by name by account/password_cipher.cpp.
#pragma once

#include <cstddef>

// Enciphers (decipher 0: plain bytes in, upper-case hexadecimal out) or deciphers (hexadecimal in, plain out)
// the size bytes at in, and hands the whole result to sink(context, …) once. Returns 0 on success, 1 when the
// text cannot be deciphered (a failed code, a text cut short); sink is then not called.
using NimboCipherRun = int (*)(int decipher, const char* in, size_t size, void (*sink)(void*, const char*, size_t),
                               void* context);
inline constexpr const char* kNimboCipherLibrary = "libnimbo_cipher.so";
inline constexpr const char* kNimboCipherEntry = "nimboCipherRun";
