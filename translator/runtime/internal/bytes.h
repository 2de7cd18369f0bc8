// File: translator/runtime/internal/bytes.h
// Little-endian fields of the translator's file formats: a bounds-checked reader over a byte span and
// writers into a growing byte vector or at a fixed position. Only the runtime's codecs include this.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace translator::internal {

using Bytes = std::vector<uint8_t>;

inline uint16_t loadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t loadU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void storeU16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
inline void storeU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads fields at explicit offsets of a span; a read past the end sets failed() and gives 0.
class FieldReader {
 public:
  explicit FieldReader(std::span<const uint8_t> data) : data_(data) {}
  uint16_t u16(size_t at) { return fits(at, 2) ? loadU16(data_.data() + at) : 0; }
  int16_t s16(size_t at) { return static_cast<int16_t>(u16(at)); }
  uint32_t u32(size_t at) { return fits(at, 4) ? loadU32(data_.data() + at) : 0; }
  int32_t s32(size_t at) { return static_cast<int32_t>(u32(at)); }
  uint8_t u8(size_t at) { return fits(at, 1) ? data_[at] : 0; }
  // Copies n bytes at `at` into out (zeros when out of bounds).
  void raw(size_t at, void* out, size_t n) {
    if (fits(at, n)) std::memcpy(out, data_.data() + at, n); else std::memset(out, 0, n);
  }
  bool failed() const { return failed_; }
  size_t size() const { return data_.size(); }

 private:
  bool fits(size_t at, size_t n) {
    if (at > data_.size() || n > data_.size() - at) { failed_ = true; return false; }
    return true;
  }
  std::span<const uint8_t> data_;
  bool failed_ = false;
};

// Writes fields at explicit offsets of a vector, growing it (with zeros) as needed.
class FieldWriter {
 public:
  explicit FieldWriter(Bytes& out) : out_(out) {}
  void u16(size_t at, uint16_t v) { storeU16(room(at, 2), v); }
  void s16(size_t at, int16_t v) { u16(at, static_cast<uint16_t>(v)); }
  void u32(size_t at, uint32_t v) { storeU32(room(at, 4), v); }
  void s32(size_t at, int32_t v) { u32(at, static_cast<uint32_t>(v)); }
  void u8(size_t at, uint8_t v) { *room(at, 1) = v; }
  void raw(size_t at, const void* p, size_t n) { if (n) std::memcpy(room(at, n), p, n); }
  // A text into a fixed field of width bytes, cut to width - 1 and zero-filled.
  void text(size_t at, std::string_view s, size_t width) {
    uint8_t* p = room(at, width);
    std::memset(p, 0, width);
    std::memcpy(p, s.data(), std::min(s.size(), width - 1));
  }

 private:
  uint8_t* room(size_t at, size_t n) {
    if (out_.size() < at + n) out_.resize(at + n, 0);
    return out_.data() + at;
  }
  Bytes& out_;
};

}  // namespace translator::internal
