// Throughput of the CAP codec on a 10 MB reply made of contact records (server Add messages with an S8 server id
// and a record text of about 300 bytes), beside memcpy of the same buffer. Each benchmark reports its own MB/s,
// memcpy's MB/s measured on the same buffer, and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cap/wire/cap.h"
#include "cap/wire/cap_test_support.h"

namespace {

// 10 << 20 is 10,485,760 bytes. The build loop stops at the first record that brings the total to
// this or beyond, so the reply is slightly larger.
constexpr size_t kReplyBytes = 10u << 20;

struct Contact {
  std::vector<uint8_t> id;  // S8 memory form
  std::string text;
  int32_t changeNumber;
};

// The records and their encoding, built once and shared by every benchmark. bytes is exactly the
// sum of each record's encoded size.
struct Reply {
  std::vector<Contact> contacts;
  std::vector<uint8_t> bytes;
  uint32_t maxDecoded = 0;
};

std::string contactText(int i) {
  char buf[512];
  // Every field is derived from i, so each record differs while its length stays near 300 bytes.
  // snprintf truncates to the 511 characters buf can hold.
  std::snprintf(buf, sizeof buf,
                "\"FN\":\"Person %d\";\"N\":\"Person;%d;;;\";\"ORG\":\"Wrenfield Holdings %d\";"
                "\"TITLE\":\"Account Manager\";\"TEL;WORK\":\"+1 555 01%04d\";\"TEL;CELL\":\"+1 555 02%04d\";"
                "\"EMAIL\":\"person.%d@example.com\";\"ADR;WORK\":\";;%d Main Street;Springfield;IL;62701;USA\";"
                "\"NOTE\":\"Met at the spring fair; prefers mail.\";",
                i, i, i % 97, i % 10000, (i * 7) % 10000, i, 100 + i % 900);
  return buf;
}

const Reply& reply() {
  // The static lambda runs only on the first call, so CAP_Init and the build happen before any
  // benchmark's timing and never again.
  static const Reply r = [] {
    if (CAP_Init(&cap::testing::kTestInit) != kCapOk) std::abort();
    Reply out;
    size_t total = 0;
    // This first pass only sizes the records, so the byte buffer can be allocated once at its
    // final size before anything is encoded.
    for (int i = 0; total < kReplyBytes; ++i) {
      Contact c;
      std::string id = "S3-" + std::to_string(100000 + i);
      // A length byte comes first, then the characters. For i = 0 the id is S3-100000, giving the
      // byte 9 followed by those 9 bytes.
      c.id.push_back(static_cast<uint8_t>(id.size()));
      c.id.insert(c.id.end(), id.begin(), id.end());
      c.text = contactText(i);
      c.changeNumber = 100 + 10 * i;
      // rec points into c's buffers and is used only before c is moved into the list.
      CAPAddData rec{c.changeNumber, c.id.data(), reinterpret_cast<const uint8_t*>(c.text.data()),
                     static_cast<int32_t>(c.text.size())};
      total += CAP_EncodedSize(CAP_OP_ADD, &rec);
      out.contacts.push_back(std::move(c));
    }
    out.bytes.resize(total);
    uint8_t* w = out.bytes.data();
    // The second pass rebuilds each rec from the stored contacts, whose buffers no longer move
    // once the list is complete.
    for (const Contact& c : out.contacts) {
      CAPAddData rec{c.changeNumber, c.id.data(), reinterpret_cast<const uint8_t*>(c.text.data()),
                     static_cast<int32_t>(c.text.size())};
      // CAP_Add writes the record at w and moves w past it, so the records lie back to back in
      // bytes.
      if (CAP_Add(nullptr, w, &rec, &w) != kCapOk) std::abort();
      // Tracks the largest per-record bound, derived from the encoded size, that BM_Decode's block
      // must hold.
      out.maxDecoded = std::max(out.maxDecoded, CAP_EncodedSize(CAP_OP_ADD, &rec) - 5 + 45);
    }
    return out;
  }();
  return r;
}

// memcpy's rate on the reply's buffer into a buffer of the same size, measured once over 100 copies.
double memcpyMBps() {
  static const double rate = [] {
    const Reply& r = reply();
    std::vector<uint8_t> dst(r.bytes.size());
    std::memcpy(dst.data(), r.bytes.data(), r.bytes.size());  // fault the pages in first
    constexpr int kRuns = 100;
    auto t0 = std::chrono::steady_clock::now();
    for (int run = 0; run < kRuns; ++run) {
      std::memcpy(dst.data(), r.bytes.data(), r.bytes.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Megabytes copied over seconds taken. For example, 10.49 MB copied 100 times in 0.1 s gives
    // 1,048.6 MB / 0.1 s, about 10,486 MB/s.
    return kRuns * (r.bytes.size() / 1e6) / s;
  }();
  return rate;
}

// ratio_% is 100 times this rate over memcpy's rate, so 2,000 MB/s against 10,000 gives 20.
// memcpyMBps measures only on its first call, which comes after the first benchmark's loop has
// ended.
void report(benchmark::State& state, size_t bytes, double seconds) {
  double mbps = bytes / 1e6 / seconds;
  state.counters["MB/s"] = mbps;
  state.counters["memcpy_MB/s"] = memcpyMBps();
  state.counters["ratio_%"] = 100.0 * mbps / memcpyMBps();
}

void BM_Memcpy(benchmark::State& state) {
  const Reply& r = reply();
  std::vector<uint8_t> dst(r.bytes.size());
  // Only the time between t0 and the stop is summed, so the reported MB/s leaves out the
  // framework's own loop overhead.
  double seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), r.bytes.data(), r.bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += r.bytes.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  report(state, bytes, seconds);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const Reply& r = reply();
  // One block is reused for every record of every iteration.
  std::unique_ptr<uint8_t[]> block(new uint8_t[r.maxDecoded]);
  double seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const uint8_t* p = r.bytes.data();
    const uint8_t* end = p + r.bytes.size();
    while (p < end) {
      int32_t code = 0;
      uint32_t decoded = 0;
      uint32_t total = 0;
      // Peek reads the record's code and decoded size without reading past end. Parse then decodes
      // into block and sets p to the next record. Any failure aborts.
      if (CAP_PeekBounded(p, end, &code, nullptr, nullptr, &decoded, &total) != kCapOk) std::abort();
      if (CAP_ParseBounded(code, p, end, block.get(), decoded, &p) != kCapOk) std::abort();
      benchmark::DoNotOptimize(block.get());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += r.bytes.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  report(state, bytes, seconds);
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const Reply& r = reply();
  std::vector<uint8_t> out(r.bytes.size());
  double seconds = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint8_t* w = out.data();
    for (const Contact& c : r.contacts) {
      CAPAddData rec{c.changeNumber, c.id.data(), reinterpret_cast<const uint8_t*>(c.text.data()),
                     static_cast<int32_t>(c.text.size())};
      if (CAP_Add(nullptr, w, &rec, &w) != kCapOk) std::abort();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bytes += r.bytes.size();
    // Checks, outside the timing, that the encoder filled exactly the bytes the sizing pass
    // counted.
    if (w != out.data() + out.size()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  report(state, bytes, seconds);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);

}  // namespace
