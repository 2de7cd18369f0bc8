// Feeds arbitrary bytes to the repeat rules: the first 144 bytes are a "_repBasic" image, then two 4-byte
// range ends, a context-version byte, six 16-bit count limits, and the rest "_repExcl" dates. The record goes
// through validation, a run of next occurrences (which must move forward or fail) and the range test.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "cvutil/session_log.h"
#include "translator/runtime/repeat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    auto p = std::filesystem::temp_directory_path() / ("repeat_record_fuzz." + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    cvutil::LogSetFilePath((p / "FeTrace.log").c_str());
    return true;
  }();
  (void)once;
  std::span<const uint8_t> in(data, size);
  translator::RepeatRecord r = translator::DecodeRepeatImage(in.first(std::min<size_t>(size, 144)));
  in = in.subspan(std::min<size_t>(size, 144));
  auto take32 = [&]() -> int32_t {
    uint8_t b[4] = {};
    if (!in.empty()) std::memcpy(b, in.data(), std::min<size_t>(4, in.size()));
    in = in.subspan(std::min<size_t>(4, in.size()));
    return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
  };
  int32_t rangeStart = take32(), rangeEnd = take32();
  translator::TranslatorEnv env;
  env.contextVersion = static_cast<int16_t>(in.empty() ? 0 : in[0]);
  if (!in.empty()) in = in.subspan(1);
  int16_t counts[6] = {};
  for (int16_t& c : counts) c = static_cast<int16_t>(take32() & 0xFF) - 16;
  while (in.size() >= 4 && r.exclusions.size() < 64) r.exclusions.push_back(take32());

  (void)translator::ValidateRepeat(r);
  int32_t current = -1, next = 0, previous = -1;
  for (int i = 0; i < 200; ++i) {
    if (translator::NextOccurrence(r, current, next) != 0) break;
    if (r.type == 0) break;
    if (next <= previous) std::abort();  // a rule that does not move on
    previous = next;
  }
  translator::RangeResult result;
  (void)translator::OccursInRange(env, r, rangeStart % 300000, rangeEnd % 300000, counts, result);
  (void)translator::OccursInRange(env, r, -1, 0, nullptr, result);
  return 0;
}
